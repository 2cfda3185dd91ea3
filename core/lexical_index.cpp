#include "core/lexical_index.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>

#include "core/lexical_scratch.h"
#include "core/tokenizer.h"

namespace morvalen {

namespace {

// Queries with more term occurrences than this merge their posting lists through a heap
// instead of scanning every cursor for the next document.
constexpr std::size_t kLinearMergeMaxTerms = 8;

// A query with several terms scores into arrays over all document slots once its postings
// number at least slots / kDenseMinPostingsPerSlot; with fewer it merges the lists.
constexpr std::size_t kDenseMinPostingsPerSlot = 4;

constexpr std::size_t kMinTableSize = 16;

// A full posting list grows by size / kPostingGrowthDivisor + kPostingMinGrowth entries.
constexpr std::size_t kPostingGrowthDivisor = 4;
constexpr std::size_t kPostingMinGrowth = 2;

// The message a failed lookup of a document length carries.
[[noreturn]] void fail_missing_length() { throw std::out_of_range("unordered_map::at"); }

// Result order: higher score first, equal scores by ascending id. A NaN score (possible
// only with parameters from a crafted snapshot) ranks after every number, so the order
// stays total.
bool ranks_before(const ScoredHit& x, const ScoredHit& y) {
    if (x.second > y.second) return true;
    if (x.second < y.second) return false;
    const bool x_nan = std::isnan(x.second);
    const bool y_nan = std::isnan(y.second);
    if (x_nan != y_nan) return y_nan;
    return x.first < y.first;
}

std::size_t table_size_for(std::size_t entries) {
    return std::max(kMinTableSize, std::bit_ceil(entries * 2));
}

std::size_t id_hash_index(std::uint32_t id, std::size_t table_size) {
    // Fibonacci hashing: the top bits of the product spread consecutive ids evenly.
    const int shift = 64 - std::countr_zero(table_size);
    return static_cast<std::size_t>((std::uint64_t{id} * 0x9E3779B97F4A7C15ull) >> shift);
}

std::uint64_t term_hash(std::string_view term) { return std::hash<std::string_view>{}(term); }

// Collects ranked candidates: all of them when k is 0, otherwise the best k in a heap
// whose top is the worst kept. finish() returns them best first.
class TopK {
public:
    TopK(std::uint64_t k, std::size_t max_candidates) : k_(k) {
        std::size_t room = max_candidates;
        if (k != 0 && k < room) room = static_cast<std::size_t>(k);
        hits_.reserve(room);
    }

    // Offers the document with global_id id_of_slot[slot]. A score below the worst kept
    // is turned away here, before its id is even looked up.
    void offer(const std::uint32_t* id_of_slot, std::uint32_t slot, float score) {
        if (score < floor_) return;
        admit(ScoredHit{id_of_slot[slot], score});
    }

    std::vector<ScoredHit> finish() {
        if (k_ == 0) {
            std::sort(hits_.begin(), hits_.end(), ranks_before);
        } else {
            std::sort_heap(hits_.begin(), hits_.end(), ranks_before);
        }
        return std::move(hits_);
    }

private:
    [[gnu::noinline]] void admit(const ScoredHit& hit) {
        if (k_ == 0) {
            hits_.push_back(hit);
            return;
        }
        if (hits_.size() < k_) {
            hits_.push_back(hit);
            std::push_heap(hits_.begin(), hits_.end(), ranks_before);
        } else {
            if (!ranks_before(hit, hits_.front())) return;
            std::pop_heap(hits_.begin(), hits_.end(), ranks_before);
            hits_.back() = hit;
            std::push_heap(hits_.begin(), hits_.end(), ranks_before);
        }
        if (hits_.size() == k_) floor_ = hits_.front().second;  // NaN turns nothing away
    }

