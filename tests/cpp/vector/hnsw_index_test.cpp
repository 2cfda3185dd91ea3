/*
 * Checks the index in three ways: its graph against one built by a plain reference implementation,
 * its hits against exact scans, and its saved bytes against sections written by hand or by another
 * build. The saved bytes serve as the identity of an index throughout, since two builds with the
 * same vectors, labels and links compare equal as strings, and an unchanged string after a failed
 * call shows that nothing moved. Most helpers label elements by their position in the input, so
 * that a hit's label can be looked up in the data directly. Element levels come from a generator
 * with a fixed seed, which is why exact element numbers and byte-for-byte equality can be
 * expected.
 */
#include "core/vector/hnsw_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/simd/distance_kernels.h"
#include "core/base/thread_pool.h"
#include "core/simd/vector_math.h"
#include "tests/cpp/test_util.h"
#include "tests/cpp/vector/hnsw_test_util.h"

namespace morvalen {
namespace {

using test::le_u32;
using test::le_u64;
using test::random_vectors;
using test::clustered_vectors;
using test::reachable_on_layer0;
using test::expect_well_formed;
using Vec = std::vector<float>;
using Hits = std::vector<ScoredHit>;

// Writes the bit pattern and not a rounded text form, so an expected section must match the stored
// float exactly.
std::string f32(float v) { return le_u32(std::bit_cast<std::uint32_t>(v)); }
std::string f64(double v) { return le_u64(std::bit_cast<std::uint64_t>(v)); }

// count vectors with components in {-2, ..., 2}: many exact duplicates, zero vectors and
// equal distances.
std::vector<Vec> tied_vectors(std::size_t count, std::size_t dim, std::uint32_t seed) {
    // Repeats are certain at the sizes used here: four components give 5^4 = 625 different vectors
    // for 1500 or 700 draws, and two components give 25 for 1000.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> pick(-2, 2);
    std::vector<Vec> out(count, Vec(dim));
    for (Vec& v : out) {
        for (float& x : v) x = static_cast<float>(pick(rng));
    }
    return out;
}

// Labels are the positions in data, which lets callers compare a hit's label with an index into
// data. Empty data gives an index of dimension 0 with no elements.
HNSWIndex build(const std::vector<Vec>& data, std::uint64_t M, std::uint64_t ef_construction) {
    HNSWIndex index(data.empty() ? 0 : data[0].size(), M, ef_construction, 0);
    for (std::size_t i = 0; i < data.size(); ++i) index.add(static_cast<std::uint32_t>(i), data[i]);
    return index;
}

// Gives 0 for an empty index. Tests use it to see whether a list reached its budget, or grew past
// its first record.
std::size_t longest_list(const HNSWIndex& index, std::int32_t layer) {
    std::size_t longest = 0;
    for (std::uint32_t i = 0; i < index.size(); ++i) {
        longest = std::max(longest, index.neighbours(layer, i).size());
    }
    return longest;
}

// The graph built step by step as the rules read, with none of the index's shortcuts:
// a fresh visited array per layer search, a list per element on every layer, an
// append-then-prune, and the pool-of-one searches run as full layer searches. Heaps and
// sorts compare distances alone, as the index does; a search's hits come by reported
// distance, then by label.
class ReferenceHnsw {
public:
    // M must be at least 2, because ln(1) = 0 would make the multiplier a division by zero. For M
    // 4 the multiplier is 1 / ln 4, about 0.721. The seed and the dot kernel have to agree with
    // those of the index, or levels and the last bits of distances would differ and the exact
    // comparisons would fail.
    ReferenceHnsw(std::size_t dim, std::uint64_t M, std::uint64_t ef_construction)
        : dim_(dim), max_M_(M), max_M0_(2 * M), ef_construction_(ef_construction),
          level_mult_(1.0 / std::log(static_cast<double>(M))), rng_(100),
          dot_(kernels::best_kernels().dot) {}

    // Searches down from the entry point with a pool of one to just above the new element's level,
    // then on each layer from there to 0 gathers a full pool, links the element to its nearest and
    // adds the links back.
    void add(std::uint32_t label, Vec v) {
        normalize(v);
        vectors_.push_back(v);
        labels_.push_back(label);
        const std::uint32_t n = static_cast<std::uint32_t>(vectors_.size() - 1);
        // Drawn before the return for the first element, so that element i uses draws 2i and 2i +
        // 1 of the generator without exception. Skipping the draw for element 0 would shift the
        // levels of those that follow.
        const int level = random_level();
        if (static_cast<int>(links.size()) < level + 1) links.resize(level + 1);
        // Each layer has a slot for each element, even those whose level is below it. Their lists
        // simply stay empty, and links[l][n] can be indexed without a check.
        for (auto& layer : links) layer.resize(vectors_.size());
        if (n == 0) {
            entry_point = 0;
            max_level = level;
            return;
        }
        std::uint32_t ep = entry_point;
        // Runs only for layers above the new element's level, where it gets no links. If its level
        // reaches the current top, the loop is skipped and ep stays the entry point.
        for (int l = max_level; l > level; --l) ep = select(search_layer(v, ep, 1, l), 1)[0];
        // Starts at the old top layer at most: on layers above it there is nobody yet to link to,
        // so the new element's lists there remain empty.
        for (int l = std::min(level, max_level); l >= 0; --l) {
            // The new vector is already stored, but no list on this layer names it yet, so the
            // search cannot return the element itself.
            const std::vector<Pair> w = search_layer(v, ep, ef_construction_, l);
            const std::uint64_t budget = l == 0 ? max_M0_ : max_M_;
            links[l][n] = select(w, budget);
            // Appending to links[l][m] is fine while iterating links[l][n], because m is never n
            // and the outer vectors do not change size here.
            for (std::uint32_t m : links[l][n]) {
                links[l][m].push_back(n);
                // The cut may drop n again when it is the farthest of m's neighbours, so a link
                // from n to m need not have a counterpart.
                prune(m, l, budget);
            }
            // The pool is a max-heap, so its front is the farthest element kept, and the next
            // layer down starts there. The choice has to agree with the index, since another
            // starting point can end in other lists.
            ep = w.front().second;
        }
        // Strictly greater: an element that only equals the top level does not take over as entry
        // point.
        if (level > max_level) {
            max_level = level;
            entry_point = n;
        }
    }

    // Needs at least one element, since the search starts by reading the entry point's vector. The
    // hit count is bounded by ef as well as by k, so k 50 with ef 20 gives at most 20 hits.
    Hits search(Vec q, std::uint64_t k, std::uint64_t ef) const {
        normalize(q);
        std::uint32_t ep = entry_point;
        for (int l = max_level; l >= 1; --l) ep = select(search_layer(q, ep, 1, l), 1)[0];
        // The pool's k first by reported distance, equal distances by label.
        Hits hits;
        for (const Pair& p : search_layer(q, ep, ef, 0)) hits.emplace_back(labels_[p.second], 1.0f - p.first);
        // Sorting comes before the cut, so that when equal scores straddle position k the lower
        // labels are the ones that stay.
        std::sort(hits.begin(), hits.end(), best_first);
        if (hits.size() > k) hits.resize(k);
        return hits;
    }

