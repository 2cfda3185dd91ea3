"""morvalen's keyword analysis rules: text in any language under analysis="unicode"."""

import numpy as np
import pytest

import morvalen

DOCS = [
    "Le CAFÉ de la gare ouvre à sept heures",     # 0 French
    "Die STRASSE am Fluss ist heute gesperrt",    # 1 German
    "МОСКВА — столица России",                    # 2 Russian
    "Η ΦΙΛΟΣΟΦΊΑ και ο ΛΌΓΟΣ των αρχαίων",         # 3 Greek
    "北京是中国的首都",                            # 4 Chinese
    "東京都の天気予報とコンピューターの歴史",        # 5 Japanese
    "Plain English text about coffee and streets",  # 6
]

# (query, the document it must find first), in each language and across case and form.
QUERIES = [
    ("café", 0),
    ("Cafe\u0301", 0),                 # decomposed é
    ("Straße", 1),
    ("strasse FLUSS", 1),
    ("москва", 2),
    ("Столица", 2),
    ("φιλοσοφία", 3),
    ("λόγος", 3),                      # final sigma folds like Σ
    ("中国", 4),
    ("首都 北京", 4),
    ("天気", 5),
    ("東京", 5),
    ("コンピューター", 5),
    ("ＣＯＦＦＥＥ", 6),                # full-width letters
]


@pytest.fixture(scope="module")
def engines():
    out = {}
    for analysis in morvalen.ANALYSES:
        e = morvalen.Engine(4, analysis=analysis, threads=1)
        e.add(texts=DOCS)
        out[analysis] = e
    return out


def test_queries_in_each_language_find_their_documents(engines):
    ids, scores = engines["unicode"].search_text([q for q, _ in QUERIES], k=len(DOCS))
    for (query, expected), row, row_scores in zip(QUERIES, ids, scores):
        assert row[0] == expected, query
        # Bigrams and words are specific: nothing else matches these queries.
        assert list(row[1:]) == [-1] * (len(DOCS) - 1), query
        assert row_scores[0] > 0


def test_the_ascii_rule_is_the_default_and_keeps_only_ascii_letters(engines):
    assert morvalen.Engine(4).analysis == "ascii"
    ids, _ = engines["ascii"].search_text(["москва", "中国", "Straße", "coffee"], k=2)
    assert list(ids[:, 0]) == [-1, -1, -1, 6]
    assert list(ids[2]) == [-1, -1]  # "stra" and "e" are no words of any document
    # On ASCII text both rules agree, score bits included.
    english = ["Plain English text about coffee", "streets, C3PO and r2-d2", "coffee_streets don't"]
    a, u = (morvalen.Engine(4, analysis=analysis) for analysis in morvalen.ANALYSES)
    for e in (a, u):
        e.add(texts=english)
    queries = ["coffee streets", "plain text about", "d2 don t"]
    for x, y in zip(a.search_text(queries, k=3), u.search_text(queries, k=3)):
        np.testing.assert_array_equal(x, y)


def test_invalid_analysis_is_refused():
    with pytest.raises(ValueError, match="analysis must be one of"):
        morvalen.Engine(4, analysis="icu")


def test_a_python_analyser_plugs_in_before_the_index():
    # Stemming and stop words stay in Python: the same function prepares texts and queries.
    stop = {"the", "of", "and"}

    def analyse(text: str) -> str:
        return " ".join(w.rstrip("s") for w in text.lower().split() if w not in stop)

    e = morvalen.Engine(4, analysis="unicode")
    e.add(texts=[analyse(t) for t in ["The cats of Paris", "Dogs and the city"]])
    ids, _ = e.search_text([analyse("cat"), analyse("the dog")], k=1)
    assert list(ids[:, 0]) == [0, 1]


@pytest.mark.parametrize("analysis", morvalen.ANALYSES)
def test_analyse_gives_the_terms_an_engine_indexes_and_queries(engines, analysis):
    """morvalen.analyse makes of each text exactly the terms the engine of that rule makes:
    its distinct terms in order of first occurrence are text_stats' terms, and each
    document's terms (repeats included) count into the engine's document count, total
    length and document frequencies."""
    texts = DOCS + [q for q, _ in QUERIES] + ["", "r2-d2 R2 d2!", "東"]
    got = morvalen.analyse(texts, analysis)
    assert [list(dict.fromkeys(t)) for t in got] == [s[2] for s in engines[analysis].text_stats(texts)]
    doc_terms = got[:len(DOCS)]
    n, total, terms, df = engines[analysis].text_stats(" ".join(sorted({t for d in doc_terms for t in d})))[0]
    assert (n, total) == (sum(1 for d in doc_terms if d), sum(len(d) for d in doc_terms))
    assert df == [sum(t in d for d in doc_terms) for t in terms]
    assert morvalen.analyse("Straße, STRASSE", analysis) == [
        ["stra", "e", "strasse"] if analysis == "ascii" else ["strasse", "strasse"]]


def test_analyse_refuses_what_engines_refuse():
    with pytest.raises(ValueError, match="analysis must be one of"):
        morvalen.analyse(["text"], "icu")
    with pytest.raises(TypeError, match=r"texts\[1\] must be str or None"):
        morvalen.analyse(["text", 3])
    with pytest.raises(ValueError, match=r"texts\[0\] is not valid text"):
        morvalen.analyse(["\udcff"])
