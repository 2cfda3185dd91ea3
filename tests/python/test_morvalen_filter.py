"""Filtered search in morvalen.Engine: vector, keyword and fused results restricted to the
allowed chunks against brute force, metadata filters kept by add and load, and refused input."""

from __future__ import annotations

import json

import numpy as np
import pytest

import morvalen
from morvalen import Filter, Modality

DIM = 8
N = 600
WORDS = "alpha beta gamma delta epsilon zeta eta theta".split()


def corpus(n: int = N, seed: int = 0) -> dict:
    """Clustered vectors, texts over a skewed vocabulary, JSON metadata (every tenth chunk's
    metadata is not an object) and two modalities."""
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((6, DIM)) * 3
    vectors = (centres[np.arange(n) % 6] + rng.standard_normal((n, DIM))).astype(np.float32)
    p = 1.0 / np.arange(1, len(WORDS) + 1)
    texts = [" ".join(rng.choice(WORDS, size=int(rng.integers(1, 6)), p=p / p.sum())) for _ in range(n)]
    metadata = [
        "plain text" if i % 10 == 9 else
        json.dumps({"source": f"s{i % 4}", "lang": ["en", "fr", "de"][i % 3], "tags": [f"t{i % 5}", "all"]})
        for i in range(n)
    ]
    modality = [Modality.IMAGE if i % 2 else Modality.TEXT for i in range(n)]
    return {"vectors": vectors, "texts": texts, "metadata": metadata, "modality": modality}


@pytest.fixture(scope="module")
def data() -> dict:
    return corpus()


@pytest.fixture(scope="module")
def engine(data) -> morvalen.Engine:
    e = morvalen.Engine(DIM, M=8, graph="diverse", threads=2, indexed_fields=("source", "lang", "tags"))
    e.add(**data)
    return e


def masks(n: int) -> dict[str, np.ndarray]:
    rng = np.random.default_rng(5)
    one = np.zeros(n, dtype=bool)
    one[17] = True
    few = np.zeros(n, dtype=bool)
    few[[3, 250, 599]] = True
    return {
        "half": rng.random(n) < 0.5,
        "tenth": rng.random(n) < 0.1,
        "one cluster": np.arange(n) % 6 == 2,
        "three (fewer than k)": few,
        "one": one,
        "nothing": np.zeros(n, dtype=bool),
    }


def restricted(full_ids: np.ndarray, allowed: np.ndarray, k: int) -> list[list[int]]:
    """Each row of a full ranking with the refused ids taken out, cut to k and padded with -1."""
    out = []
    for row in full_ids:
        kept = [int(i) for i in row if i >= 0 and allowed[i]][:k]
        out.append(kept + [-1] * (k - len(kept)))
    return out


@pytest.mark.parametrize("name", list(masks(N)))
def test_vector_hits_are_the_allowed_nearest(engine, data, name):
    allowed = masks(N)[name]
    queries = corpus(30, seed=9)["vectors"]
    k = 10
    full, _ = engine.search(queries, k=N, plan="scan")  # every vector, exactly ranked
    truth = restricted(full, allowed, k)
    # The same filter in every form: mask, longer mask, id array, id list, Filter.
    ids_of = np.flatnonzero(allowed)
    forms = [allowed, np.concatenate([allowed, np.ones(7, dtype=bool)]), ids_of, ids_of.tolist(), Filter(ids_of)]
    for form in forms:
        ids, dist = engine.search(queries, k=k, filter=form, plan="scan")
        assert ids.tolist() == truth
        assert np.all(np.isinf(dist[ids < 0]))
    found = wanted = 0
    for plan in ("auto", "graph"):
        ids, _ = engine.search(queries, k=k, ef=50, filter=allowed, plan=plan)
        for got, want in zip(ids.tolist(), truth):
            real = [i for i in got if i >= 0]
            assert len(real) == min(k, int(allowed.sum()))
            assert all(allowed[i] for i in real)
            found += len(set(real) & {i for i in want if i >= 0})
            wanted += len(real)
    if wanted:
        assert found / wanted >= 0.95


@pytest.mark.parametrize("name", list(masks(N)))
def test_keyword_hits_are_the_full_ranking_restricted_bit_for_bit(engine, name):
    allowed = masks(N)[name]
    queries = ["alpha", "beta gamma", "theta eta zeta", "alpha alpha delta", "unknown"]
    full_ids, full_scores = engine.search_text(queries, k=N)
    for k in (1, 10, 50):
        ids, scores = engine.search_text(queries, k=k, filter=allowed)
        assert ids.tolist() == restricted(full_ids, allowed, k)
        score_of = [dict(zip(r.tolist(), s.view(np.uint32).tolist())) for r, s in zip(full_ids, full_scores)]
        for r in range(len(queries)):
            for i, s in zip(ids[r], scores[r].view(np.uint32)):
                if i >= 0:
                    assert score_of[r][int(i)] == int(s)


