// Standalone comparisons of two equal-length float vectors, accumulated in 32-bit floats.
// Each makes one pass with the widest kernels the CPU runs; the HNSW index does not use them.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace morvalen {

// Each throws std::invalid_argument naming itself when a or b is empty ("<name>: vectors
// must not be empty.") or, after that, when their sizes differ ("<name>: size mismatch —
// a.size()=<n> b.size()=<m>.").

// Sum of a[i] * b[i].
float dot_product(const std::vector<float>& a, const std::vector<float>& b);
// a.b / (|a| |b|) clamped to [-1, 1]; 0 when |a|^2 |b|^2 < 1e-20 (a zero vector, say).
float cosine_similarity(const std::vector<float>& a, const std::vector<float>& b);
// Sum of (a[i] - b[i])^2; no square root.
float l2_distance_sq(const std::vector<float>& a, const std::vector<float>& b);

// Index of the first NaN or infinite value of v, or v.size() when every value is finite.
// One branch-free pass over the bits when all are finite (the usual case).
std::size_t first_non_finite(std::span<const float> v);

}  // namespace morvalen
