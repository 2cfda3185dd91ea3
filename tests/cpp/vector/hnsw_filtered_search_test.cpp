// The filtered searches of HNSWIndex against a brute-force scan of the allowed vectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/base/id_filter.h"
#include "core/simd/distance_kernels.h"
#include "core/vector/hnsw_index.h"
#include "core/vector/hnsw_search_state.h"

namespace morvalen {
namespace {

using Vec = std::vector<float>;
using Hits = std::vector<ScoredHit>;

// count vectors around `clusters` random centres, so that a filter can follow the data.
std::vector<Vec> clustered_vectors(std::size_t count, std::size_t dim, std::size_t clusters,
                                   std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal;
    std::vector<Vec> centres(clusters, Vec(dim));
    for (Vec& c : centres) {
        for (float& x : c) x = 1.5f * normal(rng);
    }
    std::vector<Vec> out(count, Vec(dim));
    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t j = 0; j < dim; ++j) out[i][j] = centres[i % clusters][j] + normal(rng);
    }
    return out;
}

// The k nearest allowed elements by the index's own kernel, nearest first, equal distances
// by element: what the scan must give bit for bit.
Hits brute_force(const HNSWIndex& index, const Vec& query, const IdFilter& allowed, std::size_t k) {
    const kernels::DotFn dot = kernels::best_kernels().dot;
    const std::size_t dim = index.dim();
    Vec q = query;
    const float s = dot(q.data(), q.data(), dim);
    const float inv = 1.0f / std::sqrt(s);
    for (float& x : q) x *= inv;
    std::vector<std::pair<float, std::uint32_t>> all;
    for (std::uint32_t e = 0; e < index.size(); ++e) {
        if (allowed.allows(e)) all.push_back({1.0f - dot(q.data(), index.vector(e).data(), dim), e});
    }
    std::sort(all.begin(), all.end());
    Hits out;
    for (std::size_t i = 0; i < std::min(k, all.size()); ++i) {
        out.push_back({index.label(all[i].second), 1.0f - all[i].first});
    }
    return out;
}

class HNSWFilteredSearch : public ::testing::TestWithParam<NeighbourPolicy> {
protected:
    static constexpr std::size_t kCount = 1500;
    static constexpr std::size_t kDim = 12;
    static constexpr std::size_t kClusters = 6;

    void SetUp() override {
        data_ = clustered_vectors(kCount, kDim, kClusters, 7);
        index_.set_policy(GetParam());
        // Labels differ from element indices, so hits must carry labels.
        for (std::size_t i = 0; i < kCount; ++i) index_.add(static_cast<std::uint32_t>(1000 + i), data_[i]);
    }

    // Filters over elements: everything, random shares, one cluster, a handful, one
    // element, nothing.
    std::vector<std::pair<std::string, IdFilter>> filters() const {
        std::vector<std::pair<std::string, IdFilter>> out;
        std::mt19937 rng(11);
        out.emplace_back("all", IdFilter::all(kCount));
        for (const double share : {0.5, 0.1, 0.01}) {
            IdFilter f(kCount);
            std::bernoulli_distribution pick(share);
            for (std::uint64_t e = 0; e < kCount; ++e) {
                if (pick(rng)) f.allow(e);
            }
            out.emplace_back("random " + std::to_string(share), std::move(f));
        }
        IdFilter cluster(kCount);
        for (std::uint64_t e = 2; e < kCount; e += kClusters) cluster.allow(e);
        out.emplace_back("one cluster", std::move(cluster));
        IdFilter few(kCount);
        for (const std::uint64_t e : {5u, 700u, 1499u}) few.allow(e);
        out.emplace_back("three elements", std::move(few));
        IdFilter one(kCount);
        one.allow(42);
        out.emplace_back("one element", std::move(one));
        out.emplace_back("nothing", IdFilter(kCount));
        return out;
    }

    std::vector<Vec> data_;
    HNSWIndex index_{kDim, 12, 100, 0};
};

