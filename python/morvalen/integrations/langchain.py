"""A LangChain vector store and a hybrid retriever over ``morvalen.Engine``.

Needs ``langchain-core`` (``pip install "morvalen-py[langchain]"``)::

    from morvalen.integrations.langchain import MorvalenVectorStore

    store = MorvalenVectorStore(embeddings)                 # any LangChain Embeddings
    store.add_documents(docs)                               # ids: Document.id, ids=, or new UUIDs
    store.similarity_search("question", k=4, filter={"lang": "en"})
    retriever = store.as_retriever(search_kwargs={"k": 4})
    hybrid = store.as_hybrid_retriever(k=4, weights=(1.0, 2.0, 0.5))   # vector, keyword, graph
    store.save("kb/"); store = MorvalenVectorStore.load("kb/", embeddings)

Scores of ``similarity_search_with_score`` are cosine distances (0 = same direction, lower is
nearer); ``similarity_search_with_relevance_scores`` gives 1 - distance.
"""

from __future__ import annotations

import copy
import os
from collections.abc import Callable, Iterable, Mapping, Sequence
from typing import Any

import numpy as np
from langchain_core.callbacks import AsyncCallbackManagerForRetrieverRun, CallbackManagerForRetrieverRun
from langchain_core.documents import Document
from langchain_core.embeddings import Embeddings
from langchain_core.retrievers import BaseRetriever
from langchain_core.runnables.config import run_in_executor
from langchain_core.vectorstores import VectorStore
from langchain_core.vectorstores.utils import maximal_marginal_relevance
from pydantic import ConfigDict

from morvalen import EdgeType
from morvalen.integrations.documents import Analyser, DocumentStore, FusedHit, Hit, Record, compile_filter

__all__ = ["MorvalenVectorStore", "MorvalenHybridRetriever", "Filter"]

#: A metadata filter: a dict in the usual notation (see ``morvalen.integrations.documents.compile_filter``:
#: ``{"field": value}``, ``$eq``, ``$ne``, ``$gt``, ``$gte``, ``$lt``, ``$lte``, ``$in``, ``$nin``,
#: ``$exists``, ``$contains``, ``$and``, ``$or``, ``$not``), or a callable taking a ``Document``.
Filter = Mapping[str, Any] | Callable[[Document], bool]


def _document(record: Record, extra: Mapping[str, Any] | None = None) -> Document:
    metadata = copy.deepcopy(record.metadata)
    if extra:
        metadata.update(extra)
    return Document(id=record.id, page_content=record.text, metadata=metadata)


def _predicate(rule: Filter | None) -> Callable[[Record], bool] | None:
    if rule is not None and callable(rule):
        test = rule
        return lambda r: bool(test(_document(r)))
    return compile_filter(rule)


