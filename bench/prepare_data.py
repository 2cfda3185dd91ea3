"""Prepares the benchmark data sets once and caches them under .cache/bench/.

- fashion-mnist.npz: the 60,000 training images as base vectors and the 10,000 test images as
  queries (784 dimensions, scaled to unit length), with their exact 100 nearest neighbours by
  cosine similarity.
- wordnet.json / wordnet.npz: 50,000 WordNet synsets as documents ("lemmas: definition") and
  2,000 of their usage examples as queries, embedded with the MiniLM-L6 sentence encoder of
  examples/pydocs, with exact neighbours of the query embeddings.
- wordnet-edges.npy: the WordNet relations (hypernym, hyponym, part, similar-to ...) between
  those 50,000 synsets, as (source, target) rows: the graph of the fused benchmark.
- pydocs.json: the paragraphs of the Python documentation sources and its distinct section
  titles, the keyword benchmark's documents and queries.
- pydocs-qa.json / pydocs-qa.npz: the labelled retrieval-quality set (quality_bench.py): the
  chunks and cross-reference edges of the Python documentation as the demo (examples/pydocs)
  makes them, less the glossary and the FAQ, which supply the questions and their relevant
  chunks; with MiniLM embeddings of chunks and questions.

Every file records what it was made from; a second run only checks that and returns.
Usage: prepare_data.py [--workers N] [fashion-mnist] [wordnet] [wordnet-edges] [pydocs] [pydocs-qa]
(all when none is named; --workers spreads the embedding over N processes)
"""

from __future__ import annotations

import argparse
import gzip
import json
import re
import subprocess
import sys
from collections import defaultdict
from pathlib import Path

import numpy as np

from common import CACHE, ROOT, log, now, tokenize

FORMAT = 1  # bump to rebuild every cache file after a change of this script's output
WORDNET_DOCS = 50_000
WORDNET_QUERIES = 2_000
GT_DEPTH = 100
PYDOCS_SOURCES = Path("/usr/share/doc/python3-doc/html/_sources")
WORKERS = 1  # embedding processes (--workers)


def package_files(package: str) -> list[Path]:
    """Files that a Debian package installed, as dpkg lists them."""
    out = subprocess.run(["dpkg", "-L", package], capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"Debian package {package} is not installed (scripts/install-system-deps.sh {package})")
    return [Path(p) for p in out.stdout.splitlines() if Path(p).is_file()]


def normalise(x: np.ndarray) -> np.ndarray:
    x = x.astype(np.float32)
    norms = np.linalg.norm(x, axis=1, keepdims=True)
    return x / np.maximum(norms, np.float32(1e-12))


def exact_neighbours(base: np.ndarray, queries: np.ndarray, depth: int = GT_DEPTH):
    """Ids and similarities of the `depth` most similar base rows of each query, best first."""
    ids = np.empty((len(queries), depth), dtype=np.int32)
    sims = np.empty((len(queries), depth), dtype=np.float32)
    for start in range(0, len(queries), 1000):
        s = queries[start : start + 1000] @ base.T
        part = np.argpartition(-s, depth, axis=1)[:, :depth]
        ps = np.take_along_axis(s, part, axis=1)
        order = np.argsort(-ps, axis=1, kind="stable")
        ids[start : start + 1000] = np.take_along_axis(part, order, axis=1)
        sims[start : start + 1000] = np.take_along_axis(ps, order, axis=1)
    return ids, sims


def cached(path: Path, key: dict) -> bool:
    meta = path.with_suffix(".key.json")
    return path.exists() and meta.exists() and json.loads(meta.read_text()) == key


def mark(path: Path, key: dict) -> None:
    path.with_suffix(".key.json").write_text(json.dumps(key))


# ---------------------------------------------------------------------------- Fashion-MNIST


def read_idx_images(path: Path) -> np.ndarray:
    with gzip.open(path, "rb") as f:
        data = f.read()
    magic, count, rows, cols = np.frombuffer(data[:16], dtype=">u4")
    if magic != 2051:
        raise ValueError(f"{path}: not an idx image file")
    return np.frombuffer(data[16:], dtype=np.uint8).reshape(count, rows * cols)


