"""Argument checks of the morvalen package and their messages, shared by ``Engine`` and
``morvalen.distributed.ShardedEngine``.

Each check converts what it accepts to the form the engine reads and raises the error
(and message) the engine gives for what it refuses. Checks that depend on an engine take
its dimension as an argument, so no engine is needed to run them.
"""

from __future__ import annotations

import operator
import os
from collections.abc import Iterable
from typing import Any

import numpy as np

import morvalen_py as _mp

from morvalen._errors import DeletedChunkError

#: Neighbour policies of the vector graph: the nearest candidates, or the diversity rule.
GRAPHS = ("closest", "diverse")
#: How ``add`` inserts vectors: one by one, or in groups searched in parallel.
BUILDS = ("sequential", "parallel")
#: How the keyword index splits texts into terms (see morvalen.Engine).
ANALYSES = ("ascii", "unicode")
#: What vector searches walk the graph on: the float vectors, or their 8-bit codes.
TRAVERSALS = ("float", "sq8")


def default_traversal(graph: str) -> str:
    """The traversal of an engine whose caller names none: codes for the diverse graph (as
    exact, and about twice the queries per second at equal recall on the benchmark sets),
    floats for the closest graph, whose searches then stay those of morvalen_py."""
    return "sq8" if graph == "diverse" else "float"

U32_MAX = 0xFFFFFFFF
#: Ids are uint32 and the all-ones id is never valid: an engine holds at most this many chunks.
MAX_NODES = U32_MAX
#: The separator between the operation and the reason in the engine's error messages.
DASH = " \u2014 "


def count(value: Any, name: str, minimum: int = 0) -> int:
    """An int >= minimum (TypeError for a non-integer, ValueError below the minimum)."""
    if type(value) is int and value >= minimum:  # the common case, without a call
        return value
    try:
        n = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an int, got {type(value).__name__}") from None
    if n < minimum:
        raise ValueError(f"{name} must be >= {minimum}, got {n}")
    return n


def threads(value: int | None) -> int:
    """Worker threads: None means every core this process may use."""
    if value is None:
        return len(os.sched_getaffinity(0))
    return count(value, "threads", 1)


def choice(value: Any, name: str, allowed: tuple[str, ...]) -> None:
    """A setting that must be one of the allowed names."""
    if value not in allowed:
        raise ValueError(f"{name} must be one of {allowed}, got {value!r}")


def settings(
    dim: Any, M: Any, ef_construction: Any, graph: Any, build: Any, analysis: Any = "ascii"
) -> tuple[int, int, int]:
    """An engine's construction settings: (dim, M, ef_construction) once all are valid."""
    dim = count(dim, "dim", 1)
    M = count(M, "M", 2)
    ef_construction = count(ef_construction, "ef_construction")
    choice(graph, "graph", GRAPHS)
    choice(build, "build", BUILDS)
    choice(analysis, "analysis", ANALYSES)
    return dim, M, ef_construction


def strings(values: Iterable[str | None] | str, name: str, n: int | None) -> list[str]:
    """A list of str (None becomes ""), each encodable as UTF-8; n of them unless n is None."""
    if isinstance(values, (str, bytes)):
        raise TypeError(f"{name} must be a sequence of str, not a single {type(values).__name__}")
    out = []
    for i, v in enumerate(values):
        if v is None:
            v = ""
        elif not isinstance(v, str):
            raise TypeError(f"{name}[{i}] must be str or None, got {type(v).__name__}")
        elif not v.isascii():
            try:
                v.encode("utf-8")
            except UnicodeEncodeError as e:  # a lone surrogate has no UTF-8 form
                raise ValueError(f"{name}[{i}] is not valid text (cannot be encoded as UTF-8: {e.reason})") from None
        out.append(v)
    if n is not None and len(out) != n:
        raise ValueError(f"expected {n} {name}, got {len(out)}")
    return out


_EDGE_CODES = sorted(int(t) for t in _mp.EdgeType.__members__.values())
_EDGE_CODE_NAMES = ", ".join(
    f"{int(t)} {name}" for name, t in sorted(_mp.EdgeType.__members__.items(), key=lambda m: int(m[1]))
)
_EDGE_NAMES = "EdgeType.RELATES_TO, EdgeType.EXPLAINS or EdgeType.DEPICTS"
_MODALITY_NAMES = "Modality.TEXT or Modality.IMAGE"


def _expected(what: str, names: str, where: str, value: Any) -> TypeError:
    return TypeError(f"{where} must be a morvalen.{what} ({names}), got {type(value).__name__} {value!r}")