class MorvalenVectorStore(VectorStore):
    """A LangChain ``VectorStore`` whose documents live in a ``morvalen.Engine``: vector
    search on the engine's HNSW graph, keyword search on its BM25 index, and typed edges
    between documents for the hybrid retriever (``as_hybrid_retriever``).

    Args:
        embedding: the LangChain embedding model of documents and queries.
        analyse: optional analysis of texts for the keyword index (stemming, stop words),
            applied to documents and keyword queries alike; documents keep their own text.
        ef: the vector search's candidate pool (raised to k when smaller).
        engine_options: ``morvalen.Engine`` settings (``M``, ``ef_construction``, ``graph``
            (default ``"diverse"``), ``threads``, ``build``, ``analysis``); the engine is made
            on the first add, with the dimension of the first embeddings.

    Ids are the caller's strings (``Document.id`` or ``ids=``; a UUID when none is given);
    adding an id the store holds replaces that document. Metadata must be a JSON object
    (it is saved as JSON). Filters (``filter=`` on every search) are dicts in the usual
    notation or callables taking a ``Document``.
    """

    def __init__(
        self,
        embedding: Embeddings,
        *,
        analyse: Analyser | None = None,
        ef: int = 50,
        engine_options: Mapping[str, Any] | None = None,
        documents: DocumentStore | None = None,
    ) -> None:
        self.embedding = embedding
        self.ef = ef
        self.documents = documents if documents is not None else DocumentStore(analyse, engine_options)

    @property
    def embeddings(self) -> Embeddings:
        return self.embedding

    def __len__(self) -> int:
        """The number of documents held."""
        return len(self.documents)

    # ------------------------------------------------------------------------------ writers

    def add_texts(
        self,
        texts: Iterable[str],
        metadatas: list[dict[str, Any]] | None = None,
        *,
        ids: list[str] | None = None,
        **kwargs: Any,
    ) -> list[str]:
        """Embeds and adds texts; returns their ids. ``ids`` may hold None where a new UUID
        is wanted; an id already held is replaced."""
        texts = list(texts)
        self._check_counts(texts, metadatas, ids)
        vectors = self.embedding.embed_documents(texts) if texts else []
        return self.documents.add(np.asarray(vectors, np.float32).reshape(len(texts), -1), texts, metadatas, ids)

    async def aadd_texts(
        self,
        texts: Iterable[str],
        metadatas: list[dict[str, Any]] | None = None,
        *,
        ids: list[str] | None = None,
        **kwargs: Any,
    ) -> list[str]:
        texts = list(texts)
        self._check_counts(texts, metadatas, ids)
        vectors = await self.embedding.aembed_documents(texts) if texts else []
        rows = np.asarray(vectors, np.float32).reshape(len(texts), -1)
        return await run_in_executor(None, self.documents.add, rows, texts, metadatas, ids)

    @staticmethod
    def _check_counts(texts: list[str], metadatas: Sequence[Any] | None, ids: Sequence[Any] | None) -> None:
        if metadatas is not None and len(metadatas) != len(texts):
            raise ValueError(f"got {len(texts)} texts and {len(metadatas)} metadatas")
        if ids is not None and len(ids) != len(texts):
            raise ValueError(f"got {len(texts)} texts and {len(ids)} ids")

    def delete(self, ids: list[str] | None = None, **kwargs: Any) -> bool:
        """Deletes the documents of the given ids (ids not held are ignored; None deletes
        every document). Returns True."""
        self.documents.delete(ids)
        return True

    async def adelete(self, ids: list[str] | None = None, **kwargs: Any) -> bool:
        return await run_in_executor(None, self.delete, ids)

    def add_edges(
        self, source_ids: Sequence[str], target_ids: Sequence[str], edge_type: EdgeType = EdgeType.RELATES_TO
    ) -> None:
        """Typed edges source_ids[i] -> target_ids[i] between held documents, followed by the
        graph signal of the hybrid retriever. They stay when either end is replaced and go
        when either end is deleted.

        Raises:
            KeyError: an id the store does not hold (nothing is added).
        """
        self.documents.add_edges(source_ids, target_ids, edge_type)

    # ------------------------------------------------------------------------------ readers

    def get_by_ids(self, ids: Sequence[str], /) -> list[Document]:
        """The documents of the ids held, in the order asked, each once."""
        return [_document(r) for r in self.documents.get(ids)]

    async def aget_by_ids(self, ids: Sequence[str], /) -> list[Document]:
        return await run_in_executor(None, self.get_by_ids, ids)

    def similarity_search(
        self, query: str, k: int = 4, filter: Filter | None = None, **kwargs: Any
    ) -> list[Document]:
        return [doc for doc, _ in self.similarity_search_with_score(query, k, filter=filter, **kwargs)]

    def similarity_search_with_score(
        self, query: str, k: int = 4, filter: Filter | None = None, **kwargs: Any
    ) -> list[tuple[Document, float]]:
        """The k nearest documents with their cosine distances, nearest first."""
        return self.similarity_search_with_score_by_vector(self.embedding.embed_query(query), k, filter, **kwargs)

    def similarity_search_by_vector(
        self, embedding: list[float], k: int = 4, filter: Filter | None = None, **kwargs: Any
    ) -> list[Document]:
        return [doc for doc, _ in self.similarity_search_with_score_by_vector(embedding, k, filter, **kwargs)]

    def similarity_search_with_score_by_vector(
        self, embedding: Sequence[float], k: int = 4, filter: Filter | None = None, **kwargs: Any
    ) -> list[tuple[Document, float]]:
        hits = self._search(embedding, k, filter, kwargs.get("ef"))
        return [(_document(h.record), h.score) for h in hits]

    def _search(self, embedding: Sequence[float], k: int, filter: Filter | None, ef: int | None) -> list[Hit]:
        return self.documents.search(np.asarray(embedding, np.float32), k, ef or self.ef, _predicate(filter))[0]

    async def asimilarity_search(
        self, query: str, k: int = 4, filter: Filter | None = None, **kwargs: Any
    ) -> list[Document]:
        return [doc for doc, _ in await self.asimilarity_search_with_score(query, k, filter=filter, **kwargs)]

    async def asimilarity_search_with_score(
        self, query: str, k: int = 4, filter: Filter | None = None, **kwargs: Any
    ) -> list[tuple[Document, float]]:
        vector = await self.embedding.aembed_query(query)
        return await run_in_executor(None, self.similarity_search_with_score_by_vector, vector, k, filter, **kwargs)

    def _select_relevance_score_fn(self) -> Callable[[float], float]:
        return self._cosine_relevance_score_fn

    def max_marginal_relevance_search(
        self,
        query: str,
        k: int = 4,
        fetch_k: int = 20,
        lambda_mult: float = 0.5,
        filter: Filter | None = None,
        **kwargs: Any,
    ) -> list[Document]:
        return self.max_marginal_relevance_search_by_vector(
            self.embedding.embed_query(query), k, fetch_k, lambda_mult, filter, **kwargs
        )

    def max_marginal_relevance_search_by_vector(
        self,
        embedding: list[float],
        k: int = 4,
        fetch_k: int = 20,
        lambda_mult: float = 0.5,
        filter: Filter | None = None,
        **kwargs: Any,
    ) -> list[Document]:
        """k documents chosen among the fetch_k nearest, each the best balance of nearness
        to the query and distance from those already chosen (lambda_mult 1: nearness only)."""
        hits = self._search(embedding, max(fetch_k, k), filter, kwargs.get("ef"))
        if not hits:
            return []
        stored = self.documents.vectors([h.key for h in hits])
        chosen = maximal_marginal_relevance(np.asarray(embedding, np.float32), stored.tolist(), lambda_mult, k)
        return [_document(hits[i].record) for i in chosen]

    async def amax_marginal_relevance_search(
        self,
        query: str,
        k: int = 4,
        fetch_k: int = 20,
        lambda_mult: float = 0.5,
        filter: Filter | None = None,
        **kwargs: Any,
    ) -> list[Document]:
        vector = await self.embedding.aembed_query(query)
        return await run_in_executor(
            None, self.max_marginal_relevance_search_by_vector, vector, k, fetch_k, lambda_mult, filter, **kwargs
        )

    # ------------------------------------------------------------------------------ makers

    @classmethod
    def from_texts(
        cls,
        texts: list[str],
        embedding: Embeddings,
        metadatas: list[dict[str, Any]] | None = None,
        *,
        ids: list[str] | None = None,
        **kwargs: Any,
    ) -> MorvalenVectorStore:
        """A new store holding the texts; kwargs are the constructor's (``analyse``, ``ef``,
        ``engine_options``)."""
        store = cls(embedding, **kwargs)
        store.add_texts(texts, metadatas, ids=ids)
        return store

    def save(self, folder: str | os.PathLike[str]) -> None:
        """Writes the engine's snapshot and the documents' ids, metadata and edges into folder."""
        self.documents.save(folder)

    @classmethod
    def load(
        cls,
        folder: str | os.PathLike[str],
        embedding: Embeddings,
        *,
        analyse: Analyser | None = None,
        ef: int = 50,
        engine_options: Mapping[str, Any] | None = None,
    ) -> MorvalenVectorStore:
        """Opens a folder written by ``save``; ``analyse`` must be the one it was saved with."""
        return cls(embedding, ef=ef, documents=DocumentStore.load(folder, analyse, engine_options))

    def as_hybrid_retriever(self, **kwargs: Any) -> MorvalenHybridRetriever:
        """A ``MorvalenHybridRetriever`` over this store; kwargs are its fields (``k``,
        ``weights``, ``rrf_k``, ``ef``, ``filter``, ``signals_key``)."""
        return MorvalenHybridRetriever(store=self, **kwargs)


