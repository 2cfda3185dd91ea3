"""The module itself and its value types: import, docstring, enumerations, NodeData."""

import pickle

import pytest

import morvalen_py as mp

ENUMS = [
    (mp.Modality, ["TEXT", "IMAGE"], "Chunk modality. TEXT for text documents, IMAGE for image embeddings."),
    (mp.EdgeType, ["RELATES_TO", "EXPLAINS", "DEPICTS"], "Directed edge semantics in the KnowledgeGraph."),
]


def test_module_docstring():
    assert mp.__doc__ == (
        "MorvalenRAG \u2014 Phase 5 Python bindings.\n"
        "Unified multi-modal RAG engine: HNSW vector search, BM25 keyword retrieval, and "
        "Knowledge-Graph context expansion fused via RRF."
    )


def test_registration_order():
    names = [n for n in vars(mp) if not n.startswith("__")]
    assert names == ["Modality", "TEXT", "IMAGE", "EdgeType", "RELATES_TO", "EXPLAINS", "DEPICTS",
                     "NodeData", "MorvalenEngine"]


@pytest.mark.parametrize("cls, names, doc", ENUMS)
def test_enum_members_docs_and_values(cls, names, doc):
    assert list(cls.__members__) == names
    assert cls.__doc__ == doc + "\n\nMembers:" + "".join("\n\n  " + n for n in names)
    for value, name in enumerate(names):
        member = getattr(cls, name)
        assert getattr(mp, name) is member  # exported into the module
        assert member.value == value == int(member) == member.__index__() == hash(member)
        assert member.name == name
        assert repr(member) == f"<{cls.__name__}.{name}: {value}>"
        assert str(member) == f"{cls.__name__}.{name}"
        assert cls(value) == member and cls(value) is not member
        assert pickle.loads(pickle.dumps(member)) == member
    assert not isinstance(cls(0), int)


def test_enum_equality_only_within_a_class():
    assert mp.Modality.TEXT != 0 and not (mp.Modality.TEXT == 0)
    assert mp.Modality.TEXT != mp.EdgeType.RELATES_TO
    assert mp.Modality.TEXT != None  # noqa: E711
    assert mp.Modality(mp.EdgeType.EXPLAINS) == mp.Modality.IMAGE
    assert mp.DEPICTS.value == 2 and mp.IMAGE is mp.Modality.IMAGE


@pytest.mark.parametrize("op", [
    lambda a, b: a < b, lambda a, b: a >= b, lambda a, b: a & b, lambda a, b: a | b,
    lambda a, b: a ^ b, lambda a, b: ~a,
])
def test_enum_ordering_and_bitwise_operators_raise(op):
    with pytest.raises(TypeError):
        op(mp.Modality.IMAGE, mp.Modality.TEXT)


def test_enum_construction_range():
    odd = mp.Modality(5)
    assert odd.name == "???" and repr(odd) == "<Modality.???: 5>"
    assert mp.EdgeType(255).value == 255
    assert mp.Modality(True) == mp.Modality.IMAGE
    for bad in (256, -1, 1.0, "1", None):
        with pytest.raises(TypeError):
            mp.Modality(bad)


def test_node_data_has_no_constructor():
    with pytest.raises(TypeError, match=r"morvalen_py\.NodeData: No constructor defined!"):
        mp.NodeData()
    assert mp.NodeData.__doc__ == "Read-only view of a chunk stored in the GlobalRegistry."
    assert mp.NodeData.global_id.__doc__ == "Dense 0-based identifier."
    assert mp.NodeData.modality.__doc__ == "Chunk modality (Modality.TEXT or Modality.IMAGE)."
    assert mp.NodeData.metadata.__doc__ == "Arbitrary metadata string (typically JSON)."


def test_reimport_after_removal_gives_the_same_classes():
    import importlib
    import sys

    engine_cls = mp.MorvalenEngine
    del sys.modules["morvalen_py"]
    again = importlib.import_module("morvalen_py")
    assert again.MorvalenEngine is engine_cls
