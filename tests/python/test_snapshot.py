"""Snapshot files: header bytes, round trips, damaged files, and safe saving."""

import os
import stat
import struct
import subprocess
import sys

import numpy as np
import pytest

import morvalen_py as mp

DASH = "\u2014"
LOAD = f"MorvalenEngine::load {DASH} "


def build_engine(dim=8, n=60, seed=1):
    rng = np.random.default_rng(seed)
    words = ["solar", "wind", "panel", "roof", "grid", "storage", "battery", "turbine"]
    e = mp.MorvalenEngine(dim, hnsw_M=4, ef_construction=32, max_elements=n)
    for i in range(n):
        kind = i % 4
        text = " ".join(rng.choice(words, 4)) if kind in (0, 2) else ""
        vec = rng.standard_normal(dim).astype(np.float32) if kind in (1, 2) else []
        e.ingest(text, vec, metadata=f'{{"i": {i}}}', modality=mp.IMAGE if kind == 1 else mp.TEXT)
    for i in range(0, n - 3, 3):
        e.add_edge(i, i + 3, mp.EdgeType(i % 3))
    return e


def answers(e, dim=8, seed=2):
    rng = np.random.default_rng(seed)
    out = []
    for q in range(12):
        vec = list(rng.standard_normal(dim)) if q % 3 else []
        text = ["solar grid", "battery", "", "wind wind turbine"][q % 4]
        out.append(e.query(vec, text, top_k=7))
    return out


def records(e):
    return [(n.global_id, n.modality, n.metadata) for n in map(e.get_node, range(e.size))]


def test_empty_engine_header_and_sections(tmp_path):
    path = tmp_path / "empty.snap"
    mp.MorvalenEngine(4).save_to_file(str(path))
    data = path.read_bytes()
    assert data[:20] == b"MORVALEN" + struct.pack("<IQ", 1, 4)
    hnsw = struct.pack("<QQQQQd", 4, 16, 16, 32, 200, 1 / np.log(16)) + struct.pack("<iIQQQ", -1, 0, 0, 0, 0)
    lexical = struct.pack("<ffQQQQ", 1.5, 0.75, 0, 0, 0, 0)
    assert data[20:] == bytes(8) + hnsw + lexical + bytes(8)


def test_round_trip_into_an_engine_of_another_dim(tmp_path):
    src = build_engine()
    path = str(tmp_path / "kb.snap")
    src.save_to_file(path)
    dst = mp.MorvalenEngine(3, max_elements=4)
    dst.ingest("to be discarded", [1, 2, 3])
    dst.load_from_file(path)
    assert dst.size == src.size == 60
    assert records(dst) == records(src)
    assert answers(dst) == answers(src)
    assert dst.ingest("", []) == 60
    with pytest.raises(ValueError, match="does not match engine dim 8"):
        dst.query([1, 2, 3], "")
    # the loaded engine writes the same state back (hash-table order may differ)
    dst2 = mp.MorvalenEngine(8)
    dst2.load_from_file(path)
    dst2.save_to_file(str(tmp_path / "again.snap"))
    assert (tmp_path / "again.snap").stat().st_size == (tmp_path / "kb.snap").stat().st_size


def test_trailing_bytes_are_ignored_and_bytes_paths_work(tmp_path):
    src = build_engine(n=20)
    path = tmp_path / "kb.snap"
    src.save_to_file(os.fsencode(path))
    path.write_bytes(path.read_bytes() + b"trailing garbage")
    dst = mp.MorvalenEngine(8)
    dst.load_from_file(str(path))
    assert answers(dst) == answers(src)


@pytest.mark.parametrize("content, message", [
    (b"", "invalid file (bad magic header)"),
    (b"MORVA", "invalid file (bad magic header)"),
    (b"morvalen" + struct.pack("<IQ", 1, 4), "invalid file (bad magic header)"),
    (b"XORVALEN" + struct.pack("<IQ", 1, 4), "invalid file (bad magic header)"),
    (b"MORVALEN" + struct.pack("<IQ", 2, 4), "unsupported file version 2"),
    (b"MORVALEN" + struct.pack("<IQ", 0xFFFFFFFF, 4), "unsupported file version 4294967295"),
    (b"MORVALEN\x01\x00", "truncated in header version"),
])
def test_bad_headers(tmp_path, content, message):
    path = tmp_path / "bad.snap"
    path.write_bytes(content)
    e = build_engine(n=8)
    before = answers(e)
    with pytest.raises(RuntimeError) as info:
        e.load_from_file(str(path))
    assert str(info.value) == LOAD + message
    assert e.size == 8 and answers(e) == before


