"""A LlamaIndex vector store over ``morvalen.Engine``.

Needs ``llama-index-core`` (``pip install "morvalen-py[llamaindex]"``)::

    from llama_index.core import StorageContext, VectorStoreIndex
    from morvalen.integrations.llamaindex import MorvalenVectorStore

    store = MorvalenVectorStore()
    index = VectorStoreIndex.from_documents(docs, storage_context=StorageContext.from_defaults(vector_store=store))
    index.as_retriever(similarity_top_k=4, filters=MetadataFilters(...)).retrieve("question")
    index.storage_context.persist("kb/")
    store = MorvalenVectorStore.from_persist_dir("kb/")
    index = VectorStoreIndex.from_vector_store(store)

The store keeps each node's text, metadata and relationships (as LlamaIndex serialises a node)
and answers queries in three modes: ``default`` (vector search; similarity = 1 - cosine
distance), ``text_search`` / ``sparse`` (BM25 on the query string), and ``hybrid`` (the
engine's fused query of vector, keyword and graph signals; ``alpha`` weighs the vector list
against the keyword list, ``graph_weight`` the graph step).
"""

from __future__ import annotations

import asyncio
import os
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import Any

import numpy as np
from llama_index.core.bridge.pydantic import PrivateAttr
from llama_index.core.schema import BaseNode, MetadataMode
from llama_index.core.vector_stores.types import (
    BasePydanticVectorStore,
    FilterCondition,
    FilterOperator,
    MetadataFilter,
    MetadataFilters,
    VectorStoreQuery,
    VectorStoreQueryMode,
    VectorStoreQueryResult,
)
from llama_index.core.vector_stores.utils import metadata_dict_to_node, node_to_metadata_dict

from morvalen import EdgeType
from morvalen.integrations.documents import Analyser, DocumentStore, Record

__all__ = ["MorvalenVectorStore", "compile_metadata_filters"]

_DEFAULT_NAMESPACE = "default"
_PERSIST_NAME = "vector_store.json"


