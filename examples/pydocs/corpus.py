"""Split the reStructuredText sources of the Python documentation into chunks.

A chunk is a few paragraphs under one section heading, one object description
(``.. function::``, ``.. class::``, ``.. method::`` ...) or one glossary term. Besides its text,
each chunk records the cross-reference targets it defines (labels, object names, terms, ...)
and the references it makes, so that edges.py can link chunks without parsing again.

The parser is line based and understands the subset of reStructuredText and of the
documentation's own directives that carries structure: section headings, ``.. _label:``
targets, object and glossary directives, module context and inline roles. Everything else is
kept as text (paragraphs, lists, tables, code) or skipped (index entries, tables of contents).
"""

from __future__ import annotations

import posixpath
import re
from dataclasses import dataclass, field
from pathlib import Path

CHUNK_CHARS = 900  # a chunk takes further paragraphs while its body stays below this size
PARAGRAPH_CHARS = 3000  # longer paragraphs (big tables, long listings) are cut to this size
CONTENTS_TITLES = 12  # subsection titles listed in the text of a heading without text
SOURCE_SUFFIX = ".rst.txt"

# Object directives: each starts a chunk that defines the object named in its signature.
# Value: the cross-reference namespace the name is defined in.
OBJECT_DIRECTIVES = {
    **dict.fromkeys(
        (
            "function", "method", "class", "exception", "data", "attribute", "decorator",
            "decoratormethod", "classmethod", "staticmethod", "coroutinefunction",
            "coroutinemethod", "abstractmethod", "awaitablefunction", "awaitablemethod",
            "property", "module-level function", "object",
        ),
        "py",
    ),
    "envvar": "envvar",
    "cmdoption": "option",
    "option": "option",
    "opcode": "opcode",
    "pdbcommand": "pdbcmd",
    "describe": None,  # a described item without a cross-reference target
}
CALLABLE_DIRECTIVES = {
    "function", "method", "classmethod", "staticmethod", "coroutinefunction", "coroutinemethod",
    "abstractmethod", "awaitablefunction", "awaitablemethod", "decorator", "decoratormethod",
}
CLASS_DIRECTIVES = {"class", "exception"}
# Directives whose body is dropped: index entries, navigation, authorship, test scaffolding.
SKIPPED_DIRECTIVES = {
    "index", "toctree", "sectionauthor", "moduleauthor", "highlight", "tabularcolumns",
    "testsetup", "testcleanup", "include", "literalinclude", "image", "figure", "contents",
    "raw", "audit-event", "audit-event-table", "program", "default-role", "role", "cssclass",
    "limited-api-list", "include-list",
}
VERSION_NOTES = {
    "availability": "Availability: {}",
    "versionadded": "New in version {}.",
    "versionchanged": "Changed in version {}.",
    "deprecated": "Deprecated since version {}.",
    "deprecated-removed": "Deprecated since version {}.",
}

# Roles that point at a target somewhere in the documentation, and the namespace they look in.
REF_ROLES = {
    **dict.fromkeys(("func", "meth", "class", "exc", "attr", "data", "const", "obj", "mod"), "py"),
    "ref": "label",
    "keyword": "keyword",
    "doc": "doc",
    "term": "term",
    "envvar": "envvar",
    "option": "option",
    "opcode": "opcode",
    "pdbcmd": "pdbcmd",
}

ADORNMENT = re.compile(r"^([!-/:-@\[-`{-~])\1{2,}\s*$")  # a line of one repeated punctuation mark
LABEL = re.compile(r"^\s*\.\. _`?([^`:]+)`?:\s*$")  # internal target; targets with a URL do not match
DIRECTIVE = re.compile(r"^(\s*)\.\. ([\w:-]+(?: [\w-]+)?)::(?:\s+(.*))?$")
COMMENT = re.compile(r"^(\s*)\.\.(\s|$)")
OPTION_LINE = re.compile(r"^\s*:[\w -]+:(\s|$)")  # ":name: value" of options and fields
ROLE = re.compile(r":(?:([\w-]+):)?([\w-]+):`((?:[^`\\]|\\.)+)`")
EXPLICIT_TARGET = re.compile(r"^(.*?)\s*<([^<>]+)>$", re.S)
PY_NAME = re.compile(r"^\s*(?:(?:async|await|static|classmethod|abstractmethod|final)\s+)*([\w.]+)")
TABLE_BORDER = re.compile(r"^[\s=+|-]+$")


