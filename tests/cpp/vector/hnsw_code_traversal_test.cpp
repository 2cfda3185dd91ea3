// Searches that walk the graph on 8-bit codes (Traversal::kScalarCodes).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "core/base/id_filter.h"
#include "core/simd/vector_math.h"
#include "core/vector/hnsw_index.h"
#include "core/vector/hnsw_search_state.h"
#include "tests/cpp/test_util.h"
#include "tests/cpp/vector/hnsw_test_util.h"

namespace morvalen {
namespace {

using test::Vec;

constexpr std::size_t kDim = 24;

HNSWIndex build(const std::vector<Vec>& data, Traversal traversal) {
    HNSWIndex index(kDim, 8, 80, 0);
    index.set_policy(NeighbourPolicy::kDiverse);
    index.set_traversal(traversal);
    for (std::uint32_t i = 0; i < data.size(); ++i) index.add(i, data[i]);
    return index;
}

// The labels of the k nearest stored vectors by exact cosine.
std::vector<std::uint32_t> exact_top(const std::vector<Vec>& data, const Vec& q, std::size_t k) {
    std::vector<std::uint32_t> order(data.size());
    std::iota(order.begin(), order.end(), 0u);
    std::vector<float> sim(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) sim[i] = cosine_similarity(q, data[i]);
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), order.end(),
                      [&](std::uint32_t a, std::uint32_t b) { return sim[a] > sim[b]; });
    order.resize(k);
    return order;
}

std::vector<std::vector<ScoredHit>> search_all(const HNSWIndex& index, const std::vector<Vec>& queries,
                                               std::uint64_t ef) {
    std::vector<std::vector<ScoredHit>> out;
    for (const Vec& q : queries) out.push_back(index.search(q, 10, ef));
    return out;
}

// Every hit's similarity is the float index's own measure of that element (exact), hits are
// best first, and recall on clustered data stays close to the float walk's.
TEST(HNSWCodeTraversal, HitsCarryExactSimilaritiesAndRecallHolds) {
    const std::vector<Vec> data = test::clustered_vectors(1500, kDim, 0.4f, 21);
    const std::vector<Vec> queries = test::clustered_vectors(60, kDim, 0.4f, 22);
    const HNSWIndex codes = build(data, Traversal::kScalarCodes);
    const HNSWIndex floats = build(data, Traversal::kFloat);
    std::size_t found_codes = 0, found_floats = 0;
    for (const Vec& q : queries) {
        const std::vector<std::uint32_t> truth = exact_top(data, q, 10);
        const std::vector<ScoredHit> hits = codes.search(q, 10, 40);
        ASSERT_EQ(hits.size(), 10u);
        // A float-traversal search with a pool of every element measures exactly.
        const std::vector<ScoredHit> all = floats.search(q, data.size(), data.size());
        for (std::size_t j = 0; j < hits.size(); ++j) {
            if (j > 0) EXPECT_GE(hits[j - 1].second, hits[j].second);
            const auto same = std::find_if(all.begin(), all.end(),
                                           [&](const ScoredHit& h) { return h.first == hits[j].first; });
            ASSERT_NE(same, all.end());
            EXPECT_EQ(same->second, hits[j].second);
            found_codes += std::count(truth.begin(), truth.end(), hits[j].first);
        }
        for (const ScoredHit& h : floats.search(q, 10, 40)) found_floats += std::count(truth.begin(), truth.end(), h.first);
    }
    const double total = 10.0 * static_cast<double>(queries.size());
    EXPECT_GE(found_codes / total, found_floats / total - 0.03);
    EXPECT_GE(found_codes / total, 0.9);
}

