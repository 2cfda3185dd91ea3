"""Exceptions of the morvalen package.

File problems raise the ``OSError`` subclass of their errno (``FileNotFoundError``,
``PermissionError``, ``IsADirectoryError``, ...) with ``errno`` and ``filename`` set; each
class is also a ``RuntimeError``, what these calls raised before, so older ``except
RuntimeError`` clauses still catch them. A snapshot that cannot be loaded as it is raises
``SnapshotError``, a ``ValueError`` (and also a ``RuntimeError``). An id of a deleted chunk,
given where a live one is needed, raises ``DeletedChunkError``, an ``IndexError`` like the
error for an id that was never handed out.
"""

from __future__ import annotations

import os


class SnapshotError(ValueError, RuntimeError):
    """A snapshot file refused by ``Engine.load``: not a snapshot, an unsupported version, a
    checksum that does not match its bytes, a section truncated or inconsistent with another,
    or bytes after the last section. The message names the file and what is wrong."""


class DeletedChunkError(IndexError):
    """The id of a chunk that ``Engine.delete`` (or ``Engine.replace``) removed, given to a call
    that needs a live chunk: ``node``, the read-back calls, ``add_edges``, a second ``delete``.
    Deleted ids are never handed out again. The message names the call and the id."""


_os_errors: dict[type[OSError], type[OSError]] = {}


def file_error(code: int, message: str, path: str) -> OSError:
    """The OSError subclass for errno ``code`` (also a RuntimeError), for ``path``."""
    base = type(OSError(code, ""))  # FileNotFoundError for ENOENT, and so on
    cls = _os_errors.get(base)
    if cls is None:
        doc = f"{base.__name__} raised by morvalen; also a RuntimeError."
        cls = _os_errors[base] = type(base.__name__, (base, RuntimeError), {"__module__": "morvalen", "__doc__": doc})
    return cls(code, f"{message}: {os.strerror(code)}", path)
