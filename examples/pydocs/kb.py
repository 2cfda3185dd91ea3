"""The knowledge base: builds an engine snapshot from the documentation, loads it, answers.

Files under the cache folder (outside version control):
  snapshot.morvalen       the engine: chunks (vector, analysed text for the keyword index,
                          metadata with the original text) and the graph
  snapshot.edges.npy      (source, target, type) rows of the graph, to show what a hit links to
  vectors.npy             chunk vectors by id, to rank graph neighbours and candidates by
                          their similarity to the question
  manifest.json           what the snapshot was built from (sources, model, analyser) and
                          build figures

When the documentation changes, the saved knowledge base is updated in place: the chunks
whose stored record (text and metadata) no longer occurs are deleted with their edges, the
new ones are added (only texts never embedded are embedded) and linked, so the engine holds
the chunks and edges that a fresh build holds, under other ids.
  embeddings-<model>.npz  chunk vectors with a digest of each text, so that a rebuild embeds
                          only the texts never embedded before
"""

from __future__ import annotations

import hashlib
import json
import os
import time
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np

from . import corpus, edges
from .analysis import Analyser
from .embedder import DIM, MiniLMEncoder, model_dir
from .index import EDGE_TYPES, GRAPH, Index
from .pipeline import Pipeline, rerank

SOURCES = Path("/usr/share/doc/python3-doc/html/_sources")
# The user-facing parts of the documentation; the C API, packaging and "what's new" pages are
# left out to keep the first build within a few minutes of embedding on two cores.
SECTIONS = ("tutorial/", "library/", "howto/", "faq/", "reference/", "using/", "glossary")
CACHE = Path(__file__).resolve().parents[2] / ".cache" / "pydocs"
FORMAT = 3  # bump when chunking, graph building or the stored files change, to rebuild
SNAPSHOT = "snapshot.morvalen"


DEFAULT = Pipeline()  # the engine's own fusion: equal weights, no second stage
# What the knowledge base answers with. Chosen on the tuning half of the evaluation set
# (`python examples/pydocs/evaluate.py --tune`); docs/pydocs-evaluation.md has the figures.
SHIPPED = Pipeline(
    weights=(1.0, 2.0, 0.0), rrf_k=15.0, rescore=True, pool=30, blend=0.2,
    expand=20, graph=0.2, edge_types=("EXPLAINS",),
)
CONTEXT_HITS = 3  # hits shown with the graph neighbours that give them context
CONTEXT_PER_HIT = 2  # neighbours shown per hit, the most similar to the question first
CONTEXT_MIN_SIMILARITY = 0.2  # a neighbour less similar to the question adds nothing worth reading


def sources_fingerprint(root: Path, sections: tuple[str, ...], analyser: Analyser) -> str:
    """Identifies the selected source files by name, size and time, the model files, the
    analyser of the keyword index and the vector graph's neighbour rule."""
    h = hashlib.sha256(f"{FORMAT}|{sections}|{analyser.name}|{GRAPH}".encode())
    for path in corpus.source_files(root, sections):
        st = path.stat()
        h.update(f"{path.relative_to(root)}|{st.st_size}|{st.st_mtime_ns}\n".encode())
    weights = model_dir() / "model.safetensors"
    h.update(f"{weights.stat().st_size}".encode())
    return h.hexdigest()[:16]


