"""ShardedEngine on a local Ray cluster: answers identical to one engine, durable writes,
restarts, torn logs and refused input."""

from __future__ import annotations

import os
import shutil
import struct
import threading
import time

import numpy as np
import pytest
import ray

import morvalen
from morvalen import EdgeType, Engine, Modality
from morvalen.distributed import ShardedEngine, ShardUnavailableError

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


def test_fused_answers_are_one_engines_and_survive_save_and_open(tmp_path):
    """Shards small enough for exact vector search (ef above the corpus size): fused results
    identical to one engine, before and after save, further adds and a reopen."""
    n = 60
    sharded = ShardedEngine(DIM, shards=3, graph="diverse", threads=1, path=tmp_path / "kb")
    single = Engine(DIM, graph="diverse", threads=1)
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
    assert len(reopened) == n + 9
    assert [reopened.node(g).metadata for g in (0, n - 1, n + 8)] == ["chunk 0", f"chunk {n - 1}", f"chunk {n + 8}"]
    assert_same_answers(reopened, single, queries, ef=n + 29)
    assert sorted(p.name for p in (tmp_path / "kb" / "shard-0").iterdir()) == [
        "lock", "log-1.bin", "snapshot-1.morvalen", "state.json"]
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
