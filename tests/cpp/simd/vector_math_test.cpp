/*
 * Tests the vector math at two levels: the kernel sets chosen by instruction set, and the public
 * functions that take whole vectors. The scalar set is first checked against sums worked out by
 * hand, and serves as the reference that the AVX2 and AVX-512 sets must equal bit for bit. The
 * public functions are checked for known values, the range of the cosine, error messages and the
 * search for non-finite values.
 */
#include "core/simd/vector_math.h"

#include <gtest/gtest.h>

#include <limits>

#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/simd/distance_kernels.h"

namespace morvalen {
namespace {

using Vec = std::vector<float>;
using kernels::Isa;

// Whole numbers in [-8, 8]: every product and partial sum of up to 70 of them is exact in
// a float, so any summation order must give the same bits.
Vec small_whole_numbers(std::size_t n, std::mt19937& rng) {
    // The largest term is a squared difference of 16 * 16 = 256, so 70 terms reach at most 17920,
    // far below 2^24, up to which a float holds every whole number. Widening the range or the
    // lengths must keep that bound, or the exact comparisons may fail on rounding alone.
    std::uniform_int_distribution<int> pick(-8, 8);
    Vec v(n);
    for (float& x : v) x = static_cast<float>(pick(rng));
    return v;
}

TEST(VectorMathKernels, EverySupportedSetMatchesTheScalarReferenceExactly) {
    const kernels::KernelSet& ref = kernels::kernels_for(Isa::kScalar);
    std::mt19937 rng(7);
    int sets_checked = 0;
    for (Isa isa : {Isa::kAvx2, Isa::kAvx512}) {
        // kernels_for throws for a set this CPU lacks, so support is asked first.
        if (!kernels::isa_supported(isa)) continue;
        ++sets_checked;
        const kernels::KernelSet& k = kernels::kernels_for(isa);
        SCOPED_TRACE(k.name);
        // Lengths from 0 to 70 cover empty input, inputs shorter than one 8- or 16-float register,
        // and every remainder after whole registers.
        for (std::size_t n = 0; n <= 70; ++n) {
            SCOPED_TRACE(n);
            // One float of padding in front makes the data unaligned for every n.
            Vec a = small_whole_numbers(n + 1, rng), b = small_whole_numbers(n + 1, rng);
            const float* pa = a.data() + 1;
            const float* pb = b.data() + 1;
            EXPECT_EQ(k.dot(pa, pb, n), ref.dot(pa, pb, n));
            EXPECT_EQ(k.l2_sq(pa, pb, n), ref.l2_sq(pa, pb, n));
            const kernels::DotNorms got = k.dot_norms(pa, pb, n), want = ref.dot_norms(pa, pb, n);
            EXPECT_EQ(got.ab, want.ab);
            EXPECT_EQ(got.aa, want.aa);
            EXPECT_EQ(got.bb, want.bb);
            // Ties the two reference kernels together: the dot product must not depend on which of
            // them computes it.
            EXPECT_EQ(want.ab, ref.dot(pa, pb, n));
        }
    }
    // Reports a skip, so that a run that compared nothing does not look like a pass.
    if (sets_checked == 0) GTEST_SKIP() << "this CPU runs the scalar kernels only";
}

TEST(VectorMathKernels, ScalarReferenceSumsExactly) {
    const kernels::KernelSet& ref = kernels::kernels_for(Isa::kScalar);
    const Vec a{1, 2, 3, 4, 5, 6, 7}, b{7, 6, 5, 4, 3, 2, 1};
    // 7 + 12 + 15 + 16 + 15 + 12 + 7 = 84. The differences 6, 4, 2, 0, -2, -4, -6 square and sum
    // to 112, and the squares of 1 to 7 sum to 140.
    EXPECT_EQ(ref.dot(a.data(), b.data(), 7), 84.0f);
    EXPECT_EQ(ref.l2_sq(a.data(), b.data(), 7), 112.0f);
    EXPECT_EQ(ref.dot_norms(a.data(), b.data(), 7).aa, 140.0f);
    EXPECT_EQ(ref.dot(a.data(), b.data(), 0), 0.0f);
}

TEST(VectorMathKernels, BestSetIsSupportedAndUnsupportedSetsAreRefused) {
    EXPECT_TRUE(kernels::isa_supported(kernels::best_kernels().isa));
    for (Isa isa : {Isa::kAvx2, Isa::kAvx512}) {
        if (!kernels::isa_supported(isa)) EXPECT_THROW(kernels::kernels_for(isa), std::invalid_argument);
    }
}

TEST(VectorMath, KnownValues) {
    EXPECT_EQ(dot_product({1, 2, 3}, {4, 5, 6}), 32.0f);
    EXPECT_EQ(l2_distance_sq({1, 2}, {4, 6}), 25.0f);
    const struct {
        Vec a, b;
        float cosine;
    } cases[] = {
        {{1, 0}, {2, 0}, 1.0f},     {{1, 0}, {-3, 0}, -1.0f}, {{1, 0}, {0, 1}, 0.0f},
        {{1e-11f, 0}, {1, 0}, 0.0f},  // |a|^2 |b|^2 = 1e-22 is below 1e-20
        {{1e-9f, 0}, {1, 0}, 1.0f},   {{0, 0, 0}, {1, 2, 3}, 0.0f},
        {{3, 4}, {4, 3}, 0.96f},
    };
    // The row {3, 4}, {4, 3} gives 24 / (5 * 5) = 0.96. With 1e-9 the product of squared norms is
    // 1e-18, above the 1e-20 limit, so the cosine is still 1.
    for (const auto& c : cases) EXPECT_NEAR(cosine_similarity(c.a, c.b), c.cosine, 1e-6f);
    // Exact this time: the tolerance above would also accept a tiny nonzero result such as 1e-11.
    EXPECT_EQ(cosine_similarity({1e-11f, 0}, {1, 0}), 0.0f);
    EXPECT_EQ(dot_product({0, 0, 0}, {1, 2, 3}), 0.0f);
    EXPECT_EQ(l2_distance_sq({0, 0, 0}, {1, 2, 3}), 14.0f);
}

// Rounding can push the quotient for parallel vectors slightly past 1, so a vector is compared
// with itself and with its negation. A NaN result would fail both checks too.
TEST(VectorMath, CosineNeverLeavesMinusOneToOne) {
    std::mt19937 rng(11);
    std::normal_distribution<float> gauss;
    for (int trial = 0; trial < 500; ++trial) {
        // Lengths cycle through 1 to 67.
        Vec a(1 + trial % 67);
        for (float& x : a) x = gauss(rng) * 1e3f;
        Vec neg(a);
        for (float& x : neg) x = -x;
        EXPECT_LE(cosine_similarity(a, a), 1.0f);
        EXPECT_GE(cosine_similarity(a, neg), -1.0f);
    }
}

TEST(VectorMath, ArgumentErrorsNameTheFunction) {
    using Fn = std::function<float(const Vec&, const Vec&)>;
    const struct {
        const char* name;
        Fn fn;
    } functions[] = {{"dot_product", dot_product},
                     {"cosine_similarity", cosine_similarity},
                     {"l2_distance_sq", l2_distance_sq}};
    // Emptiness is tested before size: {} against {1} differs in length too, yet must report the
    // empty vector.
    const struct {
        Vec a, b;
        std::string suffix;
    } cases[] = {
        {{}, {1}, ": vectors must not be empty."},
        {{1}, {}, ": vectors must not be empty."},
        {{}, {}, ": vectors must not be empty."},
        {{1, 2, 3}, {1, 2}, ": size mismatch \xE2\x80\x94 a.size()=3 b.size()=2."},
        {{1}, {1, 2}, ": size mismatch \xE2\x80\x94 a.size()=1 b.size()=2."},
    };
    for (const auto& f : functions) {
        for (const auto& c : cases) {
            try {
                f.fn(c.a, c.b);
                // Reached only when the call did not throw.
                ADD_FAILURE() << f.name << " accepted bad arguments";
            } catch (const std::invalid_argument& e) {
                EXPECT_EQ(std::string(e.what()), f.name + c.suffix);
            }
        }
    }
}

}  // namespace
// The result is an index, or the size when every value is finite, so an empty vector gives 0. The
// largest float, the smallest denormal and -0.0 count as finite, and {1, -inf, nan} gives 1
// because the earliest position wins whichever kind it is.
TEST(VectorMath, FirstNonFiniteFindsTheFirstNanOrInfinity) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float big = std::numeric_limits<float>::max();
    const float tiny = std::numeric_limits<float>::denorm_min();
    const struct {
        std::vector<float> v;
        std::size_t expected;
    } cases[] = {
        {{}, 0}, {{1, -2, big, -big, tiny, 0, -0.0f}, 7}, {{nan, 1}, 0},
        {{1, 2, inf}, 2}, {{1, -inf, nan}, 1}, {std::vector<float>(100, 1.0f), 100},
    };
    for (const auto& c : cases) EXPECT_EQ(first_non_finite(c.v), c.expected);
}

}  // namespace morvalen