def embed_cached(encoder: MiniLMEncoder, texts: Sequence[str], cache: Path,
                 log: Callable[[str], object] = print, progress: bool = True) -> np.ndarray:
    """Vectors of texts, embedding only those not in the cache file of this model.

    The cache file keeps every text it was ever given, so knowledge bases over different
    parts of the documentation (the demo's, the evaluation's) share it."""
    model_key = hashlib.sha256(encoder.fingerprint.encode()).hexdigest()[:12]
    cache.mkdir(parents=True, exist_ok=True)
    cache_file = cache / f"embeddings-{model_key}.npz"
    # Through an S16 array, as the file keeps them (it drops trailing zero bytes).
    digests = np.array([hashlib.sha256(t.encode()).digest()[:16] for t in texts], dtype="S16").tolist()
    known_digests = np.zeros(0, dtype="S16")
    known_vectors = np.zeros((0, DIM), dtype=np.float32)
    if cache_file.exists():
        with np.load(cache_file) as saved:
            known_digests, known_vectors = saved["digests"], saved["vectors"]
    row = {d: i for i, d in enumerate(known_digests.tolist())}
    missing = [i for i, d in enumerate(digests) if d not in row]
    if len(missing) < len(texts) and progress:
        log(f"  reused {len(texts) - len(missing)} cached embeddings from {cache_file.name}")
    if missing:
        first: dict[bytes, int] = {}  # each distinct new text once
        for i in missing:
            first.setdefault(digests[i], i)
        todo = [texts[i] for i in first.values()]
        workers = min(os.cpu_count() or 1, 2)
        if progress:
            from tqdm import tqdm

            with tqdm(total=len(first), desc="  embedding", unit="chunk", smoothing=0.05) as bar:
                new_vectors = encoder.encode(todo, workers=workers, progress=bar.update)
        else:
            new_vectors = encoder.encode(todo, workers=workers)
        known_digests = np.concatenate([known_digests, np.array(list(first), dtype="S16")])
        known_vectors = np.concatenate([known_vectors, new_vectors])
        row = {d: i for i, d in enumerate(known_digests.tolist())}
        tmp = cache_file.with_name(cache_file.stem + ".tmp.npz")
        np.savez(tmp, digests=known_digests, vectors=known_vectors)
        tmp.replace(cache_file)
    return known_vectors[[row[d] for d in digests]] if texts else np.zeros((0, DIM), dtype=np.float32)


def parse(sources: Path, sections: tuple[str, ...]) -> tuple[list[corpus.Chunk], edges.Graph]:
    """The chunks of the selected source files and the edges between them."""
    chunks = corpus.load_corpus(sources, sections)
    return chunks, edges.build_graph(chunks)


def record_of(chunk: corpus.Chunk) -> str:
    """The metadata stored with a chunk: its fields and its original text, as JSON."""
    return json.dumps({**chunk.metadata(), "text": chunk.text}, ensure_ascii=False)


def manifest_of(cache: Path, sources: Path, sections: tuple[str, ...], fingerprint: str, encoder: MiniLMEncoder,
                analyser: Analyser, chunks: list[corpus.Chunk], graph: edges.Graph) -> dict[str, Any]:
    files = corpus.source_files(sources, sections)
    counts = graph.counts()
    return {
        "format": FORMAT,
        "fingerprint": fingerprint,
        "model": encoder.fingerprint,
        "analyser": analyser.name,
        "graph": GRAPH,
        "sources": str(sources),
        "sections": list(sections),
        "files": len(files),
        "source_bytes": sum(p.stat().st_size for p in files),
        "chunks": len(chunks),
        "edges_total": len(graph.edges),
        "edges": {k: counts[k] for k in EDGE_TYPES},
        "references_resolved": sum(graph.resolved.values()),
        "references_unresolved": sum(graph.unresolved.values()),
    }


@dataclass
class UpdatePlan:
    """What an update does to the engine: the chunks it deletes and adds, and the edges."""

    deleted: np.ndarray  # ids of held chunks whose record the sources no longer hold
    added: list[int]  # positions in the new corpus of the chunks to add, in order
    new_ids: np.ndarray  # the ids those chunks get
    kept_edges: np.ndarray  # (n, 3) rows of the held edges that stay
    new_edges: np.ndarray  # (n, 3) rows to add, under engine ids
    stale_edges: int  # held edges between kept chunks that the new corpus does not make

    @classmethod
    def of(cls, engine: Any, records: list[str], corpus_edges: list[tuple[int, int, str]],
           held_edges: np.ndarray) -> UpdatePlan:
        """Matches the new corpus's records to the held chunks' (equal records are the same
        chunk: same text, so same vector and terms), in order."""
        live = np.flatnonzero(~engine.is_deleted(np.arange(len(engine)))).tolist()
        held: dict[str, list[int]] = {}
        for gid in live:
            held.setdefault(engine.node(gid).metadata, []).append(gid)
        id_of = np.full(len(records), -1, dtype=np.int64)
        for i, record in enumerate(records):
            if held.get(record):
                id_of[i] = held[record].pop(0)
        deleted = np.array(sorted(g for ids in held.values() for g in ids), dtype=np.int64)
        added = np.flatnonzero(id_of < 0).tolist()
        new_ids = np.arange(len(engine), len(engine) + len(added), dtype=np.int64)
        id_of[added] = new_ids
        wanted = {(int(id_of[s]), int(id_of[t]), EDGE_TYPES.index(k)) for s, t, k in corpus_edges}
        gone = np.isin(held_edges[:, 0], deleted) | np.isin(held_edges[:, 1], deleted)
        kept_edges = held_edges[~gone]
        kept = {tuple(r) for r in kept_edges.tolist()}
        new_edges = np.array(sorted(wanted - kept), dtype=np.int64).reshape(-1, 3)
        return cls(deleted, added, new_ids, kept_edges, new_edges, len(kept - wanted))


