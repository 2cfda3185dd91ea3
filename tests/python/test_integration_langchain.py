"""The LangChain store: LangChain's own standard suite for vector stores, then what the suite
does not cover (filters, replacement with edges, the hybrid retriever against the engine's
fused query, MMR, persistence, refused input)."""

import numpy as np
import pytest

pytest.importorskip("langchain_core")
langchain_tests = pytest.importorskip("langchain_tests.integration_tests")

from langchain_core.documents import Document  # noqa: E402
from langchain_core.embeddings import DeterministicFakeEmbedding  # noqa: E402
from langchain_rag import HashEmbeddings  # noqa: E402

import morvalen  # noqa: E402
from morvalen.integrations.langchain import MorvalenHybridRetriever, MorvalenVectorStore  # noqa: E402


class TestStandardSuite(langchain_tests.VectorStoreIntegrationTests):
    """Sync and async halves, every test of the suite."""

    @pytest.fixture
    def vectorstore(self):
        return MorvalenVectorStore(self.get_embeddings())


# A small corpus whose texts share words in a known way (the hashing embedding makes shared
# words count), with metadata to filter on.
CORPUS = [
    ("a", "solar panels on the roof make electricity", {"topic": "solar", "year": 2021, "tags": ["roof", "power"]}),
    ("b", "solar water heating for the house", {"topic": "solar", "year": 2023, "tags": ["water"]}),
    ("c", "wind turbines make electricity offshore", {"topic": "wind", "year": 2022, "tags": ["power"]}),
    ("d", "batteries store electricity for the night", {"topic": "storage", "year": 2023, "meta": {"lang": "en"}}),
    ("e", "heat pumps move heat into the house", {"topic": "heat", "year": 2020, "meta": {"lang": "de"}}),
    ("f", "the roof of the house faces south", {"topic": "house"}),
]


def corpus_store():
    s = MorvalenVectorStore(HashEmbeddings(64))
    s.add_texts([t for _, t, _ in CORPUS], [m for _, _, m in CORPUS], ids=[i for i, _, _ in CORPUS])
    return s


@pytest.fixture
def store():
    return corpus_store()


class TestHybridRetrieverStandardSuite(langchain_tests.RetrieversIntegrationTests):
    """LangChain's standard retriever suite: k from the constructor and per call, sync and async."""

    @property
    def retriever_constructor(self):
        return MorvalenHybridRetriever

    @property
    def retriever_constructor_params(self):
        return {"store": corpus_store(), "weights": (1.0, 1.0, 0.5)}

    @property
    def retriever_query_example(self):
        return "electricity from the roof of the house"


FILTERS = [
    ({"topic": "solar"}, "ab"),
    ({"topic": {"$ne": "solar"}}, "cdef"),
    ({"year": {"$gte": 2022}}, "bcd"),
    ({"year": {"$gt": 2020, "$lt": 2023}}, "ac"),
    ({"topic": {"$in": ["wind", "heat"]}}, "ce"),
    ({"topic": {"$nin": ["wind", "heat"]}}, "abdf"),
    ({"tags": "power"}, "ac"),  # a list field matches when one item does
    ({"tags": {"$in": ["water", "none"]}}, "b"),
    ({"year": {"$exists": False}}, "f"),
    ({"meta.lang": "de"}, "e"),
    ({"topic": "solar", "year": 2023}, "b"),
    ({"$or": [{"topic": "wind"}, {"year": {"$lte": 2020}}]}, "ce"),
    ({"$not": {"topic": "solar"}}, "cdef"),
    ({"topic": "nothing"}, ""),
    (lambda doc: "house" in doc.page_content, "bef"),
]