def prepare_fashion_mnist() -> None:
    out = CACHE / "fashion-mnist.npz"
    files = {p.name: p for p in package_files("dataset-fashion-mnist")}
    train, test = files["train-images-idx3-ubyte.gz"], files["t10k-images-idx3-ubyte.gz"]
    key = {"format": FORMAT, "train": train.stat().st_size, "test": test.stat().st_size}
    if cached(out, key):
        log(f"{out.name}: cached")
        return
    log("Fashion-MNIST: reading images and computing exact neighbours")
    base = normalise(read_idx_images(train))
    queries = normalise(read_idx_images(test))
    t = now()
    gt, gt_sim = exact_neighbours(base, queries)
    log(f"  exact neighbours of {len(queries)} queries in {now() - t:.1f} s")
    np.savez(out, base=base, queries=queries, gt=gt, gt_sim=gt_sim)
    mark(out, key)


# ---------------------------------------------------------------------------- WordNet


_ADJ_MARKER = re.compile(r"\((a|p|ip)\)$")


_POS_FILE = {"n": "noun", "v": "verb", "a": "adj", "s": "adj", "r": "adv"}


def read_wordnet() -> list[dict]:
    """Every synset of the four data files: lemmas, definition, usage examples, and its key
    (data file, byte offset) with the keys of the synsets its semantic pointers name (relations
    between whole synsets, not between single lemmas)."""
    files = {p.name: p for p in package_files("wordnet-base")}
    synsets = []
    for name in ("data.noun", "data.verb", "data.adj", "data.adv"):
        with open(files[name], encoding="utf-8", errors="replace") as f:
            for line in f:
                if line.startswith("  ") or " | " not in line:
                    continue  # licence header
                head, gloss = line.split(" | ", 1)
                fields = head.split()
                count = int(fields[3], 16)
                lemmas = [_ADJ_MARKER.sub("", fields[4 + 2 * i]).replace("_", " ") for i in range(count)]
                at = 4 + 2 * count
                pointers = []
                for i in range(int(fields[at])):
                    _, offset, pos, source_target = fields[at + 1 + 4 * i : at + 5 + 4 * i]
                    if source_target == "0000":
                        pointers.append((_POS_FILE[pos], int(offset)))
                parts = [p.strip() for p in gloss.strip().split(";")]
                definition = "; ".join(p for p in parts if not p.startswith('"'))
                examples = [p.strip('"').strip() for p in parts if p.startswith('"') and len(p) > 2]
                synsets.append({"lemmas": lemmas, "definition": definition, "examples": examples,
                                "key": (name.split(".")[1], int(fields[0])), "pointers": pointers})
    return synsets


def wordnet_selection(synsets: list[dict]) -> list[dict]:
    """The benchmark's documents: WORDNET_DOCS synsets in a seeded random order."""
    order = np.random.default_rng(0).permutation(len(synsets))[:WORDNET_DOCS]
    return [synsets[i] for i in order]


def encoder():
    sys.path.insert(0, str(ROOT / "examples" / "pydocs"))
    import embedder  # the project's NumPy MiniLM encoder

    # Definitions and examples are far shorter than 128 word pieces, so nothing is cut; the
    # length is fixed here so that the cache key does not follow the encoder's default.
    return embedder, embedder.MiniLMEncoder(max_tokens=128)


def progress_log(total: int, every: int = 2500):
    """A progress callback for the encoder that logs every `every` texts."""
    t, done = now(), [0]

    def progress(n: int) -> None:
        before = done[0]
        done[0] += n
        if done[0] // every != before // every:
            rate = done[0] / (now() - t)
            log(f"  {done[0]} texts, {rate:.0f}/s, about {(total - done[0]) / rate / 60:.1f} min left")

    return progress


def prepare_wordnet() -> None:
    out_json, out_npz = CACHE / "wordnet.json", CACHE / "wordnet.npz"
    docs = wordnet_selection(read_wordnet())
    texts = [", ".join(s["lemmas"]) + ": " + s["definition"] for s in docs]
    with_examples = [i for i, s in enumerate(docs) if s["examples"]]
    qsel = np.random.default_rng(1).choice(with_examples, size=WORDNET_QUERIES, replace=False)
    query_texts = [docs[i]["examples"][0] for i in qsel]
    embedder, enc = encoder()
    key = {
        "format": FORMAT,
        "model": enc.fingerprint,
        "texts": embedder.texts_digest(texts),
        "queries": embedder.texts_digest(query_texts),
    }
    if cached(out_npz, key) and out_json.exists():
        log(f"{out_npz.name}: cached")
        return
    log(f"WordNet: embedding {len(texts)} definitions and {len(query_texts)} examples with {embedder.MODEL_NAME}")
    t = now()
    vectors = enc.encode(texts + query_texts, workers=WORKERS, progress=progress_log(len(texts) + len(query_texts)))
    log(f"  embedded in {now() - t:.0f} s")
    base, queries = vectors[: len(texts)], vectors[len(texts) :]
    gt, gt_sim = exact_neighbours(base, queries)
    out_json.write_text(
        json.dumps({"texts": texts, "query_texts": query_texts, "query_source": [int(i) for i in qsel]})
    )
    np.savez(out_npz, base=base, queries=queries, gt=gt, gt_sim=gt_sim)
    mark(out_npz, key)


