"""How well the knowledge base answers, on questions taken from the documentation's own structure.

The questions are the section titles of the tutorial, the HOWTOs and the FAQ ("How do I
generate random numbers in Python?", "Sorting Basics", "Reading and Writing Files"). A
section's relevant set is the entries its own text cross-references outside those pages (the
functions, classes, glossary terms, statements and sections its author linked to explain it),
taken from the documentation's markup. Retrieval is measured on a knowledge base built from
the rest of the documentation (library, language reference, usage, glossary), so the text that
asks never stands among the text that is judged. Questions keep only titles with at least two
terms after analysis ("Introduction" or "The basics" ask nothing).

A hit counts when it belongs to a relevant entry (same file and anchor: the continuation
chunks of a long entry count as that entry). Per question, on the first 10 hits:
  success@10  1 if any hit is relevant
  MRR@10      1 / rank of the first relevant hit (0 if none)
  recall@10   relevant entries among the hits / relevant entries
Questions are split once into a tuning half and a held-out half by a seeded hash of their
source (file and anchor); weights are chosen on the tuning half only.

Usage: python examples/pydocs/evaluate.py [--tune] [--rebuild] [--analyser NAME]
"""

from __future__ import annotations

import argparse
import hashlib
import itertools
import json
import sys
import time
from collections.abc import Callable, Hashable, Sequence
from dataclasses import dataclass, replace
from pathlib import Path

import numpy as np

if __package__ in (None, ""):  # run as a script: make the package importable
    sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from pydocs import corpus, edges  # noqa: E402
from pydocs.analysis import ENGLISH_STOP_WORDS, Analyser  # noqa: E402
from pydocs.index import EDGE_TYPES  # noqa: E402
from pydocs.pipeline import Pipeline, rerank  # noqa: E402

# Pages that ask; the knowledge base under test is built from the other sections of the demo.
QUESTION_SECTIONS = ("tutorial/", "howto/", "faq/")
SPLIT_SEED = "pydocs-eval-1"
K = 10
MIN_TERMS = 2  # a title with fewer analysed terms asks nothing specific
ANALYSERS = {  # the keyword analysis of the knowledge base under test
    "snowball": lambda: Analyser(),  # the demo's
    "snowball-all-stop": lambda: Analyser(stop_words=ENGLISH_STOP_WORDS),  # Python keywords dropped too
    "unstemmed": lambda: Analyser(language=None),  # stop words only
    "raw": lambda: Analyser(language=None, stop_words=frozenset()),  # lowercased words, as indexed before
}


@dataclass(frozen=True)
class Question:
    qid: str  # file#anchor of the section that asks
    text: str
    relevant: frozenset[tuple[str, str]]  # (file, anchor) of the entries that answer it
    half: str  # "tuning" or "held-out"


def half_of(qid: str, seed: str = SPLIT_SEED) -> str:
    """The half a question belongs to: fixed by a hash of its id and the seed alone, so it does
    not move when other questions come or go."""
    return "tuning" if hashlib.sha256(f"{seed}|{qid}".encode()).digest()[0] % 2 == 0 else "held-out"


def make_questions(
    chunks: Sequence[corpus.Chunk],
    analyser: Analyser,
    question_sections: tuple[str, ...] = QUESTION_SECTIONS,
    seed: str = SPLIT_SEED,
) -> list[Question]:
    """Questions from the section titles of the pages under question_sections, each with the
    entries outside those pages that the section's chunks cross-reference.

    chunks is the whole corpus, so that references resolve as in the full documentation.
    Titles asked by more than one section are asked once, with the union of their answers.
    """
    targets = edges.TargetIndex(chunks)
    sections: dict[tuple[str, str], list[int]] = {}  # (doc, anchor) -> chunks of that section
    titles: dict[tuple[str, str], str] = {}
    for i, c in enumerate(chunks):
        # Section headings (not objects or terms, nor the text before a document's first heading).
        if c.doc.startswith(question_sections) and c.title == c.section and c.title != c.doc:
            sections.setdefault((c.doc, c.anchor), []).append(i)
            titles.setdefault((c.doc, c.anchor), c.title)
    by_text: dict[str, tuple[str, set[tuple[str, str]]]] = {}
    for (doc, anchor), members in sections.items():
        text = " ".join(titles[(doc, anchor)].split())
        if len(analyser.terms(text)) < MIN_TERMS:
            continue
        relevant = set()
        for i in members:
            for ref in chunks[i].refs:
                if ref.namespace == "option":  # options resolve without their program: often wrong
                    continue
                t = targets.find(ref)
                if t is not None and not chunks[t].doc.startswith(question_sections):
                    relevant.add((chunks[t].doc + ".rst", chunks[t].anchor))
        if not relevant:
            continue
        qid, answers = by_text.setdefault(text.lower(), (f"{doc}.rst#{anchor}", set()))
        answers |= relevant
        by_text[text.lower()] = (qid, answers)
    originals = {k: " ".join(v.split()) for k, v in ((t.lower(), t) for t in titles.values())}
    return [
        Question(qid, originals[key], frozenset(answers), half_of(qid, seed))
        for key, (qid, answers) in sorted(by_text.items(), key=lambda kv: kv[1][0])
    ]


