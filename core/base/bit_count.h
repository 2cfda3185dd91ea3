// Counting set bits. The build targets the x86-64 baseline, which has no population-count
// instruction: std::popcount then calls a library routine per word, slow in a loop over a
// bitmap. bit_count counts one word in a few arithmetic steps; count_bits counts a whole
// array with the instruction where the CPU has it (checked once, at run time).
#pragma once

#include <cstdint>
#include <span>

namespace morvalen {

// Set bits of x, without branches or calls.
inline unsigned bit_count(std::uint64_t x) {
    x -= (x >> 1) & 0x5555555555555555u;
    x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
    return static_cast<unsigned>((x * 0x0101010101010101u) >> 56);
}

// Set bits of every word of words.
std::uint64_t count_bits(std::span<const std::uint64_t> words);

}  // namespace morvalen
