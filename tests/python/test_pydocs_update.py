"""The documentation knowledge base updated in place: after one source file is edited and one
removed, it holds the chunks and edges of a fresh build and answers as it does.

A stand-in encoder (a seeded random vector per text) replaces the embedding model, which the
test environment does not hold; the update logic does not depend on what the vectors mean.
"""

import hashlib
import json
import shutil
from pathlib import Path

import numpy as np
import pytest

from pydocs import kb as kbmod
from pydocs.embedder import DIM

FIXTURE = Path(__file__).parent / "fixtures" / "pydocs"
SECTIONS = ("",)


class HashEncoder:
    """A vector per text drawn from a generator seeded by the text; counts what it embeds."""

    fingerprint = "hash-encoder"

    def __init__(self) -> None:
        self.embedded = 0

    def encode(self, texts, workers=1, progress=None):
        self.embedded += len(texts)
        rows = [np.random.default_rng(int.from_bytes(hashlib.sha256(t.encode()).digest()[:8], "little"))
                .standard_normal(DIM) for t in texts]
        return np.array(rows, dtype=np.float32).reshape(-1, DIM)


@pytest.fixture
def analyser():
    pytest.importorskip("Stemmer")
    from pydocs.analysis import Analyser

    return Analyser()


def build(tmp_path, name, sources, analyser, encoder):
    return kbmod.KnowledgeBase.build(tmp_path / name, sources, SECTIONS, "f", analyser, log=lambda _: None,
                                     embeddings=tmp_path / "emb", encoder=encoder, progress=False)


def held(kb):
    """The held chunks' records, and the edges as (source record, target record, type)."""
    ids = kb.live_ids().tolist()
    record = {g: kb.index.metadata(g) for g in ids}
    edges = kb.index.engine.edges(np.array(ids, dtype=np.uint32))
    links = sorted(zip([record[s] for s in edges.sources.tolist()], [record[t] for t in edges.targets.tolist()],
                       edges.types.tolist()))
    return sorted(record.values()), links, record


def test_an_update_holds_what_a_fresh_build_holds_and_answers_alike(tmp_path, analyser):
    sources = tmp_path / "src"
    shutil.copytree(FIXTURE, sources)
    encoder = HashEncoder()
    kb = build(tmp_path, "kb", sources, analyser, encoder)
    before = len(kb.index)

    edited = sources / "tutorial" / "files.rst.txt"
    text = edited.read_text()
    edited.write_text(text.replace("Reading and Writing Files", "Reading and Writing Files on Disk", 1)
                      + "\nThe end\n=======\n\nA closing paragraph about :func:`open` and files.\n")
    (sources / "library" / "io.rst.txt").unlink()
    embedded = encoder.embedded
    updated = kbmod.KnowledgeBase.load(tmp_path / "kb", analyser).update(
        tmp_path / "kb", sources, SECTIONS, "g", log=lambda _: None, embeddings=tmp_path / "emb",
        encoder=encoder, progress=False)
    assert updated is not None
    fresh = build(tmp_path, "fresh", sources, analyser, HashEncoder())

    got_records, got_links, got_record = held(updated)
    want_records, want_links, want_record = held(fresh)
    assert got_records == want_records and got_links == want_links
    m = updated.manifest["last_update"]
    assert m["deleted"] > 0 and m["added"] > 0 and len(updated.index) == before + m["added"]
    assert encoder.embedded - embedded == m["added"]  # only new texts were embedded
    assert updated.manifest["chunks"] == fresh.manifest["chunks"]
    assert updated.manifest["edges_total"] == fresh.manifest["edges_total"]

    # Saved and loaded again, it answers the demo's questions as the fresh build does: the
    # same chunks with the same keyword score bits, and with an exhaustive vector pool the
    # same fused answers, ids mapped through the records.
    loaded = kbmod.KnowledgeBase.load(tmp_path / "kb", analyser)
    to_fresh = {g: {r: i for i, r in want_record.items()}[r] for g, r in got_record.items()}
    n = len(fresh.index)
    for question in ["How do I read a file line by line?", "open a file for writing", "what does print do"]:
        terms = analyser(question)
        a_ids, a_scores = loaded.index.engine.search_text([terms], k=20)
        b_ids, b_scores = fresh.index.engine.search_text([terms], k=20)
        got = sorted((s, to_fresh[i]) for i, s in zip(a_ids[0].tolist(), a_scores[0].view(np.uint32).tolist()) if i >= 0)
        assert got == sorted((s, i) for i, s in zip(b_ids[0].tolist(), b_scores[0].view(np.uint32).tolist()) if i >= 0)
        vector = HashEncoder().encode([question])[0]
        a = loaded.index.query(vector, terms, top_k=10, ef=4 * n)
        b = fresh.index.query(vector, terms, top_k=10, ef=4 * n)
        assert sorted((s, to_fresh[g]) for g, s in a) == sorted((s, g) for g, s in b)
    assert json.loads((tmp_path / "kb" / "manifest.json").read_text())["fingerprint"] == "g"


def test_an_update_with_nothing_changed_changes_nothing(tmp_path, analyser):
    sources = tmp_path / "src"
    shutil.copytree(FIXTURE, sources)
    kb = build(tmp_path, "kb", sources, analyser, HashEncoder())
    snapshot = (tmp_path / "kb" / kbmod.SNAPSHOT).read_bytes()
    same = kb.update(tmp_path / "kb", sources, SECTIONS, "f", log=lambda _: None, embeddings=tmp_path / "emb",
                     encoder=kb.encoder, progress=False)
    assert same is not None and same.manifest["last_update"]["deleted"] == same.manifest["last_update"]["added"] == 0
    assert (tmp_path / "kb" / kbmod.SNAPSHOT).read_bytes() == snapshot