# -- metrics ---------------------------------------------------------------------------------------
def judge(ranking: Sequence[Hashable], relevant: frozenset, k: int = K) -> tuple[float, float, float]:
    """(success, reciprocal rank, recall) of one ranked list of entry keys, cut at k."""
    top = list(ranking[:k])
    first = next((r for r, key in enumerate(top, 1) if key in relevant), None)
    found = len(relevant.intersection(top))
    return (
        1.0 if first else 0.0,
        1.0 / first if first else 0.0,
        found / len(relevant) if relevant else 0.0,
    )


def summarise(judged: Sequence[tuple[float, float, float]]) -> dict[str, float]:
    """Means over questions: success@k, MRR@k, recall@k."""
    a = np.array(judged, dtype=np.float64).reshape(-1, 3)
    means = a.mean(axis=0) if len(a) else np.zeros(3)
    return {"success": float(means[0]), "mrr": float(means[1]), "recall": float(means[2])}


def paired_bootstrap(a: Sequence[float], b: Sequence[float], rounds: int = 2000, seed: int = 1) -> tuple[float, float]:
    """95% interval of mean(a) / mean(b) over questions resampled with replacement (paired)."""
    x, y = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    rng = np.random.default_rng(seed)
    picks = rng.integers(0, len(x), size=(rounds, len(x)))
    ratios = x[picks].mean(axis=1) / np.maximum(y[picks].mean(axis=1), 1e-12)
    low, high = np.percentile(ratios, [2.5, 97.5])
    return float(low), float(high)


# -- the knowledge base under test -----------------------------------------------------------------
@dataclass
class Bench:
    """The evaluation knowledge base, its questions, and each question's inputs."""

    kb: object  # pydocs.kb.KnowledgeBase
    questions: list[Question]
    vectors: np.ndarray  # question vectors, rows as questions
    terms: list[str]  # analysed questions
    entry: list[tuple[str, str]]  # (file, anchor) of every chunk of the knowledge base

    def entries(self, ranked: Sequence[tuple[int, float]] | Sequence[int]) -> list[tuple[str, str]]:
        return [self.entry[h[0] if isinstance(h, tuple) else h] for h in ranked]


def open_bench(analyser_name: str = "snowball", rebuild: bool = False, log: Callable[[str], object] = print) -> Bench:
    from pydocs import kb as kbmod
    from pydocs.embedder import MiniLMEncoder

    analyser = ANALYSERS[analyser_name]()
    sections = tuple(s for s in kbmod.SECTIONS if not s.startswith(QUESTION_SECTIONS))
    kb = kbmod.KnowledgeBase.open(
        cache=kbmod.CACHE / f"eval-{analyser_name}", sections=sections, rebuild=rebuild, log=log,
        embeddings=kbmod.CACHE, analyser=analyser,
    )
    chunks = corpus.load_corpus(kbmod.SOURCES, kbmod.SECTIONS)
    questions = make_questions(chunks, Analyser())  # the same questions whatever the analyser under test
    encoder = kb.encoder or MiniLMEncoder()
    kb.encoder = encoder
    vectors = kbmod.embed_cached(encoder, [q.text for q in questions], kbmod.CACHE, log, progress=False)
    entry = [("", "")] * len(kb.index)  # deleted chunks (after an update) are never hit
    for gid in kb.live_ids().tolist():
        m = json.loads(kb.index.metadata(gid))
        entry[gid] = (m["file"], m["anchor"])
    return Bench(kb, questions, vectors, [analyser(q.text) for q in questions], entry)


