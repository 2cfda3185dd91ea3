// Okapi BM25 in 32-bit floats: the idf, a posting's contribution in the one order of float
// operations every ranking path shares, and beside it the bound of a contribution with the
// rounding margins that keep a bound computed in double precision above every float score.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace morvalen {

// A contribution is weight * f / (f + K(dl)), where f is the term's frequency in the
// document, weight = (k1 + 1) * idf and K(dl) = ((dl * inv - 1) * b + 1) * k1 with
// inv = 1 / avgdl. A document's score is the float sum of its contributions in query-term
// order.
class Bm25 {
public:
    static constexpr float kDefaultK1 = 1.5f;   // term-frequency saturation
    static constexpr float kDefaultB = 0.75f;   // length normalisation
    static constexpr float kMaxBoundedK1 = 1024.0f;  // larger k1 are never bounded
    // A contribution's error when it underflows to a subnormal float.
    static constexpr double kSubnormalMargin = 0x1p-120;

    Bm25() = default;
    Bm25(float k1, float b) : k1_(k1), b_(b) {}

    float k1() const { return k1_; }
    float b() const { return b_; }

    // ln((n - df + 0.5) / (df + 0.5) + 1) in single precision; 0 when n or df is 0.
    static float idf(std::uint64_t n, std::uint64_t df);
    // (k1 + 1) * idf: the factor a term's contributions share.
    float weight(std::uint64_t n, std::uint64_t df) const { return (k1_ + 1.0f) * idf(n, df); }

    // K(dl) for 1 / avgdl = inv, the length part of a contribution's denominator.
    float length_norm(std::uint32_t dl, float inv) const {
        const float l = static_cast<float>(dl);
        return ((l * inv - 1.0f) * b_ + 1.0f) * k1_;
    }
    // weight * f / (K(dl) + f) from K(dl) = norm, into out; false (out unchanged) when that
    // denominator is not positive. Whether norm comes straight from the length or from a
    // float computed earlier by length_norm, the bits are the same.
    static bool contribution(float norm, std::uint32_t tf, float weight, float& out) {
        const float f = static_cast<float>(tf);
        const float denom = norm + f;
        if (denom <= 0.0f) return false;
        out = weight * f / denom;
        return true;
    }

    // Whether contributions can be bounded: 0 <= b <= 1 and 0 <= k1 <= kMaxBoundedK1. A
    // contribution then grows with f and shrinks as dl or inv grow.
    bool bounded() const { return b_ >= 0.0f && b_ <= 1.0f && k1_ >= 0.0f && k1_ <= kMaxBoundedK1; }
    // f / (f + K(dl)) for 1 / avgdl = inv, computed in double precision and rounded up to a
    // float that is not below the exact value; at most 1. 0 for tf == 0, and 1 (the largest
    // value for any K >= 0) without a length or when not bounded().
    float saturation_bound(std::uint32_t tf, std::uint32_t dl, bool has_length, float inv) const;

    // The factor by which a bound computed in double precision from a term's weight and
    // saturation bounds is widened to cover the float contributions it bounds: a float
    // contribution exceeds its exact value by a relative (8 + 2 k1) 2^-24 at most, applied
    // several times over.
    double contribution_margin() const {
        return 1.0 + (64.0 + 16.0 * static_cast<double>(k1_)) * 0x1p-24;
    }
    // The factor by which a sum of bounds over a query of that many term occurrences is
    // widened before it is compared with a float score: a float sum of m non-negative
    // terms exceeds its exact sum by about m 2^-24, applied several times over.
    static double sum_margin(std::size_t occurrences) {
        return 1.0 + (static_cast<double>(occurrences) + 4.0) * 0x1p-22;
    }

private:
    float k1_ = kDefaultK1;
    float b_ = kDefaultB;
};

}  // namespace morvalen
