// Bm25's two computations that run once per query term or once per posting indexed, not
// once per posting scored: the idf and the bound of a posting's saturation.
#include "core/lexical/bm25.h"

#include <algorithm>

namespace morvalen {

float Bm25::idf(std::uint64_t n, std::uint64_t df) {
    if (n == 0 || df == 0) return 0.0f;
    const float nf = static_cast<float>(n);
    const float dff = static_cast<float>(df);
    return logf((nf - dff + 0.5f) / (dff + 0.5f) + 1.0f);
}

float Bm25::saturation_bound(std::uint32_t tf, std::uint32_t dl, bool has_length,
                             float inv) const {
    if (tf == 0) return 0.0f;
    if (!has_length || !bounded()) return 1.0f;
    const double f = static_cast<float>(tf);
    const double l = static_cast<float>(dl);
    const double k = ((l * inv - 1.0) * b_ + 1.0) * k1_;
    // Widened by more than the rounding of these few double operations and of the
    // conversion to float, so the float is not below the exact value.
    return std::min(1.0f, static_cast<float>(f / (f + k) * (1.0 + 0x1p-22)));
}

}  // namespace morvalen