def exact_vector_ids(bench: Bench, q: int, n: int) -> list[int]:
    """The n chunks most similar to question q by a full scan of the stored vectors."""
    cosine = np.asarray(bench.kb.vectors) @ bench.vectors[q]
    best = np.argpartition(-cosine, n)[:n]
    return best[np.lexsort((best, -cosine[best]))].tolist()


def systems(bench: Bench, shipped: Pipeline) -> dict[str, Callable[[int], list]]:
    """The rankings compared: each signal alone, the engine's fused query, the shipped answer.

    The vector search runs with the HNSW pool of the shipped pipeline; a full scan of the
    stored vectors shows what an exact vector search would give."""
    from pydocs import kb as kbmod

    index = bench.kb.index
    ef = shipped.search_ef(K)
    return {
        "vector only": lambda q: index.vector_ids(bench.vectors[q], K, ef),
        "vector only, exact scan": lambda q: exact_vector_ids(bench, q, K),
        "keyword only": lambda q: index.keyword_ids(bench.terms[q], K),
        "fused query (equal weights)": lambda q: bench.kb.search(bench.vectors[q], bench.terms[q], K, kbmod.DEFAULT),
        "answer pipeline as shipped": lambda q: bench.kb.search(bench.vectors[q], bench.terms[q], K, shipped),
    }


def evaluate(bench: Bench, shipped: Pipeline) -> dict[str, dict[str, list[tuple[float, float, float]]]]:
    """Per system and half, the judged questions."""
    out: dict[str, dict[str, list]] = {}
    for name, run in systems(bench, shipped).items():
        per_half: dict[str, list] = {"tuning": [], "held-out": []}
        for q, question in enumerate(bench.questions):
            per_half[question.half].append(judge(bench.entries(run(q)), question.relevant))
        out[name] = per_half
    return out


def table(results: dict[str, dict[str, list]], half: str) -> list[str]:
    n = len(next(iter(results.values()))[half])
    lines = [f"{half} half ({n} questions)", f"  {'':30} success@10   MRR@10  recall@10"]
    for name, per_half in results.items():
        s = summarise(per_half[half])
        lines.append(f"  {name:30} {s['success']:10.3f} {s['mrr']:8.3f} {s['recall']:10.3f}")
    return lines


# -- tuning ----------------------------------------------------------------------------------------
GRID = {
    "keyword": (0.5, 1.0, 2.0, 3.0),  # the vector weight stays 1: only ratios and the blend matter
    "graph": (0.0, 1.0),  # the fused query's flat graph term
    "rrf_k": (5.0, 15.0, 60.0),
    "pool": (10, 20, 30),
    "blend": (0.1, 0.2, 0.4),
    "expand": (0, 5, 10, 20),
    "support": (0.1, 0.2, 0.3),
    "edge_types": (("EXPLAINS",), EDGE_TYPES),
}


def settings():
    """Every pipeline of the grid: without second stage, and with it (expand at most pool)."""
    g = GRID
    for wk, wg, rrf_k in itertools.product(g["keyword"], g["graph"], g["rrf_k"]):
        fusion = Pipeline(weights=(1.0, wk, wg), rrf_k=rrf_k)
        yield fusion
        for pool, blend in itertools.product(g["pool"], g["blend"]):
            second = replace(fusion, rescore=True, pool=pool, blend=blend)
            yield second
            for expand, support, types in itertools.product(g["expand"], g["support"], g["edge_types"]):
                if 0 < expand <= pool:
                    yield replace(second, expand=expand, graph=support, edge_types=types)


