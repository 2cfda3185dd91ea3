"""The retrieval side of examples/pydocs: keyword analysis, weighted fusion, evaluation set and metrics.

None of these needs the embedding model; the stemming tests need PyStemmer (requirements-demo.txt).
"""

from pathlib import Path

import numpy as np
import pytest

import morvalen_py as mp

from pydocs import corpus
from pydocs.analysis import STOP_WORDS, Analyser
from pydocs.evaluate import half_of, judge, make_questions, summarise
from pydocs.index import Index
from pydocs.pipeline import Pipeline, rerank

FIXTURE = Path(__file__).parent / "fixtures" / "pydocs"


@pytest.fixture(scope="module")
def analyser():
    pytest.importorskip("Stemmer")
    return Analyser()


# -- analysis ------------------------------------------------------------------------------------
@pytest.mark.parametrize(
    "text, terms",
    [
        ("How do I read a file line by line?", ["read", "file", "line", "line"]),
        ("Sorting lists with custom keys", ["sort", "list", "with", "custom", "key"]),
        # Identifiers split where the engine's tokenizer would; Python keywords, built-in names
        # and the re module are not stop words.
        ("os.path.join() and re.sub", ["os", "path", "join", "and", "re", "sub"]),
        ("What is the for statement? Are all of them not None", ["is", "for", "statement", "all", "not", "none"]),
        # Contractions leave stop words; letters outside ASCII split words, as in the engine.
        ("Don't: it's __init__ in a café", ["init", "in", "caf"]),
        ("", []),
    ],
)
def test_analyser_lowercases_drops_stop_words_and_stems(analyser, text, terms):
    assert analyser.terms(text) == terms
    assert analyser(text) == " ".join(terms)


def test_documents_and_questions_meet_on_stems(analyser):
    # The engine indexes the analysed text and searches analysed questions.
    engine = mp.MorvalenEngine(2, max_elements=4)
    for text in ("Sorting a list in place.", "Reading files line by line.", "Decorators wrap functions."):
        engine.ingest(analyser(text), [])
    assert [gid for gid, _ in engine.query([], analyser("how do I sort lists"), top_k=3)] == [0]
    assert [gid for gid, _ in engine.query([], analyser("which decorator wraps a function?"), top_k=3)] == [2]
    assert engine.query([], analyser("which of them?"), top_k=3) == []  # nothing but stop words


def test_analyser_names_tell_analyses_apart(analyser):
    names = {
        analyser.name,
        Analyser(language=None).name,
        Analyser(stop_words=STOP_WORDS - {"about"}).name,
        Analyser(language=None, stop_words=frozenset()).name,
    }
    assert len(names) == 4 and Analyser().name == analyser.name
    assert Analyser(language=None, stop_words=frozenset()).terms("The Cat's 2 hats") == ["the", "cat", "s", "2", "hats"]


# -- the engine behind the knowledge base -------------------------------------------------------
@pytest.fixture(scope="module")
def small_index():
    """dim 2, 40 chunks with vectors around the circle and texts, a few typed edges."""
    pytest.importorskip("morvalen")
    rng = np.random.default_rng(7)
    angles = rng.uniform(0, 2 * np.pi, 40)
    vectors = np.stack([np.cos(angles), np.sin(angles)], axis=1).astype(np.float32)
    words = ["alpha", "beta", "gamma", "delta", "eps"]
    texts = [" ".join(rng.choice(words, size=rng.integers(1, 5))) for _ in range(40)]
    edges = np.array([(0, 5, 1), (3, 17, 0), (17, 30, 1), (8, 9, 0), (22, 3, 1), (9, 39, 0), (3, 2, 1)], dtype=np.int64)
    return Index.build(2, texts, vectors, [f'{{"i": {i}}}' for i in range(40)], edges)


