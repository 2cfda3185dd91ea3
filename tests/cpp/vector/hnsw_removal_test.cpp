#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include "core/simd/vector_math.h"
#include "core/vector/hnsw_index.h"
#include "tests/cpp/test_util.h"
#include "tests/cpp/vector/hnsw_test_util.h"

namespace morvalen {
namespace {

using test::Vec;

HNSWIndex build(const std::vector<Vec>& data, NeighbourPolicy policy, std::uint64_t M = 6) {
    HNSWIndex index(data[0].size(), M, 60, 0);
    index.set_policy(policy);
    for (std::uint32_t i = 0; i < data.size(); ++i) index.add(i, data[i]);
    return index;
}

// Internal indices of the elements whose labels are in ids (labels equal row numbers here,
// and internal indices follow them, but after a removal they no longer match).
std::vector<std::uint32_t> elements_labelled(const HNSWIndex& index, const std::set<std::uint32_t>& ids) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t e = 0; e < index.size(); ++e) {
        if (ids.count(index.label(e))) out.push_back(e);
    }
    return out;
}

// Recall@10 of searches against an exact scan of the elements whose labels are live.
double recall_on_survivors(const HNSWIndex& index, const std::vector<Vec>& data,
                           const std::set<std::uint32_t>& live, const std::vector<Vec>& queries) {
    std::size_t found = 0, wanted = 0;
    for (const Vec& q : queries) {
        std::vector<std::pair<float, std::uint32_t>> exact;
        for (const std::uint32_t id : live) exact.emplace_back(-cosine_similarity(q, data[id]), id);
        const std::size_t k = std::min<std::size_t>(10, exact.size());
        std::partial_sort(exact.begin(), exact.begin() + k, exact.end());
        const auto hits = index.search(q, 10, 60);
        for (const auto& h : hits) EXPECT_TRUE(live.count(h.first)) << "removed id " << h.first << " returned";
        EXPECT_EQ(hits.size(), k);
        for (std::size_t j = 0; j < k; ++j) {
            for (const auto& h : hits) found += h.first == exact[j].second;
        }
        wanted += k;
    }
    return wanted == 0 ? 1.0 : static_cast<double>(found) / static_cast<double>(wanted);
}

struct RemovalCase {
    const char* name;
    std::set<std::uint32_t> removed;
};

// Random thirds and halves, a whole cluster (every element near one centre), the entry
// point and everything above layer 0, and all but one element.
std::vector<RemovalCase> removal_cases(const HNSWIndex& index, std::size_t n) {
    std::mt19937 rng(7);
    std::vector<std::uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<RemovalCase> cases;
    cases.push_back({"random third", std::set<std::uint32_t>(order.begin(), order.begin() + n / 3)});
    cases.push_back({"random half", std::set<std::uint32_t>(order.begin(), order.begin() + n / 2)});
    std::set<std::uint32_t> cluster;
    for (std::uint32_t i = 0; i < n; i += 20) cluster.insert(i);  // clustered_vectors: i % 20
    for (std::uint32_t i = 3; i < n; i += 20) cluster.insert(i);
    cases.push_back({"two clusters", cluster});
    std::set<std::uint32_t> upper{index.label(index.entry_point())};
    for (std::uint32_t e = 0; e < index.size(); ++e) {
        if (index.max_level() > 0 && !index.neighbours(1, e).empty()) upper.insert(index.label(e));
    }
    cases.push_back({"entry point and upper layers", upper});
    cases.push_back({"all but one", std::set<std::uint32_t>(order.begin() + 1, order.end())});
    return cases;
}

// A fresh index of the live rows, labelled by row.
HNSWIndex build_of(const std::vector<Vec>& data, const std::set<std::uint32_t>& live, NeighbourPolicy policy) {
    HNSWIndex index(data[0].size(), 6, 60, 0);
    index.set_policy(policy);
    for (const std::uint32_t id : live) index.add(id, data[id]);
    return index;
}