TEST_P(HNSWFilteredSearch, ScanIsTheBruteForceScanBitForBit) {
    HNSWSearchState state;
    const std::vector<Vec> queries = clustered_vectors(20, kDim, kClusters, 99);
    for (const auto& [name, filter] : filters()) {
        SCOPED_TRACE(name);
        for (const Vec& q : queries) {
            const Hits hits = index_.search_filtered(q, 10, 50, state, filter, FilterPlan::kScan);
            const Hits expected = brute_force(index_, q, filter, 10);
            ASSERT_EQ(hits.size(), expected.size());
            for (std::size_t i = 0; i < hits.size(); ++i) {
                EXPECT_EQ(hits[i].first, expected[i].first) << i;
                EXPECT_EQ(std::bit_cast<std::uint32_t>(hits[i].second),
                          std::bit_cast<std::uint32_t>(expected[i].second)) << i;
            }
        }
    }
}

// Every plan returns only allowed elements, min(k, allowed) of them, and the walk (forced or
// chosen) finds nearly all of the true nearest even when the query lies in another cluster
// than every allowed element (it steps through the elements it may not return) or when only
// three or one are allowed.
TEST_P(HNSWFilteredSearch, EveryPlanReturnsAllowedHitsWithHighRecall) {
    HNSWSearchState state;
    const std::vector<Vec> queries = clustered_vectors(40, kDim, kClusters, 123);
    for (const auto& [name, filter] : filters()) {
        for (const FilterPlan plan : {FilterPlan::kAuto, FilterPlan::kGraph}) {
            SCOPED_TRACE(name + (plan == FilterPlan::kAuto ? " auto" : " graph"));
            std::size_t found = 0;
            std::size_t wanted = 0;
            for (const Vec& q : queries) {
                const Hits hits = index_.search_filtered(q, 10, 80, state, filter, plan);
                const Hits expected = brute_force(index_, q, filter, 10);
                ASSERT_EQ(hits.size(), expected.size());
                std::set<std::uint32_t> truth;
                for (const auto& h : expected) truth.insert(h.first);
                for (const auto& h : hits) {
                    ASSERT_TRUE(filter.allows(h.first - 1000)) << h.first;
                    found += truth.count(h.first);
                }
                wanted += expected.size();
                EXPECT_TRUE(std::is_sorted(hits.begin(), hits.end(),
                                           [](const ScoredHit& a, const ScoredHit& b) { return a.second > b.second; }));
            }
            // The recall floor holds for the diverse graph; the closest-first graph misses it on
            // clustered data even without a filter, so there only the checks above apply.
            if (wanted > 0 && GetParam() == NeighbourPolicy::kDiverse) {
                EXPECT_GE(static_cast<double>(found) / wanted, 0.95);
            }
        }
    }
}

TEST_P(HNSWFilteredSearch, UsedPlanFollowsTheAllowedCount) {
    HNSWSearchState state;
    const Vec q = data_[3];
    FilterPlan used = FilterPlan::kAuto;
    index_.search_filtered(q, 10, 50, state, IdFilter::all(kCount), FilterPlan::kAuto, nullptr, &used);
    EXPECT_EQ(used, FilterPlan::kGraph);
    IdFilter few(kCount);
    for (std::uint64_t e = 0; e < 40; ++e) few.allow(e * 7);
    index_.search_filtered(q, 10, 50, state, few, FilterPlan::kAuto, nullptr, &used);
    EXPECT_EQ(used, FilterPlan::kScan);
    index_.search_filtered(q, 10, 50, state, few, FilterPlan::kGraph, nullptr, &used);
    EXPECT_EQ(used, FilterPlan::kGraph);  // forced: the walk runs to its end
}

