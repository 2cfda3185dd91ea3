"""MorvalenEngine from Python: arguments, messages, routing, fused query, records."""

import array
import pathlib
import struct

import numpy as np
import pytest

import morvalen_py as mp

DASH = "\u2014"
F32 = lambda x: struct.unpack("f", struct.pack("f", x))[0]  # noqa: E731  the 32-bit value of x
ONE_61 = F32(1.0 / 61.0)
GRAPH = F32(1.0 / 122.0)


# ------------------------------------------------------------------ construction and basics

def test_new_engine_size_len_repr():
    e = mp.MorvalenEngine(4)
    assert (e.size, len(e), repr(e)) == (0, 0, "<MorvalenEngine size=0>")
    assert [e.ingest("a", []), e.ingest("", [1, 2, 3, 4]), e.ingest("", [])] == [0, 1, 2]
    assert (e.size, len(e), repr(e)) == (3, 3, "<MorvalenEngine size=3>")
    with pytest.raises(TypeError):
        e.size()
    with pytest.raises(AttributeError):
        e.size = 5
    with pytest.raises(AttributeError):
        e.anything = 1


@pytest.mark.parametrize("kwargs, exc", [
    (dict(dim=0), ValueError),
    (dict(dim=-4), TypeError),
    (dict(dim=4.0), TypeError),
    (dict(dim=4, M=8), TypeError),
    (dict(dim=4, hnsw_M=1), ValueError),
    (dict(dim=4, hnsw_M="16"), TypeError),
    (dict(dim=2**64), TypeError),
])
def test_constructor_argument_errors(kwargs, exc):
    with pytest.raises(exc):
        mp.MorvalenEngine(**kwargs)


def test_constructor_messages_and_keywords():
    with pytest.raises(ValueError, match="^MorvalenEngine: dim must be > 0$"):
        mp.MorvalenEngine(0)
    with pytest.raises(ValueError, match="^HNSWIndex: M must be >= 2$"):
        mp.MorvalenEngine(4, hnsw_M=1)
    e = mp.MorvalenEngine(dim=1, hnsw_M=4, ef_construction=10, max_elements=0)
    assert e.ingest("", [2.5]) == 0  # max_elements is a reservation, not a limit
    assert e.ingest("", [-1.0]) == 1


def test_huge_reservation_is_a_python_error_not_a_crash():
    with pytest.raises((MemoryError, ValueError)):
        mp.MorvalenEngine(1 << 20, max_elements=1 << 40)


# ------------------------------------------------------------------ argument kinds

def gen4():
    yield from (1.0, 2.0, 3.0, 4.0)


@pytest.mark.parametrize("embedding", [
    [1, 2, 3, 4], (1.0, 2.0, 3.0, 4.0), range(4), gen4(), {1.0, 2.0, 3.0, 4.0},
    {1: 0, 2: 0, 3: 0, 4: 0}.keys(), map(float, "1234"), frozenset({1.0, 2.0, 3.0, 4.0}),
    {"a": 1, "b": 2, "c": 3, "d": 4}.values(),
    array.array("f", [1, 2, 3, 4]), array.array("d", [1, 2, 3, 4]), array.array("i", [1, 2, 3, 4]),
    np.arange(4, dtype=np.float32), np.arange(4, dtype=np.float64), np.arange(8.0)[::2],
    np.arange(4, dtype=np.int64), [np.float32(1), True, 3, 4.5],
])
def test_accepted_float_vectors(engine4, embedding):
    assert engine4.ingest("", embedding) == 0


@pytest.mark.parametrize("embedding", ["abcd", b"abcd", [1, 2, "x", 4], None, 5, [[1, 2, 3, 4]]])
def test_refused_float_vectors(engine4, embedding):
    with pytest.raises(TypeError):
        engine4.ingest("", embedding)
    assert engine4.size == 0


def test_buffer_fast_path_gives_exactly_the_sequence_values():
    rng = np.random.default_rng(7)
    vals = rng.standard_normal(4) * 1e3
    results = []
    for form in (list(vals), np.asarray(vals), np.asarray(vals, dtype=np.float32), array.array("d", vals)):
        e = mp.MorvalenEngine(4, max_elements=4)
        e.ingest("", form)
        results.append(e.query(list(vals), "")[0][1])
    assert len(set(results)) == 1


