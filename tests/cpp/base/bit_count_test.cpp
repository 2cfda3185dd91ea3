/*
 * Checks bit_count on single words and count_bits on a whole array against a slow loop that tests
 * one bit at a time.
 */
#include "core/base/bit_count.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace morvalen {
namespace {

std::uint64_t bit_by_bit(std::uint64_t x) {
    std::uint64_t n = 0;
    for (; x != 0; x >>= 1) n += x & 1;
    return n;
}

TEST(BitCount, WordsAndArraysMatchACountBitByBit) {
    std::mt19937_64 rng(5);
    std::vector<std::uint64_t> words = {0, 1, ~std::uint64_t{0}, std::uint64_t{1} << 63, 0x5555555555555555u};
    // ANDing two draws leaves about a quarter of the bits set, so sparser words are covered too.
    for (int i = 0; i < 200; ++i) words.push_back(rng() & rng());
    std::uint64_t total = 0;
    for (const std::uint64_t w : words) {
        EXPECT_EQ(bit_count(w), bit_by_bit(w)) << w;
        total += bit_by_bit(w);
    }
    EXPECT_EQ(count_bits(words), total);
    EXPECT_EQ(count_bits({}), 0u);
}

}  // namespace
}  // namespace morvalen
