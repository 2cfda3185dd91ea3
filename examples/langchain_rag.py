"""Retrieval for a LangChain pipeline from a morvalen store: plain, filtered and hybrid.

A small built-in corpus (the manuals and FAQ of two appliances) is embedded by a hashing
embedding (words to buckets: no model to download, no network; swap in any LangChain
``Embeddings`` for real use), put in a ``MorvalenVectorStore``, and asked questions through
LangChain retrievers: the plain vector retriever, the same with a metadata filter, and the
hybrid retriever (vector + keyword + graph, fused as ``morvalen.Engine.query`` fuses them),
whose documents say which signals found them. The retrieved context then fills a prompt,
where a pipeline would hand it to its language model.

Run it with the project's environment:  .venv/bin/python examples/langchain_rag.py
"""

from __future__ import annotations

import hashlib
import re
import tempfile

import numpy as np
from langchain_core.documents import Document
from langchain_core.embeddings import Embeddings
from langchain_core.runnables import RunnableLambda

import morvalen
from morvalen.integrations.langchain import MorvalenVectorStore


class HashEmbeddings(Embeddings):
    """Bag-of-words vectors: each lowercased word adds +-1 to a bucket chosen by its hash,
    then the vector is scaled to unit length. Texts sharing words point the same way, which
    is all a demonstration needs; deterministic across runs and machines."""

    def __init__(self, dim: int = 256) -> None:
        self.dim = dim

    def _embed(self, text: str) -> list[float]:
        v = np.zeros(self.dim, np.float32)
        v[0] = 0.05  # a small constant part: no text gives a vector of zeros
        for word in re.findall(r"[a-z0-9]+", text.lower()):
            h = hashlib.blake2b(word.encode(), digest_size=8).digest()
            v[int.from_bytes(h[:4], "little") % self.dim] += 1.0 if h[4] & 1 else -1.0
        return [float(x) for x in v / np.linalg.norm(v)]

    def embed_documents(self, texts: list[str]) -> list[list[float]]:
        return [self._embed(t) for t in texts]

    def embed_query(self, text: str) -> list[float]:
        return self._embed(text)


CORPUS = [
    ("heater-manual-1", "heater", "manual", "Descaling the water heater: switch it off, drain the tank and rinse the element with vinegar."),
    ("heater-manual-2", "heater", "manual", "The heater thermostat keeps water between 40 and 75 degrees; turn the dial clockwise to raise it."),
    ("heater-faq-1", "heater", "faq", "Why does my water heater make a knocking noise? Scale on the element boils water in pockets."),
    ("heater-faq-2", "heater", "faq", "The heater shows error E4: the thermostat sensor is disconnected."),
    ("kettle-manual-1", "kettle", "manual", "Descaling the kettle: fill it with water and vinegar, boil once, then rinse twice."),
    ("kettle-manual-2", "kettle", "manual", "The kettle switches itself off when the water boils or when it is lifted from its base."),
    ("kettle-faq-1", "kettle", "faq", "Why does my kettle make a knocking noise? Limescale on the base; descale it every month."),
    ("kettle-faq-2", "kettle", "faq", "The kettle light blinks red: the base is not connected to the mains."),
]


def build() -> MorvalenVectorStore:
    docs = [Document(id=i, page_content=text, metadata={"product": p, "kind": kind}) for i, p, kind, text in CORPUS]
    store = MorvalenVectorStore(HashEmbeddings())
    store.add_documents(docs)
    # Each FAQ answer points at the manual section that explains it: the hybrid retriever's
    # graph signal brings that section along.
    store.add_edges(
        ["heater-faq-1", "heater-faq-2", "kettle-faq-1"],
        ["heater-manual-1", "heater-manual-2", "kettle-manual-1"],
        morvalen.EdgeType.EXPLAINS,
    )
    return store


def show(title: str, docs: list[Document]) -> None:
    print(title)
    for d in docs:
        signals = d.metadata.get("retrieval")
        found = ""
        if signals is not None:
            parts = [name for name in ("vector", "keyword") if signals[f"{name}_rank"] is not None]
            parts += ["graph"] if signals["graph"] else []
            found = f"  [{signals['score']:.4f}: {' + '.join(parts)}]"
        print(f"  {d.id:16} {d.page_content[:60]}{found}")


def main() -> None:
    store = build()
    question = "my heater makes a knocking noise, how do I descale it?"

    show("Vector retriever:", store.as_retriever(search_kwargs={"k": 3}).invoke(question))

    kettle_only = store.as_retriever(search_kwargs={"k": 3, "filter": {"product": "kettle"}})
    show("Filtered to the kettle:", kettle_only.invoke(question))
    manuals = store.similarity_search(question, k=2, filter={"$and": [{"product": "heater"}, {"kind": {"$in": ["manual"]}}]})
    show("Heater manuals only:", manuals)

    hybrid = store.as_hybrid_retriever(k=3, weights=(1.0, 1.0, 0.5))
    hybrid_docs = hybrid.invoke(question)
    show("Hybrid retriever (vector + keyword + graph):", hybrid_docs)
    show("Hybrid retriever, heater only:", hybrid.invoke(question, filter={"product": "heater"}))

    # The retriever is a Runnable: a pipeline composes it with the prompt (and the model).
    def prompt(docs: list[Document]) -> str:
        context = "\n".join(f"- {d.page_content}" for d in docs)
        return f"Answer from the context.\nContext:\n{context}\nQuestion: {question}"

    print((hybrid | RunnableLambda(prompt)).invoke(question))

    # The store, its ids, metadata and edges saved in one folder and loaded again.
    with tempfile.TemporaryDirectory() as folder:
        store.save(folder)
        again = MorvalenVectorStore.load(folder, HashEmbeddings())
        assert [d.id for d in again.as_hybrid_retriever(k=3, weights=(1.0, 1.0, 0.5)).invoke(question)] == [
            d.id for d in hybrid_docs
        ]
        print(f"Saved and loaded {len(again)} documents: same answers")


if __name__ == "__main__":
    main()