@dataclass
class Hit:
    """One result of a question, with the signals that found it."""

    global_id: int
    score: float
    meta: dict[str, str]
    vector_rank: int | None  # 1-based rank in the vector list, if it is there
    keyword_rank: int | None  # 1-based rank in the keyword list, if it is there
    linked_from: list[int] = field(default_factory=list)  # better hits whose edges reach this one
    context: list[tuple[int, str, float]] = field(default_factory=list)  # (neighbour, edge type, cosine)

    @property
    def signals(self) -> str:
        found = [f"vector #{self.vector_rank}"] if self.vector_rank else []
        found += [f"keyword #{self.keyword_rank}"] if self.keyword_rank else []
        if self.linked_from:
            found.append(f"linked from {len(self.linked_from)} hit{'s' if len(self.linked_from) > 1 else ''}")
        return " + ".join(found) or "graph neighbour"


@dataclass
class Answer:
    question: str
    keywords: str  # the analysed terms given to the keyword search
    pipeline: Pipeline
    hits: list[Hit]
    embed_seconds: float
    query_seconds: float  # fused query and re-scoring
    context_seconds: float  # choosing the graph neighbours shown with the hits


@dataclass
class KnowledgeBase:
    index: Index
    vectors: np.ndarray  # (chunks, DIM) float32, row i the vector of chunk i
    manifest: dict[str, Any]  # contents of manifest.json, plus load_seconds after a load
    analyser: Analyser
    encoder: MiniLMEncoder | None = None

    # -- building and loading -------------------------------------------------------------------
    @classmethod
    def open(
        cls,
        cache: Path = CACHE,
        sources: Path = SOURCES,
        sections: tuple[str, ...] = SECTIONS,
        rebuild: bool = False,
        log: Callable[[str], object] = print,
        embeddings: Path = CACHE,
        analyser: Analyser | None = None,
    ) -> KnowledgeBase:
        """Loads the saved snapshot when it was built from the same sources by the same
        analyser, else builds it. Embeddings are cached under `embeddings`."""
        if not sources.is_dir():
            raise FileNotFoundError(f"{sources}: no documentation sources; install Debian's python3-doc")
        analyser = analyser or Analyser()
        fingerprint = sources_fingerprint(sources, sections, analyser)
        if not rebuild:
            kb = cls.load(cache, analyser)
            if kb is not None and kb.manifest.get("fingerprint") == fingerprint:
                log(f"Loaded the saved snapshot {cache / SNAPSHOT} "
                    f"({kb.manifest['chunks']} chunks, {kb.manifest['edges_total']} edges) "
                    f"in {kb.manifest['load_seconds']:.2f} s")
                return kb
            if kb is not None and kb.manifest.get("graph") == GRAPH:
                log("The documentation changed: updating the saved snapshot in place")
                updated = kb.update(cache, sources, sections, fingerprint, log, embeddings)
                if updated is not None:
                    return updated
            manifest_file = cache / "manifest.json"
            if manifest_file.exists():
                saved = json.loads(manifest_file.read_text()).get("analyser")
                why = f"built by analyser {saved}, not {analyser.name}" if saved != analyser.name else "out of date"
                log(f"The saved snapshot is {why}: rebuilding")
        return cls.build(cache, sources, sections, fingerprint, analyser, log, embeddings)

    @classmethod
    def load(cls, cache: Path = CACHE, analyser: Analyser | None = None) -> KnowledgeBase | None:
        """The saved knowledge base, or None if there is none or another analyser built it."""
        analyser = analyser or Analyser()
        manifest_file = cache / "manifest.json"
        files = [*Index.files(cache / SNAPSHOT), cache / "vectors.npy", manifest_file]
        if not all(f.exists() for f in files):
            return None
        manifest = json.loads(manifest_file.read_text())
        if manifest.get("format") != FORMAT or manifest.get("analyser") != analyser.name:
            return None
        start = time.perf_counter()
        index = Index.load(cache / SNAPSHOT)
        vectors = np.load(cache / "vectors.npy")
        manifest["load_seconds"] = time.perf_counter() - start
        return cls(index, vectors, manifest, analyser)

    @classmethod
    def build(
        cls,
        cache: Path,
        sources: Path,
        sections: tuple[str, ...],
        fingerprint: str,
        analyser: Analyser,
        log: Callable[[str], object] = print,
        embeddings: Path = CACHE,
        encoder: MiniLMEncoder | None = None,
        progress: bool = True,
    ) -> KnowledgeBase:
        timings: dict[str, float] = {}
        cache.mkdir(parents=True, exist_ok=True)
        log(f"Building the knowledge base from {len(corpus.source_files(sources, sections))} files under {sources}")

        start = time.perf_counter()
        chunks, graph = parse(sources, sections)
        timings["parse"] = time.perf_counter() - start
        log(f"  parsed {len(chunks)} chunks and {len(graph.edges)} edges in {timings['parse']:.1f} s")

        start = time.perf_counter()
        encoder = encoder or MiniLMEncoder()
        vectors = embed_cached(encoder, [c.text for c in chunks], embeddings, log, progress)
        timings["embed"] = time.perf_counter() - start

        start = time.perf_counter()
        # The keyword index gets the analysed text; the original stays in the metadata.
        terms = [analyser(c.text) for c in chunks]
        edge_rows = np.array([(s, t, EDGE_TYPES.index(k)) for s, t, k in graph.edges], dtype=np.int64).reshape(-1, 3)
        index = Index.build(DIM, terms, vectors, [record_of(c) for c in chunks], edge_rows)
        timings["index"] = time.perf_counter() - start
        log(f"  indexed {len(chunks)} chunks and {len(edge_rows)} edges in {timings['index']:.1f} s")

        kb = cls(index, vectors, {}, analyser, encoder)
        start = time.perf_counter()
        kb.save(cache)
        timings["save"] = time.perf_counter() - start
        kb.manifest = manifest_of(cache, sources, sections, fingerprint, encoder, analyser, chunks, graph)
        kb.manifest["build_seconds"] = timings
        kb.write_manifest(cache)
        log(f"  saved {cache / SNAPSHOT} ({kb.manifest['snapshot_bytes'] / 1e6:.0f} MB)")
        return kb

    def update(
        self,
        cache: Path,
        sources: Path,
        sections: tuple[str, ...],
        fingerprint: str,
        log: Callable[[str], object] = print,
        embeddings: Path = CACHE,
        encoder: MiniLMEncoder | None = None,
        progress: bool = True,
    ) -> KnowledgeBase | None:
        """Brings the saved knowledge base up to the sources in place: deletes the chunks whose
        record (text and metadata) the sources no longer hold, adds the new ones, links them,
        and saves. Returns None, having changed nothing, when a fresh build is needed instead:
        another embedding model, or an edge between two kept chunks that the sources no
        longer make (the engine only deletes edges with their chunks)."""
        start = time.perf_counter()
        encoder = encoder or self.encoder or MiniLMEncoder()
        if self.manifest.get("model") != encoder.fingerprint:
            log("  the embedding model changed: rebuilding")
            return None
        chunks, graph = parse(sources, sections)
        records = [record_of(c) for c in chunks]
        engine = self.index.engine
        plan = UpdatePlan.of(engine, records, graph.edges, self.index.edges)
        if plan.stale_edges:
            log(f"  {plan.stale_edges} edges between kept chunks are gone from the sources: rebuilding")
            return None

        engine.delete(plan.deleted)
        added = [chunks[i] for i in plan.added]
        vectors = embed_cached(encoder, [c.text for c in added], embeddings, log, progress)
        if added:
            new_ids = engine.add(vectors, [self.analyser(c.text) for c in added], [records[i] for i in plan.added])
            assert new_ids.tolist() == plan.new_ids.tolist()
        if len(plan.new_edges):
            engine.add_edges(plan.new_edges[:, 0], plan.new_edges[:, 1], plan.new_edges[:, 2].tolist())
        self.vectors = np.concatenate([self.vectors, vectors.astype(np.float32)])
        self.vectors[plan.deleted] = 0.0  # the deleted chunks' rows stay only to keep ids as row numbers
        self.index = Index(engine, np.concatenate([plan.kept_edges, plan.new_edges]))
        self.encoder = encoder
        self.save(cache)
        self.manifest = {
            **manifest_of(cache, sources, sections, fingerprint, encoder, self.analyser, chunks, graph),
            "build_seconds": self.manifest.get("build_seconds", {}),
            "last_update": {"deleted": len(plan.deleted), "added": len(added), "edges_added": len(plan.new_edges),
                            "seconds": time.perf_counter() - start},
        }
        self.write_manifest(cache)
        log(f"  deleted {len(plan.deleted)} chunks, added {len(added)} and {len(plan.new_edges)} edges "
            f"in {time.perf_counter() - start:.1f} s")
        return self

    def save(self, cache: Path) -> None:
        self.index.save(cache / SNAPSHOT)
        np.save(cache / "vectors.npy", self.vectors)

    def write_manifest(self, cache: Path) -> None:
        self.manifest["snapshot_bytes"] = (cache / SNAPSHOT).stat().st_size
        (cache / "manifest.json").write_text(json.dumps(self.manifest, indent=2))

    def live_ids(self) -> np.ndarray:
        """The ids of the chunks held (an update deletes some)."""
        return self.index.live_ids()

    # -- asking ---------------------------------------------------------------------------------
    def embed(self, texts: Sequence[str]) -> np.ndarray:
        if self.encoder is None:
            self.encoder = MiniLMEncoder()
        return self.encoder.encode(list(texts))

    def node(self, global_id: int) -> dict[str, str]:
        record: dict[str, str] = json.loads(self.index.metadata(global_id))
        return record

    def search(self, vector: np.ndarray, terms: str, top_k: int, pipeline: Pipeline = SHIPPED) -> list[tuple[int, float]]:
        """The best top_k chunks for a question's vector and analysed terms, as (id, score)."""
        return self._search(vector, terms, top_k, pipeline)[0]

    def _search(self, vector: np.ndarray, terms: str, top_k: int,
                pipeline: Pipeline) -> tuple[list[tuple[int, float]], dict[int, list[int]]]:
        n = pipeline.candidates(top_k)
        fused = self.index.query(vector, terms, n, pipeline.search_ef(top_k), pipeline.weights, pipeline.rrf_k)
        if not pipeline.rescore:
            return fused, {}
        question = np.asarray(vector, dtype=np.float32)
        ranked, linked = rerank(fused, lambda ids: self.vectors[ids] @ question, self.index.out_links, pipeline)
        return ranked[:top_k], linked

    def context(self, hit: int, question: np.ndarray, exclude: set[int], budget: int) -> list[tuple[int, str, float]]:
        """Up to `budget` chunks one hop from a hit (edges leaving it), not in exclude, the most
        similar to the question first: (id, edge type, cosine)."""
        links = self.index.out_links(hit)
        links = links[[t not in exclude for t in links[:, 0].tolist()]]
        if not len(links):
            return []
        cosine = self.vectors[links[:, 0]] @ question
        best = [i for i in np.lexsort((links[:, 0], -cosine))[:budget] if cosine[i] >= CONTEXT_MIN_SIMILARITY]
        return [(int(links[i, 0]), EDGE_TYPES[int(links[i, 1])], float(cosine[i])) for i in best]

    def ask(self, question: str, top_k: int = 5, pipeline: Pipeline = SHIPPED) -> Answer:
        if self.encoder is None:
            self.encoder = MiniLMEncoder()  # loaded once, outside the timings
        start = time.perf_counter()
        vector = self.embed([question])[0]
        embed_seconds = time.perf_counter() - start
        terms = self.analyser(question)
        start = time.perf_counter()
        ranked, linked = self._search(vector, terms, top_k, pipeline)
        query_seconds = time.perf_counter() - start

        # The lists the fused query drew on, to show which signals found each hit.
        n = 2 * pipeline.candidates(top_k)
        vector_ranks = {gid: r for r, gid in enumerate(self.index.vector_ids(vector, n, pipeline.search_ef(top_k)), 1)}
        keyword_ranks = {gid: r for r, gid in enumerate(self.index.keyword_ids(terms, n), 1)}
        hits = [
            Hit(gid, score, self.node(gid), vector_ranks.get(gid), keyword_ranks.get(gid), linked.get(gid, []))
            for gid, score in ranked
        ]

        start = time.perf_counter()
        shown = {h.global_id for h in hits}
        for hit in hits[:CONTEXT_HITS]:
            hit.context = self.context(hit.global_id, vector, shown, CONTEXT_PER_HIT)
            shown.update(gid for gid, _, _ in hit.context)
        context_seconds = time.perf_counter() - start
        return Answer(question, terms, pipeline, hits, embed_seconds, query_seconds, context_seconds)


