"""Filters of the morvalen package: the ``Filter`` type, the checks of ``filter=``,
``modality=`` and ``plan=``, and the bitmap the native module reads.

A filter is settled in Python before any work: it becomes a boolean mask over the ids the
engine holds at the call, packed into little-endian 64-bit words (bit i of word i // 64 is
id i), which the core reads as its allow-set. The sharded engine slices the same mask per
shard.
"""

from __future__ import annotations

from collections.abc import Iterable
from typing import Any

import numpy as np
import numpy.typing as npt

import morvalen_py as _mp

#: How a filtered vector search finds its hits: chosen by the number of allowed chunks, a
#: walk of the graph, or an exact scan of the allowed vectors.
PLANS = ("auto", "graph", "scan")


class Filter:
    """A set of chunk ids that a search may return, as ``Engine.where`` gives it.

    Pass it as ``filter=`` to ``search``, ``search_text`` and ``query``. Filters combine
    with ``&`` (both) and ``|`` (either).

    Args:
        ids: integer global ids (any order, repeats allowed).
    """

    __slots__ = ("_ids", "_packed")

    def __init__(self, ids: Iterable[int] | npt.ArrayLike = ()) -> None:
        a = np.asarray(ids if not isinstance(ids, (set, frozenset)) else sorted(ids))
        if a.size == 0:
            a = a.astype(np.int64)
        if a.ndim != 1 or a.dtype.kind not in "iu":
            raise TypeError("Filter needs a 1-D sequence of integer ids")
        if a.size and (int(a.min()) < 0 or int(a.max()) > 0xFFFFFFFF):
            raise ValueError("Filter ids must lie in [0, 2**32 - 1]")
        self._ids: npt.NDArray[np.uint32] = np.unique(a).astype(np.uint32)
        # (size, bitmap words) of the last engine size it was packed for: a filter reused
        # across calls is packed once.
        self._packed: tuple[int, npt.NDArray[np.uint64]] | None = None

    @property
    def ids(self) -> npt.NDArray[np.uint32]:
        """The allowed ids, ascending (uint32)."""
        return self._ids

    def __len__(self) -> int:
        return int(self._ids.size)

    def __contains__(self, global_id: object) -> bool:
        if not isinstance(global_id, (int, np.integer)):
            return False
        i = int(np.searchsorted(self._ids, global_id))
        return i < self._ids.size and int(self._ids[i]) == int(global_id)

    def __and__(self, other: Filter) -> Filter:
        if not isinstance(other, Filter):
            return NotImplemented
        return Filter(np.intersect1d(self._ids, other._ids, assume_unique=True))

    def __or__(self, other: Filter) -> Filter:
        if not isinstance(other, Filter):
            return NotImplemented
        return Filter(np.union1d(self._ids, other._ids))

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Filter) and np.array_equal(self._ids, other._ids)

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        shown = ", ".join(str(int(i)) for i in self._ids[:8])
        more = ", ..." if self._ids.size > 8 else ""
        return f"Filter([{shown}{more}], {self._ids.size} ids)"


def mask(value: Any, size: int, name: str = "filter") -> npt.NDArray[np.bool_] | None:
    """``filter=`` as a boolean mask over ids 0 .. size - 1, or None for no filter.

    Accepts a ``Filter``, a 1-D integer array or sequence of allowed ids (each in
    [0, size)), or a 1-D boolean mask of length >= size (entries past size are ignored).
    One filter serves the whole batch: a 2-D value is refused.
    """
    if value is None:
        return None
    if isinstance(value, Filter):
        a: np.ndarray = value.ids
    elif isinstance(value, (str, bytes, dict)):
        raise TypeError(f"{name} must be a Filter, an array of ids or a boolean mask, got {type(value).__name__}")
    else:
        try:
            a = np.asarray(value)
        except (TypeError, ValueError) as exc:
            raise TypeError(f"{name} must be a Filter, an array of ids or a boolean mask: {exc}") from None
    if a.ndim != 1:
        raise ValueError(f"{name} must be 1-D (one filter for the whole batch), got shape {a.shape}")
    if a.dtype == np.bool_:
        if a.size < size:
            raise ValueError(f"{name} is a boolean mask of length {a.size}; it must cover every id (length >= {size})")
        return np.ascontiguousarray(a[:size])
    if a.size == 0:
        return np.zeros(size, dtype=np.bool_)
    if a.dtype.kind not in "iu":
        raise TypeError(f"{name} must hold integer ids or booleans, got dtype {a.dtype}")
    bad = np.flatnonzero((a < 0) | (a >= size))
    if bad.size:
        raise IndexError(f"{name}[{bad[0]}] = {a[bad[0]]} is not an ingested id (size {size})")
    out = np.zeros(size, dtype=np.bool_)
    out[a] = True
    return out


def packed(value: Any, size: int, name: str = "filter") -> npt.NDArray[np.uint64] | None:
    """``filter=`` checked (as ``mask``) and packed as ``words``; a ``Filter`` keeps its
    packing for the next call at the same size."""
    if isinstance(value, Filter):
        cached = value._packed
        if cached is not None and cached[0] == size:
            return cached[1]
        allowed = mask(value, size, name)
        assert allowed is not None
        value._packed = (size, words(allowed))
        return value._packed[1]
    allowed = mask(value, size, name)
    return None if allowed is None else words(allowed)


def words(allowed: npt.NDArray[np.bool_]) -> npt.NDArray[np.uint64]:
    """A mask packed into little-endian 64-bit words, as the native module reads it."""
    packed = np.packbits(allowed, bitorder="little")
    padded = np.zeros((packed.size + 7) // 8 * 8, dtype=np.uint8)
    padded[: packed.size] = packed
    return padded.view("<u8").astype(np.uint64, copy=False)


def modalities(value: Any) -> list[Any]:
    """``modality=``: None (any), one Modality, or a sequence of them."""
    if value is None:
        return []
    if isinstance(value, _mp.Modality):
        return [value]
    if isinstance(value, (str, bytes)):
        raise TypeError(f"modality must be a morvalen.Modality or a sequence of them, got {type(value).__name__}")
    try:
        values = list(value)
    except TypeError:
        raise TypeError(f"modality must be a morvalen.Modality or a sequence of them, got {type(value).__name__}") from None
    for i, m in enumerate(values):
        if not isinstance(m, _mp.Modality):
            raise TypeError(f"modality[{i}] must be a morvalen.Modality, got {type(m).__name__} {m!r}")
    if not values:
        raise ValueError("modality is an empty sequence: no chunk could match (use None for any modality)")
    return values


def plan(value: Any) -> str:
    """``plan=``: one of PLANS."""
    if value not in PLANS:
        raise ValueError(f"plan must be one of {PLANS}, got {value!r}")
    return str(value)
