// Standalone comparisons of two equal-length float vectors, accumulated in 32-bit floats.
#pragma once

#include <vector>

namespace morvalen {

float dot_product(const std::vector<float>& a, const std::vector<float>& b);
float cosine_similarity(const std::vector<float>& a, const std::vector<float>& b);
float l2_distance_sq(const std::vector<float>& a, const std::vector<float>& b);

}  // namespace morvalen
