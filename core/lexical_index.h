// Inverted index over the terms of chunk texts, ranked by Okapi BM25 in 32-bit floats.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/binary_io.h"
#include "core/scored_hit.h"

namespace morvalen {

class LexicalIndex {
public:
    LexicalIndex();  // empty, k1 = 1.5, b = 0.75

    // Indexes text under id, first withdrawing any earlier text of id.
    void add_document(std::uint32_t id, std::string_view text);

    // Best k documents by BM25 (all candidates when k == 0), ties by ascending id.
    std::vector<ScoredHit> search(std::string_view query, std::uint64_t k) const;

    void save(BinaryWriter& out) const;
    // Replaces the whole state; throws std::runtime_error on a truncated section,
    // leaving this index unchanged.
    void load(BinaryReader& in);

    std::uint64_t doc_count() const;
};

}  // namespace morvalen
