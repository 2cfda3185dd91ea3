"""The morvalen package: batch calls, threads, graph policies, and agreement with morvalen_py."""

import threading

import numpy as np
import pytest

import morvalen
import morvalen_py as mp

WORDS = ["solar", "wind", "panel", "roof", "grid", "storage", "battery", "turbine", "heat", "pump"]


def corpus(n=300, dim=8, seed=0):
    rng = np.random.default_rng(seed)
    vectors = rng.standard_normal((n, dim)).astype(np.float32)
    texts = [" ".join(rng.choice(WORDS, 3)) if i % 5 else "" for i in range(n)]
    metadata = [f'{{"i": {i}}}' for i in range(n)]
    modalities = [mp.Modality.IMAGE if i % 7 == 0 else mp.Modality.TEXT for i in range(n)]
    return vectors, texts, metadata, modalities


def fill_batch(e, vectors, texts, metadata, modalities):
    """Three calls: chunks with vectors (and some texts), text only, then edges."""
    ids = e.add(vectors, texts, metadata, modalities)
    more = e.add(texts=["wind turbine grid", "heat pump", "", "solar solar roof"])
    e.add_edges(ids[:-5:5], ids[5::5], [morvalen.EdgeType(i % 3) for i in range(len(ids[5::5]))])
    e.add_edges([more[0]], [ids[3]], morvalen.EdgeType.DEPICTS)
    return np.concatenate([ids, more])


def fill_one_by_one(e, vectors, texts, metadata, modalities):
    for v, t, m, mo in zip(vectors, texts, metadata, modalities):
        e.ingest(t, v, m, mo)
    base = len(vectors)
    for t in ["wind turbine grid", "heat pump", "", "solar solar roof"]:
        e.ingest(t, [])
    for k, (s, t) in enumerate(zip(range(0, base - 5, 5), range(5, base, 5))):
        e.add_edge(s, t, mp.EdgeType(k % 3))
    e.add_edge(base, 3, mp.EdgeType.DEPICTS)


def snapshot_bytes(e, path):
    if isinstance(e, mp.MorvalenEngine):
        e.save_to_file(str(path))
    else:
        e.save(path)
    return path.read_bytes()


def sections(snapshot):
    """The bytes morvalen_py reads: a morvalen snapshot without its settings section (19
    bytes, tag first) and the text trailer before it."""
    assert snapshot[-19:-11] == b"MVSETTNG"
    snapshot = snapshot[:-19]
    assert snapshot[-8:] == b"MVTEXTS1"
    return snapshot[: len(snapshot) - 16 - int.from_bytes(snapshot[-16:-8], "little")]


def queries(dim=8, m=20, seed=5):
    rng = np.random.default_rng(seed)
    q = rng.standard_normal((m, dim)).astype(np.float32)
    t = [["solar grid", "battery", "", "wind wind turbine", "nothing here"][i % 5] for i in range(m)]
    return q, t


def test_shared_types_are_the_objects_of_morvalen_py():
    assert morvalen.Modality is mp.Modality
    assert morvalen.EdgeType is mp.EdgeType
    assert morvalen.NodeData is mp.NodeData


@pytest.mark.parametrize("threads", [1, 2])
def test_batch_add_writes_the_bytes_of_one_ingest_per_chunk(tmp_path, threads):
    data = corpus()
    batch = morvalen.Engine(8, threads=threads)
    ids = fill_batch(batch, *data)
    assert ids.dtype == np.uint32 and list(ids) == list(range(len(ids)))
    single = mp.MorvalenEngine(8)
    fill_one_by_one(single, *data)
    assert sections(snapshot_bytes(batch, tmp_path / "a")) == snapshot_bytes(single, tmp_path / "b")
    node = batch.node(7)
    assert isinstance(node, mp.NodeData) and node.modality == mp.Modality.IMAGE
    assert node.metadata == '{"i": 7}'


def test_queries_agree_row_by_row_with_morvalen_py():
    data = corpus()
    batch = morvalen.Engine(8)
    fill_batch(batch, *data)
    single = mp.MorvalenEngine(8)
    fill_one_by_one(single, *data)
    q, t = queries()
    assert batch.query(q, t, top_k=7) == [single.query(q[i], t[i], 7) for i in range(len(q))]
    assert batch.query(None, t, top_k=3) == [single.query([], x, 3) for x in t]
    assert batch.query(q, None, top_k=3, ef=10) == [single.query(v, "", 3, 10) for v in q]
    # Vector and keyword searches alone: the lists the fusion starts from.
    ids, dist = batch.search(q, k=4, ef=50)
    ids1, _ = batch.search(q[0], k=4, ef=50)  # a 1-D query is one row
    assert ids.shape == dist.shape == (20, 4) and ids.dtype == np.int64 and dist.dtype == np.float32
    assert (ids1[0] == ids[0]).all() and (np.diff(dist, axis=1) >= 0).all()
    kid, score = batch.search_text(t, k=3)
    assert kid.shape == (20, 3) and (kid[2] == -1).all() and np.isneginf(score[2]).all()


