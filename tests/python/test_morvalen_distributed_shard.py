"""morvalen.distributed's log and shard in this process, without Ray: replay, torn and
damaged logs, records that cannot be applied, rollback, a save cut short, the folder lock."""

from __future__ import annotations

import json
import subprocess
import sys
import threading
import zlib

import numpy as np
import pytest

from morvalen import Modality
from morvalen.distributed import LogDamagedError, log_format, log_writer, shard
from morvalen.distributed.call_marker import CallMarker
from morvalen.distributed.keyword_stats import KeywordStats
from morvalen.distributed.shard import Shard

DIM = 4
CONFIG = {"dim": DIM, "M": 16, "ef_construction": 200, "graph": "closest", "threads": 1,
          "build": "sequential", "shard": 0, "shards": 1, "lock_wait": 0.2}


def rows(n: int, seed: int = 0) -> np.ndarray:
    return np.random.default_rng(seed).standard_normal((n, DIM)).astype(np.float32)


def add(s: Shard, n: int, write: int, seed: int = 0, seq: int | None = None) -> dict:
    """One add of n rows with texts, as the coordinator sends it (seq: the shard's sequence
    number, by default the write's)."""
    texts, ends = log_format.pack_strings([f"chunk {write} {i}" for i in range(n)], "texts")
    first = s.status()["size"]
    header = {"first": first, "n": n, "seq": write if seq is None else seq, "write": write, "participants": [0]}
    return s.add(header, {"modalities": np.array([int(Modality.TEXT)], dtype=np.uint8),
                          "vectors": rows(n, seed), "texts": texts, "text_ends": ends})


@pytest.fixture
def folder(tmp_path):
    return tmp_path / "shard-0"


def reopen(s: Shard, folder) -> Shard:
    s.close()
    return Shard(str(folder), CONFIG)


def answers(s: Shard) -> tuple:
    ids, dist = s.search(rows(3, seed=9), 5, 50)
    kw_ids, kw_scores = s.search_text(["chunk 1", "chunk 2 3"], 5)
    return ids.tolist(), dist.tolist(), kw_ids.tolist(), kw_scores.tolist()


def test_a_reopened_shard_replays_its_log_and_its_snapshot(folder):
    s = Shard(str(folder), CONFIG)
    add(s, 5, 1)
    s.save()
    add(s, 4, 2, seed=1)
    before = answers(s)
    s = reopen(s, folder)
    st = s.status()
    assert (st["size"], st["seq"], st["write"], st["generation"], st["dropped_bytes"]) == (9, 2, 2, 1, 0)
    assert answers(s) == before
    assert sorted(p.name for p in folder.iterdir()) == ["lock", "log-1.bin", "running", "snapshot-1.morvalen", "state.json"]
    s.close()


def test_a_torn_last_record_is_cut_off_and_the_shard_writes_on(folder):
    s = Shard(str(folder), CONFIG)
    add(s, 3, 1)
    whole = s.status()["log_bytes"]
    add(s, 2, 2)
    s.close()
    log = folder / "log-0.bin"
    with open(log, "r+b") as f:
        f.truncate(log.stat().st_size - 3)
    s = Shard(str(folder), CONFIG)
    st = s.status()
    assert (st["size"], st["seq"], st["log_bytes"]) == (3, 1, whole)
    assert st["dropped_bytes"] > 0
    add(s, 2, 2)
    assert reopen(s, folder).status()["size"] == 5


def test_a_log_with_a_bad_magic_stops_the_shard(folder):
    Shard(str(folder), CONFIG).close()
    log = folder / "log-0.bin"
    log.write_bytes(b"NOTALOG!" + log.read_bytes()[8:])
    with pytest.raises(LogDamagedError, match=r"log-0\.bin: not a shard log \(bad magic\)"):
        Shard(str(folder), CONFIG)
    # The shard that could not start released its folder.
    log.write_bytes(log_format.MAGIC)
    Shard(str(folder), CONFIG).close()


def record(header: dict, arrays: dict | None = None) -> bytes:
    return b"".join(bytes(b) for b in log_writer.encode(header, arrays or {}))


def raw_record(payload: bytes) -> bytes:
    """A record around any payload, its checksum valid."""
    return log_format.RECORD.pack(len(payload), zlib.crc32(payload)) + payload


ONE_ROW = {"modalities": np.array([int(Modality.TEXT)], dtype=np.uint8), "vectors": rows(1)}
HEAD = {"write": 1, "participants": [0]}


