// KnowledgeGraph: outgoing typed edges per source, their one-hop expansion from a set of
// seeds, and the graph's snapshot section.
#include "core/graph/knowledge_graph.h"

#include <algorithm>
#include <iterator>
#include <unordered_set>

namespace morvalen {

namespace {
constexpr std::size_t kSourceRecordFixedBytes = 12;  // id (4) + edge count (8)
constexpr std::size_t kEdgeBytes = 5;                 // target (4) + type (1)
}  // namespace

void KnowledgeGraph::add_edge(std::uint32_t source, std::uint32_t target, EdgeType type) {
    adjacency_[source].push_back(Edge{target, type});
    ++edge_count_;
}

void KnowledgeGraph::remove_chunks(std::span<const std::uint32_t> sorted_ids) {
    if (sorted_ids.empty()) return;
    const auto gone = [&](std::uint32_t id) {
        return std::binary_search(sorted_ids.begin(), sorted_ids.end(), id);
    };
    for (auto it = adjacency_.begin(); it != adjacency_.end();) {
        std::vector<Edge>& edges = it->second;
        const std::size_t before = edges.size();
        if (gone(it->first)) {
            edges.clear();
        } else {
            std::erase_if(edges, [&](const Edge& e) { return gone(e.target); });
        }
        edge_count_ -= before - edges.size();
        it = edges.empty() ? adjacency_.erase(it) : std::next(it);
    }
}

void KnowledgeGraph::move_ends(std::span<const std::uint32_t> from, std::span<const std::uint32_t> to) {
    std::unordered_map<std::uint32_t, std::uint32_t> moved;
    for (std::size_t i = 0; i < from.size(); ++i) moved.emplace(from[i], to[i]);
    for (auto& [source, edges] : adjacency_) {
        for (Edge& e : edges) {
            if (const auto m = moved.find(e.target); m != moved.end()) e.target = m->second;
        }
    }
    for (std::size_t i = 0; i < from.size(); ++i) {
        auto it = adjacency_.find(from[i]);
        if (it == adjacency_.end()) continue;
        std::vector<Edge> edges = std::move(it->second);
        adjacency_.erase(it);
        std::vector<Edge>& target = adjacency_[to[i]];
        target.insert(target.end(), edges.begin(), edges.end());
    }
}

const std::vector<Edge>* KnowledgeGraph::edges_of(std::uint32_t source) const {
    auto it = adjacency_.find(source);
    return it == adjacency_.end() ? nullptr : &it->second;
}

std::vector<std::uint32_t> KnowledgeGraph::expand(const std::vector<std::uint32_t>& seeds,
                                                  const EdgeTypeFilter* follow) const {
    std::vector<std::uint32_t> result;
    if (adjacency_.empty() || seeds.empty()) return result;
    std::unordered_set<std::uint32_t> visited(seeds.begin(), seeds.end());
    for (std::uint32_t seed : seeds) {
        auto it = adjacency_.find(seed);
        if (it == adjacency_.end()) continue;
        for (const Edge& e : it->second) {
            if (follow != nullptr && !(*follow)[static_cast<std::uint8_t>(e.type)]) continue;
            if (visited.insert(e.target).second) result.push_back(e.target);
        }
    }
    std::sort(result.begin(), result.end());
    return result;
}

void KnowledgeGraph::save(BinaryWriter& out) const {
    out.write_u64(adjacency_.size());
    for (const auto& [source, edges] : adjacency_) {
        out.write_u32(source);
        out.write_u64(edges.size());
        for (const Edge& e : edges) {
            out.write_u32(e.target);
            out.write_u8(static_cast<std::uint8_t>(e.type));
        }
    }
}

void KnowledgeGraph::load(BinaryReader& in) {
    adjacency_.clear();
    edge_count_ = 0;
    const std::uint64_t sources = in.read_count(kSourceRecordFixedBytes, "graph source count");
    adjacency_.reserve(sources);
    for (std::uint64_t s = 0; s < sources; ++s) {
        const std::uint32_t source = in.read_u32("graph source id");
        const std::uint64_t count = in.read_count(kEdgeBytes, "graph edge count");
        std::vector<Edge>& edges = adjacency_[source];
        edges.reserve(edges.size() + count);
        for (std::uint64_t i = 0; i < count; ++i) {
            Edge e;
            e.target = in.read_u32("graph edge target");
            e.type = static_cast<EdgeType>(in.read_u8("graph edge type"));
            edges.push_back(e);
        }
        edge_count_ += count;
    }
}

}  // namespace morvalen
