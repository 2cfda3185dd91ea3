"""ShardedEngine on a local Ray cluster: answers identical to one engine, durable writes,
restarts, torn logs and refused input."""

from __future__ import annotations

import errno
import fcntl
import os
import shutil
import signal
import struct
import subprocess
import sys
import threading
import time

import numpy as np
import pytest
import ray

import morvalen
from morvalen import EdgeType, Engine, Modality
from morvalen.distributed import ShardedEngine, ShardUnavailableError, coordinator, shard
from morvalen.distributed.keyword_stats import KeywordStats

DIM = 8
WORDS = "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda omicron".split()
TEXT_QUERIES = ["alpha", "beta gamma", "kappa kappa lambda", "omicron zeta alpha beta", "unknownword", "",
                "alpha beta gamma delta epsilon zeta eta theta"]


@pytest.fixture(scope="module", autouse=True)
def cluster():
    # Ray starts its workers at niceness 15; on a machine shared with other work that starves
    # the shard actors, so they run at the caller's priority here.
    os.environ.setdefault("RAY_worker_niceness", "0")
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False, logging_level="error")
    yield
    ray.shutdown()


def make_batch(n: int, seed: int, start: int = 0) -> dict:
    """n chunks: vectors, texts over a small vocabulary with skewed frequencies (so equal
    scores and repeated terms occur; some texts are empty) and metadata naming the chunk."""
    rng = np.random.default_rng(seed)
    p = 1.0 / np.arange(1, len(WORDS) + 1)
    texts = [" ".join(rng.choice(WORDS, size=int(rng.integers(0, 7)), p=p / p.sum())) for _ in range(n)]
    return {
        "vectors": rng.standard_normal((n, DIM)).astype(np.float32),
        "texts": texts,
        "metadata": [f"chunk {start + i}" for i in range(n)],
    }


def wait_until_gone(pid: int, limit: float = 30.0) -> None:
    """Returns once process pid has exited (or is only a zombie left to be reaped)."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X"):
                    return
        except FileNotFoundError:
            return
        time.sleep(0.01)
    raise AssertionError(f"process {pid} still running after {limit} s")


def add_both(sharded: ShardedEngine, single: Engine, batch: dict) -> np.ndarray:
    ids = sharded.add(**batch)
    assert np.array_equal(ids, single.add(**batch))
    return ids


def assert_same_answers(sharded: ShardedEngine, single: Engine, queries: np.ndarray, ef: int) -> None:
    """Vector, keyword and fused answers identical to one engine's: ids, order, float bits."""
    for k in (1, 5, 40):
        got, want = sharded.search(queries, k, ef), single.search(queries, k, ef)
        assert np.array_equal(got[0], want[0])
        assert np.array_equal(got[1].view(np.uint32), want[1].view(np.uint32))
        got, want = sharded.search_text(TEXT_QUERIES, k), single.search_text(TEXT_QUERIES, k)
        assert np.array_equal(got[0], want[0])
        assert np.array_equal(got[1].view(np.uint32), want[1].view(np.uint32))
    texts = TEXT_QUERIES[: len(queries)]
    for top_k, weights, rrf_k in [(5, (1, 1, 1), 60), (12, (1.0, 0.5, 2.0), 10), (3, (0, 1, 1), 60),
                                  (8, (1, 1, 0), 0), (7, (1, 0, 1), 60)]:
        for q, t in [(queries, texts), (None, texts), (queries, None)]:
            assert sharded.query(q, t, top_k, ef, weights, rrf_k) == single.query(q, t, top_k, ef, weights, rrf_k)


@pytest.mark.parametrize("shards", [2, 3])
def test_keyword_only_answers_are_one_engines(tmp_path, shards):
    """BM25 with corpus-wide statistics: ids, order and score bits as one engine, over
    batches whose first id falls on every shard in turn."""
    sharded = ShardedEngine(DIM, shards=shards, threads=1, path=tmp_path / "kb")
    single = Engine(DIM, threads=1)
    start = 0
    for size, seed in [(7, 1), (1, 2), (30, 3), (0, 4), (11, 5)]:
        batch = make_batch(size, seed, start)
        del batch["vectors"]
        add_both(sharded, single, batch)
        start += size
    for k in (1, 3, 49, 60):
        got, want = sharded.search_text(TEXT_QUERIES, k), single.search_text(TEXT_QUERIES, k)
        assert np.array_equal(got[0], want[0])
        assert np.array_equal(got[1].view(np.uint32), want[1].view(np.uint32))
    for top_k in (1, 4, 30):
        assert sharded.query(None, TEXT_QUERIES, top_k) == single.query(None, TEXT_QUERIES, top_k)
    sharded.close()


@pytest.mark.parametrize("traversal", ["float", "sq8"])
def test_fused_answers_are_one_engines_and_survive_save_and_open(tmp_path, traversal):
    """Shards small enough for exact vector search (ef above the corpus size): fused results
    identical to one engine, before and after save, further adds and a reopen, whatever the
    shards' walks read (the traversal is kept in the manifest)."""
    n = 60
    sharded = ShardedEngine(DIM, shards=3, graph="diverse", threads=1, path=tmp_path / "kb", traversal=traversal)
    single = Engine(DIM, graph="diverse", threads=1, traversal=traversal)
    add_both(sharded, single, make_batch(25, 10))
    add_both(sharded, single, make_batch(n - 25, 11, 25))
    rng = np.random.default_rng(12)
    sources, targets = rng.integers(0, n, 90), rng.integers(0, n, 90)
    types = [EdgeType.RELATES_TO, EdgeType.EXPLAINS, EdgeType.DEPICTS] * 30
    sharded.add_edges(sources, targets, types)
    single.add_edges(sources, targets, types)
    assert sharded.edge_count == single.edge_count
    assert np.array_equal(sharded.expand([0, 5, 17]), single.expand([0, 5, 17]))
    queries = rng.standard_normal((5, DIM)).astype(np.float32)
    assert_same_answers(sharded, single, queries, ef=n + 20)

    sharded.save()
    more = make_batch(9, 13, n)
    add_both(sharded, single, more)  # into the new log, after the snapshot
    sharded.add_edges([n, 3], [4, n + 8], EdgeType.EXPLAINS)
    single.add_edges([n, 3], [4, n + 8], EdgeType.EXPLAINS)
    sharded.close()
    reopened = ShardedEngine.open(tmp_path / "kb", threads=1)
    assert reopened.traversal == traversal
    assert len(reopened) == n + 9
    assert [reopened.node(g).metadata for g in (0, n - 1, n + 8)] == ["chunk 0", f"chunk {n - 1}", f"chunk {n + 8}"]
    assert_same_answers(reopened, single, queries, ef=n + 29)
    assert sorted(p.name for p in (tmp_path / "kb" / "shard-0").iterdir()) == [
        "lock", "log-1.bin", "running", "snapshot-1.morvalen", "state.json"]
    reopened.close()


