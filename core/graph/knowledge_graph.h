// Typed directed edges between chunks and their one-hop expansion. Only outgoing
// edges are kept; the graph does not know which ids exist (the engine checks them).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/base/binary_io.h"

namespace morvalen {

// Semantics of an edge. Stored and persisted as one byte; expansion ignores it.
enum class EdgeType : std::uint8_t { RELATES_TO = 0, EXPLAINS = 1, DEPICTS = 2 };

// One outgoing edge, held in its source's list.
// Which edge types an expansion follows, indexed by the type's byte.
using EdgeTypeFilter = std::array<bool, 256>;

struct Edge {
    std::uint32_t target = 0;              // global_id the edge points to
    EdgeType type = EdgeType::RELATES_TO;  // the edge's semantics
};

class KnowledgeGraph {
public:
    // Appends the edge to source's list. Duplicates and self-loops are stored as given.
    void add_edge(std::uint32_t source, std::uint32_t target, EdgeType type);

    // The distinct targets of all edges leaving any seed, minus the seeds themselves,
    // in ascending order. Edge direction is followed; edge types are not looked at unless
    // follow is given, and then only the edges of the types it flags are followed.
    std::vector<std::uint32_t> expand(const std::vector<std::uint32_t>& seeds,
                                      const EdgeTypeFilter* follow = nullptr) const;

    // Drops every edge leaving or entering one of sorted_ids (ascending); a source left
    // without edges is forgotten, as if it never had any.
    void remove_chunks(std::span<const std::uint32_t> sorted_ids);
    // Moves edge ends from from[i] to to[i] (distinct ids, to[i] without edges of its own):
    // edges entering from[i] enter to[i] instead, and edges leaving from[i] leave to[i], in
    // their order. requires: from.size() == to.size().
    void move_ends(std::span<const std::uint32_t> from, std::span<const std::uint32_t> to);

    // Outgoing edges of source in insertion order, or nullptr when it has none.
    const std::vector<Edge>* edges_of(std::uint32_t source) const;
    std::uint64_t edge_count() const { return edge_count_; }

    // Graph section: u64 source count, then per source u32 id, u64 edge count and
    // per edge u32 target, u8 type.
    void save(BinaryWriter& out) const;
    // Replaces the graph with the section's. Ids and type bytes are taken unchecked;
    // a truncated section throws std::runtime_error.
    void load(BinaryReader& in);

private:
    std::unordered_map<std::uint32_t, std::vector<Edge>> adjacency_;  // source -> edges, in added order
    std::uint64_t edge_count_ = 0;  // total edges over all sources
};

}  // namespace morvalen