    // The order within a list matters, since the test compares lists position by position: nearest
    // first when freshly selected or pruned, with later back links appended behind.
    std::vector<std::vector<std::vector<std::uint32_t>>> links;  // [layer][element]
    int max_level = -1;
    std::uint32_t entry_point = 0;

private:
    using Pair = std::pair<float, std::uint32_t>;
    // The standard heap functions put the greatest element in front, so this order yields the
    // farthest first; given to std::sort, the same order yields the nearest first.
    struct Farther {  // max-heap on distance
        bool operator()(const Pair& a, const Pair& b) const { return a.first < b.first; }
    };
    struct Nearer {  // min-heap on distance
        bool operator()(const Pair& a, const Pair& b) const { return a.first > b.first; }
    };

    // Joins two 32-bit draws, the first as the low half, into a number u = s / 2^64 and returns
    // the whole part of -ln(u) / ln(M). For M 4, u = 0.3 gives 0.87 and level 0, while u = 0.1
    // gives 1.66 and level 1.
    int random_level() {
        // Each variable has its own initializer, which fixes the order of the two draws. Within a
        // single expression the compiler could take them either way round.
        const double x1 = static_cast<double>(rng_()), x2 = static_cast<double>(rng_());
        const double s = x1 + x2 * 4294967296.0;
        // A double has 53 bits of precision, so values of s near the top round up to 2^64 and
        // would make u equal to 1. The constant is the logarithm of the largest double below 1;
        // the level is 0 there.
        const double log_u = s >= 18446744073709551616.0 ? -1.1102230246251565e-16
                                                         : std::log(s * 0x1p-64);
        return static_cast<int>(-(log_u * level_mult_));
    }
    void normalize(Vec& v) const {
        const float s = dot_(v.data(), v.data(), dim_);
        // Vectors of almost no length stay as they are, which avoids dividing by zero and keeps a
        // zero vector zero.
        if (s < 1e-20f) return;
        // Scales by the reciprocal: (3, 4) has s = 25 and inv = 0.2, giving (0.6, 0.8). Dividing
        // each component instead can round differently in the last bit, which the exact
        // comparisons would notice.
        const float inv = 1.0f / std::sqrt(s);
        for (float& x : v) x *= inv;
    }
    // For unit vectors this is about 0 for the same direction, 1 at a right angle and 2 for
    // opposite ones. Against a zero vector it is exactly 1.
    float distance(const Vec& a, const Vec& b) const { return 1.0f - dot_(a.data(), b.data(), dim_); }

    // Best-first search of one layer from ep. c holds elements still to expand, nearest in front;
    // w holds the best found so far, at most ef, farthest in front. The result is w in heap order,
    // not sorted, and callers rely on its front being the farthest.
    std::vector<Pair> search_layer(const Vec& q, std::uint32_t ep, std::uint64_t ef, int l) const {
        std::vector<bool> visited(vectors_.size(), false);
        visited[ep] = true;
        const float d0 = distance(q, vectors_[ep]);
        // The starting element counts as found, so w is never empty and its front can be read at
        // once.
        std::vector<Pair> c{{d0, ep}}, w{{d0, ep}};
        while (!c.empty()) {
            std::pop_heap(c.begin(), c.end(), Nearer{});
            const Pair nearest = c.back();
            c.pop_back();
            // Can only trigger once the pool is full: until then nothing has been dropped from w,
            // so each candidate is also in w and cannot lie farther than its front. A candidate at
            // exactly the front's distance is still expanded.
            if (nearest.first > w.front().first) break;
            for (std::uint32_t e : links[l][nearest.second]) {
                if (visited[e]) continue;
                visited[e] = true;
                const float d = distance(q, vectors_[e]);
                // With a full pool, an element just as far as the worst kept is turned away; it
                // has to be strictly nearer.
                if (d < w.front().first || w.size() < ef) {
                    c.emplace_back(d, e);
                    std::push_heap(c.begin(), c.end(), Nearer{});
                    w.emplace_back(d, e);
                    std::push_heap(w.begin(), w.end(), Farther{});
                    // The pool holds ef + 1 elements for a moment and then loses its farthest.
                    // Among equal distances the one dropped depends on the order of the pushes, so
                    // the sequence of heap operations is part of what must agree with the index.
                    if (w.size() > ef) {
                        std::pop_heap(w.begin(), w.end(), Farther{});
                        w.pop_back();
                    }
                }
            }
        }
        return w;
    }
    static std::vector<std::uint32_t> select(std::vector<Pair> w, std::uint64_t budget) {
        // std::sort does not keep equal elements in their incoming order, so with ties the outcome
        // depends on how w was arranged. That is why callers pass the heap as it stands.
        std::sort(w.begin(), w.end(), Farther{});
        std::vector<std::uint32_t> ids;
        for (std::size_t i = 0; i < w.size() && i < budget; ++i) ids.push_back(w[i].second);
        return ids;
    }
    void prune(std::uint32_t e, int l, std::uint64_t budget) {
        std::vector<std::uint32_t>& list = links[l][e];
        // A list within its budget is left untouched, in order of arrival. It is sorted only when
        // it overflows: with budget 4, a fifth id causes a sort by distance from e and the loss of
        // the farthest.
        if (list.size() <= budget) return;
        std::vector<Pair> by_distance;
        for (std::uint32_t id : list) by_distance.emplace_back(distance(vectors_[e], vectors_[id]), id);
        std::sort(by_distance.begin(), by_distance.end(), Farther{});
        list.clear();
        for (std::size_t i = 0; i < budget; ++i) list.push_back(by_distance[i].second);
    }