def test_unopenable_paths(tmp_path):
    e = build_engine(n=4)
    missing = str(tmp_path / "missing.snap")
    with pytest.raises(RuntimeError, match=f"^Cannot open for reading: {missing}$"):
        e.load_from_file(missing)
    with pytest.raises(RuntimeError, match=f"^Cannot open for reading: {tmp_path}$"):
        e.load_from_file(str(tmp_path))
    nodir = str(tmp_path / "no" / "such" / "dir.snap")
    with pytest.raises(RuntimeError, match=f"^Cannot open for writing: {nodir}$"):
        e.save_to_file(nodir)
    assert e.size == 4


def test_every_truncation_fails_cleanly_and_changes_nothing(tmp_path):
    src = build_engine(dim=3, n=12)
    path = tmp_path / "kb.snap"
    src.save_to_file(str(path))
    data = path.read_bytes()
    victim = build_engine(dim=5, n=6, seed=9)
    before = (records(victim), answers(victim, dim=5))
    cut = tmp_path / "cut.snap"
    for n in range(len(data)):
        cut.write_bytes(data[:n])
        with pytest.raises(RuntimeError) as info:
            victim.load_from_file(str(cut))
        assert str(info.value).startswith(LOAD), n
    assert (records(victim), answers(victim, dim=5)) == before
    cut.write_bytes(data)
    victim.load_from_file(str(cut))
    assert records(victim) == records(src)




def hnsw_offset(data):
    """Offset of the HNSW section in a snapshot whose registry holds empty-metadata records."""
    (count,) = struct.unpack_from("<Q", data, 20)
    pos = 28
    for _ in range(count):
        (mlen,) = struct.unpack_from("<Q", data, pos + 5)
        pos += 13 + mlen
    return pos


def test_damaged_vector_section_is_reported(tmp_path):
    e = mp.MorvalenEngine(2, hnsw_M=2, max_elements=8)
    for v in ([1, 0], [0, 1], [1, 1], [1, -1]):
        e.ingest("", v)
    path = tmp_path / "kb.snap"
    e.save_to_file(str(path))
    data = bytearray(path.read_bytes())
    h = hnsw_offset(data)
    cases = {
        "dim": (h, struct.pack("<Q", 3)),                      # differs from the header's dim
        "entry": (h + 52, struct.pack("<I", 4)),                # entry point beyond the elements
        "labels": (h + 56 + 8 + 4 * 2 * 4, struct.pack("<Q", 3)),  # label count != element count
    }
    victim = build_engine(n=4)
    for name, (off, patch) in cases.items():
        bad = data[:]
        bad[off:off + len(patch)] = patch
        path.write_bytes(bytes(bad))
        with pytest.raises(RuntimeError) as info:
            victim.load_from_file(str(path))
        assert str(info.value).startswith(LOAD), name
        assert victim.size == 4


def test_save_replaces_an_existing_file_and_keeps_links_and_permissions(tmp_path):
    e = build_engine(n=10)
    target = tmp_path / "real.snap"
    target.write_bytes(b"old content that is much longer than nothing" * 1000)
    os.chmod(target, 0o640)
    link = tmp_path / "link.snap"
    link.symlink_to("real.snap")
    e.save_to_file(str(link))
    assert link.is_symlink()
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    assert target.read_bytes()[:8] == b"MORVALEN"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["link.snap", "real.snap"]  # no temp left
    back = mp.MorvalenEngine(8)
    back.load_from_file(str(target))
    assert answers(back) == answers(e)


def test_saving_to_a_device_writes_in_place():
    mp.MorvalenEngine(4).save_to_file("/dev/null")
    with pytest.raises(RuntimeError, match="/dev/full"):
        build_engine(n=40).save_to_file("/dev/full")


def test_a_failed_save_leaves_the_previous_snapshot_intact(tmp_path):
    path = tmp_path / "kb.snap"
    build_engine(n=8).save_to_file(str(path))
    before = path.read_bytes()
    # A child process with a small file-size limit cannot write the larger snapshot.
    script = f"""
import resource, signal, sys
sys.path[:0] = {sys.path!r}
import morvalen_py as mp, numpy as np
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, ({len(before) + 100}, resource.RLIM_INFINITY))
e = mp.MorvalenEngine(64, max_elements=500)
for i in range(500):
    e.ingest("some words here", np.ones(64, dtype=np.float32) * (i + 1))
try:
    e.save_to_file({str(path)!r})
except RuntimeError as err:
    print("ERR", err)
"""
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert out.stdout.startswith("ERR ") and str(path) in out.stdout
    assert path.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["kb.snap"]
