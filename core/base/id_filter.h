// The set of ids a search may return, as one bit per id below a fixed universe. Searches
// test membership per candidate, scans walk the set bits, and the planner reads the count.
// Ids at or above the universe are never allowed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace morvalen {

class IdFilter {
public:
    // Allows nothing, over ids 0 .. universe - 1.
    explicit IdFilter(std::uint64_t universe = 0);
    // Allows id i where bit i of words is set (bit i % 64 of word i / 64), for i < universe;
    // bits past the universe are ignored. requires: words.size() >= ceil(universe / 64).
    static IdFilter from_words(std::span<const std::uint64_t> words, std::uint64_t universe);
    // Allows every id below universe.
    static IdFilter all(std::uint64_t universe);

    void allow(std::uint64_t id);  // requires: id < universe()
    bool allows(std::uint64_t id) const {
        return id < universe_ && ((words_[id >> 6] >> (id & 63)) & 1u) != 0;
    }
    // Keeps only the ids other allows too.
    void intersect(const IdFilter& other);

    std::uint64_t universe() const { return universe_; }
    std::uint64_t count() const { return count_; }  // ids allowed
    // The set as bits: bit i % 64 of word i / 64 for id i; ceil(universe() / 64) words.
    std::span<const std::uint64_t> words() const { return words_; }

    // Calls fn(id) for every allowed id, ascending.
    template <class Fn>
    void for_each(Fn&& fn) const {
        for (std::size_t w = 0; w < words_.size(); ++w) {
            for (std::uint64_t bits = words_[w]; bits != 0; bits &= bits - 1) {
                fn(static_cast<std::uint64_t>(w) * 64 + static_cast<std::uint64_t>(__builtin_ctzll(bits)));
            }
        }
    }

private:
    void recount();

    std::uint64_t universe_;            // ids below it may be allowed
    std::vector<std::uint64_t> words_;  // ceil(universe_ / 64) words; bits past universe_ are 0
    std::uint64_t count_ = 0;           // set bits in words_
};

}  // namespace morvalen
