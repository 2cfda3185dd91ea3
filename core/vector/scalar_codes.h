// 8-bit codes of an index's vectors, one byte per component, for a graph walk that reads a
// quarter of the bytes the float vectors take. Component i of a vector is coded as the
// nearest of 256 evenly spaced values over [lo_i, hi_i], the smallest interval on a grid of
// 1/256 that holds component i of every coded vector. The ranges are therefore a function
// of the set of vectors alone (not of the order they came in), so an index rebuilt from a
// snapshot holds the same codes as the index that wrote it.
//
// A query is turned into 16-bit weights once (CodeQuery), and its estimated distance to a
// coded vector is then one integer dot product: exact arithmetic, the same on every CPU.
#pragma once

#include <cstdint>
#include <vector>

#include "core/base/huge_page_allocator.h"
#include "core/simd/distance_kernels.h"

namespace morvalen {

// A query prepared for ScalarCodes::distance: estimated dot = offset + unit * sum(code * weight).
struct CodeQuery {
    std::vector<std::int16_t> weights;  // stride() weights, zero past dim
    float offset = 0.0f;                // sum of query[i] * lo_i
    float unit = 0.0f;                  // value of one step of the integer sum
    std::vector<float> scaled;          // scratch: query[i] * step_i
};

class ScalarCodes {
public:
    // Grid of the ranges' ends: a range end moves only when a component crosses a multiple
    // of 1 / kGrid, so appended vectors rarely force every code to be made again.
    static constexpr float kGrid = 256.0f;

    explicit ScalarCodes(std::uint64_t dim);

    // Brings the codes in line with the first count rows of vectors (dim floats each).
    // Rows past those coded are appended when every component lies within the ranges;
    // otherwise (a component outside, or count below the rows coded) the ranges are derived
    // again from all count rows and every row is coded again.
    void sync(const float* vectors, std::uint64_t count);
    // Derives the ranges from the count rows and codes every row.
    void rebuild(const float* vectors, std::uint64_t count);
    // Drops every code and range and returns their memory.
    void clear();

    // Prepares the query q (dim floats) into out; with no rows coded every weight is zero.
    void prepare(const float* q, CodeQuery& out) const;

    std::uint64_t dim() const { return dim_; }
    std::uint64_t size() const { return count_; }
    // Bytes from one row's codes to the next: dim rounded up to a multiple of 32, the tail zero.
    std::uint64_t stride() const { return stride_; }
    const std::uint8_t* codes() const { return codes_.data(); }
    const std::uint8_t* row(std::uint32_t i) const { return codes_.data() + i * stride_; }
    // Bytes held by the codes and ranges.
    std::uint64_t memory_bytes() const;

private:
    bool fits(const float* v) const;
    void derive_ranges(const float* vectors, std::uint64_t count);
    void encode_rows(const float* vectors, std::uint64_t first, std::uint64_t count);

    std::uint64_t dim_;
    std::uint64_t stride_;
    std::uint64_t count_ = 0;          // rows coded
    std::vector<float> lo_;            // per component: lower end of the range
    std::vector<float> hi_;            // per component: upper end of the range
    std::vector<float> step_;          // per component: (hi - lo) / 255
    std::vector<std::uint8_t, HugePageAllocator<std::uint8_t>> codes_;  // count_ * stride_ bytes
};

}  // namespace morvalen
