// Reciprocal Rank Fusion: the seeds of both rankings, and the fused scores of seeds and
// graph neighbours, added in one fixed order.
#include "core/engine/fusion.h"

#include <algorithm>

namespace morvalen {

std::vector<std::uint32_t> fusion_seeds(const std::vector<ScoredHit>& vector_hits,
                                        const std::vector<ScoredHit>& keyword_hits) {
    std::vector<std::uint32_t> seeds;
    seeds.reserve(vector_hits.size() + keyword_hits.size());
    for (const auto& hit : vector_hits) seeds.push_back(hit.first);
    for (const auto& hit : keyword_hits) seeds.push_back(hit.first);
    std::sort(seeds.begin(), seeds.end());
    seeds.erase(std::unique(seeds.begin(), seeds.end()), seeds.end());
    return seeds;
}

std::vector<ScoredHit> fuse_ranked(const std::vector<ScoredHit>& vector_hits,
                                   const std::vector<ScoredHit>& keyword_hits,
                                   const std::vector<std::uint32_t>& seeds,
                                   const std::vector<std::uint32_t>& neighbours,
                                   std::uint64_t top_k, const FusionWeights& weights) {
    // Seeds and neighbours are disjoint sorted lists, so each seed's entry is found by
    // binary search.
    std::vector<ScoredHit> fused;
    fused.reserve(seeds.size() + neighbours.size());
    for (std::uint32_t id : seeds) fused.emplace_back(id, 0.0f);
    // With the default weights every term is exactly the constant one: 1 * t == t, and
    // rrf_k + 1 == 61, 2 * 61 == 122 are exact in floats.
    const float offset = weights.rrf_k + 1.0f;
    auto add_list = [&](const std::vector<ScoredHit>& hits, float weight) {
        for (std::size_t p = 0; p < hits.size(); ++p) {
            auto it = std::lower_bound(seeds.begin(), seeds.end(), hits[p].first);
            fused[static_cast<std::size_t>(it - seeds.begin())].second +=
                weight * (1.0f / (static_cast<float>(p) + offset));
        }
    };
    add_list(vector_hits, weights.vector);
    add_list(keyword_hits, weights.keyword);
    const float graph_term = weights.graph * (1.0f / (2.0f * offset));
    for (std::uint32_t id : neighbours) fused.emplace_back(id, 0.0f + graph_term);

    auto better = [](const ScoredHit& a, const ScoredHit& b) {
        return a.second > b.second || (a.second == b.second && a.first < b.first);
    };
    if (top_k < fused.size()) {
        std::partial_sort(fused.begin(), fused.begin() + static_cast<std::ptrdiff_t>(top_k),
                          fused.end(), better);
        fused.resize(static_cast<std::size_t>(top_k));
    } else {
        std::sort(fused.begin(), fused.end(), better);
    }
    return fused;
}

}  // namespace morvalen
