// LexicalIndex: the storage of the keyword index and the dispatch of its searches.
//
//   id and term tables   open-addressing tables from global_id to slot and from text to term
//   indexing             postings inserted and withdrawn, the forward index
//   posting bounds       block bounds, window starts and directories kept upper bounds
//   search               query terms collected, then ranked by PrunedSearch where its bounds
//                        hold and it pays, else by ExhaustiveSearch; the per-slot K(dl) table
//   accessors, persistence
#include "core/lexical/lexical_index.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>

#include "core/lexical/exhaustive_search.h"
#include "core/lexical/lexical_scratch.h"
#include "core/lexical/pruned_search.h"
#include "core/lexical/tokenizer.h"

namespace morvalen {

namespace {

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

std::size_t table_size_for(std::size_t entries) {
    return std::max(kMinTableSize, std::bit_ceil(entries * 2));
}

std::size_t id_hash_index(std::uint32_t id, std::size_t table_size) {
    // Fibonacci hashing: the top bits of the product spread consecutive ids evenly.
    const int shift = 64 - std::countr_zero(table_size);
    return static_cast<std::size_t>((std::uint64_t{id} * 0x9E3779B97F4A7C15ull) >> shift);
}

std::uint64_t term_hash(std::string_view term) { return std::hash<std::string_view>{}(term); }

}  // namespace

LexicalIndex::LexicalIndex() = default;

float LexicalIndex::idf(std::uint64_t n, std::uint32_t df) { return Bm25::idf(n, df); }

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
    slots_are_ids_ = slots_are_ids_ && id == slot;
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
    return BlockBound{bm25_.saturation_bound(p.tf, slot_lengths_[p.slot],
                                             slot_has_length_[p.slot] != 0, bound_inv_)};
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

void LexicalIndex::remove(std::uint32_t id) {
    stamp_ = next_stamp();
    remove_document(id);
    rebound_if_drifted();
}

// Many documents at once: each list that held one of them is filtered in one pass and its
// bounds rebuilt once, instead of an erase (and a rebuild of its window starts and directory)
// per posting, which cost a long list's length per removed document.
void LexicalIndex::remove(std::span<const std::uint32_t> ids) {
    if (ids.size() == 1) return remove(ids[0]);
    std::vector<std::uint32_t> slots;
    for (const std::uint32_t id : ids) {
        const std::uint32_t slot = find_slot(id);
        if (slot == kNone || slot_terms_[slot].empty()) continue;  // not indexed
        if (!slot_has_length_[slot]) fail_missing_length();
        slots.push_back(slot);
    }
    if (slots.empty()) return;
    stamp_ = next_stamp();
    std::vector<std::uint8_t> gone(slot_ids_.size(), 0);
    std::vector<std::uint8_t> touched(term_postings_.size(), 0);
    std::vector<std::uint32_t> terms;
    for (const std::uint32_t slot : slots) {
        if (gone[slot]) continue;
        gone[slot] = 1;
        for (const std::uint32_t term : slot_terms_[slot]) {
            if (!touched[term]) terms.push_back(term);
            touched[term] = 1;
        }
        std::vector<std::uint32_t>().swap(slot_terms_[slot]);
        total_length_ -= slot_lengths_[slot];
        slot_lengths_[slot] = 0;
        slot_has_length_[slot] = 0;
        if (doc_count_ > 0) --doc_count_;
    }
    for (const std::uint32_t term : terms) {
        std::vector<Posting>& list = term_postings_[term];
        std::erase_if(list, [&](const Posting& p) { return gone[p.slot] != 0; });
        if (list.empty()) {
            std::vector<Posting>().swap(list);
            if (term_present_[term]) {
                term_present_[term] = 0;
                --present_terms_;
            }
        }
        rebuild_bounds(term);
    }
    rebound_if_drifted();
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

std::uint64_t LexicalIndex::next_stamp() {
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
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

std::vector<ScoredHit> LexicalIndex::search(std::string_view query, std::uint64_t k,
                                            const IdFilter* allowed) const {
    return search(query, k, thread_scratch(), allowed);
}

std::vector<ScoredHit> LexicalIndex::search(std::string_view query, std::uint64_t k,
                                            LexicalScratch& scratch, const IdFilter* allowed) const {
    collect_terms(query, scratch);
    if (scratch.occurrences_.empty()) return {};
    return rank(scratch, doc_count_, total_length_, k, allowed);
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

CorpusStats LexicalIndex::term_stats(std::span<const std::string> terms) const {
    CorpusStats stats;
    stats.doc_count = doc_count_;
    stats.total_length = total_length_;
    stats.terms.assign(terms.begin(), terms.end());
    stats.df.reserve(terms.size());
    for (const std::string& term : terms) stats.df.push_back(document_frequency(term));
    return stats;
}

CorpusStats LexicalIndex::vocabulary() const {
    CorpusStats stats;
    stats.doc_count = doc_count_;
    stats.total_length = total_length_;
    stats.terms.reserve(present_terms_);
    stats.df.reserve(present_terms_);
    for (std::uint32_t term = 0; term < term_postings_.size(); ++term) {
        if (term_postings_[term].empty()) continue;
        stats.terms.emplace_back(term_text(term));
        stats.df.push_back(term_postings_[term].size());
    }
    return stats;
}

std::vector<ScoredHit> LexicalIndex::search_with_stats(std::string_view query, std::uint64_t k,
                                                       const CorpusStats& stats,
                                                       const IdFilter* allowed) const {
    return search_with_stats(query, k, stats, thread_scratch(), allowed);
}

std::vector<ScoredHit> LexicalIndex::search_with_stats(std::string_view query, std::uint64_t k,
                                                       const CorpusStats& stats,
                                                       LexicalScratch& scratch,
                                                       const IdFilter* allowed) const {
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
    return rank(scratch, stats.doc_count, stats.total_length, k, allowed);
}

std::vector<ScoredHit> LexicalIndex::rank(LexicalScratch& s, std::uint64_t n,
                                          std::uint64_t total_length, std::uint64_t k,
                                          const IdFilter* allowed) const {
    if (n == 0) return {};
    const float avgdl = static_cast<float>(total_length) / static_cast<float>(n);
    if (avgdl <= 0.0f) return {};
    const float inv = 1.0f / avgdl;
    s.postings_scored_ = 0;
    // K(dl) per slot, once the scratch holds it for this state; never where a posting may
    // lack a length, which only the computation from the length detects.
    const float* const norms = orphan_postings_ ? nullptr : scratch_norms(s, inv);

    // The pruned path, where its bounds hold: every posting has a length, 0 <= b <= 1 and
    // 0 <= k1 (a contribution then grows with the term frequency and shrinks with the
    // length), every weight is finite and not negative; and where it pays: k below the
    // number of candidates (else nothing could be skipped), and enough postings that what
    // it skips outweighs its set-up.
    if (k != 0 && s.pruning_ && !orphan_postings_ && bm25_.bounded() &&
        s.occurrences_.size() <= PrunedSearch::kMaxOccurrences) {
        PrunedSearch pruned(*this, s, n);
        if (pruned.empty()) return {};
        if (pruned.pays(k)) {
            std::vector<ScoredHit> hits = pruned.run(k, inv, norms, allowed);
            s.work_postings_ += s.postings_scored_;
            return hits;
        }
    }

    ExhaustiveSearch exhaustive(*this, s, n);
    if (exhaustive.empty()) return {};
    std::vector<ScoredHit> hits = exhaustive.run(k, inv, norms, allowed);
    s.work_postings_ += s.postings_scored_;
    return hits;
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
    const Bm25 bm25 = bm25_;
    const std::uint32_t* const lengths = slot_lengths_.data();
    for (std::size_t i = 0; i < slots; ++i) s.norms_[i] = bm25.length_norm(lengths[i], inv);
    s.norms_stamp_ = stamp_;
    s.norms_inv_ = inv;
    return s.norms_.data();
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
    out.write_f32(bm25_.k1());
    out.write_f32(bm25_.b());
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
    const float k1 = in.read_f32("lexical parameters");
    const float b = in.read_f32("lexical parameters");
    fresh.bm25_ = Bm25(k1, b);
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
