// PrunedSearch: block-max MaxScore over windows of document slots.
//
//   set-up          the terms, the margins, the window width, the buffers
//   windows         each term's windows placed and bounded; the windows ordered by bound
//   primed          the documents of a rare leading term, scored before the windows
//   one window      partition, essential terms, candidates, non-essential terms, offers
//
// Within a window, each query term's postings there are bounded by the bounds of the blocks
// holding them; the windows are visited by decreasing sum of those bounds, so that the k-th
// best score so far (the floor) rises early, and a window whose sum cannot reach it is passed
// over. Before them, the few documents of a rare leading term are scored outright. Within a
// window, with the terms ordered by bound, the longest run of lowest bounds whose sum stays
// below the floor is non-essential: a document holding only those terms cannot enter. The
// essential terms are scored term at a time into the window's arrays, passing over blocks
// whose bound, with every other term's, cannot reach the floor; each document they reached
// is then checked against the floor with the bounds of the non-essential terms, which are
// looked up (highest bound first) only while the document can still enter: through the
// list's directory where it has one, else by a walk or leaps along the list. Its score is the
// float sum of its contributions in query-term order, the very sum of the exhaustive paths,
// and it is offered like there. (A document in a passed-over block cannot reach the floor; if
// another term makes it a candidate, its sum lacks a contribution and is only lower, so the
// floor turns it away all the same.)
//
// Bounds are computed in double precision from the same float inputs (Bm25::saturation_bound)
// and widened by Bm25's margins for the rounding of float contributions and sums. A document
// is passed over only when its bound is below the floor, never when equal to it, so every
// document that could enter, also through a tie broken by its id, is scored.
//
// K(dl) of each contribution's denominator comes from the scratch's array for this index
// state once it is built, else from the length: the same float either way.
#include "core/lexical/pruned_search.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "core/base/bit_count.h"
#include "core/lexical/lexical_scratch.h"

