"""The LlamaIndex store through the framework's own index and retriever: insert, query with and
without filters, delete a source document, persist and reload (mock embedding, no model)."""

import pytest

pytest.importorskip("llama_index.core")

from llama_index.core import StorageContext, VectorStoreIndex  # noqa: E402
from llama_index.core.embeddings import MockEmbedding  # noqa: E402
from llama_index.core.schema import NodeRelationship, RelatedNodeInfo, TextNode  # noqa: E402
from llama_index.core.vector_stores.types import (  # noqa: E402
    FilterCondition,
    FilterOperator,
    MetadataFilter,
    MetadataFilters,
    VectorStoreQuery,
)

import morvalen  # noqa: E402
from morvalen.integrations.llamaindex import MorvalenVectorStore  # noqa: E402

# (node id, source document, text, metadata)
NODES = [
    ("n1", "heater", "descale the water heater with vinegar", {"product": "heater", "page": 1, "tags": ["care"]}),
    ("n2", "heater", "the heater thermostat sets the water temperature", {"product": "heater", "page": 2}),
    ("n3", "kettle", "descale the kettle every month", {"product": "kettle", "page": 1, "tags": ["care", "monthly"]}),
    ("n4", "kettle", "the kettle switches off when the water boils", {"product": "kettle", "page": 2}),
    ("n5", "toaster", "empty the toaster crumb tray", {"product": "toaster", "page": 1, "author": "Ann Lee"}),
]


def nodes():
    return [
        TextNode(id_=nid, text=text, metadata=meta, relationships={NodeRelationship.SOURCE: RelatedNodeInfo(node_id=doc)})
        for nid, doc, text, meta in NODES
    ]


def embed():
    return MockEmbedding(embed_dim=8)


@pytest.fixture
def index():
    store = MorvalenVectorStore()
    return VectorStoreIndex(nodes(), storage_context=StorageContext.from_defaults(vector_store=store), embed_model=embed())


def retrieved(index, question="descale", **kwargs):
    return sorted(n.node.node_id for n in index.as_retriever(similarity_top_k=10, **kwargs).retrieve(question))


def f(key, value, op=FilterOperator.EQ):
    return MetadataFilter(key=key, value=value, operator=op)


FILTERS = [
    (MetadataFilters(filters=[f("product", "kettle")]), ["n3", "n4"]),
    (MetadataFilters(filters=[f("page", 1, FilterOperator.GT)]), ["n2", "n4"]),
    (MetadataFilters(filters=[f("product", ["heater", "toaster"], FilterOperator.IN)]), ["n1", "n2", "n5"]),
    (MetadataFilters(filters=[f("product", ["heater", "toaster"], FilterOperator.NIN)]), ["n3", "n4"]),
    (MetadataFilters(filters=[f("tags", "monthly", FilterOperator.CONTAINS)]), ["n3"]),
    (MetadataFilters(filters=[f("tags", ["care"], FilterOperator.ANY)]), ["n1", "n3"]),
    (MetadataFilters(filters=[f("tags", ["care", "monthly"], FilterOperator.ALL)]), ["n3"]),
    (MetadataFilters(filters=[f("author", "lee", FilterOperator.TEXT_MATCH_INSENSITIVE)]), ["n5"]),
    (MetadataFilters(filters=[f("tags", None, FilterOperator.IS_EMPTY)]), ["n2", "n4", "n5"]),
    (MetadataFilters(filters=[f("product", "kettle"), f("page", 1)], condition=FilterCondition.OR), ["n1", "n3", "n4", "n5"]),
    (MetadataFilters(filters=[f("product", "kettle"), f("page", 1)], condition=FilterCondition.AND), ["n3"]),
    (MetadataFilters(filters=[f("product", "kettle")], condition=FilterCondition.NOT), ["n1", "n2", "n5"]),
    (MetadataFilters(filters=[f("page", 2), MetadataFilters(filters=[f("product", "heater"), f("product", "toaster")],
                                                           condition=FilterCondition.OR)]), ["n2"]),
]