def tune(bench: Bench, log: Callable[[str], object] = print) -> Pipeline:
    """The pipeline of GRID with the best MRR@10 on the tuning half; ties go to the better
    success@10, then to the setting listed first (fewer stages, smaller values)."""
    index = bench.kb.index
    tuning = [q for q, question in enumerate(bench.questions) if question.half == "tuning"]
    vectors = np.asarray(bench.kb.vectors)
    longest = 2 * max(GRID["pool"])
    efs = {p.search_ef(K) for p in settings()}
    inputs = {}
    for q in tuning:
        vector_lists = {ef: index.vector_ids(bench.vectors[q], longest, ef) for ef in efs}
        inputs[q] = (vector_lists, index.keyword_ids(bench.terms[q], longest), vectors @ bench.vectors[q])
    fused_cache: dict[tuple, list] = {}
    start = time.perf_counter()
    results = []
    for pipeline in settings():
        n = pipeline.candidates(K)
        key = (pipeline.weights, pipeline.rrf_k, n)
        if key not in fused_cache:
            ef = pipeline.search_ef(K)
            fused_cache[key] = [
                index.fuse(inputs[q][0][ef][: 2 * n], inputs[q][1][: 2 * n], n, pipeline.weights, pipeline.rrf_k)
                for q in tuning
            ]
        judged = []
        for q, fused in zip(tuning, fused_cache[key]):
            ranked = fused
            if pipeline.rescore:
                cosine = inputs[q][2]
                ranked, _ = rerank(fused, lambda ids: cosine[ids], index.out_links, pipeline)
            judged.append(judge(bench.entries(ranked[:K]), bench.questions[q].relevant))
        results.append((summarise(judged), pipeline))
    log(f"tuned over {len(results)} settings on {len(tuning)} questions in {time.perf_counter() - start:.0f} s; best:")
    order = sorted(range(len(results)), key=lambda i: (-results[i][0]["mrr"], -results[i][0]["success"], i))
    for i in order[:10]:
        s, pipeline = results[i]
        log(f"  MRR {s['mrr']:.4f}  success {s['success']:.3f}  recall {s['recall']:.3f}  {pipeline.describe()}")
    for label, keep in (("without second stage", lambda p: not p.rescore),
                        ("second stage without graph", lambda p: p.rescore and not p.expand)):
        i = next(i for i in order if keep(results[i][1]))
        s, pipeline = results[i]
        log(f"  best {label}: MRR {s['mrr']:.4f}  success {s['success']:.3f}  {pipeline.describe()}")
    return results[order[0]][1]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tune", action="store_true", help="search the weights on the tuning half")
    parser.add_argument("--rebuild", action="store_true", help="build the evaluation knowledge base again")
    parser.add_argument("--analyser", choices=sorted(ANALYSERS), default="snowball",
                        help="keyword analysis of the knowledge base under test")
    args = parser.parse_args()
    from pydocs import kb as kbmod

    bench = open_bench(args.analyser, args.rebuild)
    halves = [q.half for q in bench.questions]
    print(f"{len(bench.questions)} questions ({halves.count('tuning')} tuning, {halves.count('held-out')} held-out), "
          f"knowledge base of {len(bench.kb.index)} chunks without the pages that ask, keyword analysis {args.analyser}")
    shipped = tune(bench) if args.tune else kbmod.SHIPPED
    print(f"answer pipeline: {shipped.describe()}")
    results = evaluate(bench, shipped)
    for half in ("tuning", "held-out"):
        print()
        print("\n".join(table(results, half)))
    print()
    for half in ("tuning", "held-out"):
        singles = {name: summarise(results[name][half])
                   for name in ("vector only", "vector only, exact scan", "keyword only")}
        best = max(singles, key=lambda name: singles[name]["mrr"])
        ours = [rr for _, rr, _ in results["answer pipeline as shipped"][half]]
        theirs = [rr for _, rr, _ in results[best][half]]
        low, high = paired_bootstrap(ours, theirs)
        shipped_summary = summarise(results["answer pipeline as shipped"][half])
        print(f"{half}: shipped against the best single signal ({best}): MRR@10 x "
              f"{np.mean(ours) / max(np.mean(theirs), 1e-12):.3f} (95% paired bootstrap interval "
              f"{low:.3f}-{high:.3f}), success@10 {shipped_summary['success'] - singles[best]['success']:+.3f}")
    return 0


if __name__ == "__main__":  # required: embedding starts worker processes
    sys.exit(main())
