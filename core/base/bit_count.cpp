// count_bits: the population-count instruction where the CPU has it, else bit_count.
#include "core/base/bit_count.h"

namespace morvalen {

namespace {

// Totals the set bits of a word array with one of two loops: count_bits takes the popcnt loop when
// the CPU reports that instruction, and the arithmetic loop otherwise.
std::uint64_t count_portable(std::span<const std::uint64_t> words) {
    std::uint64_t n = 0;
    for (const std::uint64_t w : words) n += bit_count(w);
    return n;
}

#if defined(__x86_64__) && defined(__GNUC__)
// The attribute enables popcnt for this function alone, so the rest still runs on a baseline CPU;
// call it only after has_instruction returns true.
__attribute__((target("popcnt"))) std::uint64_t count_with_instruction(std::span<const std::uint64_t> words) {
    std::uint64_t n = 0;
    for (const std::uint64_t w : words) n += static_cast<std::uint64_t>(__builtin_popcountll(w));
    return n;
}

bool has_instruction() {
    static const bool has = __builtin_cpu_supports("popcnt");
    return has;
}
#endif

}  // namespace

std::uint64_t count_bits(std::span<const std::uint64_t> words) {
#if defined(__x86_64__) && defined(__GNUC__)
    if (has_instruction()) return count_with_instruction(words);
#endif
    return count_portable(words);
}

}  // namespace morvalen
