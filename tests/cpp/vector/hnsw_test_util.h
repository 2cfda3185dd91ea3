// Data and checks shared by the tests of HNSWIndex: random and clustered vectors, and the
// graph's shape (budgets, distinct ids, reach from the entry point).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "core/vector/hnsw_index.h"

namespace morvalen::test {

using Vec = std::vector<float>;

// count vectors of dim components uniform in [-1, 1).
inline std::vector<Vec> random_vectors(std::size_t count, std::size_t dim, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<Vec> out(count, Vec(dim));
    for (Vec& v : out) {
        for (float& x : v) x = uniform(rng);
    }
    return out;
}

// count vectors around 20 centres (components normal), each spread by spread times a normal
// draw: tight clusters.
inline std::vector<Vec> clustered_vectors(std::size_t count, std::size_t dim, float spread, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<Vec> centres(20, Vec(dim));
    for (Vec& c : centres) {
        for (float& x : c) x = normal(rng);
    }
    std::vector<Vec> out(count, Vec(dim));
    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t d = 0; d < dim; ++d) out[i][d] = centres[i % centres.size()][d] + spread * normal(rng);
    }
    return out;
}

// How many elements a walk along layer-0 links from the entry point reaches.
inline std::size_t reachable_on_layer0(const HNSWIndex& index) {
    if (index.size() == 0) return 0;
    std::vector<std::uint8_t> seen(index.size(), 0);
    std::vector<std::uint32_t> queue{index.entry_point()};
    seen[index.entry_point()] = 1;
    for (std::size_t head = 0; head < queue.size(); ++head) {
        for (const std::uint32_t e : index.neighbours(0, queue[head])) {
            if (!seen[e]) {
                seen[e] = 1;
                queue.push_back(e);
            }
        }
    }
    return queue.size();
}

// Every list within its budget, no self link, no id twice, every id an element.
inline void expect_well_formed(const HNSWIndex& index) {
    for (std::int32_t l = 0; l <= index.max_level(); ++l) {
        const std::uint64_t budget = l == 0 ? index.max_M0() : index.max_M();
        for (std::uint32_t i = 0; i < index.size(); ++i) {
            const auto list = index.neighbours(l, i);
            ASSERT_LE(list.size(), budget);
            std::vector<std::uint32_t> sorted(list.begin(), list.end());
            std::sort(sorted.begin(), sorted.end());
            ASSERT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
            for (std::uint32_t id : list) {
                ASSERT_NE(id, i);
                ASSERT_LT(id, index.size());
            }
        }
    }
}

}  // namespace morvalen::test
