"""Fused retrieval: dense + keyword hits fused by Reciprocal Rank Fusion, plus the one-hop
graph step, against the same query assembled from peer libraries.

Data: 50,000 WordNet synsets ("lemmas: definition", with their MiniLM embeddings), the
50,029 WordNet relations between them as graph edges, and 2,000 usage examples as queries
(text and embedding).

The query, as our engine answers it: the 20 nearest chunks by vector (pool ef 50) and the 20
best by BM25; each hit at 0-based rank p of either list adds 1 / (61 + p); every chunk one
edge away from any hit, and not itself a hit, gets 1 / 122; the 10 best, equal scores by
ascending id.

- morvalen_py: `ingest(text, vec)` per chunk, `add_edge` per edge, `query(vec, text, 10, 50)`.
- morvalen diverse: `morvalen.Engine(graph="diverse", threads=1)`, one `add` of all chunks,
  one `add_edges`; `query(vec, text, top_k=10, ef=50)` one row per call, and the whole query
  set in one call (1 thread).
- glue: what a user assembles instead: hnswlib (cosine, M 16, ef_construction 200, ef 50),
  bm25s with its numba backend on our terms (common.tokenize) and our BM25 formula, edges in
  a dict of lists, and RRF with k 60 plus the graph step in plain Python. Its float32 sums are
  rounded as ours are (a table of the possible sums), so the same lists give the same scores
  bit for bit. Per query as one call; and batched: hnswlib's and bm25s's batch calls, then
  the fusion per row.
- qdrant-client local mode and lancedb (context rows, not targets): dense + keyword RRF
  without the graph step, as before; qdrant-client's local mode is a pure-Python exact scan,
  lancedb scans its vectors exactly and uses its own tokenizer and a Python reranker.

Same answers: for every query whose 20-hit vector lists (ours diverse and hnswlib) and
20-hit keyword lists (ours and bm25s) hold the same ids in the same order, the fused top 10
of ours and of the glue must be equal, scores included; the glue's fusion is also fed our
own vector and keyword lists and must then give our answer exactly, for every query.

Repetition: ingest, save, load and the query passes run ROUNDS rounds; in each, the libraries
take turns, the order rotating from round to round. Latency per query is elapsed time per call; speeds per CPU second are in the
result file too.

Usage: fused_bench.py [--peer-queries N] [--peers qdrant-local,lancedb] [--queries N]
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

from common import CACHE, ROUNDS, WORK, Rounds, file_size, log, now, save_result, spread, timed, tokenize, versions

os.environ.setdefault("LANCEDB_LOG", "error")  # its planner warns on every query otherwise
# Expected and stated in the report: qdrant-client advises against local mode past 20,000 points,
# and lancedb's create_fts_index is deprecated in favour of a config object.
warnings.filterwarnings("ignore", message="Local mode is not recommended")
warnings.filterwarnings("ignore", message="create_fts_index is deprecated")

K, POOL, EF = 10, 20, 50
K1, B = 1.5, 0.75
M, EF_CONSTRUCTION = 16, 200

# The float32 terms of the fusion: 1 / (61 + p), the sum of a vector and a keyword term
# (rounded to float32 as the engine adds them), and the graph term 1 / 122.
_T = [float(np.float32(1) / np.float32(p + 61)) for p in range(POOL)]
_T2 = [[float(np.float32(a + b)) for b in _T] for a in _T]
_G = float(np.float32(1) / np.float32(122))


def glue_fuse(vec: list[int], kw: list[int], edges: dict[int, list[int]]) -> list[tuple[int, float]]:
    """RRF of two ranked lists plus one-hop neighbours, in plain Python."""
    vrank = {i: p for p, i in enumerate(vec)}
    scores = {i: _T[p] for p, i in enumerate(vec)}
    for p, i in enumerate(kw):
        scores[i] = _T2[vrank[i]][p] if i in vrank else _T[p]
    for seed in list(scores):
        for t in edges.get(seed, ()):
            if t not in scores:
                scores[t] = -1.0  # marks a neighbour; seeds are all in scores already
    top = sorted(((-(_G if s < 0 else s), i) for i, s in scores.items()))[:K]
    return [(i, -s) for s, i in top]


class Glue:
    """hnswlib + bm25s (numba) + a dict of edges + RRF in Python."""

    def __init__(self, texts, base, edge_rows) -> None:
        self.texts, self.base, self.edge_rows = texts, base, edge_rows

    def build(self) -> None:
        import bm25s
        import hnswlib

        self.hn = hnswlib.Index(space="cosine", dim=self.base.shape[1])
        self.hn.init_index(max_elements=len(self.base), M=M, ef_construction=EF_CONSTRUCTION, random_seed=100)
        self.hn.set_num_threads(1)
        self.hn.add_items(self.base, np.arange(len(self.base)), num_threads=1)
        self.hn.set_ef(EF)
        self.bm = bm25s.BM25(k1=K1, b=B, method="atire", idf_method="lucene", backend="numba")
        self.bm.index([tokenize(t) for t in self.texts], show_progress=False)
        self.edges: dict[int, list[int]] = {}
        for s, t in self.edge_rows.tolist():
            self.edges.setdefault(s, []).append(t)

    def lists(self, qvec, qtext) -> tuple[list[int], list[int]]:
        vec = self.hn.knn_query(qvec.reshape(1, -1), k=POOL, num_threads=1)[0][0].tolist()
        docs, scores = self.bm.retrieve([tokenize(qtext)], k=POOL, show_progress=False, n_threads=0)
        kw = [int(d) for d, s in zip(docs[0], scores[0]) if s > 0]
        return vec, kw

    def query(self, qvec, qtext) -> list[tuple[int, float]]:
        vec, kw = self.lists(qvec, qtext)
        return glue_fuse(vec, kw, self.edges)

    def query_batch(self, qvecs, qtexts) -> list[list[tuple[int, float]]]:
        vecs = self.hn.knn_query(qvecs, k=POOL, num_threads=1)[0].tolist()
        docs, scores = self.bm.retrieve([tokenize(t) for t in qtexts], k=POOL, show_progress=False, n_threads=0)
        out = []
        for v, d, s in zip(vecs, docs.tolist(), scores.tolist()):
            out.append(glue_fuse(v, [i for i, x in zip(d, s) if x > 0], self.edges))
        return out


def latency_stats(lat: list[float]) -> dict:
    a = np.array(lat) * 1e3
    return {"mean_ms": float(a.mean()), "p50_ms": float(np.percentile(a, 50)), "p99_ms": float(np.percentile(a, 99))}


def per_query(fn, items) -> tuple[list, list[float], float]:
    """Answers, elapsed seconds per call, and CPU seconds of the whole pass."""
    out, lat = [], []
    c0 = time.process_time()
    for it in items:
        t = now()
        out.append(fn(it))
        lat.append(now() - t)
    return out, lat, time.process_time() - c0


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


class Qdrant:
    def __init__(self, texts, base, qtexts, qvecs) -> None:
        from qdrant_client import models

        self.models = models
        self.vocab, sparse = sparse_weights([tokenize(t) for t in texts])
        self.points = [
            models.PointStruct(id=i, vector={"dense": base[i].tolist(),
                                             "sparse": models.SparseVector(indices=ix, values=vals)})
            for i, (ix, vals) in enumerate(sparse)
        ]
        self.dim = base.shape[1]
        self.qtexts, self.qvecs = qtexts, qvecs

    def ingest(self, path) -> None:
        from qdrant_client import QdrantClient

        models = self.models
        self.client = QdrantClient(path=str(path))
        self.client.create_collection(
            "docs",
            vectors_config={"dense": models.VectorParams(size=self.dim, distance=models.Distance.COSINE)},
            sparse_vectors_config={"sparse": models.SparseVectorParams(modifier=models.Modifier.IDF)},
        )
        for s in range(0, len(self.points), 1000):
            self.client.upsert("docs", self.points[s : s + 1000], wait=True)

    def close(self) -> None:
        self.client.close()

    def open(self, path) -> None:
        from qdrant_client import QdrantClient

        self.client = QdrantClient(path=str(path))

    def make_query(self, i):
        models = self.models
        c = Counter(t for t in tokenize(self.qtexts[i]) if t in self.vocab)
        ix = sorted(self.vocab[t] for t in c)
        inv = {self.vocab[t]: t for t in c}
        prefetch = [models.Prefetch(query=self.qvecs[i].tolist(), using="dense", limit=POOL)]
        if ix:  # a repeated query term counts as often as it occurs, as in BM25
            prefetch.append(models.Prefetch(query=models.SparseVector(indices=ix, values=[float(c[inv[j]]) for j in ix]),
                                            using="sparse", limit=POOL))
        return prefetch

    def ask(self, prefetch) -> list[int]:
        hits = self.client.query_points("docs", prefetch=prefetch, query=self.models.FusionQuery(fusion=self.models.Fusion.RRF),
                                        limit=K)
        return [p.id for p in hits.points]


class Lance:
    def __init__(self, texts, base, qtexts, qvecs) -> None:
        import pyarrow as pa

        dim = base.shape[1]
        self.table = pa.table({
            "id": pa.array(np.arange(len(texts)), pa.int64()),
            "text": pa.array(texts),
            "vector": pa.FixedSizeListArray.from_arrays(pa.array(base.ravel()), dim),
        })
        self.qtexts, self.qvecs = qtexts, qvecs

    def ingest(self, path) -> None:
        import lancedb

        self.db = lancedb.connect(str(path))
        self.tbl = self.db.create_table("docs", data=self.table)
        self.tbl.create_fts_index("text")

    def open(self, path) -> None:
        import lancedb

        self.db = lancedb.connect(str(path))
        self.tbl = self.db.open_table("docs")

    def ask(self, i) -> list[int]:
        from lancedb.rerankers import RRFReranker

        q = (self.tbl.search(query_type="hybrid").vector(self.qvecs[i]).text(self.qtexts[i])
             .rerank(RRFReranker(K=60)).limit(K).select(["id"]))
        return q.to_arrow()["id"].to_pylist()


def ids_of(hits) -> list[int]:
    return [i for i, _ in hits]


def one_query(engine, v, t) -> list[tuple[int, float]]:
    """A fused query of either API: morvalen_py's one row, or a morvalen.Engine row."""
    hits = engine.query(v, t, K, EF)
    return hits[0] if hits and isinstance(hits[0], list) else hits


