#include "core/lexical/lexical_index.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>

#include "core/lexical/lexical_scratch.h"
#include "core/lexical/tokenizer.h"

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

// Widens bound to cover a posting (or a group of postings) bounded by other.
template <class Bound>
void widen(Bound& bound, const Bound& other) {
    bound.q = std::max(bound.q, other.q);
}

// The message a failed lookup of a document length carries.
[[noreturn]] void fail_missing_length() { throw std::out_of_range("unordered_map::at"); }

// Set bits of x, in a few arithmetic steps (the target's baseline has no population-count
// instruction, and std::popcount then calls a library routine).
inline unsigned bit_count(std::uint64_t x) {
    x -= (x >> 1) & 0x5555555555555555u;
    x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
    return static_cast<unsigned>((x * 0x0101010101010101u) >> 56);
}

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

    // The score a candidate must reach to enter (with an id below the worst kept's when
    // equal to it); -infinity until k are kept.
    float floor() const { return floor_; }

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
    slot_lengths_.push_back(0);
    slot_has_length_.push_back(0);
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
    term_bounds_.emplace_back();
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
    std::size_t at = list.size();
    if (list.empty() || list.back().slot < slot) {
        list.push_back(Posting{slot, tf});  // the usual case: a new id gets the highest slot
        bound_inserted(term, at);
    } else {
        auto it = std::lower_bound(list.begin(), list.end(), slot,
                                   [](const Posting& p, std::uint32_t s) { return p.slot < s; });
        at = static_cast<std::size_t>(it - list.begin());
        if (it != list.end() && it->slot == slot) {
            it->tf = tf;
            const BlockBound pb = bound_of(*it);
            widen(term_bounds_[term].all, pb);
            if (term_bounds_[term].blocks != 0) {
                widen(block_bounds_[term_bounds_[term].blocks - 1].bounds[at >> kBlockShift], pb);
            }
        } else {
            list.insert(it, Posting{slot, tf});
            bound_inserted(term, at);
        }
    }
    if (!term_present_[term]) {
        term_present_[term] = 1;
        ++present_terms_;
    }
}

// ---------------------------------------------------------------- posting bounds
//
// Appending a posting widens the bound of the list and of its last block. Inserting or
// erasing inside a list moves one posting across each later block boundary; widening each
// of those blocks by the posting that entered it keeps every bound an upper bound, at the
// cost of a length lookup per later block, where the edit itself moves every later posting.
// Bounds widened this way may cover postings that have left, so a list's bounds are rebuilt
// exactly once it has had as many such edits as it has blocks: at most a block's worth of
// length lookups per edit, on average.

LexicalIndex::BlockBound LexicalIndex::bound_of(const Posting& p) const {
    if (p.tf == 0) return BlockBound{0.0f};
    // Without a length, or with parameters under which contributions are not bounded this
    // way (the search is then exhaustive), the largest value f / (f + K) takes for K >= 0.
    const bool bounded = b_ >= 0.0f && b_ <= 1.0f && k1_ >= 0.0f && k1_ <= kMaxPrunedK1;
    if (!slot_has_length_[p.slot] || !bounded) {
        return BlockBound{1.0f};
    }
    const double f = static_cast<float>(p.tf);
    const double dl = static_cast<float>(slot_lengths_[p.slot]);
    const double k = ((dl * bound_inv_ - 1.0) * b_ + 1.0) * k1_;
    // Widened by more than the rounding of these few double operations and of the
    // conversion to float, so the float is not below the exact value.
    return BlockBound{std::min(1.0f, static_cast<float>(f / (f + k) * (1.0 + 0x1p-22)))};
}

float LexicalIndex::current_inv() const {
    if (doc_count_ == 0) return 0.0f;
    const float avgdl = static_cast<float>(total_length_) / static_cast<float>(doc_count_);
    return avgdl > 0.0f ? 1.0f / avgdl : 0.0f;
}

void LexicalIndex::rebound_if_drifted() {
    const float inv = current_inv();
    if (inv <= 0.0f) return;
    if (bound_inv_ > 0.0f && inv <= bound_inv_ * kBoundDrift && inv * kBoundDrift >= bound_inv_) {
        return;
    }
    // Moving 1 / avgdl by a quarter takes indexing or withdrawing a fair share of the
    // corpus's length or of its documents, so these rebuilds cost a bounded amount per
    // posting indexed, on average.
    bound_inv_ = inv;
    for (std::uint32_t term = 0; term < term_postings_.size(); ++term) rebuild_bounds(term);
}

void LexicalIndex::bound_inserted(std::uint32_t term, std::size_t i) {
    const std::vector<Posting>& list = term_postings_[term];
    TermBounds& tb = term_bounds_[term];
    const BlockBound pb = bound_of(list[i]);
    widen(tb.all, pb);
    if (list.size() <= kBlockSize) return;
    if (tb.blocks == 0) {
        tb.blocks = static_cast<std::uint32_t>(block_bounds_.size()) + 1;
        block_bounds_.emplace_back();
    }
    std::vector<BlockBound>& blocks = block_bounds_[tb.blocks - 1].bounds;
    if (blocks.empty()) {  // the list has just outgrown one block
        rebuild_bounds(term);
        return;
    }
    const std::size_t needed = (list.size() + kBlockSize - 1) >> kBlockShift;
    if (blocks.size() < needed) blocks.push_back(BlockBound{});
    const std::size_t first = i >> kBlockShift;
    widen(blocks[first], pb);
    if (i + 1 == list.size()) {  // appended
        window_starts_appended(term, i);
        directory_appended(term, i);
        return;
    }
    // Every later block starts with the posting that was last in the block before it.
    for (std::size_t j = first + 1; j < blocks.size(); ++j) {
        widen(blocks[j], bound_of(list[j << kBlockShift]));
    }
    bounds_shifted(term);
}