def test_deletes_answer_as_one_engine_through_a_killed_shard_and_a_reopen(tmp_path):
    """Deletes routed to their shards (and every shard's edges into them): answers identical
    to one engine after the deletes, after a shard is killed and replays them from its log,
    and after save and reopen; deleted ids are refused as one engine refuses them."""
    n = 60
    sharded = ShardedEngine(DIM, shards=3, graph="diverse", threads=1, path=tmp_path / "kb")
    single = Engine(DIM, graph="diverse", threads=1)
    add_both(sharded, single, make_batch(n, 20))
    rng = np.random.default_rng(21)
    sources, targets = rng.integers(0, n, 90), rng.integers(0, n, 90)
    sharded.add_edges(sources, targets, EdgeType.EXPLAINS)
    single.add_edges(sources, targets, EdgeType.EXPLAINS)
    sharded.save()
    gone = rng.choice(n, 20, replace=False)
    sharded.delete(gone)
    single.delete(gone)
    assert sharded.live_count == single.live_count == n - 20 and sharded.edge_count == single.edge_count
    assert np.array_equal(sharded.is_deleted(np.arange(n)), single.is_deleted(np.arange(n)))
    queries = rng.standard_normal((5, DIM)).astype(np.float32)
    assert_same_answers(sharded, single, queries, ef=n + 20)
    for call in (lambda e: e.delete([gone[0]]), lambda e: e.node(int(gone[1])),
                 lambda e: e.add_edges([0], [int(gone[2])], EdgeType.EXPLAINS)):
        with pytest.raises(morvalen.DeletedChunkError) as got:
            call(sharded)
        with pytest.raises(morvalen.DeletedChunkError) as want:
            call(single)
        assert str(got.value) == str(want.value)

    pid = sharded.status()[2]["pid"]
    ray.kill(sharded.actors[2], no_restart=False)
    wait_until_gone(pid)
    assert_same_answers(sharded, single, queries, ef=n + 20)  # replayed from the log
    assert sharded.status()[2]["pid"] != pid
    sharded.save()
    sharded.close()
    reopened = ShardedEngine.open(tmp_path / "kb", threads=1)
    assert np.array_equal(reopened.is_deleted(np.arange(n)), single.is_deleted(np.arange(n)))
    assert_same_answers(reopened, single, queries, ef=n + 20)
    reopened.close()


def test_filtered_answers_and_metadata_filters_are_one_engines_and_survive_open(tmp_path):
    """The same filter, modality and metadata conditions on three shards and on one engine:
    identical exact-scan, keyword and fused answers (ids, order, float bits), before and after
    a reopen that rebuilds the shards' metadata indexes."""
    fields = ("source", "lang")
    sharded = ShardedEngine(DIM, shards=3, graph="diverse", threads=1, path=tmp_path / "kb", indexed_fields=fields)
    single = Engine(DIM, graph="diverse", threads=1, indexed_fields=fields)
    n = 80
    batch = make_batch(n, 21)
    batch["metadata"] = [f'{{"source": "s{i % 3}", "lang": "{["en", "fr"][i % 2]}"}}' for i in range(n)]
    batch["modality"] = [Modality.IMAGE if i % 5 == 0 else Modality.TEXT for i in range(n)]
    ids = add_both(sharded, single, batch)
    sharded.add_edges(ids[:-1], ids[1:], EdgeType.RELATES_TO)
    single.add_edges(ids[:-1], ids[1:], EdgeType.RELATES_TO)
    queries = np.random.default_rng(22).standard_normal((4, DIM)).astype(np.float32)
    texts = TEXT_QUERIES[:4]

    def check(engine: ShardedEngine) -> None:
        f = engine.where(source=["s0", "s2"], lang="en")
        assert f == single.where(source=["s0", "s2"], lang="en") and len(f) > 0
        rng = np.random.default_rng(23)
        for filter, modality in [(f, None), (rng.random(n + 5) < 0.3, None), ([7], None), ([], None),
                                 (None, Modality.IMAGE), (f, [Modality.TEXT])]:
            got = engine.search(queries, 6, plan="scan", filter=filter, modality=modality)
            want = single.search(queries, 6, plan="scan", filter=filter, modality=modality)
            assert np.array_equal(got[0], want[0])
            assert np.array_equal(got[1].view(np.uint32), want[1].view(np.uint32))
            got = engine.search_text(TEXT_QUERIES, 6, filter=filter, modality=modality)
            want = single.search_text(TEXT_QUERIES, 6, filter=filter, modality=modality)
            assert np.array_equal(got[0], want[0])
            assert np.array_equal(got[1].view(np.uint32), want[1].view(np.uint32))
            assert (engine.query(queries, texts, 5, plan="scan", filter=filter, modality=modality)
                    == single.query(queries, texts, 5, plan="scan", filter=filter, modality=modality))
        with pytest.raises(ValueError, match="'colour' is not an indexed field"):
            engine.where(colour="red")
        with pytest.raises(IndexError, match=f"filter\\[0\\] = {n}"):
            engine.search(queries, 3, filter=[n])

    check(sharded)
    sharded.close()
    reopened = ShardedEngine.open(tmp_path / "kb", threads=1)
    assert reopened.indexed_fields == fields
    check(reopened)
    reopened.close()


