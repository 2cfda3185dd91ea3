// Reciprocal Rank Fusion of a vector and a keyword ranking plus one-hop graph neighbours,
// in 32-bit floats with a fixed order of additions, so every caller (one engine, or a
// coordinator merging shards) gets the same score bits for the same lists.
#pragma once

#include <cstdint>
#include <vector>

#include "core/base/scored_hit.h"

namespace morvalen {

// Fusion constants. A hit at 0-based position p of a ranked list adds 1 / (p + 61), that is
// 1 / (kRrfConstant + rank); a graph neighbour adds half the term of a first-ranked hit.
inline constexpr float kRrfConstant = 60.0f;
inline constexpr float kGraphTerm = 1.0f / 122.0f;
inline constexpr std::uint64_t kCandidateFactor = 2;  // each search is asked for 2 x top_k hits

// How the three signals of a fused query are weighed. A hit at 0-based position p of the
// vector list adds vector / (rrf_k + 1 + p), of the keyword list keyword / (rrf_k + 1 + p);
// a graph neighbour adds graph / (2 (rrf_k + 1)). The defaults give exactly the constants
// above. A signal of weight 0 is not searched at all (for the graph: no neighbours join).
struct FusionWeights {
    float vector = 1.0f;          // weight of the vector list, finite and >= 0
    float keyword = 1.0f;         // weight of the keyword list, finite and >= 0
    float graph = 1.0f;           // weight of the graph term, finite and >= 0
    float rrf_k = kRrfConstant;   // rank offset, finite and >= 0
};

// The distinct ids of both lists, ascending: the seeds of the graph step.
std::vector<std::uint32_t> fusion_seeds(const std::vector<ScoredHit>& vector_hits,
                                        const std::vector<ScoredHit>& keyword_hits);

// Up to top_k (id, score), best first, equal scores by ascending id. seeds must be
// fusion_seeds of the two lists; neighbours are ascending ids disjoint from the seeds (empty
// when the graph weight is 0). Terms are added vector list first, then keyword list, then
// the graph term, each a float: weight * (1 / (p + rrf_k + 1)), graph * (1 / (2 (rrf_k + 1))).
std::vector<ScoredHit> fuse_ranked(const std::vector<ScoredHit>& vector_hits,
                                   const std::vector<ScoredHit>& keyword_hits,
                                   const std::vector<std::uint32_t>& seeds,
                                   const std::vector<std::uint32_t>& neighbours,
                                   std::uint64_t top_k, const FusionWeights& weights);

}  // namespace morvalen