namespace morvalen {

namespace {

using Posting = PrunedSearch::Posting;

// The first posting of [at, end) whose slot is at least slot, by halving without branches
// on the data (a short range: within a block or two).
inline const Posting* lower_bound_slot(const Posting* at, const Posting* end,
                                       std::uint32_t slot) {
    std::size_t n = static_cast<std::size_t>(end - at);
    if (n == 0) return at;
    while (n > 1) {
        const std::size_t half = n / 2;
        at = at[half].slot < slot ? at + half : at;
        n -= half;
    }
    return at + (at->slot < slot);
}

// The first posting of [at, end) whose slot is at least slot, for a slot expected near at:
// steps of growing length, then a halving within the last one.
inline const Posting* seek(const Posting* at, const Posting* end, std::uint32_t slot) {
    if (at == end || at->slot >= slot) return at;
    std::size_t step = 1;
    while (step < static_cast<std::size_t>(end - at) && at[step].slot < slot) {
        at += step;
        step *= 2;
    }
    const Posting* const to = step < static_cast<std::size_t>(end - at) ? at + step : end;
    return lower_bound_slot(at + 1, to, slot);
}

}  // namespace

std::size_t PrunedSearch::Buffers::memory_bytes() const {
    return terms.capacity() * sizeof(Term) + term_counts.capacity() * sizeof(std::uint32_t) +
           window_bounds.capacity() * sizeof(double) + window_sums.capacity() * sizeof(double) +
           window_starts.capacity() * sizeof(const Posting*) +
           window_order.capacity() * sizeof(std::uint32_t) +
           window_order_low.capacity() * sizeof(std::uint32_t) +
           by_bound.capacity() * sizeof(std::uint32_t) + lower_sums.capacity() * sizeof(double) +
           upper_sums.capacity() * sizeof(double) + values.capacity() * sizeof(float) +
           present.capacity() * sizeof(std::uint64_t) + partial.capacity() * sizeof(double) +
           reached.capacity() * sizeof(std::uint64_t) +
           top_bits.capacity() * sizeof(std::uint64_t) + alive.capacity() * sizeof(std::uint32_t) +
           alive_known.capacity() * sizeof(double) + best.capacity() * sizeof(std::uint32_t) +
           primed.capacity() * sizeof(std::uint32_t) + primed_values.capacity() * sizeof(float);
}

// ---------------------------------------------------------------- set-up

PrunedSearch::PrunedSearch(const LexicalIndex& index, LexicalScratch& scratch, std::uint64_t n)
    : ids_(index.slot_ids_.data()),
      lengths_(index.slot_lengths_.data()),
      slots_(index.slot_ids_.size()),
      slots_are_ids_(index.slots_are_ids_),
      bound_inv_(index.bound_inv_),
      bm25_(index.bm25_),
      occurrences_(scratch.occurrences_),
      distinct_(scratch.terms_.size()),
      buffers_(scratch.pruned_),
      terms_(scratch.pruned_.terms),
      postings_scored_(scratch.postings_scored_) {
    terms_.clear();
    std::vector<std::uint32_t>& term_counts = buffers_.term_counts;
    term_counts.assign(distinct_, 0);
    for (const std::uint32_t occurrence : occurrences_) ++term_counts[occurrence];
    for (std::uint32_t i = 0; i < distinct_; ++i) {
        const LexicalIndex::QueryTerm& query_term = scratch.terms_[i];
        if (query_term.term == LexicalIndex::kNone) continue;
        const std::vector<Posting>& list = index.term_postings_[query_term.term];
        if (list.empty()) continue;
        const float weight = bm25_.weight(n, query_term.df);
        usable_ &= weight >= 0.0f && weight <= std::numeric_limits<float>::max();
        const LexicalIndex::TermBounds& bounds = index.term_bounds_[query_term.term];
        Term t{};
        t.begin = t.at = t.window_end = list.data();
        if (bounds.blocks != 0 && !index.block_bounds_[bounds.blocks - 1].bounds.empty()) {
            const LexicalIndex::BlockBounds& blocks = index.block_bounds_[bounds.blocks - 1];
            t.blocks = blocks.bounds.data();
            if (!blocks.window_starts.empty()) {
                t.window_starts = blocks.window_starts.data();
                t.window_start_count = blocks.window_starts.size();
            }
            if (!blocks.slot_bits.empty()) {
                t.slot_bits = blocks.slot_bits.data();
                t.word_starts = blocks.word_starts.data();
                t.directory_slots = blocks.slot_bits.size() * 64;
            }
        }
        t.all = bounds.all;
        t.weight = weight;
        t.occurrences = term_counts[i];
        t.distinct = i;
        t.size = list.size();
        terms_.push_back(t);
        postings_ += list.size();
    }
}

bool PrunedSearch::pays(std::uint64_t k) const {
    return usable_ && k < std::min(postings_, slots_) && postings_ >= kMinPostings;
}

std::vector<ScoredHit> PrunedSearch::run(std::uint64_t k, float inv, const float* norms,
                                         const IdFilter* allowed) {
    k_ = k;
    allowed_ = allowed;
    allowed_slots_ = nullptr;
    if (allowed != nullptr && slots_are_ids_ && allowed->count() * kSparseAllowed <= slots_) {
        allowed_slots_ = allowed->words().data();
        allowed_slot_words_ = allowed->words().size();
    }
    inv_ = inv;
    if (norms != nullptr) {
        return search([norms](std::uint32_t slot) { return norms[slot]; });
    }
    const std::uint32_t* const lengths = lengths_;
    const Bm25 bm25 = bm25_;
    return search([=](std::uint32_t slot) { return bm25.length_norm(lengths[slot], inv); });
}

template <class NormOf>
std::vector<ScoredHit> PrunedSearch::search(NormOf norm_of) {
    set_up();
    bound_windows();
    order_windows();
    TopK top(k_, std::min(postings_, slots_), allowed_);
    top_ = &top;
    floor_ = -std::numeric_limits<double>::infinity();
    scored_ = 0;
    score_primed(norm_of);
    const std::uint32_t* const by_sum = buffers_.window_order.data();
    const double* const sums = buffers_.window_sums.data();
    for (std::size_t visit = 0; visit < windows_; ++visit) {
        const std::uint32_t w = by_sum[visit];
        if (sums[w] * slack_ < floor_) continue;
        if (visit + 1 < windows_) prefetch_window(by_sum[visit + 1]);
        visit_window(w, norm_of);
    }
    postings_scored_ = scored_;
    top_ = nullptr;
    return top.finish();
}

void PrunedSearch::set_up() {
    const double per_posting = bm25_.contribution_margin();
    const double drift = std::max(1.0, static_cast<double>(bound_inv_) / inv_);
    slack_ = Bm25::sum_margin(occurrences_.size());
    for (Term& t : terms_) {
        t.scale = static_cast<double>(t.weight) * drift * per_posting * t.occurrences;
    }
    // Windows of 2^shift slots, narrower for queries of many terms so that the per-term
    // arrays stay within kWindowValues values.
    shift_ = kWindowShift;
    while (shift_ > kBlockShift && (distinct_ << shift_) > kWindowValues) --shift_;
    window_ = std::size_t{1} << shift_;
    words_ = window_ / 64;
    windows_ = (slots_ + window_ - 1) >> shift_;

    const std::size_t m = terms_.size();
    Buffers& b = buffers_;
    b.window_starts.resize(m * (windows_ + 1));
    b.window_bounds.resize(m * windows_);
    b.window_sums.assign(windows_, 0.0);
    b.window_order.resize(windows_);
    b.window_order_low.resize(windows_);
    b.values.resize(distinct_ << shift_);
    b.present.assign(distinct_ * words_, 0);
    b.partial.assign(window_, 0.0);
    b.reached.assign(words_, 0);
    b.top_bits.assign(words_, 0);
    b.alive.resize(window_);
    b.alive_known.resize(window_);
    b.best.resize(window_);
    b.by_bound.resize(m);
    b.lower_sums.resize(m + 1);
    b.upper_sums.resize(m + 1);
    b.primed_values.assign(distinct_, -1.0f);
}

// ---------------------------------------------------------------- windows

// Per term and window: where its postings there start, and their bound; per window, the
// bounds of the terms summed in term order.
void PrunedSearch::bound_windows() {
    const Posting** const starts = buffers_.window_starts.data();
    double* const bounds = buffers_.window_bounds.data();
    for (std::size_t i = 0; i < terms_.size(); ++i) {
        const Term& t = terms_[i];
        const Posting** const start = starts + i * (windows_ + 1);
        double* const window_bound = bounds + i * windows_;
        if (t.window_starts != nullptr && shift_ == kWindowShift) {
            bound_windows_from_starts(t, start, window_bound);
        } else {
            bound_windows_by_blocks(t, start, window_bound);
        }
    }
}

// A dense list: its windows from its window starts, each bounded by the blocks holding its
// postings there.
void PrunedSearch::bound_windows_from_starts(const Term& t, const Posting** start,
                                             double* window_bound) {
    double* const sums = buffers_.window_sums.data();
    const std::size_t covered = std::min(windows_, t.window_start_count - 1);
    for (std::size_t w = 0; w < covered; ++w) {
        const std::uint32_t from = t.window_starts[w];
        const std::uint32_t to = t.window_starts[w + 1];
        start[w] = t.begin + from;
        window_bound[w] = 0.0;
        if (from == to) continue;
        float q = 0.0f;
        for (std::size_t j = from >> kBlockShift; j <= (to - 1) >> kBlockShift; ++j) {
            q = std::max(q, t.blocks[j].q);
        }
        window_bound[w] = bound(t, q);
        sums[w] += window_bound[w];
    }
    std::fill(start + covered, start + windows_ + 1, t.begin + t.size);
    std::fill(window_bound + covered, window_bound + windows_, 0.0);
}

// Block by block (a short list posting by posting): each block's bound goes to the windows
// its postings fall in, and a window starts at its first posting.
void PrunedSearch::bound_windows_by_blocks(const Term& t, const Posting** start,
                                           double* window_bound) {
    double* const sums = buffers_.window_sums.data();
    const unsigned shift = shift_;
    const std::size_t windows = windows_;
    std::fill_n(start, windows + 1, nullptr);
    std::fill_n(window_bound, windows, 0.0);
    const std::size_t groups = t.blocks ? (t.size + kBlockSize - 1) >> kBlockShift : t.size;
    for (std::size_t j = 0; j < groups; ++j) {
        const Posting* const lo = t.blocks ? t.begin + (j << kBlockShift) : t.begin + j;
        const Posting* const hi =
            t.blocks ? t.begin + std::min((j + 1) << kBlockShift, t.size) : lo + 1;
        const std::size_t first = lo->slot >> shift;
        const std::size_t last = (hi - 1)->slot >> shift;
        const double q = bound(t, t.blocks ? t.blocks[j].q : t.all.q);
        if (start[first] == nullptr) start[first] = lo;
        window_bound[first] = std::max(window_bound[first], q);
        for (std::size_t w = first + 1; w <= last; ++w) {
            start[w] = lower_bound_slot(lo, hi, static_cast<std::uint32_t>(w << shift));
            window_bound[w] = std::max(window_bound[w], q);
        }
    }
    start[windows] = t.begin + t.size;
    for (std::size_t w = windows; w-- > 0;) {
        if (start[w] == nullptr) start[w] = start[w + 1];
        if (start[w] == start[w + 1]) window_bound[w] = 0.0;
        sums[w] += window_bound[w];
    }
}

// The windows by descending sum to a relative precision of 2^-7: a radix sort on the top 16
// bits of each sum as a float (ordered like their values, the sums not being negative), whose
// steps do not branch on the sums. Every window is checked against the floor when its turn
// comes, so this order only decides how soon the floor rises.
void PrunedSearch::order_windows() {
    const double* const sums = buffers_.window_sums.data();
    std::vector<std::uint32_t>& by_sum = buffers_.window_order;
    std::vector<std::uint32_t>& by_low = buffers_.window_order_low;
    const auto windows = static_cast<std::uint32_t>(windows_);
    auto key = [&](std::uint32_t w) {
        return 0xFFFFu - (std::bit_cast<std::uint32_t>(static_cast<float>(sums[w])) >> 16);
    };
    std::uint32_t low[257] = {};
    std::uint32_t high[257] = {};
    for (std::uint32_t w = 0; w < windows; ++w) {
        const std::uint32_t kw = key(w);
        ++low[(kw & 0xFF) + 1];
        ++high[(kw >> 8) + 1];
    }
    for (std::size_t i = 1; i < 257; ++i) {
        low[i] += low[i - 1];
        high[i] += high[i - 1];
    }
    for (std::uint32_t w = 0; w < windows; ++w) by_low[low[key(w) & 0xFF]++] = w;
    for (const std::uint32_t w : by_low) by_sum[high[key(w) >> 8]++] = w;
}

// ---------------------------------------------------------------- primed documents

// The documents of the term with the greatest bound, when it has few postings, are scored
// first by looking each up in every other list, so that the floor starts near where it ends
// (such a term's documents are often the best); the windows then leave them out.
template <class NormOf>
void PrunedSearch::score_primed(NormOf norm_of) {
    std::vector<std::uint32_t>& primed = buffers_.primed;
    primed.clear();
    std::vector<Term>& terms = terms_;
    const std::size_t m = terms.size();
    std::size_t lead = m;
    for (std::size_t i = 0; i < m; ++i) {
        if (lead == m || terms[i].all.q * terms[i].scale > terms[lead].all.q * terms[lead].scale) {
            lead = i;
        }
    }
    if (m <= 1 || terms[lead].size > kPrimedMax) return;
    float* const primed_values = buffers_.primed_values.data();
    std::uint64_t scored = scored_;
    for (Term& t : terms) t.at = t.begin;
    for (std::size_t i = 0; i < terms[lead].size; ++i) {
        const std::uint32_t d = terms[lead].begin[i].slot;
        primed.push_back(d);
        // A refused document would be turned away when offered: its postings are not sought.
        if (allowed_ != nullptr && !allowed_->allows(ids_[d])) continue;
        for (Term& t : terms) {
            const Posting* const end = t.begin + t.size;
            t.at = seek(t.at, end, d);
            float v = -1.0f;  // none
            if (t.at != end && t.at->slot == d) {
                ++scored;
                if (!Bm25::contribution(norm_of(d), t.at->tf, t.weight, v)) {
                    v = -1.0f;
                }
            }
            primed_values[t.distinct] = v;
        }
        float score = 0.0f;
        bool any = false;
        for (const std::uint32_t occurrence : occurrences_) {
            if (primed_values[occurrence] < 0.0f) continue;
            score += primed_values[occurrence];
            any = true;
        }
        if (any) top_->offer(ids_, d, score);
    }
    scored_ = scored;
    floor_ = top_->floor();
}

// ---------------------------------------------------------------- one window

template <class NormOf>
void PrunedSearch::visit_window(std::uint32_t w, NormOf norm_of) {
    w0_ = static_cast<std::uint32_t>(std::size_t{w} << shift_);
    partition_terms(w);
    if (allowed_ != nullptr) {
        score_essential<true>(norm_of);
    } else {
        score_essential<false>(norm_of);
    }
    drop_primed();
    mark_top_holders();
    gather_candidates();
    look_up_non_essential(norm_of);
    offer_survivors();
}

// The windows come in no order of slots, so the processor's own prefetching cannot guess
// the next one's postings: ask for the opening lines of each term's postings there while
// this window is worked on.
void PrunedSearch::prefetch_window(std::uint32_t w) const {
    const Posting* const* const starts = buffers_.window_starts.data();
    for (std::size_t i = 0; i < terms_.size(); ++i) {
        const Posting* const first = starts[i * (windows_ + 1) + w];
        const auto* const bytes = reinterpret_cast<const char*>(first);
        const std::size_t span = std::min<std::size_t>(
            static_cast<std::size_t>(starts[i * (windows_ + 1) + w + 1] - first) *
                sizeof(Posting),
            kPrefetchBytes);
        for (std::size_t line = 0; line < span; line += kCacheLine) {
            __builtin_prefetch(bytes + line, 0, 3);
        }
    }
}

// The terms present in the window by ascending bound, the sums of their bounds from below
// and from above, and the longest run of lowest bounds whose sum stays below the floor: the
// non-essential terms, by_bound[0, essential_).
void PrunedSearch::partition_terms(std::uint32_t w) {
    const Posting* const* const starts = buffers_.window_starts.data();
    const double* const bounds = buffers_.window_bounds.data();
    std::uint32_t* const by_bound = buffers_.by_bound.data();
    double* const lower = buffers_.lower_sums.data();
    double* const upper = buffers_.upper_sums.data();
    std::vector<Term>& terms = terms_;
    std::size_t count = 0;
    for (std::uint32_t i = 0; i < terms.size(); ++i) {
        Term& t = terms[i];
        t.at = starts[i * (windows_ + 1) + w];
        t.window_end = starts[i * (windows_ + 1) + w + 1];
        t.window_bound = bounds[i * windows_ + w];
        if (t.at == t.window_end) continue;
        std::size_t j = count++;
        for (; j > 0 && terms[by_bound[j - 1]].window_bound > t.window_bound; --j) {
            by_bound[j] = by_bound[j - 1];
        }
        by_bound[j] = i;
    }
    lower[0] = 0.0;
    for (std::size_t j = 0; j < count; ++j) {
        lower[j + 1] = lower[j] + terms[by_bound[j]].window_bound;
    }
    upper[count] = 0.0;
    for (std::size_t j = count; j-- > 0;) {
        upper[j] = upper[j + 1] + terms[by_bound[j]].window_bound;
    }
    std::size_t essential = 0;
    while (essential < count && lower[essential + 1] * slack_ < floor_) ++essential;
    count_ = count;
    essential_ = essential;
}

// The essential terms, term at a time, block by block, into the window's arrays: each
// contribution, the documents reached, and their summed contributions so far.
template <bool kFiltered, class NormOf>
void PrunedSearch::score_essential(NormOf norm_of) {
    const IdFilter* const allowed = allowed_;
    const std::uint32_t* const ids = ids_;
    const std::uint32_t* const by_bound = buffers_.by_bound.data();
    const double* const lower = buffers_.lower_sums.data();
    const double* const upper = buffers_.upper_sums.data();
    float* const values = buffers_.values.data();
    std::uint64_t* const present = buffers_.present.data();
    double* const partial = buffers_.partial.data();
    std::uint64_t* const reached = buffers_.reached.data();
    const unsigned shift = shift_;
    const std::size_t words = words_;
    const std::uint32_t w0 = w0_;
    const double slack = slack_;
    const double floor = floor_;
    std::uint64_t scored = scored_;
    for (std::size_t j = essential_; j < count_; ++j) {
        const Term& t = terms_[by_bound[j]];
        // The other terms' bounds as a sum of sums (a difference could round low).
        const double others = lower[j] + upper[j + 1];
        float* const term_values = values + (std::size_t{t.distinct} << shift);
        std::uint64_t* const term_present = present + t.distinct * words;
        if constexpr (kFiltered) {
            if (t.slot_bits != nullptr && allowed_slots_ != nullptr) {
                scored = score_allowed_by_directory(t, others, scored, norm_of);
                continue;
            }
        }
        const double occurrences = t.occurrences;
        const Posting* p = t.at;
        while (p != t.window_end) {
            const auto index = static_cast<std::size_t>(p - t.begin);
            const Posting* const block_end =
                t.begin + std::min((index | (kBlockSize - 1)) + 1, t.size);
            const Posting* const to = std::min(block_end, t.window_end);
            if (t.blocks != nullptr &&
                (bound(t, t.blocks[index >> kBlockShift].q) + others) * slack < floor) {
                p = to;
                continue;
            }
            for (; p != to; ++p) {
                if constexpr (kFiltered) {
                    if (!allowed->allows(ids[p->slot])) continue;
                }
                ++scored;
                float v;
                if (!Bm25::contribution(norm_of(p->slot), p->tf, t.weight, v)) continue;
                const std::uint32_t at = p->slot - w0;
                const std::uint64_t bit = std::uint64_t{1} << (at & 63);
                reached[at >> 6] |= bit;
                partial[at] += static_cast<double>(v) * occurrences;
                term_values[at] = v;
                term_present[at >> 6] |= bit;
            }
        }
    }
    scored_ = scored;
}

// Term t's postings in the window of the documents the allow-set allows, found through t's
// directory: each word of the window's slots in the directory ANDed with the allow-set's
// word for the same ids (slots are ids), each match's posting at the index of its word's
// first posting plus its rank in the word. The postings are the very ones the walk along
// the list scores, in the same order, passed over by the same block bounds, in far fewer
// steps when the allow-set is sparse. Returns scored plus the postings scored.
template <class NormOf>
std::uint64_t PrunedSearch::score_allowed_by_directory(const Term& t, double others,
                                                       std::uint64_t scored, NormOf norm_of) {
    float* const term_values = buffers_.values.data() + (std::size_t{t.distinct} << shift_);
    std::uint64_t* const term_present = buffers_.present.data() + t.distinct * words_;
    double* const partial = buffers_.partial.data();
    std::uint64_t* const reached = buffers_.reached.data();
    const std::uint64_t* const allowed = allowed_slots_;
    const double occurrences = t.occurrences;
    const double slack = slack_;
    const double floor = floor_;
    const std::uint32_t w0 = w0_;
    const std::size_t first = std::size_t{w0} >> 6;
    const std::size_t end = std::min({first + words_, t.directory_slots >> 6, allowed_slot_words_});
    for (std::size_t g = first; g < end; ++g) {
        const std::uint64_t holders = t.slot_bits[g];
        for (std::uint64_t bits = holders & allowed[g]; bits != 0; bits &= bits - 1) {
            const std::uint64_t below = (bits & (~bits + 1)) - 1;  // bits under the lowest set
            const std::size_t index = t.word_starts[g] + bit_count(holders & below);
            if (t.blocks != nullptr &&
                (bound(t, t.blocks[index >> kBlockShift].q) + others) * slack < floor) {
                continue;
            }
            const Posting& p = t.begin[index];
            ++scored;
            float v;
            if (!Bm25::contribution(norm_of(p.slot), p.tf, t.weight, v)) continue;
            const std::uint32_t at = p.slot - w0;
            const std::uint64_t bit = std::uint64_t{1} << (at & 63);
            reached[at >> 6] |= bit;
            partial[at] += static_cast<double>(v) * occurrences;
            term_values[at] = v;
            term_present[at >> 6] |= bit;
        }
    }
    return scored;
}

// The primed documents of the window were scored already: they are no candidates here.
void PrunedSearch::drop_primed() {
    const std::vector<std::uint32_t>& primed = buffers_.primed;
    if (primed.empty()) return;
    std::uint64_t* const reached = buffers_.reached.data();
    double* const partial = buffers_.partial.data();
    const std::uint32_t w0 = w0_;
    for (auto it = std::lower_bound(primed.begin(), primed.end(), w0);
         it != primed.end() && *it < w0 + window_; ++it) {
        reached[(*it - w0) >> 6] &= ~(std::uint64_t{1} << ((*it - w0) & 63));
        partial[*it - w0] = 0.0;
    }
}

// Most documents reached lack the non-essential term of the highest bound, which is then
// left out of their bound: where that term's documents in the window can be known as bits
// cheaply (its directory, or its postings there when they are few for the documents
// reached), they are set in top_bits and top_known_ tells so.
void PrunedSearch::mark_top_holders() {
    top_known_ = false;
    if (essential_ == 0) return;
    const Term& highest = terms_[buffers_.by_bound[essential_ - 1]];
    std::uint64_t* const top_bits = buffers_.top_bits.data();
    const std::size_t words = words_;
    if (highest.slot_bits != nullptr) {
        const std::size_t from = std::size_t{w0_} >> 6;
        const std::size_t directory_words = highest.directory_slots >> 6;
        for (std::size_t word = 0; word < words; ++word) {
            top_bits[word] = from + word < directory_words ? highest.slot_bits[from + word] : 0;
        }
        top_known_ = true;
        return;
    }
    const std::uint64_t* const reached = buffers_.reached.data();
    std::size_t documents = 0;
    for (std::size_t word = 0; word < words; ++word) documents += bit_count(reached[word]);
    const auto postings = static_cast<std::size_t>(highest.window_end - highest.at);
    if (postings > documents * kWalkRatio) return;
    for (const Posting* p = highest.at; p != highest.window_end; ++p) {
        const std::uint32_t at = p->slot - w0_;
        top_bits[at >> 6] |= std::uint64_t{1} << (at & 63);
    }
    top_known_ = true;
}

// The documents reached that can still enter, in slot order, with the exact sum of their
// contributions known so far, into alive[0, alive_count_). A document without the top term
// (when its holders are known) is checked against the sum of the other non-essential bounds,
// the very check it would meet after that term's lookup; one with it, or any where they are
// not known, against the sum of every non-essential bound. (With an allow-set, only allowed
// documents were reached.) Leaves reached, partial and top_bits zero.
void PrunedSearch::gather_candidates() {
    const double* const lower = buffers_.lower_sums.data();
    std::uint64_t* const reached = buffers_.reached.data();
    std::uint64_t* const top_bits = buffers_.top_bits.data();
    double* const partial = buffers_.partial.data();
    std::uint32_t* const alive = buffers_.alive.data();
    double* const alive_known = buffers_.alive_known.data();
    const std::size_t essential = essential_;
    const std::size_t words = words_;
    const double slack = slack_;
    const double floor = floor_;
    // reach[1] for a document holding the top term, reach[0] for one without it.
    const double reach[2] = {top_known_ ? lower[essential - 1] : lower[essential],
                             lower[essential]};
    std::size_t alive_count = 0;
    for (std::size_t word = 0; word < words; ++word) {
        const std::uint64_t with_top = top_bits[word];
        for (std::uint64_t bits = reached[word]; bits != 0; bits &= bits - 1) {
            const auto z = static_cast<unsigned>(std::countr_zero(bits));
            const auto at = static_cast<std::uint32_t>(word * 64 + z);
            alive[alive_count] = at;
            alive_known[alive_count] = partial[at];
            alive_count += (partial[at] + reach[(with_top >> z) & 1]) * slack >= floor;
            partial[at] = 0.0;
        }
        reached[word] = 0;
        top_bits[word] = 0;
    }
    alive_count_ = alive_count;
}

// The non-essential terms, highest bound first, one at a time over the documents still
// alive: each one's posting straight from the directory of a very dense list, else a walk
// along the term's postings in the window, or leaps where the documents are few for its
// postings.
template <class NormOf>
void PrunedSearch::look_up_non_essential(NormOf norm_of) {
    const std::uint32_t* const by_bound = buffers_.by_bound.data();
    for (std::size_t j = essential_; j-- > 0 && alive_count_ != 0;) {
        const Term& t = terms_[by_bound[j]];
        if (t.slot_bits != nullptr) {
            look_up(t, j, norm_of, [&t](std::uint32_t d) -> const Posting* {
                const std::uint64_t bits = d < t.directory_slots ? t.slot_bits[d >> 6] : 0;
                const std::uint64_t bit = std::uint64_t{1} << (d & 63);
                if (!(bits & bit)) return nullptr;
                return t.begin + t.word_starts[d >> 6] + bit_count(bits & (bit - 1));
            });
        } else {
            const bool walk =
                static_cast<std::size_t>(t.window_end - t.at) <= alive_count_ * kWalkRatio;
            const Posting* p = t.at;
            look_up(t, j, norm_of, [&t, &p, walk](std::uint32_t d) -> const Posting* {
                if (walk) {
                    while (p != t.window_end && p->slot < d) ++p;
                } else {
                    p = seek(p, t.window_end, d);
                }
                return p != t.window_end && p->slot == d ? p : nullptr;
            });
        }
    }
}

// Term t = by_bound[j] for each alive document, its posting from find (nullptr when the list
// has none); the documents that can still enter stay alive, with the terms by_bound[0, j)
// still to look up.
template <class NormOf, class Find>
void PrunedSearch::look_up(const Term& t, std::size_t j, NormOf norm_of, Find find) {
    float* const term_values = buffers_.values.data() + (std::size_t{t.distinct} << shift_);
    std::uint64_t* const term_present = buffers_.present.data() + t.distinct * words_;
    std::uint32_t* const alive = buffers_.alive.data();
    double* const alive_known = buffers_.alive_known.data();
    const double occurrences = t.occurrences;
    const double rest = buffers_.lower_sums[j];
    const std::uint32_t w0 = w0_;
    const double slack = slack_;
    const double floor = floor_;
    const std::size_t alive_count = alive_count_;
    std::uint64_t scored = scored_;
    std::size_t kept = 0;
    for (std::size_t c = 0; c < alive_count; ++c) {
        const std::uint32_t at = alive[c];
        const std::uint32_t d = w0 + at;
        const Posting* const posting = find(d);
        double known = alive_known[c];
        if (posting != nullptr) {
            ++scored;
            float v;
            if (Bm25::contribution(norm_of(d), posting->tf, t.weight, v)) {
                term_values[at] = v;
                term_present[at >> 6] |= std::uint64_t{1} << (at & 63);
                known += static_cast<double>(v) * occurrences;
            }
        }
        alive[kept] = at;
        alive_known[kept] = known;
        kept += (known + rest) * slack >= floor;
    }
    alive_count_ = kept;
    scored_ = scored;
}

// The survivors' scores, in query-term order. Every contribution is known now, so the known
// sum is the score up to the margins: the k best are offered first, and the floor they leave
// spares the others the float sum. Leaves present zero.
void PrunedSearch::offer_survivors() {
    const std::uint32_t* const alive = buffers_.alive.data();
    double* const alive_known = buffers_.alive_known.data();
    const std::size_t alive_count = alive_count_;
    const std::uint64_t k = k_;
    if (alive_count > k) {
        std::uint32_t* const best = buffers_.best.data();
        if (k <= kBestByInsertion) {
            // One pass keeping the k best in order: after the first few, a document rarely
            // enters, so this takes few steps and few mispredicted branches.
            std::size_t kept = 0;
            for (std::uint32_t c = 0; c < alive_count; ++c) {
                const double x = alive_known[c];
                if (kept == k && !(x > alive_known[best[k - 1]])) continue;
                std::size_t j = kept < k ? kept++ : k - 1;
                for (; j > 0 && alive_known[best[j - 1]] < x; --j) best[j] = best[j - 1];
                best[j] = c;
            }
        } else {
            for (std::uint32_t c = 0; c < alive_count; ++c) best[c] = c;
            std::nth_element(best, best + k - 1, best + alive_count,
                             [&](std::uint32_t x, std::uint32_t y) {
                                 return alive_known[x] > alive_known[y];
                             });
        }
        for (std::size_t i = 0; i < k; ++i) {
            offer(alive[best[i]]);
            // Marked as offered by NaN, which fails every comparison below: -infinity would
            // pass while the floor is still -infinity, as it stays when an allow-set turned
            // the offered documents away, and the document would be offered twice.
            alive_known[best[i]] = std::numeric_limits<double>::quiet_NaN();
        }
        floor_ = top_->floor();
    }
    const double floor = floor_;
    const double slack = slack_;
    for (std::size_t c = 0; c < alive_count; ++c) {
        if (alive_known[c] * slack >= floor) offer(alive[c]);
    }
    floor_ = top_->floor();
    std::memset(buffers_.present.data(), 0, distinct_ * words_ * sizeof(std::uint64_t));
}

// The document at slot w0_ + at, scored as the float sum of its contributions in query-term
// order.
void PrunedSearch::offer(std::uint32_t at) {
    const std::uint64_t* const present = buffers_.present.data();
    const float* const values = buffers_.values.data();
    const std::size_t word = at >> 6;
    const std::uint64_t bit = std::uint64_t{1} << (at & 63);
    float score = 0.0f;
    for (const std::uint32_t occurrence : occurrences_) {
        if (present[occurrence * words_ + word] & bit) {
            score += values[(std::size_t{occurrence} << shift_) + at];
        }
    }
    top_->offer(ids_, w0_ + at, score);
}

}  // namespace morvalen
