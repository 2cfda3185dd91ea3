/*
 * Exercises IdFilter as a set of ids below a fixed universe, built from 64-bit words, from all()
 * or by single allow() calls. The tests compare the ids that for_each visits with the reported
 * count, since the two must agree after every way of changing the filter.
 */
#include "core/base/id_filter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace morvalen {
namespace {

// Keeps the order in which for_each visits, so the comparisons below also require ascending ids.
std::vector<std::uint64_t> allowed_ids(const IdFilter& f) {
    std::vector<std::uint64_t> out;
    f.for_each([&](std::uint64_t id) { out.push_back(id); });
    return out;
}

TEST(IdFilter, WordsAreReadUpToTheUniverseOnly) {
    // Bits 0, 63, 64 and 69 set; the universe ends at 66, so 69 is dropped.
    const std::vector<std::uint64_t> words = {1ull | (1ull << 63), 1ull | (1ull << 5)};
    const IdFilter f = IdFilter::from_words(words, 66);
    EXPECT_EQ(allowed_ids(f), (std::vector<std::uint64_t>{0, 63, 64}));
    EXPECT_EQ(f.count(), 3u);
    EXPECT_TRUE(f.allows(64));
    EXPECT_FALSE(f.allows(69));
    EXPECT_FALSE(f.allows(1u << 30));  // far past the universe
}

TEST(IdFilter, AllIntersectAndAllowKeepTheCount) {
    // These cover no words, a single bit, one exactly full word, and two words plus two bits.
    for (const std::uint64_t universe : {0ull, 1ull, 64ull, 130ull}) {
        IdFilter all = IdFilter::all(universe);
        EXPECT_EQ(all.count(), universe);
        EXPECT_EQ(allowed_ids(all).size(), universe);
        IdFilter some(universe);
        for (std::uint64_t id = 0; id < universe; id += 3) some.allow(id);
        if (universe > 0) some.allow(0);  // twice: counted once
        IdFilter narrow(universe / 2);  // a smaller universe cuts the rest off
        for (std::uint64_t id = 0; id < universe / 2; ++id) narrow.allow(id);
        // For universe 130, some holds 0, 3, ... 129 and narrow holds 0 to 64, which leaves the 22
        // ids 0, 3, ... 63.
        all.intersect(some);
        all.intersect(narrow);
        std::vector<std::uint64_t> expected;
        for (std::uint64_t id = 0; id < universe / 2; id += 3) expected.push_back(id);
        EXPECT_EQ(allowed_ids(all), expected) << universe;
        EXPECT_EQ(all.count(), expected.size()) << universe;
    }
}

}  // namespace
}  // namespace morvalen
