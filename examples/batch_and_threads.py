"""Batches and threads with the morvalen package: one call adds many chunks, searches run
on every core, and the snapshot is the one morvalen_py reads."""

import os
import tempfile
import time

import numpy as np

import morvalen
import morvalen_py

rng = np.random.default_rng(7)
dim, n = 64, 20_000
topics = rng.standard_normal((50, dim)) * 3
labels = rng.integers(0, 50, n)
vectors = (topics[labels] + rng.standard_normal((n, dim))).astype(np.float32)
texts = [f"topic{t} note {i % 97}" for i, t in enumerate(labels)]

engine = morvalen.Engine(dim, graph="diverse", build="parallel")
start = time.perf_counter()
ids = engine.add(vectors, texts, metadata=[f'{{"row": {i}}}' for i in range(n)])
print(f"added {len(ids)} chunks in {time.perf_counter() - start:.2f} s on {engine.threads} threads")
engine.add_edges(ids[:-1:10], ids[1::10], morvalen.EdgeType.RELATES_TO)

queries = vectors[:1000] + 0.01 * rng.standard_normal((1000, dim)).astype(np.float32)
start = time.perf_counter()
found, dist = engine.search(queries, k=10, ef=64)
print(f"1000 vector queries in {time.perf_counter() - start:.3f} s; "
      f"own row first in {np.mean(found[:, 0] == ids[:1000]):.1%}")

hits = engine.query(queries[:3], ["topic3 note", "topic5", None], top_k=5)
for row in hits:
    print([(gid, round(score, 4)) for gid, score in row])

with tempfile.TemporaryDirectory() as tmp:
    path = os.path.join(tmp, "kb.snap")
    engine.save(path)
    exact = morvalen_py.MorvalenEngine(dim)
    exact.load_from_file(path)
    assert exact.query(queries[0], "topic3 note", 5) == hits[0]
    print("morvalen_py reads the same snapshot and answers the same:", exact.get_node(int(ids[0])))