@dataclass(frozen=True)
class Ref:
    """One cross-reference made by a chunk, with the context it was made in."""

    namespace: str  # a value of REF_ROLES: "py", "label", "doc", "term", "keyword", ...
    target: str  # as written, normalised for its namespace (labels and terms lowercased)
    module: str  # current module where the reference stands ("" outside any)
    cls: str  # enclosing class without module ("" outside any)


@dataclass
class Chunk:
    """A few paragraphs of one document under one heading, object description or term."""

    doc: str  # document path without suffix, e.g. "library/functions"
    section: str  # title of the innermost section heading
    title: str  # the section title, or the described object / glossary term
    anchor: str  # HTML anchor of the section, object or term
    parent: int | None  # chunk that contains this one in the document tree (None at the top)
    paragraphs: list[str] = field(default_factory=list)  # raw reStructuredText paragraphs
    defines: list[tuple[str, str]] = field(default_factory=list)  # (namespace, key) targets
    refs: list[Ref] = field(default_factory=list)  # references in the order they appear
    heading: str = ""  # first line of the text: the path of section titles, or the object
    text: str = ""  # plain text: heading line, then the rendered paragraphs

    def metadata(self, snippet_chars: int = 240) -> dict[str, str]:
        """The record stored with the chunk in the engine; the snippet starts at the first
        paragraph of prose, skipping signatures and code where there is prose."""
        body = self.text.split("\n")[1:]
        first = next((i for i, p in enumerate(body) if _is_prose(p)), 0)
        return {
            "file": self.doc + ".rst",
            "section": self.section,
            "title": self.title,
            "anchor": self.anchor,
            "snippet": shorten(" ".join(body[first:]), snippet_chars),
        }


@dataclass
class _Scope:
    """An open section, object description or glossary while a document is read."""

    kind: str  # "section", "object", "term" or "glossary"
    indent: int  # column of the directive or term line (-1 for sections)
    head: int | None  # first chunk of the scope (None for a glossary)
    title: str = ""
    anchor: str = ""
    level: int = 0  # heading level, sections only
    cls: str = ""  # class name inside a class description, for its members
    term_indent: int = -1  # column of the terms, glossary only


def _is_prose(paragraph: str) -> bool:
    if not paragraph or paragraph.startswith((">>>", "$ ", "% ")):
        return False
    wordy = sum(ch.isalpha() or ch == " " for ch in paragraph)
    return wordy >= 0.85 * len(paragraph) and paragraph.count(" ") >= 3


def shorten(text: str, limit: int) -> str:
    return text if len(text) <= limit else text[: limit - 1].rsplit(" ", 1)[0] + "…"


def slug(text: str) -> str:
    """The id an HTML writer derives from a title: lowercase words joined by hyphens."""
    return re.sub(r"[^\w]+", "-", text.lower()).strip("-_")


def render_inline(text: str, label_titles: dict[str, str] | None = None) -> str:
    """Plain text of inline markup: roles, literals, emphasis, hyperlinks and escapes."""
    label_titles = label_titles or {}

    def role(m: re.Match[str]) -> str:
        name, content = m.group(2), m.group(3)
        explicit = EXPLICIT_TARGET.match(content)
        if explicit and explicit.group(1):
            return explicit.group(1)
        content = content.lstrip("!.")
        if name in ("ref", "doc"):
            return label_titles.get(content.lower(), content)
        if name in ("pep", "rfc"):
            return f"{name.upper()} {content}"
        if name == "samp":
            return content.replace("{", "").replace("}", "")
        if content.startswith("~"):
            content = content[1:].rsplit(".", 1)[-1]
        if name in ("func", "meth") and not content.endswith(")"):
            content += "()"
        return content

    text = ROLE.sub(role, text).replace(" --- ", " — ")
    text = re.sub(r"``(.+?)``", r"\1", text, flags=re.S)
    text = re.sub(r"`([^`<]+?)\s*<[^>]+>`__?", r"\1", text)  # `title <url>`_
    text = re.sub(r"`([^`]+)`_{0,2}", r"\1", text)  # `name`_ and `interpreted text`
    text = re.sub(r"\*\*(\S(?:.*?\S)?)\*\*", r"\1", text, flags=re.S)
    text = re.sub(r"(?<![\w*\\])\*(\S(?:[^*]*?\S)?)\*(?![\w*])", r"\1", text)
    text = text.replace("\\ ", "")
    return re.sub(r"\\([^\w\s])", r"\1", text)  # escaped markup characters