// After an insertion or erasure inside term's list, which moved every later posting: the
// window starts and the directory again from the postings, and the bounds too once the list
// has had as many such edits as it has blocks (rebuild_bounds redoes the others with them).
void LexicalIndex::bounds_shifted(std::uint32_t term) {
    BlockBounds& bb = block_bounds_[term_bounds_[term].blocks - 1];
    if (++bb.shifted >= bb.bounds.size()) {
        rebuild_bounds(term);
    } else {
        rebuild_window_starts(term);
        rebuild_directory(term);
    }
}

void LexicalIndex::bound_erased(std::uint32_t term, std::size_t i) {
    const std::vector<Posting>& list = term_postings_[term];
    TermBounds& tb = term_bounds_[term];
    if (list.size() <= kBlockSize) {
        // One block: rebuilt at once, from at most kBlockSize postings.
        if (tb.blocks != 0) {
            BlockBounds& bb = block_bounds_[tb.blocks - 1];
            std::vector<BlockBound>().swap(bb.bounds);
            bb.shifted = 0;
        }
        rebuild_bounds(term);
        return;
    }
    std::vector<BlockBound>& blocks = block_bounds_[tb.blocks - 1].bounds;
    // Every block from i's on ends with the posting that was first in the block after it.
    for (std::size_t j = i >> kBlockShift; j < blocks.size(); ++j) {
        const std::size_t last = (j << kBlockShift) + kBlockSize - 1;
        if (last < list.size()) widen(blocks[j], bound_of(list[last]));
    }
    blocks.resize((list.size() + kBlockSize - 1) >> kBlockShift);
    bounds_shifted(term);
}

void LexicalIndex::rebuild_bounds(std::uint32_t term) {
    const std::vector<Posting>& list = term_postings_[term];
    TermBounds& tb = term_bounds_[term];
    tb.all = BlockBound{};
    for (const Posting& p : list) widen(tb.all, bound_of(p));
    if (list.size() <= kBlockSize) {
        if (tb.blocks != 0) {
            BlockBounds& bb = block_bounds_[tb.blocks - 1];
            std::vector<BlockBound>().swap(bb.bounds);
            std::vector<std::uint32_t>().swap(bb.window_starts);
            drop_directory(bb);
            bb.shifted = 0;
        }
        return;
    }
    if (tb.blocks == 0) {
        tb.blocks = static_cast<std::uint32_t>(block_bounds_.size()) + 1;
        block_bounds_.emplace_back();
    }
    BlockBounds& bb = block_bounds_[tb.blocks - 1];
    bb.bounds.assign((list.size() + kBlockSize - 1) >> kBlockShift, BlockBound{});
    for (std::size_t i = 0; i < list.size(); ++i) {
        widen(bb.bounds[i >> kBlockShift], bound_of(list[i]));
    }
    bb.shifted = 0;
    rebuild_window_starts(term);
    rebuild_directory(term);
}

// Windows of the list up to the one of its last posting.
std::size_t LexicalIndex::windows_spanned(const std::vector<Posting>& list) {
    return list.empty() ? 0 : (std::size_t{list.back().slot} >> kWindowShift) + 1;
}

void LexicalIndex::rebuild_window_starts(std::uint32_t term) {
    const std::vector<Posting>& list = term_postings_[term];
    const TermBounds& tb = term_bounds_[term];
    if (tb.blocks == 0) return;
    BlockBounds& bb = block_bounds_[tb.blocks - 1];
    std::vector<std::uint32_t>& starts = bb.window_starts;
    const std::size_t windows = windows_spanned(list);
    if (bb.bounds.empty() || list.size() < windows) {
        std::vector<std::uint32_t>().swap(starts);
        return;
    }
    starts.resize(windows + 1);
    std::size_t i = 0;
    for (std::size_t w = 0; w <= windows; ++w) {
        while (i < list.size() && list[i].slot < (w << kWindowShift)) ++i;
        starts[w] = static_cast<std::uint32_t>(i);
    }
}

// A posting appended at index i: windows past the previous last posting's up to the new
// one's start at i, and the entry after it holds the new size. A list without starts gets
// them when it begins a block while dense (a build per kBlockSize postings at most); a list
// whose windows have come to outnumber its postings twice over loses them, and gets them
// back once its postings have caught up, so that builds and drops cannot alternate.
void LexicalIndex::window_starts_appended(std::uint32_t term, std::size_t i) {
    const std::vector<Posting>& list = term_postings_[term];
    BlockBounds& bb = block_bounds_[term_bounds_[term].blocks - 1];
    std::vector<std::uint32_t>& starts = bb.window_starts;
    const std::size_t windows = windows_spanned(list);
    if (starts.empty()) {
        if ((i & (kBlockSize - 1)) == 0 && list.size() >= windows) rebuild_window_starts(term);
        return;
    }
    if (windows > 2 * list.size()) {
        std::vector<std::uint32_t>().swap(starts);
        return;
    }
    const auto at = static_cast<std::uint32_t>(i);
    if (starts.size() == windows + 1) {
        starts.back() = at + 1;  // the same last window
    } else {
        while (starts.size() < windows) starts.push_back(at);
        starts.push_back(at + 1);
    }
}

void LexicalIndex::drop_directory(BlockBounds& bb) {
    std::vector<std::uint64_t>().swap(bb.slot_bits);
    std::vector<std::uint32_t>().swap(bb.word_starts);
}

