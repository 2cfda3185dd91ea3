"""The knowledge base: builds an engine snapshot from the documentation, loads it, answers.

Files under the cache folder (outside version control):
  snapshot.morvalen      the engine: chunks with metadata, vectors, keyword index and graph
  edges.npy              (source, target, type) rows, to show which graph links a query used
  manifest.json          what the snapshot was built from (sources, model) and build figures
  embeddings-<model>.npz chunk vectors with a digest of each text, so that a rebuild embeds
                         only the texts that changed
"""

from __future__ import annotations

import hashlib
import json
import os
import re
import time
from collections.abc import Callable, Iterable
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np

from . import corpus, edges
from .embedder import DIM, MiniLMEncoder, model_dir

if TYPE_CHECKING:
    from morvalen_py import MorvalenEngine

SOURCES = Path("/usr/share/doc/python3-doc/html/_sources")
# The user-facing parts of the documentation; the C API, packaging and "what's new" pages are
# left out to keep the first build within a few minutes of embedding on two cores.
SECTIONS = ("tutorial/", "library/", "howto/", "faq/", "reference/", "using/", "glossary")
CACHE = Path(__file__).resolve().parents[2] / ".cache" / "pydocs"
FORMAT = 1  # bump when chunking or graph building changes, to rebuild older snapshots
EDGE_CODES = {edges.RELATES_TO: 0, edges.EXPLAINS: 1}  # the engine's EdgeType values
EDGE_NAMES = {code: name for name, code in EDGE_CODES.items()}
GRAPH_TERM = float(np.float32(1 / 122))  # the fused score of a chunk found only as a neighbour
# Question words that carry no topic. Left in, they make the keyword search favour passages
# that are questions themselves ("How do I ...?" in the FAQ). Python's keywords stay.
STOP_WORDS = frozenset(
    "a an the how do does did i me my we you your what which who why when where can could "
    "should would to of on at by it its this that there are be been was were is about".split()
)


def keyword_query(question: str) -> str:
    """The question without its question words, for the keyword search."""
    words = re.findall(r"\w+", question)
    return " ".join(w for w in words if w.lower() not in STOP_WORDS) or question


def sources_fingerprint(root: Path, sections: tuple[str, ...]) -> str:
    """Identifies the selected source files by name, size and time, and the model files."""
    h = hashlib.sha256(f"{FORMAT}|{sections}".encode())
    for path in corpus.source_files(root, sections):
        st = path.stat()
        h.update(f"{path.relative_to(root)}|{st.st_size}|{st.st_mtime_ns}\n".encode())
    weights = model_dir() / "model.safetensors"
    h.update(f"{weights.stat().st_size}".encode())
    return h.hexdigest()[:16]


def embed_cached(encoder: MiniLMEncoder, texts: list[str], cache: Path, log: Callable[[str], object]) -> np.ndarray:
    """Vectors of texts, embedding only those not in the cache file of this model."""
    from tqdm import tqdm

    model_key = hashlib.sha256(encoder.fingerprint.encode()).hexdigest()[:12]
    cache_file = cache / f"embeddings-{model_key}.npz"
    digests = np.array([hashlib.sha256(t.encode()).digest()[:16] for t in texts], dtype="S16")
    known: dict[bytes, np.ndarray] = {}
    if cache_file.exists():
        with np.load(cache_file) as saved:
            known = dict(zip(saved["digests"].tolist(), saved["vectors"]))
    missing = [i for i, d in enumerate(digests.tolist()) if d not in known]
    if len(missing) < len(texts):
        log(f"  reused {len(texts) - len(missing)} cached embeddings from {cache_file.name}")
    vectors = np.zeros((len(texts), DIM), dtype=np.float32)
    for i, d in enumerate(digests.tolist()):
        if d in known:
            vectors[i] = known[d]
    if missing:
        with tqdm(total=len(missing), desc="  embedding", unit="chunk", smoothing=0.05) as bar:
            vectors[missing] = encoder.encode(
                [texts[i] for i in missing], workers=os.cpu_count() or 1, progress=bar.update
            )
        np.savez(cache_file, digests=digests, vectors=vectors)
    return vectors


@dataclass
class Hit:
    """One result of a question, with the signals that found it."""

    global_id: int
    score: float
    meta: dict[str, str]
    vector_rank: int | None  # 1-based rank in the vector list, if it is there
    keyword_rank: int | None  # 1-based rank in the keyword list, if it is there

    @property
    def signals(self) -> str:
        found = [f"vector #{self.vector_rank}"] if self.vector_rank else []
        found += [f"keyword #{self.keyword_rank}"] if self.keyword_rank else []
        return " + ".join(found) or "graph neighbour"


@dataclass
class Answer:
    question: str
    keywords: str  # the text given to the keyword search
    hits: list[Hit]
    neighbours: list[tuple[int, int, str]]  # (neighbour, linked from, edge type), best links first
    neighbour_count: int  # chunks the graph added to the candidates
    embed_seconds: float
    query_seconds: float


