"""The files of a sharded engine's folder: the manifest beside one folder per shard, paths
kept inside their folder, and writes made durable by a synced temporary and a rename."""

from __future__ import annotations

import os
from pathlib import Path

FORMAT = 1  # of the manifest and of each shard's state file
MANIFEST = "manifest.json"
KIND = "morvalen-sharded"


def inside(base: Path, name: str) -> Path:
    """base / name, refused when it resolves outside base (a symbolic link, or '..')."""
    path = base / name
    root = base.resolve()
    if not path.resolve().is_relative_to(root):
        raise ValueError(f"{path} resolves outside {root}; refusing to use it")
    return path


def fsync_dir(path: Path) -> None:
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def write_atomic(path: Path, data: bytes) -> None:
    """Writes a file by a synced temporary and a rename, then syncs the folder."""
    temp = path.with_name(path.name + ".tmp")
    with open(temp, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    os.replace(temp, path)
    fsync_dir(path.parent)