void LexicalIndex::rebuild_directory(std::uint32_t term) {
    const std::vector<Posting>& list = term_postings_[term];
    const TermBounds& tb = term_bounds_[term];
    if (tb.blocks == 0) return;
    BlockBounds& bb = block_bounds_[tb.blocks - 1];
    const std::size_t words = list.empty() ? 0 : (std::size_t{list.back().slot} >> 6) + 1;
    if (bb.bounds.empty() || list.size() * kDirectoryDensity < words * 64) {
        drop_directory(bb);
        return;
    }
    bb.slot_bits.assign(words, 0);
    bb.word_starts.resize(words + 1);
    std::size_t i = 0;
    for (std::size_t w = 0; w < words; ++w) {
        bb.word_starts[w] = static_cast<std::uint32_t>(i);
        for (; i < list.size() && list[i].slot < ((w + 1) << 6); ++i) {
            bb.slot_bits[w] |= std::uint64_t{1} << (list[i].slot & 63);
        }
    }
    bb.word_starts[words] = static_cast<std::uint32_t>(list.size());
}

// A posting appended at index i, as window_starts_appended does for the window starts: the
// directory is built when a block begins while the list is dense, and dropped when its
// density has fallen to half the threshold.
void LexicalIndex::directory_appended(std::uint32_t term, std::size_t i) {
    const std::vector<Posting>& list = term_postings_[term];
    BlockBounds& bb = block_bounds_[term_bounds_[term].blocks - 1];
    const std::uint32_t slot = list[i].slot;
    const std::size_t words = (std::size_t{slot} >> 6) + 1;
    if (bb.slot_bits.empty()) {
        if ((i & (kBlockSize - 1)) == 0) rebuild_directory(term);  // builds it if dense
        return;
    }
    if (list.size() * kDirectoryDensity * 2 < words * 64) {
        drop_directory(bb);
        return;
    }
    const auto at = static_cast<std::uint32_t>(i);
    while (bb.slot_bits.size() < words) {  // words past the previous last posting's
        bb.slot_bits.push_back(0);
        bb.word_starts.back() = at;
        bb.word_starts.push_back(at);
    }
    bb.slot_bits[words - 1] |= std::uint64_t{1} << (slot & 63);
    bb.word_starts.back() = at + 1;
}

void LexicalIndex::remove_document(std::uint32_t id) {
    const std::uint32_t slot = find_slot(id);
    if (slot == kNone || slot_terms_[slot].empty()) return;  // not indexed
    if (!slot_has_length_[slot]) fail_missing_length();
    const std::uint32_t dl = slot_lengths_[slot];
    for (const std::uint32_t term : slot_terms_[slot]) {
        std::vector<Posting>& list = term_postings_[term];
        auto it = std::lower_bound(list.begin(), list.end(), slot,
                                   [](const Posting& p, std::uint32_t s) { return p.slot < s; });
        if (it != list.end() && it->slot == slot) {
            const auto at = static_cast<std::size_t>(it - list.begin());
            list.erase(it);
            bound_erased(term, at);
        }
        if (list.empty()) {
            std::vector<Posting>().swap(list);
            if (term_present_[term]) {
                term_present_[term] = 0;
                --present_terms_;
            }
        }
    }
    std::vector<std::uint32_t>().swap(slot_terms_[slot]);
    slot_lengths_[slot] = 0;
    slot_has_length_[slot] = 0;
    if (doc_count_ > 0) --doc_count_;
    total_length_ -= dl;
}

void LexicalIndex::add_document(std::uint32_t id, std::string_view text) {
    stamp_ = next_stamp();
    remove_document(id);

    doc_terms_scratch_.clear();
    for_each_term_of(text, term_scratch_,
                  [this](std::string_view term) { doc_terms_scratch_.push_back(intern(term)); });
    if (doc_terms_scratch_.empty()) {
        rebound_if_drifted();
        return;
    }
    const std::uint64_t length = doc_terms_scratch_.size();

    if (tf_scratch_.size() < term_postings_.size()) tf_scratch_.resize(term_postings_.size(), 0);
    distinct_scratch_.clear();
    for (const std::uint32_t term : doc_terms_scratch_) {
        if (tf_scratch_[term]++ == 0) distinct_scratch_.push_back(term);
    }

    const std::uint32_t slot = slot_of(id);
    slot_lengths_[slot] = static_cast<std::uint32_t>(length);
    slot_has_length_[slot] = 1;
    slot_terms_[slot].assign(distinct_scratch_.begin(), distinct_scratch_.end());
    for (const std::uint32_t term : distinct_scratch_) {
        insert_posting(term, slot, tf_scratch_[term]);
        tf_scratch_[term] = 0;
    }
    ++doc_count_;
    total_length_ += length;
    rebound_if_drifted();
}

// ---------------------------------------------------------------- search

// BM25 contribution of one posting, ((k1 + 1) * idf) * f / denom with the denominator
// evaluated as ((dl * inv - 1) * b + 1) * k1 + f; false when the denominator is not positive.
// Every path computes it in these steps, whether K(dl) comes straight from the length or
// from a float computed earlier in the same steps, so the bits are the same.
inline float LexicalIndex::length_norm(std::uint32_t dl, float inv, float k1, float b) {
    const float l = static_cast<float>(dl);
    return ((l * inv - 1.0f) * b + 1.0f) * k1;
}

inline bool LexicalIndex::contribution_of(float norm, std::uint32_t tf, float weight,
                                          float& out) {
    const float f = static_cast<float>(tf);
    const float denom = norm + f;
    if (denom <= 0.0f) return false;
    out = weight * f / denom;
    return true;
}

inline bool LexicalIndex::bm25_contribution(std::uint32_t dl, std::uint32_t tf, float weight,
                                            float inv, float k1, float b, float& out) {
    return contribution_of(length_norm(dl, inv, k1, b), tf, weight, out);
}

