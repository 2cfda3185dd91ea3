"""Typed edges between chunks, taken from the documentation's own structure.

Edge types (the names of the engine's `EdgeType` members) and what they mean here:

* EXPLAINS: the source mentions a thing that the target defines. Made for references to
  objects (:func:, :class:, :meth:, :mod:, :exc:, :attr:, :data: ...), glossary terms (:term:),
  keywords (:keyword:), environment variables, command-line options, opcodes and debugger
  commands, each resolved to the chunk whose directive or glossary entry defines it.
* RELATES_TO: the target is related reading rather than the definition of a named thing.
  Made for links to sections (:ref: labels, :doc: documents) and for the document tree:
  from a section to each subsection, from a section or class to each object described in it,
  and from the first chunk of a section or object to the chunks that continue it.
* DEPICTS is meant for images; the documentation sources give no image chunks, so none is made.

Edges go from the referring (or containing) chunk to the target, which is the direction in
which a query expands: a passage found by a search brings in the definitions it relies on.
At most one edge joins two chunks; when both kinds apply, EXPLAINS wins.
"""

from __future__ import annotations

from collections import Counter
from dataclasses import dataclass, field

from .corpus import Chunk, Ref

EXPLAINS = "EXPLAINS"
RELATES_TO = "RELATES_TO"

# Namespaces whose references point at the definition of a named thing.
DEFINITION_NAMESPACES = {"py", "term", "keyword", "envvar", "option", "opcode", "pdbcmd"}


@dataclass
class Graph:
    """The edges of a corpus and counts of how its references resolved."""

    edges: list[tuple[int, int, str]] = field(default_factory=list)  # (source, target, type)
    resolved: Counter[str] = field(default_factory=Counter)  # references linked, per namespace
    unresolved: Counter[str] = field(default_factory=Counter)  # references with no target found

    def counts(self) -> Counter[str]:
        return Counter(kind for _, _, kind in self.edges)


class TargetIndex:
    """Finds the chunk that defines a cross-reference target."""

    def __init__(self, chunks: list[Chunk]) -> None:
        self.exact: dict[tuple[str, str], int] = {}
        self.by_last_name: dict[str, list[str]] = {}  # "readline" -> ["io.IOBase.readline", ...]
        for index, chunk in enumerate(chunks):
            for namespace, key in chunk.defines:
                if (namespace, key) in self.exact:
                    continue  # the first definition wins, as in the documentation's own index
                self.exact[(namespace, key)] = index
                if namespace == "py":
                    self.by_last_name.setdefault(key.rsplit(".", 1)[-1], []).append(key)

    def find(self, ref: Ref) -> int | None:
        if ref.namespace == "keyword":  # statements are documented under labels named after them
            return self.exact.get(("label", ref.target))
        if ref.namespace != "py":
            return self.exact.get((ref.namespace, ref.target))
        return self._find_object(ref)

    def _find_object(self, ref: Ref) -> int | None:
        """Python objects: the name as written, then inside the current class and module,
        then the one object anywhere whose dotted name ends with the name."""
        name = ref.target.lstrip(".")
        candidates = [name]
        if ref.cls:
            candidates.append(f"{ref.cls}.{name}")
        if ref.module:
            candidates.append(f"{ref.module}.{name}")
            if ref.cls:
                candidates.append(f"{ref.module}.{ref.cls}.{name}")
        for candidate in candidates:
            found = self.exact.get(("py", candidate))
            if found is not None:
                return found
        suffix = "." + name
        matches = [k for k in self.by_last_name.get(name.rsplit(".", 1)[-1], []) if k.endswith(suffix)]
        if len(matches) > 1 and "object" + suffix in matches:
            return self.exact[("py", "object" + suffix)]  # special methods: the data model's entry
        return self.exact[("py", matches[0])] if len(matches) == 1 else None


def edge_type(ref: Ref) -> str:
    return EXPLAINS if ref.namespace in DEFINITION_NAMESPACES else RELATES_TO


def build_graph(chunks: list[Chunk]) -> Graph:
    """All edges of the corpus, in order of source chunk, then as first found."""
    index = TargetIndex(chunks)
    graph = Graph()
    kinds: dict[tuple[int, int], str] = {}
    for source, chunk in enumerate(chunks):
        if chunk.parent is not None and chunk.parent != source:
            kinds.setdefault((chunk.parent, source), RELATES_TO)
        for ref in chunk.refs:
            target = index.find(ref)
            if target is None:
                graph.unresolved[ref.namespace] += 1
                continue
            graph.resolved[ref.namespace] += 1
            if target == source:
                continue
            kind = edge_type(ref)
            if kinds.get((source, target)) != EXPLAINS:
                kinds[(source, target)] = kind
    graph.edges = [(s, t, kind) for (s, t), kind in sorted(kinds.items())]
    return graph
