// The scored hit that every search returns: a global_id and a 32-bit score, best first.
#pragma once

#include <cstdint>
#include <utility>

namespace morvalen {

using ScoredHit = std::pair<std::uint32_t, float>;  // (global_id, score)

}  // namespace morvalen