def test_query_holds_allowed_chunks_only_and_its_graph_step_adds_allowed_neighbours(data):
    e = morvalen.Engine(DIM, M=8, threads=2)
    ids = e.add(**data)
    e.add_edges(ids[:-1], ids[1:], morvalen.EdgeType.RELATES_TO)
    queries = corpus(5, seed=3)["vectors"]
    texts = ["alpha", "beta", "gamma delta", None, "theta"]
    even = np.arange(N) % 2 == 0
    plain = e.query(queries, texts, top_k=20)
    assert any(i % 2 for row in plain for i, _ in row)
    for row in e.query(queries, texts, top_k=20, filter=even):
        assert row and all(i % 2 == 0 for i, _ in row)
    # The graph signal alone: the hits' neighbours (all odd for even hits) may not join.
    for row in e.query(queries, texts, top_k=20, weights=(0.0, 0.0, 1.0), filter=even):
        assert all(i % 2 == 0 for i, _ in row)


def test_modality_narrows_search_text_and_query(engine):
    queries = corpus(4, seed=4)["vectors"]
    ids, _ = engine.search(queries, k=10, modality=Modality.IMAGE)
    assert (ids >= 0).all() and (ids % 2 == 1).all()
    ids, _ = engine.search(queries, k=10, modality=[Modality.IMAGE], filter=np.arange(0, N, 4))
    assert (ids == -1).all()  # multiples of 4 are text chunks: nothing is both
    kw, _ = engine.search_text(["alpha"], k=20, modality=Modality.TEXT)
    assert (kw[kw >= 0] % 2 == 0).all() and (kw >= 0).any()
    for row in engine.query(queries, ["alpha"] * 4, top_k=10, modality=(Modality.TEXT,)):
        assert row and all(i % 2 == 0 for i, _ in row)


def test_where_selects_by_equality_membership_and_list_elements(engine, data):
    def expected(pred) -> list[int]:
        out = []
        for i, m in enumerate(data["metadata"]):
            if m.startswith("{") and pred(json.loads(m)):
                out.append(i)
        return out

    cases = [
        ({"source": "s1"}, lambda m: m["source"] == "s1"),
        ({"source": "s1", "lang": ["en", "fr"]}, lambda m: m["source"] == "s1" and m["lang"] in ("en", "fr")),
        ({"tags": "t3"}, lambda m: "t3" in m["tags"]),
        ({"lang": ("de",), "tags": {"t0", "t1"}}, lambda m: m["lang"] == "de" and {"t0", "t1"} & set(m["tags"])),
        ({"source": "nowhere"}, lambda m: False),
        ({"source": 1}, lambda m: False),  # a number is not the string "1"
    ]
    for conditions, pred in cases:
        f = engine.where(**conditions)
        assert f.ids.tolist() == expected(pred), conditions
    both = engine.where(source="s1") & engine.where(lang="en")
    assert both == engine.where(source="s1", lang="en")
    assert (engine.where(source="s1") | engine.where(source="s2")) == engine.where(source=["s1", "s2"])
    f = engine.where({"source": "s2"})
    ids, _ = engine.search_text(["alpha"], k=N, filter=f)
    assert set(ids[ids >= 0].tolist()) <= set(f.ids.tolist())


def test_metadata_index_follows_adds_forgets_and_load(tmp_path, data):
    e = morvalen.Engine(DIM, indexed_fields=["source"])
    e.add(data["vectors"][:100], metadata=data["metadata"][:100])
    f = e.where(source="s0")
    before = f.ids.tolist()
    q = data["vectors"][:3]
    assert set(e.search(q, k=100, filter=f)[0].ravel().tolist()) == set(before) | {-1}
    e.add(data["vectors"][100:130], metadata=[json.dumps({"source": "s0"})] * 30)
    # A filter made before the add still allows exactly its ids (its packing follows the size).
    assert set(e.search(q, k=100, filter=f)[0].ravel().tolist()) == set(before) | {-1}
    e.add(data["vectors"][130:140])  # no metadata: nothing indexed
    assert e.where(source="s0").ids.tolist() == before + list(range(100, 130))
    e._forget_metadata([0, 100, 101, 555])  # 555 is not held: ignored
    assert e.where(source="s0").ids.tolist() == [i for i in before if i != 0] + list(range(102, 130))
    e.save(tmp_path / "kb.snap")
    again = morvalen.Engine.load(tmp_path / "kb.snap", indexed_fields=("source", "lang"))
    assert again.indexed_fields == ("source", "lang")
    assert again.where(source="s0").ids.tolist() == before + list(range(100, 130))  # rebuilt from the file
    assert again.where(lang="fr").ids.tolist() == [i for i in range(100) if i % 3 == 1 and i % 10 != 9]
    assert morvalen.Engine.load(tmp_path / "kb.snap").indexed_fields == ()


