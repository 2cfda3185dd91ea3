// The pruned top-k ranking of a LexicalIndex: block-max MaxScore over windows of document
// slots, which skips the documents whose score bounds show they cannot enter the k best and
// returns the very list (ids, order, score bits) of the exhaustive ranking.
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

// One search, in phases. Before the windows: each query term's windows are placed and
// bounded (bound_windows), the windows are ordered by decreasing sum of their terms' bounds
// (order_windows), and the few documents of a rare leading term are scored outright
// (score_primed). Then each window in that order, unless its sum cannot reach the floor (the
// k-th best score so far): its terms are partitioned into essential and non-essential ones
// by their bounds (partition_terms); the essential ones are scored term at a time into the
// window's arrays (score_essential); the documents they reached that can still enter are
// gathered (gather_candidates); the non-essential terms are looked up for them, highest bound
// first, while they can still enter (look_up_non_essential); and the survivors are offered
// (offer_survivors). The comments in pruned_search.cpp state why each skip is safe.
class PrunedSearch {
public:
    using Posting = LexicalIndex::Posting;
    using BlockBound = LexicalIndex::BlockBound;

    // Queries with more term occurrences are ranked exhaustively (a bound on the float sum's
    // rounding grows with them).
    static constexpr std::size_t kMaxOccurrences = 1 << 20;
    static constexpr std::size_t kMinPostings = 2048;  // fewer are ranked exhaustively

    // A distinct query term: its list and bounds, and its cursor in the current window.
    struct Term {
        const Posting* begin;
        const Posting* at;           // first posting not yet passed in the window
        const Posting* window_end;   // first posting past the window
        const BlockBound* blocks;    // block bounds; nullptr when the list is one block
        const std::uint32_t* window_starts;  // the list's window starts, or nullptr
        std::size_t window_start_count;
        const std::uint64_t* slot_bits;       // the list's directory, or nullptr
        const std::uint32_t* word_starts;
        std::size_t directory_slots;          // slots the directory covers
        BlockBound all;              // bound of the whole list
        float weight;
        // Bound of the contributions (all occurrences together) per unit of saturation
        // bound: weight * drift * contribution margin * occurrences.
        double scale;
        double window_bound;         // bound of its contributions in the current window
        std::uint32_t occurrences;   // in the query
        std::uint32_t distinct;      // index of the query term in the scratch's terms
        std::size_t size;            // postings in the list
    };

    // The working memory of the pruned searches in one scratch: grown to the largest search
    // and reused. Per-window arrays hold kept values only as stated beside them.
    struct Buffers {
        std::vector<Term> terms;                  // the query terms with postings
        std::vector<std::uint32_t> term_counts;   // occurrences of each distinct term
        std::vector<double> window_bounds;        // per term and window: the bound
        std::vector<double> window_sums;          // per window: the bounds summed
        std::vector<const Posting*> window_starts;  // per term and window + 1: its first
                                                  // posting there
        std::vector<std::uint32_t> window_order;  // windows by descending sum
        std::vector<std::uint32_t> window_order_low;  // the same, halfway through the sort
        std::vector<std::uint32_t> by_bound;      // terms of the window by ascending bound
        std::vector<double> lower_sums;           // [j]: bounds of by_bound[0, j) summed
        std::vector<double> upper_sums;           // [j]: bounds of by_bound[j, count) summed
        std::vector<float> values;                // per distinct term: contribution to each
                                                  // document of the window
        std::vector<std::uint64_t> present;       // per distinct term: bit set where values
                                                  // holds a contribution; zero between windows
        std::vector<double> partial;              // summed essential contributions in the
                                                  // window; zero between windows
        std::vector<std::uint64_t> reached;       // documents of the window reached; zero
                                                  // between windows
        std::vector<std::uint64_t> top_bits;      // documents of the window holding its
                                                  // non-essential term of highest bound;
                                                  // zero between windows
        std::vector<std::uint32_t> alive;         // documents of the window still checked
        std::vector<double> alive_known;          // and the sums of their contributions
                                                  // known so far
        std::vector<std::uint32_t> best;          // indexes into alive, best sums first
        std::vector<std::uint32_t> primed;        // slots scored before the windows
        std::vector<float> primed_values;         // a primed document's contribution per
                                                  // distinct term (negative: none)

        std::size_t memory_bytes() const;
    };

    // Gathers the query terms (the scratch's collected terms) that have postings, with their
    // weights for N = n. Only when every posting has a length, the index's Bm25 is bounded(),
    // and the query has at most kMaxOccurrences term occurrences.
    PrunedSearch(const LexicalIndex& index, LexicalScratch& scratch, std::uint64_t n);

