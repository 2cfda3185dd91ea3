"""The documentation parser and graph builder of examples/pydocs, on a small fixture corpus."""

from pathlib import Path

import pytest

from pydocs import corpus
from pydocs.edges import EXPLAINS, RELATES_TO, build_graph

FIXTURE = Path(__file__).parent / "fixtures" / "pydocs"


@pytest.fixture(scope="module")
def chunks():
    return corpus.load_corpus(FIXTURE)


def find(chunks, title, doc=None):
    """The first chunk (head of its scope) with this title."""
    return next(
        i for i, c in enumerate(chunks) if c.title == title and (doc is None or c.doc == doc)
    )


def test_chunks_follow_headings_objects_and_glossary_terms(chunks):
    expected = [  # (doc, title, section, anchor)
        ("tutorial/files", "Reading and Files", "Reading and Files", "tut-files"),
        ("tutorial/files", "Methods of File Objects", "Methods of File Objects", "methods-of-file-objects"),
        ("library/io", "io — Core tools for working with streams", "io — Core tools for working with streams",
         "io-core-tools-for-working-with-streams"),
        ("library/io", "Overview", "Overview", "io-overview"),
        ("library/io", "io.IOBase", "Overview", "io.IOBase"),
        ("library/io", "io.IOBase.readline()", "Overview", "io.IOBase.readline"),
        ("library/functions", "open()", "Built-in Functions", "open"),
        ("library/functions", "a loose description", "Built-in Functions", "a-loose-description"),
        ("glossary", "file object", "Glossary", "term-file-object"),
        ("glossary", "path-like object, path like", "Glossary", "term-path-like-object"),
        ("reference/compound_stmts", "The with statement", "The with statement", "with"),
    ]
    found = {(c.doc, c.title, c.section, c.anchor) for c in chunks}
    assert [e for e in expected if e not in found] == []


def test_definitions_are_registered_where_they_are_described(chunks):
    defines = {d: chunks[i].title for i in range(len(chunks)) for d in chunks[i].defines}
    assert defines[("py", "io")] == "io — Core tools for working with streams"
    assert defines[("py", "io.IOBase.readline")] == "io.IOBase.readline()"
    assert defines[("py", "open")] == "open()"
    assert defines[("label", "io-overview")] == "Overview"
    assert defines[("term", "path like")] == "path-like object, path like"
    assert defines[("doc", "glossary")] == "Glossary"
    assert not any(key == "a" for _, key in defines)  # "describe" defines no target


def test_text_keeps_prose_and_code_and_drops_index_and_navigation(chunks):
    intro = chunks[find(chunks, "Reading and Files")].text
    assert intro.startswith("Reading and Files\nUse open() to get a file object; the overview explains")
    assert "Looping over the file object reads it line by line:\n" in intro
    assert "for line in f: print(line, end='')" in intro
    assert "single: file" not in intro and "maxdepth" not in intro and "hidden" not in intro
    methods = chunks[find(chunks, "Methods of File Objects")].text
    assert methods.startswith("Reading and Files › Methods of File Objects\n")
    assert "Text mode translates line endings." in methods  # the body of a note
    io_chunks = " ".join(c.text for c in chunks if c.doc == "library/io")
    assert "someone@example.org" not in io_chunks and "----" not in io_chunks and "====" not in io_chunks
    open_text = chunks[find(chunks, "open()")].text
    assert "Changed in version 3.3. The opener parameter was added." in open_text
    with_text = chunks[find(chunks, "The with statement")].text
    assert "Author" not in with_text and with_text.startswith("The with statement\nThe with statement wraps")
    # A heading without text of its own lists what it contains.
    assert chunks[find(chunks, "Glossary")].text == "Glossary\nContents: file object; path-like object, path like"


def test_structure_edges_link_sections_to_subsections_and_classes_to_members(chunks):
    edges = set(build_graph(chunks).edges)
    pairs = [
        ("Reading and Files", "Methods of File Objects"),
        ("Methods of File Objects", "Stray Section"),
        ("Overview", "io.RawIOBase"),  # ("Overview", "io.IOBase") is a reference: EXPLAINS wins
        ("io.IOBase", "io.IOBase.readline()"),
        ("io.IOBase", "io.IOBase.close()"),
        ("Glossary", "file object"),
    ]
    missing = [(s, t) for s, t in pairs if (find(chunks, s), find(chunks, t), RELATES_TO) not in edges]
    assert missing == []
    # Text after the methods of a class continues the class, not its last method.
    after = next(i for i, c in enumerate(chunks) if "after its methods" in c.text)
    assert chunks[after].title == "io.IOBase"
    assert (find(chunks, "io.IOBase"), after, RELATES_TO) in edges