@pytest.mark.parametrize("rule,expected", FILTERS)
def test_filters_return_the_nearest_allowed_documents(store, rule, expected):
    query = "electricity from the roof of the house"
    everything = store.similarity_search_with_score(query, k=10)
    got = store.similarity_search_with_score(query, k=10, filter=rule)
    assert sorted(d.id for d, _ in got) == sorted(expected)
    # The same order and distances as the unfiltered ranking restricted to the allowed ids.
    assert [(d.id, s) for d, s in got] == [(d.id, pytest.approx(s, abs=1e-6)) for d, s in everything if d.id in expected]
    # k smaller than the allowed set: the k nearest of them.
    assert [d.id for d in store.similarity_search(query, k=1, filter=rule)] == [d.id for d, _ in got[:1]]


@pytest.mark.parametrize("rule,message", [
    ({"topic": {"$regex": "s.*"}}, "unknown operator '\\$regex' on field 'topic'"),
    ({"$xor": [{"a": 1}]}, "unknown filter operator '\\$xor'"),
    ({"topic": {"$in": "solar"}}, "\\$in on field 'topic' takes a list"),
    ({"$and": {"topic": "solar"}}, "\\$and takes a list"),
])
def test_malformed_filters_are_refused(store, rule, message):
    with pytest.raises(ValueError, match=message):
        store.similarity_search("solar", filter=rule)


def test_replacing_a_document_keeps_its_edges_and_deleting_drops_them(store):
    store.add_edges(["a", "c"], ["d", "a"], morvalen.EdgeType.EXPLAINS)
    store.add_texts(["solar tiles replace the roof"], [{"topic": "solar"}], ids=["a"])
    assert store.get_by_ids(["a"]) == [Document(id="a", page_content="solar tiles replace the roof", metadata={"topic": "solar"})]
    assert len(store) == len(CORPUS)
    edges = {(s, t) for s, t, _ in store.documents.edges()}
    assert edges == {("a", "d"), ("c", "a")}
    # The engine follows the edges from the new chunk of "a" and into it.
    engine = store.documents.engine
    assert set(engine.expand([store.documents.key("a")]).tolist()) == {store.documents.key("d")}
    assert store.documents.key("a") in set(engine.expand([store.documents.key("c")]).tolist())
    store.delete(["d"])
    assert {(s, t) for s, t, _ in store.documents.edges()} == {("c", "a")}
    with pytest.raises(KeyError, match="'d'"):
        store.add_edges(["a"], ["d"])


@pytest.mark.parametrize("weights", [(1.0, 1.0, 1.0), (1.0, 2.0, 0.5), (0.0, 1.0, 1.0), (1.0, 0.0, 0.0)])
def test_hybrid_retriever_is_the_engines_fused_query(weights):
    # Enough documents that the lists (2 k deep) leave some out and the graph adds them.
    rng = np.random.default_rng(7)
    words = "solar wind water heat roof house power night storage turbine panel pump".split()
    texts = [" ".join(rng.choice(words, 5)) for _ in range(60)]
    s = MorvalenVectorStore(HashEmbeddings(32), engine_options={"graph": "closest"})
    ids = s.add_texts(texts)
    s.add_edges(ids[:-1], ids[1:], morvalen.EdgeType.RELATES_TO)
    engine = s.documents.engine
    retriever = s.as_hybrid_retriever(k=5, weights=weights, rrf_k=30.0, ef=200)
    for question in ["solar roof power", "heat pump for the house", "night storage"]:
        docs = retriever.invoke(question)
        expected = engine.query(
            np.asarray([s.embedding.embed_query(question)]), [question], top_k=5, ef=200, weights=weights, rrf_k=30.0
        )[0]
        assert [(s.documents.key(d.id), d.metadata["retrieval"]["score"]) for d in docs] == [
            (i, pytest.approx(score, rel=1e-6)) for i, score in expected
        ]
        for d in docs:
            signals = d.metadata["retrieval"]
            assert signals["graph"] or signals["vector_rank"] is not None or signals["keyword_rank"] is not None
            if weights[1] == 0:
                assert signals["keyword_rank"] is None