@pytest.mark.parametrize("threads", [1, 2])
def test_keyword_lists_stay_exact_while_searches_and_additions_interleave(threads):
    # Repeated searches keep values computed from the index as it stands, in scratch that each
    # thread shares among all engines: every state must be searched with its own. Common
    # words over thousands of texts take the pruned search, rare ones the exhaustive one.
    rng = np.random.default_rng(3)
    vocabulary = [f"w{i}" for i in range(60)]
    p = 1 / np.arange(1, 61)
    p /= p.sum()

    def texts(n):
        return [" ".join(rng.choice(vocabulary, rng.integers(1, 15), p=p)) for _ in range(n)]

    qs = [" ".join(rng.choice(vocabulary, rng.integers(2, 8), p=p)) for _ in range(40)] + ["w50 w59"]
    e = morvalen.Engine(1, threads=threads)
    added = texts(3000)
    e.add(texts=added)
    for _ in range(3):
        for _ in range(3):
            ids, scores = e.search_text(qs, k=10)
        fresh = morvalen.Engine(1, threads=1)
        fresh.add(texts=added)
        want_ids, want_scores = fresh.search_text(qs, k=10)
        np.testing.assert_array_equal(ids, want_ids)
        np.testing.assert_array_equal(scores, want_scores)
        more = texts(5)
        e.add(texts=more)
        added += more


def test_fusion_weights_default_to_the_fixed_constants_and_weight_zero_drops_a_signal():
    data = corpus(n=120)
    e = morvalen.Engine(8)
    fill_batch(e, *data)
    q, t = queries(m=6)
    default = e.query(q, t, top_k=10)
    assert e.query(q, t, top_k=10, weights=(1, 1, 1), rrf_k=60) == default
    no_graph = e.query(q, t, top_k=50, weights=(1.0, 1.0, 0.0))
    with_graph = e.query(q, t, top_k=50)
    for a, b in zip(no_graph, with_graph):
        assert {i for i, _ in a} <= {i for i, _ in b}
    vector_only = e.query(q, t, top_k=10, weights=(1.0, 0.0, 0.0))
    assert vector_only == e.query(q, None, top_k=10, weights=(1.0, 0.0, 0.0))
    # fuse() reproduces a row from its ranked lists.
    vids, _ = e.search(q[:1], k=20)
    kids, _ = e.search_text(t[:1], k=20)
    v, k = vids[0][vids[0] >= 0], kids[0][kids[0] >= 0]
    neighbours = e.expand(np.union1d(v, k))
    assert morvalen.fuse(v, k, neighbours, top_k=10, weights=(2.0, 0.5, 1.0), rrf_k=10) == e.query(
        q[:1], t[:1], top_k=10, weights=(2.0, 0.5, 1.0), rrf_k=10)[0]


@pytest.mark.parametrize("graph", ["closest", "diverse"])
def test_snapshots_go_both_ways(tmp_path, graph):
    data = corpus()
    e = morvalen.Engine(8, M=6, ef_construction=40, graph=graph)
    fill_batch(e, *data)
    e.save(tmp_path / "m.snap")
    old = mp.MorvalenEngine(1)
    old.load_from_file(str(tmp_path / "m.snap"))
    q, t = queries()
    assert [old.query(q[i], t[i], 7) for i in range(len(q))] == e.query(q, t, top_k=7)
    old.save_to_file(str(tmp_path / "p.snap"))
    back = morvalen.Engine.load(tmp_path / "p.snap", graph=graph)
    assert (back.dim, back.M, back.ef_construction, back.graph, len(back)) == (8, 6, 40, graph, len(e))
    assert back.query(q, t, top_k=7) == e.query(q, t, top_k=7)
    assert sections(snapshot_bytes(back, tmp_path / "again")) == sections((tmp_path / "m.snap").read_bytes())


def clustered(n, dim, seed):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((20, dim)) * 4
    return (centres[rng.integers(0, 20, n)] + rng.standard_normal((n, dim))).astype(np.float32)


def recall_at_10(e, x, q, ef):
    xn = x / np.linalg.norm(x, axis=1, keepdims=True)
    qn = q / np.linalg.norm(q, axis=1, keepdims=True)
    truth = np.argsort(-(qn @ xn.T), axis=1)[:, :10]
    ids, _ = e.search(q, k=10, ef=ef)
    return np.mean([len(set(a) & set(b)) / 10 for a, b in zip(ids, truth)])


