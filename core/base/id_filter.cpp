// IdFilter: construction from a packed bitmap, and the set operations.
#include "core/base/id_filter.h"

#include <algorithm>

#include "core/base/bit_count.h"

namespace morvalen {

namespace {

// Keeps a bitmap and its count in step: allow adjusts count_ per bit, all sets it directly, and
// the bulk edits finish with recount. Spare bits in the last word must stay 0, because recount and
// for_each work on whole words.
std::size_t words_for(std::uint64_t universe) { return static_cast<std::size_t>((universe + 63) / 64); }

}  // namespace

IdFilter::IdFilter(std::uint64_t universe) : universe_(universe), words_(words_for(universe), 0) {}

IdFilter IdFilter::from_words(std::span<const std::uint64_t> words, std::uint64_t universe) {
    IdFilter f(universe);
    std::copy_n(words.begin(), f.words_.size(), f.words_.begin());
    // For a universe of 70 the mask is (1 << 6) - 1 = 0x3F. A multiple of 64 has no spare bits,
    // and its mask would be 0 and wipe a full word.
    if (universe % 64 != 0 && !f.words_.empty()) f.words_.back() &= (std::uint64_t{1} << (universe % 64)) - 1;
    f.recount();
    return f;
}

IdFilter IdFilter::all(std::uint64_t universe) {
    IdFilter f(universe);
    std::fill(f.words_.begin(), f.words_.end(), ~std::uint64_t{0});
    if (universe % 64 != 0 && !f.words_.empty()) f.words_.back() = (std::uint64_t{1} << (universe % 64)) - 1;
    f.count_ = universe;
    return f;
}

void IdFilter::allow(std::uint64_t id) {
    std::uint64_t& word = words_[id >> 6];
    const std::uint64_t bit = std::uint64_t{1} << (id & 63);
    // Adds 1 only if the bit was clear, so allowing an id twice counts it once.
    count_ += (word & bit) == 0;
    word |= bit;
}

void IdFilter::intersect(const IdFilter& other) {
    const std::size_t shared = std::min(words_.size(), other.words_.size());
    for (std::size_t w = 0; w < shared; ++w) words_[w] &= other.words_[w];
    // Words past the end of other hold ids it never allows; this filter's universe stays
    // unchanged.
    std::fill(words_.begin() + static_cast<std::ptrdiff_t>(shared), words_.end(), 0);
    recount();
}

void IdFilter::recount() {
    count_ = count_bits(words_);
}

}  // namespace morvalen