# Records whose checksum matches but which the shard cannot apply: each stops the start.
@pytest.mark.parametrize("data, message", [
    (record({**HEAD, "op": "drop", "seq": 1}), "unknown operation 'drop'"),
    (record({**HEAD, "op": "add", "seq": 2, "first": 0, "n": 1}, ONE_ROW), "record 2 follows record 0"),
    (record({**HEAD, "op": "add", "seq": 1, "first": 3, "n": 1}, ONE_ROW),
     "record adds from local id 3, the shard holds 0"),
    (record({**HEAD, "op": "add", "seq": 1, "n": 1}, ONE_ROW), "'first'"),
    (record({**HEAD, "op": "add", "seq": 1, "first": 0, "n": 1},
            {**ONE_ROW, "vectors": np.full((1, DIM), np.nan, dtype=np.float32)}), "non-finite value"),
    (raw_record(log_format.HEAD.pack(2) + b"[]"), "header is not an object with an array list"),
    (raw_record(log_format.HEAD.pack(40) + b"{}"), "header runs past the payload"),
    (raw_record(log_format.HEAD.pack(13) + b'{"arrays":[]}x'), "payload holds bytes after its arrays"),
])
def test_a_record_that_cannot_be_applied_stops_the_shard(folder, data, message):
    Shard(str(folder), CONFIG).close()
    with open(folder / "log-0.bin", "ab") as f:
        f.write(data)
    with pytest.raises(LogDamagedError, match=r"the record at byte 8 cannot be applied: .*" + message.replace("(", r"\(")):
        Shard(str(folder), CONFIG)


def test_rollback_takes_back_the_last_logged_write_but_not_a_saved_one(folder):
    s = Shard(str(folder), CONFIG)
    add(s, 3, 1)
    s.save()
    # Not made here: nothing to take back, and the write is refused should it arrive later
    # (it may, with calls served side by side), after a restart too.
    assert s.rollback(2)["size"] == 3
    with pytest.raises(RuntimeError, match="shard 0: write 1 is in its snapshot and cannot be rolled back"):
        s.rollback(1)
    s = reopen(s, folder)
    with pytest.raises(RuntimeError, match="shard 0: write 2 was taken back"):
        add(s, 2, 2)
    add(s, 2, 3, seq=2)
    st = s.rollback(3)
    assert (st["size"], st["seq"], st["write"], st["log_bytes"]) == (3, 1, 1, len(log_format.MAGIC))
    assert reopen(s, folder).status()["size"] == 3


def test_a_save_cut_before_its_commit_leaves_the_previous_generation(folder, monkeypatch):
    s = Shard(str(folder), CONFIG)
    add(s, 3, 1)
    s.save()
    add(s, 2, 2)
    before = answers(s)

    def crash(path, data):
        raise OSError("the process died here")

    monkeypatch.setattr(shard, "write_atomic", crash)
    with pytest.raises(OSError, match="died here"):
        s.save()
    monkeypatch.undo()
    assert {"snapshot-2.morvalen", "log-2.bin"} <= {p.name for p in folder.iterdir()}
    # What a process killed inside the snapshot write and the state write leaves behind.
    (folder / ".snapshot-3.morvalen.tmp-a1b2c3d4e5f6").write_bytes(b"x" * 4096)
    (folder / "state.json.tmp").write_bytes(b"{")
    s = reopen(s, folder)
    st = s.status()
    assert (st["generation"], st["size"], st["seq"]) == (1, 5, 2)
    assert answers(s) == before
    assert not {"snapshot-2.morvalen", "log-2.bin"} & {p.name for p in folder.iterdir()}
    assert not [p.name for p in folder.iterdir() if ".tmp" in p.name]
    s.save()
    assert reopen(s, folder).status()["generation"] == 2


