"""Whole-engine benchmark: 100,000 chunks of dimension 384 with text.

Reports ingest rate, fused query latency (median and 99th percentile) for vector-only,
text-only and combined queries, snapshot save and load time against re-ingesting, and the
snapshot's size. Data are synthetic and seeded: clustered unit vectors and Zipf-distributed
words, so the run needs nothing but NumPy.

    .venv/bin/python bench/engine_bench.py [chunks] [queries]
"""

import os
import sys
import tempfile
import time

import numpy as np

import morvalen_py as mp

DIM = 384
VOCAB = 30_000
WORDS_PER_CHUNK = 60


def make_data(n, rng):
    centres = rng.standard_normal((256, DIM)).astype(np.float32)
    vecs = centres[rng.integers(0, 256, n)] + 0.6 * rng.standard_normal((n, DIM)).astype(np.float32)
    vecs /= np.linalg.norm(vecs, axis=1, keepdims=True)
    ranks = np.arange(1, VOCAB + 1)
    p = 1.0 / ranks
    p /= p.sum()
    vocab = [f"w{i}" for i in range(VOCAB)]
    words = rng.choice(VOCAB, size=(n, WORDS_PER_CHUNK), p=p)
    texts = [" ".join(vocab[w] for w in row) for row in words]
    return vecs, texts, vocab, p


def ingest_all(vecs, texts):
    e = mp.MorvalenEngine(DIM, max_elements=len(texts))
    for i, (v, t) in enumerate(zip(vecs, texts)):
        e.ingest(t, v, metadata=f'{{"i": {i}}}')
    for i in range(0, len(texts) - 1, 7):  # a sparse graph, one edge in seven chunks
        e.add_edge(i, i + 1, mp.EdgeType.RELATES_TO)
    return e


def latency(fn, args):
    times = []
    for a in args:
        t0 = time.perf_counter()
        fn(*a)
        times.append(time.perf_counter() - t0)
    t = np.array(times) * 1e3
    return np.median(t), np.percentile(t, 99)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    nq = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000
    rng = np.random.default_rng(42)
    vecs, texts, vocab, p = make_data(n, rng)
    qvecs = vecs[rng.integers(0, n, nq)] + 0.1 * rng.standard_normal((nq, DIM)).astype(np.float32)
    qtexts = [" ".join(vocab[w] for w in rng.choice(VOCAB, size=rng.integers(1, 5), p=p)) for _ in range(nq)]

    t0 = time.perf_counter()
    engine = ingest_all(vecs, texts)
    ingest_s = time.perf_counter() - t0
    print(f"engine: {n} chunks, dim {DIM}, {WORDS_PER_CHUNK} words each, M 16, ef_construction 200")
    print(f"  ingest            {n / ingest_s:10.0f} chunks/s   ({ingest_s:.1f} s)")

    for name, args in (
        ("vector only", [(q, "", 10, 50) for q in qvecs]),
        ("text only", [([], t, 10, 50) for t in qtexts]),
        ("vector + text", [(q, t, 10, 50) for q, t in zip(qvecs, qtexts)]),
    ):
        med, p99 = latency(engine.query, args)
        print(f"  query {name:13s} median {med:7.3f} ms   p99 {p99:7.3f} ms")

    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_TMP")) as tmp:
        path = os.path.join(tmp, "engine.snap")
        t0 = time.perf_counter()
        engine.save_to_file(path)
        save_s = time.perf_counter() - t0
        size = os.path.getsize(path)
        loaded = mp.MorvalenEngine(DIM, max_elements=0)
        t0 = time.perf_counter()
        loaded.load_from_file(path)
        load_s = time.perf_counter() - t0
        assert loaded.query(qvecs[0], qtexts[0]) == engine.query(qvecs[0], qtexts[0])
    print(f"  snapshot          {size / 1e6:10.1f} MB ({size / n:.0f} bytes per chunk)")
    print(f"  save              {save_s:10.3f} s")
    print(f"  load              {load_s:10.3f} s   ({ingest_s / load_s:.0f}x faster than re-ingesting)")


if __name__ == "__main__":
    main()
