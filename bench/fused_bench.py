"""Fused retrieval: dense + keyword hits fused by Reciprocal Rank Fusion in one call.

Data: 50,000 WordNet synsets ("lemmas: definition", with their MiniLM embeddings) and 2,000
usage examples as queries (text and embedding). Each library ingests the same texts and vectors,
answers each query with the top 10 of an RRF fusion of a dense and a keyword list of 20 hits,
and is reopened from its persisted form.

- morvalen: `ingest(text, vec)`, `query(vec, text, 10, 50)`, `save_to_file` / `load_from_file`;
  re-ingesting from scratch is the alternative to loading the snapshot.
- qdrant-client in local mode (on disk): dense vectors (cosine) and sparse vectors carrying our
  BM25 term weights with the IDF modifier, queried with two prefetches and `Fusion.RRF`;
  reopening the client loads the collection.
- lancedb: a table with a vector column and a full-text index, hybrid search with its
  RRFReranker; the vector side is its exact scan (no ANN index is trained at this size).

Ingest time covers the library calls only: the peers' point objects, sparse vectors and Arrow
tables are made before the clock starts. Query latency is measured per call. The "own synset in
top 10" rate (the synset whose example is the query) is a rough quality check beside the speed.

Usage: fused_bench.py [--peer-queries N]
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import time
import warnings
from collections import Counter

import numpy as np

from common import CACHE, WORK, file_size, log, now, save_result, tokenize, versions

os.environ.setdefault("LANCEDB_LOG", "error")  # its planner warns on every query otherwise
# Expected and stated in the report: qdrant-client advises against local mode past 20,000 points,
# and lancedb's create_fts_index is deprecated in favour of a config object.
warnings.filterwarnings("ignore", message="Local mode is not recommended")
warnings.filterwarnings("ignore", message="create_fts_index is deprecated")

K, POOL, EF = 10, 20, 50
K1, B = 1.5, 0.75


def latency_stats(lat: list[float], cpu: list[float]) -> dict:
    a, c = np.array(lat) * 1e3, np.array(cpu) * 1e3
    return {"mean_ms": float(a.mean()), "p50_ms": float(np.percentile(a, 50)),
            "p99_ms": float(np.percentile(a, 99)), "cpu_mean_ms": float(c.mean()),
            "qps": float(1e3 / a.mean()), "queries": len(lat)}


def per_query(fn, items) -> tuple[list, list[float], list[float]]:
    """Answers and, per call, elapsed and CPU seconds (CPU time of all the process's threads)."""
    out, lat, cpu = [], [], []
    for it in items:
        t, c = now(), time.process_time()
        out.append(fn(it))
        lat.append(now() - t)
        cpu.append(time.process_time() - c)
    return out, lat, cpu


def timed_cpu(fn):
    t, c = now(), time.process_time()
    out = fn()
    return out, now() - t, time.process_time() - c


def reload_agreement(after: list[list[int]], before: list[list[int]]) -> dict:
    """How far the reopened store answers the first queries as before: the share of identical
    lists and the mean share of common ids (below 1 only when equal scores come back in
    another order, or the store changed)."""
    pairs = list(zip(after, before))
    return {"same_after_load": float(np.mean([a == b for a, b in pairs])),
            "overlap_after_load": float(np.mean([len(set(a) & set(b)) / max(1, len(b)) for a, b in pairs]))}


def hit_rate(results: list[list[int]], sources: list[int]) -> float:
    return float(np.mean([s in r for r, s in zip(results, sources)]))


def run_morvalen(texts, base, qtexts, qvecs) -> tuple[dict, list]:
    import morvalen_py

    r: dict = {}
    dim = base.shape[1]
    engine = morvalen_py.MorvalenEngine(dim, 16, 200, len(texts))
    def ingest_all():
        for text, v in zip(texts, base):
            engine.ingest(text, v)

    _, r["ingest_s"], r["ingest_cpu_s"] = timed_cpu(ingest_all)
    queries = list(zip(qvecs, qtexts))
    engine.query(*queries[0], K, EF)
    res, lat, cpu = per_query(lambda q: [i for i, _ in engine.query(q[0], q[1], K, EF)], queries)
    r.update(latency_stats(lat, cpu))
    path = WORK / "fused.morvalen"
    t0 = now()
    engine.save_to_file(str(path))
    r["save_s"] = now() - t0
    r["file_bytes"] = file_size(path)
    del engine
    t0, c0 = now(), time.process_time()
    loaded = morvalen_py.MorvalenEngine(dim, 16, 200, 1)
    loaded.load_from_file(str(path))
    r["load_s"] = now() - t0
    r["load_cpu_s"] = time.process_time() - c0
    first = [i for i, _ in loaded.query(*queries[0], K, EF)]
    r["load_first_query_s"] = now() - t0
    r.update(reload_agreement([[i for i, _ in loaded.query(q[0], q[1], K, EF)] for q in queries[:200]], res))
    r["first_result"] = first
    return r, res, cpu


def sparse_weights(tokens: list[list[str]]):
    """Per document: term ids and BM25 term weights (k1 + 1) f / (f + k1 (1 - b + b dl / avgdl)),
    which qdrant multiplies by its idf ln((N - df + 0.5) / (df + 0.5) + 1): our BM25 exactly."""
    vocab: dict[str, int] = {}
    avgdl = sum(map(len, tokens)) / len(tokens)
    out = []
    for doc in tokens:
        counts = Counter(doc)
        ids = [vocab.setdefault(t, len(vocab)) for t in counts]
        dl = len(doc)
        vals = [(K1 + 1) * f / (f + K1 * (1 - B + B * dl / avgdl)) for f in counts.values()]
        order = np.argsort(ids)
        out.append(([ids[i] for i in order], [vals[i] for i in order]))
    return vocab, out


def run_qdrant(texts, base, qtexts, qvecs, n_queries) -> tuple[dict, list]:
    from qdrant_client import QdrantClient, models

    r: dict = {}
    path = WORK / "qdrant"
    vocab, sparse = sparse_weights([tokenize(t) for t in texts])
    points = [
        models.PointStruct(id=i, vector={"dense": base[i].tolist(),
                                         "sparse": models.SparseVector(indices=ix, values=vals)})
        for i, (ix, vals) in enumerate(sparse)
    ]
    client = QdrantClient(path=str(path))
    t0, c0 = now(), time.process_time()
    client.create_collection(
        "docs",
        vectors_config={"dense": models.VectorParams(size=base.shape[1], distance=models.Distance.COSINE)},
        sparse_vectors_config={"sparse": models.SparseVectorParams(modifier=models.Modifier.IDF)},
    )
    for s in range(0, len(points), 1000):
        client.upsert("docs", points[s : s + 1000], wait=True)
    r["ingest_s"] = now() - t0
    r["ingest_cpu_s"] = time.process_time() - c0
    del points

    def make_query(i):
        c = Counter(t for t in tokenize(qtexts[i]) if t in vocab)
        ix = sorted(vocab[t] for t in c)
        inv = {vocab[t]: t for t in c}
        prefetch = [models.Prefetch(query=qvecs[i].tolist(), using="dense", limit=POOL)]
        if ix:  # a repeated query term counts as often as it occurs, as in BM25
            prefetch.append(models.Prefetch(query=models.SparseVector(indices=ix, values=[float(c[inv[j]]) for j in ix]),
                                            using="sparse", limit=POOL))
        return prefetch

    def ask(cl, prefetch):
        hits = cl.query_points("docs", prefetch=prefetch, query=models.FusionQuery(fusion=models.Fusion.RRF), limit=K)
        return [p.id for p in hits.points]

    queries = [make_query(i) for i in range(n_queries)]
    ask(client, queries[0])
    res, lat, cpu = per_query(lambda q: ask(client, q), queries)
    r.update(latency_stats(lat, cpu))
    client.close()
    r["file_bytes"] = file_size(path)
    t0 = now()
    client = QdrantClient(path=str(path))
    r["load_s"] = now() - t0
    ask(client, queries[0])
    r["load_first_query_s"] = now() - t0
    r.update(reload_agreement([ask(client, q) for q in queries[:50]], res))
    client.close()
    return r, res


def run_lancedb(texts, base, qtexts, qvecs, n_queries) -> tuple[dict, list]:
    import lancedb
    import pyarrow as pa
    from lancedb.rerankers import RRFReranker

    r: dict = {}
    path = WORK / "lancedb"
    dim = base.shape[1]
    table = pa.table({
        "id": pa.array(np.arange(len(texts)), pa.int64()),
        "text": pa.array(texts),
        "vector": pa.FixedSizeListArray.from_arrays(pa.array(base.ravel()), dim),
    })
    t0, c0 = now(), time.process_time()
    db = lancedb.connect(str(path))
    tbl = db.create_table("docs", data=table)
    tbl.create_fts_index("text")
    r["ingest_s"] = now() - t0
    r["ingest_cpu_s"] = time.process_time() - c0
    reranker = RRFReranker(K=60)

    def ask(t, i):
        q = t.search(query_type="hybrid").vector(qvecs[i]).text(qtexts[i]).rerank(reranker).limit(K).select(["id"])
        return q.to_arrow()["id"].to_pylist()

    ask(tbl, 0)
    res, lat, cpu = per_query(lambda i: ask(tbl, i), range(n_queries))
    r.update(latency_stats(lat, cpu))
    r["file_bytes"] = file_size(path)
    del tbl, db
    t0 = now()
    db = lancedb.connect(str(path))
    tbl = db.open_table("docs")
    r["load_s"] = now() - t0
    ask(tbl, 0)
    r["load_first_query_s"] = now() - t0
    r.update(reload_agreement([ask(tbl, i) for i in range(50)], res))
    return r, res


def run(peer_queries: int, peers: list[str]) -> dict:
    meta = json.loads((CACHE / "wordnet.json").read_text())
    data = np.load(CACHE / "wordnet.npz")
    texts, qtexts, sources = meta["texts"], meta["query_texts"], meta["query_source"]
    base, qvecs = data["base"], data["queries"]
    log(f"wordnet: {len(texts)} documents, {len(qtexts)} queries, dim {base.shape[1]}")
    shutil.rmtree(WORK, ignore_errors=True)
    WORK.mkdir(parents=True)
    out: dict = {"documents": len(texts), "queries": len(qtexts), "libraries": {}}
    r, ours, our_cpu = run_morvalen(texts, base, qtexts, qvecs)
    r["own_synset_in_top10"] = hit_rate(ours, sources)
    out["libraries"]["morvalen"] = r
    log(f"morvalen: ingest {r['ingest_s']:.1f} s, {r['mean_ms']:.3f} ms/query, load {r['load_s']:.3f} s")
    runners = {"qdrant-local": run_qdrant, "lancedb": run_lancedb}
    for name in peers:
        n = min(peer_queries, len(qtexts))
        r, theirs = runners[name](texts, base, qtexts, qvecs, n)
        r["own_synset_in_top10"] = hit_rate(theirs, sources[:n])
        r["overlap_with_ours"] = float(np.mean([len(set(a) & set(b)) / K for a, b in zip(ours, theirs)]))
        # Our latency over the same queries, for a like-for-like ratio.
        r["ours_cpu_mean_ms_same_queries"] = float(np.mean(our_cpu[:n]) * 1e3)
        out["libraries"][name] = r
        log(f"{name}: ingest {r['ingest_s']:.1f} s, {r['mean_ms']:.2f} ms/query over {n}, load {r['load_s']:.3f} s")
    shutil.rmtree(WORK, ignore_errors=True)
    out["versions"] = versions("qdrant-client", "lancedb", "pyarrow", "numpy", "morvalen-py")
    return out


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--peer-queries", type=int, default=100, help="queries asked of each peer")
    ap.add_argument("--peers", default="qdrant-local,lancedb")
    a = ap.parse_args()
    save_result("fused-wordnet", run(a.peer_queries, [p for p in a.peers.split(",") if p]))