async def test_hybrid_retriever_filters_and_answers_alike_async(store):
    store.add_edges(["c"], ["e"], morvalen.EdgeType.RELATES_TO)
    retriever = store.as_hybrid_retriever(k=3, filter={"topic": {"$in": ["wind", "solar", "heat"]}})
    sync = retriever.invoke("wind turbines electricity")
    assert [d.id for d in sync] == [d.id for d in await retriever.ainvoke("wind turbines electricity")]
    assert {d.metadata["topic"] for d in sync} <= {"wind", "solar", "heat"}
    assert sync[0].id == "c" and sync[0].metadata["retrieval"]["keyword_rank"] == 0
    # A filter given to one call replaces the retriever's own.
    assert [d.id for d in retriever.invoke("wind turbines electricity", filter={"topic": "storage"})] == ["d"]


def test_max_marginal_relevance_prefers_diverse_documents():
    s = MorvalenVectorStore(HashEmbeddings(64))
    s.add_texts(["solar panels roof", "solar panels roof", "solar panels roof today", "wind turbines at sea"],
                ids=["p1", "p2", "p3", "w"])
    nearest = [d.id for d in s.similarity_search("solar panels roof", k=2)]
    assert set(nearest) == {"p1", "p2"}
    diverse = [d.id for d in s.max_marginal_relevance_search("solar panels roof", k=2, fetch_k=4, lambda_mult=0.3)]
    assert diverse[0] in {"p1", "p2"} and diverse[1] not in {"p1", "p2"}
    assert s.max_marginal_relevance_search("solar", k=2, filter={"nothing": 1}) == []


@pytest.mark.parametrize("analysed", [False, True])
def test_save_and_load_keep_documents_deletions_edges_and_answers(tmp_path, analysed):
    analyse = (lambda t: t.replace("electricity", "power")) if analysed else None
    s = MorvalenVectorStore(HashEmbeddings(64), analyse=analyse)
    s.add_texts([t for _, t, _ in CORPUS], [m for _, _, m in CORPUS], ids=[i for i, _, _ in CORPUS])
    s.add_edges(["a"], ["e"], morvalen.EdgeType.DEPICTS)
    s.delete(["b"])
    s.add_texts(["wind farms make electricity"], [{"topic": "wind"}], ids=["c"])
    s.save(tmp_path / "kb")
    again = MorvalenVectorStore.load(tmp_path / "kb", HashEmbeddings(64), analyse=analyse)
    assert len(again) == len(s) == len(CORPUS) - 1
    ids = [i for i, _, _ in CORPUS]
    assert again.get_by_ids(ids) == s.get_by_ids(ids)
    assert again.documents.edges() == s.documents.edges()
    for question in ["electricity from the roof", "power of the house"]:
        assert again.similarity_search_with_score(question, k=6) == s.similarity_search_with_score(question, k=6)
        hybrid = [d.metadata["retrieval"] for d in again.as_hybrid_retriever(k=4).invoke(question)]
        assert hybrid == [d.metadata["retrieval"] for d in s.as_hybrid_retriever(k=4).invoke(question)]
    # The loaded store goes on: new ids, replacement, deletion.
    again.add_texts(["tidal power"], ids=["g"])
    again.delete(["a"])
    assert {d.id for d in again.similarity_search("power", k=10)} == {"c", "d", "e", "f", "g"}
    with pytest.raises(ValueError, match="saved (with|without) an analyser"):
        MorvalenVectorStore.load(tmp_path / "kb", HashEmbeddings(64), analyse=None if analysed else str.lower)


def test_an_empty_store_saves_loads_and_answers_nothing(tmp_path):
    s = MorvalenVectorStore(DeterministicFakeEmbedding(size=4))
    s.save(tmp_path)
    again = MorvalenVectorStore.load(tmp_path, DeterministicFakeEmbedding(size=4))
    assert again.similarity_search("x") == [] and again.as_hybrid_retriever().invoke("x") == []
    assert again.add_texts(["x"], ids=["1"]) == ["1"]