@pytest.mark.parametrize("text", ["caf\u00e9 text", b"bytes text", bytearray(b"bytearray text")])
def test_strings_accept_str_bytes_and_bytearray(engine4, text):
    gid = engine4.ingest(text, [], metadata=text)
    meta = engine4.get_node(gid).metadata
    assert meta == (text if isinstance(text, str) else bytes(text).decode())
    assert engine4.query([], "text") == [(0, ONE_61)]


@pytest.mark.parametrize("call", [
    lambda e: e.ingest(None, []),
    lambda e: e.ingest(3, []),
    lambda e: e.ingest("\ud800", []),
    lambda e: e.ingest("", [], metadata=pathlib.Path("x")),
    lambda e: e.ingest("", [], modality=1),
    lambda e: e.ingest("", [], modality=mp.EdgeType.RELATES_TO),
    lambda e: e.ingest("", [], "", mp.Modality.TEXT, 5),
    lambda e: e.ingest("", [], text=""),
    lambda e: e.ingest(""),
    lambda e: e.ingest("", [], metadat=""),
    lambda e: e.get_node(2**32),
    lambda e: e.get_node(-1),
    lambda e: e.get_node(0.0),
    lambda e: e.add_edge(-1, 0, mp.EXPLAINS),
    lambda e: e.query([], "", top_k=1.0),
    lambda e: e.query([], "", search_ef=-1),
    lambda e: e.save_to_file(pathlib.Path("x")),
])
def test_refused_arguments_raise_type_error_and_change_nothing(engine4, call):
    engine4.ingest("keep", [])
    with pytest.raises(TypeError):
        call(engine4)
    assert engine4.size == 1


def test_none_for_an_enumeration_is_refused_and_changes_nothing(engine4):
    engine4.ingest("", [])
    for call in (lambda: engine4.ingest("", [], "", None), lambda: engine4.add_edge(0, 0, None)):
        with pytest.raises(TypeError):
            call()
    assert engine4.size == 1
    assert engine4.query([], "x") == []


def test_integer_rule_accepts_index_objects_and_truncating_numbers(engine4):
    class Num:
        def __int__(self):
            return 0

        def __index__(self):
            return 0

    engine4.ingest("", [])
    assert engine4.get_node(np.uint32(0)).global_id == 0
    assert engine4.get_node(Num()).global_id == 0
    assert engine4.get_node(False).global_id == 0


# ------------------------------------------------------------------ ingest, edges, records

def test_ingest_errors_leave_the_engine_unchanged(engine4):
    with pytest.raises(ValueError) as info:
        engine4.ingest("", [1, 2, 3])
    assert str(info.value) == f"MorvalenEngine::ingest {DASH} embedding size 3 does not match engine dim 4"
    for bad, idx in (([1, 2, 3, float("nan")], 3), ([float("inf"), 0, 0, 0], 0), ([0, 1e39, 0, 0], 1)):
        with pytest.raises(ValueError) as info:
            engine4.ingest("text", bad)
        assert str(info.value) == (
            f"MorvalenEngine::ingest {DASH} embedding contains a non-finite value at index {idx}")
    assert engine4.size == 0
    assert engine4.query([], "text") == []
    assert engine4.ingest("", [1, 2, 3, 4]) == 0  # the refused calls consumed no id


def test_routing_by_content():
    e = mp.MorvalenEngine(2, max_elements=8)
    e.ingest("alpha", [])            # 0 keyword only
    e.ingest("", [1.0, 0.0])         # 1 vector only
    e.ingest("alpha", [0.0, 1.0])    # 2 both
    e.ingest("", [])                 # 3 neither
    e.ingest("   ", [])              # 4 a text without terms
    assert sorted(g for g, _ in e.query([], "alpha")) == [0, 2]
    assert sorted(g for g, _ in e.query([1.0, 0.0], "", search_ef=10)) == [1, 2]
    assert e.get_node(3).global_id == 3 and len(e) == 5