def find_refs(text: str, doc: str, module: str, cls: str) -> list[Ref]:
    """The cross-references in a raw paragraph of document doc that point into the docs."""
    refs = []
    for m in ROLE.finditer(text):
        domain, name, content = m.group(1), m.group(2), m.group(3)
        if domain not in (None, "py", "std") or name not in REF_ROLES or content.startswith("!"):
            continue
        explicit = EXPLICIT_TARGET.match(content)
        target = explicit.group(2) if explicit else content
        target = " ".join(target.split()).lstrip("~")
        namespace = REF_ROLES[name]
        if namespace == "py":
            target = target.removesuffix("()")
        elif namespace in ("label", "term", "keyword"):
            target = target.lower()
        elif namespace == "doc":
            target = resolve_doc_path(doc, target)
        if target:
            refs.append(Ref(namespace, target, module, cls))
    return refs


def _heading(lines: list[str], i: int) -> tuple[str, tuple[str, bool], int] | None:
    """The section heading starting at line i as (title, style, next line), if there is one."""
    line = lines[i]
    prev_blank = i == 0 or not lines[i - 1].strip()
    over = ADORNMENT.match(line)
    if over and prev_blank and i + 2 < len(lines):
        title, under = lines[i + 1], ADORNMENT.match(lines[i + 2])
        if title.strip() and under and under.group(1) == over.group(1) and not ADORNMENT.match(title):
            return title.strip(), (over.group(1), True), i + 3
        return None
    if line[:1].isspace() or not line.strip() or not prev_blank or i + 1 >= len(lines):
        return None
    under = ADORNMENT.match(lines[i + 1])
    if under and len(lines[i + 1].rstrip()) >= min(len(line.rstrip()), 4):
        return line.strip(), (under.group(1), False), i + 2
    return None


def _block_end(lines: list[str], i: int, indent: int) -> int:
    """First line after line i that is not blank and not indented deeper than indent."""
    j = i + 1
    while j < len(lines) and (not lines[j].strip() or _indent(lines[j]) > indent):
        j += 1
    return j


def _indent(line: str) -> int:
    return len(line) - len(line.lstrip())


def _dedent(lines: list[str]) -> str:
    body = [ln for ln in lines if ln.strip()]
    cut = min((_indent(ln) for ln in body), default=0)
    return "\n".join(ln[cut:] for ln in lines).strip("\n")


