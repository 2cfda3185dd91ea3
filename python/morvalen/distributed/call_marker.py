"""The call a shard process is running, kept in a small file of its folder, so that the next
process of the shard knows which call its predecessor died in.

A call that kills its process (an add too large for the memory left, a query that runs out
of it) would otherwise kill every process that Ray starts in its place: a write is replayed
from the log at each start, and Ray sends a call again after a restart. Knowing the call,
the next process drops a write whose apply never finished and refuses to run such a call
again.

A shard serves several reads at once, so the file holds one fixed-size slot per call that
may run at a time; a call takes a free slot and gives it back when it ends. Each slot is
rewritten in place by a single write (no sync): it only has to survive its process, not the
machine, and the machine's boot id in it tells a marker left by a process that died from one
that died with the machine.
"""

from __future__ import annotations

import json
import os
import threading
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
    """The marker file of one shard folder, with room for ``slots`` calls at once."""

    def __init__(self, path: Path, slots: int = 1) -> None:
        self._fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
        self._boot = boot_id()
        self._slots = max(1, int(slots))
        self._free = list(range(self._slots - 1, -1, -1))
        self._guard = threading.Lock()

    def previous(self) -> list[dict[str, Any]]:
        """The calls the folder's previous process was running when it died, if it died in
        this boot of the machine; empty when it finished them (or left no marker). Slots
        past this marker's own (a process that served more calls at once) are read too."""
        size = os.fstat(self._fd).st_size
        calls = []
        for offset in range(0, max(size, SLOT), SLOT):
            data = os.pread(self._fd, SLOT, offset)
            try:
                entry = json.loads(data.decode() or "{}")
            except (UnicodeDecodeError, ValueError):
                continue
            if isinstance(entry, dict) and "call" in entry and entry.get("boot") == self._boot:
                calls.append(entry)
        return calls

    def clear(self) -> None:
        """Marks every slot free on disk (at start, once previous() has been read)."""
        os.ftruncate(self._fd, 0)
        os.pwrite(self._fd, b" " * (SLOT * self._slots), 0)

    def start(self, entry: dict[str, Any]) -> int:
        """Marks a call as running in a free slot, which it returns: entry names the call
        ("call") and may say more about it."""
        data = json.dumps({**entry, "boot": self._boot}).encode()
        if len(data) > SLOT:
            raise ValueError(f"a call marker holds at most {SLOT} bytes")
        with self._guard:
            if not self._free:
                raise RuntimeError(f"more than {self._slots} calls at once")
            slot = self._free.pop()
        os.pwrite(self._fd, data.ljust(SLOT), slot * SLOT)
        return slot

    def finish(self, slot: int) -> None:
        """Marks that the call in slot has ended, and frees the slot."""
        os.pwrite(self._fd, b" " * SLOT, slot * SLOT)
        with self._guard:
            self._free.append(slot)

    def close(self) -> None:
        if self._fd >= 0:
            os.close(self._fd)
            self._fd = -1