    std::size_t dim_;
    std::uint64_t max_M_, max_M0_, ef_construction_;
    double level_mult_;
    std::vector<Vec> vectors_;
    std::vector<std::uint32_t> labels_;
    std::mt19937 rng_;
    kernels::DotFn dot_;
};

// ---------------------------------------------------------------- levels and insertion

TEST(HNSWIndex, LevelsFollowTheGeneratorSeededWith100) {
    // An element's level comes from the generator and M alone, so the vectors may be random while
    // the element numbers below stay fixed.
    const std::vector<Vec> data = random_vectors(1402, 2, 1);
    HNSWIndex index(2, 16, 8, 0);
    index.add(0, data[0]);
    EXPECT_EQ(index.max_level(), 0);
    EXPECT_EQ(index.entry_point(), 0u);
    EXPECT_TRUE(index.neighbours(0, 0).empty());
    for (std::uint32_t i = 1; i < 13; ++i) index.add(i, data[i]);
    EXPECT_EQ(index.max_level(), 0);  // elements 0..12 have level 0
    index.add(13, data[13]);
    EXPECT_EQ(index.max_level(), 1);
    EXPECT_EQ(index.entry_point(), 13u);
    // Stops at element 1400, because 1401 is the first to reach level 2 and is checked separately
    // at the end.
    for (std::uint32_t i = 14; i < 1401; ++i) index.add(i, data[i]);
    EXPECT_EQ(index.max_level(), 1);
    EXPECT_EQ(index.entry_point(), 13u);  // later level-1 elements leave it where it is

    // Only elements of level 1 take part on layer 1.
    std::vector<std::uint32_t> on_layer1;
    // A non-empty list is the sign of having level 1. Element 13 was alone on that layer at first
    // and had no neighbours there; it shows up because 35 later linked to it and received a link
    // back.
    for (std::uint32_t i = 0; i < 53; ++i) {
        if (!index.neighbours(1, i).empty()) on_layer1.push_back(i);
    }
    EXPECT_EQ(on_layer1, (std::vector<std::uint32_t>{13, 35, 48, 49, 52}));

    index.add(1401, data[1401]);
    EXPECT_EQ(index.max_level(), 2);
    EXPECT_EQ(index.entry_point(), 1401u);
}

TEST(HNSWIndex, GraphMatchesTheStepByStepConstruction) {
    const struct {
        const char* name;
        std::vector<Vec> data;
        std::uint64_t M, ef_construction;
    } cases[] = {
        {"continuous", random_vectors(1500, 6, 2), 4, 16},
        {"many ties", tied_vectors(1500, 4, 3), 3, 10},
        {"pool of one", random_vectors(400, 5, 4), 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HNSWIndex index(c.data[0].size(), c.M, c.ef_construction, 0);
        ReferenceHnsw ref(c.data[0].size(), c.M, c.ef_construction);
        for (std::size_t i = 0; i < c.data.size(); ++i) {
            // Labels are shifted by 7 from the element numbers, so a search that returned element
            // numbers in place of labels would fail the comparison.
            index.add(static_cast<std::uint32_t>(i + 7), c.data[i]);
            ref.add(static_cast<std::uint32_t>(i + 7), c.data[i]);
        }
        ASSERT_EQ(index.max_level(), ref.max_level);
        // Guards the test itself: with fewer layers the descent through several layers would go
        // unexercised.
        ASSERT_GE(index.max_level(), 2);
        EXPECT_EQ(index.entry_point(), ref.entry_point);
        for (std::int32_t l = 0; l <= index.max_level(); ++l) {
            for (std::uint32_t i = 0; i < index.size(); ++i) {
                const auto list = index.neighbours(l, i);
                ASSERT_EQ(std::vector<std::uint32_t>(list.begin(), list.end()), ref.links[l][i])
                    << "layer " << l << " element " << i;
            }
        }
        const std::vector<Vec> queries = random_vectors(30, c.data[0].size(), 5);
        for (const Vec& q : queries) {
            // The pairs cover a pool larger than k, a pool of one that yields a single hit for k
            // 3, and a k of 50 that the pool of 20 limits.
            for (const auto& [k, ef] : {std::pair<std::uint64_t, std::uint64_t>{10, 40}, {3, 1}, {50, 20}}) {
                EXPECT_EQ(index.search(q, k, ef), ref.search(q, k, ef));
            }
        }
    }
}

TEST(HNSWIndex, StoresUnitVectorsAndKeepsZeroVectors) {
    HNSWIndex index(2, 16, 200, 0);
    index.add(0, Vec{3, 4});
    index.add(1, Vec{0, 0});
    EXPECT_EQ(index.vector(0)[0], 0.6f);
    EXPECT_EQ(index.vector(0)[1], 0.8f);
    EXPECT_EQ(index.vector(1)[0], 0.0f);
    EXPECT_EQ(index.vector(1)[1], 0.0f);
    // The zero vector is at distance 1 from everything, so it scores 0.
    const Hits hits = index.search(Vec{-5, 1}, 2, 10);
    // The query points away from (3, 4): the product is -15 + 4 = -11, a score of about -0.43. The
    // zero vector's 0 is therefore the better score and comes first.
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].first, 1u);
    EXPECT_EQ(hits[0].second, 0.0f);
    // A zero query is not scaled either, so its product with each stored vector is 0.
    for (const ScoredHit& h : index.search(Vec{0, 0}, 2, 10)) EXPECT_EQ(h.second, 0.0f);
}

TEST(HNSWIndex, WrongLengthsAreRejectedWithoutChangingTheIndex) {
    HNSWIndex index(2, 16, 200, 0);
    try {
        // The index is still empty here, so the length has to be checked before the shortcut for
        // having nothing to find.
        index.search(Vec{1, 2, 3}, 1, 1);
        ADD_FAILURE() << "accepted a query of length 3";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "HNSWIndex: expected query dimension 2, got 3");
    }
    index.add(5, Vec{1, 2});
    const std::string before = test::saved_bytes(index);
    for (const Vec& bad : {Vec{1, 2, 3}, Vec{}}) {
        try {
            index.add(6, bad);
            ADD_FAILURE() << "accepted a vector of length " << bad.size();
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()),
                      "HNSWIndex: expected vector dimension 2, got " + std::to_string(bad.size()));
        }
    }
    // Equal bytes show that the rejected vectors left behind no label, vector or link.
    EXPECT_EQ(test::saved_bytes(index), before);
    EXPECT_EQ(index.size(), 1u);
}

TEST(HNSWIndex, MBelowTwoIsRejected) {
    for (std::uint64_t M : {0, 1}) {
        try {
            // With M 1 the level multiplier 1 / ln(M) would divide by zero.
            HNSWIndex index(2, M, 10, 10);
            ADD_FAILURE() << "accepted M " << M;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "HNSWIndex: M must be >= 2");
        }
    }
}

TEST(HNSWIndex, EfConstructionZeroBuildsAsOne) {
    const std::vector<Vec> data = random_vectors(300, 3, 6);
    // An ef_construction of 0 has to act as a pool of one while still being saved as 0.
    std::string zero = test::saved_bytes(build(data, 4, 0));
    std::string one = test::saved_bytes(build(data, 4, 1));
    ASSERT_EQ(zero.size(), one.size());
    // Only the stored ef_construction field (bytes 32..39) differs.
    EXPECT_EQ(zero.substr(0, 32), one.substr(0, 32));
    // Five 8-byte fields come first, with ef_construction as the fifth, so everything from byte 40
    // on, the graph included, must be equal.
    EXPECT_EQ(zero.substr(40), one.substr(40));
}