@pytest.mark.parametrize("call,error,message", [
    (lambda s: s.add_texts(["x"], [{"when": object()}], ids=["new"]), TypeError, "metadata of document 0 \\('new'\\) is not JSON"),
    (lambda s: s.add_texts(["x", "y"], [{}], ids=["n1", "n2"]), ValueError, "2 texts and 1 metadatas"),
    (lambda s: s.add_texts(["x"], ids=[7]), TypeError, "ids\\[0\\] must be a str"),
    # One replacement and one new document, the new one refused: the replacement is not made.
    (lambda s: s.documents.add(np.vstack([np.ones(64), np.zeros(64)]), ["x", "y"], None, ["a", "new"]),
     ValueError, "vector 1 has a value that is not finite, or is all zeros"),
    (lambda s: s.documents.add(np.ones((1, 8)), ["x"], None, ["a"]), ValueError, "vectors of length 64, got 8"),
])
def test_refused_adds_change_nothing(store, call, error, message):
    before = store.similarity_search_with_score("house", k=10)
    with pytest.raises(error, match=message):
        call(store)
    assert store.similarity_search_with_score("house", k=10) == before
    assert store.get_by_ids(["new", "n1"]) == []
    assert store.get_by_ids(["a"])[0].page_content == CORPUS[0][1]


def test_one_call_with_an_id_twice_keeps_the_last():
    s = MorvalenVectorStore(HashEmbeddings(16))
    assert s.add_texts(["first", "other", "second"], ids=["x", "y", "x"]) == ["x", "y", "x"]
    assert len(s) == 2 and s.get_by_ids(["x"])[0].page_content == "second"


def test_the_core_package_imports_no_framework():
    import subprocess
    import sys

    code = "import sys, morvalen, morvalen.integrations, morvalen.integrations.documents; " \
           "print(sorted(m for m in sys.modules if m.split('.')[0] in ('langchain_core', 'llama_index')))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "[]"


@pytest.mark.parametrize("search_type,search_kwargs,expected", [
    ("similarity", {"k": 2, "filter": {"topic": "solar"}}, ["a", "b"]),
    ("mmr", {"k": 2, "fetch_k": 6, "filter": {"year": {"$gte": 2022}}}, None),
    ("similarity_score_threshold", {"k": 6, "score_threshold": 0.99}, []),
])
def test_as_retriever_passes_its_search_kwargs(store, search_type, search_kwargs, expected):
    docs = store.as_retriever(search_type=search_type, search_kwargs=search_kwargs).invoke("solar roof electricity")
    if expected is not None:
        assert sorted(d.id for d in docs) == expected
    else:
        assert len(docs) == 2 and {d.id for d in docs} <= {"b", "c", "d"}
    scored = store.similarity_search_with_relevance_scores("solar roof electricity", k=3)
    distances = store.similarity_search_with_score("solar roof electricity", k=3)
    assert [s for _, s in scored] == pytest.approx([1 - d for _, d in distances])


async def test_concurrent_writers_and_readers_see_whole_calls():
    import asyncio

    s = MorvalenVectorStore(HashEmbeddings(32))
    await s.aadd_texts(["seed text"], ids=["seed"])

    async def writer(n):
        for i in range(20):
            await s.aadd_texts([f"text {n} {i}", f"other {n} {i}"], [{"n": n}] * 2, ids=[f"{n}-{i}", f"{n}-x"])
            if i % 3 == 0:
                await s.adelete([f"{n}-{i}"])

    async def reader():
        for _ in range(40):
            docs = await s.asimilarity_search("text other", k=5, filter={"n": {"$in": [0, 1, 2]}})
            assert len({d.id for d in docs}) == len(docs)

    await asyncio.gather(*(writer(n) for n in range(3)), reader(), reader())
    # Per writer: 20 texts, 7 of them deleted, plus one "-x" id replaced 20 times.
    assert len(s) == 1 + 3 * (20 - 7 + 1)
    assert {d.id for d in s.similarity_search("other", k=100, filter={"n": 1})} == {f"1-{i}" for i in range(20) if i % 3} | {"1-x"}