@dataclass
class KnowledgeBase:
    engine: MorvalenEngine
    edges: np.ndarray  # (n, 3) int64: source, target, edge type code
    manifest: dict[str, Any]  # contents of manifest.json, plus load_seconds after a load
    encoder: MiniLMEncoder | None = None
    _links: dict[int, list[tuple[int, int]]] = field(default_factory=dict)

    # -- building and loading -------------------------------------------------------------------
    @classmethod
    def open(
        cls,
        cache: Path = CACHE,
        sources: Path = SOURCES,
        sections: tuple[str, ...] = SECTIONS,
        rebuild: bool = False,
        log: Callable[[str], object] = print,
    ) -> KnowledgeBase:
        """Loads the saved snapshot when it was built from the same sources, else builds it."""
        if not sources.is_dir():
            raise FileNotFoundError(f"{sources}: no documentation sources; install Debian's python3-doc")
        fingerprint = sources_fingerprint(sources, sections)
        if not rebuild:
            kb = cls.load(cache)
            if kb is not None and kb.manifest.get("fingerprint") == fingerprint:
                log(f"Loaded the saved snapshot {cache / 'snapshot.morvalen'} "
                    f"({kb.manifest['chunks']} chunks, {kb.manifest['edges_total']} edges) "
                    f"in {kb.manifest['load_seconds']:.2f} s")
                return kb
            if kb is not None:
                log("The saved snapshot is out of date: rebuilding")
        return cls.build(cache, sources, sections, fingerprint, log)

    @classmethod
    def load(cls, cache: Path = CACHE) -> KnowledgeBase | None:
        """The saved knowledge base, or None if there is none."""
        from morvalen_py import MorvalenEngine

        snapshot, manifest_file = cache / "snapshot.morvalen", cache / "manifest.json"
        if not (snapshot.exists() and manifest_file.exists() and (cache / "edges.npy").exists()):
            return None
        start = time.perf_counter()
        engine = MorvalenEngine(DIM, max_elements=0)  # load replaces everything; reserve nothing
        engine.load_from_file(str(snapshot))
        manifest = json.loads(manifest_file.read_text())
        manifest["load_seconds"] = time.perf_counter() - start
        return cls(engine, np.load(cache / "edges.npy"), manifest)

    @classmethod
    def build(
        cls,
        cache: Path,
        sources: Path,
        sections: tuple[str, ...],
        fingerprint: str,
        log: Callable[[str], object] = print,
    ) -> KnowledgeBase:
        from morvalen_py import EdgeType, MorvalenEngine
        from tqdm import tqdm

        timings: dict[str, float] = {}
        cache.mkdir(parents=True, exist_ok=True)
        files = corpus.source_files(sources, sections)
        log(f"Building the knowledge base from {len(files)} files under {sources}")

        start = time.perf_counter()
        chunks = corpus.load_corpus(sources, sections)
        graph = edges.build_graph(chunks)
        timings["parse"] = time.perf_counter() - start
        log(f"  parsed {len(chunks)} chunks and {len(graph.edges)} edges in {timings['parse']:.1f} s")

        start = time.perf_counter()
        encoder = MiniLMEncoder()
        vectors = embed_cached(encoder, [c.text for c in chunks], cache, log)
        timings["embed"] = time.perf_counter() - start

        start = time.perf_counter()
        engine = MorvalenEngine(DIM, max_elements=len(chunks))
        for chunk, vector in tqdm(
            zip(chunks, vectors), total=len(chunks), desc="  indexing", unit="chunk", smoothing=0.05
        ):
            engine.ingest(chunk.text, vector.tolist(), json.dumps(chunk.metadata(), ensure_ascii=False))
        types = {name: getattr(EdgeType, name) for name in EDGE_CODES}
        for source, target, kind in graph.edges:
            engine.add_edge(source, target, types[kind])
        timings["index"] = time.perf_counter() - start

        start = time.perf_counter()
        engine.save_to_file(str(cache / "snapshot.morvalen"))
        edge_rows = np.array([(s, t, EDGE_CODES[k]) for s, t, k in graph.edges], dtype=np.int64)
        np.save(cache / "edges.npy", edge_rows.reshape(-1, 3))
        timings["save"] = time.perf_counter() - start

        counts = graph.counts()
        manifest: dict[str, Any] = {
            "fingerprint": fingerprint,
            "model": encoder.fingerprint,
            "sources": str(sources),
            "sections": list(sections),
            "files": len(files),
            "source_bytes": sum(p.stat().st_size for p in files),
            "chunks": len(chunks),
            "edges_total": len(graph.edges),
            "edges": {k: counts[k] for k in EDGE_CODES},
            "references_resolved": sum(graph.resolved.values()),
            "references_unresolved": sum(graph.unresolved.values()),
            "build_seconds": timings,
            "snapshot_bytes": (cache / "snapshot.morvalen").stat().st_size,
        }
        (cache / "manifest.json").write_text(json.dumps(manifest, indent=2))
        log(f"  saved {cache / 'snapshot.morvalen'} ({manifest['snapshot_bytes'] / 1e6:.0f} MB)")
        return cls(engine, edge_rows, manifest, encoder)

    # -- asking ---------------------------------------------------------------------------------
    def embed(self, text: str) -> list[float]:
        if self.encoder is None:
            self.encoder = MiniLMEncoder()
        return self.encoder.encode([text])[0].tolist()

    def node(self, global_id: int) -> dict[str, str]:
        return json.loads(self.engine.get_node(global_id).metadata)

    def links(self, source: int) -> list[tuple[int, int]]:
        """(target, edge type code) of the edges leaving a chunk."""
        if not self._links:
            for s, t, k in self.edges.tolist():
                self._links.setdefault(s, []).append((t, k))
        return self._links.get(source, [])

    def _ranks(self, vec: list[float], text: str, top_k: int, search_ef: int) -> dict[int, int]:
        """1-based ranks of one retriever's list as the fused query of top_k sees it.

        A query with only one signal and 2 * top_k results returns that signal's list of
        2 * top_k hits in order (the index answers the same for any k up to the pool size),
        followed by graph neighbours, which carry the graph term alone.
        """
        hits = self.engine.query(vec, text, top_k=2 * top_k, search_ef=search_ef)
        listed = [gid for gid, score in hits if score > GRAPH_TERM]
        return {gid: rank for rank, gid in enumerate(listed, 1)}

    def ask(self, question: str, top_k: int = 5, search_ef: int = 50) -> Answer:
        if self.encoder is None:
            self.encoder = MiniLMEncoder()  # loaded once, outside the timings
        start = time.perf_counter()
        vec = self.embed(question)
        embed_seconds = time.perf_counter() - start
        keywords = keyword_query(question)
        start = time.perf_counter()
        fused = self.engine.query(vec, keywords, top_k=top_k, search_ef=search_ef)
        query_seconds = time.perf_counter() - start

        vector_ranks = self._ranks(vec, "", top_k, search_ef)
        keyword_ranks = self._ranks([], keywords, top_k, search_ef)
        hits = [
            Hit(gid, score, self.node(gid), vector_ranks.get(gid), keyword_ranks.get(gid))
            for gid, score in fused
        ]
        seeds = vector_ranks.keys() | keyword_ranks.keys()
        # The graph signal: targets of edges leaving the seeds, except seeds. Listed with the
        # link that reached them, by the seed's RRF score, references to definitions first.
        def rrf(gid: int) -> float:
            return sum(1 / (60 + r[gid]) for r in (vector_ranks, keyword_ranks) if gid in r)

        links = sorted(
            (-rrf(seed), -kind, seed, target)
            for seed in seeds
            for target, kind in self.links(seed)
            if target not in seeds
        )
        found: dict[int, tuple[int, int, str]] = {}
        for _, neg_kind, seed, target in links:
            found.setdefault(target, (target, seed, EDGE_NAMES[-neg_kind]))
        return Answer(question, keywords, hits, list(found.values()), len(found), embed_seconds, query_seconds)