    std::uint64_t k_;               // 0 = keep all
    std::vector<ScoredHit> hits_;   // all candidates, or a heap of the best k
    float floor_ = -std::numeric_limits<float>::infinity();  // scores below it cannot enter
};

}  // namespace

LexicalIndex::LexicalIndex() = default;

float LexicalIndex::idf(std::uint64_t n, std::uint32_t df) { return idf_of(n, df); }

// ---------------------------------------------------------------- id and term tables

std::uint32_t LexicalIndex::find_slot(std::uint32_t id) const {
    if (id_table_.empty()) return kNone;
    const std::size_t mask = id_table_.size() - 1;
    for (std::size_t i = id_hash_index(id, id_table_.size());; i = (i + 1) & mask) {
        const IdEntry& e = id_table_[i];
        if (e.slot == kNone) return kNone;
        if (e.id == id) return e.slot;
    }
}

void LexicalIndex::grow_id_table(std::size_t min_entries) {
    const std::size_t size = table_size_for(min_entries);
    if (size <= id_table_.size()) return;
    std::vector<IdEntry> table(size, IdEntry{0, kNone});
    const std::size_t mask = size - 1;
    for (std::uint32_t slot = 0; slot < slot_ids_.size(); ++slot) {
        std::size_t i = id_hash_index(slot_ids_[slot], size);
        while (table[i].slot != kNone) i = (i + 1) & mask;
        table[i] = IdEntry{slot_ids_[slot], slot};
    }
    id_table_.swap(table);
}

std::uint32_t LexicalIndex::slot_of(std::uint32_t id) {
    const std::uint32_t found = find_slot(id);
    if (found != kNone) return found;
    if (slot_ids_.size() >= kNone) throw std::length_error("LexicalIndex: too many documents");
    const auto slot = static_cast<std::uint32_t>(slot_ids_.size());
    if ((slot_ids_.size() + 1) * 2 > id_table_.size()) grow_id_table(slot_ids_.size() + 1);
    slot_ids_.push_back(id);
    slot_lengths_.push_back(DocLength{0, 0});
    slot_terms_.emplace_back();
    const std::size_t mask = id_table_.size() - 1;
    std::size_t i = id_hash_index(id, id_table_.size());
    while (id_table_[i].slot != kNone) i = (i + 1) & mask;
    id_table_[i] = IdEntry{id, slot};
    return slot;
}

std::string_view LexicalIndex::term_text(std::uint32_t term) const {
    const std::uint64_t begin = term_offsets_[term];
    const std::uint64_t end =
        term + 1 < term_offsets_.size() ? term_offsets_[term + 1] : term_bytes_.size();
    return std::string_view(term_bytes_).substr(begin, end - begin);
}

std::uint32_t LexicalIndex::find_term(std::string_view term) const {
    if (term_table_.empty()) return kNone;
    const std::uint64_t h = term_hash(term);
    const auto tag = static_cast<std::uint32_t>(h >> 32);
    const std::size_t mask = term_table_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
        const TermEntry& e = term_table_[i];
        if (e.term == kNone) return kNone;
        if (e.tag == tag && term_text(e.term) == term) return e.term;
    }
}

void LexicalIndex::grow_term_table(std::size_t min_entries) {
    const std::size_t size = table_size_for(min_entries);
    if (size <= term_table_.size()) return;
    std::vector<TermEntry> table(size, TermEntry{0, kNone});
    const std::size_t mask = size - 1;
    const auto terms = static_cast<std::uint32_t>(term_postings_.size());
    for (std::uint32_t t = 0; t < terms; ++t) {
        const std::uint64_t h = term_hash(term_text(t));
        std::size_t i = h & mask;
        while (table[i].term != kNone) i = (i + 1) & mask;
        table[i] = TermEntry{static_cast<std::uint32_t>(h >> 32), t};
    }
    term_table_.swap(table);
}