TEST(HNSWIndex, HugeBudgetsAreOnlyPaidForByListsThatExist) {
    // 2 * M neighbour slots per element would be terabytes; the lists hold at most n - 1.
    const std::uint64_t M = std::uint64_t{1} << 40;
    HNSWIndex index(3, M, 50, 0);
    const std::vector<Vec> data = random_vectors(120, 3, 8);
    for (std::uint32_t i = 0; i < data.size(); ++i) index.add(i, data[i]);
    EXPECT_EQ(index.max_M0(), 2 * M);
    EXPECT_GT(longest_list(index, 0), 64u);  // lists outgrow their first record and move
    // The pool size 2^63 checks that arithmetic on it does not overflow or reserve memory for it.
    // The full 120 come back because no list can reach a budget of 2M, so no link is cut and the
    // graph stays connected.
    EXPECT_EQ(index.search(data[0], 200, std::uint64_t{1} << 63).size(), 120u);
}

// ---------------------------------------------------------------- search

class HNSWSmallIndex : public ::testing::Test {
protected:
    // 33 = 2M + 1 elements built with a pool of 40: layer 0 is a complete graph.
    static constexpr std::uint64_t kM = 16;
    void SetUp() override {
        // The last element sees 32 earlier ones: the pool of 40 holds them all and the layer-0
        // budget of 2 * 16 = 32 is met but not exceeded, so no list is ever cut.
        data_ = random_vectors(2 * kM + 1, 2, 9);
        index_ = std::make_unique<HNSWIndex>(build(data_, kM, 40));
    }
    // Every element by descending cosine with q.
    Hits exact(const Vec& q) const {
        Hits all;
        // Works on the raw vectors with separate arithmetic, so its scores agree with the index
        // only up to rounding and are compared with a tolerance. Neither q nor a data vector may
        // be zero.
        const float qn = std::hypot(q[0], q[1]);
        for (std::uint32_t i = 0; i < data_.size(); ++i) {
            const float dn = std::hypot(data_[i][0], data_[i][1]);
            all.emplace_back(i, (q[0] * data_[i][0] + q[1] * data_[i][1]) / (qn * dn));
        }
        std::sort(all.begin(), all.end(), [](const ScoredHit& a, const ScoredHit& b) { return a.second > b.second; });
        return all;
    }
    std::vector<Vec> data_;
    std::unique_ptr<HNSWIndex> index_;
};

TEST_F(HNSWSmallIndex, ReturnsEveryElementBestFirst) {
    for (const Vec& q : random_vectors(20, 2, 10)) {
        // A pool of 33 on a complete graph sees each element, so the order can be compared in
        // full; k 100 is limited to the 33 that exist.
        const Hits hits = index_->search(q, 100, 33);
        const Hits want = exact(q);
        ASSERT_EQ(hits.size(), want.size());
        for (std::size_t r = 0; r < hits.size(); ++r) {
            EXPECT_EQ(hits[r].first, want[r].first) << "rank " << r;
            EXPECT_NEAR(hits[r].second, want[r].second, 1e-6f);
        }
    }
}

TEST_F(HNSWSmallIndex, AStoredDirectionComesFirstWithScoreOne) {
    // Scaling changes the length but not the direction, and scores depend on direction alone.
    Vec scaled = data_[17];
    for (float& x : scaled) x *= 3.5f;
    const Hits hits = index_->search(scaled, 5, 33);
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits[0].first, 17u);
    EXPECT_NEAR(hits[0].second, 1.0f, 1e-6f);
    const Hits one = index_->search(Vec{1, 0}, 10, 20), two = index_->search(Vec{2, 0}, 10, 20);
    ASSERT_EQ(one.size(), two.size());
    for (std::size_t r = 0; r < one.size(); ++r) {
        EXPECT_EQ(one[r].first, two[r].first);
        EXPECT_NEAR(one[r].second, two[r].second, 1e-6f);
    }
}

TEST_F(HNSWSmallIndex, HitCountFollowsKAndEf) {
    // The expected count is the least of k, ef (with 0 taken as 1) and 33. A pool smaller than k
    // is not raised to it: k 30 with ef 5 gives 5 hits.
    const struct {
        std::uint64_t k, ef;
        std::size_t hits;
    } cases[] = {
        {0, 33, 0},  {10, 0, 1},  {10, 1, 1},  {30, 5, 5},  {5, 30, 5},
        {33, 33, 33}, {1000, std::numeric_limits<std::uint64_t>::max(), 33},
    };
    for (const auto& c : cases) {
        const Hits hits = index_->search(Vec{0.3f, -1}, c.k, c.ef);
        EXPECT_EQ(hits.size(), c.hits) << "k " << c.k << " ef " << c.ef;
        // Holds even for a pool of one, because on a complete layer 0 the starting element's list
        // names the remaining elements and the nearest is met directly.
        if (!hits.empty()) EXPECT_EQ(hits[0].first, exact(Vec{0.3f, -1})[0].first) << "k " << c.k << " ef " << c.ef;
    }
}

TEST(HNSWIndex, SearchesStayTheSameAcrossVisitedTagWraparound) {
    // Visited marks are 16-bit tags, one per layer searched, reused cyclically (65,535 live
    // values). Search one side of a ring, then the opposite side 65,534 times, then the first
    // side again: the last search reuses the first one's tags and meets its stale marks
    // unless the wrap cleared them.
    std::vector<Vec> ring;
    for (int i = 0; i < 300; ++i) {
        // 7 and 300 share no factor, so i * 7 mod 300 takes each of the 300 positions once, while
        // successive insertions lie 8.4 degrees apart.
        const double angle = 2.0 * 3.141592653589793 * ((i * 7) % 300) / 300.0;
        ring.push_back(Vec{static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))});
    }
    const HNSWIndex index = build(ring, 4, 20);
    const Vec x{1, 0}, y{-1, 0};
    const Hits near_x = index.search(x, 5, 5);
    const Hits near_y = index.search(y, 5, 5);
    // The search that gave near_y was the first for y, so counting starts at 2. With the two
    // searches for x this makes 65,536, one more than there are live tag values.
    for (int i = 2; i <= 65534; ++i) ASSERT_EQ(index.search(y, 5, 5), near_y) << "search " << i;
    EXPECT_EQ(index.search(x, 5, 5), near_x);
}

TEST(HNSWIndex, EmptyIndexFindsNothing) {
    HNSWIndex index(3, 16, 200, 100);
    EXPECT_TRUE(index.search(Vec{1, 2, 3}, 10, 50).empty());
}

