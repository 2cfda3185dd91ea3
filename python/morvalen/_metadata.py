"""The metadata index of ``morvalen.Engine``: for each field named when the engine is made,
which chunks hold which value, so that ``Engine.where`` selects chunks without reading
their metadata again.

A chunk's metadata is indexed when it is a JSON object; other metadata (plain text, an
empty string, JSON that is not an object) holds no fields. A field's value is indexed as
it is: a string, a number (1 and 1.0 are the same value; true is not 1), a boolean or null;
a list is indexed under each of its elements (so ``where(tags="a")`` finds
``{"tags": ["a", "b"]}``); an object under its JSON text.
"""

from __future__ import annotations

import json
import threading
from collections.abc import Iterable, Mapping, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

# A value as the index keys it: (kind, value).
Key = tuple[str, Any]


def value_key(value: Any) -> Key:
    """The key of one JSON value (booleans apart from numbers)."""
    if isinstance(value, bool):
        return ("bool", value)
    if isinstance(value, (int, float)):
        return ("number", value)
    if isinstance(value, str):
        return ("str", value)
    if value is None:
        return ("null", None)
    return ("json", json.dumps(value, sort_keys=True, separators=(",", ":")))


def field_names(fields: Any) -> tuple[str, ...]:
    """The indexed fields as given to ``Engine``: a sequence of distinct str."""
    if fields is None:
        return ()
    if isinstance(fields, (str, bytes)):
        raise TypeError(f"indexed_fields must be a sequence of field names, not a single {type(fields).__name__}")
    names = tuple(fields)
    for i, f in enumerate(names):
        if not isinstance(f, str):
            raise TypeError(f"indexed_fields[{i}] must be a str, got {type(f).__name__}")
    if len(set(names)) != len(names):
        raise ValueError(f"indexed_fields names a field twice: {names}")
    return names


class MetadataIndex:
    """field -> value key -> ids, and id -> its keys per field (to forget it)."""

    def __init__(self, fields: Sequence[str]) -> None:
        self._fields = tuple(fields)
        self._lock = threading.Lock()
        self._ids: dict[str, dict[Key, set[int]]] = {f: {} for f in self._fields}
        self._keys: dict[str, dict[int, list[Key]]] = {f: {} for f in self._fields}

    @property
    def fields(self) -> tuple[str, ...]:
        return self._fields

    def add(self, first: int, metadata: Iterable[str | None]) -> None:
        """Indexes the metadata of chunks first, first + 1, ..."""
        parsed = [(first + i, _object_of(m)) for i, m in enumerate(metadata)]
        with self._lock:
            for gid, obj in parsed:
                if obj is None:
                    continue
                for f in self._fields:
                    if f not in obj:
                        continue
                    v = obj[f]
                    keys = [value_key(x) for x in v] if isinstance(v, list) else [value_key(v)]
                    self._keys[f][gid] = keys
                    by_value = self._ids[f]
                    for k in keys:
                        by_value.setdefault(k, set()).add(gid)

    def forget(self, ids: Iterable[int]) -> None:
        """Drops the given chunks from the index (ids it does not hold are ignored)."""
        with self._lock:
            for gid in ids:
                gid = int(gid)
                for f in self._fields:
                    keys = self._keys[f].pop(gid, None)
                    if keys is None:
                        continue
                    by_value = self._ids[f]
                    for k in keys:
                        holders = by_value.get(k)
                        if holders is not None:
                            holders.discard(gid)
                            if not holders:
                                del by_value[k]

    def check(self, conditions: Mapping[str, Any]) -> None:
        """Every condition names an indexed field (ValueError naming the first that does not)."""
        if not conditions:
            raise ValueError("where needs at least one condition, field=value or field=[values]")
        for f in conditions:
            if f not in self._ids:
                indexed = ", ".join(self._fields) or "none"
                raise ValueError(f"{f!r} is not an indexed field (indexed: {indexed}); "
                                 "name the fields to index with Engine(..., indexed_fields=...)")

    def select(self, conditions: Mapping[str, Any]) -> npt.NDArray[np.uint32]:
        """The ids meeting every condition, ascending: field == value, or field in values when
        the condition is a list, tuple, set or 1-D array."""
        self.check(conditions)
        with self._lock:
            chosen: set[int] | None = None
            for f, wanted in conditions.items():
                by_value = self._ids[f]
                matched: set[int] = set()
                for k in _wanted_keys(wanted):
                    matched |= by_value.get(k, set())
                chosen = matched if chosen is None else chosen & matched
                if not chosen:
                    break
        return np.array(sorted(chosen or ()), dtype=np.uint32)


def _wanted_keys(wanted: Any) -> list[Key]:
    if isinstance(wanted, np.ndarray):
        wanted = wanted.tolist()
    if isinstance(wanted, (list, tuple, set, frozenset)):
        return [value_key(w) for w in wanted]
    return [value_key(wanted.item() if isinstance(wanted, np.generic) else wanted)]


def _object_of(metadata: str | None) -> dict[str, Any] | None:
    """The JSON object a chunk's metadata holds, or None."""
    if not metadata or metadata.lstrip()[:1] != "{":
        return None
    try:
        obj = json.loads(metadata)
    except ValueError:
        return None
    return obj if isinstance(obj, dict) else None
