// The exhaustive ranking of a LexicalIndex: every posting of the query's terms scored, by
// the strategy that suits the query's shape. Its lists are the reference the pruned search
// matches bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/base/scored_hit.h"
#include "core/lexical/bm25.h"
#include "core/lexical/lexical_index.h"
#include "core/lexical/top_k.h"

namespace morvalen {

class LexicalScratch;

// Every strategy adds a document's contributions in query-term order, repeats included,
// starting from 0.0f, so each gives the same float score:
//   one list        a query of one term: each posting is a candidate of its own
//   score arrays    many postings for the number of documents: term at a time into a score
//                   per slot
//   linear merge    few postings and few terms: document at a time, the next slot found by
//                   scanning every cursor
//   heap merge      few postings and many terms: document at a time through a min-heap
class ExhaustiveSearch {
public:
    using Posting = LexicalIndex::Posting;

    // A cursor over the posting list of one query term occurrence, with (k1 + 1) * idf
    // folded into one factor.
    struct Cursor {
        const Posting* at;
        const Posting* end;
        float weight;
    };

    // The working memory of the exhaustive searches in one scratch, reused between them.
    struct Buffers {
        std::vector<Cursor> cursors;             // one per query term occurrence with postings
        std::vector<std::uint64_t> heap;         // merge heap of (slot << 32 | cursor)
        // Per document slot, all zero / unscored between searches.
        std::vector<float> score;                // accumulated score
        std::vector<std::uint8_t> scored;        // 1 while the slot holds a score
        std::vector<std::uint32_t> candidates;   // slots scored by the current search

        std::size_t memory_bytes() const;
    };

    // Opens a cursor per query term occurrence (the scratch's collected terms) whose list
    // holds postings, in query order, with its weight for N = n.
    ExhaustiveSearch(const LexicalIndex& index, LexicalScratch& scratch, std::uint64_t n);

    // No query term has postings: nothing to rank.
    bool empty() const { return cursors_.empty(); }
    // The best k documents (all when k == 0); sets the scratch's count of postings scored.
    // norms is the scratch's K(dl) per slot, or nullptr to compute K(dl) from each length.
    // Throws std::out_of_range("unordered_map::at") on reaching a posting whose document
    // has no length (only after a load that left such postings). With allowed, only the
    // documents it allows are ranked (TopK turns the others away).
    std::vector<ScoredHit> run(std::uint64_t k, float inv, const float* norms,
                               const IdFilter* allowed = nullptr);

private:
    // A posting's contribution, from norms or from the length; fails on a posting whose
    // document has no length when has_length is given.
    struct Scorer {
        const float* norms;
        const std::uint32_t* lengths;
        const std::uint8_t* has_length;  // nullptr when every posting has a length
        Bm25 bm25;
        float inv;

        bool operator()(const Cursor& c, const Posting* p, float& out) const;
    };

    void score_one_list(const Scorer& scorer, TopK& top) const;
    void score_into_arrays(const Scorer& scorer, TopK& top);
    void merge_linearly(const Scorer& scorer, TopK& top);
    void merge_by_heap(const Scorer& scorer, TopK& top);

    const std::uint32_t* ids_;      // global_id of each slot
    const std::uint32_t* lengths_;  // length of each slot's document
    const std::uint8_t* has_length_;  // 1 where a slot has a length; nullptr when every
                                      // posting's document has one
    std::size_t slots_;
    Bm25 bm25_;
    Buffers& buffers_;
    std::vector<Cursor>& cursors_;  // buffers_.cursors
    std::uint64_t& postings_scored_;  // the scratch's count
    std::size_t postings_ = 0;      // in the cursors' lists
};

}  // namespace morvalen