def test_parallel_build_is_independent_of_the_thread_count_and_keeps_recall(tmp_path):
    x, q = clustered(3000, 16, 1), clustered(100, 16, 2)
    snaps = []
    for threads in (1, 2, 3):
        e = morvalen.Engine(16, M=8, ef_construction=64, graph="diverse", threads=threads, build="parallel")
        e.add(x[:1000])
        e.add(x[1000:])
        snaps.append(snapshot_bytes(e, tmp_path / f"t{threads}"))
    assert snaps[0] == snaps[1] == snaps[2]
    sequential = morvalen.Engine(16, M=8, ef_construction=64, graph="diverse")
    sequential.add(x)
    assert recall_at_10(e, x, q, ef=128) >= max(0.9, recall_at_10(sequential, x, q, ef=128) - 0.03)


@pytest.mark.parametrize("threads", [1, 2])
def test_a_large_batch_search_gives_every_row_its_own_answer(threads):
    # A batch is searched in an order of its own (rows starting in the same part of the graph
    # together); each row must still get exactly the hits of searching it alone, in its place.
    x, q = clustered(2000, 16, 3), clustered(150, 16, 4)
    e = morvalen.Engine(16, M=4, ef_construction=40, graph="diverse", threads=threads)
    e.add(x)
    ids, dist = e.search(q, k=5, ef=12)
    for i in range(len(q)):
        one_ids, one_dist = e.search(q[i], k=5, ef=12)
        assert (one_ids[0] == ids[i]).all() and (one_dist[0] == dist[i]).all()


def test_arrays_viewed_at_an_odd_offset_of_a_buffer_are_read_whole():
    # A float32 or uint32 view of bytes at an odd offset (a record in a log, say) is not
    # aligned; the core must get aligned values, and the answers must not depend on it.
    x = clustered(40, 8, 6)
    raw = b"\x00" + x.tobytes()
    odd = np.frombuffer(raw, dtype=np.float32, offset=1).reshape(40, 8)
    assert not odd.flags.aligned
    e, plain = morvalen.Engine(8), morvalen.Engine(8)
    e.add(odd)
    plain.add(x)
    ids = np.frombuffer(b"\x00" + np.arange(1, 11, dtype=np.uint32).tobytes(), dtype=np.uint32, offset=1)
    e.add_edges(ids, ids[::-1].copy(), morvalen.EdgeType.RELATES_TO)
    plain.add_edges(np.arange(1, 11), np.arange(10, 0, -1), morvalen.EdgeType.RELATES_TO)
    for a, b in zip(e.search(odd[:5], k=3), plain.search(x[:5], k=3)):
        assert (a == b).all()
    assert (e.expand(ids) == plain.expand(np.arange(1, 11))).all()


def refusals():
    bad_nan = np.ones((4, 8), np.float32)
    bad_nan[2, 1] = np.nan
    huge = np.ones((2, 8))
    huge[1, 7] = 1e300  # beyond float32: becomes inf, refused
    return [
        ("add", dict(vectors=np.ones((3, 7), np.float32)), ValueError, r"shape \(n, 8\)"),
        ("add", dict(vectors=np.ones((3, 8), np.int64)), TypeError, "float32 or float64"),
        ("add", dict(vectors=[[1.0] * 8, [1.0] * 7]), ValueError, "rows of equal length"),
        ("add", dict(vectors=bad_nan), ValueError, "row 2, column 1"),
        ("add", dict(vectors=huge), ValueError, "row 1, column 7"),
        ("add", dict(vectors=np.ones((2, 8)), texts=["a"]), ValueError, "expected 2 texts"),
        ("add", dict(texts=["a", "b"], metadata=["x"]), ValueError, "expected 2 metadata"),
        ("add", dict(texts=["a", 3]), TypeError, r"texts\[1\]"),
        ("add", dict(texts="abc"), TypeError, "sequence of str"),
        ("add", dict(texts=["é", "a\ud800"]), ValueError, r"texts\[1\] is not valid text \(cannot be encoded as UTF-8: surrogates not allowed\)"),
        ("add", dict(texts=["a"], metadata=["\udc00"]), ValueError, r"metadata\[0\]"),
        ("search_text", dict(texts=["ok", "\ud800"]), ValueError, r"texts\[1\]"),
        ("query", dict(texts=["\ud800"]), ValueError, r"texts\[0\]"),
        ("add", dict(texts=["a", "b"], modality=[mp.Modality.TEXT]), ValueError, "modality"),
        ("add", dict(), ValueError, "needs vectors"),
        ("add_edges", dict(sources=[0, 1], targets=[1, 99], edge_types=mp.EdgeType.EXPLAINS), IndexError, "row 1"),
        ("add_edges", dict(sources=[-1], targets=[0], edge_types=mp.EdgeType.EXPLAINS), IndexError, "sources"),
        ("add_edges", dict(sources=[0, 1], targets=[1], edge_types=mp.EdgeType.EXPLAINS), ValueError, "differ"),
        ("add_edges", dict(sources=[0], targets=[1], edge_types=["x"]), TypeError, "EdgeType"),
        ("node", dict(global_id=10**6), IndexError, None),
        ("search", dict(queries=np.ones((2, 3))), ValueError, "shape"),
        ("query", dict(queries=np.ones((2, 8)), texts=["a"]), ValueError, "expected 2 texts"),
        ("query", dict(queries=np.ones((1, 8)), weights=(1, -1, 1)), ValueError, "finite and >= 0"),
        ("query", dict(texts=["a"], rrf_k=float("nan")), ValueError, "finite and >= 0"),
    ]


