"""Shape of the layer-0 graphs that this engine and hnswlib build from the same vectors.

For each graph: mean list length, elements that no list points to, and elements reachable
along the links from the entry point (a layer-0 search can return nothing else). Ours come
from the C++ program hnsw_graph_bench (built with -DMORVALEN_BUILD_BENCH=ON into build/bench)
with each neighbour policy: closest (the graph of morvalen_py), diverse inserted one by one,
and diverse inserted in groups (the morvalen package's build="parallel"). hnswlib's comes from
its saved index file, whose layer-0 block holds per element a u32 count, maxM0 u32 ids, the
vector and an 8-byte label. Build times are recorded but not reported: vector_bench.py times
the builds, repeated.

Usage: graph_reach.py DATASET   (fashion-mnist or wordnet; prints and stores JSON)
"""

from __future__ import annotations

import json
import subprocess
import sys
from collections import deque

import numpy as np

from common import CACHE, ROOT, WORK, log, now, save_result

M, EF_CONSTRUCTION = 16, 200


def layer0_stats(lists: list[np.ndarray], entry: int, max_m0: int) -> dict:
    n = len(lists)
    in_degree = np.zeros(n, dtype=np.int64)
    for ids in lists:
        np.add.at(in_degree, ids, 1)
    seen = np.zeros(n, dtype=bool)
    seen[entry] = True
    todo = deque([entry])
    while todo:
        for e in lists[todo.popleft()]:
            if not seen[e]:
                seen[e] = True
                todo.append(int(e))
    never = int(((in_degree == 0) & (np.arange(n) != entry)).sum())
    return {"n": n, "layer0_mean_list": float(np.mean([len(x) for x in lists])),
            "layer0_full_lists": float(np.mean([len(x) == max_m0 for x in lists])),
            "layer0_never_linked": never, "layer0_reachable_from_entry": int(seen.sum())}


def hnswlib_graph(base: np.ndarray) -> dict:
    import hnswlib

    index = hnswlib.Index(space="cosine", dim=base.shape[1])
    index.init_index(max_elements=len(base), M=M, ef_construction=EF_CONSTRUCTION, random_seed=100)
    index.set_num_threads(1)
    t = now()
    index.add_items(base, np.arange(len(base)), num_threads=1)
    build_s = now() - t
    WORK.mkdir(parents=True, exist_ok=True)
    path = WORK / "graph.hnsw"
    index.save_index(str(path))
    raw = path.read_bytes()
    path.unlink()
    # Header: offsetLevel0, max_elements, cur_element_count, size_data_per_element, label_offset,
    # offsetData (u64 each), maxlevel (i32), enterpoint (u32), maxM, maxM0, M (u64), mult (f64),
    # ef_construction (u64); then the layer-0 block.
    head = np.frombuffer(raw[:48], dtype="<u8")
    count, per_element = int(head[2]), int(head[3])
    maxlevel, entry = np.frombuffer(raw[48:56], dtype="<i4")
    max_m0 = int(np.frombuffer(raw[64:72], dtype="<u8")[0])
    block = np.frombuffer(raw[96 : 96 + count * per_element], dtype=np.uint8).reshape(count, per_element)
    words = block[:, : 4 * (1 + max_m0)].copy().view("<u4")
    sizes = words[:, 0] & 0xFFFF
    lists = [words[i, 1 : 1 + sizes[i]] for i in range(count)]
    # hnswlib labels are the row numbers here, and its internal ids follow insertion order.
    return {"build_s": build_s, "max_level": int(maxlevel), **layer0_stats(lists, int(entry), max_m0)}


OUR_GRAPHS = {  # result name: (policy, build)
    "morvalen-closest": ("closest", "sequential"),
    "morvalen-diverse": ("diverse", "sequential"),
    "morvalen-diverse-parallel": ("diverse", "parallel"),
}


def ours_graph(base: np.ndarray, policy: str, build: str) -> dict:
    tool = ROOT / "build" / "bench" / "hnsw_graph_bench"
    if not tool.exists():
        sys.exit(f"{tool} is missing: cmake -S . -B build/bench -DMORVALEN_BUILD_BENCH=ON "
                 "-DMORVALEN_BUILD_MODULE=OFF && cmake --build build/bench --target hnsw_graph_bench")
    WORK.mkdir(parents=True, exist_ok=True)
    path = WORK / "graph.f32"
    base.astype("<f4").tofile(path)
    out = subprocess.run([str(tool), str(path), str(base.shape[1]), str(M), str(EF_CONSTRUCTION), policy, build],
                         capture_output=True, text=True, check=True).stdout
    path.unlink()
    return json.loads(out)


if __name__ == "__main__":
    dataset = sys.argv[1]
    base = np.load(CACHE / f"{dataset}.npz")["base"]
    res = {"dataset": dataset, "graphs": {}}
    for name, (policy, build) in OUR_GRAPHS.items():
        log(f"{dataset}: our graph, {policy} policy, {build} insertion")
        res["graphs"][name] = ours_graph(base, policy, build)
        log(json.dumps(res["graphs"][name]))
    log(f"{dataset}: hnswlib graph")
    res["graphs"]["hnswlib"] = hnswlib_graph(base)
    log(json.dumps(res["graphs"]["hnswlib"]))
    save_result(f"graph-{dataset}", res)
