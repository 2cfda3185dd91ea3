// Approximate nearest-neighbour index over unit-length embeddings (cosine), built as a
// hierarchical navigable small-world graph. Insertion order fully determines the graph.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/binary_io.h"
#include "core/scored_hit.h"

namespace morvalen {

class HNSWIndex {
public:
    // Reserves room for max_elements vectors; max_elements is no limit.
    // Throws std::invalid_argument("HNSWIndex: M must be >= 2") when M < 2.
    HNSWIndex(std::uint64_t dim, std::uint64_t M, std::uint64_t ef_construction,
              std::uint64_t max_elements);

    // Inserts one element labelled global_id. requires: finite components.
    // Throws std::invalid_argument on a length other than dim(), changing nothing.
    void add(std::uint32_t global_id, std::span<const float> embedding);

    // Up to k hits (global_id, cosine similarity), best first, from a layer-0 pool of ef.
    // Throws std::invalid_argument when query.size() != dim().
    std::vector<ScoredHit> search(std::span<const float> query, std::uint64_t k,
                                  std::uint64_t ef) const;

    void save(BinaryWriter& out) const;
    // Replaces every field but the level generator; throws std::runtime_error naming the
    // damage for a truncated or inconsistent section, leaving this index unchanged.
    void load(BinaryReader& in);

    std::uint64_t dim() const;
    std::uint64_t size() const;  // element count
};

}  // namespace morvalen
