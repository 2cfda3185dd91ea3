"""The engine against a plain-Python model of its documented behaviour.

Hypothesis drives random sequences of ingest (text, embedding, both, neither; refused
lengths and non-finite values), add_edge (known and unknown ids), query, get_node,
save_to_file and load_from_file (good, damaged and missing files) and checks after every
step: returned ids, size, records, exceptions with their exact messages, and an unchanged
engine after every refused call (its snapshot bytes are compared).

Fused queries are checked exactly, scores included. The keyword list is recomputed with
BM25 in 32-bit floats (the C library's own logf), the graph neighbours from the model's
edges, and the fusion with its 32-bit RRF terms. The vector index is kept small enough to be
exact (at most 2M + 1 embeddings with ef_construction above their number, so its layer-0
graph is complete): its ranking is read from a vector-only query, checked against exact
cosine similarities (order free only among near-equal similarities), and then used to
predict the fused answer of the query itself.

A snapshot loaded into a fresh engine of another shape must answer every query exactly as
the engine that saved it; the test then goes on with the loaded engine.
"""

import ctypes
import ctypes.util
import math
import os
import re
import tempfile
from collections import Counter

import numpy as np
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, precondition, rule

import morvalen_py as mp

DASH = "\u2014"
DIM = 3
M = 4
EF_CONSTRUCTION = 64
MAX_EXACT_VECTORS = 2 * M + 1  # a complete layer-0 graph keeps the vector search exact
TIE = 1e-5  # cosines closer than this may come in either order from the index

f32 = np.float32
K1, B = f32(1.5), f32(0.75)
GRAPH_TERM = f32(1.0 / 122.0)

_libm = ctypes.CDLL(ctypes.util.find_library("m"))
_libm.logf.restype = ctypes.c_float
_libm.logf.argtypes = [ctypes.c_float]


def logf(x):
    return f32(_libm.logf(float(x)))


def terms(data: bytes) -> list[bytes]:
    """Maximal runs of ASCII letters and digits, lowercased (the C locale's isalnum/tolower)."""
    return [t.lower() for t in re.findall(rb"[0-9A-Za-z]+", data)]


def as_bytes(s) -> bytes:
    return s.encode() if isinstance(s, str) else bytes(s)


def rrf_term(p: int):
    return f32(1) / (f32(p) + f32(61))


def narrowed(values) -> np.ndarray:
    """The 32-bit floats the engine receives for a sequence of numbers."""
    with np.errstate(over="ignore"):
        return np.array([float(v) for v in values], dtype=np.float64).astype(np.float32)


class EngineModel:
    """What the engine holds, in plain Python: records, vectors, texts and edges."""

    def __init__(self):
        self.records = []   # (modality value, metadata bytes), by global_id
        self.vectors = {}   # global_id -> float32 array, in insertion order
        self.docs = {}      # global_id -> (Counter of terms, length), texts with at least one term
        self.edges = {}     # source -> [targets]

    @property
    def size(self):
        return len(self.records)

    def ingest(self, text: bytes, vec, metadata: bytes, modality: int) -> int:
        gid = self.size
        self.records.append((modality, metadata))
        if len(vec):
            self.vectors[gid] = narrowed(vec)
        ts = terms(text)
        if text and ts:
            self.docs[gid] = (Counter(ts), len(ts))
        return gid

    def keyword_hits(self, query: bytes, k: int):
        """BM25 in 32-bit floats, contributions added in query-term order, then (score desc, id)."""
        q = terms(query)
        if not q or not self.docs:
            return []
        n = len(self.docs)
        avgdl = f32(sum(length for _, length in self.docs.values())) / f32(n)
        if avgdl <= 0:
            return []
        inv = f32(1) / avgdl
        df = {t: sum(1 for c, _ in self.docs.values() if t in c) for t in set(q)}
        weight = {t: (K1 + f32(1)) * logf((f32(n) - f32(d) + f32(0.5)) / (f32(d) + f32(0.5)) + f32(1))
                  for t, d in df.items() if d}
        scores = {}
        for gid, (counts, length) in self.docs.items():
            score, scored = f32(0), False
            dl = f32(length)
            for t in q:
                if t not in counts:
                    continue
                f = f32(counts[t])
                denom = ((dl * inv - f32(1)) * B + f32(1)) * K1 + f
                if denom <= 0:
                    continue
                score = score + weight[t] * f / denom
                scored = True
            if scored:
                scores[gid] = score
        ranked = sorted(scores.items(), key=lambda x: (-x[1], x[0]))
        return ranked[:k] if k else ranked

    def cosine(self, q: np.ndarray, gid: int) -> float:
        v = self.vectors[gid].astype(np.float64)
        q = q.astype(np.float64)
        nv, nq = math.sqrt(v @ v), math.sqrt(q @ q)
        return 0.0 if nv == 0 or nq == 0 else float(v @ q) / (nv * nq)

    def neighbours(self, seeds):
        out = {t for s in seeds for t in self.edges.get(s, ())}
        return sorted(out - set(seeds))

    def fuse(self, vector_ids, keyword_ids, top_k):
        seeds = sorted(set(vector_ids) | set(keyword_ids))
        score = {}
        for ranked in (vector_ids, keyword_ids):
            for p, gid in enumerate(ranked):
                score[gid] = score.get(gid, f32(0)) + rrf_term(p)
        for gid in self.neighbours(seeds):
            score[gid] = score.get(gid, f32(0)) + GRAPH_TERM
        out = sorted(score.items(), key=lambda x: (-x[1], x[0]))[:top_k]
        return [(gid, float(s)) for gid, s in out]