std::uint32_t LexicalIndex::intern(std::string_view term) {
    const std::uint64_t h = term_hash(term);
    const auto tag = static_cast<std::uint32_t>(h >> 32);
    if (!term_table_.empty()) {
        const std::size_t mask = term_table_.size() - 1;
        for (std::size_t i = h & mask;; i = (i + 1) & mask) {
            const TermEntry& e = term_table_[i];
            if (e.term == kNone) break;
            if (e.tag == tag && term_text(e.term) == term) return e.term;
        }
    }
    if (term_postings_.size() >= kNone) throw std::length_error("LexicalIndex: too many terms");
    const auto id = static_cast<std::uint32_t>(term_postings_.size());
    if ((term_postings_.size() + 1) * 2 > term_table_.size()) {
        grow_term_table(term_postings_.size() + 1);
    }
    term_offsets_.push_back(term_bytes_.size());
    term_bytes_.append(term);
    term_postings_.emplace_back();
    term_present_.push_back(0);
    const std::size_t mask = term_table_.size() - 1;
    std::size_t i = h & mask;
    while (term_table_[i].term != kNone) i = (i + 1) & mask;
    term_table_[i] = TermEntry{tag, id};
    return id;
}

// ---------------------------------------------------------------- indexing

void LexicalIndex::insert_posting(std::uint32_t term, std::uint32_t slot, std::uint32_t tf) {
    std::vector<Posting>& list = term_postings_[term];
    if (list.size() == list.capacity()) {
        // Grow by a quarter rather than doubling: posting lists hold most of the index's
        // memory, and the smaller step leaves less unused room at the end of each list.
        list.reserve(list.size() + list.size() / kPostingGrowthDivisor + kPostingMinGrowth);
    }
    if (list.empty() || list.back().slot < slot) {
        list.push_back(Posting{slot, tf});  // the usual case: a new id gets the highest slot
    } else {
        auto it = std::lower_bound(list.begin(), list.end(), slot,
                                   [](const Posting& p, std::uint32_t s) { return p.slot < s; });
        if (it != list.end() && it->slot == slot) {
            it->tf = tf;
        } else {
            list.insert(it, Posting{slot, tf});
        }
    }
    if (!term_present_[term]) {
        term_present_[term] = 1;
        ++present_terms_;
    }
}

void LexicalIndex::remove_document(std::uint32_t id) {
    const std::uint32_t slot = find_slot(id);
    if (slot == kNone || slot_terms_[slot].empty()) return;  // not indexed
    if (!slot_lengths_[slot].has_length) fail_missing_length();
    const std::uint32_t dl = slot_lengths_[slot].length;
    for (const std::uint32_t term : slot_terms_[slot]) {
        std::vector<Posting>& list = term_postings_[term];
        auto it = std::lower_bound(list.begin(), list.end(), slot,
                                   [](const Posting& p, std::uint32_t s) { return p.slot < s; });
        if (it != list.end() && it->slot == slot) list.erase(it);
        if (list.empty()) {
            std::vector<Posting>().swap(list);
            if (term_present_[term]) {
                term_present_[term] = 0;
                --present_terms_;
            }
        }
    }
    std::vector<std::uint32_t>().swap(slot_terms_[slot]);
    slot_lengths_[slot] = DocLength{0, 0};
    if (doc_count_ > 0) --doc_count_;
    total_length_ -= dl;
}

void LexicalIndex::add_document(std::uint32_t id, std::string_view text) {
    remove_document(id);

    doc_terms_scratch_.clear();
    for_each_term(text, term_scratch_,
                  [this](std::string_view term) { doc_terms_scratch_.push_back(intern(term)); });
    if (doc_terms_scratch_.empty()) return;
    const std::uint64_t length = doc_terms_scratch_.size();

    if (tf_scratch_.size() < term_postings_.size()) tf_scratch_.resize(term_postings_.size(), 0);
    distinct_scratch_.clear();
    for (const std::uint32_t term : doc_terms_scratch_) {
        if (tf_scratch_[term]++ == 0) distinct_scratch_.push_back(term);
    }

    const std::uint32_t slot = slot_of(id);
    slot_lengths_[slot] = DocLength{static_cast<std::uint32_t>(length), 1};
    slot_terms_[slot].assign(distinct_scratch_.begin(), distinct_scratch_.end());
    for (const std::uint32_t term : distinct_scratch_) {
        insert_posting(term, slot, tf_scratch_[term]);
        tf_scratch_[term] = 0;
    }
    ++doc_count_;
    total_length_ += length;
}