def prepare_wordnet_edges() -> None:
    """(source, target) document rows of every semantic pointer between two selected synsets."""
    out = CACHE / "wordnet-edges.npy"
    files = {p.name: p for p in package_files("wordnet-base")}
    key = {"format": FORMAT, "docs": WORDNET_DOCS,
           "files": {n: files[n].stat().st_size for n in ("data.noun", "data.verb", "data.adj", "data.adv")}}
    if cached(out, key):
        log(f"{out.name}: cached")
        return
    docs = wordnet_selection(read_wordnet())
    row = {d["key"]: i for i, d in enumerate(docs)}
    edges = sorted({(i, row[p]) for i, d in enumerate(docs) for p in d["pointers"] if p in row and row[p] != i})
    log(f"WordNet: {len(edges)} relations between the {len(docs)} selected synsets")
    np.save(out, np.array(edges, dtype=np.int64).reshape(-1, 2))
    mark(out, key)


# ---------------------------------------------------------------------------- Python docs


_UNDERLINE = re.compile(r"^([=\-~^*#\"+`:.'_])\1{2,}\s*$")


def read_pydocs(root: Path) -> tuple[list[str], list[str]]:
    """Paragraphs (blank-line separated blocks) and section titles of the reST sources.

    A title is a line followed by an underline of one repeated punctuation character at least as
    long as the title; titles and underlines are not part of any paragraph.
    """
    paragraphs, titles = [], []
    for path in sorted(root.rglob("*.rst.txt")):
        lines = path.read_text(encoding="utf-8", errors="replace").split("\n")
        block: list[str] = []

        def flush() -> None:
            text = "\n".join(block).strip()
            if text and tokenize(text):
                paragraphs.append(text)
            block.clear()

        i = 0
        while i < len(lines):
            line = lines[i]
            nxt = lines[i + 1] if i + 1 < len(lines) else ""
            if line.strip() and not _UNDERLINE.match(line) and _UNDERLINE.match(nxt) and len(nxt.strip()) >= len(line.strip()):
                flush()
                titles.append(line.strip())
                i += 2
                continue
            if _UNDERLINE.match(line) or not line.strip():
                flush()
            else:
                block.append(line)
            i += 1
        flush()
    distinct = list(dict.fromkeys(t for t in titles if tokenize(t)))
    return paragraphs, distinct


def prepare_pydocs() -> None:
    out = CACHE / "pydocs.json"
    package_files("python3-doc")  # only checks that it is installed: it links to the versioned docs
    root = PYDOCS_SOURCES.resolve()
    sources = sorted(root.rglob("*.rst.txt"))
    if not sources:
        sys.exit(f"no *.rst.txt files under {PYDOCS_SOURCES}")
    key = {"format": FORMAT, "files": len(sources), "bytes": sum(p.stat().st_size for p in sources)}
    if cached(out, key):
        log(f"{out.name}: cached")
        return
    paragraphs, titles = read_pydocs(root)
    log(f"Python docs: {len(paragraphs)} paragraphs, {len(titles)} distinct section titles")
    out.write_text(json.dumps({"paragraphs": paragraphs, "titles": titles}))
    mark(out, key)


# ---------------------------------------------------------------------------- labelled questions

# The parts of the documentation that the demo indexes (examples/pydocs/kb.py).
QA_SECTIONS = ("tutorial/", "library/", "howto/", "faq/", "reference/", "using/", "glossary")


def held_out(doc: str) -> bool:
    """Documents that supply questions and are therefore not indexed."""
    return doc == "glossary" or doc.startswith("faq/")


