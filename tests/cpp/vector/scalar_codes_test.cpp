#include "core/vector/scalar_codes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "core/simd/distance_kernels.h"
#include "core/simd/vector_math.h"
#include "tests/cpp/vector/hnsw_test_util.h"

namespace morvalen {
namespace {

using test::Vec;

std::vector<float> rows_of(const std::vector<Vec>& vs) {
    std::vector<float> out;
    for (const Vec& v : vs) out.insert(out.end(), v.begin(), v.end());
    return out;
}

std::vector<Vec> unit_vectors(std::size_t count, std::size_t dim, std::uint32_t seed) {
    std::vector<Vec> vs = test::clustered_vectors(count, dim, 0.3f, seed);
    for (Vec& v : vs) {
        float s = 0.0f;
        for (float x : v) s += x * x;
        for (float& x : v) x /= std::sqrt(s);
    }
    return vs;
}

float estimated_dot(const ScalarCodes& codes, const CodeQuery& q, std::uint32_t row) {
    const kernels::KernelSet& k = kernels::kernels_for(kernels::Isa::kScalar);
    return q.offset + q.unit * static_cast<float>(k.code_dot(codes.row(row), q.weights.data(), codes.stride()));
}

TEST(CodeDotKernel, EverySupportedSetMatchesTheScalarSum) {
    const kernels::KernelSet& ref = kernels::kernels_for(kernels::Isa::kScalar);
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> code(0, 255), weight(-32767, 32767);
    for (kernels::Isa isa : {kernels::Isa::kAvx2, kernels::Isa::kAvx512}) {
        if (!kernels::isa_supported(isa)) continue;
        const kernels::KernelSet& k = kernels::kernels_for(isa);
        for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 100u, 800u}) {
            SCOPED_TRACE(n);
            // One element of padding in front makes the data unaligned.
            std::vector<std::uint8_t> c(n + 1);
            std::vector<std::int16_t> w(n + 1);
            for (auto& x : c) x = static_cast<std::uint8_t>(code(rng));
            for (auto& x : w) x = static_cast<std::int16_t>(weight(rng) / 64);  // keeps the sum in range
            EXPECT_EQ(k.code_dot(c.data() + 1, w.data() + 1, n), ref.code_dot(c.data() + 1, w.data() + 1, n));
        }
    }
}

TEST(ScalarCodes, EstimatesTheDotProductWithinTheCodingError) {
    const std::size_t dim = 48;
    const std::vector<Vec> data = unit_vectors(300, dim, 5);
    const std::vector<float> rows = rows_of(data);
    ScalarCodes codes(dim);
    codes.rebuild(rows.data(), data.size());
    ASSERT_EQ(codes.size(), data.size());
    ASSERT_EQ(codes.stride() % 32, 0u);
    CodeQuery q;
    double worst = 0.0;
    for (std::uint32_t i = 0; i < 20; ++i) {
        codes.prepare(data[i].data(), q);
        for (std::uint32_t r = 0; r < data.size(); ++r) {
            const float exact = dot_product(data[i], data[r]);
            worst = std::max(worst, static_cast<double>(std::fabs(estimated_dot(codes, q, r) - exact)));
        }
    }
    // Each component is off by at most half a step (range / 510); with unit vectors the error
    // of the sum stays far below the gaps that decide a neighbour list.
    EXPECT_LT(worst, 0.02);
}

// The ranges depend on the set of vectors alone: codes grown row by row (some rows widening
// the ranges) equal codes made at once, and a removal (fewer rows) makes them again.
TEST(ScalarCodes, CodesDependOnTheSetOfRowsNotOnHowTheyArrived) {
    const std::size_t dim = 20;
    const std::vector<Vec> data = unit_vectors(200, dim, 9);
    const std::vector<float> rows = rows_of(data);
    ScalarCodes grown(dim), whole(dim);
    for (std::uint64_t n = 1; n <= data.size(); n += 7) grown.sync(rows.data(), n);
    grown.sync(rows.data(), data.size());
    whole.rebuild(rows.data(), data.size());
    ASSERT_EQ(grown.size(), whole.size());
    EXPECT_TRUE(std::equal(grown.codes(), grown.codes() + grown.size() * grown.stride(), whole.codes()));

    grown.sync(rows.data(), 50);
    ScalarCodes first50(dim);
    first50.rebuild(rows.data(), 50);
    EXPECT_TRUE(std::equal(grown.codes(), grown.codes() + 50 * grown.stride(), first50.codes()));
    EXPECT_EQ(grown.memory_bytes(), first50.memory_bytes());  // the rows that went are freed

    // A permutation of the rows gives each row the same codes.
    std::vector<Vec> reversed(data.rbegin(), data.rend());
    const std::vector<float> reversed_rows = rows_of(reversed);
    ScalarCodes backwards(dim);
    backwards.rebuild(reversed_rows.data(), reversed.size());
    for (std::uint32_t r = 0; r < data.size(); ++r) {
        const std::uint8_t* a = whole.row(r);
        const std::uint8_t* b = backwards.row(static_cast<std::uint32_t>(data.size() - 1 - r));
        ASSERT_TRUE(std::equal(a, a + whole.stride(), b)) << "row " << r;
    }
}

TEST(ScalarCodes, ConstantComponentsAndEmptySetsAreSafe) {
    ScalarCodes codes(4);
    CodeQuery q;
    const float query[4] = {1.0f, 0.0f, 0.0f, 0.0f};
    codes.prepare(query, q);  // nothing coded: zero weights
    EXPECT_TRUE(std::all_of(q.weights.begin(), q.weights.end(), [](std::int16_t w) { return w == 0; }));
    const std::vector<float> rows = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};  // two equal rows
    codes.rebuild(rows.data(), 2);
    codes.prepare(rows.data(), q);
    EXPECT_NEAR(estimated_dot(codes, q, 1), 1.0f, 0.01f);
    codes.clear();
    EXPECT_EQ(codes.size(), 0u);
    EXPECT_EQ(codes.memory_bytes(), 0u);
}

}  // namespace
}  // namespace morvalen