// ---------------------------------------------------------------- search

// BM25 contribution of one posting, ((k1 + 1) * idf) * f / denom with the denominator
// evaluated as ((dl * inv - 1) * b + 1) * k1 + f; false when the denominator is not positive.
inline bool LexicalIndex::bm25_contribution(const DocLength* lengths, std::uint32_t slot,
                                            std::uint32_t tf, float weight, float inv, float k1,
                                            float b, float& out) {
    const DocLength d = lengths[slot];
    if (!d.has_length) fail_missing_length();
    const float dl = static_cast<float>(d.length);
    const float f = static_cast<float>(tf);
    const float denom = ((dl * inv - 1.0f) * b + 1.0f) * k1 + f;
    if (denom <= 0.0f) return false;
    out = weight * f / denom;
    return true;
}

float LexicalIndex::idf_of(std::uint64_t n, std::uint64_t df) {
    if (n == 0 || df == 0) return 0.0f;
    const float nf = static_cast<float>(n);
    const float dff = static_cast<float>(df);
    return logf((nf - dff + 0.5f) / (dff + 0.5f) + 1.0f);
}

void LexicalIndex::collect_terms(std::string_view query, LexicalScratch& s) const {
    s.terms_.clear();
    s.occurrences_.clear();
    s.term_bytes_.clear();
    // Distinct terms are told apart by their text, through a table with room for twice as
    // many terms as the query can hold (a term and its separator take 2 bytes).
    const std::size_t table_size = std::bit_ceil(query.size() + 2);
    s.term_table_.assign(table_size, 0);
    const std::size_t mask = table_size - 1;
    for_each_term(query, s.text_, [&](std::string_view text) {
        std::uint32_t* entry = nullptr;
        for (std::size_t i = term_hash(text) & mask;; i = (i + 1) & mask) {
            entry = &s.term_table_[i];
            if (*entry == 0) break;
            const QueryTerm& seen = s.terms_[*entry - 1];
            if (std::string_view(s.term_bytes_).substr(seen.offset, seen.length) == text) break;
        }
        if (*entry == 0) {
            const std::uint32_t term = find_term(text);
            const std::uint64_t df = term == kNone ? 0 : term_postings_[term].size();
            s.terms_.push_back(QueryTerm{term, static_cast<std::uint32_t>(text.size()),
                                         s.term_bytes_.size(), df});
            s.term_bytes_.append(text);
            *entry = static_cast<std::uint32_t>(s.terms_.size());
        }
        s.occurrences_.push_back(*entry - 1);
    });
}

namespace {

// The scratch of the calling thread, for the calls that are not given one.
LexicalScratch& thread_scratch() {
    thread_local LexicalScratch scratch;
    return scratch;
}

}  // namespace

std::vector<ScoredHit> LexicalIndex::search(std::string_view query, std::uint64_t k) const {
    return search(query, k, thread_scratch());
}

std::vector<ScoredHit> LexicalIndex::search(std::string_view query, std::uint64_t k,
                                            LexicalScratch& scratch) const {
    collect_terms(query, scratch);
    if (scratch.occurrences_.empty()) return {};
    return rank(scratch, doc_count_, total_length_, k);
}

CorpusStats LexicalIndex::corpus_stats(std::string_view query) const {
    return corpus_stats(query, thread_scratch());
}

CorpusStats LexicalIndex::corpus_stats(std::string_view query, LexicalScratch& scratch) const {
    collect_terms(query, scratch);
    CorpusStats stats;
    stats.doc_count = doc_count_;
    stats.total_length = total_length_;
    stats.terms.reserve(scratch.terms_.size());
    stats.df.reserve(scratch.terms_.size());
    for (const QueryTerm& t : scratch.terms_) {
        stats.terms.emplace_back(scratch.term_bytes_, t.offset, t.length);
        stats.df.push_back(t.df);
    }
    return stats;
}

std::vector<ScoredHit> LexicalIndex::search_with_stats(std::string_view query, std::uint64_t k,
                                                       const CorpusStats& stats) const {
    return search_with_stats(query, k, stats, thread_scratch());
}