def format_answer(kb: KnowledgeBase, answer: Answer, neighbours: int = 3, width: int = 100) -> str:
    """Readable lines for one answer: hits with score, signals and snippet, then graph links."""
    lines = [
        f"Q: {answer.question}   (keywords: {answer.keywords})",
        f"   fused query {answer.query_seconds * 1e3:.1f} ms "
        f"(+ {answer.embed_seconds * 1e3:.0f} ms to embed the question)",
    ]
    for rank, hit in enumerate(answer.hits, 1):
        m = hit.meta
        where = f"{m['file']}#{m['anchor']}"
        heading = m["title"] if m["title"] == m["section"] else f"{corpus.shorten(m['section'], 48)} › {m['title']}"
        lines.append(f"  {rank}. {hit.score:.4f}  {heading}  [{hit.signals}]")
        lines.append(f"     {where}")
        lines.append(f"     {corpus.shorten(m['snippet'], width)}")
    if answer.neighbour_count:
        shown: list[str] = []
        for target, source, kind in answer.neighbours:
            if len(shown) == neighbours:
                break
            if kb.node(target)["title"] == kb.node(source)["title"]:
                continue  # a continuation of the same section says little
            shown.append(f"{kb.node(target)['title']} ({kind} from “{corpus.shorten(kb.node(source)['title'], 40)}”)")
        lines.append(f"  graph: {answer.neighbour_count} more chunks one hop from those retrieved, e.g. " + "; ".join(shown))
    return "\n".join(lines)


def describe(kb: KnowledgeBase) -> Iterable[str]:
    m = kb.manifest
    yield (f"{m['chunks']} chunks from {m['files']} files ({m['source_bytes'] / 1e6:.1f} MB of "
           f"reStructuredText), {m['edges_total']} edges: {m['edges']['EXPLAINS']} EXPLAINS, "
           f"{m['edges']['RELATES_TO']} RELATES_TO ({m['references_resolved']} cross-references "
           f"resolved, {m['references_unresolved']} without a target in the corpus)")
    b = m["build_seconds"]
    yield (f"last build took {sum(b.values()):.0f} s: parse {b['parse']:.1f} s, embed {b['embed']:.0f} s, "
           f"index {b['index']:.0f} s, save {b['save']:.1f} s; snapshot {m['snapshot_bytes'] / 1e6:.0f} MB")
