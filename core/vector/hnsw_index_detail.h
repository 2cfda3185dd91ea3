// What the source files of HNSWIndex share and nothing else includes: the markers and limits
// of its fields, the order its heaps keep, and the small accessors every step inlines
// (a distance, a list, an element's level).
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string>

#include "core/vector/hnsw_index.h"

namespace morvalen {

namespace hnsw_detail {

// upper_slot_ of an element that holds no list above layer 0.
inline constexpr std::uint32_t kNoSlot = std::numeric_limits<std::uint32_t>::max();
// parent_ of an element that holds no pinned link (the root, or one a loaded graph cut off).
inline constexpr std::uint32_t kNoParent = std::numeric_limits<std::uint32_t>::max();
// Ids a new layer-0 record has room for when the budget is larger than this.
inline constexpr std::uint64_t kInitialListCapacity = 64;
// Internal indices are u32; like the registry, an index holds at most 2^32 - 1 elements.
inline constexpr std::uint64_t kMaxElements = 0xFFFFFFFFull;

// Heap orders on distance alone. NearestLast makes a max-heap (top = farthest, the result
// set W); NearestFirst makes a min-heap (top = nearest, the candidate queue C).
struct NearestLast {
    template <class C>
    bool operator()(const C& a, const C& b) const { return a.dist < b.dist; }
};
struct NearestFirst {
    template <class C>
    bool operator()(const C& a, const C& b) const { return a.dist > b.dist; }
};

inline std::string str(std::uint64_t v) { return std::to_string(v); }

// What a layer search measures: the distance from the query to element e, and where e's row
// lies (for requesting it from memory ahead of use).
// On the float vectors: 1 - cosine similarity, exact.
struct FloatMeasure {
    const float* q;
    const float* base;
    std::size_t dim;
    kernels::DotFn dot;
    float operator()(std::uint32_t e) const { return 1.0f - dot(q, base + e * dim, dim); }
    const void* row(std::uint32_t e) const { return base + e * dim; }
    std::size_t row_bytes() const { return dim * sizeof(float); }
};

// On the 8-bit codes: 1 - the estimated dot product (ScalarCodes).
struct CodeMeasure {
    CodeMeasure(const CodeQuery& query, const std::uint8_t* codes, std::size_t stride,
                kernels::CodeDotFn code_dot)
        : weights(query.weights.data()), offset(query.offset), unit(query.unit), base(codes),
          stride(stride), code_dot(code_dot) {}
    const std::int16_t* weights;
    float offset;
    float unit;
    const std::uint8_t* base;
    std::size_t stride;
    kernels::CodeDotFn code_dot;
    float operator()(std::uint32_t e) const {
        return 1.0f - (offset + unit * static_cast<float>(code_dot(base + e * stride, weights, stride)));
    }
    const void* row(std::uint32_t e) const { return base + e * stride; }
    std::size_t row_bytes() const { return stride; }
};

}  // namespace hnsw_detail

inline float HNSWIndex::distance(const float* a, std::uint32_t element) const {
    return 1.0f - dot_(a, vector_of(element), dim_);
}

inline std::span<const std::uint32_t> HNSWIndex::list0(std::uint32_t element) const {
    const std::uint32_t* rec = links0_.data() + links0_offset_[element];
    return {rec + 2, rec[0]};
}

inline std::span<const std::uint32_t> HNSWIndex::upper_list(std::int32_t layer, std::uint32_t element) const {
    const std::uint32_t slot = upper_slot_[element];
    if (slot == hnsw_detail::kNoSlot) return {};
    const auto& lists = upper_links_[slot];
    if (lists.size() < static_cast<std::size_t>(layer)) return {};
    return lists[layer - 1];
}

// The top layer on which element holds a list (0 when it has none above layer 0).
inline std::int32_t HNSWIndex::level_of(std::uint32_t element) const {
    const std::uint32_t slot = upper_slot_[element];
    return slot == hnsw_detail::kNoSlot ? 0 : static_cast<std::int32_t>(upper_links_[slot].size());
}

}  // namespace morvalen
