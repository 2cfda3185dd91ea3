// ExhaustiveSearch: the cursors of a query, the choice of strategy, and the four strategies
// (one list, score arrays, linear merge, heap merge). With an allow-set, every strategy
// passes over the postings of a refused document without scoring them: it would be turned
// away when offered.
#include "core/lexical/exhaustive_search.h"

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "core/lexical/lexical_scratch.h"

namespace morvalen {

namespace {

// Queries with more term occurrences than this merge their posting lists through a heap
// instead of scanning every cursor for the next document.
constexpr std::size_t kLinearMergeMaxTerms = 8;

// A query with several terms scores into arrays over all document slots once its postings
// number at least slots / kDenseMinPostingsPerSlot; with fewer it merges the lists.
constexpr std::size_t kDenseMinPostingsPerSlot = 4;

// The message a failed lookup of a document length carries.
[[noreturn]] void fail_missing_length() { throw std::out_of_range("unordered_map::at"); }

}  // namespace

std::size_t ExhaustiveSearch::Buffers::memory_bytes() const {
    return cursors.capacity() * sizeof(Cursor) + heap.capacity() * sizeof(std::uint64_t) +
           score.capacity() * sizeof(float) + scored.capacity() +
           candidates.capacity() * sizeof(std::uint32_t);
}

inline bool ExhaustiveSearch::Scorer::operator()(const Cursor& c, const Posting* p,
                                                 float& out) const {
    if (has_length != nullptr && !has_length[p->slot]) fail_missing_length();
    const float norm =
        norms != nullptr ? norms[p->slot] : bm25.length_norm(lengths[p->slot], inv);
    return Bm25::contribution(norm, p->tf, c.weight, out);
}

ExhaustiveSearch::ExhaustiveSearch(const LexicalIndex& index, LexicalScratch& scratch,
                                   std::uint64_t n)
    : ids_(index.slot_ids_.data()),
      lengths_(index.slot_lengths_.data()),
      has_length_(index.orphan_postings_ ? index.slot_has_length_.data() : nullptr),
      slots_(index.slot_ids_.size()),
      bm25_(index.bm25_),
      buffers_(scratch.exhaustive_),
      cursors_(scratch.exhaustive_.cursors),
      postings_scored_(scratch.postings_scored_) {
    cursors_.clear();
    for (const std::uint32_t occurrence : scratch.occurrences_) {
        const LexicalIndex::QueryTerm& t = scratch.terms_[occurrence];
        if (t.term == LexicalIndex::kNone) continue;  // never indexed: adds nothing
        const std::vector<Posting>& list = index.term_postings_[t.term];
        if (list.empty()) continue;
        const float weight = bm25_.weight(n, t.df);
        cursors_.push_back(Cursor{list.data(), list.data() + list.size(), weight});
        postings_ += list.size();
    }
}

std::vector<ScoredHit> ExhaustiveSearch::run(std::uint64_t k, float inv, const float* norms,
                                             const IdFilter* allowed) {
    const Scorer scorer{norms, lengths_, has_length_, bm25_, inv};
    postings_scored_ = postings_;  // each list is read to its end or to the failure
    TopK top(k, std::min(postings_, slots_), allowed);
    if (cursors_.size() == 1) {
        score_one_list(scorer, top);
    } else if (postings_ >= slots_ / kDenseMinPostingsPerSlot) {
        score_into_arrays(scorer, top);
    } else if (cursors_.size() <= kLinearMergeMaxTerms) {
        merge_linearly(scorer, top);
    } else {
        merge_by_heap(scorer, top);
    }
    return top.finish();
}

void ExhaustiveSearch::score_one_list(const Scorer& scorer, TopK& top) const {
    const Scorer contribution = scorer;
    const std::uint32_t* const ids = ids_;
    const Cursor& c = cursors_.front();
    const IdFilter* const allowed = top.allowed();
    for (const Posting* p = c.at; p != c.end; ++p) {
        if (allowed != nullptr && !allowed->allows(ids[p->slot])) continue;  // would be turned away
        float v;
        if (contribution(c, p, v)) {
            float score = 0.0f;
            score += v;
            top.offer(ids, p->slot, score);
        }
    }
}

// Terms are visited in query order, so each document adds its contributions in that order;
// `scored` tells a candidate from a document whose postings were all skipped, and the
// candidate list names the scored slots, whose flags are cleared again on the way out (also
// when a missing length ends the search).
void ExhaustiveSearch::score_into_arrays(const Scorer& scorer, TopK& top) {
    const Scorer contribution = scorer;
    const std::uint32_t* const ids = ids_;
    const std::size_t slots = slots_;
    if (buffers_.score.size() < slots) {
        buffers_.score.resize(slots);
        buffers_.scored.resize(slots, 0);
    }
    float* const score = buffers_.score.data();
    std::uint8_t* const scored = buffers_.scored.data();
    // One spare entry: every scored posting writes at candidates[count], also when count
    // has reached the number of distinct candidates.
    const std::size_t max_candidates = std::min(postings_, slots);
    if (buffers_.candidates.size() < max_candidates + 1) {
        buffers_.candidates.resize(max_candidates + 1);
    }
    std::uint32_t* const candidates = buffers_.candidates.data();
    std::size_t count = 0;
    struct ClearFlags {
        std::uint8_t* scored;
        const std::uint32_t* candidates;
        const std::size_t& count;
        ~ClearFlags() {
            for (std::size_t i = 0; i < count; ++i) scored[candidates[i]] = 0;
        }
    } clear_flags{scored, candidates, count};
    const IdFilter* const allowed = top.allowed();
    for (const Cursor& c : cursors_) {
        for (const Posting* p = c.at; p != c.end; ++p) {
            if (allowed != nullptr && !allowed->allows(ids[p->slot])) continue;  // would be turned away
            float v;
            if (contribution(c, p, v)) {
                const std::uint32_t slot = p->slot;
                const bool first = !scored[slot];
                const float before = first ? 0.0f : score[slot];
                score[slot] = before + v;
                candidates[count] = slot;  // kept only the first time
                count += first;
                scored[slot] = 1;
            }
        }
    }
    for (std::size_t i = 0; i < count; ++i) top.offer(ids, candidates[i], score[candidates[i]]);
}

// Every posting list is ordered by slot, so the documents come out one by one with all their
// contributions, added in query-term order.
void ExhaustiveSearch::merge_linearly(const Scorer& scorer, TopK& top) {
    const Scorer contribution = scorer;
    const std::uint32_t* const ids = ids_;
    std::vector<Cursor>& cursors = cursors_;
    const IdFilter* const allowed = top.allowed();
    while (!cursors.empty()) {
        std::uint32_t slot = LexicalIndex::kNone;
        for (const Cursor& c : cursors) slot = std::min(slot, c.at->slot);
        const bool refused = allowed != nullptr && !allowed->allows(ids[slot]);  // passed, not scored
        float score = 0.0f;
        bool scored = false;
        bool exhausted = false;
        for (Cursor& c : cursors) {
            if (c.at->slot != slot) continue;
            float v;
            if (!refused && contribution(c, c.at, v)) {
                score += v;
                scored = true;
            }
            exhausted |= ++c.at == c.end;
        }
        if (scored) top.offer(ids, slot, score);
        if (exhausted) std::erase_if(cursors, [](const Cursor& c) { return c.at == c.end; });
    }
}

// The same merge through a min-heap of (slot << 32 | cursor index): for one slot the cursors
// pop in query order.
void ExhaustiveSearch::merge_by_heap(const Scorer& scorer, TopK& top) {
    const Scorer contribution = scorer;
    const std::uint32_t* const ids = ids_;
    std::vector<Cursor>& cursors = cursors_;
    std::vector<std::uint64_t>& heap = buffers_.heap;
    heap.clear();
    for (std::uint32_t i = 0; i < cursors.size(); ++i) {
        heap.push_back(std::uint64_t{cursors[i].at->slot} << 32 | i);
    }
    std::make_heap(heap.begin(), heap.end(), std::greater<>());
    const IdFilter* const allowed = top.allowed();
    while (!heap.empty()) {
        const auto slot = static_cast<std::uint32_t>(heap.front() >> 32);
        const bool refused = allowed != nullptr && !allowed->allows(ids[slot]);  // passed, not scored
        float score = 0.0f;
        bool scored = false;
        while (!heap.empty() && static_cast<std::uint32_t>(heap.front() >> 32) == slot) {
            std::pop_heap(heap.begin(), heap.end(), std::greater<>());
            const auto index = static_cast<std::uint32_t>(heap.back());
            heap.pop_back();
            Cursor& c = cursors[index];
            float v;
            if (!refused && contribution(c, c.at, v)) {
                score += v;
                scored = true;
            }
            if (++c.at != c.end) {
                heap.push_back(std::uint64_t{c.at->slot} << 32 | index);
                std::push_heap(heap.begin(), heap.end(), std::greater<>());
            }
        }
        if (scored) top.offer(ids, slot, score);
    }
}

}  // namespace morvalen