def test_filters_after_deletes_and_replacements_see_only_live_chunks(tmp_path, data):
    """Deleted chunks pass no filter (a mask still allowing them included), where() forgets
    them and indexes replacements, and every plan keeps finding the allowed nearest after the
    deletes moved the vector index's elements; the same after a save and load."""
    e = morvalen.Engine(DIM, M=8, graph="diverse", threads=2, indexed_fields=("source",))
    e.add(**data)
    gone = np.arange(0, N, 3)
    e.delete(gone)
    new = e.replace([1, 4], data["vectors"][[1, 4]], ["alpha", "beta"], [json.dumps({"source": "s9"})] * 2)
    assert e.where(source="s9").ids.tolist() == new.tolist()
    assert not set(e.where(source="s0").ids.tolist()) & (set(gone.tolist()) | {1, 4})
    live = ~e.is_deleted(np.arange(len(e)))
    allowed = np.arange(len(e)) % 2 == 0  # allows deleted chunks too
    queries = corpus(20, seed=11)["vectors"]
    e.save(tmp_path / "kb.snap")
    for engine in (e, morvalen.Engine.load(tmp_path / "kb.snap")):
        full, _ = engine.search(queries, k=len(e), plan="scan")
        truth = restricted(full, allowed & live, 10)
        for plan in ("scan", "graph", "auto"):
            ids, _ = engine.search(queries, k=10, ef=100, filter=allowed, plan=plan)
            assert all(i < 0 or (allowed[i] and live[i]) for i in ids.ravel().tolist())
            if plan == "scan":
                assert ids.tolist() == truth
        kw, _ = engine.search_text(["alpha beta"], k=len(e), filter=allowed)
        assert all(i < 0 or (allowed[i] and live[i]) for i in kw.ravel().tolist())


@pytest.mark.parametrize(
    "kwargs, error, words",
    [
        ({"filter": np.ones(N - 1, dtype=bool)}, ValueError, "length"),
        ({"filter": np.ones((2, N), dtype=bool)}, ValueError, "1-D"),
        ({"filter": np.array([0.0, 1.0])}, TypeError, "dtype float64"),
        ({"filter": [3, -1]}, IndexError, "filter[1] = -1"),
        ({"filter": np.array([5, N], dtype=np.uint32)}, IndexError, f"filter[1] = {N}"),
        ({"filter": "s1"}, TypeError, "Filter"),
        ({"plan": "exact"}, ValueError, "plan must be one of"),
        ({"modality": "IMAGE"}, TypeError, "Modality"),
        ({"modality": []}, ValueError, "empty"),
    ],
)
def test_bad_filters_are_refused_with_a_clear_error(engine, kwargs, error, words):
    q = corpus(1, seed=1)["vectors"]
    with pytest.raises(error, match=words.replace("[", r"\[").replace("]", r"\]")):
        engine.search(q, k=5, **kwargs)
    if "plan" not in kwargs:
        with pytest.raises(error):
            engine.search_text(["alpha"], k=5, **kwargs)
    with pytest.raises(error):
        engine.query(q, ["alpha"], top_k=5, **kwargs)


def test_unknown_fields_are_refused_before_any_work(engine):
    with pytest.raises(ValueError, match="'colour' is not an indexed field"):
        engine.where(source="s1", colour="red")
    with pytest.raises(ValueError, match="at least one condition"):
        engine.where()
    with pytest.raises(ValueError, match="indexes no metadata field"):
        morvalen.Engine(DIM).where(source="s1")
    with pytest.raises(TypeError, match="not a single str"):
        morvalen.Engine(DIM, indexed_fields="source")
    with pytest.raises(ValueError, match="twice"):
        morvalen.Engine(DIM, indexed_fields=("a", "a"))