class MorvalenVectorStore(BasePydanticVectorStore):
    """A LlamaIndex vector store whose nodes live in a ``morvalen.Engine``.

    Args:
        analyse: optional analysis of texts for the keyword index (stemming, stop words).
        engine_options: ``morvalen.Engine`` settings (``graph`` defaults to ``"diverse"``); the
            engine is made on the first add, with the dimension of the first embeddings.
        ef: the vector search's candidate pool.
        graph_weight: weight of the graph signal in ``hybrid`` queries.
        rrf_k: the fusion constant of ``hybrid`` queries.
    """

    stores_text: bool = True
    flat_metadata: bool = False
    ef: int = 50
    graph_weight: float = 1.0
    rrf_k: float = 60.0

    _documents: DocumentStore = PrivateAttr()

    def __init__(
        self,
        analyse: Analyser | None = None,
        engine_options: dict[str, Any] | None = None,
        documents: DocumentStore | None = None,
        **kwargs: Any,
    ) -> None:
        super().__init__(**kwargs)
        self._documents = documents if documents is not None else DocumentStore(analyse, engine_options)

    @classmethod
    def class_name(cls) -> str:
        return "MorvalenVectorStore"

    @property
    def client(self) -> DocumentStore:
        """The document layer (its ``engine`` is the ``morvalen.Engine``)."""
        return self._documents

    # ------------------------------------------------------------------------------ writers

    def add(self, nodes: Sequence[BaseNode], **add_kwargs: Any) -> list[str]:
        """Adds nodes with their embeddings; a node id already held is replaced."""
        if not nodes:
            return []
        vectors = []
        for node in nodes:
            embedding = node.get_embedding()  # raises when the node has none
            vectors.append(embedding)
        texts = [node.get_content(metadata_mode=MetadataMode.NONE) for node in nodes]
        metadatas = [node_to_metadata_dict(node, remove_text=True, flat_metadata=self.flat_metadata) for node in nodes]
        return self._documents.add(np.asarray(vectors, np.float32), texts, metadatas, [n.node_id for n in nodes])

    def delete(self, ref_doc_id: str, **delete_kwargs: Any) -> None:
        """Deletes every node of the source document ref_doc_id."""
        self._documents.delete([r.id for r in self._documents.records() if r.metadata.get("ref_doc_id") == ref_doc_id])

    def delete_nodes(
        self, node_ids: list[str] | None = None, filters: MetadataFilters | None = None, **delete_kwargs: Any
    ) -> None:
        """Deletes the nodes that are among node_ids (when given) and match filters (when given)."""
        self._documents.delete([r.id for r in self._select(node_ids, filters)])

    def clear(self) -> None:
        self._documents.delete(None)

    def add_edges(self, source_ids: Sequence[str], target_ids: Sequence[str], edge_type: EdgeType = EdgeType.RELATES_TO) -> None:
        """Typed edges between nodes by their ids, followed by the graph step of hybrid queries."""
        self._documents.add_edges(source_ids, target_ids, edge_type)

    # ------------------------------------------------------------------------------ readers

    def get_nodes(self, node_ids: list[str] | None = None, filters: MetadataFilters | None = None) -> list[BaseNode]:
        return [self._node(r) for r in self._select(node_ids, filters)]

    def _select(self, node_ids: list[str] | None, filters: MetadataFilters | None) -> list[Record]:
        records = self._documents.get(node_ids) if node_ids is not None else self._documents.records()
        test = compile_metadata_filters(filters)
        return [r for r in records if test is None or test(r)]

    @staticmethod
    def _node(record: Record) -> BaseNode:
        return metadata_dict_to_node(record.metadata, text=record.text)

    def query(self, query: VectorStoreQuery, **kwargs: Any) -> VectorStoreQueryResult:
        # The index's retriever passes empty lists for "no restriction".
        predicate = _restrict(compile_metadata_filters(query.filters), query.node_ids or None, query.doc_ids or None)
        k = query.similarity_top_k
        mode = VectorStoreQueryMode(query.mode)  # a dataclass field: may hold the plain string
        if mode in (VectorStoreQueryMode.TEXT_SEARCH, VectorStoreQueryMode.SPARSE):
            if not query.query_str:
                raise ValueError(f"a {mode.value} query needs query_str")
            hits = self._documents.search_text([query.query_str], query.sparse_top_k or k, predicate)[0]
            return self._result([(h.record, h.score) for h in hits])
        if mode == VectorStoreQueryMode.HYBRID:
            alpha = 0.5 if query.alpha is None else float(query.alpha)
            vector = None if query.query_embedding is None else [query.query_embedding]
            texts = None if not query.query_str else [query.query_str]
            fused = self._documents.query(
                vector, texts, query.hybrid_top_k or k, self.ef, (alpha, 1.0 - alpha, self.graph_weight),
                self.rrf_k, predicate,
            )[0]
            return self._result([(h.record, h.score) for h in fused])
        if mode != VectorStoreQueryMode.DEFAULT:
            raise ValueError(f"query mode {mode.value!r} is not supported (default, text_search, sparse, hybrid)")
        if query.query_embedding is None:
            raise ValueError("a default (vector) query needs query_embedding")
        hits = self._documents.search(np.asarray(query.query_embedding, np.float32), k, self.ef, predicate)[0]
        return self._result([(h.record, 1.0 - h.score) for h in hits])

    # The async calls run the engine's work on a worker thread, off the event loop.

    async def async_add(self, nodes: Sequence[BaseNode], **kwargs: Any) -> list[str]:
        return await asyncio.to_thread(self.add, nodes, **kwargs)

    async def adelete(self, ref_doc_id: str, **delete_kwargs: Any) -> None:
        await asyncio.to_thread(self.delete, ref_doc_id, **delete_kwargs)

    async def aquery(self, query: VectorStoreQuery, **kwargs: Any) -> VectorStoreQueryResult:
        return await asyncio.to_thread(self.query, query, **kwargs)

    def _result(self, scored: list[tuple[Record, float]]) -> VectorStoreQueryResult:
        return VectorStoreQueryResult(
            nodes=[self._node(r) for r, _ in scored], similarities=[s for _, s in scored], ids=[r.id for r, _ in scored]
        )

    # --------------------------------------------------------------------------- persistence

    def persist(self, persist_path: str, fs: Any = None) -> None:
        """Saves the store into the folder persist_path names without its suffix (for the
        index's ``storage_context.persist(dir)``: ``dir/default__vector_store``)."""
        if fs is not None and getattr(fs, "protocol", "file") not in ("file", ("file", "local")):
            raise ValueError("the store is saved to the local file system only")
        self._documents.save(_folder(persist_path))

    @classmethod
    def from_persist_path(
        cls, persist_path: str, analyse: Analyser | None = None, engine_options: dict[str, Any] | None = None, **kwargs: Any
    ) -> MorvalenVectorStore:
        """The store ``persist(persist_path)`` saved."""
        return cls(documents=DocumentStore.load(_folder(persist_path), analyse, engine_options), **kwargs)

    @classmethod
    def from_persist_dir(
        cls, persist_dir: str | os.PathLike[str], namespace: str = _DEFAULT_NAMESPACE, **kwargs: Any
    ) -> MorvalenVectorStore:
        """The store that ``storage_context.persist(persist_dir)`` saved."""
        return cls.from_persist_path(os.path.join(persist_dir, f"{namespace}__{_PERSIST_NAME}"), **kwargs)