@pytest.mark.parametrize("weights, rrf_k", [((1.0, 1.0, 1.0), 60.0), ((1.0, 2.0, 0.0), 15.0), ((0.5, 1.0, 3.0), 5.0)])
@pytest.mark.parametrize("vector, text", [([1.0, 0.2], "beta gamma"), ([0.0, -1.0], ""), ([], "alpha eps")])
def test_fusing_kept_lists_gives_the_fused_query(small_index, weights, rrf_k, vector, text):
    # The tuning keeps each question's lists and fuses them for many weights: it must see
    # exactly what the fused query would answer.
    for top_k in (1, 5, 30):
        n = 2 * top_k
        vector_ids = small_index.vector_ids(vector, n) if vector else []
        keyword_ids = small_index.keyword_ids(text, n)
        assert small_index.fuse(vector_ids, keyword_ids, top_k, weights, rrf_k) == small_index.query(
            vector, text, top_k, 50, weights, rrf_k
        )


def test_index_keeps_ids_metadata_and_typed_edges_through_a_snapshot(small_index, tmp_path):
    path = tmp_path / "kb.morvalen"
    small_index.save(path)
    loaded = Index.load(path)
    assert len(loaded) == 40 and loaded.metadata(17) == '{"i": 17}'
    assert loaded.out_links(3).tolist() == [[17, 0], [2, 1]]  # in the order added, with types
    assert loaded.out_links(4).shape == (0, 2)
    assert loaded.neighbours([3, 17]) == [2, 30]  # seeds left out
    vector, text = [0.3, 0.9], "delta"
    assert loaded.query(vector, text, 5) == small_index.query(vector, text, 5)
    assert loaded.vector_ids(vector, 3) == small_index.vector_ids(vector, 3)


def test_second_stage_scores_cosine_fused_score_and_graph_support():
    # Candidates 1, 2, 3 from the fused query; 1 and 2 cross-reference 7 (EXPLAINS, code 1),
    # 1 links to 8 by structure (RELATES_TO, code 0) and 3 links to 9.
    edges = {1: [(7, 1), (8, 0), (2, 1)], 2: [(7, 1)], 3: [(9, 1)]}

    def links(gid):
        return np.array(edges.get(gid, []), dtype=np.int64).reshape(-1, 2)

    cosine = {1: 0.5, 2: 0.6, 3: 0.2, 7: 0.4, 8: 0.9, 9: 0.3}
    fused = [(1, 2 / 11), (2, 1 / 11), (3, 0.5 / 11)]  # rrf_k 10: scaled fused scores 2, 1, 0.5
    pipeline = Pipeline(rrf_k=10.0, rescore=True, blend=0.1, expand=2, graph=0.2, edge_types=("EXPLAINS",))
    ranked, linked = rerank(fused, lambda ids: np.array([cosine[i] for i in ids.tolist()]), links, pipeline)
    expected = {
        1: 0.5 + 0.1 * 2,
        2: 0.6 + 0.1 * 1 + 0.2 * 2,  # a candidate that a better one references gains too
        3: 0.2 + 0.1 * 0.5,  # 3 is past `expand`: its link to 9 is not followed
        7: 0.4 + 0.2 * (2 + 1),  # reached from both seeds
    }  # 8 is reached only by a RELATES_TO edge
    assert dict(ranked) == pytest.approx(expected)
    assert [gid for gid, _ in ranked] == [2, 7, 1, 3]
    assert linked == {7: [1, 2], 2: [1]}
    # Following every edge type brings in 8; without expansion only the candidates remain.
    every = rerank(fused, lambda ids: np.array([cosine[i] for i in ids.tolist()]), links,
                   Pipeline(rrf_k=10.0, rescore=True, expand=1, graph=1.0))[0]
    assert [gid for gid, _ in every] == [8, 2, 7, 1, 3]
    alone = rerank(fused, lambda ids: np.array([cosine[i] for i in ids.tolist()]), links, Pipeline(rescore=True))[0]
    assert [gid for gid, _ in alone] == [2, 1, 3]
    assert rerank([], lambda ids: ids, links, pipeline) == ([], {})


