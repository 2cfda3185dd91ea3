// Standalone comparisons of two float vectors (dot product, cosine, squared L2) over the
// best kernels, and the scan for a value that is not finite.
#include "core/simd/vector_math.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/simd/distance_kernels.h"

namespace morvalen {

namespace {

// Below this product of squared norms the cosine is reported as 0.
constexpr float kMinNormProduct = 1e-20f;

void check_arguments(const char* name, const std::vector<float>& a, const std::vector<float>& b) {
    if (a.empty() || b.empty()) {
        throw std::invalid_argument(std::string(name) + ": vectors must not be empty.");
    }
    if (a.size() != b.size()) {
        throw std::invalid_argument(std::string(name) + ": size mismatch \u2014 a.size()=" +
                                    std::to_string(a.size()) +
                                    " b.size()=" + std::to_string(b.size()) + ".");
    }
}

}  // namespace

float dot_product(const std::vector<float>& a, const std::vector<float>& b) {
    check_arguments("dot_product", a, b);
    return kernels::best_kernels().dot(a.data(), b.data(), a.size());
}

float cosine_similarity(const std::vector<float>& a, const std::vector<float>& b) {
    check_arguments("cosine_similarity", a, b);
    const kernels::DotNorms sums = kernels::best_kernels().dot_norms(a.data(), b.data(), a.size());
    const float norm_product_sq = sums.aa * sums.bb;
    if (norm_product_sq < kMinNormProduct) return 0.0f;
    const float r = sums.ab / std::sqrt(norm_product_sq);
    if (r < -1.0f) return -1.0f;
    if (r > 1.0f) return 1.0f;
    return r;
}

float l2_distance_sq(const std::vector<float>& a, const std::vector<float>& b) {
    check_arguments("l2_distance_sq", a, b);
    return kernels::best_kernels().l2_sq(a.data(), b.data(), a.size());
}

std::size_t first_non_finite(std::span<const float> v) {
    // A float is NaN or infinite exactly when its exponent bits are all ones.
    constexpr std::uint32_t kExponent = 0x7F800000u;
    std::uint32_t any = 0;
    for (float x : v) {
        std::uint32_t bits;
        std::memcpy(&bits, &x, sizeof bits);
        any |= static_cast<std::uint32_t>((bits & kExponent) == kExponent);
    }
    if (any == 0) return v.size();
    std::size_t i = 0;
    while (std::isfinite(v[i])) ++i;
    return i;
}

}  // namespace morvalen
