// ScalarCodes: deriving the ranges, coding rows, and preparing a query's weights.
#include "core/vector/scalar_codes.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace morvalen {

namespace {

constexpr std::uint64_t kStrideMultiple = 32;
constexpr float kLevels = 255.0f;
// The weights are scaled so that sum |weight| * 255 stays below 2^31 (the integer dot cannot
// overflow); each rounded weight may exceed its share by one half, hence the margin of dim.
constexpr double kWeightBudget = 2147483647.0 / 255.0;
constexpr double kMaxWeight = 32767.0;
// Keeps the float products of prepare within the limits above whatever their rounding.
constexpr double kScaleRoom = 0.9999;

std::uint64_t round_up(std::uint64_t n, std::uint64_t m) { return (n + m - 1) / m * m; }

}  // namespace

ScalarCodes::ScalarCodes(std::uint64_t dim) : dim_(dim), stride_(round_up(dim, kStrideMultiple)) {}

std::uint64_t ScalarCodes::memory_bytes() const {
    return codes_.capacity() + (lo_.capacity() + hi_.capacity() + step_.capacity()) * sizeof(float);
}

void ScalarCodes::clear() {
    count_ = 0;
    decltype(codes_)().swap(codes_);
    std::vector<float>().swap(lo_);
    std::vector<float>().swap(hi_);
    std::vector<float>().swap(step_);
}

void ScalarCodes::sync(const float* vectors, std::uint64_t count) {
    if (count == count_) return;
    if (count < count_ || count_ == 0) {
        rebuild(vectors, count);
        return;
    }
    for (std::uint64_t r = count_; r < count; ++r) {
        if (!fits(vectors + r * dim_)) {
            rebuild(vectors, count);
            return;
        }
    }
    encode_rows(vectors, count_, count - count_);
}

// The codes are made in a new array, so that a rebuild after a removal returns the memory of
// the rows that went (a cleared array would keep its capacity).
void ScalarCodes::rebuild(const float* vectors, std::uint64_t count) {
    count_ = 0;
    decltype(codes_)().swap(codes_);
    derive_ranges(vectors, count);
    encode_rows(vectors, 0, count);
}

bool ScalarCodes::fits(const float* v) const {
    for (std::uint64_t i = 0; i < dim_; ++i) {
        if (!(v[i] >= lo_[i] && v[i] <= hi_[i])) return false;
    }
    return true;
}

// The smallest grid interval holding every row's component i; an interval of one grid step
// where all rows agree on a grid point, so that every step is positive.
void ScalarCodes::derive_ranges(const float* vectors, std::uint64_t count) {
    std::vector<float> lo(dim_, std::numeric_limits<float>::infinity());
    std::vector<float> hi(dim_, -std::numeric_limits<float>::infinity());
    float* __restrict low = lo.data();
    float* __restrict high = hi.data();
    for (std::uint64_t r = 0; r < count; ++r) {
        const float* __restrict v = vectors + r * dim_;
        for (std::uint64_t i = 0; i < dim_; ++i) {
            low[i] = v[i] < low[i] ? v[i] : low[i];
            high[i] = v[i] > high[i] ? v[i] : high[i];
        }
    }
    step_.assign(dim_, 0.0f);
    for (std::uint64_t i = 0; i < dim_; ++i) {
        if (count == 0) lo[i] = hi[i] = 0.0f;
        lo[i] = std::floor(lo[i] * kGrid) / kGrid;
        hi[i] = std::ceil(hi[i] * kGrid) / kGrid;
        if (hi[i] <= lo[i]) hi[i] = lo[i] + 1.0f / kGrid;
        step_[i] = (hi[i] - lo[i]) / kLevels;
    }
    lo_ = std::move(lo);
    hi_ = std::move(hi);
}

// Each level is the component's distance from lo in steps, clamped to [0, 255] and rounded
// half up; a branch-free loop the compiler vectorises.
void ScalarCodes::encode_rows(const float* vectors, std::uint64_t first, std::uint64_t count) {
    codes_.resize((first + count) * stride_, 0);
    std::vector<float> per_step(dim_);
    for (std::uint64_t i = 0; i < dim_; ++i) per_step[i] = 1.0f / step_[i];
    const float* __restrict lo = lo_.data();
    const float* __restrict inv = per_step.data();
    for (std::uint64_t r = first; r < first + count; ++r) {
        const float* __restrict v = vectors + r * dim_;
        std::uint8_t* __restrict out = codes_.data() + r * stride_;
        for (std::uint64_t i = 0; i < dim_; ++i) {
            const float level = std::min(std::max((v[i] - lo[i]) * inv[i], 0.0f), kLevels);
            out[i] = static_cast<std::uint8_t>(static_cast<std::int32_t>(level + 0.5f));
        }
    }
    count_ = first + count;
}

// dot(q, v) is estimated as sum q_i * (lo_i + step_i * code_i): offset = sum q_i * lo_i, and
// the weights are q_i * step_i scaled as far as 16 bits and the overflow budget allow (with
// a little room for the float rounding of the scaled values), rounded half away from zero.
// Runs once per search: the two per-component loops are branch-free, so they vectorise.
void ScalarCodes::prepare(const float* q, CodeQuery& out) const {
    out.weights.assign(stride_, 0);
    if (count_ == 0) {
        out.offset = 0.0f;
        out.unit = 0.0f;
        return;
    }
    out.scaled.resize(dim_);
    float* __restrict w = out.scaled.data();
    const float* __restrict step = step_.data();
    for (std::uint64_t i = 0; i < dim_; ++i) w[i] = q[i] * step[i];
    double offset = 0.0, largest = 0.0, total = 0.0;
    for (std::uint64_t i = 0; i < dim_; ++i) {
        offset += static_cast<double>(q[i]) * lo_[i];
        const double a = std::fabs(static_cast<double>(w[i]));
        largest = std::max(largest, a);
        total += a;
    }
    double scale = 1.0;
    if (largest > 0.0) {
        scale = kScaleRoom * std::min(kMaxWeight / largest, (kWeightBudget - static_cast<double>(dim_)) / total);
    }
    const float fscale = static_cast<float>(scale);
    std::int16_t* __restrict weights = out.weights.data();
    for (std::uint64_t i = 0; i < dim_; ++i) {
        const float x = w[i] * fscale;
        weights[i] = static_cast<std::int16_t>(static_cast<std::int32_t>(x + (x < 0.0f ? -0.5f : 0.5f)));
    }
    out.offset = static_cast<float>(offset);
    out.unit = 1.0f / fscale;
}

}  // namespace morvalen
