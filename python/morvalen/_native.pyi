"""Native core of the morvalen package: batch calls over the shared C++ engine."""

import numpy as np
import numpy.typing as npt

from morvalen_py import Modality, NodeData

_Stats = tuple[int, int, list[str], list[int]]

def fuse(
    vector_ids: npt.NDArray[np.uint32],
    keyword_ids: npt.NDArray[np.uint32],
    neighbours: npt.NDArray[np.uint32],
    top_k: int,
    weights: tuple[float, float, float],
    rrf_k: float,
) -> list[tuple[int, float]]: ...

class Engine:
    def __init__(
        self, dim: int, M: int, ef_construction: int, graph: str, parallel_build: bool, threads: int, analysis: str
    ) -> None: ...
    def add(
        self,
        count: int,
        vectors: npt.NDArray[np.float32] | None,
        texts: list[str] | None,
        metadata: list[str] | None,
        modalities: list[Modality],
    ) -> int: ...
    def delete(self, ids: npt.NDArray[np.uint32], graph_ids: npt.NDArray[np.uint32] | None = None) -> None: ...
    def replace(
        self,
        ids: npt.NDArray[np.uint32],
        vectors: npt.NDArray[np.float32] | None,
        texts: list[str] | None,
        metadata: list[str] | None,
        modalities: list[Modality],
        keep_edges: bool,
    ) -> int: ...
    def is_deleted(self, ids: npt.NDArray[np.uint32]) -> npt.NDArray[np.bool_]: ...
    def add_edges(
        self,
        sources: npt.NDArray[np.uint32],
        targets: npt.NDArray[np.uint32],
        edge_types: npt.NDArray[np.uint8],
        check_ids: bool,
    ) -> None: ...
    def expand(self, seeds: npt.NDArray[np.uint32]) -> npt.NDArray[np.uint32]: ...
    def expand_types(
        self, seeds: npt.NDArray[np.uint32], edge_types: npt.NDArray[np.uint8]
    ) -> npt.NDArray[np.uint32]: ...
    def text(self, ids: npt.NDArray[np.uint32]) -> list[str | None]: ...
    def metadata(self, ids: npt.NDArray[np.uint32]) -> list[str]: ...
    def modalities(self) -> npt.NDArray[np.uint8]: ...
    def vectors(self, ids: npt.NDArray[np.uint32]) -> npt.NDArray[np.float32]: ...
    def edges(
        self, ids: npt.NDArray[np.uint32]
    ) -> tuple[npt.NDArray[np.uint32], npt.NDArray[np.uint32], npt.NDArray[np.uint8]]: ...
    def search_rows(
        self, queries: npt.NDArray[np.float32], k: int, ef: int
    ) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float32]]: ...
    def search(
        self,
        queries: npt.NDArray[np.float32],
        k: int,
        ef: int,
        allowed: npt.NDArray[np.uint64] | None = None,
        universe: int = 0,
        modalities: list[Modality] = ...,
        plan: str = "auto",
    ) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float32], npt.NDArray[np.uint8]]: ...
    def text_stats(self, texts: list[str]) -> list[_Stats]: ...
    def search_text(
        self,
        texts: list[str],
        k: int,
        stats: list[_Stats] | None,
        allowed: npt.NDArray[np.uint64] | None = None,
        universe: int = 0,
        modalities: list[Modality] = ...,
    ) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float32]]: ...
    def query(
        self,
        queries: npt.NDArray[np.float32] | None,
        texts: list[str] | None,
        m: int,
        top_k: int,
        ef: int,
        weights: tuple[float, float, float],
        rrf_k: float,
        allowed: npt.NDArray[np.uint64] | None = None,
        universe: int = 0,
        modalities: list[Modality] = ...,
        plan: str = "auto",
    ) -> list[list[tuple[int, float]]]: ...
    def node(self, global_id: int) -> NodeData: ...
    def save(self, path: str) -> None: ...
    def load(self, path: str) -> bool: ...
    def set_graph(self, graph: str) -> None: ...
    def set_traversal(self, traversal: str) -> None: ...
    def set_parallel_build(self, parallel_build: bool) -> None: ...
    @property
    def size(self) -> int: ...
    @property
    def deleted_count(self) -> int: ...
    @property
    def dim(self) -> int: ...
    @property
    def edge_count(self) -> int: ...
    @property
    def M(self) -> int: ...
    @property
    def ef_construction(self) -> int: ...
    @property
    def graph(self) -> str: ...
    @property
    def traversal(self) -> str: ...
    @property
    def parallel_build(self) -> bool: ...
    @property
    def threads(self) -> int: ...
    @property
    def analysis(self) -> str: ...
