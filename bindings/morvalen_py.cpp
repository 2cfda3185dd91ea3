// The Python module morvalen_py: converts arguments, forwards to the core, converts results.
// No retrieval logic lives here; engine failures reach Python through pybind11's default
// translation of standard exceptions.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>

#include "core/global_registry.h"
#include "core/knowledge_graph.h"

namespace py = pybind11;
using morvalen::EdgeType;
using morvalen::Modality;
using morvalen::NodeData;

namespace {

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
}