def test_index_round_trip_insert_filter_delete_persist(index, tmp_path):
    assert retrieved(index) == ["n1", "n2", "n3", "n4", "n5"]
    for filters, expected in FILTERS:
        assert retrieved(index, filters=filters) == expected, filters
    index.insert_nodes([TextNode(id_="n6", text="descale the coffee machine", metadata={"product": "coffee"},
                                 relationships={NodeRelationship.SOURCE: RelatedNodeInfo(node_id="coffee")})])
    index.delete_ref_doc("kettle")
    assert retrieved(index) == ["n1", "n2", "n5", "n6"]
    # Text, metadata and the source document come back with each node.
    node = index.as_retriever(similarity_top_k=1, filters=MetadataFilters(filters=[f("page", 2)])).retrieve("x")[0].node
    assert (node.node_id, node.text, node.metadata, node.ref_doc_id) == ("n2", NODES[1][2], NODES[1][3], "heater")

    index.storage_context.persist(persist_dir=str(tmp_path))
    again = VectorStoreIndex.from_vector_store(MorvalenVectorStore.from_persist_dir(tmp_path), embed_model=embed())
    assert retrieved(again) == ["n1", "n2", "n5", "n6"]
    assert retrieved(again, filters=FILTERS[2][0]) == ["n1", "n2", "n5"]
    again.delete_ref_doc("heater")
    assert retrieved(again) == ["n5", "n6"]


async def test_hybrid_and_keyword_modes_rank_by_the_query_text(index):
    store = index.vector_store
    store.add_edges(["n3"], ["n4"], morvalen.EdgeType.RELATES_TO)
    # The mock embedding gives every text the same vector, so the vector list's order is
    # arbitrary: with the keyword list weighed far above it, the words decide.
    hybrid = index.as_retriever(similarity_top_k=3, vector_store_query_mode="hybrid", alpha=0.1)
    hits = await hybrid.aretrieve("kettle descale")
    assert hits[0].node.node_id == "n3"
    keyword = store.query(VectorStoreQuery(query_str="crumb tray", similarity_top_k=3, mode="text_search"))
    assert keyword.ids == ["n5"] and keyword.similarities[0] > 0
    # Keyword and graph: the neighbours of the keyword hits join, a filter holds for both.
    graph = store.query(VectorStoreQuery(query_str="descale kettle", similarity_top_k=5, mode="hybrid", alpha=0.0))
    assert "n4" in graph.ids
    filtered = store.query(VectorStoreQuery(query_str="descale", similarity_top_k=5, mode="hybrid", alpha=0.0,
                                            filters=MetadataFilters(filters=[f("product", "heater")])))
    assert filtered.ids == ["n1"]


def test_store_level_node_access_and_bad_queries():
    store = MorvalenVectorStore()
    store.add([n.model_copy(update={"embedding": [float(i + 1), 1.0, 0.0]}) for i, n in enumerate(nodes())])
    assert [n.node_id for n in store.get_nodes(["n4", "n1", "zz"])] == ["n4", "n1"]
    assert [n.node_id for n in store.get_nodes(filters=MetadataFilters(filters=[f("page", 2)]))] == ["n2", "n4"]
    store.delete_nodes(filters=MetadataFilters(filters=[f("product", "kettle")]))
    assert [n.node_id for n in store.get_nodes()] == ["n1", "n2", "n5"]
    nearest = store.query(VectorStoreQuery(query_embedding=[1.0, 1.0, 0.0], similarity_top_k=2))
    assert nearest.ids == ["n1", "n2"] and nearest.similarities[0] == pytest.approx(1.0)
    with pytest.raises(ValueError, match="'mmr' is not supported"):
        store.query(VectorStoreQuery(query_embedding=[1.0, 0.0, 0.0], mode="mmr"))
    with pytest.raises(ValueError, match="needs query_embedding"):
        store.query(VectorStoreQuery(query_str="x"))
    store.clear()
    assert store.get_nodes() == []
