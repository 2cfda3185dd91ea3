"""MorvalenRAG — Phase 5 Python bindings.
Unified multi-modal RAG engine: HNSW vector search, BM25 keyword retrieval, and Knowledge-Graph context expansion fused via RRF."""

from collections.abc import Iterable
from typing import ClassVar, SupportsFloat, SupportsIndex

# Strings cross into the engine as UTF-8 (str) or unchanged bytes.
_Bytes = str | bytes | bytearray
# Float vectors: any iterable of numbers except str and bytes, narrowed to 32-bit floats.
_FloatVector = Iterable[SupportsFloat | SupportsIndex]

class Modality:
    """Chunk modality. TEXT for text documents, IMAGE for image embeddings.

    Members:

      TEXT

      IMAGE"""

    TEXT: ClassVar[Modality]
    IMAGE: ClassVar[Modality]
    __members__: ClassVar[dict[str, Modality]]
    def __init__(self, value: SupportsIndex) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __index__(self) -> int: ...
    def __int__(self) -> int: ...
    def __getstate__(self) -> int: ...
    def __setstate__(self, state: int) -> None: ...

TEXT: Modality
IMAGE: Modality

class EdgeType:
    """Directed edge semantics in the KnowledgeGraph.

    Members:

      RELATES_TO

      EXPLAINS

      DEPICTS"""

    RELATES_TO: ClassVar[EdgeType]
    EXPLAINS: ClassVar[EdgeType]
    DEPICTS: ClassVar[EdgeType]
    __members__: ClassVar[dict[str, EdgeType]]
    def __init__(self, value: SupportsIndex) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __index__(self) -> int: ...
    def __int__(self) -> int: ...
    def __getstate__(self) -> int: ...
    def __setstate__(self, state: int) -> None: ...

RELATES_TO: EdgeType
EXPLAINS: EdgeType
DEPICTS: EdgeType

class NodeData:
    """Read-only view of a chunk stored in the GlobalRegistry.

    Instances come only from MorvalenEngine.get_node; the class has no constructor."""

    @property
    def global_id(self) -> int:
        """Dense 0-based identifier."""
    @property
    def modality(self) -> Modality:
        """Chunk modality (Modality.TEXT or Modality.IMAGE)."""
    @property
    def metadata(self) -> str:
        """Arbitrary metadata string (typically JSON)."""

class MorvalenEngine:
    """Unified Morvalen retrieval engine.

    Owns a GlobalRegistry, HNSWIndex (vector ANN), LexicalIndex (BM25), and
    KnowledgeGraph. Provides `ingest` for populating all indexes simultaneously
    and `query` for fused multi-modal retrieval with Reciprocal Rank Fusion.

    Args:
        dim             (int):  Embedding dimensionality (must be > 0).
        hnsw_M          (int):  HNSW bi-directional links per node. Default 16.
        ef_construction (int):  HNSW construction ef. Default 200.
        max_elements    (int):  HNSW pre-allocated node capacity. Default 1_000_000."""

    def __init__(
        self,
        dim: SupportsIndex,
        hnsw_M: SupportsIndex = 16,
        ef_construction: SupportsIndex = 200,
        max_elements: SupportsIndex = 1000000,
    ) -> None: ...
    def ingest(
        self,
        text: _Bytes,
        embedding: _FloatVector,
        metadata: _Bytes = "",
        modality: Modality = ...,
    ) -> int:
        """Register one chunk across all relevant indexes.

        Args:
            text      (str):       Raw text content. Pass "" for embedding-only chunks.
            embedding (list[float]): Dense embedding. Pass [] for text-only chunks.
            metadata  (str):       Arbitrary metadata stored in the registry.
            modality  (Modality):  Modality.TEXT (default) or Modality.IMAGE.

        Returns:
            int: The newly assigned global_id.

        Raises:
            ValueError: If embedding is non-empty but its size != dim."""
    def add_edge(self, source_id: SupportsIndex, target_id: SupportsIndex, edge_type: EdgeType) -> None:
        """Add a directed edge in the KnowledgeGraph.

        Args:
            source_id (int):      Source global_id (must already be ingested).
            target_id (int):      Target global_id (must already be ingested).
            edge_type (EdgeType): Semantic type of the relationship.

        Raises:
            IndexError: If either id has not been ingested yet."""
    def query(
        self,
        query_vec: _FloatVector,
        query_text: _Bytes,
        top_k: SupportsIndex = 10,
        search_ef: SupportsIndex = 50,
    ) -> list[tuple[int, float]]:
        """Fused multi-modal query using Reciprocal Rank Fusion (RRF).

        At least one of `query_vec` / `query_text` must be non-empty.

        Pipeline:
          1. HNSW ANN search on query_vec.
          2. BM25 keyword search on query_text.
          3. KnowledgeGraph 1-hop expansion from all retrieved IDs.
          4. RRF fusion of all three signals.

        Args:
            query_vec  (list[float]): Query embedding. Pass [] to skip HNSW.
            query_text (str):         Query text.    Pass "" to skip BM25.
            top_k      (int):         Maximum results to return. Default 10.
            search_ef  (int):         HNSW search ef (candidate pool). Default 50.

        Returns:
            list[tuple[int, float]]: (global_id, rrf_score) pairs, descending by score.

        Raises:
            ValueError: If query_vec is non-empty but size != dim."""
    def get_node(self, global_id: SupportsIndex) -> NodeData:
        """Retrieve stored NodeData for a chunk by global_id.

        Args:
            global_id (int): The id returned by ingest().

        Returns:
            NodeData: Read-only object with global_id, modality, metadata fields.

        Raises:
            IndexError: If global_id is out of range."""
    def save_to_file(self, path: _Bytes) -> None:
        """Serialize the full engine state (HNSW graph, BM25 index, KG, registry)
        to a binary file.  The resulting file can be loaded back with
        ``load_from_file`` without any re-indexing.

        Args:
            path (str): Destination file path."""
    def load_from_file(self, path: _Bytes) -> None:
        """Replace the current engine state from a binary file written by
        ``save_to_file``.  This restores the full HNSW graph structure,
        BM25 inverted index, knowledge graph, and global registry in a
        single read — much faster than re-ingesting.

        Args:
            path (str): Source file path."""
    @property
    def size(self) -> int:
        """Number of chunks currently ingested."""
    def __len__(self) -> int: ...