class MorvalenHybridRetriever(BaseRetriever):
    """The engine's fused query as a LangChain retriever: the question's embedding searches
    the vector index, its text the keyword index (BM25), the hits' one-hop graph neighbours
    join, and Reciprocal Rank Fusion ranks them: a hit at 0-based rank p of a list adds
    weight / (rrf_k + 1 + p), a neighbour graph weight / (2 (rrf_k + 1)); exactly
    ``morvalen.Engine.query``'s ranking and scores.

    Each ``Document``'s metadata gains, under ``signals_key``, what found it: ``score`` (the
    fused score), ``vector_rank`` / ``vector_distance``, ``keyword_rank`` / ``keyword_score``
    (None when that list did not hold it) and ``graph`` (True when it joined as a neighbour).
    ``invoke(question, filter=..., k=...)`` overrides the filter and k for one call.
    """

    model_config = ConfigDict(arbitrary_types_allowed=True)

    store: MorvalenVectorStore
    k: int = 4
    weights: tuple[float, float, float] = (1.0, 1.0, 1.0)
    rrf_k: float = 60.0
    ef: int = 50
    filter: Any = None
    signals_key: str = "retrieval"

    def _get_relevant_documents(
        self, query: str, *, run_manager: CallbackManagerForRetrieverRun, **kwargs: Any
    ) -> list[Document]:
        vector = self.store.embedding.embed_query(query) if self.weights[0] > 0 else None
        return self._fused(query, vector, **kwargs)

    async def _aget_relevant_documents(
        self, query: str, *, run_manager: AsyncCallbackManagerForRetrieverRun, **kwargs: Any
    ) -> list[Document]:
        vector = await self.store.embedding.aembed_query(query) if self.weights[0] > 0 else None
        return await run_in_executor(None, self._fused, query, vector, **kwargs)

    def _fused(self, query: str, vector: list[float] | None, **kwargs: Any) -> list[Document]:
        rule = kwargs.get("filter", self.filter)
        hits = self.store.documents.query(
            None if vector is None else np.asarray([vector], np.float32), [query], int(kwargs.get("k", self.k)),
            self.ef, self.weights, self.rrf_k, _predicate(rule),
        )[0]
        return [_document(h.record, {self.signals_key: _signals(h)}) for h in hits]


def _signals(hit: FusedHit) -> dict[str, Any]:
    return {
        "score": hit.score,
        "vector_rank": hit.vector_rank,
        "vector_distance": hit.vector_distance,
        "keyword_rank": hit.keyword_rank,
        "keyword_score": hit.keyword_score,
        "graph": hit.graph,
    }