# ------------------------------------------------------------------ strategies

WORDS = ["solar", "Panel", "ROOF", "grid", "wind", "sun", "r2", "d2", "c3po", "x", "power", "cell"]
SEPARATORS = [" ", ", ", "-", "_", "'", "\x00", " \u00e9 ", "  ", "!"]

word_texts = st.lists(st.tuples(st.sampled_from(WORDS), st.sampled_from(SEPARATORS)), min_size=1, max_size=7).map(
    lambda parts: "".join(w + s for w, s in parts))
# Long texts over a few words: term frequencies and lengths that BM25's k1 and b tell apart.
dense_texts = st.lists(st.sampled_from(WORDS[:4]), min_size=1, max_size=24).map(" ".join)
texts = st.one_of(
    st.just(""),
    word_texts,
    word_texts.map(str.encode),
    st.sampled_from(["   ", "...", "\u65e5\u672c", "caf\u00e9 na\u00efve"]),
    st.binary(max_size=12),
    st.text(max_size=8),
)
query_texts = st.one_of(st.just(""), word_texts, st.sampled_from(WORDS), st.binary(max_size=6),
                        st.lists(st.sampled_from(WORDS[:4]), min_size=1, max_size=3).map(" ".join))
metadata = st.one_of(st.text(max_size=10), st.binary(max_size=10))
modalities = st.sampled_from([mp.Modality.TEXT, mp.Modality.IMAGE, mp.Modality(9)])
edge_types = st.sampled_from([mp.EdgeType.RELATES_TO, mp.EdgeType.EXPLAINS, mp.EdgeType.DEPICTS])
ids = st.one_of(st.integers(0, 14), st.sampled_from([2**31, 2**32 - 2, 2**32 - 1]))
top_ks = st.one_of(st.integers(0, 12), st.just(2**64 - 1))
search_efs = st.sampled_from([0, 1, 2, 3, 5, 50])

components = st.one_of(st.integers(-3, 3).map(float), st.sampled_from([0.5, -1.5, 2.25, 10.0]))
good_vectors = st.lists(components, min_size=DIM, max_size=DIM)


def float32_array(v):
    with np.errstate(over="ignore"):  # 1e39 becomes inf, as the binding narrows it
        return np.array(v, dtype=np.float64).astype(np.float32)


# Chunks of a batch: mostly texts of vocabulary words, half of them with an embedding.
chunks = st.tuples(st.one_of(word_texts, dense_texts, texts), st.one_of(st.just([]), good_vectors),
                   metadata, modalities)