def _restrict(
    predicate: Callable[[Record], bool] | None, node_ids: list[str] | None, doc_ids: list[str] | None
) -> Callable[[Record], bool] | None:
    """The filter narrowed to the given node ids and source documents (each when given)."""
    if node_ids is None and doc_ids is None:
        return predicate
    nodes = None if node_ids is None else set(node_ids)
    docs = None if doc_ids is None else set(doc_ids)
    return lambda r: (
        (nodes is None or r.id in nodes)
        and (docs is None or r.metadata.get("ref_doc_id") in docs)
        and (predicate is None or predicate(r))
    )


def _folder(persist_path: str | os.PathLike[str]) -> Path:
    path = Path(persist_path)
    return path.with_suffix("") if path.suffix == ".json" else path


# ------------------------------------------------------------------------------ filters


def compile_metadata_filters(filters: MetadataFilters | None) -> Callable[[Record], bool] | None:
    """LlamaIndex ``MetadataFilters`` as a predicate over stored records, checked whole first.

    Raises:
        ValueError: an operator or condition this store does not know.
    """
    if filters is None or not filters.filters:
        return None
    test = _compile_filters(filters)
    return lambda record: test(record.metadata)


def _compile_filters(filters: MetadataFilters) -> Callable[[dict[str, Any]], bool]:
    parts = [_compile_filters(f) if isinstance(f, MetadataFilters) else _compile_filter(f) for f in filters.filters]
    condition = filters.condition or FilterCondition.AND
    if condition == FilterCondition.AND:
        return lambda m: all(p(m) for p in parts)
    if condition == FilterCondition.OR:
        return lambda m: any(p(m) for p in parts)
    if condition == FilterCondition.NOT:
        return lambda m: not all(p(m) for p in parts)
    raise ValueError(f"unknown filter condition {condition!r}")


_MISSING = object()


def _ordered(op: Callable[[Any, Any], bool]) -> Callable[[Any, Any], bool]:
    def check(value: Any, operand: Any) -> bool:
        if value is _MISSING or value is None:
            return False
        try:
            return bool(op(value, operand))
        except TypeError:
            return False

    return check


def _as_list(value: Any) -> list[Any]:
    return value if isinstance(value, list) else [value]


_OPERATORS: dict[FilterOperator, Callable[[Any, Any], bool]] = {
    FilterOperator.EQ: lambda v, o: v is not _MISSING and v == o,
    FilterOperator.NE: lambda v, o: v is _MISSING or v != o,
    FilterOperator.GT: _ordered(lambda v, o: v > o),
    FilterOperator.GTE: _ordered(lambda v, o: v >= o),
    FilterOperator.LT: _ordered(lambda v, o: v < o),
    FilterOperator.LTE: _ordered(lambda v, o: v <= o),
    FilterOperator.IN: lambda v, o: v is not _MISSING and any(x in _as_list(o) for x in _as_list(v)),
    FilterOperator.NIN: lambda v, o: v is _MISSING or not any(x in _as_list(o) for x in _as_list(v)),
    FilterOperator.ANY: lambda v, o: isinstance(v, list) and any(x in v for x in _as_list(o)),
    FilterOperator.ALL: lambda v, o: isinstance(v, list) and all(x in v for x in _as_list(o)),
    FilterOperator.CONTAINS: lambda v, o: isinstance(v, list) and o in v,
    FilterOperator.TEXT_MATCH: lambda v, o: isinstance(v, str) and isinstance(o, str) and o in v,
    FilterOperator.TEXT_MATCH_INSENSITIVE: lambda v, o: isinstance(v, str) and isinstance(o, str) and o.lower() in v.lower(),
    FilterOperator.IS_EMPTY: lambda v, o: v is _MISSING or v is None or v == [],
}


def _compile_filter(f: MetadataFilter) -> Callable[[dict[str, Any]], bool]:
    if f.operator not in _OPERATORS:
        raise ValueError(f"unknown filter operator {f.operator!r} on key {f.key!r}")
    check, key, operand = _OPERATORS[f.operator], f.key, f.value
    return lambda m: check(m.get(key, _MISSING), operand)
