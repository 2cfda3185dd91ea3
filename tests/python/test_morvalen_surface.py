"""The morvalen package's read-back calls, search pools, argument checks, messages and distances."""

import numpy as np
import pytest

import morvalen
import morvalen_py as mp
from morvalen import EdgeType, Modality


@pytest.fixture
def engine():
    """Chunks 0-3 with vectors and texts (3 without text), 4 text only, 5 metadata only;
    edges 0->1 EXPLAINS, 0->2 DEPICTS, 1->0 RELATES_TO, 0->1 RELATES_TO."""
    e = morvalen.Engine(3, threads=2)
    vectors = np.array([[3, 0, 4], [0, 2, 0], [1, 1, 1], [-1, 0, 0]], dtype=np.float32)
    e.add(vectors, texts=["café crème", "Straße", "日本語のテキスト", None], modality=Modality.TEXT)
    e.add(texts=["text only"], modality=[Modality.IMAGE])
    e.add(metadata=["m"])
    e.add_edges([0, 0, 1, 0], [1, 2, 0, 1], [EdgeType.EXPLAINS, EdgeType.DEPICTS, EdgeType.RELATES_TO, 0])
    return e


def test_text_vectors_and_edges_read_back_in_bulk_and_across_a_snapshot(engine, tmp_path):
    def check(e):
        assert e.text([4, 0, 3, 2, 1, 5, 0]) == ["text only", "café crème", "", "日本語のテキスト", "Straße", "", "café crème"]
        v = e.vectors(np.array([0, 4, 1, 0]))
        assert v.dtype == np.float32 and v.shape == (4, 3)
        np.testing.assert_allclose(v[[0, 2, 3]], [[0.6, 0, 0.8], [0, 1, 0], [0.6, 0, 0.8]], atol=1e-6)
        assert np.isnan(v[1]).all()
        src, dst, typ = edges = e.edges([1, 0, 4])
        assert isinstance(edges, morvalen.Edges)
        assert (src.dtype, dst.dtype, typ.dtype) == (np.uint32, np.uint32, np.uint8)
        assert list(zip(src.tolist(), dst.tolist(), [EdgeType(int(t)) for t in typ])) == [
            (1, 0, EdgeType.RELATES_TO), (0, 1, EdgeType.EXPLAINS), (0, 2, EdgeType.DEPICTS), (0, 1, EdgeType.RELATES_TO)]
        assert e.edges([]).sources.size == 0 and e.text([]) == [] and e.vectors([]).shape == (0, 3)
        assert e.text(2) == ["日本語のテキスト"]  # one int is one id

    check(engine)
    engine.save(tmp_path / "e.snap")
    check(morvalen.Engine.load(tmp_path / "e.snap"))
    # morvalen_py reads the same file with the same answers, and its files hold no texts.
    old = mp.MorvalenEngine(1)
    old.load_from_file(str(tmp_path / "e.snap"))
    assert old.query([1, 0, 0], "crème", 5) == engine.query([1, 0, 0], "crème", top_k=5)[0]
    old.save_to_file(str(tmp_path / "p.snap"))
    back = morvalen.Engine.load(tmp_path / "p.snap")
    back.add(texts=["new"])
    assert back.text([0, 5, 6]) == [None, None, "new"]
    back.save(tmp_path / "q.snap")
    assert morvalen.Engine.load(tmp_path / "q.snap").text([0, 6]) == [None, "new"]


@pytest.mark.parametrize("types,want", [
    (None, [1, 2]),
    (EdgeType.EXPLAINS, [1]),
    ([EdgeType.DEPICTS, EdgeType.RELATES_TO], [1, 2]),
    ([EdgeType.DEPICTS], [2]),
    ([], []),
    (np.array([1, 2], dtype=np.uint8), [1, 2]),
])
def test_expand_follows_the_chosen_edge_types(engine, types, want):
    assert engine.expand([0], edge_types=types).tolist() == want
    assert engine.expand([0, 1], edge_types=types).tolist() == [t for t in want if t not in (0, 1)]


def test_search_and_query_search_a_pool_of_at_least_k():
    rng = np.random.default_rng(1)
    x = rng.standard_normal((300, 8)).astype(np.float32)
    e = morvalen.Engine(8, M=4, ef_construction=20)
    e.add(x, texts=[f"w{i % 7}" for i in range(300)])
    ids, dist = e.search(x[:3], k=200, ef=50)
    assert (ids >= 0).all() and np.isfinite(dist).all()
    assert (ids == e.search(x[:3], k=200, ef=200)[0]).all()
    # query asks the vector index for 2 top_k hits: ef below that counts as 2 top_k.
    assert e.query(x[:4], ["w1"] * 4, top_k=30, ef=5) == e.query(x[:4], ["w1"] * 4, top_k=30, ef=60)
    single = mp.MorvalenEngine(8, hnsw_M=4, ef_construction=20)
    for i in range(300):
        single.ingest(f"w{i % 7}", x[i])
    assert e.query(x[:4], ["w1"] * 4, top_k=30, ef=5) == [single.query(x[r], "w1", 30, 60) for r in range(4)]