TEST(HNSWIndex, HitsCarryGlobalIds) {
    HNSWIndex index(2, 16, 200, 0);
    index.add(1, Vec{1, 0});
    index.add(2, Vec{0, 1});
    index.add(2, Vec{1, 1});  // the same id again is a second element
    const Hits hits = index.search(Vec{1, 0.1f}, 10, 10);
    // A multiset, because label 2 belongs to two elements and both are expected back.
    std::multiset<std::uint32_t> ids;
    for (const ScoredHit& h : hits) ids.insert(h.first);
    EXPECT_EQ(ids, (std::multiset<std::uint32_t>{1, 2, 2}));
    EXPECT_EQ(hits[0].first, 1u);
    // The stored vector and the query are both (1, 0) and already of unit length, so the score is
    // exactly 1 and needs no tolerance.
    EXPECT_EQ(index.search(Vec{1, 0}, 1, 10)[0], ScoredHit(1, 1.0f));
}

// Built once: several thousand insertions with the usual budgets.
class HNSWLargeIndex : public ::testing::Test {
protected:
    static constexpr std::size_t kDim = 16;
    // Runs once for the suite. The tests share this index and therefore must only read it; one
    // that needs to insert or load does so on an index of its own.
    static void SetUpTestSuite() {
        data_ = new std::vector<Vec>(random_vectors(4000, kDim, 12));
        index_ = new HNSWIndex(build(*data_, 16, 100));
    }
    static void TearDownTestSuite() {
        delete index_;
        delete data_;
    }
    static std::vector<Vec>* data_;
    static HNSWIndex* index_;
};
std::vector<Vec>* HNSWLargeIndex::data_ = nullptr;
HNSWIndex* HNSWLargeIndex::index_ = nullptr;

TEST_F(HNSWLargeIndex, ListsKeepTheirBudgetsAndNameDistinctOtherElements) {
    const HNSWIndex& index = *index_;
    ASSERT_GE(index.max_level(), 2);
    for (std::int32_t l = 0; l <= index.max_level(); ++l) {
        // The budgets follow from M 16: 2 * 16 on layer 0 and 16 above it.
        const std::size_t budget = l == 0 ? 32 : 16;
        for (std::uint32_t i = 0; i < index.size(); ++i) {
            const auto list = index.neighbours(l, i);
            ASSERT_LE(list.size(), budget);
            std::set<std::uint32_t> distinct(list.begin(), list.end());
            ASSERT_EQ(distinct.size(), list.size());
            ASSERT_EQ(distinct.count(i), 0u);
            // The set is ordered, so its last id is the greatest, and one comparison covers the
            // range of the whole list.
            ASSERT_TRUE(distinct.empty() || *distinct.rbegin() < index.size());
        }
    }
    // Some list must be exactly full, otherwise the limits checked above would never have been put
    // to the test.
    EXPECT_EQ(longest_list(index, 0), 32u);
}

TEST_F(HNSWLargeIndex, RecallAgainstAnExactScanStaysHigh) {
    const std::vector<Vec> queries = random_vectors(200, kDim, 13);
    std::vector<float> norms;
    for (const Vec& v : *data_) norms.push_back(std::sqrt(std::inner_product(v.begin(), v.end(), v.begin(), 0.0f)));
    double found = 0;
    for (const Vec& q : queries) {
        std::vector<std::pair<float, std::uint32_t>> exact;
        for (std::uint32_t i = 0; i < data_->size(); ++i) {
            const Vec& v = (*data_)[i];
            // The similarity is negated so that ascending order puts the best first. The query's
            // length is left out: it scales each value alike and does not change the order.
            exact.emplace_back(-std::inner_product(v.begin(), v.end(), q.begin(), 0.0f) / norms[i], i);
        }
        std::partial_sort(exact.begin(), exact.begin() + 10, exact.end());
        std::set<std::uint32_t> truth;
        for (int r = 0; r < 10; ++r) truth.insert(exact[r].second);
        for (const ScoredHit& h : index_->search(q, 10, 100)) found += truth.count(h.first);
    }
    // With 200 queries of 10 hits, at least 1900 of the 2000 true neighbours must be found.
    EXPECT_GE(found / (10.0 * queries.size()), 0.95);
}

TEST_F(HNSWLargeIndex, SearchFromTheEndOfTheDescentPathIsTheSearch) {
    const HNSWIndex& index = *index_;
    const std::size_t layers = static_cast<std::size_t>(index.max_level());
    ASSERT_GE(layers, 2u);
    HNSWSearchState state;
    for (const Vec& q : random_vectors(50, kDim, 14)) {
        // One slot more than there are upper layers, filled with a value that is no element
        // number, so a write past the expected end shows up.
        std::vector<std::uint32_t> path(layers + 1, 0xFFFFFFFFu);
        index.descent_path(q, state, path.data());
        EXPECT_EQ(path[layers], 0xFFFFFFFFu);  // one element per upper layer, no more
        path.pop_back();
        for (const std::uint32_t e : path) ASSERT_LT(e, index.size());
        // After the spare slot is removed, back() is the last element of the descent, from which
        // the search of layer 0 sets out. Starting there must give the same hits as the full
        // search.
        EXPECT_EQ(index.search_from(q, 10, 40, state, path.back()), index.search(q, 10, 40));
    }
}

// ---------------------------------------------------------------- persistence

TEST(HNSWIndex, EmptySectionIs80Bytes) {
    // The fields are the dimension, M, the budgets for upper layers and layer 0, ef_construction,
    // and the bits of the double 1 / ln 16, about 0.3607: 48 bytes in all.
    const std::string header = le_u64(2) + le_u64(16) + le_u64(16) + le_u64(32) + le_u64(200) +
                               le_u64(0x3FD71547652B82FEull);
    HNSWIndex index(2, 16, 200, 1000);
    // The remaining 32 bytes are top level -1 as an unsigned pattern, entry point 0, and zero
    // counts of elements, labels and layers.
    EXPECT_EQ(test::saved_bytes(index),
              header + le_u32(0xFFFFFFFFu) + le_u32(0) + le_u64(0) + le_u64(0) + le_u64(0));
    index.add(0, Vec{3, 4});
    const std::string one = test::saved_bytes(index);
    // One element adds 28 bytes to the 80: two floats (8), its label (4), the number of lists on
    // layer 0 (8) and the length of its empty list (8).
    EXPECT_EQ(one, header + le_u32(0) + le_u32(0) + le_u64(1) + f32(0.6f) + f32(0.8f) + le_u64(1) +
                       le_u32(0) + le_u64(1) + le_u64(1) + le_u64(0));
    EXPECT_EQ(one.size(), 108u);
}

TEST_F(HNSWLargeIndex, RoundTripIntoOtherParametersGivesTheSameHits) {
    const std::string bytes = test::saved_bytes(*index_);
    // Starts with another dimension, other budgets and an element of its own, all of which the
    // load has to replace.
    HNSWIndex back(3, 5, 7, 1);
    back.add(9, Vec{1, 2, 3});
    // The load reports the bytes it used and leaves those behind the section alone, so that a
    // caller can go on reading from there.
    EXPECT_EQ(test::load_bytes(back, bytes + "trailing"), bytes.size());
    EXPECT_EQ(test::saved_bytes(back), bytes);
    EXPECT_EQ(back.dim(), kDim);
    EXPECT_EQ(back.size(), index_->size());
    for (const Vec& q : random_vectors(50, kDim, 14)) {
        EXPECT_EQ(back.search(q, 20, 50), index_->search(q, 20, 50));
        EXPECT_EQ(back.search(q, 5, 0), index_->search(q, 5, 0));
    }
}