def prepare_pydocs_qa() -> None:
    """The corpus, its graph, and two labelled question sets built from the documentation's
    own cross-references, none of whose text is indexed:

    - glossary: each glossary term's definition (its first chunk, without the term) asks for
      the chunks that the term's entry links to with cross-references (:func:, :ref:, :term:
      of an indexed definition ...);
    - faq: each FAQ question that is a section title ("How do I ...?") asks for the chunks
      that its answer links to.

    Links into the glossary or the FAQ themselves are dropped (they are not indexed), and a
    question whose answer links to nothing indexed is left out.
    """
    sys.path.insert(0, str(ROOT / "examples"))
    from pydocs import corpus, edges

    out_json, out_npz = CACHE / "pydocs-qa.json", CACHE / "pydocs-qa.npz"
    root = PYDOCS_SOURCES.resolve()
    chunks = corpus.load_corpus(root, QA_SECTIONS)
    graph = edges.build_graph(chunks)
    targets = edges.TargetIndex(chunks)
    kept = [i for i, c in enumerate(chunks) if not held_out(c.doc)]
    row = {old: new for new, old in enumerate(kept)}
    texts = [chunks[i].text for i in kept]
    links = [(row[s], row[t], kind) for s, t, kind in graph.edges if s in row and t in row]

    def relevant(members: list[int]) -> list[int]:
        found = {targets.find(ref) for i in members for ref in chunks[i].refs}
        return sorted(row[j] for j in found if j is not None and j in row)

    groups: dict[tuple[str, str, str], list[int]] = defaultdict(list)
    for i, c in enumerate(chunks):
        if c.doc == "glossary" and c.anchor.startswith("term-"):
            groups[("glossary", c.doc, c.anchor)].append(i)
        elif c.doc.startswith("faq/") and c.title.endswith("?"):
            groups[("faq", c.doc, c.title)].append(i)
    questions = []
    for (kind, doc, name), members in groups.items():
        rel = relevant(members)
        if not rel:
            continue
        first = chunks[members[0]]
        text = "\n".join(first.text.split("\n")[1:]).strip() if kind == "glossary" else first.title
        if text:
            questions.append({"set": kind, "doc": doc, "name": first.title, "question": text, "relevant": rel})
    qtexts = [q["question"] for q in questions]

    embedder, enc = encoder()
    key = {"format": FORMAT, "model": enc.fingerprint, "texts": embedder.texts_digest(texts),
           "questions": embedder.texts_digest(qtexts), "edges": len(links)}
    if cached(out_npz, key) and out_json.exists():
        log(f"{out_npz.name}: cached")
        return
    log(f"Python docs, labelled questions: {len(texts)} chunks indexed, {len(links)} edges, "
        f"{sum(q['set'] == 'glossary' for q in questions)} glossary and {sum(q['set'] == 'faq' for q in questions)} "
        f"FAQ questions; embedding with {embedder.MODEL_NAME}")
    t = now()
    vectors = enc.encode(texts + qtexts, workers=WORKERS, progress=progress_log(len(texts) + len(qtexts)))
    log(f"  embedded in {now() - t:.0f} s")
    kinds = sorted({k for _, _, k in links})
    out_json.write_text(json.dumps({
        "texts": texts, "questions": questions, "edge_kinds": kinds,
        "titles": [f"{chunks[i].doc}: {chunks[i].title}" for i in kept],
    }))
    edge_rows = np.array([(s, t, kinds.index(k)) for s, t, k in links], dtype=np.int64).reshape(-1, 3)
    np.savez(out_npz, base=vectors[: len(texts)], queries=vectors[len(texts) :], edges=edge_rows)
    mark(out_npz, key)


STEPS = {"fashion-mnist": prepare_fashion_mnist, "wordnet": prepare_wordnet, "wordnet-edges": prepare_wordnet_edges,
         "pydocs": prepare_pydocs, "pydocs-qa": prepare_pydocs_qa}

if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--workers", type=int, default=1, help="embedding processes")
    ap.add_argument("steps", nargs="*", help=", ".join(STEPS))
    a = ap.parse_args()
    WORKERS = a.workers
    CACHE.mkdir(parents=True, exist_ok=True)
    for name in a.steps or list(STEPS):
        if name not in STEPS:
            sys.exit(f"unknown data set {name!r}; choose from {', '.join(STEPS)}")
        STEPS[name]()
