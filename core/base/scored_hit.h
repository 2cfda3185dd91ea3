// The scored hit that every search returns: a global_id and a 32-bit score, best first.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>

namespace morvalen {

using ScoredHit = std::pair<std::uint32_t, float>;  // (global_id, score)

// The distance a vector hit reports for its similarity score: 1 - similarity, never below 0
// (rounding may put a similarity a few ulps above 1).
inline float reported_distance(float similarity) { return std::max(0.0f, 1.0f - similarity); }

// The order of a search's hits: higher score first, equal scores by id, wherever the hits
// were found. Reported distances follow the same order, so equal distances come in id order
// (except where distinct scores round to one distance, as scores above 1 all report 0).
inline bool best_first(const ScoredHit& a, const ScoredHit& b) {
    return a.second > b.second || (a.second == b.second && a.first < b.first);
}

}  // namespace morvalen
