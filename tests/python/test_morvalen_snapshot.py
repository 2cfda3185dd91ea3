"""morvalen's snapshot files: the settings section and checksum, damaged files, file errors."""

import errno
import os

import numpy as np
import pytest

import morvalen
import morvalen_py as mp
from test_morvalen_py_snapshot import permission_bits_apply

SETTINGS_BYTES = 19


def small_engine(**settings):
    e = morvalen.Engine(4, M=4, ef_construction=20, threads=1, **settings)
    rng = np.random.default_rng(3)
    ids = e.add(rng.standard_normal((12, 4)), texts=[f"word{i % 4} café Straße 東京都" for i in range(12)],
                metadata=[f"m{i}" for i in range(12)])
    e.add_edges(ids[:-1], ids[1:], morvalen.EdgeType.EXPLAINS)
    return e


@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    path = tmp_path_factory.mktemp("snap") / "e.snap"
    small_engine(graph="diverse", build="parallel", analysis="unicode").save(path)
    return path


def test_load_restores_the_settings_and_arguments_override_them(saved):
    back = morvalen.Engine.load(saved)
    assert (back.graph, back.build, back.analysis, len(back)) == ("diverse", "parallel", "unicode", 12)
    assert back.search_text("CAFE\u0301", k=1)[0][0, 0] >= 0
    over = morvalen.Engine.load(saved, graph="closest", build="sequential", analysis="unicode")
    assert (over.graph, over.build, over.analysis) == ("closest", "sequential", "unicode")
    with pytest.raises(ValueError, match="built with analysis='unicode'; it cannot be read with analysis='ascii'"):
        morvalen.Engine.load(saved, analysis="ascii")
    with pytest.raises(ValueError, match="graph must be one of"):
        morvalen.Engine.load(saved, graph="nearest")


def test_a_file_without_the_section_loads_with_the_defaults(tmp_path):
    old = mp.MorvalenEngine(4)
    old.ingest("solar panel", [1.0, 0.0, 0.0, 0.0])
    old.save_to_file(str(tmp_path / "old.snap"))
    back = morvalen.Engine.load(tmp_path / "old.snap")
    assert (back.graph, back.build, back.analysis, len(back)) == ("closest", "sequential", "ascii", 1)
    with pytest.raises(ValueError, match="built with analysis='ascii'"):
        morvalen.Engine.load(tmp_path / "old.snap", analysis="unicode")


def test_morvalen_py_reads_a_file_with_the_section(saved):
    data = saved.read_bytes()
    assert data[-SETTINGS_BYTES:-11] == b"MVSETTNG"
    old = mp.MorvalenEngine(1)
    old.load_from_file(str(saved))
    new = morvalen.Engine.load(saved)
    q = np.random.default_rng(9).standard_normal((5, 4)).astype(np.float32)
    texts = ["word1", "word2 word3", "zzz", "word0", "word1 word1"]  # ASCII: both rules agree
    assert [old.query(q[i], texts[i], 5) for i in range(5)] == new.query(q, texts, top_k=5)
    assert [old.get_node(i).metadata for i in range(12)] == [new.node(i).metadata for i in range(12)]


def _positions():
    # Spread over the file, and every byte of the settings section and checksum.
    return [f / 40 for f in range(40)] + list(range(-SETTINGS_BYTES, 0))


@pytest.mark.parametrize("where", _positions())
def test_one_flipped_byte_anywhere_is_refused(saved, tmp_path, where):
    data = bytearray(saved.read_bytes())
    at = int(where * len(data)) if isinstance(where, float) else len(data) + where
    data[at] ^= 0x10
    damaged = tmp_path / "damaged.snap"
    damaged.write_bytes(bytes(data))
    with pytest.raises(morvalen.SnapshotError, match=f"^damaged snapshot '{damaged}': "):
        morvalen.Engine.load(damaged)


@pytest.mark.parametrize("tail, message", [
    (b"\x00", r"\d+ unexpected bytes after the last section"),
    (b"garbage after the file", "checksum mismatch|unexpected bytes after the last section"),
])
def test_bytes_after_the_section_are_refused(saved, tmp_path, tail, message):
    path = tmp_path / "long.snap"
    path.write_bytes(saved.read_bytes() + tail)
    with pytest.raises(morvalen.SnapshotError, match=message) as info:
        morvalen.Engine.load(path)
    assert isinstance(info.value, ValueError) and isinstance(info.value, RuntimeError)


def test_a_posting_without_a_document_length_is_refused_by_both_modules(tmp_path):
    old = mp.MorvalenEngine(4)
    old.ingest("hello world", [])
    path = tmp_path / "orphan.snap"
    old.save_to_file(str(path))
    data = bytearray(path.read_bytes())
    at = data.index(b"hello") + len(b"hello") + 8  # the term's posting count, then its first id
    assert data[at:at + 4] == b"\x00\x00\x00\x00"
    data[at:at + 4] = (7).to_bytes(4, "little")
    path.write_bytes(bytes(data))
    message = "lexical posting names id 7, which has no document length"
    with pytest.raises(RuntimeError, match=f"^MorvalenEngine::load \u2014 {message}$"):
        mp.MorvalenEngine(4).load_from_file(str(path))
    with pytest.raises(morvalen.SnapshotError, match=f"^damaged snapshot '{path}': {message}$"):
        morvalen.Engine.load(path)


def test_file_problems_raise_os_errors_that_are_also_runtime_errors(tmp_path):
    e = small_engine()
    cases = [
        (lambda: e.save(tmp_path / "missing" / "e.snap"), FileNotFoundError, errno.ENOENT, tmp_path / "missing" / "e.snap"),
        (lambda: e.save(tmp_path), IsADirectoryError, errno.EISDIR, tmp_path),
        (lambda: morvalen.Engine.load(tmp_path / "absent.snap"), FileNotFoundError, errno.ENOENT, tmp_path / "absent.snap"),
        (lambda: morvalen.Engine.load(tmp_path), IsADirectoryError, errno.EISDIR, tmp_path),
    ]
    for call, kind, code, path in cases:
        with pytest.raises(kind) as info:
            call()
        assert isinstance(info.value, RuntimeError)
        assert (info.value.errno, info.value.filename) == (code, str(path))
        assert str(info.value).startswith(f"[Errno {code}] cannot open the snapshot for ")

    e.save(tmp_path / "locked.snap")
    os.chmod(tmp_path / "locked.snap", 0)
    with permission_bits_apply(), pytest.raises(PermissionError) as info:
        morvalen.Engine.load(tmp_path / "locked.snap")
    assert info.value.errno == errno.EACCES and isinstance(info.value, RuntimeError)


def test_load_called_on_an_engine_is_an_error(saved):
    e = small_engine()
    with pytest.raises(TypeError, match=r"load is called on the class .* engine = morvalen.Engine.load\(path\)"):
        e.load(saved)
    assert (len(e), e.analysis) == (12, "ascii")
    assert morvalen.Engine.load.__doc__.startswith("Opens a snapshot")