def run(n_queries: int, peer_queries: int, peers: list[str]) -> dict:
    import morvalen
    import morvalen_py

    meta = json.loads((CACHE / "wordnet.json").read_text())
    data = np.load(CACHE / "wordnet.npz")
    edge_rows = np.load(CACHE / "wordnet-edges.npy")
    texts, qtexts, sources = meta["texts"], meta["query_texts"][:n_queries], meta["query_source"][:n_queries]
    base, qvecs = data["base"], data["queries"][:n_queries]
    n, dim = base.shape
    nq, npq = len(qtexts), min(peer_queries, len(qtexts))
    log(f"wordnet: {n} documents, {len(edge_rows)} edges, {nq} queries ({npq} for qdrant-client and lancedb), "
        f"{ROUNDS} rounds")
    shutil.rmtree(WORK, ignore_errors=True)
    WORK.mkdir(parents=True)
    src, dst = edge_rows[:, 0].astype(np.uint32), edge_rows[:, 1].astype(np.uint32)
    relates = morvalen_py.EdgeType.RELATES_TO

    def ingest_py():
        e = morvalen_py.MorvalenEngine(dim, M, EF_CONSTRUCTION, n)
        ingest, add_edge = e.ingest, e.add_edge
        for text, v in zip(texts, base):
            ingest(text, v)
        for s, t in edge_rows.tolist():
            add_edge(s, t, relates)
        return e

    def ingest_engine():
        e = morvalen.Engine(dim, M, EF_CONSTRUCTION, graph="diverse", threads=1)
        e.add(base, texts)
        e.add_edges(src, dst, morvalen.EdgeType.RELATES_TO)
        return e

    glue = Glue(texts, base, edge_rows)
    others = {}
    if "qdrant-local" in peers:
        others["qdrant-local"] = Qdrant(texts, base, qtexts, qvecs)
    if "lancedb" in peers:
        others["lancedb"] = Lance(texts, base, qtexts, qvecs)
    names = ["morvalen_py", "glue", "morvalen-diverse"] + list(others)
    rounds = Rounds()  # ingest and save, per (library, step)
    saved = ("morvalen_py", "morvalen-diverse")
    t_load = {k: {"wall": [], "cpu": [], "first_query": []} for k in names if k != "glue"}
    lat = {k: [] for k in ("morvalen_py", "glue", "morvalen-diverse") + tuple(others)}
    cpu_pass = {k: [] for k in list(lat) + ["morvalen-diverse-batch", "glue-batch"]}
    answers: dict = {}
    queries = list(zip(qvecs, qtexts))
    for r in rounds:
        # ---- ingest, each library in turn, the order rotating from round to round
        py = eng = None
        built: dict = {}
        ingests = {"morvalen_py": ingest_py, "glue": glue.build, "morvalen-diverse": ingest_engine}
        ingests.update({name: (lambda peer=peer, name=name: peer.ingest(WORK / f"{name}-{r}"))
                        for name, peer in others.items()})
        for name in rounds.turns(names, r):
            built[name] = rounds.time((name, "ingest"), ingests[name])
        py, eng = built["morvalen_py"], built["morvalen-diverse"]
        log(f"round {r + 1}: ingest done " + ", ".join(f"{k} {rounds.cpu[(k, 'ingest')][-1]:.1f}" for k in names)
            + " CPU s")

        # ---- save and load (ours), reopen (peers): time to a first answer
        for name, e in (("morvalen_py", py), ("morvalen-diverse", eng)):
            path = WORK / f"{name}.snap"
            rounds.time((name, "save"), lambda: e.save_to_file(str(path)) if name == "morvalen_py" else e.save(path))
            if r == 0:
                answers[f"{name}-file_bytes"] = file_size(path)
        for name in rounds.turns(list(t_load), r):
            t0, c0 = now(), time.process_time()
            if name == "morvalen_py":
                loaded = morvalen_py.MorvalenEngine(dim, M, EF_CONSTRUCTION, 1)
                loaded.load_from_file(str(WORK / "morvalen_py.snap"))
                t_load[name]["wall"].append(now() - t0)
                t_load[name]["cpu"].append(time.process_time() - c0)
                loaded.query(qvecs[0], qtexts[0], K, EF)
            elif name == "morvalen-diverse":
                loaded = morvalen.Engine.load(WORK / "morvalen-diverse.snap", graph="diverse", threads=1)
                t_load[name]["wall"].append(now() - t0)
                t_load[name]["cpu"].append(time.process_time() - c0)
                loaded.query(qvecs[0], qtexts[0], K, EF)
            else:
                peer = others[name]
                if name == "qdrant-local":
                    peer.close()
                    t0, c0 = now(), time.process_time()
                peer.open(WORK / f"{name}-{r}")
                t_load[name]["wall"].append(now() - t0)
                t_load[name]["cpu"].append(time.process_time() - c0)
                if name == "qdrant-local":
                    peer.ask(peer.make_query(0))
                else:
                    peer.ask(0)
            t_load[name]["first_query"].append(now() - t0)
            if r == 0 and name in ("morvalen_py", "morvalen-diverse"):
                built = py if name == "morvalen_py" else eng
                answers[f"{name}-same_after_load"] = all(
                    one_query(built, v, t) == one_query(loaded, v, t) for v, t in queries[:200])
            loaded = None

        # ---- queries, each library in turn, the order rotating from round to round
        def pass_py():
            py.query(qvecs[0], qtexts[0], K, EF)
            return per_query(lambda q: py.query(q[0], q[1], K, EF), queries)

        def pass_glue():
            glue.query(qvecs[0], qtexts[0])
            return per_query(lambda q: glue.query(q[0], q[1]), queries)

        def pass_engine():
            eng.query(qvecs[0], qtexts[0], K, EF)
            return per_query(lambda q: eng.query(q[0], q[1], K, EF)[0], queries)

        def pass_peer(name):
            peer = others[name]
            if name == "qdrant-local":
                pq = [peer.make_query(i) for i in range(npq)]
                peer.ask(pq[0])
                return per_query(peer.ask, pq)
            peer.ask(0)
            return per_query(peer.ask, range(npq))

        passes = {"morvalen_py": pass_py, "glue": pass_glue, "morvalen-diverse": pass_engine,
                  "glue-batch": lambda: timed(lambda: glue.query_batch(qvecs, qtexts)),
                  "morvalen-diverse-batch": lambda: timed(lambda: eng.query(qvecs, qtexts, K, EF))}
        passes.update({name: (lambda name=name: pass_peer(name)) for name in others})
        for name in rounds.turns(list(passes), r):
            res, l, c = passes[name]()
            if name.endswith("-batch"):
                cpu_pass[name].append(c)
            else:
                lat[name].append(l)
                cpu_pass[name].append(c)
            answers[name] = res
        if "qdrant-local" in others:
            others["qdrant-local"].close()
        log(f"round {r + 1}: queries done")
    shutil.rmtree(WORK, ignore_errors=True)

    # ---- same answers
    check = agreement(eng, glue, qvecs, qtexts, answers)
    log(f"agreement: {json.dumps(check)}")

    out: dict = {"documents": n, "edges": len(edge_rows), "queries": nq, "peer_queries": npq, "k": K, "pool": POOL,
                 "ef": EF, "M": M, "ef_construction": EF_CONSTRUCTION, "agreement": check, "libraries": {}}
    for name in lat:
        count = nq if name in ("morvalen_py", "glue", "morvalen-diverse") else npq
        r: dict = {"queries": count}
        per_round = [latency_stats(x) for x in lat[name]]
        for key in ("mean_ms", "p50_ms", "p99_ms"):
            r[key] = spread([x[key] for x in per_round])
        r["qps_cpu"] = spread([count / c for c in cpu_pass[name]])
        r["latencies_ms"] = [float(x * 1e3) for x in lat[name][-1]]  # the last round's, for the plot
        r["ingest_cpu_s"] = spread(rounds.cpu[(name, "ingest")])
        r["ingest_s"] = spread(rounds.wall[(name, "ingest")])
        if name in t_load:
            r["load_s"] = spread(t_load[name]["wall"])
            r["load_cpu_s"] = spread(t_load[name]["cpu"])
            r["load_first_query_s"] = spread(t_load[name]["first_query"])
        if name in saved:
            r["save_s"] = spread(rounds.wall[(name, "save")])
            r["file_bytes"] = answers[f"{name}-file_bytes"]
            r["same_after_load"] = answers[f"{name}-same_after_load"]
        ids = [ids_of(x) for x in answers[name]] if name != "qdrant-local" and name != "lancedb" else answers[name]
        r["own_synset_in_top10"] = float(np.mean([s in row for row, s in zip(ids, sources)]))
        ours = [ids_of(x) for x in answers["morvalen-diverse"][:count]]
        r["overlap_with_morvalen_diverse"] = float(np.mean([len(set(a) & set(b)) / K for a, b in zip(ids, ours)]))
        out["libraries"][name] = r
    for name in ("morvalen-diverse-batch", "glue-batch"):
        out["libraries"][name] = {"queries": nq, "qps_cpu": spread([nq / c for c in cpu_pass[name]])}
    # Our per-call latency over the peers' query subset, for like-for-like ratios.
    out["ours_mean_ms_peer_subset"] = spread([float(np.mean(x[:npq]) * 1e3) for x in lat["morvalen-diverse"]])
    out["morvalen_py_mean_ms_peer_subset"] = spread([float(np.mean(x[:npq]) * 1e3) for x in lat["morvalen_py"]])
    out["batch_same_as_per_call"] = {
        "morvalen-diverse": answers["morvalen-diverse-batch"] == answers["morvalen-diverse"],
        "glue": answers["glue-batch"] == answers["glue"],
    }
    out["versions"] = versions("hnswlib", "bm25s", "numba", "qdrant-client", "lancedb", "pyarrow", "numpy", "morvalen-py")
    return out


