"""Where chunks and edges go, and how the shards' answers become one engine's answer.

Chunk g lives on shard ``g % shards`` as its local id ``g // shards``; an edge lives on the
shard that owns its source. The shards' ranked lists merge by value, then by global id.
"""

from __future__ import annotations

from typing import Any

import numpy as np

from morvalen.distributed.log_format import select_strings

Part = tuple[dict[str, Any], dict[str, np.ndarray]]  # a write's header and arrays for one shard


def add_parts(
    first: int, n: int, shards: int, codes: np.ndarray, rows: np.ndarray | None,
    packed_texts: tuple[np.ndarray, np.ndarray] | None, packed_meta: tuple[np.ndarray, np.ndarray] | None,
) -> dict[int, Part]:
    """The rows of an add of n chunks from global id first, dealt to their shards."""
    parts = {}
    for s in range(shards):
        j0 = (s - first) % shards
        if j0 >= n:
            continue
        idx = np.arange(j0, n, shards)
        arrays: dict[str, np.ndarray] = {"modalities": codes if codes.size == 1 else codes[idx]}
        if rows is not None:
            arrays["vectors"] = rows[idx]
        for name, ends, packed in (("texts", "text_ends", packed_texts),
                                   ("metadata", "metadata_ends", packed_meta)):
            if packed is not None:
                arrays[name], arrays[ends] = select_strings(packed, idx)
        parts[s] = ({"first": (first + j0) // shards, "n": int(idx.size)}, arrays)
    return parts


def edge_parts(sources: np.ndarray, targets: np.ndarray, types: np.ndarray, shards: int) -> dict[int, Part]:
    """The edges of an add_edges, each on the shard that owns its source."""
    owner = sources % shards
    parts = {}
    for shard in np.unique(owner).tolist():
        mask = owner == shard
        parts[shard] = ({"n": int(mask.sum())},
                        {"sources": sources[mask], "targets": targets[mask],
                         "types": types if types.size == 1 else types[mask]})
    return parts


def delete_parts(ids: np.ndarray, shards: int) -> dict[int, Part]:
    """A delete of global ids, sent to every shard: each deletes the local ids of the chunks
    it owns, and every shard drops the edges it holds into any of them (an edge lives on the
    shard of its source, whatever shard holds its target)."""
    ordered = np.sort(ids).astype(np.uint32)
    parts: dict[int, Part] = {}
    for s in range(shards):
        local = (ordered[ordered % shards == s] // shards).astype(np.uint32)
        parts[s] = ({"n": int(local.size)}, {"local": local, "ids": ordered})
    return parts


def seeds_by_shard(seed_rows: list[np.ndarray], shards: int) -> list[list[np.ndarray]]:
    """Each row's seeds split by the shard that owns them (and holds the edges leaving them)."""
    return [[seeds[seeds % shards == s] for seeds in seed_rows] for s in range(shards)]


def _order_key(values: np.ndarray, ids: np.ndarray, descending: bool) -> np.ndarray:
    """One uint64 per candidate that sorts as (value, then id): the float's bits made
    order-preserving in the high half, the id in the low half; padding (-1) sorts last."""
    v = (-values if descending else values).astype(np.float32) + np.float32(0.0)  # -0.0 -> +0.0
    bits = v.view(np.uint32)
    bits = np.where(bits & 0x80000000, ~bits, bits | 0x80000000).astype(np.uint64)
    low = np.where(ids >= 0, ids, 0xFFFFFFFF).astype(np.uint64)
    return (bits << np.uint64(32)) | low


def merge(ids: list[np.ndarray], values: list[np.ndarray], k: int, descending: bool) -> tuple[np.ndarray, np.ndarray]:
    """The best k of the shards' ranked (m, k_s) lists per row: by value (ascending, or
    descending), equal values by ascending global id; padding (-1) stays last. One list is
    already in that order (a shard ranks its own hits so); several are ordered by one key
    per candidate, the k best picked by a partition when there are many more than k."""
    if len(ids) == 1:  # (copied: a shard's answer arrays may be read-only)
        return ids[0][:, :k].copy(), values[0][:, :k].copy()
    all_ids = np.concatenate(ids, axis=1)
    all_values = np.concatenate(values, axis=1)
    if k == 0 or all_ids.shape[0] == 0:
        return all_ids[:, :k], all_values[:, :k]
    key = _order_key(all_values, all_ids, descending)
    rows = np.arange(key.shape[0])[:, None]
    if key.shape[1] > 4 * k:
        best = np.argpartition(key, k - 1, axis=1)[:, :k]
        order = best[rows, np.argsort(key[rows, best], axis=1)]
    else:
        order = np.argsort(key, axis=1)[:, :k]
    return all_ids[rows, order], all_values[rows, order]


def vector_merge(answers: list[Any], k: int, ef: int) -> tuple[np.ndarray, np.ndarray]:
    """The global vector ranking: every shard's best k, merged by distance then id, cut
    where one engine's search of pool ef would stop."""
    ids, dist = merge([a[0] for a in answers], [a[1] for a in answers], k, descending=False)
    cut = min(k, max(ef, 1))  # one engine returns at most its pool of max(ef, 1) hits
    if cut < ids.shape[1]:
        ids[:, cut:] = -1
        dist[:, cut:] = np.inf
    return ids, dist


def sizes_dealt(total: int, shards: int) -> list[int]:
    """The size of each shard when total chunks are dealt in turn."""
    return [(total - i + shards - 1) // shards for i in range(shards)]


def neighbours_by_row(seed_rows: list[np.ndarray], out_edges: list[Any], shards: int,
                      mask: np.ndarray | None = None) -> list[np.ndarray]:
    """Each row's targets of the edges leaving its seeds (repeats possible), from each
    shard's out-edges of its hits: shard s gave (hits, offsets, targets), hits ascending
    global ids, the edges leaving hits[i] going to targets[offsets[i]:offsets[i + 1]]. Each
    seed is looked up on the shard that owns it; a seed that shard did not return has no
    edges here. With a mask over global ids, only the targets it allows are kept. All rows
    are looked up together, a few array operations per shard."""
    m = len(seed_rows)
    empty = np.empty(0, dtype=np.uint32)
    if m == 0:
        return []
    seeds = np.concatenate(seed_rows).astype(np.int64) if m > 1 else seed_rows[0].astype(np.int64)
    rows = np.repeat(np.arange(m), [s.size for s in seed_rows]) if m > 1 else np.zeros(seeds.size, np.int64)
    owner = seeds % shards if shards > 1 else None
    found, found_rows = [], []
    for s, (hits, offsets, targets) in enumerate(out_edges):
        if targets.size == 0:
            continue
        if owner is None:
            own, own_rows = seeds, rows
        else:
            mine = owner == s
            own, own_rows = seeds[mine], rows[mine]
        if own.size == 0:
            continue
        pos = np.minimum(np.searchsorted(hits, own), hits.size - 1)
        held = hits[pos] == own
        pos, own_rows = pos[held], own_rows[held]
        bounds = offsets.astype(np.int64)
        starts = bounds[pos]
        lengths = bounds[pos + 1] - starts
        total = int(lengths.sum())
        if total:
            found.append(targets[np.repeat(starts - np.cumsum(lengths) + lengths, lengths) + np.arange(total)])
            found_rows.append(np.repeat(own_rows, lengths))
    if not found:
        return [empty] * m
    t, r = np.concatenate(found), np.concatenate(found_rows)
    if mask is not None:  # only allowed chunks join (targets may be any global id)
        keep = (t < mask.size) & mask[np.minimum(t, max(mask.size - 1, 0))] if mask.size else np.zeros(t.size, bool)
        t, r = t[keep], r[keep]
    if m == 1:
        return [t]
    order = np.argsort(r, kind="stable")
    return np.split(t[order], np.cumsum(np.bincount(r, minlength=m))[:-1])