def test_killed_shard_restarts_with_every_acknowledged_add(tmp_path):
    """A stream of adds; one shard actor is killed part-way. Ray restarts it from its
    snapshot and log, the adds in flight are retried without being applied twice, every
    acknowledged chunk is there, and queries (one sent while the shard was down) answer as
    one engine fed the same chunks."""
    sharded = ShardedEngine(DIM, shards=2, threads=1, path=tmp_path / "kb")
    single = Engine(DIM, threads=1)
    batches = [make_batch(5, 100 + i, 5 * i) for i in range(40)]
    add_both(sharded, single, batches[0])
    sharded.save()  # the restart then loads a snapshot and replays a log
    for b in batches[1:]:
        single.add(**b)
    pid_before = sharded.status()[1]["pid"]

    acknowledged: list[np.ndarray] = []
    errors: list[BaseException] = []
    ten_acked = threading.Event()

    def stream() -> None:
        try:
            for b in batches[1:]:
                acknowledged.append(sharded.add(**b))
                if len(acknowledged) == 10:
                    ten_acked.set()
        except BaseException as exc:  # reported by the main thread
            errors.append(exc)
            ten_acked.set()

    writer = threading.Thread(target=stream)
    writer.start()
    assert ten_acked.wait(60)
    ray.kill(sharded.actors[1], no_restart=False)
    wait_until_gone(pid_before)
    queries = np.random.default_rng(7).standard_normal((3, DIM)).astype(np.float32)
    during = sharded.search(queries, 5, 400)  # waits for the restart
    writer.join(120)
    assert not writer.is_alive() and not errors
    assert len(acknowledged) == len(batches) - 1 > 10

    assert sharded.status()[1]["pid"] != pid_before  # the shard did die and come back
    assert len(sharded) == 5 * len(batches)
    assert np.array_equal(np.concatenate(acknowledged), np.arange(5, 5 * len(batches)))
    assert [sharded.node(g).metadata for g in range(len(sharded))] == [f"chunk {g}" for g in range(len(sharded))]
    assert during[0].shape == (3, 5) and (during[0] >= 0).all()
    assert_same_answers(sharded, single, queries, ef=400)
    sharded.close()


def _records(log: bytes) -> list[tuple[int, int]]:
    """(offset, length) of each whole record of a shard log."""
    out, offset = [], 8
    while offset < len(log):
        length, _ = struct.unpack_from("<II", log, offset)
        out.append((offset, 8 + length))
        offset += 8 + length
    return out


@pytest.fixture(scope="module")
def three_batch_kb(tmp_path_factory, cluster):
    """A closed one-shard engine whose log holds three acknowledged adds of 4 chunks."""
    path = tmp_path_factory.mktemp("torn") / "kb"
    se = ShardedEngine(DIM, shards=1, threads=1, path=path)
    for i in range(3):
        se.add(**make_batch(4, 200 + i, 4 * i))
    se.close()
    return path


def _damage_cut_header(log: bytes) -> bytes:
    return log + log[8:12]