def test_add_edge_messages(engine4):
    with pytest.raises(IndexError, match=f"^MorvalenEngine::add_edge {DASH} source_id 0 not yet ingested$"):
        engine4.add_edge(0, 0, mp.EXPLAINS)
    for _ in range(3):
        engine4.ingest("", [])
    with pytest.raises(IndexError, match=f"^MorvalenEngine::add_edge {DASH} source_id 7 not yet ingested$"):
        engine4.add_edge(7, 9, mp.EXPLAINS)
    with pytest.raises(IndexError, match=f"^MorvalenEngine::add_edge {DASH} target_id 5 not yet ingested$"):
        engine4.add_edge(0, 5, mp.EdgeType.EXPLAINS)
    engine4.add_edge(1, 1, mp.DEPICTS)
    engine4.add_edge(0, 2, edge_type=mp.RELATES_TO)


def test_get_node_records_and_messages():
    e = mp.MorvalenEngine(4, max_elements=8)
    e.ingest("", [], metadata='{"a": 1}')
    e.ingest("", [], modality=mp.Modality.IMAGE)
    e.ingest("", [], "", mp.Modality(9))
    e.ingest("", [], b"\xff\xfe")
    n0, n1, n2, n3 = (e.get_node(i) for i in range(4))
    assert (n0.global_id, n0.modality, n0.metadata) == (0, mp.TEXT, '{"a": 1}')
    assert repr(n0) == "<NodeData gid=0 type=TEXT>" and repr(n1) == "<NodeData gid=1 type=IMAGE>"
    assert repr(n2) == "<NodeData gid=2 type=UNKNOWN>" and n2.modality.value == 9
    with pytest.raises(UnicodeDecodeError):
        n3.metadata
    assert repr(n3) == "<NodeData gid=3 type=TEXT>"
    assert e.get_node(1) is not e.get_node(1)
    assert n1.modality == mp.IMAGE and n1.modality is not mp.IMAGE
    with pytest.raises(AttributeError):
        n0.global_id = 3
    with pytest.raises(AttributeError):
        n0.other = 1
    with pytest.raises(TypeError):
        pickle_dumps(n0)
    with pytest.raises(IndexError) as info:
        e.get_node(4)
    assert str(info.value) == f"GlobalRegistry::get_node {DASH} id 4 out of range (size=4)."


def pickle_dumps(obj):
    import pickle

    return pickle.dumps(obj)


def test_get_node_copy_outlives_ingests_loads_and_the_engine(tmp_path):
    other = mp.MorvalenEngine(3, max_elements=4)
    other.ingest("other", [], metadata="theirs", modality=mp.IMAGE)
    other.save_to_file(str(tmp_path / "other.snap"))
    e = mp.MorvalenEngine(4, max_elements=4)
    e.ingest("mine", [], metadata="mine")
    node = e.get_node(0)
    for i in range(200):
        e.ingest(f"more {i}", [], metadata="x" * i)
    e.load_from_file(str(tmp_path / "other.snap"))
    del e
    assert (node.global_id, node.modality, node.metadata, repr(node)) == (
        0, mp.TEXT, "mine", "<NodeData gid=0 type=TEXT>")


# ------------------------------------------------------------------ fused query

def test_worked_example(worked_example):
    assert worked_example.query([1.0, 0.0], "solar", top_k=10) == [(0, ONE_61), (1, ONE_61), (2, GRAPH)]
    res = worked_example.query([1.0, 0.0], "")
    assert res == [(1, 0.016393441706895828), (2, GRAPH)]
    assert type(res[0]) is tuple


def test_query_early_exits_and_errors(engine4, worked_example):
    assert engine4.query([], "") == []
    assert engine4.query([1, 2, 3], "text") == []  # empty engine: no length check
    assert worked_example.query([], "") == []
    with pytest.raises(ValueError) as info:
        worked_example.query([1.0, 0.0, 0.0], "solar")
    assert str(info.value) == f"MorvalenEngine::query {DASH} query_vec size 3 does not match engine dim 2"
    with pytest.raises(ValueError, match="non-finite value at index 1"):
        worked_example.query([1.0, float("nan")], "")
    assert worked_example.query([1.0, 0.0], "solar", top_k=0) == []
    assert worked_example.query([1.0, 0.0], "solar", top_k=2**64 - 1) == [(0, ONE_61), (1, ONE_61), (2, GRAPH)]


