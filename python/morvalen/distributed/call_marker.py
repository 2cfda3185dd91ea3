"""The call a shard process is running, kept in a small file of its folder, so that the next
process of the shard knows which call its predecessor died in.

A call that kills its process (an add too large for the memory left, a query that runs out
of it) would otherwise kill every process that Ray starts in its place: a write is replayed
from the log at each start, and Ray sends a call again after a restart. Knowing the call,
the next process drops a write whose apply never finished and refuses to run such a call
again.

The marker is one fixed-size slot rewritten in place by a single write (no sync): it only
has to survive its process, not the machine, and the machine's boot id in it tells a marker
left by a process that died from one that died with the machine.
"""

from __future__ import annotations

import json
import os
from pathlib import Path
from typing import Any

SLOT = 512  # bytes: one write replaces the whole marker


def boot_id() -> str:
    """The id of this boot of the machine ('' where the system does not tell)."""
    try:
        with open("/proc/sys/kernel/random/boot_id") as f:
            return f.read().strip()
    except OSError:
        return ""


class CallMarker:
    """The marker file of one shard folder."""

    def __init__(self, path: Path) -> None:
        self._fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
        self._boot = boot_id()

    def previous(self) -> dict[str, Any] | None:
        """The call the folder's previous process was running when it died, if it died in
        this boot of the machine; None when it finished its call (or left no marker)."""
        data = os.pread(self._fd, SLOT, 0)
        try:
            entry = json.loads(data.decode() or "{}")
        except (UnicodeDecodeError, ValueError):
            return None
        if not isinstance(entry, dict) or "call" not in entry or entry.get("boot") != self._boot:
            return None
        return entry

    def start(self, entry: dict[str, Any]) -> None:
        """Marks a call as running: entry names it ("call") and may say more about it."""
        data = json.dumps({**entry, "boot": self._boot}).encode()
        if len(data) > SLOT:
            raise ValueError(f"a call marker holds at most {SLOT} bytes")
        os.pwrite(self._fd, data.ljust(SLOT), 0)

    def finish(self) -> None:
        """Marks that no call is running."""
        os.pwrite(self._fd, b" " * SLOT, 0)

    def close(self) -> None:
        if self._fd >= 0:
            os.close(self._fd)
            self._fd = -1