std::vector<ScoredHit> LexicalIndex::search_with_stats(std::string_view query, std::uint64_t k,
                                                       const CorpusStats& stats,
                                                       LexicalScratch& scratch) const {
    collect_terms(query, scratch);
    bool matches = stats.terms.size() == scratch.terms_.size() &&
                   stats.df.size() == scratch.terms_.size();
    for (std::size_t i = 0; matches && i < scratch.terms_.size(); ++i) {
        QueryTerm& t = scratch.terms_[i];
        matches = stats.terms[i] == std::string_view(scratch.term_bytes_).substr(t.offset, t.length);
        t.df = stats.df[i];
    }
    if (!matches) {
        throw std::invalid_argument(
            "LexicalIndex::search_with_stats: statistics of other terms than the query's");
    }
    if (scratch.occurrences_.empty()) return {};
    return rank(scratch, stats.doc_count, stats.total_length, k);
}

std::vector<ScoredHit> LexicalIndex::rank(LexicalScratch& s, std::uint64_t n,
                                          std::uint64_t total_length, std::uint64_t k) const {
    if (n == 0) return {};
    const float avgdl = static_cast<float>(total_length) / static_cast<float>(n);
    if (avgdl <= 0.0f) return {};
    const float inv = 1.0f / avgdl;
    const float k1 = k1_;
    const float b = b_;

    // One cursor per query term occurrence over its posting list (ascending slot), in query
    // order, repeats included.
    std::vector<Cursor>& cursors = s.cursors_;
    cursors.clear();
    std::size_t postings = 0;
    for (const std::uint32_t occurrence : s.occurrences_) {
        const QueryTerm& t = s.terms_[occurrence];
        if (t.term == kNone) continue;  // never indexed: adds nothing
        const std::vector<Posting>& list = term_postings_[t.term];
        if (list.empty()) continue;
        const float weight = (k1 + 1.0f) * idf_of(n, t.df);
        cursors.push_back(Cursor{list.data(), list.data() + list.size(), weight});
        postings += list.size();
    }
    if (cursors.empty()) return {};

    // BM25 contribution of one posting; false when its denominator is not positive.
    const DocLength* const lengths = slot_lengths_.data();
    auto contribution = [&](const Cursor& c, const Posting* p, float& out) {
        return bm25_contribution(lengths, p->slot, p->tf, c.weight, inv, k1, b, out);
    };

    const std::size_t slots = slot_ids_.size();
    TopK top(k, std::min(postings, slots));
    const std::uint32_t* const ids = slot_ids_.data();

    if (cursors.size() == 1) {
        // One list: every scored posting is a candidate of its own.
        const Cursor& c = cursors.front();
        for (const Posting* p = c.at; p != c.end; ++p) {
            float v;
            if (contribution(c, p, v)) {
                float score = 0.0f;
                score += v;
                top.offer(ids, p->slot, score);
            }
        }
    } else if (postings >= slots / kDenseMinPostingsPerSlot) {
        // Many postings for the number of documents: term at a time into a score per slot.
        // Terms are visited in query order, so each document adds its contributions in
        // that order; `scored` tells a candidate from a document whose postings were all
        // skipped, and the candidate list names the scored slots, whose flags are cleared
        // again on the way out (also when a missing length ends the search).
        if (s.score_.size() < slots) {
            s.score_.resize(slots);
            s.scored_.resize(slots, 0);
        }
        float* const score = s.score_.data();
        std::uint8_t* const scored = s.scored_.data();
        // One spare entry: every scored posting writes at candidates[count], also when
        // count has reached the number of distinct candidates.
        if (s.candidates_.size() < std::min(postings, slots) + 1) {
            s.candidates_.resize(std::min(postings, slots) + 1);
        }
        std::uint32_t* const candidates = s.candidates_.data();
        std::size_t count = 0;
        struct ClearFlags {
            std::uint8_t* scored;
            const std::uint32_t* candidates;
            const std::size_t& count;
            ~ClearFlags() {
                for (std::size_t i = 0; i < count; ++i) scored[candidates[i]] = 0;
            }
        } clear_flags{scored, candidates, count};
        for (const Cursor& c : cursors) {
            for (const Posting* p = c.at; p != c.end; ++p) {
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
    } else if (cursors.size() <= kLinearMergeMaxTerms) {
        // Few postings: document-at-a-time merge. Every posting list is ordered by slot,
        // so the documents come out one by one with all their contributions, added in
        // query-term order.
        while (!cursors.empty()) {
            std::uint32_t slot = kNone;
            for (const Cursor& c : cursors) slot = std::min(slot, c.at->slot);
            float score = 0.0f;
            bool scored = false;
            bool exhausted = false;
            for (Cursor& c : cursors) {
                if (c.at->slot != slot) continue;
                float v;
                if (contribution(c, c.at, v)) {
                    score += v;
                    scored = true;
                }
                exhausted |= ++c.at == c.end;
            }
            if (scored) top.offer(ids, slot, score);
            if (exhausted) std::erase_if(cursors, [](const Cursor& c) { return c.at == c.end; });
        }
    } else {
        // The same merge through a min-heap of (slot << 32 | cursor index): for one slot
        // the cursors pop in query order.
        std::vector<std::uint64_t>& heap = s.heap_;
        heap.clear();
        for (std::uint32_t i = 0; i < cursors.size(); ++i) {
            heap.push_back(std::uint64_t{cursors[i].at->slot} << 32 | i);
        }
        std::make_heap(heap.begin(), heap.end(), std::greater<>());
        while (!heap.empty()) {
            const auto slot = static_cast<std::uint32_t>(heap.front() >> 32);
            float score = 0.0f;
            bool scored = false;
            while (!heap.empty() && static_cast<std::uint32_t>(heap.front() >> 32) == slot) {
                std::pop_heap(heap.begin(), heap.end(), std::greater<>());
                const auto index = static_cast<std::uint32_t>(heap.back());
                heap.pop_back();
                Cursor& c = cursors[index];
                float v;
                if (contribution(c, c.at, v)) {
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
    return top.finish();
}

// ---------------------------------------------------------------- accessors

std::uint32_t LexicalIndex::document_frequency(std::string_view term) const {
    const std::uint32_t id = find_term(term);
    return id == kNone ? 0 : static_cast<std::uint32_t>(term_postings_[id].size());
}

std::uint64_t LexicalIndex::posting_count() const {
    std::uint64_t total = 0;
    for (const auto& list : term_postings_) total += list.size();
    return total;
}

std::size_t LexicalIndex::memory_bytes() const {
    std::size_t bytes = slot_ids_.capacity() * sizeof(std::uint32_t) +
                        slot_lengths_.capacity() * sizeof(DocLength) +
                        slot_terms_.capacity() * sizeof(std::vector<std::uint32_t>) +
                        id_table_.capacity() * sizeof(IdEntry) + term_bytes_.capacity() +
                        term_offsets_.capacity() * sizeof(std::uint64_t) +
                        term_postings_.capacity() * sizeof(std::vector<Posting>) +
                        term_present_.capacity() + term_table_.capacity() * sizeof(TermEntry) +
                        doc_terms_scratch_.capacity() * sizeof(std::uint32_t) +
                        distinct_scratch_.capacity() * sizeof(std::uint32_t) +
                        tf_scratch_.capacity() * sizeof(std::uint32_t) + term_scratch_.capacity();
    for (const auto& terms : slot_terms_) bytes += terms.capacity() * sizeof(std::uint32_t);
    for (const auto& list : term_postings_) bytes += list.capacity() * sizeof(Posting);
    return bytes;
}

// ---------------------------------------------------------------- persistence

void LexicalIndex::save(BinaryWriter& out) const {
    out.write_f32(k1_);
    out.write_f32(b_);
    out.write_u64(doc_count_);
    out.write_u64(total_length_);

    std::uint64_t lengths = 0;
    for (const DocLength& d : slot_lengths_) lengths += d.has_length;
    out.write_u64(lengths);
    for (std::size_t slot = 0; slot < slot_ids_.size(); ++slot) {
        if (!slot_lengths_[slot].has_length) continue;
        out.write_u32(slot_ids_[slot]);
        out.write_u32(slot_lengths_[slot].length);
    }

    out.write_u64(present_terms_);
    for (std::uint32_t term = 0; term < term_postings_.size(); ++term) {
        if (!term_present_[term]) continue;
        out.write_string(term_text(term));
        const std::vector<Posting>& list = term_postings_[term];
        out.write_u64(list.size());
        for (const Posting& p : list) {
            out.write_u32(slot_ids_[p.slot]);
            out.write_u32(p.tf);
        }
    }
}

void LexicalIndex::load(BinaryReader& in) {
    // Everything is read into a fresh index and moved in only once the section is
    // complete, so a failed load leaves this index as it was. Every count is checked
    // against the bytes left before anything is reserved for it.
    LexicalIndex fresh;
    fresh.k1_ = in.read_f32("lexical parameters");
    fresh.b_ = in.read_f32("lexical parameters");
    fresh.doc_count_ = in.read_u64("lexical counters");
    fresh.total_length_ = in.read_u64("lexical counters");

    const std::uint64_t lengths = in.read_count(8, "lexical lengths");
    fresh.grow_id_table(static_cast<std::size_t>(lengths));
    for (std::uint64_t i = 0; i < lengths; ++i) {
        const std::uint32_t id = in.read_u32("lexical lengths");
        const std::uint32_t length = in.read_u32("lexical lengths");
        const std::uint32_t slot = fresh.slot_of(id);
        fresh.slot_lengths_[slot] = DocLength{length, 1};  // a repeated id keeps the later value
    }

    const std::uint64_t terms = in.read_count(16, "lexical terms");
    fresh.grow_term_table(static_cast<std::size_t>(terms));
    for (std::uint64_t i = 0; i < terms; ++i) {
        const std::string text = in.read_string("lexical terms");
        const std::uint64_t count = in.read_count(8, "lexical postings");
        const std::uint32_t term = fresh.intern(text);  // a repeated term adds to its postings
        if (!fresh.term_present_[term]) {
            fresh.term_present_[term] = 1;
            ++fresh.present_terms_;
        }
        std::vector<Posting>& list = fresh.term_postings_[term];
        list.reserve(list.size() + static_cast<std::size_t>(count));
        for (std::uint64_t j = 0; j < count; ++j) {
            const std::uint32_t id = in.read_u32("lexical postings");
            const std::uint32_t tf = in.read_u32("lexical postings");
            list.push_back(Posting{fresh.slot_of(id), tf});
        }
    }
    fresh.finish_load();
    *this = std::move(fresh);
}

void LexicalIndex::finish_load() {
    // Posting lists ordered by slot; of postings repeating a document the last one read wins.
    std::vector<std::uint32_t> terms_per_slot(slot_ids_.size(), 0);
    for (auto& list : term_postings_) {
        const auto out_of_order = [](const Posting& x, const Posting& y) {
            return x.slot >= y.slot;
        };
        if (std::adjacent_find(list.begin(), list.end(), out_of_order) != list.end()) {
            std::stable_sort(list.begin(), list.end(),
                             [](const Posting& x, const Posting& y) { return x.slot < y.slot; });
            std::size_t kept = 0;
            for (std::size_t i = 0; i < list.size(); ++i) {
                if (i + 1 < list.size() && list[i + 1].slot == list[i].slot) continue;
                list[kept++] = list[i];
            }
            list.resize(kept);
        }
        for (const Posting& p : list) ++terms_per_slot[p.slot];
    }
    // The forward index, rebuilt from the postings.
    for (std::size_t slot = 0; slot < slot_ids_.size(); ++slot) {
        slot_terms_[slot].reserve(terms_per_slot[slot]);
    }
    for (std::uint32_t term = 0; term < term_postings_.size(); ++term) {
        for (const Posting& p : term_postings_[term]) slot_terms_[p.slot].push_back(term);
    }
}

}  // namespace morvalen
