"""Vector searches that walk the graph on 8-bit codes (traversal="sq8")."""

import numpy as np
import pytest

import morvalen


def clustered(n, dim, seed):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((20, dim)) * 4
    return (centres[rng.integers(0, 20, n)] + rng.standard_normal((n, dim))).astype(np.float32)


def pair(x, **kwargs):
    """The same chunks in a float engine and a code engine."""
    engines = {}
    for traversal in ("float", "sq8"):
        e = morvalen.Engine(x.shape[1], M=8, ef_construction=64, graph="diverse", traversal=traversal, **kwargs)
        e.add(x)
        engines[traversal] = e
    return engines["float"], engines["sq8"]


def test_hits_have_exact_distances_and_recall_matches_the_float_walk():
    dim = 32
    x, q = clustered(3000, dim, 1), clustered(100, dim, 2)
    floats, codes = pair(x, threads=1)
    assert (floats.traversal, codes.traversal) == ("float", "sq8")
    ids, dist = codes.search(q, k=10, ef=40)
    # Every distance is the exact cosine distance of the stored unit vectors, as the float
    # engine measures it (an exhaustive pool makes its search an exact scan).
    all_ids, all_dist = floats.search(q, k=len(x), ef=len(x))
    for r in range(len(q)):
        exact = dict(zip(all_ids[r].tolist(), all_dist[r].tolist()))
        assert [exact[i] for i in ids[r]] == dist[r].tolist()
        assert np.all(np.diff(dist[r]) >= 0)
    xn = x / np.linalg.norm(x, axis=1, keepdims=True)
    qn = q / np.linalg.norm(q, axis=1, keepdims=True)
    truth = np.argsort(-(qn @ xn.T), axis=1)[:, :10]
    recall = {}
    for name, e in (("float", floats), ("sq8", codes)):
        found, _ = e.search(q, k=10, ef=40)
        recall[name] = np.mean([len(set(found[r]) & set(truth[r])) / 10 for r in range(len(q))])
    assert recall["sq8"] >= recall["float"] - 0.02
    assert recall["float"] >= 0.75, recall


@pytest.mark.parametrize("threads", [1, 2])
def test_batches_queries_and_filters_agree_with_one_row_per_call(threads):
    dim = 16
    x, q = clustered(1500, dim, 3), clustered(40, dim, 4)
    e = morvalen.Engine(dim, M=8, ef_construction=64, graph="diverse", traversal="sq8", threads=threads)
    e.add(x, texts=[f"w{i % 50} common" for i in range(len(x))])
    ids, dist = e.search(q, k=10, ef=30)
    for r in range(len(q)):
        one_ids, one_dist = e.search(q[r : r + 1], k=10, ef=30)
        assert one_ids[0].tolist() == ids[r].tolist() and one_dist[0].tolist() == dist[r].tolist()
    # A filtered search walks the float vectors and returns only allowed chunks.
    allowed = np.arange(0, len(x), 3)
    fids, _ = e.search(q, k=10, ef=30, filter=allowed)
    assert np.all(np.isin(fids, allowed))
    hits = e.query(q[:3], texts=["w1 common"] * 3, top_k=5)
    assert all(len(h) == 5 for h in hits)


def test_codes_follow_deletes_replaces_and_loads(tmp_path):
    dim = 16
    x, q = clustered(1200, dim, 5), clustered(30, dim, 6)
    e = morvalen.Engine(dim, M=8, ef_construction=64, graph="diverse", traversal="sq8")
    e.add(x[:800])
    e.delete(np.arange(100, 300))
    e.replace([5, 6], x[800:802])
    e.add(x[802:] * 3.0)  # larger components: the code ranges widen
    e.save(tmp_path / "s.snap")
    want = e.search(q, k=10, ef=30)
    loaded = morvalen.Engine.load(tmp_path / "s.snap", traversal="sq8")
    assert loaded.traversal == "sq8"
    got = loaded.search(q, k=10, ef=30)
    assert got[0].tolist() == want[0].tolist() and got[1].tolist() == want[1].tolist()
    assert not np.isin(got[0], np.arange(100, 300)).any()
    assert morvalen.Engine.load(tmp_path / "s.snap", traversal="float").traversal == "float"


def test_the_default_follows_the_graph_and_unknown_traversals_are_refused(tmp_path):
    assert morvalen.Engine(8).traversal == "float"
    assert morvalen.Engine(8, graph="diverse").traversal == "sq8"
    assert morvalen.Engine(8, graph="diverse", traversal="float").traversal == "float"
    morvalen.Engine(8, graph="diverse").save(tmp_path / "d.snap")
    assert morvalen.Engine.load(tmp_path / "d.snap").traversal == "sq8"
    assert morvalen.Engine.load(tmp_path / "d.snap", graph="closest").traversal == "float"
    for bad in ("int8", "SQ8", 8):
        with pytest.raises(ValueError, match="traversal must be one of"):
            morvalen.Engine(8, traversal=bad)
        with pytest.raises(ValueError, match="traversal must be one of"):
            morvalen.Engine.load(tmp_path / "d.snap", traversal=bad)