class _DocumentParser:
    """Reads one document and appends its chunks to a shared list."""

    def __init__(self, doc: str, chunks: list[Chunk]) -> None:
        self.doc = doc
        self.chunks = chunks
        self.scopes: list[_Scope] = []
        self.current: int | None = None  # chunk receiving paragraphs (None: start one on demand)
        self.paragraph: list[str] = []
        self.pending_labels: list[str] = []
        self.levels: dict[tuple[str, bool], int] = {}
        self.module = ""
        self.first_chunk: int | None = None

    # -- chunks -------------------------------------------------------------------------------
    def _owner(self) -> _Scope | None:
        for scope in reversed(self.scopes):
            if scope.head is not None:
                return scope
        return None

    def _section(self) -> str:
        return next((s.title for s in reversed(self.scopes) if s.kind == "section"), "")

    def _new_chunk(self, title: str, anchor: str, parent: int | None) -> int:
        chunk = Chunk(self.doc, self._section() or title, title, anchor, parent)
        owner = self._owner()
        if owner is not None and owner.kind == "object":
            chunk.heading = owner.title
        else:
            # Sections and terms are read in the context of the headings above them.
            sections = [s.title for s in self.scopes if s.kind == "section"]
            chunk.heading = " › ".join(sections + ([title] if not sections or sections[-1] != title else []))
        self.chunks.append(chunk)
        index = len(self.chunks) - 1
        if self.first_chunk is None:
            self.first_chunk = index
            self.chunks[index].defines.append(("doc", self.doc))
        self._attach_labels(index)
        self.current = index
        return index

    def _attach_labels(self, index: int) -> None:
        self.chunks[index].defines.extend(("label", label) for label in self.pending_labels)
        self.pending_labels.clear()

    def _chunk_for_content(self) -> int:
        if self.current is None:
            owner = self._owner()
            if owner is None:  # text before the first heading
                self._new_chunk(self.doc, slug(self.doc), None)
            else:
                self._new_chunk(owner.title, owner.anchor, owner.head)
        assert self.current is not None
        self._attach_labels(self.current)
        return self.current

    def _add_paragraph(self, text: str) -> None:
        lines = [ln for ln in text.split("\n") if not TABLE_BORDER.match(ln)]  # table rules
        if not lines or all(OPTION_LINE.match(ln) for ln in lines):  # also document fields (:Author:)
            return
        text = "\n".join(lines)
        text = text[:PARAGRAPH_CHARS]
        index = self._chunk_for_content()
        chunk = self.chunks[index]
        if chunk.paragraphs and sum(map(len, chunk.paragraphs)) + len(text) > CHUNK_CHARS:
            self.current = None
            owner = self._owner()
            head = owner.head if owner else index
            index = self._new_chunk(chunk.title, chunk.anchor, head)
            chunk = self.chunks[index]
        chunk.paragraphs.append(text)
        chunk.refs.extend(find_refs(text, self.doc, self.module, self._class()))

    def _flush(self) -> None:
        if self.paragraph:
            self._add_paragraph("\n".join(self.paragraph))
            self.paragraph = []

    def _class(self) -> str:
        return next((s.cls for s in reversed(self.scopes) if s.cls), "")

    def _close_scopes(self, indent: int) -> None:
        """Ends the directive scopes whose body stops before a line at this indent."""
        while self.scopes and self.scopes[-1].kind != "section" and indent <= self.scopes[-1].indent:
            self.scopes.pop()
            self.current = None

    # -- structure ----------------------------------------------------------------------------
    def _on_heading(self, title: str, style: tuple[str, bool]) -> None:
        level = self.levels.setdefault(style, len(self.levels))
        self.scopes = [s for s in self.scopes if s.kind == "section" and s.level < level]
        parent = self.scopes[-1].head if self.scopes else None
        title_text = " ".join(render_inline(title).split())
        anchor = self.pending_labels[0] if self.pending_labels else slug(title_text)
        self.scopes.append(_Scope("section", -1, None, title_text, anchor, level))
        index = self._new_chunk(title_text, anchor, parent)
        self.scopes[-1].head = index
        self.chunks[index].refs.extend(find_refs(title, self.doc, self.module, ""))

    def _on_object(self, name: str, indent: int, signatures: list[str], options: list[str]) -> None:
        namespace = OBJECT_DIRECTIVES[name]
        module = self.module
        for opt in options:
            if opt.strip().startswith(":module:"):
                module = opt.split(":module:", 1)[1].strip()
        cls = self._class()
        title = " ".join(signatures[0].split())
        keys = [k for k in (self._object_key(namespace, sig, module, cls) for sig in signatures) if k]
        if namespace == "py" and keys:
            title = keys[0] + ("()" if name in CALLABLE_DIRECTIVES else "")
        anchor = keys[0] if keys else slug(title)
        if namespace and namespace != "py":
            anchor = f"{name}-{anchor}"
        owner = self._owner()
        self.current = None
        scope = _Scope("object", indent, None, title, anchor)
        if name in CLASS_DIRECTIVES and keys:
            scope.cls = keys[0].removeprefix(module + ".") if module else keys[0]
        self.scopes.append(scope)
        index = self._new_chunk(title, anchor, owner.head if owner else None)
        scope.head = index
        self.chunks[index].heading = title  # a qualified name needs no section path
        self.chunks[index].defines.extend((namespace, k) for k in keys if namespace)
        self.chunks[index].paragraphs.append("\n".join(signatures))

    @staticmethod
    def _object_key(namespace: str | None, sig: str, module: str, cls: str) -> str:
        """The cross-reference key that an object signature defines ("" for none)."""
        if namespace is None:
            return ""
        if namespace == "py":
            m = PY_NAME.match(sig)
            if not m:
                return ""
            name = m.group(1).rstrip(".")
            if cls and not (name == cls or name.startswith(cls + ".")):
                name = f"{cls}.{name}"
            return f"{module}.{name}" if module else name
        first = sig.split(",")[0].split()
        if not first:
            return ""
        word = first[0]
        if namespace == "option":
            return word.split("=")[0].split("[")[0]
        if namespace == "pdbcmd":
            return word.replace("(", "").replace(")", "")
        return word

    # -- main loop ----------------------------------------------------------------------------
    def parse(self, text: str) -> None:
        lines = text.expandtabs(8).splitlines()
        i = 0
        while i < len(lines):
            line = lines[i]
            heading = _heading(lines, i)
            if heading:
                self._flush()
                self._on_heading(heading[0], heading[1])
                i = heading[2]
                continue
            if not line.strip():
                self._flush()
                i += 1
                continue
            indent = _indent(line)
            if self.paragraph and indent >= _indent(self.paragraph[0]):
                self.paragraph.append(line)  # paragraph continuation, even if it looks like markup
                i += 1
                continue
            self._flush()
            self._close_scopes(indent)
            i = self._line(lines, i, indent)
        self._flush()

    def _line(self, lines: list[str], i: int, indent: int) -> int:
        """Handles the line that begins a block; returns the next line to read."""
        line = lines[i]
        glossary = self.scopes[-1] if self.scopes and self.scopes[-1].kind == "glossary" else None
        if glossary is not None:
            if glossary.term_indent < 0:
                glossary.term_indent = indent
            if indent == glossary.term_indent and not COMMENT.match(line):
                return self._on_terms(lines, i, indent)
        label = LABEL.match(line)
        if label:
            self.pending_labels.append(label.group(1).strip().lower())
            return i + 1
        directive = DIRECTIVE.match(line)
        if directive:
            return self._on_directive(lines, i, indent, directive.group(2), directive.group(3) or "")
        if COMMENT.match(line):
            return _block_end(lines, i, indent)
        if ADORNMENT.match(line):  # a transition
            return i + 1
        self.paragraph = [line]
        return i + 1

    def _on_terms(self, lines: list[str], i: int, indent: int) -> int:
        terms = []
        while i < len(lines) and lines[i].strip() and _indent(lines[i]) == indent:
            terms.append(" ".join(render_inline(lines[i].strip()).split()))
            i += 1
        owner = self._owner()
        self.scopes.append(_Scope("term", indent, None, terms[0], "term-" + slug(terms[0])))
        index = self._new_chunk(", ".join(terms), self.scopes[-1].anchor, owner.head if owner else None)
        self.scopes[-1].head = index
        self.chunks[index].defines.extend(("term", t.lower()) for t in terms)
        return i

    def _on_directive(self, lines: list[str], i: int, indent: int, name: str, arg: str) -> int:
        end = _block_end(lines, i, indent)
        name = name.removeprefix("py:").removeprefix("std:")
        # The argument may go on over further lines, then come options (":opt: value").
        j, signatures, options = i + 1, [arg], []
        while j < end and lines[j].strip() and not OPTION_LINE.match(lines[j]):
            signatures.append(lines[j].strip())
            j += 1
        while j < end and lines[j].strip() and OPTION_LINE.match(lines[j]):
            options.append(lines[j])
            j += 1
        if name in OBJECT_DIRECTIVES:
            self._on_object(name, indent, [s for s in signatures if s], options)
            return j
        if name in SKIPPED_DIRECTIVES:
            return end
        if name == "module" or name == "currentmodule":
            self.module = "" if arg.strip() == "None" else arg.strip()
            if name == "module" and self.module:
                self.chunks[self._chunk_for_content()].defines.append(("py", self.module))
                for opt in options:
                    if opt.strip().startswith(":synopsis:"):
                        self._add_paragraph(opt.split(":synopsis:", 1)[1].strip())
            return j
        if name == "glossary":
            self.scopes.append(_Scope("glossary", indent, None))
            return j
        if name in VERSION_NOTES:
            version, _, rest = " ".join(signatures).partition(" ")
            self.paragraph = [VERSION_NOTES[name].format(version.rstrip(",")) + " " + rest]
            return j
        if name in ("code-block", "sourcecode", "doctest", "testcode", "testoutput", "productionlist"):
            body = lines[i + 1 : end]
            while body and OPTION_LINE.match(body[0]):
                body = body[1:]
            self._add_paragraph(" ".join(signatures) if name == "productionlist" else _dedent(body))
            return end
        # Admonitions and other containers: their argument is text, their body is read as usual
        # (without an argument, the body may start on the very next line).
        if not arg.strip():
            return i + 1
        self.paragraph = [" ".join(signatures)]
        return j