def edge_code(value: Any, where: str) -> int:
    """One edge type: an EdgeType, or the int code of one (as ``Engine.edges`` returns them)."""
    if isinstance(value, _mp.EdgeType):
        return int(value)
    if isinstance(value, (int, np.integer)) and not isinstance(value, (bool, np.bool_)):
        if int(value) in _EDGE_CODES:
            return int(value)
        raise ValueError(f"{where} = {int(value)} is not the code of an EdgeType ({_EDGE_CODE_NAMES})")
    raise _expected("EdgeType", _EDGE_NAMES, where, value)


def edge_codes(edge_types: Any, n: int | None, name: str = "edge_types") -> np.ndarray:
    """Edge types as uint8 codes: one EdgeType (for every edge), or a sequence of them (n
    long unless n is None). Ints that are codes of an EdgeType pass; bools do not."""
    if isinstance(edge_types, (_mp.EdgeType, int, np.integer, str, bytes)):
        return np.array([edge_code(edge_types, name)], dtype=np.uint8)
    if isinstance(edge_types, np.ndarray) and edge_types.dtype.kind in "iu" and edge_types.ndim == 1:
        bad = np.flatnonzero(~np.isin(edge_types, _EDGE_CODES))
        if bad.size:
            edge_code(edge_types[bad[0]], f"{name}[{bad[0]}]")
        values = edge_types.astype(np.uint8)
    else:
        try:
            items = list(edge_types)
        except TypeError:
            raise _expected("EdgeType", _EDGE_NAMES, name, edge_types) from None
        values = np.array([edge_code(v, f"{name}[{i}]") for i, v in enumerate(items)], dtype=np.uint8)
    if n is not None and values.size != n:
        raise ValueError(f"expected one edge type or {n}, got {values.size}")
    return values


def modalities(modality: Any, n: int) -> list[Any]:
    """One Modality (for every chunk) or n of them."""
    if isinstance(modality, _mp.Modality):
        return [modality]
    if isinstance(modality, (str, bytes)):
        raise _expected("Modality", _MODALITY_NAMES, "modality", modality)
    try:
        values = list(modality)
    except TypeError:
        raise _expected("Modality", _MODALITY_NAMES, "modality", modality) from None
    for i, m in enumerate(values):
        if not isinstance(m, _mp.Modality):
            raise _expected("Modality", _MODALITY_NAMES, f"modality[{i}]", m)
    if len(values) != n:
        raise ValueError(f"expected one modality or {n}, got {len(values)}")
    return values


def rows(values: Any, dim: int, name: str) -> np.ndarray:
    """A C-contiguous, aligned float32 (n, dim) array; a 1-D vector is one row. (A view of
    a byte buffer at an odd offset is copied: the core reads whole floats.)"""
    if (type(values) is np.ndarray and values.dtype == np.float32 and values.flags.c_contiguous
            and values.flags.aligned):
        # Already what the core reads: no copy, few checks (one query per call is common).
        if values.ndim == 2 and values.shape[1] == dim:
            return values
        if values.ndim == 1 and values.shape[0] == dim:
            return values.reshape(1, dim)
    if isinstance(values, np.ndarray):
        if values.dtype not in (np.float32, np.float64):
            raise TypeError(f"{name} must be a float32 or float64 array, got dtype {values.dtype}")
        a = values
    else:
        try:
            a = np.asarray(values, dtype=np.float64)
        except (ValueError, TypeError) as exc:
            raise ValueError(f"{name} must be an (n, {dim}) array of numbers with rows of equal length: {exc}") from None
    if a.ndim == 1:
        a = a.reshape(1, -1)
    if a.ndim != 2 or a.shape[1] != dim:
        raise ValueError(f"{name} must have shape (n, {dim}), got {a.shape}")
    with np.errstate(over="ignore"):  # values beyond float32 become inf and are refused
        return np.require(a, dtype=np.float32, requirements=("C", "A"))


def finite(block: np.ndarray, operation: str, what: str, verb: str = "contain") -> None:
    """The engine's check of a block of float32 rows: every value finite."""
    ok = np.isfinite(block)
    if not ok.all():
        i = int(np.flatnonzero(~ok.ravel())[0])
        dim = block.shape[1]
        raise ValueError(f"{operation}{DASH}{what} {verb} a non-finite value at row {i // dim}, column {i % dim}")


def ids(values: Any, name: str) -> np.ndarray:
    """A C-contiguous uint32 1-D array of ids (a scalar is one id)."""
    a = np.asarray(values)
    if a.ndim == 0:
        a = a.reshape(1)
    if a.ndim != 1 or not (a.dtype.kind in "iu" or a.size == 0):
        raise TypeError(f"{name} must be a 1-D array of integer ids")
    bad = np.flatnonzero((a < 0) | (a > U32_MAX))
    if bad.size:
        raise IndexError(f"{name}[{bad[0]}] = {a[bad[0]]} is not an ingested id")
    return np.require(a, dtype=np.uint32, requirements=("C", "A"))


