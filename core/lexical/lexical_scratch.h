// Working memory of keyword searches. A LexicalIndex keeps nothing that a search writes, so
// any number of threads may search one index at once (while no document is being added),
// each with its own scratch. The buffers grow to what the largest search needed and are
// reused, so a search in steady state allocates nothing proportional to the index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/lexical/exhaustive_search.h"
#include "core/lexical/lexical_index.h"
#include "core/lexical/pruned_search.h"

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
    // Postings whose BM25 contribution the last search in this scratch computed (the
    // exhaustive path computes every posting of the query's terms, once per occurrence).
    std::uint64_t postings_scored() const { return postings_scored_; }
    // Whether searches in this scratch may skip documents that cannot enter the result
    // (the default); without, every search ranks exhaustively. The result is the same
    // either way: this serves measurements and checks.
    void set_pruning(bool pruning) { pruning_ = pruning; }
    bool pruning() const { return pruning_; }

private:
    friend class LexicalIndex;
    friend class PrunedSearch;
    friend class ExhaustiveSearch;

    std::string text_;                            // working buffer of the tokenizer
    std::string term_bytes_;                      // texts of the distinct query terms
    std::vector<std::uint32_t> term_table_;       // distinct terms by text: 1 + index, 0 empty
    std::vector<LexicalIndex::QueryTerm> terms_;  // distinct query terms, in order of first
                                                  // occurrence
    std::vector<std::uint32_t> occurrences_;      // the query's terms in order, repeats
                                                  // included, as indexes into terms_
    ExhaustiveSearch::Buffers exhaustive_;        // the exhaustive searches' working memory
    PrunedSearch::Buffers pruned_;                // the pruned searches' working memory
    std::uint64_t postings_scored_ = 0;           // by the last search
    bool pruning_ = true;

    // K(dl) per slot of one index state (its stamp) and 1 / avgdl, which searches load
    // instead of computing it from the length. Built only after the searches on that state
    // have scored as many postings as there are slots, so that a workload changing the
    // index between searches never pays for it.
    std::vector<float> norms_;
    std::uint64_t norms_stamp_ = 0;   // 0: none built
    float norms_inv_ = 0.0f;
    std::uint64_t work_stamp_ = 0;    // the state of the last search, its 1 / avgdl
    float work_inv_ = 0.0f;
    std::uint64_t work_postings_ = 0;  // and the postings scored on it so far
};

}  // namespace morvalen
