// The Python module morvalen_py: converts arguments, forwards to the core, converts results.
// No retrieval logic lives here; engine failures reach Python through pybind11's default
// translation of standard exceptions.
//
//   FloatVector   an embedding or query from a buffer or any sequence, in one copy
//   docstrings    the texts of the module's help
//   the module    Modality, EdgeType, NodeData and MorvalenEngine
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/engine.h"

namespace py = pybind11;
using morvalen::EdgeType;
using morvalen::Modality;
using morvalen::MorvalenEngine;
using morvalen::NodeData;

// An embedding or query vector as passed from Python. Its caster takes a one-dimensional,
// C-contiguous float32 or float64 buffer (a NumPy array, array.array) in one copy and every
// other input by pybind11's sequence rule, with identical values either way.
struct FloatVector {
    std::vector<float> values;
};

namespace pybind11::detail {

template <>
struct type_caster<FloatVector> {
    using sequence_caster = make_caster<std::vector<float>>;
    PYBIND11_TYPE_CASTER(FloatVector, sequence_caster::name);

    bool load(handle src, bool convert) {
        if (load_buffer(src)) return true;
        sequence_caster seq;
        if (!seq.load(src, convert)) return false;
        value.values = cast_op<std::vector<float>&&>(std::move(seq));
        return true;
    }

    static handle cast(const FloatVector& v, return_value_policy policy, handle parent) {
        return sequence_caster::cast(v.values, policy, parent);
    }

private:
    // Native-order float32 ("f") or float64 ("d") formats, with or without a byte-order mark.
    static char native_float_kind(const char* format) {
        if (format == nullptr) return 0;
        if (format[0] == '@' || format[0] == '=' || format[0] == '<') ++format;
        if ((format[0] == 'f' || format[0] == 'd') && format[1] == '\0') return format[0];
        return 0;
    }

    bool load_buffer(handle src) {
        if (!PyObject_CheckBuffer(src.ptr()) || PyUnicode_Check(src.ptr()) ||
            PyBytes_Check(src.ptr())) {
            return false;
        }
        Py_buffer view;
        if (PyObject_GetBuffer(src.ptr(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
            PyErr_Clear();
            return false;
        }
        const char kind = native_float_kind(view.format);
        bool ok = false;
        if (view.ndim == 1 && kind != 0 &&
            view.itemsize == static_cast<Py_ssize_t>(kind == 'f' ? sizeof(float) : sizeof(double))) {
            const auto n = static_cast<std::size_t>(view.shape[0]);
            value.values.resize(n);
            if (kind == 'f') {
                if (n != 0) std::memcpy(value.values.data(), view.buf, n * sizeof(float));
            } else {
                const auto* d = static_cast<const double*>(view.buf);
                for (std::size_t i = 0; i < n; ++i) value.values[i] = static_cast<float>(d[i]);
            }
            ok = true;
        }
        PyBuffer_Release(&view);
        return ok;
    }
};

}  // namespace pybind11::detail

namespace {

const char* const kEngineDoc = R"(
Unified Morvalen retrieval engine.

Owns a GlobalRegistry, HNSWIndex (vector ANN), LexicalIndex (BM25), and
KnowledgeGraph. Provides `ingest` for populating all indexes simultaneously
and `query` for fused multi-modal retrieval with Reciprocal Rank Fusion.

Args:
    dim             (int):  Embedding dimensionality (must be > 0).
    hnsw_M          (int):  HNSW bi-directional links per node. Default 16.
    ef_construction (int):  HNSW construction ef. Default 200.
    max_elements    (int):  HNSW pre-allocated node capacity. Default 1_000_000.
        )";

const char* const kIngestDoc = R"(
Register one chunk across all relevant indexes.

Args:
    text      (str):       Raw text content. Pass "" for embedding-only chunks.
    embedding (list[float]): Dense embedding. Pass [] for text-only chunks.
    metadata  (str):       Arbitrary metadata stored in the registry.
    modality  (Modality):  Modality.TEXT (default) or Modality.IMAGE.

Returns:
    int: The newly assigned global_id.

Raises:
    ValueError: If embedding is non-empty but its size != dim.
             )";

const char* const kAddEdgeDoc = R"(
Add a directed edge in the KnowledgeGraph.

Args:
    source_id (int):      Source global_id (must already be ingested).
    target_id (int):      Target global_id (must already be ingested).
    edge_type (EdgeType): Semantic type of the relationship.

Raises:
    IndexError: If either id has not been ingested yet.
             )";

const char* const kQueryDoc = R"(
Fused multi-modal query using Reciprocal Rank Fusion (RRF).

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
    ValueError: If query_vec is non-empty but size != dim.
             )";

const char* const kGetNodeDoc = R"(
Retrieve stored NodeData for a chunk by global_id.