// A filter allowing one cluster and queries from the others, with a pool so small that the
// planner walks: the walk finds almost nothing allowed near the query and hands over to the
// scan, whose answer is exact.
TEST_P(HNSWFilteredSearch, WalkAstrayHandsOverToTheExactScan) {
    HNSWSearchState state;
    IdFilter cluster(kCount);
    for (std::uint64_t e = 2; e < kCount; e += kClusters) cluster.allow(e);
    ASSERT_EQ(HNSWIndex::choose_plan(cluster.count(), kCount, 1, index_.max_M0()), FilterPlan::kGraph);
    std::size_t handed_over = 0;
    for (std::size_t i = 0; i < 60; ++i) {
        if (i % kClusters == 2) continue;  // a query from another cluster than the allowed one
        FilterPlan used = FilterPlan::kAuto;
        const Hits hits = index_.search_filtered(data_[i], 1, 1, state, cluster, FilterPlan::kAuto, nullptr, &used);
        ASSERT_EQ(hits.size(), 1u);
        EXPECT_TRUE(cluster.allows(hits[0].first - 1000));
        if (used == FilterPlan::kScan) {
            ++handed_over;
            EXPECT_EQ(hits, brute_force(index_, data_[i], cluster, 1));
        }
    }
    EXPECT_GT(handed_over, 0u);
}

// Elements share directions (40 directions, 4 copies each, interleaved, labels 500 +
// element; few copies next to M, so that lists reach beyond a direction's copies and every
// element is found with a pool of all of them): equal distances come in label order, and with a pool of every element the k kept are the first k by
// (distance, label), whether the search walks the graph, walks it under a filter of
// everything, or scans. That is the order the shards of a sharded engine merge their hits in.
TEST_P(HNSWFilteredSearch, EqualDistancesComeInIdOrder) {
    constexpr std::size_t kDirections = 40, kCopies = 4, kCount = kDirections * kCopies;
    const std::vector<Vec> directions = clustered_vectors(kDirections, kDim, kDirections, 5);
    HNSWIndex index(kDim, 16, 100, 0);
    index.set_policy(GetParam());
    for (std::size_t i = 0; i < kCount; ++i) index.add(static_cast<std::uint32_t>(500 + i), directions[i % kDirections]);
    const IdFilter all = IdFilter::all(kCount);
    HNSWSearchState state;
    for (const Vec& q : clustered_vectors(10, kDim, kDirections, 77)) {
        // by (distance, element), elements in label order: what every search must return
        Hits want = brute_force(index, q, all, kCount);
        std::sort(want.begin(), want.end(), best_first);
        for (const std::size_t k : {7u, 30u}) {
            const Hits expected(want.begin(), want.begin() + k);
            EXPECT_EQ(index.search(q, k, kCount), expected) << "k " << k;
            EXPECT_EQ(index.search_filtered(q, k, kCount, state, all, FilterPlan::kGraph), expected) << "k " << k;
            EXPECT_EQ(index.search_filtered(q, k, kCount, state, all, FilterPlan::kScan), expected) << "k " << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Policies, HNSWFilteredSearch,
                         ::testing::Values(NeighbourPolicy::kClosest, NeighbourPolicy::kDiverse));

TEST(HNSWIndex, ChoosePlanScansWhenTheScanIsNotDearer) {
    struct Case {
        std::uint64_t allowed, elements, ef, max_m0;
        FilterPlan plan;
    };
    const Case cases[] = {
        {0, 1000, 50, 32, FilterPlan::kScan},
        {50, 60000, 50, 32, FilterPlan::kScan},       // no more than the pool
        {9797, 60000, 50, 32, FilterPlan::kScan},     // 9797^2 <= 50 * 32 * 60000
        {9798, 60000, 50, 32, FilterPlan::kGraph},
        {30000, 60000, 50, 32, FilterPlan::kGraph},
        {900, 1000, 50, 32, FilterPlan::kScan},       // a small index is always scanned
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HNSWIndex::choose_plan(c.allowed, c.elements, c.ef, c.max_m0), c.plan) << c.allowed;
    }
}

}  // namespace
}  // namespace morvalen
