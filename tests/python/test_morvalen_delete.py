"""Deleting and replacing chunks in morvalen.Engine: exact keyword scores, vector recall, the
graph, errors, snapshots and concurrent readers."""

import re
import threading

import numpy as np
import pytest

import morvalen
import morvalen_py as mp

WORDS = [f"w{i}" for i in range(40)] + ["solar", "wind", "grid"]


def texts_of(rng, n):
    # Zipf-like word choice and varied lengths, so that document frequencies, lengths and
    # the average length all move as documents come and go.
    p = 1.0 / np.arange(1, len(WORDS) + 1)
    p /= p.sum()
    return [" ".join(rng.choice(WORDS, int(rng.integers(1, 12)), p=p)) for _ in range(n)]


def keyword_lists(e, questions, k=10):
    ids, scores = e.search_text(questions, k=k)
    return ids, scores.view(np.uint32)  # score bits


@pytest.mark.parametrize("n, rounds, seed", [(60, 6, 1), (400, 4, 2), (3000, 2, 3)])
def test_keyword_scores_equal_a_fresh_engine_of_the_survivors(n, rounds, seed):
    """Adds and deletes in random turns; then every query ranks the same documents in the same
    order with the same score bits as an engine given only the survivors, in order. The
    largest case holds lists long enough for the pruned search."""
    rng = np.random.default_rng(seed)
    e = morvalen.Engine(dim=4)
    texts = []
    for _ in range(rounds):
        batch = texts_of(rng, n)
        e.add(texts=batch)
        texts += batch
        live = np.flatnonzero(~e.is_deleted(np.arange(len(e))))
        e.delete(rng.choice(live, size=len(live) // 3, replace=False))
    survivors = np.flatnonzero(~e.is_deleted(np.arange(len(e))))
    fresh = morvalen.Engine(dim=4)
    fresh.add(texts=[texts[i] for i in survivors])
    questions = [" ".join(rng.choice(WORDS, int(rng.integers(1, 5)))) for _ in range(60)]
    got_ids, got_bits = keyword_lists(e, questions)
    want_ids, want_bits = keyword_lists(fresh, questions)
    mapped = np.where(want_ids >= 0, survivors[np.maximum(want_ids, 0)], -1)
    np.testing.assert_array_equal(got_ids, mapped)
    np.testing.assert_array_equal(got_bits, want_bits)
    assert e.live_count == len(survivors) and len(e) == len(texts)


def exact_top(vectors, live, queries, k):
    unit = vectors / np.linalg.norm(vectors, axis=1, keepdims=True)
    q = queries / np.linalg.norm(queries, axis=1, keepdims=True)
    sims = q @ unit[live].T
    return live[np.argsort(-sims, axis=1, kind="stable")[:, :k]]


def recall(found, truth):
    return np.mean([len(set(f) & set(t)) / len(t) for f, t in zip(found, truth)])


@pytest.mark.parametrize("graph", ["closest", "diverse"])
@pytest.mark.parametrize("region", [False, True])
def test_vector_search_after_deletes_finds_only_survivors_with_fresh_recall(graph, region):
    """Half of the chunks deleted at random, or one region (the 40% nearest one point):
    searches from survivors' and deleted chunks' directions return k survivors, with recall
    close to a fresh build of the survivors."""
    rng = np.random.default_rng(4)
    centres = rng.standard_normal((30, 16))
    vectors = (centres[rng.integers(0, 30, 3000)] + 0.4 * rng.standard_normal((3000, 16))).astype(np.float32)
    e = morvalen.Engine(dim=16, M=8, ef_construction=80, graph=graph)
    e.add(vectors)
    if region:
        near = vectors @ vectors[0] / np.linalg.norm(vectors, axis=1)
        gone = np.argsort(-near)[:1200]
    else:
        gone = rng.choice(3000, 1500, replace=False)
    e.delete(gone)
    live = np.setdiff1d(np.arange(3000), gone)
    fresh = morvalen.Engine(dim=16, M=8, ef_construction=80, graph=graph)
    fresh.add(vectors[live])
    queries = np.concatenate([vectors[gone[:50]], vectors[live[:50]]]) + 0.01
    found, dist = e.search(queries, k=10, ef=60)
    assert not np.isin(found, gone).any() and (found >= 0).all()
    fresh_found, _ = fresh.search(queries, k=10, ef=60)
    truth = exact_top(vectors, live, queries, 10)
    assert recall(found, truth) >= recall(live[fresh_found], truth) - 0.02


@pytest.fixture
def small():
    """Six chunks 0..5 with vectors, texts and edges 0->1, 1->2, 2->0, 3->1, 4->4."""
    e = morvalen.Engine(dim=3)
    v = np.eye(3, dtype=np.float32)[[0, 0, 1, 1, 2, 2]] + 0.1
    e.add(v, ["solar panel", "solar roof", "wind", "wind grid", "grid", "heat"], [f"m{i}" for i in range(6)])
    e.add_edges([0, 1, 2, 3, 4], [1, 2, 0, 1, 4], morvalen.EdgeType.RELATES_TO)
    return e


def test_deleted_chunks_leave_every_read(small):
    small.delete([1, 4])
    assert (len(small), small.live_count, small.deleted_count) == (6, 4, 2)
    assert small.is_deleted([0, 1, 4]).tolist() == [False, True, True]
    ids, _ = small.search(np.eye(3, dtype=np.float32), k=6)
    assert set(ids.ravel()) - {-1} == {0, 2, 3, 5}
    kw, _ = small.search_text(["solar grid"], k=6)
    assert set(kw.ravel()) - {-1} == {0, 3}
    assert small.edge_count == 1 and small.edges([2]).targets.tolist() == [0]
    assert small.expand([0, 2, 3]).tolist() == []
    hits = small.query(np.eye(3, dtype=np.float32)[:1], ["solar"], top_k=6)[0]
    assert {gid for gid, _ in hits}.isdisjoint({1, 4})
    assert small.node(5).metadata == "m5"


@pytest.mark.parametrize(
    "call, error, words",
    [
        (lambda e: e.delete([2, 9]), IndexError, "ids[1] = 9 is not an ingested id"),
        (lambda e: e.delete([3, 1]), morvalen.DeletedChunkError, "ids[1] = 1 was deleted"),
        (lambda e: e.delete([3, 0, 3]), ValueError, "ids[2] = 3 is also ids[0]"),
        (lambda e: e.delete([-1]), IndexError, "is not an ingested id"),
        (lambda e: e.delete(["a"]), TypeError, "integer ids"),
        (lambda e: e.node(1), morvalen.DeletedChunkError, "chunk 1 was deleted"),
        (lambda e: e.text([0, 1]), morvalen.DeletedChunkError, "ids[1] = 1 was deleted"),
        (lambda e: e.vectors([1]), morvalen.DeletedChunkError, "was deleted"),
        (lambda e: e.edges([1]), morvalen.DeletedChunkError, "was deleted"),
        (lambda e: e.add_edges([0], [1], morvalen.EdgeType.EXPLAINS), morvalen.DeletedChunkError, "targets[0] = 1"),
        (lambda e: e.replace([1], texts=["x"]), morvalen.DeletedChunkError, "was deleted"),
        (lambda e: e.replace([0, 2], texts=["x"]), ValueError, "expected 2 rows"),
        (lambda e: e.replace([0], np.zeros((1, 3))), ValueError, "zeros"),
    ],
)
def test_refused_calls_name_the_id_and_change_nothing(small, call, error, words):
    small.delete([1])
    before = (len(small), small.live_count, small.edge_count, small.search_text(["solar wind grid"], k=6)[0].tolist())
    with pytest.raises(error, match=re.escape(words)):
        call(small)
    assert (len(small), small.live_count, small.edge_count, small.search_text(["solar wind grid"], k=6)[0].tolist()) == before
    assert isinstance(morvalen.DeletedChunkError("x"), IndexError)


@pytest.mark.parametrize("keep_edges", [True, False])
def test_replace_gives_new_ids_and_moves_edges_when_asked(small, keep_edges):
    new = small.replace([1, 2], np.eye(3, dtype=np.float32)[[2, 0]], ["battery", "pump"], ["n1", "n2"], keep_edges=keep_edges)
    assert new.tolist() == [6, 7] and small.is_deleted([1, 2]).all()
    assert small.text(new) == ["battery", "pump"] and small.node(7).metadata == "n2"
    assert small.search_text(["battery"], k=2)[0].tolist() == [[6, -1]]
    edges = small.edges(np.arange(8)[~small.is_deleted(np.arange(8))])
    pairs = sorted(zip(edges.sources.tolist(), edges.targets.tolist()))
    # 0->1, 1->2, 2->0, 3->1 become 0->6, 6->7, 7->0, 3->6 (4->4 stays).
    assert pairs == ([(0, 6), (3, 6), (4, 4), (6, 7), (7, 0)] if keep_edges else [(4, 4)])


def test_snapshots_keep_deletions_and_morvalen_py_refuses_them(small, tmp_path):
    plain = tmp_path / "plain.snap"
    small.save(plain)
    fresh = morvalen.Engine(dim=3)
    fresh.add(np.eye(3, dtype=np.float32)[[0, 0, 1, 1, 2, 2]] + 0.1, ["solar panel", "solar roof", "wind", "wind grid", "grid", "heat"], [f"m{i}" for i in range(6)])
    fresh.add_edges([0, 1, 2, 3, 4], [1, 2, 0, 1, 4], morvalen.EdgeType.RELATES_TO)
    fresh.save(tmp_path / "fresh.snap")
    assert plain.read_bytes() == (tmp_path / "fresh.snap").read_bytes()  # no deletions: today's bytes

    small.delete([1, 4])
    path = tmp_path / "deleted.snap"
    small.save(path)
    with pytest.raises(RuntimeError, match="unsupported file version 2"):
        mp.MorvalenEngine(3).load_from_file(str(path))
    again = morvalen.Engine.load(path)
    assert again.is_deleted(np.arange(6)).tolist() == [False, True, False, False, True, False]
    assert again.live_count == 4 and again.edge_count == 1
    q = np.eye(3, dtype=np.float32)
    for a, b in zip(again.search(q, k=6), small.search(q, k=6)):
        np.testing.assert_array_equal(a, b)
    assert again.text([0, 5]) == ["solar panel", "heat"]
    with pytest.raises(morvalen.DeletedChunkError):
        again.node(4)
    again.delete([0])
    assert again.add(texts=["new"]).tolist() == [6]  # ids are not reused after a load either


def test_searches_during_a_delete_see_it_whole():
    """Readers on other threads get either the answer before the delete or the answer after
    it, never a mix."""
    rng = np.random.default_rng(9)
    vectors = rng.standard_normal((2000, 8)).astype(np.float32)
    texts = texts_of(rng, 2000)
    gone = rng.choice(2000, 600, replace=False)
    queries = rng.standard_normal((8, 8)).astype(np.float32)
    questions = [" ".join(rng.choice(WORDS, 3)) for _ in range(8)]

    def build():
        e = morvalen.Engine(dim=8, threads=1)
        e.add(vectors, texts)
        return e

    before, after = build(), build()
    after.delete(gone)
    answers = {
        "search": (before.search(queries, k=5)[0].tobytes(), after.search(queries, k=5)[0].tobytes()),
        "text": (before.search_text(questions, k=5)[1].tobytes(), after.search_text(questions, k=5)[1].tobytes()),
    }
    e = build()
    seen, stop = [], threading.Event()

    def read():
        while not stop.is_set():
            seen.append(("search", e.search(queries, k=5)[0].tobytes()))
            seen.append(("text", e.search_text(questions, k=5)[1].tobytes()))

    readers = [threading.Thread(target=read) for _ in range(2)]
    for t in readers:
        t.start()
    e.delete(gone)
    stop.set()
    for t in readers:
        t.join()
    assert seen and all(got in answers[kind] for kind, got in seen)
