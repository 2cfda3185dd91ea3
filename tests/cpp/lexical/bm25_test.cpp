// Bm25 on its own: the idf and contribution in their float steps, which parameters can be
// bounded, and that a saturation bound widened by the margins stays above the float
// contributions and sums it bounds.
#include "core/lexical/bm25.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace morvalen {
namespace {

TEST(Bm25, IdfAndWeight) {
    EXPECT_EQ(Bm25::idf(1, 1), logf(4.0f / 3.0f));
    EXPECT_EQ(Bm25::idf(10, 2), logf((10.0f - 2.0f + 0.5f) / (2.0f + 0.5f) + 1.0f));
    EXPECT_EQ(Bm25::idf(0, 3), 0.0f);
    EXPECT_EQ(Bm25::idf(5, 0), 0.0f);
    EXPECT_GT(Bm25::idf(3, 3), 0.0f);  // a term in every document still weighs
    EXPECT_LT(Bm25::idf(3, 7), Bm25::idf(3, 3));  // summed statistics may hold df > n
    const Bm25 bm25(1.2f, 0.5f);
    EXPECT_EQ(bm25.weight(10, 2), (1.2f + 1.0f) * Bm25::idf(10, 2));
}

TEST(Bm25, ContributionInItsFloatSteps) {
    const Bm25 bm25;  // k1 = 1.5, b = 0.75
    EXPECT_EQ(bm25.k1(), 1.5f);
    EXPECT_EQ(bm25.b(), 0.75f);
    const float inv = 1.0f / 7.0f;
    const float norm = bm25.length_norm(12, inv);
    EXPECT_EQ(norm, ((12.0f * inv - 1.0f) * 0.75f + 1.0f) * 1.5f);
    EXPECT_EQ(bm25.length_norm(7, 1.0f / 7.0f), 1.5f);  // dl = avgdl: K = k1
    float out = 0.0f;
    ASSERT_TRUE(Bm25::contribution(norm, 3, 2.5f, out));
    EXPECT_EQ(out, 2.5f * 3.0f / (norm + 3.0f));
    // A denominator that is not positive (only with b > 1, from a crafted section) gives
    // nothing and leaves out as it was.
    const Bm25 crafted(1.5f, 4.0f);
    const float negative = crafted.length_norm(0, inv);
    ASSERT_LT(negative + 1.0f, 0.0f);
    out = 42.0f;
    EXPECT_FALSE(Bm25::contribution(negative, 1, 2.5f, out));
    EXPECT_EQ(out, 42.0f);
    EXPECT_FALSE(Bm25::contribution(-1.0f, 1, 2.5f, out));  // zero denominator
}

TEST(Bm25, BoundedParametersAndTheirSaturationBounds) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float k1, b;
        bool bounded;
    } cases[] = {
        {1.5f, 0.75f, true},  {0.0f, 0.0f, true},   {1024.0f, 1.0f, true},
        {1025.0f, 0.5f, false}, {-0.5f, 0.5f, false}, {1.5f, 1.01f, false},
        {1.5f, -0.01f, false},  {nan, 0.5f, false},   {1.5f, nan, false},
    };
    for (const auto& c : cases) {
        const Bm25 bm25(c.k1, c.b);
        SCOPED_TRACE(testing::Message() << "k1 " << c.k1 << " b " << c.b);
        EXPECT_EQ(bm25.bounded(), c.bounded);
        EXPECT_EQ(bm25.saturation_bound(0, 10, true, 0.1f), 0.0f);
        EXPECT_EQ(bm25.saturation_bound(3, 10, false, 0.1f), 1.0f);  // no length
        if (!c.bounded) EXPECT_EQ(bm25.saturation_bound(3, 10, true, 0.1f), 1.0f);
    }
    const Bm25 bm25;
    const float q = bm25.saturation_bound(2, 10, true, 0.1f);
    EXPECT_GE(q, 2.0f / (2.0f + 1.5f));  // f / (f + K) with K = k1 at dl = avgdl
    EXPECT_LT(q, 2.0f / (2.0f + 1.5f) * (1.0f + 0x1p-20f));
    EXPECT_EQ(Bm25(0.0f, 0.75f).saturation_bound(2, 10, true, 0.1f), 1.0f);  // k1 = 0: capped
}

// What the pruned search relies on: a posting's float contribution under the 1 / avgdl of
// a search never exceeds weight * q * max(1, bound_inv / inv) * contribution_margin, q being
// its saturation bound computed with bound_inv; and a float sum of m such contributions never
// exceeds their exact sum times sum_margin(m).
TEST(Bm25, MarginsCoverTheFloatContributionsAndSums) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (int round = 0; round < 20000; ++round) {
        const float k1 = round % 5 == 0 ? unit(rng) * 1024.0f : unit(rng) * 3.0f;
        const float b = round % 7 == 0 ? 1.0f : unit(rng);
        const Bm25 bm25(k1, b);
        const float bound_inv = 1.0f / (1.0f + unit(rng) * 200.0f);
        const float inv = bound_inv * (0.8f + unit(rng) * 0.45f);  // within the drift
        const auto tf = static_cast<std::uint32_t>(1 + rng() % 40);
        const auto dl = static_cast<std::uint32_t>(tf + rng() % 500);
        const float weight = bm25.weight(100 + rng() % 100000, 1 + rng() % 100);  // df <= n
        const float q = bm25.saturation_bound(tf, dl, true, bound_inv);
        float v = 0.0f;
        ASSERT_TRUE(Bm25::contribution(bm25.length_norm(dl, inv), tf, weight, v));
        const double drift = std::max(1.0, static_cast<double>(bound_inv) / inv);
        const double bound = q * (static_cast<double>(weight) * drift * bm25.contribution_margin()) +
                             Bm25::kSubnormalMargin;
        ASSERT_LE(v, bound) << "k1 " << k1 << " b " << b << " tf " << tf << " dl " << dl;
    }
    for (int round = 0; round < 2000; ++round) {
        const std::size_t m = 1 + rng() % 64;
        float sum = 0.0f;
        double exact = 0.0;
        for (std::size_t i = 0; i < m; ++i) {
            const float v = unit(rng) * (round % 2 == 0 ? 30.0f : 1e-3f);
            sum += v;
            exact += v;
        }
        ASSERT_LE(sum, exact * Bm25::sum_margin(m)) << m << " terms";
    }
}

}  // namespace
}  // namespace morvalen
