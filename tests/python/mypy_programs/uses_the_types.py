"""A small user program over morvalen's types: mypy --strict accepts it."""

import numpy as np

import morvalen
from morvalen import EdgeType, Modality, NodeData


def describe(node: NodeData) -> str:
    return f"{node.global_id} {node.modality.name} {node.metadata}"


engine = morvalen.Engine(4, threads=1)
ids = engine.add(
    np.eye(4, dtype=np.float32),
    texts=["solar", "wind", "grid", None],
    metadata=['{"page": 1}', None, None, None],
    modality=[Modality.TEXT, Modality.IMAGE, Modality.TEXT, Modality.TEXT],
)
engine.add_edges(ids[:2], ids[2:], EdgeType.EXPLAINS)
node: NodeData = engine.node(int(ids[0]))
kind: Modality = node.modality
texts: list[str | None] = engine.text(ids)
edges = engine.edges(ids)
first = EdgeType(int(edges.types[0]))
followed = engine.expand(ids[:1], edge_types=[EdgeType.EXPLAINS, EdgeType.DEPICTS])
hits: list[list[tuple[int, float]]] = engine.query(np.ones(4, dtype=np.float32), "solar", top_k=2)
print(describe(node), kind == Modality.TEXT, texts, first.name, followed.tolist(), hits)
