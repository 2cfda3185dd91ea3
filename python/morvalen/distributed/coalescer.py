"""Batching of concurrent callers: calls of the same kind that arrive while earlier ones
are in flight go out together as one batch, so that a coordinator serving many threads
pays each shard one call per batch instead of one per caller.

A caller that finds fewer than ``in_flight`` batches of its kind out runs its own at once
(a lone caller waits for nothing); otherwise it waits, and the first waiting caller to get
a turn takes every call queued by then and runs them as one batch. Each caller gets its own
part of the batch's answer, or the batch's error."""

from __future__ import annotations

import threading
from collections.abc import Callable, Hashable
from typing import Any


class _Call:
    __slots__ = ("payload", "taken", "done", "result", "error")

    def __init__(self, payload: Any) -> None:
        self.payload = payload
        self.taken = False
        self.done = False
        self.result: Any = None
        self.error: BaseException | None = None


class Coalescer:
    def __init__(self, in_flight: int = 2) -> None:
        self._in_flight = in_flight
        self._cond = threading.Condition()
        self._queued: dict[Hashable, list[_Call]] = {}
        self._running: dict[Hashable, int] = {}

    def run(self, key: Hashable, payload: Any, batch: Callable[[list[Any]], list[Any]]) -> Any:
        """payload's answer: batch(payloads) of the calls of this key that go out together
        returns one answer per payload, in their order."""
        call = _Call(payload)
        with self._cond:
            queue = self._queued.setdefault(key, [])
            queue.append(call)
            while not call.taken and self._running.get(key, 0) >= self._in_flight:
                self._cond.wait()
            if not call.taken:  # a turn: this caller runs every call queued by now
                calls = self._queued.pop(key)
                for c in calls:
                    c.taken = True
                self._running[key] = self._running.get(key, 0) + 1
            else:
                calls = []
        if calls:
            self._run(key, calls, batch)
        with self._cond:
            while not call.done:
                self._cond.wait()
        if call.error is not None:
            raise call.error
        return call.result

    def _run(self, key: Hashable, calls: list[_Call], batch: Callable[[list[Any]], list[Any]]) -> None:
        try:
            results = batch([c.payload for c in calls])
            for c, r in zip(calls, results, strict=True):
                c.result = r
        except BaseException as exc:  # noqa: BLE001 - every caller of the batch gets it
            for c in calls:
                c.error = exc
        with self._cond:
            for c in calls:
                c.done = True
            self._running[key] -= 1
            if not self._running[key]:
                del self._running[key]
            self._cond.notify_all()