def test_context_is_the_neighbours_closest_to_the_question_within_budget(analyser):
    pytest.importorskip("morvalen")
    from pydocs.kb import KnowledgeBase

    angles = np.radians([0, 10, 70, 30, 60, 85])  # the question points at 0 degrees
    vectors = np.stack([np.cos(angles), np.sin(angles)], axis=1).astype(np.float32)
    edges = np.array([(0, 2, 0), (0, 3, 1), (0, 4, 0), (0, 1, 1), (0, 5, 1), (3, 0, 0)], dtype=np.int64)
    index = Index.build(2, [""] * 6, vectors, ["{}"] * 6, edges)
    kb = KnowledgeBase(index, vectors, {}, analyser)
    question = np.array([1.0, 0.0], dtype=np.float32)
    assert [(g, kind) for g, kind, _ in kb.context(0, question, set(), 2)] == [(1, "EXPLAINS"), (3, "EXPLAINS")]
    assert [g for g, _, _ in kb.context(0, question, {1}, 3)] == [3, 4, 2]
    assert [g for g, _, _ in kb.context(0, question, {1}, 9)] == [3, 4, 2]  # 5 (85 degrees off) is too far
    assert kb.context(1, question, set(), 2) == []  # no edges leave chunk 1


# -- evaluation set and metrics -------------------------------------------------------------------
def test_questions_are_section_titles_answered_by_what_their_text_references(analyser):
    chunks = corpus.load_corpus(FIXTURE)
    questions = {q.text: q for q in make_questions(chunks, analyser, question_sections=("tutorial/",))}
    assert questions["Reading and Files"].relevant == {
        ("library/functions.rst", "open"),  # :func:
        ("glossary.rst", "term-file-object"),  # :term:
        ("library/io.rst", "io-overview"),  # :ref:
        ("reference/compound_stmts.rst", "with"),  # :keyword:
    }
    # A reference back into the asking pages (:ref:`tut-files`) is no answer; `!open` and the
    # ambiguous `close` resolve to nothing.
    assert questions["Methods of File Objects"].relevant == {("library/io.rst", "io.IOBase.readline")}
    assert questions["Stray Section"].qid == "tutorial/files.rst#stray-section"
    assert all(q.half in ("tuning", "held-out") for q in questions.values())
    # Pages outside the asking sections ask nothing.
    assert not any(q.qid.startswith(("library/", "glossary")) for q in questions.values())


def test_split_is_fixed_by_id_and_seed_and_about_even():
    ids = [f"howto/page{i}.rst#section-{i}" for i in range(2000)]
    halves = [half_of(q) for q in ids]
    assert halves == [half_of(q) for q in ids]
    assert 900 < halves.count("tuning") < 1100
    assert [half_of(q, "another seed") for q in ids] != halves


@pytest.mark.parametrize(
    "ranking, relevant, expected",
    [
        (["a", "b", "c"], {"c", "z"}, (1.0, 1 / 3, 0.5)),
        (["c", "c", "z"], {"c", "z"}, (1.0, 1.0, 1.0)),  # an entry found twice counts once
        (["x"] * 10 + ["c"], {"c"}, (0.0, 0.0, 0.0)),  # rank 11 is past the cut
        ([], {"c"}, (0.0, 0.0, 0.0)),
        (["x", "c"], set(), (0.0, 0.0, 0.0)),
    ],
)
def test_judge_success_reciprocal_rank_and_recall_at_10(ranking, relevant, expected):
    assert judge(ranking, frozenset(relevant)) == pytest.approx(expected)


def test_summarise_averages_over_questions():
    assert summarise([(1.0, 0.5, 1.0), (0.0, 0.0, 0.0), (1.0, 1.0, 0.5)]) == pytest.approx(
        {"success": 2 / 3, "mrr": 0.5, "recall": 0.5}
    )
    assert summarise([]) == {"success": 0.0, "mrr": 0.0, "recall": 0.0}