def _damage_cut_payload(log: bytes) -> bytes:
    offset, length = _records(log)[-1]
    return log + log[offset:offset + length // 2]


def _damage_zero_tail(log: bytes) -> bytes:
    return log + bytes(16)  # a file extended past its last record but never written


@pytest.mark.parametrize(
    ("damage", "size"),
    [(_damage_cut_header, 12), (_damage_cut_payload, 12), (_damage_zero_tail, 12)],
    ids=["cut-record-header", "cut-payload", "zero-tail"],
)
def test_torn_last_log_record_is_dropped(three_batch_kb, tmp_path, damage, size):
    """A write cut short at the end of the log is dropped whole; earlier records stay, and
    the log takes appends again where the whole records end."""
    path = tmp_path / "kb"
    shutil.copytree(three_batch_kb, path)
    log_file = path / "shard-0" / "log-0.bin"
    log_file.write_bytes(damage(log_file.read_bytes()))
    se = ShardedEngine.open(path, threads=1)
    assert len(se) == size
    assert se.status()[0]["dropped_bytes"] > 0
    assert [se.node(g).metadata for g in range(size)] == [f"chunk {g}" for g in range(size)]
    assert np.array_equal(se.add(texts=["after the damage"]), [size])
    se.close()
    reopened = ShardedEngine.open(path, threads=1)
    assert len(reopened) == size + 1 and reopened.status()[0]["dropped_bytes"] == 0
    assert reopened.node(size).metadata == ""
    reopened.close()


@pytest.mark.parametrize("record", [0, -1], ids=["first", "last"])
def test_damaged_record_stops_the_shard(three_batch_kb, tmp_path, record):
    """A bad checksum in a whole record is not a torn write, in the middle or at the end: the
    record may hold an acknowledged write (the last one always was here), so the shard
    refuses to start instead of dropping it and rolling it back on the other shards."""
    path = tmp_path / "kb"
    shutil.copytree(three_batch_kb, path)
    log_file = path / "shard-0" / "log-0.bin"
    log = bytearray(log_file.read_bytes())
    offset, _ = _records(bytes(log))[record]
    log[offset + 20] ^= 0xFF
    log_file.write_bytes(bytes(log))
    with pytest.raises(ShardUnavailableError, match=r"(?s)^shard 0 .*damaged \(checksum mismatch\)"):
        ShardedEngine.open(path, threads=1, max_restarts=0)


def test_lost_shard_is_named_and_its_half_write_rolled_back(tmp_path):
    """A shard that dies for good: queries and writes fail naming it; the write it missed
    reached the other shard only, is refused from then on, and is rolled back on reopen."""
    sharded = ShardedEngine(DIM, shards=2, threads=1, path=tmp_path / "kb", timeout=20)
    single = Engine(DIM, threads=1)
    add_both(sharded, single, make_batch(9, 300))
    pid = sharded.status()[1]["pid"]
    ray.kill(sharded.actors[1], no_restart=True)
    wait_until_gone(pid)
    queries = np.random.default_rng(3).standard_normal((2, DIM)).astype(np.float32)
    with pytest.raises(ShardUnavailableError, match="^shard 1 ") as info:
        sharded.query(queries, ["alpha", "beta"], 5, 100)
    assert info.value.shards == (1,)
    with pytest.raises(ShardUnavailableError, match="^shard 1 "):
        sharded.add(**make_batch(6, 301, 9))
    with pytest.raises(RuntimeError, match="failed part-way"):
        sharded.add(texts=["refused"])
    sharded.close()

    reopened = ShardedEngine.open(tmp_path / "kb", threads=1)
    assert len(reopened) == 9
    assert [s["size"] for s in reopened.status()] == [5, 4]
    assert np.array_equal(add_both(reopened, single, make_batch(6, 302, 9)), np.arange(9, 15))
    assert_same_answers(reopened, single, queries, ef=100)
    reopened.close()


def _raised(call):
    try:
        call()
    except Exception as exc:  # the exception is the result under test
        return type(exc), str(exc)
    return None


BAD_CALLS = [
    ("add", lambda e: e.add(np.zeros((2, DIM + 1), dtype=np.float32))),
    ("add", lambda e: e.add(np.zeros((2, DIM), dtype=np.int32))),
    ("add", lambda e: e.add([[1.0] * DIM, [1.0] * (DIM - 1)])),
    ("add", lambda e: e.add(np.where(np.eye(3, DIM) > 0, np.nan, 1.0))),
    ("add", lambda e: e.add(np.full((2, DIM), 1e39))),
    ("add", lambda e: e.add(np.ones((2, DIM)), texts=["one"])),
    ("add", lambda e: e.add(texts=["a", "b"], metadata=["x"])),
    ("add", lambda e: e.add(texts=["a", 3])),
    ("add", lambda e: e.add(texts="a single string")),
    ("add", lambda e: e.add(texts=["a", "b"], modality=[Modality.TEXT])),
    ("add", lambda e: e.add(texts=["a"], modality=["TEXT"])),
    ("add", lambda e: e.add()),
    ("add_edges", lambda e: e.add_edges([0, 1], [2, 99], EdgeType.RELATES_TO)),
    ("add_edges", lambda e: e.add_edges([99], [0], EdgeType.RELATES_TO)),
    ("add_edges", lambda e: e.add_edges([-1], [0], EdgeType.RELATES_TO)),
    ("add_edges", lambda e: e.add_edges([0, 1], [2], EdgeType.RELATES_TO)),
    ("add_edges", lambda e: e.add_edges([0, 1], [2, 3], [EdgeType.RELATES_TO])),
    ("add_edges", lambda e: e.add_edges([0], [2], ["EXPLAINS"])),
    ("add_edges", lambda e: e.add_edges([0.5], [2], EdgeType.EXPLAINS)),
    ("query", lambda e: e.query(np.full((1, DIM), np.inf), ["alpha"])),
    ("query", lambda e: e.query(np.ones((2, DIM)), ["alpha"])),
    ("query", lambda e: e.query(None, ["alpha"], weights=(1, -1, 1))),
    ("query", lambda e: e.query(None, ["alpha"], weights=(1, 1))),
    ("query", lambda e: e.query(None, ["alpha"], rrf_k=float("nan"))),
    ("query", lambda e: e.query(None, ["alpha"], weights=(1e39, 1, 1))),  # infinite as a float32
    ("query", lambda e: e.query(None, ["alpha"], top_k=-1)),
    ("query", lambda e: e.query()),
    ("search", lambda e: e.search(np.ones((1, DIM - 1)))),
    ("search", lambda e: e.search(np.ones((1, DIM)), k=-2)),
    ("search_text", lambda e: e.search_text(["alpha"], k=None)),
]


def test_bad_input_is_refused_as_by_one_engine_before_anything_is_routed(tmp_path):
    """Each refused call raises what morvalen.Engine raises, with the same message, and no
    shard logs or changes anything; the constructor refuses bad settings before any actor."""
    sharded = ShardedEngine(DIM, shards=2, threads=1, path=tmp_path / "kb")
    single = Engine(DIM, threads=1)
    assert sharded.query(np.ones((2, DIM)), ["alpha", "beta"]) == [[], []]  # empty, as one engine
    add_both(sharded, single, make_batch(5, 400))
    def state():  # everything a shard reports but its memory and CPU use
        return [{k: v for k, v in st.items() if k not in ("rss_bytes", "cpu_seconds")} for st in sharded.status()]

    before = state()
    for name, call in BAD_CALLS:
        want = _raised(lambda: call(single))
        assert want is not None, name
        assert _raised(lambda: call(sharded)) == want, name
    # Text that cannot be stored: the same kind of error, with a message naming the row.
    bad_text = lambda e: e.add(texts=["fine", "\ud800"])  # noqa: E731
    assert _raised(lambda: bad_text(sharded)) == _raised(lambda: bad_text(single))
    with pytest.raises(ValueError, match=r"texts\[1\] is not valid text"):
        bad_text(sharded)
    assert state() == before
    assert len(sharded) == 5 and sharded.query(None, ["alpha"], 0) == [[]]
    sharded.close()

    for kwargs in [{"dim": 0}, {"dim": DIM, "graph": "nearest"}, {"dim": DIM, "M": 1}, {"dim": DIM, "build": "fast"}]:
        settings = {k: v for k, v in kwargs.items() if k != "dim"}
        want = _raised(lambda: Engine(kwargs["dim"], **settings))
        assert _raised(lambda: ShardedEngine(kwargs["dim"], shards=2, path=tmp_path / "other", **settings)) == want
    with pytest.raises(ValueError, match="shards must be >= 1"):
        ShardedEngine(DIM, shards=0, path=tmp_path / "other")
    with pytest.raises(FileExistsError, match="already holds a sharded engine"):
        ShardedEngine(DIM, path=tmp_path / "kb")
    (tmp_path / "outside").mkdir()
    shutil.rmtree(tmp_path / "kb" / "shard-1")
    (tmp_path / "kb" / "shard-1").symlink_to(tmp_path / "outside")
    with pytest.raises(ValueError, match="resolves outside"):
        ShardedEngine.open(tmp_path / "kb")
    assert not (tmp_path / "other").exists()


def test_a_read_fails_naming_a_shard_that_is_not_back_within_the_timeout(tmp_path):
    """A read sent while a shard restarts waits at most the timeout, then names that shard
    instead of answering from the others; once it is back, reads answer again."""
    sharded = ShardedEngine(DIM, shards=2, threads=1, path=tmp_path / "kb")
    sharded.add(texts=["alpha"] * 4)
    sharded.timeout = 0.2  # far shorter than starting a shard process
    pid = sharded.status()[0]["pid"]
    ray.kill(sharded.actors[0], no_restart=False)
    wait_until_gone(pid)  # the kill is asynchronous: a read sent before it lands is answered
    with pytest.raises(ShardUnavailableError, match=r"did not answer within 0.2 s") as info:
        sharded.search_text(["alpha"], 2)
    assert 0 in info.value.shards
    sharded.timeout = 60
    assert sharded.search_text(["alpha"], 2)[0].tolist() == [[0, 1]]
    sharded.close()


# -- faults: a failed write, a call that kills its shard, a second coordinator, ties -------


def disk_filler(room: int):
    """A function for a shard actor's __ray_call__: from then on the shard's log can take
    only `room` more bytes, as on a disk that is filling up; room < 0 gives the space back."""

    def fill(shard_object):
        import os as real_os
        import types

        from morvalen.distributed import log_writer
        if room < 0:
            log_writer.os = real_os
            return
        left = [room]

        def write(fd, data):
            if left[0] <= 0:
                raise OSError(errno.ENOSPC, "No space left on device")
            n = min(len(data), left[0])
            left[0] -= n
            return real_os.write(fd, memoryview(data)[:n])

        log_writer.os = types.SimpleNamespace(**{k: getattr(real_os, k) for k in dir(real_os) if not k.startswith("__")})
        log_writer.os.write = write

    return fill


def test_a_write_that_fails_on_one_shard_is_taken_back_on_every_shard_at_once(tmp_path):
    """The disk under one shard's log fills during an add: the record written part-way is cut
    off, the shards that made the add take it back before the call returns, and no read sees
    its chunks or their keyword statistics; the engine takes writes again, handing out the
    same ids as one engine that never saw the failed add, also after a reopen."""
    sharded = ShardedEngine(DIM, shards=2, threads=1, path=tmp_path / "kb")
    single = Engine(DIM, threads=1)
    add_both(sharded, single, make_batch(9, 500))
    ray.get(sharded.actors[1].__ray_call__.remote(disk_filler(40)))
    with pytest.raises(OSError, match="No space left on device"):
        sharded.add(**make_batch(6, 501, 9))  # rows for both shards; shard 0 makes its part
    assert len(sharded) == 9 and [s["size"] for s in sharded.status()] == [5, 4]
    with pytest.raises(IndexError, match="out of range"):
        sharded.node(9)
    queries = np.random.default_rng(502).standard_normal((3, DIM)).astype(np.float32)
    assert_same_answers(sharded, single, queries, ef=100)

    ray.get(sharded.actors[1].__ray_call__.remote(disk_filler(-1)))
    assert np.array_equal(add_both(sharded, single, make_batch(5, 503, 9)), np.arange(9, 14))
    assert_same_answers(sharded, single, queries, ef=100)
    sharded.close()
    reopened = ShardedEngine.open(tmp_path / "kb", threads=1)
    assert len(reopened) == 14 and all(s["dropped_bytes"] == 0 for s in reopened.status())
    assert [reopened.node(g).metadata for g in range(14)] == [f"chunk {g}" for g in range(14)]
    assert_same_answers(reopened, single, queries, ef=100)
    reopened.close()


def crashing_shard(point: str, times: int, crashes: str) -> type:
    """A shard class whose process kills itself on shard 1 (as the kernel's out-of-memory
    killer would) at a crash point, for calls that carry the word "poison": "apply" inside the apply of an
    add, "reply" after an add is made but before it is answered, "read" inside a keyword
    search. Each crash appends a byte to the file `crashes`; times < 0 crashes every time."""

    class CrashingShard(coordinator._ShardProcess):
        def _crash_if(self, due: bool) -> None:
            done = os.path.getsize(crashes) if os.path.exists(crashes) else 0
            if due and self._index == 1 and (times < 0 or done < times):
                with open(crashes, "ab") as f:
                    f.write(b"x")
                os.kill(os.getpid(), signal.SIGKILL)

        def _apply(self, header, arrays):
            self._crash_if(point == "apply" and b"poison" in arrays.get("texts", np.empty(0, np.uint8)).tobytes())
            super()._apply(header, arrays)

        def add(self, header, arrays):
            status = super().add(header, arrays)
            self._crash_if(point == "reply" and b"poison" in arrays.get("texts", np.empty(0, np.uint8)).tobytes())
            return status

        @shard._read
        def search_text(self, texts, k, stats=None, allowed=None):
            self._crash_if(point == "read" and "poison" in texts)
            return super().search_text(texts, k, stats, allowed)

    return CrashingShard


@pytest.mark.parametrize(("point", "times", "fails", "crashes"), [
    ("apply", -1, True, 2),   # an add that kills every process applying it: run twice, then refused
    ("apply", 1, False, 1),   # a process killed once while applying: the add is made on the retry
    ("reply", 1, False, 1),   # killed after making the add: the restart replays it, the retry is answered
    ("read", -1, True, 1),    # a read that kills the process: not run again
])
def test_a_call_that_kills_its_shard_kills_it_at_most_twice(tmp_path, monkeypatch, point, times, fails, crashes):
    """Crash points on shard 1 of 2. A call during which the shard's process dies is known to
    the next process: an add whose apply never finished is cut off the log and run once more,
    then refused (and taken back on shard 0); a read is refused at once. The caller gets
    ShardUnavailableError naming the shard, the shard restarts without the call and serves
    the next ones, and the engine answers as one engine given the calls that succeeded."""
    count = tmp_path / "crashes"
    monkeypatch.setattr(coordinator, "_ShardActor", ray.remote(crashing_shard(point, times, str(count))))
    sharded = ShardedEngine(DIM, shards=2, threads=1, path=tmp_path / "kb")
    single = Engine(DIM, threads=1)
    add_both(sharded, single, make_batch(8, 600))
    poison = make_batch(4, 601, 8)
    poison["texts"] = ["poison alpha"] * 4
    if point == "read":
        with pytest.raises(ShardUnavailableError, match="^shard 1 died while running this call"):
            sharded.search_text(["poison", "alpha"], 3)
    elif fails:
        with pytest.raises(ShardUnavailableError, match="^shard 1 died while running this call") as info:
            sharded.add(**poison)
        assert info.value.shards == (1,)
    else:
        add_both(sharded, single, poison)
    assert count.stat().st_size == crashes
    assert len(sharded) == len(single)
    queries = np.random.default_rng(602).standard_normal((3, DIM)).astype(np.float32)
    assert_same_answers(sharded, single, queries, ef=100)
    add_both(sharded, single, make_batch(3, 603, len(single)))
    sharded.close()
    monkeypatch.undo()
    reopened = ShardedEngine.open(tmp_path / "kb", threads=1)
    assert len(reopened) == len(single)
    assert_same_answers(reopened, single, queries, ef=100)
    reopened.close()


def test_a_write_to_a_hung_shard_times_out_and_is_taken_back_once_the_shard_answers(tmp_path):
    """Shard 1 hangs (in a write that does not return for 3 s; it holds the shard alone):
    an add fails after write_timeout naming it; shard 0 takes its part back at once, and
    reads and writes are refused until shard 1 has taken back its part too, after which
    they answer as one engine that never saw the add."""
    sharded = ShardedEngine(DIM, shards=2, threads=1, path=tmp_path / "kb", write_timeout=0.5, timeout=0.5)
    single = Engine(DIM, threads=1)
    add_both(sharded, single, make_batch(6, 700))

    def hung_write(shard_process):
        with shard_process._rw.writing():
            time.sleep(3)

    hang = sharded.actors[1].__ray_call__.remote(hung_write)
    started = time.monotonic()
    with pytest.raises(ShardUnavailableError, match=r"^shard 1 did not answer within 0.5 s"):
        sharded.add(**make_batch(4, 701, 6))
    assert time.monotonic() - started < 2.5
    with pytest.raises(RuntimeError, match="failed part-way .* not yet taken back on shard 1; reads and writes"):
        sharded.search_text(["alpha"], 3)
    ray.get(hang)
    sharded.timeout = 30
    queries = np.random.default_rng(702).standard_normal((3, DIM)).astype(np.float32)
    assert_same_answers(sharded, single, queries, ef=100)
    assert np.array_equal(add_both(sharded, single, make_batch(4, 703, 6)), np.arange(6, 10))
    assert_same_answers(sharded, single, queries, ef=100)
    sharded.close()


COORDINATOR = """
import sys, numpy as np, ray
from morvalen.distributed import ShardedEngine
ray.init(address=sys.argv[1], log_to_driver=False, logging_level="error")
se = ShardedEngine(8, shards=2, threads=1, path=sys.argv[2])
rng = np.random.default_rng(0)
while True:
    ids = se.add(rng.standard_normal((3, 8)).astype(np.float32), metadata=["m"] * 3)
    print(int(ids[-1]) + 1, flush=True)
"""


def test_one_coordinator_at_a_time_and_a_killed_ones_acknowledged_writes_stay(tmp_path):
    """A coordinator in another process writes in a loop. A second open of its folder is
    refused at once: it never starts shards that would wait for, and could take, the locks
    of the live engine's restarting shards. Once the writer is killed mid-write, open
    succeeds and holds every acknowledged chunk (and at most the one write in flight)."""
    path = tmp_path / "kb"
    writer = subprocess.Popen([sys.executable, "-c", COORDINATOR, ray.get_runtime_context().gcs_address, str(path)],
                              stdout=subprocess.PIPE, text=True)
    try:
        acknowledged = 0
        while acknowledged < 30:
            line = writer.stdout.readline()
            assert line, "the writing coordinator stopped"
            acknowledged = int(line)
        with pytest.raises(RuntimeError, match=rf"is open in another ShardedEngine \(process {writer.pid}\)"):
            ShardedEngine.open(path, threads=1)
        for _ in range(5):  # the live engine writes on
            acknowledged = int(writer.stdout.readline())
    finally:
        writer.send_signal(signal.SIGKILL)
        writer.wait()
    for line in writer.stdout.read().split():
        acknowledged = int(line)
    writer.stdout.close()
    reopened = ShardedEngine.open(path, threads=1)
    assert acknowledged <= len(reopened) <= acknowledged + 3
    assert reopened.node(acknowledged - 1).metadata == "m"
    reopened.close()


def test_a_restarted_shard_waits_for_its_lock_and_a_failed_open_leaves_nothing_behind(tmp_path):
    """A shard restarts while another process still holds its folder's lock for longer than
    lock_wait: it waits, instead of failing for good. open waits for the shards' replay
    beyond the read timeout; an open that fails stops the shards it started, so the next
    open finds every lock free."""
    sharded = ShardedEngine(DIM, shards=2, threads=1, path=tmp_path / "kb", lock_wait=0.2)
    sharded.add(texts=["alpha beta"] * 6)
    pid = sharded.status()[1]["pid"]
    # The holder polls for the lock before the shard dies, so it takes the lock the moment the
    # old process lets go, well before Ray has started the new one.
    holder = subprocess.Popen(
        [sys.executable, "-c", "import fcntl, sys, time\nf = open(sys.argv[1], 'a')\nprint('ready', flush=True)\n"
         "end = time.monotonic() + 60\nwhile time.monotonic() < end:\n    try:\n"
         "        fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)\n        print('held', flush=True)\n        break\n"
         "    except BlockingIOError:\n        time.sleep(0.0005)\ntime.sleep(2)\n",
         str(tmp_path / "kb" / "shard-1" / "lock")], stdout=subprocess.PIPE, text=True)
    with holder:
        assert holder.stdout.readline() == "ready\n"
        ray.kill(sharded.actors[1], no_restart=False)
        wait_until_gone(pid)
        assert holder.stdout.readline() == "held\n"
        assert sharded.search_text(["alpha"], 6)[0].tolist() == [[0, 1, 2, 3, 4, 5]]
        holder.communicate()
    sharded.close()

    log = tmp_path / "kb" / "shard-1" / "log-0.bin"
    good = log.read_bytes()
    log.write_bytes(good[:-1] + bytes([good[-1] ^ 0xFF]))
    with pytest.raises(ShardUnavailableError, match=r"(?s)^shard 1 .*damaged"):
        ShardedEngine.open(tmp_path / "kb", threads=1, max_restarts=0)
    log.write_bytes(good)
    reopened = ShardedEngine.open(tmp_path / "kb", threads=1, lock_wait=0.2, timeout=0.001)
    reopened.timeout = 30
    assert len(reopened) == 6
    reopened.close()


@pytest.mark.parametrize("rows, size", [(10, None), (None, 1500)], ids=["rows", "bytes"])
def test_shards_save_by_themselves_once_their_log_reaches_a_threshold(tmp_path, rows, size):
    """With autosave_rows or autosave_bytes, a shard saves a new snapshot after the write
    that takes its log past the threshold: no log grows far beyond it, and what a reopen
    replays is that short log after the latest snapshot, answering as one engine."""
    sharded = ShardedEngine(DIM, shards=2, threads=1, path=tmp_path / "kb", autosave_rows=rows, autosave_bytes=size)
    single = Engine(DIM, threads=1)
    for i in range(12):
        add_both(sharded, single, make_batch(4, 800 + i, 4 * i))
        for st in sharded.status():  # answered after any save the write started
            assert st["log_rows"] < 10 if rows else st["log_bytes"] < 1500
    assert min(st["generation"] for st in sharded.status()) >= 2
    sharded.close()
    reopened = ShardedEngine.open(tmp_path / "kb", threads=1)
    queries = np.random.default_rng(808).standard_normal((3, DIM)).astype(np.float32)
    assert_same_answers(reopened, single, queries, ef=100)
    reopened.close()


def test_equal_distances_answer_as_one_engine(tmp_path):
    """Duplicate vectors (40 directions, 4 copies each, added in turn) with ef above every
    size: vector lists and fused results equal one engine's, equal distances by id on both
    sides, the cut inside a group of equal distances included."""
    directions = np.random.default_rng(900).standard_normal((40, DIM)).astype(np.float32)
    batch = make_batch(160, 901)
    batch["vectors"] = np.tile(directions, (4, 1))
    for shards in (2, 3):
        sharded = ShardedEngine(DIM, shards=shards, threads=1, path=tmp_path / f"kb{shards}")
        single = Engine(DIM, threads=1)
        add_both(sharded, single, batch)
        queries = np.concatenate([directions[:3], np.random.default_rng(902).standard_normal((3, DIM))]).astype(np.float32)
        assert_same_answers(sharded, single, queries, ef=200)
        ids, dist = single.search(queries, 40, 200)
        for row_ids, row_dist in zip(ids, dist):  # ties in id order, as the merge orders them
            assert all((d1, i1) < (d2, i2) for d1, i1, d2, i2 in zip(row_dist, row_ids, row_dist[1:], row_ids[1:]))
        sharded.close()


# -- one call per shard per query, calls served side by side ----------------------------------


def test_a_query_or_keyword_search_is_one_call_to_each_shard(tmp_path, monkeypatch):
    """Fused queries (every weight setting, with a filter and a modality) and keyword
    searches send each shard one call; the statistics the coordinator keeps (built from the
    shards on open, then from each write's report) score as one engine, after adds, deletes,
    a reopen, and a write whose report a restart lost (the coordinator then asks again)."""
    sharded = ShardedEngine(DIM, shards=3, graph="diverse", threads=1, path=tmp_path / "kb")
    single = Engine(DIM, graph="diverse", threads=1)
    batch = make_batch(50, 950)
    batch["modality"] = [Modality.IMAGE if i % 4 == 0 else Modality.TEXT for i in range(50)]
    ids = add_both(sharded, single, batch)
    for e in (sharded, single):
        e.add_edges(ids[:-1], ids[1:], EdgeType.RELATES_TO)
        e.delete(ids[5:15])
    calls = []
    gather = coordinator.ShardedEngine._gather

    def counted(self, refs, shards, timeout):
        calls.append(len(refs))
        return gather(self, refs, shards, timeout)

    monkeypatch.setattr(coordinator.ShardedEngine, "_gather", counted)
    queries = np.random.default_rng(951).standard_normal((4, DIM)).astype(np.float32)
    texts = TEXT_QUERIES[:4]
    allowed = np.arange(0, 50, 3)
    for weights in [(1, 1, 1), (0, 1, 1), (1, 0, 1), (1, 1, 0)]:
        for kwargs in [{}, {"filter": allowed}, {"modality": Modality.TEXT}]:
            calls.clear()
            got = sharded.query(queries, texts, 6, 100, weights, **kwargs)
            assert calls == [3]
            assert got == single.query(queries, texts, 6, 100, weights, **kwargs)
    calls.clear()
    got = sharded.search_text(TEXT_QUERIES, 20, filter=allowed)
    assert calls == [3]
    want = single.search_text(TEXT_QUERIES, 20, filter=allowed)
    assert np.array_equal(got[0], want[0]) and np.array_equal(got[1].view(np.uint32), want[1].view(np.uint32))
    monkeypatch.undo()

    sharded._keywords = KeywordStats("ascii")  # as after a write whose report a restarted shard could not give
    sharded._keywords_stale = True
    assert_same_answers(sharded, single, queries, ef=100)
    sharded.close()
    reopened = ShardedEngine.open(tmp_path / "kb", threads=1)
    add_both(reopened, single, make_batch(7, 952, 50))
    assert_same_answers(reopened, single, queries, ef=100)
    assert reopened.query(queries, texts, 6, 100, modality=Modality.IMAGE) == single.query(
        queries, texts, 6, 100, modality=Modality.IMAGE)
    reopened.close()


def meeting_shard() -> type:
    """A shard class whose keyword searches wait inside the shard until two of them meet."""

    class MeetingShard(coordinator._ShardProcess):
        def __init__(self, directory, config):
            super().__init__(directory, config)
            self._meeting = threading.Barrier(2, timeout=30)

        def search_text(self, texts, k, stats=None, allowed=None):
            self._meeting.wait()
            return super().search_text(texts, k, stats, allowed)

    return MeetingShard


def test_a_shard_serves_reads_side_by_side_while_writes_run_alone(tmp_path, monkeypatch):
    """Two keyword searches from two threads meet inside one shard (served one after the
    other, neither would return); reads from several threads during a stream of adds each
    see every add whole or not at all, and the answers afterwards are one engine's."""
    monkeypatch.setattr(coordinator, "_ShardActor", ray.remote(meeting_shard()))
    sharded = ShardedEngine(DIM, shards=1, threads=1, path=tmp_path / "kb", concurrency=2)
    sharded.add(texts=["alpha beta"] * 3)
    results = []
    readers = [threading.Thread(target=lambda: results.append(sharded.search_text(["alpha"], 3)[0].tolist()))
               for _ in range(2)]
    for t in readers:
        t.start()
    for t in readers:
        t.join()
    assert results == [[[0, 1, 2]]] * 2
    sharded.close()
    monkeypatch.undo()

    sharded = ShardedEngine(DIM, shards=1, threads=1, path=tmp_path / "kb2", concurrency=3)
    single = Engine(DIM, threads=1)
    stop = threading.Event()
    seen = []

    def read_loop():
        while not stop.is_set():
            hits = sharded.search_text(["alpha"], 1000)[0][0]
            seen.append(int((hits >= 0).sum()))

    loops = [threading.Thread(target=read_loop) for _ in range(2)]
    for t in loops:
        t.start()
    for i in range(8):
        add_both(sharded, single, {"vectors": np.ones((5, DIM), dtype=np.float32), "texts": ["alpha"] * 5})
    stop.set()
    for t in loops:
        t.join()
    assert seen and all(n % 5 == 0 for n in seen)  # every add whole or not at all
    assert_same_answers(sharded, single, np.ones((2, DIM), dtype=np.float32), ef=100)
    sharded.close()


def test_queries_from_many_threads_go_out_together_and_answer_as_one_engine(tmp_path, monkeypatch):
    """Twelve threads query at once, with two kinds of settings and some with a filter:
    unfiltered queries of one kind share calls to the shards, and every caller gets its own
    rows' answers, those of one engine."""
    sharded = ShardedEngine(DIM, shards=2, graph="diverse", threads=1, path=tmp_path / "kb")
    single = Engine(DIM, graph="diverse", threads=1)
    ids = add_both(sharded, single, make_batch(60, 960))
    for e in (sharded, single):
        e.add_edges(ids[:-1], ids[1:], EdgeType.EXPLAINS)
    rounds = []
    one_round = coordinator.ShardedEngine._one_round

    def counted(self, rows, texts, *args):
        rounds.append(len(texts or rows))
        return one_round(self, rows, texts, *args)

    monkeypatch.setattr(coordinator.ShardedEngine, "_one_round", counted)
    rng = np.random.default_rng(961)
    asks = [(rng.standard_normal((1 + i % 3, DIM)).astype(np.float32), 5 if i % 2 else 8,
             np.arange(0, 60, 2) if i % 4 == 3 else None) for i in range(36)]
    got: dict[int, list] = {}

    def ask(first):
        for i in range(first, len(asks), 12):
            q, top_k, allowed = asks[i]
            got[i] = sharded.query(q, TEXT_QUERIES[:len(q)], top_k, 100, filter=allowed)

    threads = [threading.Thread(target=ask, args=(t,)) for t in range(12)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i, (q, top_k, allowed) in enumerate(asks):
        assert got[i] == single.query(q, TEXT_QUERIES[:len(q)], top_k, 100, filter=allowed), i
    assert len(rounds) < len(asks) and sum(rounds) == sum(len(q) for q, _, _ in asks)
    sharded.close()