def test_rank_terms_ties_and_truncation():
    e = mp.MorvalenEngine(2, max_elements=8)
    for i in range(5):  # identical texts tie in BM25 and are ranked by id
        e.ingest("wind power", [1.0, float(i)])
    both = e.query([1.0, 0.0], "wind", top_k=5)
    assert [g for g, _ in both][0] == 0
    assert both[0][1] == F32(F32(1 / 61) + F32(1 / 61))  # first in both lists: 2/61 in floats
    assert len(e.query([], "wind", top_k=3)) == 3
    scores = [s for _, s in e.query([], "wind", top_k=5)]
    assert scores == [F32(1.0 / (p + 61.0)) for p in range(5)]


def test_search_ef_caps_the_vector_list():
    e = mp.MorvalenEngine(2, max_elements=32)
    for i in range(20):
        e.ingest("", [1.0, i / 20])
    assert len(e.query([1.0, 0.0], "", top_k=10, search_ef=3)) == 3
    assert len(e.query([1.0, 0.0], "", top_k=10, search_ef=0)) == 1
    assert len(e.query([1.0, 0.0], "", top_k=10)) == 10


def test_graph_signal_is_one_hop_along_edge_direction_and_never_for_seeds():
    e = mp.MorvalenEngine(2, max_elements=8)
    e.ingest("apple", [])   # 0 seed
    e.ingest("banana", [])  # 1
    e.ingest("cherry", [])  # 2
    e.ingest("apple pie", [])  # 3 seed
    e.add_edge(0, 1, mp.RELATES_TO)   # 1 joins as a neighbour of 0
    e.add_edge(1, 2, mp.RELATES_TO)   # two hops from 0: never joins
    e.add_edge(0, 3, mp.EXPLAINS)     # 3 is a seed: keeps its rank term only
    e.add_edge(2, 0, mp.DEPICTS)      # points at a seed from a non-seed: irrelevant
    res = dict(e.query([], "apple"))
    assert set(res) == {0, 1, 3}
    assert res[1] == GRAPH
    assert res[3] == F32(1 / 62)
    assert dict(e.query([], "banana")) == {1: ONE_61, 2: GRAPH}
    assert dict(e.query([], "cherry")) == {2: ONE_61, 0: GRAPH}


def test_hit_at_rank_62_ties_with_a_neighbour_and_the_smaller_id_leads():
    e = mp.MorvalenEngine(2, max_elements=128)
    for i in range(62):
        e.ingest("term", [])           # ids 0..61, BM25 ties ranked by id
    extra = e.ingest("", [])           # 62, reachable only as a neighbour of 0
    e.add_edge(0, extra, mp.RELATES_TO)
    res = e.query([], "term", top_k=100)
    assert res[-2:] == [(61, GRAPH), (62, GRAPH)]


# ------------------------------------------------------------------ docstrings

def test_docstrings():
    doc = mp.MorvalenEngine.__doc__
    assert doc.startswith("\nUnified Morvalen retrieval engine.\n\nOwns a GlobalRegistry")
    assert doc.endswith("Default 1_000_000.\n        ")
    assert mp.MorvalenEngine.size.__doc__ == "Number of chunks currently ingested."
    ingest = mp.MorvalenEngine.ingest.__doc__
    assert ingest.startswith("ingest(self: morvalen_py.MorvalenEngine, text: str")
    assert "modality: morvalen_py.Modality = Modality.TEXT" in ingest
    assert ingest.rstrip("\n").endswith(
        "\nRaises:\n    ValueError: If embedding is non-empty but its size != dim.\n             ")
    assert "-> list[tuple[int, float]]" in mp.MorvalenEngine.query.__doc__
    assert "-> morvalen_py.NodeData" in mp.MorvalenEngine.get_node.__doc__
    assert f"single read {DASH} much faster" in mp.MorvalenEngine.load_from_file.__doc__
    for name in ("ingest", "add_edge", "query", "get_node", "save_to_file", "load_from_file"):
        assert getattr(mp.MorvalenEngine, name).__doc__.rstrip("\n").endswith("\n             ")