# The containers the binding accepts, including the contiguous-buffer fast path.
containers = st.sampled_from([list, tuple, float32_array, lambda v: np.array(v, dtype=np.float64)])
wrong_lengths = st.integers(1, DIM + 2).filter(lambda n: n != DIM).flatmap(
    lambda n: st.lists(components, min_size=n, max_size=n))
non_finite = st.tuples(good_vectors, st.integers(0, DIM - 1),
                       st.sampled_from([math.nan, math.inf, -math.inf, 1e39, -3.5e38])).map(
    lambda t: t[0][:t[1]] + [t[2]] + t[0][t[1] + 1:])
bad_vectors = st.one_of(wrong_lengths, non_finite)


def first_non_finite(vec):
    for i, x in enumerate(narrowed(vec)):
        if not np.isfinite(x):
            return i
    return None


def refusal_message(operation: str, what: str, vec) -> str:
    if len(vec) != DIM:
        return f"MorvalenEngine::{operation} {DASH} {what} size {len(vec)} does not match engine dim {DIM}"
    return f"MorvalenEngine::{operation} {DASH} {what} contains a non-finite value at index {first_non_finite(vec)}"


# ------------------------------------------------------------------ the machine

class EngineMachine(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        # Snapshots are synced to disk on every save: keep them in memory-backed storage.
        shm = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
        self.tmp = tempfile.TemporaryDirectory(dir=shm)
        self.files = 0
        self.model = EngineModel()
        self.engine = None

    def teardown(self):
        self.tmp.cleanup()

    def path(self, name="snap") -> str:
        self.files += 1
        return os.path.join(self.tmp.name, f"{name}{self.files}.bin")

    def snapshot(self, engine=None) -> bytes:
        path = self.path()
        (engine or self.engine).save_to_file(path)
        with open(path, "rb") as f:
            data = f.read()
        os.remove(path)
        return data

    def refused(self, exc, message, call, *args):
        """The call raises exc with exactly this message and leaves the engine as it was."""
        before = self.snapshot()
        try:
            call(*args)
        except exc as e:
            assert str(e) == message
        else:
            raise AssertionError(f"{call.__name__} did not raise {exc.__name__}: {message}")
        assert self.snapshot() == before

    @initialize(max_elements=st.sampled_from([0, 4, 16]), chunks=st.lists(chunks, max_size=16), data=st.data())
    def build(self, max_elements, chunks, data):
        """A new engine, often with a first batch of chunks and edges among them."""
        self.engine = mp.MorvalenEngine(DIM, hnsw_M=M, ef_construction=EF_CONSTRUCTION,
                                        max_elements=max_elements)
        self.ingest_many(chunks)
        if chunks:
            self.link(data)

    # ---------------------------------------------------------- ingest

    @rule(text=texts, vec=st.one_of(st.just([]), good_vectors), container=containers,
          meta=metadata, modality=modalities)
    def ingest(self, text, vec, container, meta, modality):
        self.ingest_one(text, vec, container, meta, modality)

    def ingest_one(self, text, vec, container, meta, modality):
        if len(self.model.vectors) >= MAX_EXACT_VECTORS:
            vec = []
        gid = self.engine.ingest(text, container(vec), meta, modality)
        assert gid == self.model.ingest(as_bytes(text), vec, as_bytes(meta), int(modality))

    @rule(chunks=st.lists(chunks, min_size=1, max_size=6))
    def ingest_many(self, chunks):
        for text, vec, meta, modality in chunks:
            self.ingest_one(text, vec, list, meta, modality)

    @rule(text=texts, vec=bad_vectors, container=containers, meta=metadata, modality=modalities)
    def ingest_refused(self, text, vec, container, meta, modality):
        self.refused(ValueError, refusal_message("ingest", "embedding", vec),
                     self.engine.ingest, text, container(vec), meta, modality)

    # ---------------------------------------------------------- edges and records

    @rule(source=ids, dest=ids, edge_type=edge_types)  # "target" is a reserved rule argument
    def add_edge(self, source, dest, edge_type):
        self.add_edge_checked(source, dest, edge_type)

    def add_edge_checked(self, source, target, edge_type):
        n = self.model.size
        if source >= n:
            self.refused(IndexError, f"MorvalenEngine::add_edge {DASH} source_id {source} not yet ingested",
                         self.engine.add_edge, source, target, edge_type)
        elif target >= n:
            self.refused(IndexError, f"MorvalenEngine::add_edge {DASH} target_id {target} not yet ingested",
                         self.engine.add_edge, source, target, edge_type)
        else:
            self.engine.add_edge(source, target, edge_type)
            self.model.edges.setdefault(source, []).append(target)

    @precondition(lambda self: self.model.size > 0)
    @rule(data=st.data())
    def link(self, data):
        """Several edges between ingested chunks (self-loops and repeats included)."""
        known = st.integers(0, self.model.size - 1)
        for source, target in data.draw(st.lists(st.tuples(known, known), min_size=1, max_size=8)):
            self.add_edge_checked(source, target, data.draw(edge_types))

    @rule(gid=ids)
    def get_node(self, gid):
        if gid < self.model.size:
            self.check_record(self.engine, gid)
        else:
            self.refused(IndexError, f"GlobalRegistry::get_node {DASH} id {gid} out of range (size={self.model.size}).",
                         self.engine.get_node, gid)

    def check_record(self, engine, gid):
        node = engine.get_node(gid)
        modality, meta = self.model.records[gid]
        assert node.global_id == gid
        assert int(node.modality) == modality
        name = {0: "TEXT", 1: "IMAGE"}.get(modality, "UNKNOWN")
        assert repr(node) == f"<NodeData gid={gid} type={name}>"
        try:
            expected = meta.decode("utf-8")
        except UnicodeDecodeError:
            expected = None
        if expected is None:
            try:
                node.metadata
            except UnicodeDecodeError:
                pass
            else:
                raise AssertionError("undecodable metadata was returned as text")
        else:
            assert node.metadata == expected

    # ---------------------------------------------------------- queries

    def vector_ranking(self, engine, q, search_ef):
        """The index's ranking for q, read from a vector-only query and checked to be exact."""
        hits = engine.query(q, "", top_k=16, search_ef=search_ef)
        graph = float(GRAPH_TERM)
        ranked = [gid for gid, s in hits if s > graph]
        for p, (gid, s) in enumerate(hits[:len(ranked)]):
            assert s == float(rrf_term(p)), "a vector hit's score is not its rank's RRF term"
        vectors = self.model.vectors
        expected_len = min(max(search_ef, 1), len(vectors))
        assert len(ranked) == expected_len and len(set(ranked)) == len(ranked)
        assert set(ranked) <= set(vectors)
        cos = {gid: self.model.cosine(q, gid) for gid in vectors}
        for a, b in zip(ranked, ranked[1:]):
            assert cos[a] >= cos[b] - TIE, "vector hits out of cosine order"
        if ranked:
            worst = min(cos[g] for g in ranked)
            assert all(cos[g] <= worst + TIE for g in vectors if g not in ranked), "a nearer vector was missed"
        return ranked

    def expected_answer(self, engine, vec, text, top_k, search_ef):
        k = min(2 * top_k, 2**64 - 1)
        q = narrowed(vec) if len(vec) else None
        vector_ids = self.vector_ranking(engine, q, search_ef)[:k] if q is not None else []
        keyword_ids = [gid for gid, _ in self.model.keyword_hits(as_bytes(text), k)] if text else []
        return self.model.fuse(vector_ids, keyword_ids, top_k)

    @rule(vec=st.one_of(st.just([]), good_vectors), container=containers, text=query_texts, top_k=top_ks,
          search_ef=search_efs)
    def query(self, vec, container, text, top_k, search_ef):
        got = self.engine.query(container(vec), text, top_k, search_ef)
        assert isinstance(got, list) and all(type(h) is tuple for h in got)
        if (not len(vec) and not text) or self.model.size == 0:
            assert got == []
            return
        assert got == self.expected_answer(self.engine, vec, text, top_k, search_ef)

    @rule(vec=bad_vectors, container=containers, text=query_texts)
    def query_refused(self, vec, container, text):
        if self.model.size == 0:
            assert self.engine.query(container(vec), text) == []  # an empty engine checks nothing
        else:
            self.refused(ValueError, refusal_message("query", "query_vec", vec),
                         self.engine.query, container(vec), text)

    # ---------------------------------------------------------- snapshots

    def answers(self, engine):
        """Records and the answers to a fixed set of queries; equal for equal engine states
        (snapshot bytes need not be, since edge lists follow a hash map's order)."""
        vecs = [[], [1.0, 0.0, 0.0], [-1.0, 2.0, 0.5]] + [v.tolist() for v in self.model.vectors.values()][:4]
        txts = ["", "solar panel", "grid grid wind", "x r2", "c3po power cell sun"]
        queries = [engine.query(v, t, k, ef) for v in vecs for t in txts for k, ef in ((3, 1), (10, 50))]
        nodes = [engine.get_node(g) for g in range(engine.size)]
        records = [(n.global_id, int(n.modality), repr(n)) for n in nodes]
        return engine.size, records, queries

    @rule(dim=st.integers(1, 6), hnsw_M=st.integers(2, 16))
    def save_and_load_into_a_fresh_engine(self, dim, hnsw_M):
        path = self.path()
        self.engine.save_to_file(path)
        with open(path, "rb") as f:
            assert f.read(8) == b"MORVALEN"
        fresh = mp.MorvalenEngine(dim, hnsw_M=hnsw_M, ef_construction=8, max_elements=2)
        fresh.ingest("stale chunk", [0.5] * dim)  # replaced by the load
        fresh.load_from_file(path)
        assert (fresh.size, len(fresh), repr(fresh)) == (self.model.size, self.model.size, repr(self.engine))
        for gid in range(self.model.size):
            self.check_record(fresh, gid)
        assert self.answers(fresh) == self.answers(self.engine)
        self.engine = fresh  # go on with the loaded engine

    @rule()
    def load_own_snapshot_back(self):
        before = self.answers(self.engine)
        path = self.path()
        self.engine.save_to_file(path)
        self.engine.load_from_file(path)
        assert self.answers(self.engine) == before

    @rule(cut=st.floats(0.0, 1.0, exclude_max=True), damage=st.sampled_from(["cut", "magic", "version"]))
    def damaged_snapshot_is_refused(self, cut, damage):
        data = self.snapshot()
        if damage == "cut":
            data = data[:int(cut * len(data))]
        elif damage == "magic":
            data = b"morvalen" + data[8:]
        else:
            data = data[:8] + (2).to_bytes(4, "little") + data[12:]
        path = self.path("damaged")
        with open(path, "wb") as f:
            f.write(data)
        before = self.snapshot()
        try:
            self.engine.load_from_file(path)
        except RuntimeError as e:
            message = str(e)
        else:
            raise AssertionError(f"a damaged snapshot ({damage}) loaded")
        assert message.startswith(f"MorvalenEngine::load {DASH} ")
        if damage == "magic" or len(data) < 8:
            assert message == f"MorvalenEngine::load {DASH} invalid file (bad magic header)"
        elif damage == "version":
            assert message == f"MorvalenEngine::load {DASH} unsupported file version 2"
        assert self.snapshot() == before

    @rule()
    def missing_files_are_refused(self):
        missing = os.path.join(self.tmp.name, "no-such-file.snap")
        self.refused(RuntimeError, f"Cannot open for reading: {missing}", self.engine.load_from_file, missing)
        nowhere = os.path.join(self.tmp.name, "no-such-dir", "kb.snap")
        self.refused(RuntimeError, f"Cannot open for writing: {nowhere}", self.engine.save_to_file, nowhere)

    # ---------------------------------------------------------- after every step

    @invariant()
    def size_and_records_match(self):
        if self.engine is None:
            return
        n = self.model.size
        assert (self.engine.size, len(self.engine), repr(self.engine)) == (n, n, f"<MorvalenEngine size={n}>")
        if n:
            self.check_record(self.engine, n - 1)


# derandomize: every run (CI included) explores the same sequences, so a failure reproduces
# as it stands; set it to False locally to explore new sequences.
EngineMachine.TestCase.settings = settings(
    derandomize=True,
    max_examples=150,
    stateful_step_count=30,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow],
)
TestEngineModel = EngineMachine.TestCase