// After each removal: the survivors keep their order and labels, lists are well formed,
// every survivor is reachable from the entry point, searches return only survivors and find
// the true nearest ones about as well as a fresh build of the survivors; and the index goes
// on growing.
TEST(HNSWRemoval, SurvivorsStayReachableAndFoundUnderBothPolicies) {
    const std::size_t n = 1200;
    const std::vector<Vec> data = test::clustered_vectors(n, 8, 0.3f, 11);
    const std::vector<Vec> queries = test::random_vectors(40, 8, 12);
    for (NeighbourPolicy policy : {NeighbourPolicy::kClosest, NeighbourPolicy::kDiverse}) {
        const HNSWIndex original = build(data, policy);
        for (const RemovalCase& c : removal_cases(original, n)) {
            SCOPED_TRACE(testing::Message() << c.name << (policy == NeighbourPolicy::kDiverse ? " diverse" : " closest"));
            HNSWIndex index = build(data, policy);
            index.remove(elements_labelled(index, c.removed));
            std::set<std::uint32_t> live;
            for (std::uint32_t i = 0; i < n; ++i) {
                if (!c.removed.count(i)) live.insert(i);
            }
            ASSERT_EQ(index.size(), live.size());
            std::uint32_t e = 0;
            for (const std::uint32_t id : live) {
                ASSERT_EQ(index.label(e), id);
                ASSERT_EQ(std::vector<float>(index.vector(e).begin(), index.vector(e).end()),
                          std::vector<float>(original.vector(id).begin(), original.vector(id).end()));
                ++e;
            }
            test::expect_well_formed(index);
            EXPECT_EQ(test::reachable_on_layer0(index), index.size());
            const double fresh = recall_on_survivors(build_of(data, live, policy), data, live, queries);
            EXPECT_GE(recall_on_survivors(index, data, live, queries), fresh - 0.05);

            for (std::uint32_t i = 0; i < 200; ++i) {
                const std::uint32_t id = static_cast<std::uint32_t>(n + i);
                index.add(id, data[i]);
                live.insert(id);
            }
            std::vector<Vec> grown = data;
            grown.insert(grown.end(), data.begin(), data.begin() + 200);
            test::expect_well_formed(index);
            if (policy == NeighbourPolicy::kDiverse) EXPECT_EQ(test::reachable_on_layer0(index), index.size());
            EXPECT_GE(recall_on_survivors(index, grown, live, queries), fresh - 0.05);
        }
    }
}

TEST(HNSWRemoval, RemovingEverythingLeavesAnEmptyIndexThatGrowsAgain) {
    const std::vector<Vec> data = test::random_vectors(300, 6, 3);
    HNSWIndex index = build(data, NeighbourPolicy::kDiverse);
    std::vector<std::uint32_t> all(index.size());
    std::iota(all.begin(), all.end(), 0u);
    index.remove(all);
    EXPECT_EQ(index.size(), 0u);
    EXPECT_EQ(index.max_level(), -1);
    EXPECT_TRUE(index.search(data[0], 5, 10).empty());
    HNSWIndex fresh(6, 6, 60, 0);
    EXPECT_EQ(test::saved_bytes(index).size(), test::saved_bytes(fresh).size());
    index.add(7, data[0]);
    const auto hits = index.search(data[0], 5, 10);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].first, 7u);
}

// A bad index throws before anything changes; duplicates and an empty list are fine; the
// section of an index after removal loads back with the same searches.
TEST(HNSWRemoval, BadIndicesChangeNothingAndTheSectionRoundTrips) {
    const std::vector<Vec> data = test::random_vectors(400, 6, 4);
    HNSWIndex index = build(data, NeighbourPolicy::kClosest);
    const std::string before = test::saved_bytes(index);
    const std::vector<std::uint32_t> bad{3, 400};
    EXPECT_THROW(index.remove(bad), std::out_of_range);
    index.remove({});
    EXPECT_EQ(test::saved_bytes(index), before);
    const std::vector<std::uint32_t> twice{5, 5, 9, 5};
    index.remove(twice);
    EXPECT_EQ(index.size(), 398u);
    HNSWIndex loaded(6, 6, 60, 0);
    test::load_bytes(loaded, test::saved_bytes(index));
    for (std::size_t q = 0; q < 20; ++q) EXPECT_EQ(loaded.search(data[q], 10, 40), index.search(data[q], 10, 40));
}

}  // namespace
}  // namespace morvalen
