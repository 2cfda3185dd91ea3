"""morvalen.distributed: one engine's chunks spread over Ray actors, answering as one engine.

The package's parts, from the disk up:

- ``files``: the manifest and shard folders, paths kept inside them, atomic writes.
- ``log_format``, ``log_writer``, ``log_reader``: each shard's append-only log.
- ``shard``: one shard (an engine, its snapshot generation and its log), a plain class.
- ``routing``: where chunks and edges go, and how the shards' answers merge.
- ``coordinator``: ``ShardedEngine``, which runs the shards as Ray actors. The only module
  that imports Ray; its names are imported here on first use, so the log and the shard
  work without Ray.
"""

from __future__ import annotations

from typing import Any

from morvalen.distributed.log_reader import LogDamagedError

__all__ = ["ShardedEngine", "ShardUnavailableError", "NodeRecord", "LogDamagedError"]

_COORDINATOR_NAMES = ("ShardedEngine", "ShardUnavailableError", "NodeRecord")


def __getattr__(name: str) -> Any:
    if name in _COORDINATOR_NAMES:
        from morvalen.distributed import coordinator

        return getattr(coordinator, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted([*globals(), *_COORDINATOR_NAMES])