Args:
    global_id (int): The id returned by ingest().

Returns:
    NodeData: Read-only object with global_id, modality, metadata fields.

Raises:
    IndexError: If global_id is out of range.
             )";

const char* const kSaveDoc = R"(
Serialize the full engine state (HNSW graph, BM25 index, KG, registry)
to a binary file.  The resulting file can be loaded back with
``load_from_file`` without any re-indexing.

Args:
    path (str): Destination file path.
             )";

const char* const kLoadDoc = "\nReplace the current engine state from a binary file written by\n"
                             "``save_to_file``.  This restores the full HNSW graph structure,\n"
                             "BM25 inverted index, knowledge graph, and global registry in a\n"
                             "single read \u2014 much faster than re-ingesting.\n\n"
                             "Args:\n    path (str): Source file path.\n             ";

const char* modality_name(Modality m) {
    switch (m) {
        case Modality::TEXT: return "TEXT";
        case Modality::IMAGE: return "IMAGE";
    }
    return "UNKNOWN";
}

}  // namespace

PYBIND11_MODULE(morvalen_py, m, py::multiple_interpreters::not_supported()) {
    m.doc() =
        "MorvalenRAG \u2014 Phase 5 Python bindings.\n"
        "Unified multi-modal RAG engine: HNSW vector search, BM25 keyword retrieval, and "
        "Knowledge-Graph context expansion fused via RRF.";

    py::enum_<Modality>(m, "Modality",
                        "Chunk modality. TEXT for text documents, IMAGE for image embeddings.")
        .value("TEXT", Modality::TEXT)
        .value("IMAGE", Modality::IMAGE)
        .export_values();

    py::enum_<EdgeType>(m, "EdgeType", "Directed edge semantics in the KnowledgeGraph.")
        .value("RELATES_TO", EdgeType::RELATES_TO)
        .value("EXPLAINS", EdgeType::EXPLAINS)
        .value("DEPICTS", EdgeType::DEPICTS)
        .export_values();

    py::class_<NodeData>(m, "NodeData", "Read-only view of a chunk stored in the GlobalRegistry.")
        .def_readonly("global_id", &NodeData::global_id, "Dense 0-based identifier.")
        .def_property_readonly(
            "modality", [](const NodeData& n) { return n.modality; },
            "Chunk modality (Modality.TEXT or Modality.IMAGE).")
        .def_readonly("metadata", &NodeData::metadata,
                      "Arbitrary metadata string (typically JSON).")
        .def("__repr__", [](const NodeData& n) {
            return "<NodeData gid=" + std::to_string(n.global_id) + " type=" +
                   modality_name(n.modality) + ">";
        });

    py::class_<MorvalenEngine>(m, "MorvalenEngine", kEngineDoc)
        .def(py::init<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>(), py::arg("dim"),
             py::arg("hnsw_M") = std::uint64_t{16}, py::arg("ef_construction") = std::uint64_t{200},
             py::arg("max_elements") = std::uint64_t{1000000})
        .def(
            "ingest",
            [](MorvalenEngine& e, const std::string& text, const FloatVector& embedding,
               const std::string& metadata, Modality modality) {
                return e.ingest(text, embedding.values, metadata, modality);
            },
            py::arg("text"), py::arg("embedding"), py::arg("metadata") = std::string(),
            py::arg_v("modality", Modality::TEXT, "Modality.TEXT"), kIngestDoc)
        .def("add_edge", &MorvalenEngine::add_edge, py::arg("source_id"), py::arg("target_id"),
             py::arg("edge_type"), kAddEdgeDoc)
        .def(
            "query",
            [](const MorvalenEngine& e, const FloatVector& query_vec, const std::string& query_text,
               std::uint64_t top_k, std::uint64_t search_ef) {
                return e.query(query_vec.values, query_text, top_k, search_ef);
            },
            py::arg("query_vec"), py::arg("query_text"), py::arg("top_k") = std::uint64_t{10},
            py::arg("search_ef") = std::uint64_t{50}, kQueryDoc)
        .def(
            "get_node",
            [](const MorvalenEngine& e, std::uint32_t global_id) { return NodeData(e.get_node(global_id)); },
            py::arg("global_id"), kGetNodeDoc)
        .def("save_to_file", &MorvalenEngine::save_to_file, py::arg("path"), kSaveDoc)
        .def("load_from_file", &MorvalenEngine::load_from_file, py::arg("path"), kLoadDoc)
        .def_property_readonly("size", &MorvalenEngine::size, "Number of chunks currently ingested.")
        .def("__len__", &MorvalenEngine::size)
        .def("__repr__", [](const MorvalenEngine& e) {
            return "<MorvalenEngine size=" + std::to_string(e.size()) + ">";
        });
}
