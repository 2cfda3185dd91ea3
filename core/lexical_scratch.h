// Working memory of keyword searches. A LexicalIndex keeps nothing that a search writes, so
// any number of threads may search one index at once (while no document is being added),
// each with its own scratch. The buffers grow to what the largest search needed and are
// reused, so a search in steady state allocates nothing proportional to the index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/lexical_index.h"

namespace morvalen {

class LexicalScratch {
public:
    LexicalScratch() = default;
    LexicalScratch(const LexicalScratch&) = delete;
    LexicalScratch& operator=(const LexicalScratch&) = delete;
    LexicalScratch(LexicalScratch&&) noexcept = default;
    LexicalScratch& operator=(LexicalScratch&&) noexcept = default;

    // Bytes of heap memory the buffers hold (capacities).
    std::size_t memory_bytes() const;

private:
    friend class LexicalIndex;

    std::string text_;                            // working buffer of the tokenizer
    std::string term_bytes_;                      // texts of the distinct query terms
    std::vector<std::uint32_t> term_table_;       // distinct terms by text: 1 + index, 0 empty
    std::vector<LexicalIndex::QueryTerm> terms_;  // distinct query terms, in order of first
                                                  // occurrence
    std::vector<std::uint32_t> occurrences_;      // the query's terms in order, repeats
                                                  // included, as indexes into terms_
    std::vector<LexicalIndex::Cursor> cursors_;   // posting-list cursors of one search
    std::vector<std::uint64_t> heap_;             // merge heap of (slot << 32 | cursor)

    // Per document slot, all zero / unscored between searches.
    std::vector<float> score_;               // accumulated score
    std::vector<std::uint8_t> scored_;       // 1 while the slot holds a score
    std::vector<std::uint32_t> candidates_;  // slots scored by the current search
};

}  // namespace morvalen