    // No query term has postings: nothing to rank.
    bool empty() const { return terms_.empty(); }
    // Whether the search holds (every weight finite and not negative) and pays for the best
    // k > 0: k below the number of candidates, and enough postings that what it skips
    // outweighs its set-up.
    bool pays(std::uint64_t k) const;
    // The best k documents; sets the scratch's count of postings scored. norms is the
    // scratch's K(dl) per slot, or nullptr to compute K(dl) from each length. With allowed,
    // a document it does not allow is never offered: the floor rises only with allowed
    // documents, so every skip stays safe and the list is the exhaustive one restricted.
    std::vector<ScoredHit> run(std::uint64_t k, float inv, const float* norms,
                               const IdFilter* allowed = nullptr);

private:
    static constexpr unsigned kBlockShift = LexicalIndex::kBlockShift;
    static constexpr std::size_t kBlockSize = LexicalIndex::kBlockSize;
    static constexpr unsigned kWindowShift = LexicalIndex::kWindowShift;  // widest windows
    static constexpr std::size_t kWindowValues = std::size_t{1} << 18;  // at most, per window
    static constexpr std::size_t kPrefetchBytes = 512;  // of each term's postings, per window ahead
    static constexpr std::size_t kCacheLine = 64;       // bytes
    static constexpr std::size_t kPrimedMax = 32;  // documents scored before the windows
    // With an allow-set admitting at most one slot in this many (and slots that are ids),
    // an essential term with a directory is scored through it, allowed documents only.
    static constexpr std::uint64_t kSparseAllowed = 4;
    // A non-essential term is walked posting by posting where it has at most this many
    // postings per document to look up, and searched by leaps elsewhere.
    static constexpr std::size_t kWalkRatio = 16;
    // Up to this k, a window's k best candidates are picked by insertion, else by selection.
    static constexpr std::size_t kBestByInsertion = 64;

    template <class NormOf>
    std::vector<ScoredHit> search(NormOf norm_of);

    // Set-up: the margins and each term's scale, the window width, the buffers' sizes.
    void set_up();
    // Bound of t's contributions from postings whose saturation is bounded by q.
    static double bound(const Term& t, float q) {
        return q * t.scale + Bm25::kSubnormalMargin * t.occurrences;
    }
    void bound_windows();
    void bound_windows_from_starts(const Term& t, const Posting** start, double* window_bound);
    void bound_windows_by_blocks(const Term& t, const Posting** start, double* window_bound);
    void order_windows();
    template <class NormOf>
    void score_primed(NormOf norm_of);

    // One window, w in slots [w << shift_, (w + 1) << shift_).
    template <class NormOf>
    void visit_window(std::uint32_t w, NormOf norm_of);
    void prefetch_window(std::uint32_t w) const;
    void partition_terms(std::uint32_t w);
    // The loops that run per posting are functions of their own (not inlined into the
    // search), so that their few values stay in registers.
    // With kFiltered, only the postings of documents the allow-set allows are scored (a
    // refused document is never reached, so never offered); without, no test is made.
    template <bool kFiltered, class NormOf>
    [[gnu::noinline]] void score_essential(NormOf norm_of);
    template <class NormOf>
    [[gnu::noinline]] std::uint64_t score_allowed_by_directory(const Term& t, double others,
                                                               std::uint64_t scored, NormOf norm_of);
    void drop_primed();
    void mark_top_holders();
    void gather_candidates();
    template <class NormOf>
    void look_up_non_essential(NormOf norm_of);
    template <class NormOf, class Find>
    [[gnu::noinline]] void look_up(const Term& t, std::size_t j, NormOf norm_of, Find find);
    void offer_survivors();
    void offer(std::uint32_t at);

    // Of the index and the query, fixed for the search.
    const std::uint32_t* ids_;        // global_id of each slot
    const std::uint32_t* lengths_;    // length of each slot's document
    std::size_t slots_;
    bool slots_are_ids_;              // ids_[s] == s for every slot
    float bound_inv_;                 // the 1 / avgdl the index's bounds were computed with
    Bm25 bm25_;
    const std::vector<std::uint32_t>& occurrences_;  // the query's terms, as distinct indexes
    std::size_t distinct_;            // distinct query terms (also those without postings)
    Buffers& buffers_;
    std::vector<Term>& terms_;        // buffers_.terms
    std::uint64_t& postings_scored_;  // the scratch's count
    std::size_t postings_ = 0;        // in the lists of terms_
    bool usable_ = true;              // every weight finite and not negative

    // Of the search, fixed once it is set up.
    std::uint64_t k_ = 0;
    float inv_ = 0.0f;
    const IdFilter* allowed_ = nullptr;  // global ids that may be offered; nullptr = all
    // The allow-set's words as bits over slots, when it is sparse and slots are ids (see
    // kSparseAllowed); nullptr otherwise.
    const std::uint64_t* allowed_slots_ = nullptr;
    std::size_t allowed_slot_words_ = 0;
    double slack_ = 1.0;              // Bm25::sum_margin of the query
    unsigned shift_ = kWindowShift;   // windows of 2^shift_ slots
    std::size_t window_ = 0;          // slots per window
    std::size_t words_ = 0;           // 64-bit words per window
    std::size_t windows_ = 0;

    // Moving through the search.
    TopK* top_ = nullptr;
    double floor_ = 0.0;              // a document whose bound is below it cannot enter
    std::uint64_t scored_ = 0;        // postings whose contribution was computed

    // Of the current window.
    std::uint32_t w0_ = 0;            // its first slot
    std::size_t count_ = 0;           // terms with postings in it, in by_bound[0, count_)
    std::size_t essential_ = 0;       // by_bound[0, essential_) are non-essential
    bool top_known_ = false;          // top_bits names the holders of by_bound[essential_ - 1]
    std::size_t alive_count_ = 0;     // documents in alive[0, alive_count_)
};

}  // namespace morvalen