@pytest.mark.parametrize("method,kwargs,error,match", refusals())
def test_refused_input_leaves_the_engine_unchanged(tmp_path, method, kwargs, error, match):
    e = morvalen.Engine(8, threads=2)
    fill_batch(e, *corpus(n=40))
    before = snapshot_bytes(e, tmp_path / "before")
    with pytest.raises(error, match=match):
        getattr(e, method)(**kwargs)
    assert snapshot_bytes(e, tmp_path / "after") == before


@pytest.mark.parametrize("kwargs", [dict(graph="nearest"), dict(build="fast"), dict(threads=0), dict(M=1), dict(dim=0)])
def test_bad_settings_are_refused(kwargs):
    args = dict(dim=8) | kwargs
    with pytest.raises(ValueError):
        morvalen.Engine(**args)


def test_concurrent_readers_see_whole_results_while_a_writer_adds():
    dim = 16
    x = clustered(2000, dim, 3)
    e = morvalen.Engine(dim, M=8, ef_construction=64, graph="diverse", threads=2)
    e.add(x[:500], texts=[f"seed{i} common" for i in range(500)])
    probes = x[:50]
    failures = []
    stop = threading.Event()

    def reader(kind):
        try:
            while not stop.is_set():
                if kind == "search":
                    ids, dist = e.search(probes, k=5, ef=200)
                    # Each probe is stored: it finds itself first, whatever is being added.
                    assert (ids[:, 0] == np.arange(50)).all() and (dist[:, 0] < 1e-5).all()
                elif kind == "text":
                    ids, _ = e.search_text([f"seed{i}" for i in range(50)], k=1)
                    assert (ids[:, 0] == np.arange(50)).all()
                else:
                    for row in e.query(probes[:10], ["common"] * 10, top_k=5):
                        assert len(row) == 5 and all(s > 0 for _, s in row)
        except Exception as exc:  # reported by the main thread
            failures.append(exc)

    threads = [threading.Thread(target=reader, args=(k,)) for k in ("search", "text", "query", "search")]
    for t in threads:
        t.start()
    for start in range(500, 2000, 250):
        e.add(x[start:start + 250], texts=[f"later{i} common" for i in range(250)])
    stop.set()
    for t in threads:
        t.join()
    assert not failures, failures[0]
    assert len(e) == 2000


def test_keyword_search_with_summed_statistics_merges_to_the_one_engine_list():
    rng = np.random.default_rng(9)
    texts = [" ".join(rng.choice(WORDS, rng.integers(1, 6))) for _ in range(200)]
    whole = morvalen.Engine(4)
    whole.add(texts=texts)
    shards = [morvalen.Engine(4), morvalen.Engine(4)]
    for s, shard in enumerate(shards):
        shard.add(texts=texts[s::2])  # local id i holds global id 2 i + s
    questions = ["solar grid", "battery battery pump", "roof", "unknown words", "heat wind heat"]
    stats = [morvalen.add_text_stats(*row) for row in zip(*(sh.text_stats(questions) for sh in shards))]
    assert stats == whole.text_stats(questions)
    expect_ids, expect_scores = whole.search_text(questions, k=15)
    parts = [sh.search_text(questions, k=15, stats=stats) for sh in shards]
    for r in range(len(questions)):
        merged = sorted(
            ((float(score), 2 * int(local) + s) for s, (ids, scores) in enumerate(parts)
             for local, score in zip(ids[r], scores[r]) if local >= 0),
            key=lambda h: (-h[0], h[1]))[:15]
        got = [g for _, g in merged]
        want = [int(i) for i in expect_ids[r] if i >= 0]
        assert got == want
        assert np.array([s for s, _ in merged], np.float32).tobytes() == expect_scores[r][: len(want)].tobytes()
