// The scored hit that every search returns: a global_id and a 32-bit score, best first.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>

namespace morvalen {

using ScoredHit = std::pair<std::uint32_t, float>;  // (global_id, score)

// The distance a vector hit reports for its similarity score: 1 - similarity, never below 0
// (rounding may put a similarity a few ulps above 1). Vector hits are ordered by this value,
// then by id, so that equal reported distances come in id order wherever they were found.
inline float reported_distance(float similarity) { return std::max(0.0f, 1.0f - similarity); }

}  // namespace morvalen
