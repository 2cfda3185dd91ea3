#include "core/vector/neighbour_policy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace morvalen {
namespace {

float dot(const float* a, const float* b, std::size_t n) {
    float s = 0.0f;
    for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
}

// Unit vectors in the plane at the given angles (degrees), by internal index.
std::vector<float> at_angles(const std::vector<double>& degrees) {
    std::vector<float> v;
    for (double d : degrees) {
        v.push_back(static_cast<float>(std::cos(d * M_PI / 180.0)));
        v.push_back(static_cast<float>(std::sin(d * M_PI / 180.0)));
    }
    return v;
}

TEST(NeighbourPolicy, DiverseKeepsOneCandidatePerDirection) {
    // Element 0 at 0 degrees; candidates 1, 2 close together at 30 and 35 degrees, 3 at -40,
    // 4 at 170.
    const std::vector<float> v = at_angles({0, 30, 35, -40, 170});
    std::vector<HNSWCandidate> sorted;
    for (std::uint32_t id : {1u, 2u, 3u, 4u}) sorted.push_back({1.0f - dot(v.data(), v.data() + 2 * id, 2), id});
    const std::size_t kept = select_diverse(sorted.data(), sorted.size(), 10, v.data(), 2, dot);
    // 2 is nearer to 1 than to element 0: dropped. 3 opens a new direction. 4 is 140 degrees
    // from 1 but 170 from the element, so 1 already covers it: dropped.
    ASSERT_EQ(kept, 2u);
    EXPECT_EQ(sorted[0].id, 1u);
    EXPECT_EQ(sorted[1].id, 3u);
}

TEST(NeighbourPolicy, DiverseStopsAtTheBudgetAndKeepsTheNearestFirst) {
    const std::vector<float> v = at_angles({0, 10, 100, -100, 180});
    std::vector<HNSWCandidate> sorted;
    for (std::uint32_t id : {1u, 2u, 3u, 4u}) sorted.push_back({1.0f - dot(v.data(), v.data() + 2 * id, 2), id});
    // 2 (100 degrees) is nearer to 1 (90 degrees apart) than to element 0 (100): dropped.
    EXPECT_EQ(select_diverse(sorted.data(), sorted.size(), 2, v.data(), 2, dot), 2u);
    EXPECT_EQ(sorted[0].id, 1u);
    EXPECT_EQ(sorted[1].id, 3u);
    EXPECT_EQ(select_diverse(sorted.data(), 0, 2, v.data(), 2, dot), 0u);
}

}  // namespace
}  // namespace morvalen