def test_distances_are_never_below_zero():
    rng = np.random.default_rng(2)
    x = rng.standard_normal((500, 24)).astype(np.float32) * rng.uniform(0.01, 100, (500, 1)).astype(np.float32)
    e = morvalen.Engine(24)
    e.add(x)
    ids, dist = e.search(x, k=3, ef=64)
    assert (dist >= 0).all()
    assert (ids[:, 0] == np.arange(500)).all() and (dist[:, 0] < 1e-6).all()


def message_of(call):
    with pytest.raises(Exception) as info:
        call()
    return type(info.value), str(info.value)


@pytest.mark.parametrize("call,error,message", [
    (lambda e: e.add(texts=["a"], modality="IMAGE"), TypeError,
     "modality must be a morvalen.Modality (Modality.TEXT or Modality.IMAGE), got str 'IMAGE'"),
    (lambda e: e.add(texts=["a"], modality=1), TypeError,
     "modality must be a morvalen.Modality (Modality.TEXT or Modality.IMAGE), got int 1"),
    (lambda e: e.add(texts=["a", "b"], modality=[Modality.TEXT, "TEXT"]), TypeError,
     "modality[1] must be a morvalen.Modality (Modality.TEXT or Modality.IMAGE), got str 'TEXT'"),
    (lambda e: e.add_edges([0], [1], [7]), ValueError,
     "edge_types[0] = 7 is not the code of an EdgeType (0 RELATES_TO, 1 EXPLAINS, 2 DEPICTS)"),
    (lambda e: e.add_edges([0], [1], [True]), TypeError,
     "edge_types[0] must be a morvalen.EdgeType (EdgeType.RELATES_TO, EdgeType.EXPLAINS or EdgeType.DEPICTS), got bool True"),
    (lambda e: e.add_edges([0, 1], [1, 2], np.array([1, 9])), ValueError, "edge_types[1] = 9 is not the code"),
    (lambda e: e.add_edges([0], [1], "EXPLAINS"), TypeError, "edge_types must be a morvalen.EdgeType"),
    (lambda e: e.expand([999]), IndexError, "seeds[0] = 999 is not an ingested id (size 6)"),
    (lambda e: e.expand([1, -1]), IndexError, "seeds[1] = -1 is not an ingested id"),
    (lambda e: e.expand([0], edge_types=[3]), ValueError, "edge_types[0] = 3 is not the code"),
    (lambda e: e.node(200), IndexError, "global_id 200 is not an ingested id (size 6)"),
    (lambda e: e.text([0, 6]), IndexError, "ids[1] = 6 is not an ingested id (size 6)"),
    (lambda e: e.vectors([-2]), IndexError, "ids[0] = -2 is not an ingested id"),
    (lambda e: e.edges([7]), IndexError, "ids[0] = 7 is not an ingested id (size 6)"),
    (lambda e: e.add(np.zeros((2, 3))), ValueError,
     "add \u2014 vectors row 0 is all zeros: a zero vector has no direction to compare by cosine"),
    (lambda e: e.search([[1, 0, 0], [0, 0, 0]]), ValueError, "search \u2014 queries row 1 is all zeros"),
    (lambda e: e.query([0, 0, 0], ["café"]), ValueError, "query \u2014 queries row 0 is all zeros"),
])
def test_checks_name_what_was_expected(engine, call, error, message):
    size = len(engine)
    kind, text = message_of(lambda: call(engine))
    assert kind is error and text.startswith(message), text
    assert len(engine) == size and engine.edge_count == 4


def test_messages_name_no_cpp_class_while_morvalen_py_keeps_its_own(tmp_path):
    bad = tmp_path / "bad.snap"
    bad.write_bytes(b"NOTASNAP" + bytes(40))
    e = morvalen.Engine(3)
    _, text = message_of(lambda: morvalen.Engine.load(bad))
    assert text == f"damaged snapshot '{bad}': not a snapshot (bad magic header)"
    bad.write_bytes(b"MORVALEN" + (1).to_bytes(4, "little") + (3).to_bytes(8, "little") + (5).to_bytes(8, "little"))
    for call in (lambda: morvalen.Engine.load(bad), lambda: e.node(9)):
        _, text = message_of(call)
        assert "::" not in text and "MorvalenEngine" not in text and "GlobalRegistry" not in text, text
    # morvalen_py's messages are part of its interface.
    old = mp.MorvalenEngine(3)
    _, text = message_of(lambda: old.get_node(200))
    assert text.startswith("GlobalRegistry::get_node \u2014 id 200")
    _, text = message_of(lambda: old.load_from_file(str(bad)))
    assert text.startswith("MorvalenEngine::load \u2014 ")
