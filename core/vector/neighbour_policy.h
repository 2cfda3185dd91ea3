// How an HNSW element's neighbour list is chosen from candidates, both for a new element
// and when an overfull list is cut back. Closest keeps the nearest candidates; Diverse
// keeps a candidate only when it is nearer to the element than to every candidate already
// kept, which spreads links over directions and keeps clustered data connected.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/simd/distance_kernels.h"
#include "core/vector/hnsw_search_state.h"

namespace morvalen {

enum class NeighbourPolicy : std::uint8_t { kClosest = 0, kDiverse = 1 };

// Keeps at most budget entries of sorted (nearest first) by the diversity rule, written in
// order to the front of sorted; returns how many were kept. vectors holds unit vectors of
// dim floats by internal index; the distance between two is 1 - dot.
std::size_t select_diverse(HNSWCandidate* sorted, std::size_t count, std::size_t budget,
                           const float* vectors, std::size_t dim, kernels::DotFn dot);

}  // namespace morvalen