def test_a_shard_folder_held_by_another_process_is_refused(folder):
    code = ("import json, sys\nfrom morvalen.distributed.shard import Shard\n"
            "s = Shard(sys.argv[1], json.loads(sys.argv[2]))\nprint('ready', flush=True)\nsys.stdin.read()\n")
    holder = subprocess.Popen([sys.executable, "-c", code, str(folder), json.dumps(CONFIG)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "ready\n"
        with pytest.raises(RuntimeError, match="is in use by another live shard process"):
            Shard(str(folder), CONFIG)
    finally:
        holder.communicate("")
    assert holder.returncode == 0
    Shard(str(folder), CONFIG).close()  # free once that process has gone


def test_the_log_and_the_shard_import_without_ray():
    code = ("import sys\nimport morvalen.distributed.shard, morvalen.distributed.log_reader\n"
            "assert 'ray' not in sys.modules, 'ray was imported'\n")
    subprocess.run([sys.executable, "-c", code], check=True)


def test_every_write_reports_its_change_of_the_keyword_statistics(folder):
    """Summed from an empty start, the reports of adds (texts with repeated, shared and no
    terms), deletes and edges are the shard's statistics for any query, as its engine's
    text_stats; a restarted shard's whole vocabulary gives the same sums; a write retried
    after the restart reports its change again when the restart replayed it, and nothing
    (None) when it is in a snapshot."""
    s = Shard(str(folder), CONFIG)
    sums = KeywordStats("ascii")
    sums.add_vocabulary(*s.keyword_vocabulary())
    queries = ["alpha", "beta gamma delta 42 beta", "zeta", "", "chunk"]
    one_row = {"modalities": ONE_ROW["modalities"]}

    def write(op, header, arrays):
        report = getattr(s, op)({**header, "participants": [0]}, arrays)["keyword"]
        sums.change(report)
        assert sums.of(queries) == s._engine.text_stats(queries)
        return report

    texts, ends = log_format.pack_strings(["alpha beta beta", "", "gamma alpha", "beta 42", "delta"], "texts")
    assert write("add", {"first": 0, "n": 5, "seq": 1, "write": 1},
                 {**one_row, "vectors": rows(5), "texts": texts, "text_ends": ends}) == {
        "docs": 4, "length": 8, "terms": ["alpha", "beta", "gamma", "42", "delta"], "df": [2, 2, 1, 1, 1]}
    gone = np.array([0, 3], dtype=np.uint32)
    assert write("delete", {"n": 2, "seq": 2, "write": 2}, {"local": gone, "ids": gone}) == {
        "docs": -2, "length": -5, "terms": ["alpha", "beta", "42"], "df": [-1, -2, -1]}
    edge = {"sources": np.array([1], dtype=np.uint32), "targets": np.array([2], dtype=np.uint32),
            "types": np.array([1], dtype=np.uint8)}
    assert write("add_edges", {"n": 1, "seq": 3, "write": 3}, edge) == {"docs": 0, "length": 0, "terms": [], "df": []}
    assert write("add", {"first": 5, "n": 1, "seq": 4, "write": 4},
                 {**one_row, "vectors": rows(1, 3)})["docs"] == 0  # no text, no change

    s = reopen(s, folder)
    whole = KeywordStats("ascii")
    whole.add_vocabulary(*s.keyword_vocabulary())
    assert whole.of(queries) == sums.of(queries) and whole.terms == 3  # gamma, alpha, delta
    retried = {"first": 5, "n": 1, "seq": 4, "write": 4, "participants": [0]}
    assert s.add(retried, {**one_row, "vectors": rows(1, 3)})["keyword"]["docs"] == 0
    s.save()
    s = reopen(s, folder)
    assert s.add(retried, {**one_row, "vectors": rows(1, 3)})["keyword"] is None
    s.close()


def test_reads_run_side_by_side_and_a_write_runs_alone(folder, monkeypatch):
    """Two searches inside the engine at once (each waits there for the other); a status
    asked while a write is inside its apply waits for the write's end and sees it whole."""
    s = Shard(str(folder), {**CONFIG, "concurrency": 4})
    add(s, 3, 1)
    meeting = threading.Barrier(2, timeout=20)
    search = s._engine.search

    def search_meeting(*args, **kwargs):
        meeting.wait()
        return search(*args, **kwargs)

    monkeypatch.setattr(s._engine, "search", search_meeting)
    found = []
    readers = [threading.Thread(target=lambda: found.append(s.search(rows(1, 5), 2, 10)[0].tolist()))
               for _ in range(2)]
    for t in readers:
        t.start()
    for t in readers:
        t.join()
    assert len(found) == 2 and found[0] == found[1]
    monkeypatch.undo()

    inside, release = threading.Event(), threading.Event()
    apply_record = s._apply_record

    def slow_apply(header, arrays):
        apply_record(header, arrays)
        inside.set()
        release.wait(20)

    monkeypatch.setattr(s, "_apply_record", slow_apply)
    writer = threading.Thread(target=add, args=(s, 2, 2))
    writer.start()
    assert inside.wait(20)
    seen = []
    reader = threading.Thread(target=lambda: seen.append(s.status()))
    reader.start()
    reader.join(0.5)
    assert reader.is_alive() and not seen  # held back while the write runs
    release.set()
    writer.join()
    reader.join()
    assert (seen[0]["size"], seen[0]["seq"]) == (5, 2)
    s.close()


def test_the_call_marker_keeps_one_slot_per_call_running(tmp_path):
    """Calls running at once each hold a slot; the next process reads every call still
    marked, and slots finished or cleared are free."""
    m = CallMarker(tmp_path / "running", slots=3)
    a, b, c = (m.start({"call": name}) for name in "abc")
    with pytest.raises(RuntimeError, match="more than 3 calls at once"):
        m.start({"call": "d"})
    m.finish(b)
    assert sorted(e["call"] for e in CallMarker(tmp_path / "running").previous()) == ["a", "c"]
    m.clear()
    assert CallMarker(tmp_path / "running").previous() == []
    m.close()