def format_answer(kb: KnowledgeBase, answer: Answer, width: int = 100, show_pipeline: bool = False) -> str:
    """Readable lines for one answer: hits with score, signals and snippet, and the graph
    neighbours closest to the question under the best hits."""
    lines = [f"Q: {answer.question}   (keywords: {answer.keywords or '-'})"]
    if show_pipeline:
        lines.append(f"   {answer.pipeline.describe()}")
    lines.append(f"   query {answer.query_seconds * 1e3:.1f} ms + context {answer.context_seconds * 1e3:.1f} ms "
                 f"(+ {answer.embed_seconds * 1e3:.0f} ms to embed the question)")
    for rank, hit in enumerate(answer.hits, 1):
        m = hit.meta
        heading = m["title"] if m["title"] == m["section"] else f"{corpus.shorten(m['section'], 48)} › {m['title']}"
        lines.append(f"  {rank}. {hit.score:.3f}  {heading}  [{hit.signals}]")
        lines.append(f"     {m['file']}#{m['anchor']}")
        lines.append(f"     {corpus.shorten(m['snippet'], width)}")
        for gid, kind, cosine in hit.context:
            n = kb.node(gid)
            same = (n["file"], n["anchor"]) == (m["file"], m["anchor"])
            label = "continued" if same else f"{corpus.shorten(n['title'], 40)} ({kind})"
            lines.append(f"       + {cosine:.2f} {label}: ")
            lines[-1] += corpus.shorten(n["snippet"], max(width + 5 - len(lines[-1]), 30))
    return "\n".join(lines)


def describe(kb: KnowledgeBase) -> Iterable[str]:
    m = kb.manifest
    yield (f"{m['chunks']} chunks from {m['files']} files ({m['source_bytes'] / 1e6:.1f} MB of "
           f"reStructuredText), {m['edges_total']} edges: {m['edges']['EXPLAINS']} EXPLAINS, "
           f"{m['edges']['RELATES_TO']} RELATES_TO ({m['references_resolved']} cross-references "
           f"resolved, {m['references_unresolved']} without a target in the corpus)")
    yield f"keyword index analysed by {m['analyser']}"
    b = m["build_seconds"]
    yield (f"last build took {sum(b.values()):.0f} s: parse {b['parse']:.1f} s, embed {b['embed']:.0f} s, "
           f"index {b['index']:.0f} s, save {b['save']:.1f} s; snapshot {m['snapshot_bytes'] / 1e6:.0f} MB")