def agreement(eng, glue: Glue, qvecs, qtexts, answers: dict) -> dict:
    """Where our lists and the glue's agree, the fused answers must agree too."""
    ours_vec = eng.search(qvecs, POOL, EF)[0].tolist()
    ours_kw = eng.search_text(list(qtexts), POOL)[0].tolist()
    same_vec = same_kw = same_both = fused_equal_when_both = fused_equal_when_vec = 0
    fed_equal = kw_ties = 0
    mismatch = []
    for i, (v, t) in enumerate(zip(qvecs, qtexts)):
        gv, gk = glue.lists(v, t)
        ov = [x for x in ours_vec[i] if x >= 0]
        ok = [x for x in ours_kw[i] if x >= 0]
        ours = [(a, float(np.float32(b))) for a, b in answers["morvalen-diverse"][i]]
        theirs = answers["glue"][i]
        sv, sk = gv == ov, gk == ok
        same_vec += sv
        same_kw += sk
        if not sk:
            # Different keyword lists: the same BM25 scores in order (bm25s's scores of both),
            # so the lists differ only in the order of equal scores, at the cut included.
            full = glue.bm.get_scores(tokenize(t))
            kw_ties += len(gk) == len(ok) and np.allclose(full[gk], full[ok], rtol=1e-5, atol=1e-6)
        if sv:
            fused_equal_when_vec += ours == theirs
        if sv and sk:
            same_both += 1
            fused_equal_when_both += ours == theirs
            if ours != theirs and len(mismatch) < 10:
                mismatch.append({"query": i, "ours": ours, "glue": theirs})
        fed = glue_fuse(ov, ok, glue.edges)  # the glue's fusion over our own lists
        fed_equal += fed == ours
        if fed != ours and len(mismatch) < 10:
            mismatch.append({"query": i, "ours": ours, "glue_on_our_lists": fed})
    return {"queries": len(qvecs), "vector_lists_equal": same_vec, "keyword_lists_equal": same_kw,
            "keyword_lists_differing_only_in_ties": kw_ties,
            "both_lists_equal": same_both, "fused_equal_where_both_equal": fused_equal_when_both,
            "fused_equal_where_vector_equal": fused_equal_when_vec,
            "glue_fusion_on_our_lists_equal": fed_equal, "mismatches": mismatch}


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--queries", type=int, default=2000)
    ap.add_argument("--peer-queries", type=int, default=100, help="queries asked of qdrant-client and lancedb")
    ap.add_argument("--peers", default="qdrant-local,lancedb")
    a = ap.parse_args()
    save_result("fused-wordnet", run(a.queries, a.peer_queries, [p for p in a.peers.split(",") if p]))