@pytest.mark.parametrize(
    "source, target, kind",
    [
        ("Reading and Files", "open()", EXPLAINS),  # :func:`open`
        ("Reading and Files", "file object", EXPLAINS),  # :term:
        ("Reading and Files", "Overview", RELATES_TO),  # :ref:`title <label>`
        ("Reading and Files", "The with statement", EXPLAINS),  # :keyword:`with` -> label "with"
        ("Methods of File Objects", "io.IOBase.readline()", EXPLAINS),  # :meth:`~io.IOBase.readline`
        ("Stray Section", "io — Core tools for working with streams", EXPLAINS),  # :mod:`io`
        ("Stray Section", "Glossary", RELATES_TO),  # :doc:`the glossary <../glossary>`
        ("Overview", "io.IOBase", EXPLAINS),  # :class:`IOBase` inside module io
        ("io.IOBase.readline()", "io.IOBase.readlines()", EXPLAINS),  # :meth:`readlines` in the class
        ("file object", "io.IOBase", EXPLAINS),  # a term's definition refers to a class
        ("path-like object, path like", "file object", EXPLAINS),
        ("open()", "file object", EXPLAINS),
    ],
)
def test_cross_references_link_to_the_chunk_that_defines_the_target(chunks, source, target, kind):
    assert (find(chunks, source), find(chunks, target), kind) in build_graph(chunks).edges


def test_unresolved_ambiguous_and_suppressed_references_make_no_edge(chunks):
    graph = build_graph(chunks)
    methods = find(chunks, "Methods of File Objects")
    targets = {chunks[t].title for s, t, _ in graph.edges if s == methods}
    # :meth:`close` names two methods; :func:`!open` asks for no link.
    assert "io.IOBase.close()" not in targets and "io.RawIOBase.close()" not in targets
    assert "open()" not in targets
    assert graph.unresolved == {"py": 1, "label": 1}  # :meth:`close`, :ref:`missing-label`
    assert len({(s, t) for s, t, _ in graph.edges}) == len(graph.edges)  # one edge per pair
    assert all(s != t for s, t, _ in graph.edges)


@pytest.mark.parametrize(
    "markup, text",
    [
        (":func:`open`", "open()"),
        (":meth:`~io.IOBase.readline`", "readline()"),
        (":class:`io.IOBase`", "io.IOBase"),
        (":func:`.time`", "time()"),
        (":ref:`the overview <io-overview>`", "the overview"),
        (":ref:`io-overview`", "Overview"),
        (":term:`file objects <file object>`", "file objects"),
        (":pep:`8`", "PEP 8"),
        (":samp:`print({x})`", "print(x)"),
        ("``a*b*c``", "a*b*c"),
        ("*file* and **bold**", "file and bold"),
        ("f(*args, **kwargs)", "f(*args, **kwargs)"),
        ("`Python <https://example.org>`_ site", "Python site"),
        ("``'\\n'`` ends a line", "'\\n' ends a line"),
        ("an escaped \\*star", "an escaped *star"),
        (":mod:`io` --- Streams", "io — Streams"),
    ],
)
def test_inline_markup_renders_as_plain_text(markup, text):
    assert corpus.render_inline(markup, {"io-overview": "Overview"}) == text


def test_long_sections_continue_in_chunks_that_hang_off_the_first():
    paragraph = "Words about files. " * 20  # about 380 characters
    source = "Title\n=====\n\n" + "\n\n".join([paragraph] * 7)
    chunks: list[corpus.Chunk] = []
    corpus.parse_document("doc", source, chunks)
    corpus.render(chunks)
    assert len(chunks) > 2
    assert all(len("".join(c.paragraphs)) <= corpus.CHUNK_CHARS for c in chunks)
    assert all(c.parent == 0 and c.title == "Title" and c.text.startswith("Title\n") for c in chunks[1:])
    assert sum(c.text.count("Words about files.") for c in chunks) == 7 * 20


@pytest.mark.parametrize(
    "source, titles",
    [
        # An underline shorter than its title is not a heading; a simple table is not one either.
        ("Title\n===\n\ntext", ["doc"]),
        ("====  ====\na     b\n====  ====\n", ["doc"]),
        # Overline and underline of the same mark: one heading.
        ("*****\nTitle\n*****\n\ntext", ["Title"]),
        # A paragraph line followed by a rule continues the paragraph: no heading.
        ("some text\nmore text\n-----------\n", ["doc"]),
    ],
)
def test_only_well_formed_headings_open_sections(source, titles):
    chunks: list[corpus.Chunk] = []
    corpus.parse_document("doc", source, chunks)
    assert [c.title for c in chunks] == titles


def test_metadata_snippet_prefers_prose_to_signatures_and_code(chunks):
    meta = chunks[find(chunks, "open()")].metadata()
    assert meta == {
        "file": "library/functions.rst",
        "section": "Built-in Functions",
        "title": "open()",
        "anchor": "open",
        "snippet": "Open file and return a corresponding file object. Changed in version 3.3. "
        "The opener parameter was added.",
    }
    assert corpus.Chunk("d", "s", "t", "a", None, text="t\n" + "word " * 100).metadata(40)["snippet"].endswith("…")