// A filtered walk on codes returns allowed elements only, with the similarities of an exact
// scan of them, and finds nearly all of the true nearest allowed elements.
TEST(HNSWCodeTraversal, FilteredWalkIsExactOnItsHitsAndKeepsRecall) {
    const std::vector<Vec> data = test::clustered_vectors(1500, kDim, 0.4f, 21);
    const std::vector<Vec> queries = test::clustered_vectors(40, kDim, 0.4f, 23);
    const HNSWIndex codes = build(data, Traversal::kScalarCodes);
    IdFilter allowed(data.size());
    for (std::uint64_t e = 0; e < data.size(); e += 7) allowed.allow(e);
    HNSWSearchState state;
    std::size_t found = 0;
    for (const Vec& q : queries) {
        FilterPlan used = FilterPlan::kAuto;
        const std::vector<ScoredHit> hits = codes.search_filtered(q, 10, 40, state, allowed, FilterPlan::kGraph,
                                                                  nullptr, &used);
        EXPECT_EQ(used, FilterPlan::kGraph);
        const std::vector<ScoredHit> exact = codes.search_filtered(q, data.size(), 1, state, allowed,
                                                                   FilterPlan::kScan);
        ASSERT_EQ(hits.size(), 10u);
        for (std::size_t j = 0; j < hits.size(); ++j) {
            ASSERT_TRUE(allowed.allows(hits[j].first));
            if (j > 0) EXPECT_GE(hits[j - 1].second, hits[j].second);
            const auto same = std::find_if(exact.begin(), exact.end(),
                                           [&](const ScoredHit& h) { return h.first == hits[j].first; });
            ASSERT_NE(same, exact.end());
            EXPECT_EQ(same->second, hits[j].second);
            for (std::size_t t = 0; t < 10; ++t) found += exact[t].first == hits[j].first;
        }
    }
    EXPECT_GE(static_cast<double>(found) / (10.0 * static_cast<double>(queries.size())), 0.9);
}

// The graph does not depend on the traversal, and the codes follow every change: after
// removals and more inserts, and after a save and load, the searches equal those of an
// index switched to codes only then.
TEST(HNSWCodeTraversal, CodesFollowInsertsRemovalsAndLoads) {
    const std::vector<Vec> data = test::clustered_vectors(900, kDim, 0.4f, 31);
    const std::vector<Vec> queries = test::clustered_vectors(30, kDim, 0.4f, 32);
    HNSWIndex codes = build(std::vector<Vec>(data.begin(), data.begin() + 600), Traversal::kScalarCodes);
    HNSWIndex floats = build(std::vector<Vec>(data.begin(), data.begin() + 600), Traversal::kFloat);
    std::vector<std::uint32_t> gone(150);
    std::iota(gone.begin(), gone.end(), 100u);
    codes.remove(gone);
    floats.remove(gone);
    for (std::uint32_t i = 600; i < data.size(); ++i) {
        codes.add(i, data[i]);
        floats.add(i, data[i]);
    }
    for (std::uint32_t e = 0; e < codes.size(); ++e) {
        ASSERT_TRUE(std::ranges::equal(codes.neighbours(0, e), floats.neighbours(0, e)));
    }
    floats.set_traversal(Traversal::kScalarCodes);
    const auto want = search_all(floats, queries, 30);
    EXPECT_EQ(search_all(codes, queries, 30), want);

    HNSWIndex loaded(1, 2, 0, 0);
    loaded.set_traversal(Traversal::kScalarCodes);
    test::load_bytes(loaded, test::saved_bytes(codes));
    EXPECT_EQ(search_all(loaded, queries, 30), want);
    EXPECT_GT(loaded.code_bytes(), loaded.size() * kDim);

    loaded.set_traversal(Traversal::kFloat);
    EXPECT_EQ(loaded.code_bytes(), 0u);
}

// The batch path (descent paths, then the layer-0 search from each path's end) gives what
// the one-call search gives.
TEST(HNSWCodeTraversal, SearchFromTheDescentPathEqualsSearch) {
    const std::vector<Vec> data = test::clustered_vectors(800, kDim, 0.4f, 41);
    const HNSWIndex index = build(data, Traversal::kScalarCodes);
    ASSERT_GT(index.max_level(), 0);
    HNSWSearchState state;
    std::vector<std::uint32_t> path(static_cast<std::size_t>(index.max_level()));
    for (const Vec& q : test::clustered_vectors(20, kDim, 0.4f, 42)) {
        index.descent_path(q, state, path.data());
        EXPECT_EQ(index.search_from(q, 10, 30, state, path.back()), index.search(q, 10, 30));
    }
}

}  // namespace
}  // namespace morvalen