std::uint64_t LexicalIndex::next_stamp() {
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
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
    for_each_term_of(query, s.text_, [&](std::string_view text) {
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
    const std::string_view bytes = scratch.term_bytes_;
    for (std::size_t i = 0; matches && i < scratch.terms_.size(); ++i) {
        QueryTerm& t = scratch.terms_[i];
        matches = stats.terms[i] == bytes.substr(t.offset, t.length);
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
    const std::size_t slots = slot_ids_.size();
    s.postings_scored_ = 0;
    // K(dl) per slot, once the scratch holds it for this state; never where a posting may
    // lack a length, which only the computation from the length detects.
    const float* const norms = orphan_postings_ ? nullptr : scratch_norms(s, inv);

    // The pruned path, where its bounds hold: every posting has a length, 0 <= b <= 1 and
    // 0 <= k1 (a contribution then grows with the term frequency and shrinks with the
    // length), every weight is finite and not negative; and where it pays: k below the
    // number of candidates (else nothing could be skipped), and enough postings that what
    // it skips outweighs its set-up.
    if (k != 0 && s.pruning_ && !orphan_postings_ && b >= 0.0f && b <= 1.0f && k1 >= 0.0f &&
        k1 <= kMaxPrunedK1 && s.occurrences_.size() <= kMaxPrunedOccurrences) {
        std::vector<PrunedTerm>& pruned = s.pruned_;
        pruned.clear();
        s.term_counts_.assign(s.terms_.size(), 0);
        for (const std::uint32_t occurrence : s.occurrences_) ++s.term_counts_[occurrence];
        bool usable = true;
        std::size_t postings = 0;
        for (std::uint32_t i = 0; i < s.terms_.size(); ++i) {
            const QueryTerm& t = s.terms_[i];
            if (t.term == kNone || term_postings_[t.term].empty()) continue;
            const std::vector<Posting>& list = term_postings_[t.term];
            const float weight = (k1 + 1.0f) * idf_of(n, t.df);
            usable &= weight >= 0.0f && weight <= std::numeric_limits<float>::max();
            const TermBounds& tb = term_bounds_[t.term];
            PrunedTerm p{};
            p.begin = p.at = p.window_end = list.data();
            if (tb.blocks != 0 && !block_bounds_[tb.blocks - 1].bounds.empty()) {
                const BlockBounds& bb = block_bounds_[tb.blocks - 1];
                p.blocks = bb.bounds.data();
                if (!bb.window_starts.empty()) {
                    p.window_starts = bb.window_starts.data();
                    p.window_start_count = bb.window_starts.size();
                }
                if (!bb.slot_bits.empty()) {
                    p.slot_bits = bb.slot_bits.data();
                    p.word_starts = bb.word_starts.data();
                    p.directory_slots = bb.slot_bits.size() * 64;
                }
            }
            p.all = tb.all;
            p.weight = weight;
            p.occurrences = s.term_counts_[i];
            p.distinct = i;
            p.size = list.size();
            pruned.push_back(p);
            postings += list.size();
        }
        if (pruned.empty()) return {};
        if (usable && k < std::min(postings, slots) && postings >= kMinPrunedPostings) {
            std::vector<ScoredHit> hits =
                rank_pruned(s, k, inv, std::min(postings, slots), norms);
            s.work_postings_ += s.postings_scored_;
            return hits;
        }
    }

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

    // BM25 contribution of one posting; false when its denominator is not positive. Only
    // a loaded index can hold a posting of a document without a length; reaching one fails.
    const std::uint32_t* const lengths = slot_lengths_.data();
    const std::uint8_t* const has_length = orphan_postings_ ? slot_has_length_.data() : nullptr;
    auto contribution = [&](const Cursor& c, const Posting* p, float& out) {
        if (has_length != nullptr && !has_length[p->slot]) fail_missing_length();
        const float norm =
            norms != nullptr ? norms[p->slot] : length_norm(lengths[p->slot], inv, k1, b);
        return contribution_of(norm, p->tf, c.weight, out);
    };
    s.postings_scored_ = postings;  // each list is read to its end or to the failure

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
    s.work_postings_ += postings;
    return top.finish();
}

// The first posting of [at, end) whose slot is at least slot, by halving without branches
// on the data (a short range: within a block or two).
inline const LexicalIndex::Posting* LexicalIndex::lower_bound_slot(const Posting* at,
                                                                    const Posting* end,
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
inline const LexicalIndex::Posting* LexicalIndex::seek(const Posting* at, const Posting* end,
                                                        std::uint32_t slot) {
    if (at == end || at->slot >= slot) return at;
    std::size_t step = 1;
    while (step < static_cast<std::size_t>(end - at) && at[step].slot < slot) {
        at += step;
        step *= 2;
    }
    const Posting* const to = step < static_cast<std::size_t>(end - at) ? at + step : end;
    return lower_bound_slot(at + 1, to, slot);
}

const float* LexicalIndex::scratch_norms(LexicalScratch& s, float inv) const {
    const std::size_t slots = slot_lengths_.size();
    const auto inv_bits = std::bit_cast<std::uint32_t>(inv);
    if (s.norms_stamp_ == stamp_ && std::bit_cast<std::uint32_t>(s.norms_inv_) == inv_bits &&
        s.norms_.size() == slots) {
        return s.norms_.data();
    }
    if (s.work_stamp_ != stamp_ || std::bit_cast<std::uint32_t>(s.work_inv_) != inv_bits) {
        s.work_stamp_ = stamp_;
        s.work_inv_ = inv;
        s.work_postings_ = 0;
        return nullptr;
    }
    // Building costs about what scoring a few postings per slot saves, so it waits until
    // the searches on this state have scored one posting per slot: a workload that
    // changes the index more often than that never builds.
    if (s.work_postings_ < slots) return nullptr;
    s.norms_.resize(slots);
    const std::uint32_t* const lengths = slot_lengths_.data();
    for (std::size_t i = 0; i < slots; ++i) s.norms_[i] = length_norm(lengths[i], inv, k1_, b_);
    s.norms_stamp_ = stamp_;
    s.norms_inv_ = inv;
    return s.norms_.data();
}

// Block-max MaxScore over windows of document slots. Within a window, each query term's
// postings there are bounded by the bounds of the blocks holding them; the windows are
// visited by decreasing sum of those bounds, so that the k-th best score so far (the floor)
// rises early, and a window whose sum cannot reach it is passed over. Before
// them, the few documents of a rare leading term are scored outright (see below). Within a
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
// Bounds are computed in double precision from the same float inputs (see BlockBound). A
// float contribution exceeds its exact value by a relative (8 + 2 k1) 2^-24 at most, and a
// float sum of m non-negative terms its exact sum by about m 2^-24: both margins are applied
// several times over. A document is passed over only when its bound is below the floor,
// never when equal to it, so every document that could enter, also through a tie broken by
// its id, is scored.
//
// K(dl) of each contribution's denominator comes from norms, the scratch's array for this
// state, once it is built (scratch_norms), else from the length: the same float either way.
std::vector<ScoredHit> LexicalIndex::rank_pruned(LexicalScratch& s, std::uint64_t k, float inv,
                                                 std::size_t max_candidates,
                                                 const float* norms) const {
    if (norms != nullptr) {
        return rank_pruned_with(s, k, inv, max_candidates,
                                [norms](std::uint32_t slot) { return norms[slot]; });
    }
    const std::uint32_t* const lengths = slot_lengths_.data();
    const float k1 = k1_;
    const float b = b_;
    return rank_pruned_with(s, k, inv, max_candidates, [=](std::uint32_t slot) {
        return length_norm(lengths[slot], inv, k1, b);
    });
}

template <class NormOf>
std::vector<ScoredHit> LexicalIndex::rank_pruned_with(LexicalScratch& s, std::uint64_t k,
                                                      float inv, std::size_t max_candidates,
                                                      NormOf norm_of) const {
    const float k1 = k1_;
    std::vector<PrunedTerm>& terms = s.pruned_;
    const std::size_t m = terms.size();
    const std::size_t distinct = s.terms_.size();
    constexpr double kSubnormalMargin = 0x1p-120;  // a contribution's error when it underflows
    const double per_posting = 1.0 + (64.0 + 16.0 * static_cast<double>(k1)) * 0x1p-24;
    const double drift = std::max(1.0, static_cast<double>(bound_inv_) / inv);
    const double slack = 1.0 + (static_cast<double>(s.occurrences_.size()) + 4.0) * 0x1p-22;
    for (PrunedTerm& t : terms) {
        t.scale = static_cast<double>(t.weight) * drift * per_posting * t.occurrences;
    }
    // Bound of t's contributions from postings bounded by q.
    auto bound = [](const PrunedTerm& t, float q) {
        return q * t.scale + kSubnormalMargin * t.occurrences;
    };
    // Windows of 2^shift slots, narrower for queries of many terms so that the per-term
    // arrays stay within kWindowValues values.
    unsigned shift = kWindowShift;
    while (shift > kBlockShift && (distinct << shift) > kWindowValues) --shift;
    const std::size_t window = std::size_t{1} << shift;
    const std::size_t words = window / 64;
    const std::size_t slots = slot_ids_.size();
    const std::size_t windows = (slots + window - 1) >> shift;

    // Per term and window: where its postings there start, and their bound.
    s.window_starts_.resize(m * (windows + 1));
    s.window_bounds_.resize(m * windows);
    s.window_sums_.assign(windows, 0.0);
    const Posting** const starts = s.window_starts_.data();
    double* const bounds = s.window_bounds_.data();
    double* const sums = s.window_sums_.data();
    for (std::size_t i = 0; i < m; ++i) {
        const PrunedTerm& t = terms[i];
        const Posting** const start = starts + i * (windows + 1);
        double* const bound_of_window = bounds + i * windows;
        if (t.window_starts != nullptr && shift == kWindowShift) {
            // A dense list: its windows from its window starts, each bounded by the blocks
            // holding its postings there.
            const std::size_t covered = std::min(windows, t.window_start_count - 1);
            for (std::size_t w = 0; w < covered; ++w) {
                const std::uint32_t from = t.window_starts[w];
                const std::uint32_t to = t.window_starts[w + 1];
                start[w] = t.begin + from;
                bound_of_window[w] = 0.0;
                if (from == to) continue;
                float q = 0.0f;
                for (std::size_t j = from >> kBlockShift; j <= (to - 1) >> kBlockShift; ++j) {
                    q = std::max(q, t.blocks[j].q);
                }
                bound_of_window[w] = bound(t, q);
                sums[w] += bound_of_window[w];
            }
            std::fill(start + covered, start + windows + 1, t.begin + t.size);
            std::fill(bound_of_window + covered, bound_of_window + windows, 0.0);
            continue;
        }
        std::fill_n(start, windows + 1, nullptr);
        std::fill_n(bound_of_window, windows, 0.0);
        // Block by block (a short list posting by posting): each block's bound goes to the
        // windows its postings fall in, and a window starts at its first posting.
        const std::size_t groups = t.blocks ? (t.size + kBlockSize - 1) >> kBlockShift : t.size;
        for (std::size_t j = 0; j < groups; ++j) {
            const Posting* const lo = t.blocks ? t.begin + (j << kBlockShift) : t.begin + j;
            const Posting* const hi =
                t.blocks ? t.begin + std::min((j + 1) << kBlockShift, t.size) : lo + 1;
            const std::size_t first = lo->slot >> shift;
            const std::size_t last = (hi - 1)->slot >> shift;
            const double q = bound(t, t.blocks ? t.blocks[j].q : t.all.q);
            if (start[first] == nullptr) start[first] = lo;
            bound_of_window[first] = std::max(bound_of_window[first], q);
            for (std::size_t w = first + 1; w <= last; ++w) {
                start[w] = lower_bound_slot(lo, hi, static_cast<std::uint32_t>(w << shift));
                bound_of_window[w] = std::max(bound_of_window[w], q);
            }
        }
        start[windows] = t.begin + t.size;
        for (std::size_t w = windows; w-- > 0;) {
            if (start[w] == nullptr) start[w] = start[w + 1];
            if (start[w] == start[w + 1]) bound_of_window[w] = 0.0;
            sums[w] += bound_of_window[w];
        }
    }
    // The windows by descending sum to a relative precision of 2^-7: a radix sort on the
    // top 16 bits of each sum as a float (ordered like their values, the sums not being
    // negative), whose steps do not branch on the sums. The visit below checks every window
    // against the floor, so this order only decides how soon the floor rises.
    std::vector<std::uint32_t>& by_sum = s.window_order_;
    std::vector<std::uint32_t>& by_low = s.window_order_low_;
    by_sum.resize(windows);
    by_low.resize(windows);
    auto key = [&](std::uint32_t w) {
        return 0xFFFFu - (std::bit_cast<std::uint32_t>(static_cast<float>(sums[w])) >> 16);
    };
    {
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

    s.values_.resize(distinct << shift);
    s.present_.assign(distinct * words, 0);
    s.partial_.assign(window, 0.0);  // and zero again between windows
    s.window_candidates_.assign(words, 0);
    s.top_bits_.assign(words, 0);  // and zero again between windows
    s.alive_.resize(window);
    s.alive_known_.resize(window);
    s.best_.resize(window);
    s.order_.resize(m);
    s.prefix_.resize(m + 1);
    s.suffix_.resize(m + 1);
    s.primed_values_.assign(distinct, -1.0f);
    float* const values = s.values_.data();
    std::uint64_t* const present = s.present_.data();
    double* const partial = s.partial_.data();
    std::uint64_t* const candidates = s.window_candidates_.data();
    std::uint64_t* const top_bits = s.top_bits_.data();
    std::uint32_t* const alive = s.alive_.data();
    double* const alive_known = s.alive_known_.data();
    std::uint32_t* const order = s.order_.data();
    double* const prefix = s.prefix_.data();
    double* const suffix = s.suffix_.data();

    const std::uint32_t* const ids = slot_ids_.data();
    TopK top(k, max_candidates);
    double floor = -std::numeric_limits<double>::infinity();
    std::uint64_t scored = 0;

    // Primed documents: those of the term with the greatest bound, when it has few
    // postings, are scored first by looking each up in every other list, so that the floor
    // starts near where it ends (such a term's documents are often the best); the windows
    // then leave them out.
    std::vector<std::uint32_t>& primed = s.primed_;
    primed.clear();
    std::size_t lead = m;
    for (std::size_t i = 0; i < m; ++i) {
        if (lead == m || terms[i].all.q * terms[i].scale > terms[lead].all.q * terms[lead].scale) {
            lead = i;
        }
    }
    if (m > 1 && terms[lead].size <= kPrimedMax) {
        float* const primed_values = s.primed_values_.data();
        for (PrunedTerm& t : terms) t.at = t.begin;
        for (std::size_t i = 0; i < terms[lead].size; ++i) {
            const std::uint32_t d = terms[lead].begin[i].slot;
            primed.push_back(d);
            for (PrunedTerm& t : terms) {
                const Posting* const end = t.begin + t.size;
                t.at = seek(t.at, end, d);
                float v = -1.0f;  // none
                if (t.at != end && t.at->slot == d) {
                    ++scored;
                    if (!contribution_of(norm_of(d), t.at->tf, t.weight, v)) {
                        v = -1.0f;
                    }
                }
                primed_values[t.distinct] = v;
            }
            float score = 0.0f;
            bool any = false;
            for (const std::uint32_t occurrence : s.occurrences_) {
                if (primed_values[occurrence] < 0.0f) continue;
                score += primed_values[occurrence];
                any = true;
            }
            if (any) top.offer(ids, d, score);
        }
        floor = top.floor();
    }

    for (std::size_t visit = 0; visit < windows; ++visit) {
        const std::uint32_t w = by_sum[visit];
        if (sums[w] * slack < floor) continue;
        const auto w0 = static_cast<std::uint32_t>(std::size_t{w} << shift);
        // The windows come in no order of slots, so the processor's own prefetching cannot
        // guess the next one's postings: ask for the opening lines of each term's postings
        // there while this window is worked on.
        if (visit + 1 < windows) {
            const std::uint32_t next = by_sum[visit + 1];
            for (std::size_t i = 0; i < m; ++i) {
                const Posting* const first = starts[i * (windows + 1) + next];
                const auto* const bytes = reinterpret_cast<const char*>(first);
                const std::size_t span = std::min<std::size_t>(
                    static_cast<std::size_t>(starts[i * (windows + 1) + next + 1] - first) *
                        sizeof(Posting),
                    kPrefetchBytes);
                for (std::size_t line = 0; line < span; line += kCacheLine) {
                    __builtin_prefetch(bytes + line, 0, 3);
                }
            }
        }
        // The terms present in the window, ordered by ascending bound.
        std::size_t count = 0;
        for (std::uint32_t i = 0; i < m; ++i) {
            PrunedTerm& t = terms[i];
            t.at = starts[i * (windows + 1) + w];
            t.window_end = starts[i * (windows + 1) + w + 1];
            t.window_bound = bounds[i * windows + w];
            if (t.at == t.window_end) continue;
            std::size_t j = count++;
            for (; j > 0 && terms[order[j - 1]].window_bound > t.window_bound; --j) {
                order[j] = order[j - 1];
            }
            order[j] = i;
        }
        prefix[0] = 0.0;
        for (std::size_t j = 0; j < count; ++j) {
            prefix[j + 1] = prefix[j] + terms[order[j]].window_bound;
        }
        suffix[count] = 0.0;
        for (std::size_t j = count; j-- > 0;) {
            suffix[j] = suffix[j + 1] + terms[order[j]].window_bound;
        }
        std::size_t e = 0;  // terms order[0, e) are non-essential here
        while (e < count && prefix[e + 1] * slack < floor) ++e;

        // Essential terms, term at a time, block by block.
        for (std::size_t j = e; j < count; ++j) {
            PrunedTerm& t = terms[order[j]];
            // The other terms' bounds as a sum of sums (a difference could round low).
            const double others = prefix[j] + suffix[j + 1];
            float* const v_of = values + (std::size_t{t.distinct} << shift);
            std::uint64_t* const has = present + t.distinct * words;
            const double times = t.occurrences;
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
                    ++scored;
                    float v;
                    if (!contribution_of(norm_of(p->slot), p->tf, t.weight, v)) {
                        continue;
                    }
                    const std::uint32_t at = p->slot - w0;
                    const std::uint64_t bit = std::uint64_t{1} << (at & 63);
                    candidates[at >> 6] |= bit;
                    partial[at] += static_cast<double>(v) * times;
                    v_of[at] = v;
                    has[at >> 6] |= bit;
                }
            }
        }

        if (!primed.empty()) {
            for (auto it = std::lower_bound(primed.begin(), primed.end(), w0);
                 it != primed.end() && *it < w0 + window; ++it) {
                candidates[(*it - w0) >> 6] &= ~(std::uint64_t{1} << ((*it - w0) & 63));
                partial[*it - w0] = 0.0;
            }
        }
        // The documents they reached that can still enter, in slot order, with the exact sum
        // of their contributions known so far. Most of them lack the non-essential term of
        // the highest bound, which is then left out of their bound: where that term's
        // documents in the window are known as bits (its directory, or its postings there
        // when they are few for the documents reached), a document without it is checked
        // against the sum of the other non-essential bounds, the very check it would meet
        // after that term's lookup.
        const PrunedTerm* const highest = e > 0 ? &terms[order[e - 1]] : nullptr;
        bool top_known = false;
        if (highest != nullptr && highest->slot_bits != nullptr) {
            const std::size_t from = std::size_t{w0} >> 6;
            const std::size_t held = highest->directory_slots >> 6;
            for (std::size_t word = 0; word < words; ++word) {
                top_bits[word] = from + word < held ? highest->slot_bits[from + word] : 0;
            }
            top_known = true;
        } else if (highest != nullptr) {
            std::size_t reached = 0;
            for (std::size_t word = 0; word < words; ++word) reached += bit_count(candidates[word]);
            const auto postings = static_cast<std::size_t>(highest->window_end - highest->at);
            if (postings <= reached * kWalkRatio) {
                for (const Posting* p = highest->at; p != highest->window_end; ++p) {
                    const std::uint32_t at = p->slot - w0;
                    top_bits[at >> 6] |= std::uint64_t{1} << (at & 63);
                }
                top_known = true;
            }
        }
        // reach[1] for a document holding that term, reach[0] for one without it; where that
        // is not known (no bits set), both are the sum of every non-essential bound.
        const double reach[2] = {top_known ? prefix[e - 1] : prefix[e], prefix[e]};
        std::size_t alive_count = 0;
        for (std::size_t word = 0; word < words; ++word) {
            const std::uint64_t with_top = top_bits[word];
            for (std::uint64_t bits = candidates[word]; bits != 0; bits &= bits - 1) {
                const auto z = static_cast<unsigned>(std::countr_zero(bits));
                const auto at = static_cast<std::uint32_t>(word * 64 + z);
                alive[alive_count] = at;
                alive_known[alive_count] = partial[at];
                alive_count += (partial[at] + reach[(with_top >> z) & 1]) * slack >= floor;
                partial[at] = 0.0;
            }
            candidates[word] = 0;
            top_bits[word] = 0;
        }
        // The non-essential terms, highest bound first, one at a time over the documents
        // still alive: each one's posting straight from the directory of a very dense list,
        // else a walk along the term's postings in the window, or leaps where the documents
        // are few for its postings.
        for (std::size_t j = e; j-- > 0 && alive_count != 0;) {
            PrunedTerm& t = terms[order[j]];
            float* const v_of = values + (std::size_t{t.distinct} << shift);
            std::uint64_t* const has = present + t.distinct * words;
            const double times = t.occurrences;
            // Each alive document with its posting in the list, from find (nullptr when the
            // list has none); find is one of two, so that each gets a loop of its own.
            auto look_up = [&](auto find) {
                std::size_t kept = 0;
                for (std::size_t c = 0; c < alive_count; ++c) {
                    const std::uint32_t at = alive[c];
                    const std::uint32_t d = w0 + at;
                    const Posting* const held = find(d);
                    double known = alive_known[c];
                    if (held != nullptr) {
                        ++scored;
                        float v;
                        if (contribution_of(norm_of(d), held->tf, t.weight, v)) {
                            v_of[at] = v;
                            has[at >> 6] |= std::uint64_t{1} << (at & 63);
                            known += static_cast<double>(v) * times;
                        }
                    }
                    // Still to look up: the terms of lower bounds, order[0, j).
                    alive[kept] = at;
                    alive_known[kept] = known;
                    kept += (known + prefix[j]) * slack >= floor;
                }
                alive_count = kept;
            };
            if (t.slot_bits != nullptr) {
                look_up([&t](std::uint32_t d) -> const Posting* {
                    const std::uint64_t bits = d < t.directory_slots ? t.slot_bits[d >> 6] : 0;
                    const std::uint64_t bit = std::uint64_t{1} << (d & 63);
                    if (!(bits & bit)) return nullptr;
                    return t.begin + t.word_starts[d >> 6] + bit_count(bits & (bit - 1));
                });
            } else {
                const bool walk =
                    static_cast<std::size_t>(t.window_end - t.at) <= alive_count * kWalkRatio;
                const Posting* p = t.at;
                look_up([&t, &p, walk](std::uint32_t d) -> const Posting* {
                    if (walk) {
                        while (p != t.window_end && p->slot < d) ++p;
                    } else {
                        p = seek(p, t.window_end, d);
                    }
                    return p != t.window_end && p->slot == d ? p : nullptr;
                });
            }
        }

        // Their scores, in query-term order. Every contribution is known now, so the known
        // sum is the score up to the margins: the k best are offered first, and the floor
        // they leave spares the others the float sum.
        auto offer = [&](std::size_t c) {
            const std::uint32_t at = alive[c];
            const std::size_t word = at >> 6;
            const std::uint64_t bit = std::uint64_t{1} << (at & 63);
            float score = 0.0f;
            for (const std::uint32_t occurrence : s.occurrences_) {
                if (present[occurrence * words + word] & bit) {
                    score += values[(std::size_t{occurrence} << shift) + at];
                }
            }
            top.offer(ids, w0 + at, score);
        };
        if (alive_count > k) {
            std::uint32_t* const best = s.best_.data();
            if (k <= kBestByInsertion) {
                // One pass keeping the k best in order: after the first few, a document
                // rarely enters, so this takes few steps and few mispredicted branches.
                std::size_t held = 0;
                for (std::uint32_t c = 0; c < alive_count; ++c) {
                    const double x = alive_known[c];
                    if (held == k && !(x > alive_known[best[k - 1]])) continue;
                    std::size_t j = held < k ? held++ : k - 1;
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
                offer(best[i]);
                alive_known[best[i]] = -std::numeric_limits<double>::infinity();
            }
            floor = top.floor();
        }
        for (std::size_t c = 0; c < alive_count; ++c) {
            if (alive_known[c] * slack >= floor) offer(c);
        }
        floor = top.floor();
        std::memset(present, 0, distinct * words * sizeof(std::uint64_t));
    }
    s.postings_scored_ = scored;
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
                        slot_lengths_.capacity() * sizeof(std::uint32_t) +
                        slot_has_length_.capacity() +
                        slot_terms_.capacity() * sizeof(std::vector<std::uint32_t>) +
                        id_table_.capacity() * sizeof(IdEntry) + term_bytes_.capacity() +
                        term_offsets_.capacity() * sizeof(std::uint64_t) +
                        term_postings_.capacity() * sizeof(std::vector<Posting>) +
                        term_present_.capacity() + term_table_.capacity() * sizeof(TermEntry) +
                        doc_terms_scratch_.capacity() * sizeof(std::uint32_t) +
                        distinct_scratch_.capacity() * sizeof(std::uint32_t) +
                        tf_scratch_.capacity() * sizeof(std::uint32_t) + term_scratch_.capacity() +
                        term_bounds_.capacity() * sizeof(TermBounds) +
                        block_bounds_.capacity() * sizeof(BlockBounds);
    for (const auto& b : block_bounds_) {
        bytes += b.bounds.capacity() * sizeof(BlockBound) +
                 b.window_starts.capacity() * sizeof(std::uint32_t) +
                 b.slot_bits.capacity() * sizeof(std::uint64_t) +
                 b.word_starts.capacity() * sizeof(std::uint32_t);
    }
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
    for (const std::uint8_t has : slot_has_length_) lengths += has;
    out.write_u64(lengths);
    for (std::size_t slot = 0; slot < slot_ids_.size(); ++slot) {
        if (!slot_has_length_[slot]) continue;
        out.write_u32(slot_ids_[slot]);
        out.write_u32(slot_lengths_[slot]);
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
    fresh.analysis_ = analysis_;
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
        fresh.slot_lengths_[slot] = length;  // a repeated id keeps the later value
        fresh.slot_has_length_[slot] = 1;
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
            const std::uint32_t slot = fresh.slot_of(id);
            // Every search that reached such a posting would fail: refuse the section.
            if (!fresh.slot_has_length_[slot]) {
                throw std::runtime_error("lexical posting names id " + std::to_string(id) +
                                         ", which has no document length");
            }
            list.push_back(Posting{slot, tf});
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
    // The forward index, rebuilt from the postings, and the bounds of every list.
    bound_inv_ = current_inv();
    for (std::size_t slot = 0; slot < slot_ids_.size(); ++slot) {
        slot_terms_[slot].reserve(terms_per_slot[slot]);
        if (terms_per_slot[slot] != 0 && !slot_has_length_[slot]) orphan_postings_ = true;
    }
    for (std::uint32_t term = 0; term < term_postings_.size(); ++term) {
        for (const Posting& p : term_postings_[term]) slot_terms_[p.slot].push_back(term);
        rebuild_bounds(term);
    }
}

}  // namespace morvalen