def parse_document(doc: str, text: str, chunks: list[Chunk]) -> None:
    """Appends the chunks of one document (path without suffix, its source text) to chunks."""
    _DocumentParser(doc, chunks).parse(text)


def _literal_marker(paragraph: str) -> str:
    """A paragraph ending in "::" announces a literal block: "Example::" reads "Example:"."""
    if paragraph.endswith("::"):
        return paragraph[:-2].rstrip() if paragraph[:-2].endswith((" ", "\n")) else paragraph[:-1]
    return paragraph


def render(chunks: list[Chunk]) -> None:
    """Fills each chunk's plain text, resolving :ref:/:doc: titles across all documents.

    A heading with no text of its own before its first subsection gets the list of what it
    contains, like a table of contents, so that its chunk is worth finding."""
    titles: dict[str, str] = {}
    contents: dict[int, list[str]] = {}
    for index, chunk in enumerate(chunks):
        for namespace, key in chunk.defines:
            if namespace in ("label", "doc"):
                titles.setdefault(key.lower(), chunk.title)
        if chunk.parent is not None and chunk.title != chunks[chunk.parent].title:
            contents.setdefault(chunk.parent, []).append(chunk.title)
    for index, chunk in enumerate(chunks):
        body = [" ".join(render_inline(_literal_marker(p), titles).split()) for p in chunk.paragraphs]
        if not body and index in contents:
            body = ["Contents: " + "; ".join(contents[index][:CONTENTS_TITLES])]
        chunk.text = "\n".join([chunk.heading or chunk.title, *body])


def source_files(root: Path, include: tuple[str, ...]) -> list[Path]:
    """The source files under root whose relative path starts with one of include, sorted."""
    files = sorted(p for p in root.rglob("*" + SOURCE_SUFFIX))
    return [p for p in files if p.relative_to(root).as_posix().startswith(include)]


def load_corpus(root: Path, include: tuple[str, ...] = ("",)) -> list[Chunk]:
    """Parses and renders every source file under root selected by include."""
    chunks: list[Chunk] = []
    for path in source_files(root, include):
        doc = path.relative_to(root).as_posix().removesuffix(SOURCE_SUFFIX)
        parse_document(doc, path.read_text(encoding="utf-8"), chunks)
    render(chunks)
    return chunks


def resolve_doc_path(doc: str, target: str) -> str:
    """The document a :doc: target names, relative to the referring document or absolute."""
    if target.startswith("/"):
        return target.lstrip("/")
    return posixpath.normpath(posixpath.join(posixpath.dirname(doc), target))