TEST(HNSWIndex, LoadTakesBudgetsAndMultiplierFromTheSection) {
    const std::vector<Vec> data = random_vectors(80, 3, 15);
    const HNSWIndex written = build(std::vector<Vec>(data.begin(), data.begin() + 40), 16, 200);
    HNSWIndex index(3, 8, 10, 0);
    test::load_bytes(index, test::saved_bytes(written));
    EXPECT_EQ(index.M(), 16u);
    EXPECT_EQ(index.max_M(), 16u);
    EXPECT_EQ(index.max_M0(), 32u);
    EXPECT_EQ(index.ef_construction(), 200u);
    // The bits of 1 / ln 16. The constructor's M 8 would have given 1 / ln 8, about 0.481, and
    // later elements other levels.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(index.level_mult()), 0x3FD71547652B82FEull);
    for (std::uint32_t i = 40; i < 80; ++i) index.add(i, data[i]);
    EXPECT_EQ(longest_list(index, 0), 32u);  // M 8 would have stopped at 16
}

TEST(HNSWIndex, LoadedIndexGrowsExactlyAsTheOneThatWroteIt) {
    // The loaded copy holds its lists in records of exactly their length and without the
    // link distances the writer kept; growing and cutting back those lists (distances
    // computed on demand, mixed with ones stored since) must not change a single link.
    const struct {
        const char* name;
        std::vector<Vec> data;
    } cases[] = {
        {"continuous", random_vectors(700, 5, 16)},
        {"many ties", tied_vectors(700, 4, 18)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HNSWIndex original = build(std::vector<Vec>(c.data.begin(), c.data.begin() + 400), 5, 30);
        // Copied before the generator is swapped away below, so the copy keeps its own generator
        // at the right position.
        HNSWIndex continued = original;
        HNSWIndex loaded(1, 2, 0, 0);
        test::load_bytes(loaded, test::saved_bytes(original));
        // The section holds no generator state. Without the swap the loaded index would draw other
        // levels for elements 400 onwards; two draws for each of 400 elements make the 800. The
        // original is not grown after this.
        loaded.swap_level_generator(original);  // take over the generator 800 draws in
        for (std::uint32_t i = 400; i < 700; ++i) {
            continued.add(i, c.data[i]);
            loaded.add(i, c.data[i]);
        }
        EXPECT_EQ(test::saved_bytes(loaded), test::saved_bytes(continued));
        // A build in one go gives the same bytes too, so neither copying nor saving and loading
        // leaves a trace in the graph.
        EXPECT_EQ(test::saved_bytes(loaded), test::saved_bytes(build(c.data, 5, 30)));
    }
}

// A section written field by field, to damage at will. Defaults: three elements on one layer.
struct Section {
    // The fields stand in the order in which bytes() writes them. The counts n, label_count and
    // layer_count are kept apart from the vectors they describe, so a test can make the two
    // disagree.
    std::uint64_t dim = 2, M = 16, max_M = 16, max_M0 = 32, ef_construction = 200;
    double level_mult = 1.0 / std::log(16.0);
    std::int32_t max_level = 0;
    std::uint32_t entry_point = 0;
    std::uint64_t n = 3;
    // Two floats per element in a row, n * dim = 6 in total, each pair of unit length.
    Vec vectors{1, 0, 0, 1, 0.6f, 0.8f};
    std::uint64_t label_count = 3;
    std::vector<std::uint32_t> labels{10, 11, 12};
    std::uint64_t layer_count = 1;
    std::vector<std::vector<std::vector<std::uint32_t>>> layers{{{1, 2}, {0, 2}, {0, 1}}};

    // The number of lists on a layer and the length of each list are taken from the contents, so
    // those always fit; the other counts are written as the fields state them.
    std::string bytes() const {
        std::string s = le_u64(dim) + le_u64(M) + le_u64(max_M) + le_u64(max_M0) +
                        le_u64(ef_construction) + f64(level_mult) +
                        le_u32(static_cast<std::uint32_t>(max_level)) + le_u32(entry_point) + le_u64(n);
        for (float v : vectors) s += f32(v);
        s += le_u64(label_count);
        for (std::uint32_t l : labels) s += le_u32(l);
        s += le_u64(layer_count);
        for (const auto& layer : layers) {
            s += le_u64(layer.size());
            for (const auto& list : layer) {
                s += le_u64(list.size());
                for (std::uint32_t id : list) s += le_u32(id);
            }
        }
        return s;
    }
};

// An index with content of its own, to show that a failed load leaves it as it was.
HNSWIndex bystander() { return build(random_vectors(50, 2, 17), 4, 20); }

TEST(HNSWIndex, HandWrittenSectionLoads) {
    // The search begins at element 2 on layer 1 and steps to element 1 over the one link there.
    Section s;
    s.max_level = 1;
    s.entry_point = 2;
    s.layer_count = 2;
    s.layers.push_back({{}, {}, {1}});  // element 1 is reached on layer 1 with an empty list
    HNSWIndex index = bystander();
    const std::string bytes = s.bytes();
    EXPECT_EQ(test::load_bytes(index, bytes), bytes.size());
    EXPECT_EQ(test::saved_bytes(index), bytes);
    // Element 1 is (0, 1), the query itself, so its label 11 comes back with a score of exactly 1.
    EXPECT_EQ(index.search(Vec{0, 1}, 1, 10), (Hits{{11, 1.0f}}));
    index.add(13, Vec{0, 2});  // appends to lists that were loaded exactly full
    EXPECT_EQ(index.size(), 4u);
}

TEST(HNSWIndex, HugeDeclaredBudgetsLoadWithoutReservingForThem) {
    Section s;
    s.M = s.max_M = std::uint64_t{1} << 40;
    s.max_M0 = std::uint64_t{1} << 41;
    // Has to be recomputed for the new M, or the section would pair a budget of 2^40 with the
    // multiplier of M 16.
    s.level_mult = 1.0 / std::log(static_cast<double>(s.M));
    HNSWIndex index = bystander();
    test::load_bytes(index, s.bytes());
    EXPECT_EQ(index.max_M0(), std::uint64_t{1} << 41);
    // The same label is used for each vector; labels need not be unique, and the size grows by one
    // per call, from 3 to 103.
    for (const Vec& v : random_vectors(100, 2, 18)) index.add(0, v);
    EXPECT_EQ(index.size(), 103u);
}

TEST(HNSWIndex, DamagedSectionsAreRejectedAndChangeNothing) {
    // Chosen so that a careless size calculation wraps: 2^62 values of 4 bytes are 2^64, which is
    // 0 in 64 bits and would seem to fit in what is left.
    const std::uint64_t huge = std::uint64_t{1} << 62;
    const struct {
        const char* expected;  // part of the message
        // Starts from a valid section. Where several fields change, the extra changes keep the
        // rest readable up to the check that is meant to fail, such as removing a label along with
        // lowering label_count. The multiplier 1.5 lies just above 1 / ln 2, about 1.443, the
        // greatest that an M of 2 or more can give.
        std::function<void(Section&)> damage;
    } cases[] = {
        {"truncated in HNSW vectors", [&](Section& s) { s.dim = huge; }},
        {"truncated in HNSW vectors", [](Section& s) { s.n = 1000; }},
        {"HNSW element count 4611686018427387904 exceeds", [&](Section& s) { s.n = huge; }},
        {"truncated in HNSW label count", [&](Section& s) { s.label_count = huge; }},
        {"truncated in HNSW layer count", [&](Section& s) { s.layer_count = huge; }},
        {"HNSW label count 2 does not match element count 3",
         [](Section& s) { s.label_count = 2; s.labels.pop_back(); }},
        {"HNSW layer 0 holds 2 lists for 3 elements", [](Section& s) { s.layers[0].pop_back(); s.layers[0][0] = {1}; s.layers[0][1] = {0}; }},
        {"HNSW element 1 on layer 0: neighbour id 3 is out of range for 3 elements", [](Section& s) { s.layers[0][1] = {0, 3}; }},
        {"HNSW element 1 on layer 0: lists itself", [](Section& s) { s.layers[0][1] = {1}; }},
        {"HNSW element 2 on layer 0: lists neighbour 0 twice", [](Section& s) { s.layers[0][2] = {0, 1, 0}; }},
        {"HNSW entry point 3 is out of range for 3 elements", [](Section& s) { s.entry_point = 3; }},
        {"HNSW layer count 2 does not match the 1 layers", [](Section& s) { s.layer_count = 2; s.layers.push_back({{}, {}, {}}); }},
        {"HNSW section has 3 elements but no layers", [](Section& s) { s.max_level = -1; s.layer_count = 0; s.layers.clear(); }},
        {"HNSW section has no elements but top layer 0",
         [](Section& s) { s.n = 0; s.vectors.clear(); s.label_count = 0; s.labels.clear(); s.layers = {{}}; }},
        {"HNSW top layer is below -1", [](Section& s) { s.max_level = -2; }},
        {"over its budget of 1", [](Section& s) { s.max_M0 = 1; }},
        {"HNSW element 0 on layer 1 lists 2 neighbours, over its budget of 1",
         [](Section& s) { s.max_M = 1; s.max_level = 1; s.layer_count = 2; s.layers.push_back({{1, 2}, {}, {}}); }},
        {"HNSW level multiplier", [](Section& s) { s.level_mult = std::nan(""); }},
        {"HNSW level multiplier", [](Section& s) { s.level_mult = 1.5; }},
        {"HNSW level multiplier", [](Section& s) { s.level_mult = -0.5; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        Section s;
        c.damage(s);
        // A new index for each case, so one failed load cannot influence the next.
        HNSWIndex index = bystander();
        const std::string before = test::saved_bytes(index);
        try {
            test::load_bytes(index, s.bytes());
            ADD_FAILURE() << "damaged section accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
        }
        // The load must therefore finish its checks before it replaces anything in the index.
        EXPECT_EQ(test::saved_bytes(index), before);
    }
}

TEST(HNSWIndex, EveryTruncationFailsCleanlyAndChangesNothing) {
    const std::string bytes = test::saved_bytes(build(random_vectors(24, 3, 19), 2, 8));
    HNSWIndex index = bystander();
    const std::string before = test::saved_bytes(index);
    // Hits are compared as well as bytes, because the index also keeps things that are not part of
    // the section.
    const Hits hits = index.search(Vec{1, 1}, 5, 10);
    // Stops one short of the full length, which would load. The same index takes each cut in turn,
    // so a change made by one of them would still show at the end.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        EXPECT_THROW(test::load_bytes(index, test::truncate_to(bytes, cut)), std::runtime_error)
            << "cut at " << cut;
    }
    EXPECT_EQ(test::saved_bytes(index), before);
    EXPECT_EQ(index.search(Vec{1, 1}, 5, 10), hits);
}

// ---------------------------------------------------------------- policies, batches, states

double recall_at_10(const HNSWIndex& index, const std::vector<Vec>& data, const std::vector<Vec>& queries,
                    std::uint64_t ef) {
    // Expects at least 10 vectors, at least one query, and labels equal to positions in data.
    std::size_t found = 0;
    for (const Vec& q : queries) {
        std::vector<std::pair<float, std::uint32_t>> exact;
        for (std::uint32_t i = 0; i < data.size(); ++i) {
            exact.emplace_back(-cosine_similarity(q, data[i]), i);
        }
        std::partial_sort(exact.begin(), exact.begin() + 10, exact.end());
        const Hits hits = index.search(q, 10, ef);
        for (std::size_t j = 0; j < 10; ++j) {
            for (const auto& h : hits) found += h.first == exact[j].second;
        }
    }
    return static_cast<double>(found) / (10.0 * queries.size());
}

HNSWIndex build_batched(const std::vector<Vec>& data, std::uint64_t M, std::uint64_t ef_construction,
                        NeighbourPolicy policy, std::uint64_t group, std::size_t threads,
                        std::size_t calls) {
    HNSWIndex index(data[0].size(), M, ef_construction, 0);
    // Set before the first insertion, so that the whole graph is built under one policy.
    index.set_policy(policy);
    ThreadPool pool(threads);
    const std::size_t dim = data[0].size();
    std::size_t done = 0;
    for (std::size_t c = 0; c < calls; ++c) {
        // Splits the data into nearly equal parts: 600 vectors in 3 calls end at 200, 400 and 600.
        // The last end is data.size() even when the division is not exact.
        const std::size_t end = data.size() * (c + 1) / calls;
        std::vector<std::uint32_t> ids;
        std::vector<float> rows;
        for (std::size_t i = done; i < end; ++i) {
            ids.push_back(static_cast<std::uint32_t>(i));
            // Vectors are laid end to end in the order of ids, so row r starts at r * dim.
            rows.insert(rows.end(), data[i].begin(), data[i].end());
        }
        index.add_batch(ids, rows, group, pool);
        done = end;
    }
    EXPECT_EQ(index.size(), data.size());
    (void)dim;
    return index;
}

TEST(HNSWIndex, BatchOfOneByOneIsTheSequentialGraph) {
    const std::vector<Vec> data = random_vectors(600, 5, 30);
    for (NeighbourPolicy policy : {NeighbourPolicy::kClosest, NeighbourPolicy::kDiverse}) {
        HNSWIndex sequential(5, 6, 30, 0);
        sequential.set_policy(policy);
        for (std::uint32_t i = 0; i < data.size(); ++i) sequential.add(i, data[i]);
        // A group of one leaves nothing to insert side by side, so two threads and a split into
        // three calls must not show in the bytes.
        const HNSWIndex batched = build_batched(data, 6, 30, policy, 1, 2, 3);
        EXPECT_EQ(test::saved_bytes(batched), test::saved_bytes(sequential));
    }
}

TEST(HNSWIndex, GroupedInsertionDoesNotDependOnTheThreadCount) {
    const std::vector<Vec> data = random_vectors(2500, 8, 31);
    for (NeighbourPolicy policy : {NeighbourPolicy::kClosest, NeighbourPolicy::kDiverse}) {
        // The group size stays 64 in all runs and only the thread count changes. Each of the two
        // calls brings 1250 vectors, which is no multiple of 64.
        const std::string one = test::saved_bytes(build_batched(data, 6, 40, policy, 64, 1, 2));
        for (std::size_t threads : {2, 4}) {
            const HNSWIndex index = build_batched(data, 6, 40, policy, 64, threads, 2);
            EXPECT_EQ(test::saved_bytes(index), one) << threads;
            expect_well_formed(index);
        }
    }
}

TEST(HNSWIndex, DiverseAndGroupedGraphsKeepRecall) {
    const std::vector<Vec> data = random_vectors(3000, 8, 32);
    const std::vector<Vec> queries = random_vectors(100, 8, 33);
    const HNSWIndex sequential = build_batched(data, 8, 64, NeighbourPolicy::kDiverse, 0, 1, 1);
    const HNSWIndex grouped = build_batched(data, 8, 64, NeighbourPolicy::kDiverse, 256, 2, 1);
    expect_well_formed(sequential);
    expect_well_formed(grouped);
    const double base = recall_at_10(sequential, data, queries, 64);
    EXPECT_GE(base, 0.9);
    // Measured against the other build and not against a fixed floor: if that reaches 0.95, the
    // grouped graph may go down to 0.92.
    EXPECT_GE(recall_at_10(grouped, data, queries, 64), base - 0.03);
}

// Without pinned links the diverse graph of each set leaves elements out of reach: on the
// random set some no list links to, on the duplicates most (there lists fill up with pinned
// ids and new elements need a parent found below a full one), and on the tight clusters
// whole groups linked only among themselves while every element keeps an incoming link.
TEST(HNSWIndex, DiverseGraphReachesEveryElementOnLayer0) {
    struct Case {
        const char* name;
        std::vector<Vec> data;
    };
    // The duplicates are 1000 elements on at most 25 different points, about 40 copies each, while
    // M 2 allows 4 neighbours on layer 0, so copies alone can fill a list.
    const Case cases[] = {
        {"random", random_vectors(1000, 8, 1)},
        {"duplicates", tied_vectors(1000, 2, 1)},
        {"tight clusters", clustered_vectors(1000, 2, 0.05f, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HNSWIndex sequential = build_batched(c.data, 2, 40, NeighbourPolicy::kDiverse, 0, 1, 1);
        EXPECT_EQ(reachable_on_layer0(sequential), c.data.size());
        expect_well_formed(sequential);
        const std::string one = test::saved_bytes(build_batched(c.data, 2, 40, NeighbourPolicy::kDiverse, 64, 1, 2));
        // One thread is run again although it made the reference bytes, which also shows that a
        // repeated build gives the same graph.
        for (std::size_t threads : {1, 2, 3, 4}) {
            const HNSWIndex grouped = build_batched(c.data, 2, 40, NeighbourPolicy::kDiverse, 64, threads, 2);
            EXPECT_EQ(reachable_on_layer0(grouped), c.data.size()) << threads;
            EXPECT_EQ(test::saved_bytes(grouped), one) << threads;
            expect_well_formed(grouped);
        }
    }
}

// Parents are not saved: a loaded index rebuilds them before its next diverse insertion, so
// one by one and grouped insertions after the load keep every element reachable, and the
// same section loaded twice continues into the same graph.
TEST(HNSWIndex, DiverseGraphReachesEveryElementAfterALoad) {
    const std::vector<Vec> data = clustered_vectors(1500, 2, 0.05f, 2);
    HNSWIndex first(2, 2, 40, 0);
    first.set_policy(NeighbourPolicy::kDiverse);
    // The 1500 vectors are used in three stretches: 0 to 499 before saving, 500 to 999 one by one
    // after the load, and 1000 to 1499 as a batch.
    for (std::uint32_t i = 0; i < 500; ++i) first.add(i, data[i]);
    const std::string section = test::saved_bytes(first);
    std::vector<std::uint32_t> ids;
    std::vector<float> rows;
    for (std::uint32_t i = 1000; i < data.size(); ++i) {
        ids.push_back(i);
        rows.insert(rows.end(), data[i].begin(), data[i].end());
    }
    std::string continued[2];
    for (std::size_t threads : {1, 3}) {
        HNSWIndex index(2, 2, 40, 0);
        test::load_bytes(index, section);
        // The section has no field for the policy, so it has to be set again after a load and
        // before the next insertion.
        index.set_policy(NeighbourPolicy::kDiverse);
        for (std::uint32_t i = 500; i < 1000; ++i) index.add(i, data[i]);
        ThreadPool pool(threads);
        index.add_batch(ids, rows, 64, pool);
        EXPECT_EQ(reachable_on_layer0(index), data.size()) << threads;
        expect_well_formed(index);
        continued[threads == 1 ? 0 : 1] = test::saved_bytes(index);
    }
    // Both runs start from the same section with a new index, so the thread count of the batch is
    // the sole difference between them.
    EXPECT_EQ(continued[0], continued[1]);
}

TEST(HNSWIndex, SearchesWithTheirOwnStatesAgreeWithTheIndexsOwnAcrossThreads) {
    const HNSWIndex index = build(random_vectors(2000, 6, 34), 8, 40);
    const std::vector<Vec> queries = random_vectors(64, 6, 35);
    std::vector<Hits> expected;
    // Uses the index's own search state, one query after another, as the reference.
    for (const Vec& q : queries) expected.push_back(index.search(q, 10, 30));
    // Sized in advance, so that each task writes to its own slots and the vector is not resized
    // while threads use it.
    std::vector<Hits> got(queries.size());
    ThreadPool pool(4);
    pool.parallel_for(queries.size(), 1, [&](std::size_t b, std::size_t e) {
        // The calls run at the same time on one index, so each thread brings its own state;
        // without that argument they would share the visited marks of the index.
        for (std::size_t r = b; r < e; ++r) got[r] = index.search(queries[r], 10, 30, HNSWSearchState::for_this_thread());
    });
    EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace morvalen
