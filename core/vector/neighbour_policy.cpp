// The diversity rule that chooses a neighbour list from candidates sorted nearest first.
#include "core/vector/neighbour_policy.h"

namespace morvalen {

std::size_t select_diverse(HNSWCandidate* sorted, std::size_t count, std::size_t budget,
                           const float* vectors, std::size_t dim, kernels::DotFn dot) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count && kept < budget; ++i) {
        const HNSWCandidate c = sorted[i];
        const float* v = vectors + static_cast<std::size_t>(c.id) * dim;
        bool diverse = true;
        for (std::size_t j = 0; j < kept; ++j) {
            const float between = 1.0f - dot(v, vectors + static_cast<std::size_t>(sorted[j].id) * dim, dim);
            if (between < c.dist) {
                diverse = false;
                break;
            }
        }
        if (diverse) sorted[kept++] = c;
    }
    return kept;
}

}  // namespace morvalen
