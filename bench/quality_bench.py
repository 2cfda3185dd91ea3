"""Retrieval quality on labelled questions about the Python documentation.

The index: the chunks of the Python documentation as the demo makes them (examples/pydocs:
sections, object descriptions; their text and MiniLM embedding) and the cross-reference edges
between them, without the glossary and the FAQ. The questions come from those two held-out
parts (prepare_data.py, pydocs-qa):

- glossary: a term's definition, without the term, asks for the chunks that the entry links
  to with cross-references;
- faq: a question that titles an FAQ section asks for the chunks that its answer links to.

Every configuration asks for the 10 best chunks; MRR@10 is the mean of 1 / rank of the first
relevant chunk (0 when none is in the 10), recall@10 the mean share of a question's relevant
chunks found. The 95% intervals come from resampling the questions (2,000 bootstrap draws,
seeded). Configurations, all through `morvalen.Engine(graph="diverse")`, ef 50:

- vector: `search`; vector exact: a NumPy scan of the same embeddings (the ceiling of vector);
- keyword: `search_text` (BM25 on the question as written);
- fused: `query` with weights (1, 1, 0): RRF of the 20-hit vector and keyword lists, no graph;
- fused + graph: `query` with the default weights (1, 1, 1), the engine's fused query;
- fused + graph, weight 2: a graph neighbour scores as much as a first-ranked hit.

Nothing here is timed.

Usage: quality_bench.py
"""

from __future__ import annotations

import json

import numpy as np

from common import CACHE, log, save_result, versions

K, EF = 10, 50
BOOTSTRAP = 2000


def metrics(ranked: list[list[int]], relevant: list[set[int]]) -> tuple[np.ndarray, np.ndarray]:
    """Per question: reciprocal rank of the first relevant hit in the top K, and recall@K."""
    rr = np.zeros(len(ranked))
    rec = np.zeros(len(ranked))
    for q, (ids, rel) in enumerate(zip(ranked, relevant)):
        ids = [i for i in ids if i >= 0][:K]
        first = next((p for p, i in enumerate(ids) if i in rel), None)
        rr[q] = 0.0 if first is None else 1.0 / (first + 1)
        rec[q] = len(rel.intersection(ids)) / len(rel)
    return rr, rec


def interval(values: np.ndarray, rng: np.random.Generator) -> list[float]:
    draws = rng.integers(0, len(values), size=(BOOTSTRAP, len(values)))
    means = values[draws].mean(axis=1)
    return [float(np.percentile(means, 2.5)), float(np.percentile(means, 97.5))]


def run() -> dict:
    import morvalen

    meta = json.loads((CACHE / "pydocs-qa.json").read_text())
    data = np.load(CACHE / "pydocs-qa.npz")
    texts, questions, kinds = meta["texts"], meta["questions"], meta["edge_kinds"]
    base, qvecs, edges = data["base"], data["queries"], data["edges"]
    log(f"pydocs: {len(texts)} chunks, {len(edges)} edges, {len(questions)} questions")

    e = morvalen.Engine(base.shape[1], 16, 200, graph="diverse")
    e.add(base, texts)
    types = [getattr(morvalen.EdgeType, kinds[k]) for k in edges[:, 2].tolist()]
    e.add_edges(edges[:, 0], edges[:, 1], types)

    qtexts = [q["question"] for q in questions]
    relevant = [set(q["relevant"]) for q in questions]
    sims = qvecs @ base.T
    exact = np.argsort(-sims, axis=1, kind="stable")[:, :K].tolist()
    configs = {
        "vector": e.search(qvecs, K, EF)[0].tolist(),
        "vector exact": exact,
        "keyword": e.search_text(qtexts, K)[0].tolist(),
        "fused": [[i for i, _ in row] for row in e.query(qvecs, qtexts, K, EF, weights=(1.0, 1.0, 0.0))],
        "fused + graph": [[i for i, _ in row] for row in e.query(qvecs, qtexts, K, EF)],
        "fused + graph, weight 2": [[i for i, _ in row] for row in e.query(qvecs, qtexts, K, EF, weights=(1.0, 1.0, 2.0))],
    }
    sets = {"all": list(range(len(questions)))}
    for kind in sorted({q["set"] for q in questions}):
        sets[kind] = [i for i, q in enumerate(questions) if q["set"] == kind]
    out: dict = {"chunks": len(texts), "edges": len(edges), "k": K, "ef": EF, "bootstrap": BOOTSTRAP,
                 "questions": {k: len(v) for k, v in sets.items()},
                 "relevant_per_question": {k: float(np.mean([len(relevant[i]) for i in v])) for k, v in sets.items()},
                 "results": {}}
    fused_rr, fused_rec = metrics(configs["fused"], relevant)
    for name, ranked in configs.items():
        rr, rec = metrics(ranked, relevant)
        row = {}
        for kind, idx in sets.items():
            rng = np.random.default_rng(7)
            row[kind] = {"mrr": float(rr[idx].mean()), "mrr_ci": interval(rr[idx], rng),
                         "recall": float(rec[idx].mean()), "recall_ci": interval(rec[idx], rng)}
        # Paired against "fused": the same questions, so the interval of the difference is
        # far narrower than the two intervals side by side.
        rng = np.random.default_rng(7)
        row["mrr_minus_fused_ci"] = interval(rr - fused_rr, rng)
        row["recall_minus_fused_ci"] = interval(rec - fused_rec, rng)
        row["top10_same_as_fused"] = int(sum(a == b for a, b in zip(ranked, configs["fused"])))
        out["results"][name] = row
        log(f"{name:24s} MRR@10 {row['all']['mrr']:.3f}  recall@10 {row['all']['recall']:.3f}")
    out["examples"] = [{"set": q["set"], "question": q["question"][:200], "relevant": [meta["titles"][i] for i in q["relevant"]],
                        "fused_top3": [meta["titles"][i] for i in configs["fused + graph"][n][:3]]}
                       for n, q in enumerate(questions) if n % 40 == 0]
    out["versions"] = versions("numpy", "morvalen-py")
    return out


if __name__ == "__main__":
    save_result("quality-pydocs", run())
