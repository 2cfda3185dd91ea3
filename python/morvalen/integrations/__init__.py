"""Stores for RAG frameworks over ``morvalen.Engine``.

- ``morvalen.integrations.langchain``: a LangChain ``VectorStore`` and a hybrid retriever
  (``pip install "morvalen-py[langchain]"``).
- ``morvalen.integrations.llamaindex``: a LlamaIndex vector store
  (``pip install "morvalen-py[llamaindex]"``).

Each framework is imported only by its own module: ``import morvalen`` never needs either.
Both adapters share one document layer (``morvalen.integrations.documents``) that maps the
frameworks' string ids to the engine's integer ids, keeps each chunk's metadata, compiles
metadata filters to allowed ids, and saves all of it beside the engine's snapshot.
"""
