"""Snapshot files: header bytes, round trips, damaged files, and safe saving."""

import contextlib
import ctypes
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
    with pytest.raises(RuntimeError) as info:
        build_engine(n=40).save_to_file("/dev/full")
    assert str(info.value) == "Cannot write snapshot: /dev/full (write failed: No space left on device)"


class _CapHeader(ctypes.Structure):
    _fields_ = [("version", ctypes.c_uint32), ("pid", ctypes.c_int)]


class _CapData(ctypes.Structure):
    _fields_ = [("effective", ctypes.c_uint32), ("permitted", ctypes.c_uint32), ("inheritable", ctypes.c_uint32)]


@contextlib.contextmanager
def permission_bits_apply():
    """Lets permission bits bind this thread even when it runs as root, by taking
    CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH out of its effective set until the block ends."""
    if os.geteuid() != 0:
        yield
        return
    libc = ctypes.CDLL(None, use_errno=True)
    header, data = _CapHeader(0x20080522, 0), (_CapData * 2)()  # _LINUX_CAPABILITY_VERSION_3
    if libc.capget(ctypes.byref(header), data) != 0:
        pytest.skip("running as root and capget failed: permission bits would not stop writes")
    saved = data[0].effective
    data[0].effective &= ~((1 << 1) | (1 << 2))
    if libc.capset(ctypes.byref(header), data) != 0:
        pytest.skip("running as root without the right to drop CAP_DAC_OVERRIDE: "
                    "permission bits would not stop writes")
    try:
        yield
    finally:
        data[0].effective = saved
        assert libc.capset(ctypes.byref(header), data) == 0


def _a_directory(d):
    (d / "kb.snap").mkdir()
    return d / "kb.snap"


def _a_symlink_loop(d):
    (d / "kb.snap").symlink_to("other.snap")
    (d / "other.snap").symlink_to("kb.snap")
    return d / "kb.snap"


def _a_writable_file_in_a_read_only_directory(d):
    build_engine(n=8).save_to_file(str(d / "kb.snap"))
    os.chmod(d / "kb.snap", 0o644)
    os.chmod(d, 0o555)
    return d / "kb.snap"


def _state(d):
    return {p.name: (os.readlink(p) if p.is_symlink() else p.read_bytes() if p.is_file() else "dir")
            for p in d.iterdir()}


@pytest.mark.parametrize("make_target", [_a_directory, _a_symlink_loop, _a_writable_file_in_a_read_only_directory])
def test_a_save_that_cannot_start_changes_nothing(tmp_path, make_target):
    # Where no temporary file can be made beside a regular file, the old snapshot is not
    # overwritten in place: the save is refused before anything is written.
    d = tmp_path / "d"
    d.mkdir()
    target = make_target(d)
    before = _state(d)
    try:
        with permission_bits_apply(), pytest.raises(RuntimeError) as info:
            build_engine(n=400).save_to_file(str(target))
    finally:
        os.chmod(d, 0o755)
    assert str(info.value) == f"Cannot open for writing: {target}"
    assert _state(d) == before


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
    assert out.stdout == f"ERR Cannot write snapshot: {path} (write failed: File too large)\n"
    assert path.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["kb.snap"]