def known_ids(values: Any, name: str, size: int, operation: str | None = None) -> np.ndarray:
    """ids, each below size, the number of chunks held (IndexError naming the first that is not,
    after "<operation> — " when given)."""
    a = ids(values, name)
    bad = np.flatnonzero(a >= size)
    if bad.size:
        where = f"{operation}{DASH}" if operation else ""
        raise IndexError(f"{where}{name}[{bad[0]}] = {a[bad[0]]} is not an ingested id (size {size})")
    return a


def live(ids_: np.ndarray, deleted: np.ndarray, operation: str) -> None:
    """The engine's checks of ids to delete: none deleted before (DeletedChunkError), none
    given twice (ValueError), each naming the first offender as the core does."""
    not_deleted(ids_, deleted, operation, "ids")
    order = np.argsort(ids_, kind="stable")
    repeats = np.flatnonzero(ids_[order][1:] == ids_[order][:-1])
    if repeats.size:
        first, again = order[repeats[0]], order[repeats[0] + 1]
        raise ValueError(f"{operation}{DASH}ids[{again}] = {ids_[again]} is also ids[{first}]")


def not_deleted(ids_: np.ndarray, deleted: np.ndarray, operation: str, name: str) -> None:
    """DeletedChunkError naming the first of ids_ that deleted flags."""
    bad = np.flatnonzero(deleted[ids_])
    if bad.size:
        raise DeletedChunkError(f"{operation}{DASH}{name}[{bad[0]}] = {ids_[bad[0]]} was deleted")


def edges(sources: Any, targets: Any, edge_types: Any) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """add_edges' arguments checked and converted: (sources, targets, type codes)."""
    s = ids(sources, "sources")
    t = ids(targets, "targets")
    if s.shape != t.shape:
        raise ValueError(f"sources and targets differ in length: {s.size} and {t.size}")
    return s, t, edge_codes(edge_types, s.size)


def ingested(sources: np.ndarray, targets: np.ndarray, size: int) -> None:
    """The engine's check that every end of every edge names an ingested chunk."""
    bad = np.flatnonzero((sources >= size) | (targets >= size))
    if bad.size:
        i = int(bad[0])
        source = bool(sources[i] >= size)
        raise IndexError(f"add_edges{DASH}{'source' if source else 'target'} "
                         f"{sources[i] if source else targets[i]} at row {i} is not an ingested id (size {size})")


def room(size: int, n: int) -> None:
    """The engine's check that n more chunks fit beside size."""
    if n > MAX_NODES - size:
        raise OverflowError(f"add{DASH}the engine holds at most {MAX_NODES} chunks")


def add_args(
    dim: int, vectors: Any, texts: Any, metadata: Any, modality: Any
) -> tuple[int, np.ndarray | None, list[str] | None, list[str] | None, list[Any]]:
    """add's arguments checked and converted: (n, rows, texts, metadata, modalities)."""
    n = None
    block = None
    if vectors is not None:
        block = rows(vectors, dim, "vectors")
        n = block.shape[0]
    if texts is not None:
        texts = strings(texts, "texts", n)
        n = len(texts)
    if metadata is not None:
        metadata = strings(metadata, "metadata", n)
        n = len(metadata)
    if n is None:
        raise ValueError("add needs vectors, texts or metadata")
    return n, block, texts, metadata, modalities(modality, n)


def weights(values: Any) -> tuple[float, float, float]:
    """The fusion weights as three floats (vector, keyword, graph)."""
    w = tuple(float(x) for x in values)
    if len(w) != 3:
        raise ValueError(f"weights must be (vector, keyword, graph), got {values!r}")
    return w  # type: ignore[return-value]


def fusion(w: tuple[float, float, float], rrf_k: float) -> None:
    """The engine's check of the fusion weights and rrf_k, made on their float32 values as
    the engine receives them: each finite and >= 0."""
    with np.errstate(all="ignore"):
        values = np.array([*w, rrf_k], dtype=np.float32)
        valid = np.isfinite(values) & (values >= 0.0)
    if not valid.all():
        raise ValueError(f"query{DASH}weights and rrf_k must be finite and >= 0")


def query_args(
    dim: int, queries: Any, texts: Any, weight_values: Any
) -> tuple[np.ndarray | None, list[str] | None, int, tuple[float, float, float]]:
    """query's arguments checked and converted: (rows, texts, row count, weights)."""
    block = None if queries is None else rows(queries, dim, "queries")
    if isinstance(texts, str):
        texts = [texts]
    text_list = None if texts is None else strings(texts, "texts", None if block is None else block.shape[0])
    if block is None and text_list is None:
        raise ValueError("query needs queries, texts or both")
    m = block.shape[0] if block is not None else len(text_list)
    return block, text_list, m, weights(weight_values)
