// Inverted index over the terms of chunk texts, ranked by Okapi BM25 in 32-bit floats,
// with its snapshot section. Terms and documents are interned to dense ids so that a
// posting costs 8 bytes in its term's list plus 4 bytes in its document's term list; score
// bounds per list and per 64 postings let top-k searches skip what cannot enter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/binary_io.h"
#include "core/base/id_filter.h"
#include "core/lexical/analysis.h"
#include "core/lexical/bm25.h"
#include "core/lexical/corpus_stats.h"
#include "core/lexical/tokenizer.h"
#include "core/lexical/unicode_tokenizer.h"
#include "core/base/scored_hit.h"

namespace morvalen {

class LexicalScratch;
class PrunedSearch;
class ExhaustiveSearch;

class LexicalIndex {
public:
    static constexpr float kDefaultK1 = Bm25::kDefaultK1;
    static constexpr float kDefaultB = Bm25::kDefaultB;

    LexicalIndex();  // empty, k1 = 1.5, b = 0.75

    // Indexes text under id, first withdrawing any earlier text of id. A text without
    // terms leaves id unindexed. Throws std::out_of_range("unordered_map::at"), with
    // nothing changed, when id holds postings but no length (a state load refuses).
    void add_document(std::uint32_t id, std::string_view text);

    // Withdraws id's document (nothing when id has none): its postings, its length, and its
    // share of the document count and total length, so that every later score is the one an
    // index that never held it gives. Throws like add_document for a loaded orphan posting.
    void remove(std::uint32_t id);
    // The same for many documents (ids without a document are skipped), in one pass over
    // every list that held one of them: far cheaper than one call per document.
    void remove(std::span<const std::uint32_t> ids);

    // Best k documents by BM25 (all candidates when k == 0), best first, equal scores by
    // ascending id (a NaN score, possible only with parameters from a crafted section,
    // ranks last). Throws std::out_of_range("unordered_map::at") when a posting of a
    // query term names a document without a length (a state load refuses).
    // Searches change nothing in the index: any number of threads may search at once while
    // no thread adds or loads. The first form works in a scratch of the calling thread.
    // With allowed, only documents whose global_id it allows are ranked: the list is the
    // unfiltered ranking with the others removed (same scores; N, avgdl and document
    // frequencies stay the whole index's).
    std::vector<ScoredHit> search(std::string_view query, std::uint64_t k,
                                  const IdFilter* allowed = nullptr) const;
    std::vector<ScoredHit> search(std::string_view query, std::uint64_t k,
                                  LexicalScratch& scratch, const IdFilter* allowed = nullptr) const;

    // This index's statistics for the query: N, the total length, and the query's distinct
    // terms in order of first occurrence with their document frequencies here (0 for a term
    // the index does not hold).
    CorpusStats corpus_stats(std::string_view query) const;
    CorpusStats corpus_stats(std::string_view query, LexicalScratch& scratch) const;
    // N, the total length, and the given terms (already analysed: looked up as they are)
    // with their document frequencies here (0 for a term the index does not hold).
    CorpusStats term_stats(std::span<const std::string> terms) const;
    // N, the total length and every term that some document holds, with its document
    // frequency, in the order the terms were first indexed.
    CorpusStats vocabulary() const;
    // search, with N, the total length and the document frequencies taken from stats instead
    // of this index: when several indexes hold disjoint parts of a corpus and each searches
    // with the sum of their corpus_stats, merging their lists by descending score and
    // ascending id gives the list (ids, order and scores) of one index holding it all.
    // Throws std::invalid_argument when stats does not list exactly the query's distinct
    // terms in order of first occurrence, each with one document frequency.
    std::vector<ScoredHit> search_with_stats(std::string_view query, std::uint64_t k,
                                             const CorpusStats& stats,
                                             const IdFilter* allowed = nullptr) const;
    std::vector<ScoredHit> search_with_stats(std::string_view query, std::uint64_t k,
                                             const CorpusStats& stats, LexicalScratch& scratch,
                                             const IdFilter* allowed = nullptr) const;

    // Lexical section: f32 k1, f32 b, u64 doc_count, u64 total_length, u64 L and L pairs
    // (u32 id, u32 length), u64 T and T records (u64 S, S term bytes, u64 P and P pairs
    // (u32 id, u32 frequency)).
    void save(BinaryWriter& out) const;
    // Replaces the whole state with the section's; counters, k1 and b are taken as stored.
    // Throws std::runtime_error on a truncated section, or one with a posting that names a
    // document without a length entry, leaving this index unchanged.
    void load(BinaryReader& in);

    // The rule that splits documents and queries into terms (ASCII by default). Not part of
    // the section: load keeps the rule in force, and a change applies to the texts added and
    // searched from then on, so it is set while the index is empty or right after a load.
    void set_analysis(Analysis analysis) { analysis_ = analysis; }
    Analysis analysis() const { return analysis_; }

    std::uint64_t doc_count() const { return doc_count_; }
    std::uint64_t total_length() const { return total_length_; }
    float k1() const { return bm25_.k1(); }
    float b() const { return bm25_.b(); }
    // Number of documents holding term (0 when absent).
    std::uint32_t document_frequency(std::string_view term) const;
    // Terms in the index, as save writes them (a loaded term without postings counts).
    std::uint64_t term_count() const { return present_terms_; }
    // Postings over all terms.
    std::uint64_t posting_count() const;
    // Bytes of heap memory the containers hold (capacities; allocator overhead not counted).
    std::size_t memory_bytes() const;

    // ln((n - df + 0.5) / (df + 0.5) + 1) in single precision; 0 when n or df is 0.
    static float idf(std::uint64_t n, std::uint32_t df);

private:
    friend class LexicalScratch;
    friend class PrunedSearch;
    friend class ExhaustiveSearch;

    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;  // empty table entry / absent id
    static constexpr unsigned kBlockShift = 6;
    static constexpr std::size_t kBlockSize = std::size_t{1} << kBlockShift;  // postings
    static constexpr unsigned kWindowShift = 11;  // the pruned path's windows of slots
    // Bounds are rebuilt when 1 / avgdl moves by this factor from the one they were computed
    // with (until then they stay valid, looser by up to that factor).
    static constexpr float kBoundDrift = 1.25f;
    // A list gets a directory while it holds a posting for at least one slot in this many
    // (of those up to its last posting's), and loses it below half that density: the
    // directory costs 12 bytes per 64 slots, at most a fifth of the list's own memory when
    // it is built and under two fifths before it is dropped.
    static constexpr std::size_t kDirectoryDensity = 8;

    struct Posting {
        std::uint32_t slot;  // document slot
        std::uint32_t tf;    // occurrences of the term in the document
    };
    struct IdEntry {
        std::uint32_t id;    // global_id
        std::uint32_t slot;  // its slot; kNone marks an empty entry
    };
    struct TermEntry {
        std::uint32_t tag;   // high 32 bits of the term's hash
        std::uint32_t term;  // term id; kNone marks an empty entry
    };
    // A distinct term of a query, with the document frequency its idf uses.
    struct QueryTerm {
        std::uint32_t term;    // term id; kNone when the index does not know the term
        std::uint32_t length;  // bytes of its text
        std::uint64_t offset;  // start of its text in the scratch's term bytes
        std::uint64_t df;      // document frequency
    };
    // Bound of the contributions of a group of postings. A contribution is its term's weight
    // times f / (f + K(dl)) with K(dl) = ((dl * inv - 1) * b + 1) * k1, inv = 1 / avgdl,
    // which grows with f and (when 0 <= b <= 1 and k1 >= 0) shrinks as dl or inv grow. q is
    // the greatest value of f / (f + K(dl)) over the group with bound_inv_ for inv, rounded
    // up; with the inv of a search, no value exceeds max(1, bound_inv_ / inv) * q.
    struct BlockBound {
        float q = 0.0f;
    };
    // Bounds of a posting list: of the whole list and, for a list longer than one block, of
    // each block of kBlockSize consecutive postings. A bound may cover postings the list no
    // longer holds (it stays an upper bound) until the list's bounds are next rebuilt.
    struct TermBounds {
        BlockBound all;            // every posting of the list
        std::uint32_t blocks = 0;  // 1 + index into block_bounds_ of the block bounds, or 0
    };
    struct BlockBounds {
        std::vector<BlockBound> bounds;  // block j covers postings [j, j + 1) * kBlockSize;
                                         // empty while the list fits one block
        std::uint32_t shifted = 0;       // edits inside the list since the last rebuild
        // For a dense list (about one posting per window of 2^kWindowShift slots or more):
        // entry w is the index of the first posting whose slot is at least w << kWindowShift,
        // for every window up to the one of the last posting, then one entry holding the
        // list's size. It lets a search place the list's windows without reading postings.
        // Empty for a list with fewer postings than windows, where it would cost more memory
        // than it saves reads.
        std::vector<std::uint32_t> window_starts;
        // For a very dense list (a posting for one slot in kDirectoryDensity or more, as
        // the commonest words have): bit s of slot_bits is set when the list holds slot s,
        // and word_starts[w] is the index of the first posting whose slot is at least 64 w,
        // for every word of slot_bits, then one entry holding the list's size. A search finds
        // a document's posting, or learns it has none, without searching the list. Empty
        // for other lists.
        std::vector<std::uint64_t> slot_bits;
        std::vector<std::uint32_t> word_starts;
    };

    void remove_document(std::uint32_t id);
    // Calls emit(term) for the terms of text under the index's rule.
    template <class Emit>
    void for_each_term_of(std::string_view text, std::string& buffer, Emit&& emit) const {
        for_each_analysed_term(analysis_, text, buffer, emit);
    }

    std::uint32_t find_slot(std::uint32_t id) const;  // kNone when id has no slot
    std::uint32_t slot_of(std::uint32_t id);          // creates the slot when missing
    void grow_id_table(std::size_t min_entries);

    std::uint32_t find_term(std::string_view term) const;  // kNone when never seen
    std::uint32_t intern(std::string_view term);           // creates the term id when missing
    std::string_view term_text(std::uint32_t term) const;
    void grow_term_table(std::size_t min_entries);

    void insert_posting(std::uint32_t term, std::uint32_t slot, std::uint32_t tf);
    // Keeping the bounds of term's list upper bounds after the list changed at index i: a
    // posting appended or inserted there, or one erased from there.
    BlockBound bound_of(const Posting& p) const;
    void bound_inserted(std::uint32_t term, std::size_t i);
    void bound_erased(std::uint32_t term, std::size_t i);
    void rebuild_bounds(std::uint32_t term);  // exact bounds from the postings
    void bounds_shifted(std::uint32_t term);
    // The window starts of term's list from its postings (or none, for a list that is not
    // dense), and their update after a posting was appended at index i.
    void rebuild_window_starts(std::uint32_t term);
    void window_starts_appended(std::uint32_t term, std::size_t i);
    // The same for the directory of a very dense list.
    void rebuild_directory(std::uint32_t term);
    static void drop_directory(BlockBounds& bb);  // frees it
    void directory_appended(std::uint32_t term, std::size_t i);
    static std::size_t windows_spanned(const std::vector<Posting>& list);  // to the last one's
    // All bounds again with the current 1 / avgdl, when it has drifted past kBoundDrift
    // either way from the one they were computed with.
    void rebound_if_drifted();
    float current_inv() const;  // 1 / avgdl as a search computes it; 0 without documents

    // Fills scratch.terms with the query's distinct terms (df = the size of the term's list
    // here) and scratch.occurrences with the query's terms in order, repeats included.
    void collect_terms(std::string_view query, LexicalScratch& scratch) const;
    // Ranks the documents holding the collected terms with N = n and the given total length:
    // by PrunedSearch where its bounds hold and it pays, else by ExhaustiveSearch (the same
    // list either way).
    std::vector<ScoredHit> rank(LexicalScratch& scratch, std::uint64_t n,
                                std::uint64_t total_length, std::uint64_t k,
                                const IdFilter* allowed) const;
    // The scratch's K(dl) per slot for this state and inv, built once the searches in that
    // scratch on this state have scored as many postings as there are slots; nullptr
    // before. Each search adds the postings it scores to the scratch's count.
    const float* scratch_norms(LexicalScratch& scratch, float inv) const;
    static std::uint64_t next_stamp();  // a number no index state has had before
    void finish_load();  // orders postings by slot, rebuilds the forward index and bounds

    // The two hash tables are open addressing with linear probing over 8-byte entries: no
    // node per entry, and the term table holds term ids while each term's text is stored
    // once, in term_bytes_. Neither table ever erases, so probing needs no tombstones.

    // Documents, by slot: a dense number given to an id when it first gets a length or a
    // posting. A slot outlives its document (replacing a text reuses it).
    std::vector<std::uint32_t> slot_ids_;                 // global_id of each slot
    bool slots_are_ids_ = true;                           // slot_ids_[s] == s for every s
    std::vector<std::uint32_t> slot_lengths_;             // length (0 without); read per posting
    std::vector<std::uint8_t> slot_has_length_;           // 1 when the id has a length entry
    std::vector<std::vector<std::uint32_t>> slot_terms_;  // forward index: distinct term ids;
                                                          // empty = not indexed
    std::vector<IdEntry> id_table_;  // global_id -> slot; linear probing, power-of-2 size,
                                     // at most half full

    // Terms, by term id: dense and never reused; a term that loses its last posting keeps
    // its id and text, with an empty list, until the next load.
    std::string term_bytes_;                           // texts of all term ids, back to back
    std::vector<std::uint64_t> term_offsets_;          // start of each text in term_bytes_;
                                                       // it ends where the next one starts
    std::vector<std::vector<Posting>> term_postings_;  // postings, strictly ascending slot
    std::vector<std::uint8_t> term_present_;           // 1 while the term is in the index
                                                       // (the terms save writes)
    std::vector<TermEntry> term_table_;  // text -> term id; linear probing, at most half full
    std::uint64_t present_terms_ = 0;    // number of 1s in term_present_
    std::vector<TermBounds> term_bounds_;     // bounds of each term's postings
    std::vector<BlockBounds> block_bounds_;   // block bounds of the lists that ever grew
                                              // past one block
    bool orphan_postings_ = false;  // a loaded posting names a document without a length
    float bound_inv_ = 0.0f;        // the 1 / avgdl that the bounds were computed with

    // Scratch of add_document, empty / all zero between calls.
    std::vector<std::uint32_t> doc_terms_scratch_;  // term ids of the text, in order
    std::vector<std::uint32_t> distinct_scratch_;   // distinct term ids of the text
    std::vector<std::uint32_t> tf_scratch_;         // per term id: occurrences in the text
    std::string term_scratch_;                      // working buffer of the tokenizer

    std::uint64_t doc_count_ = 0;     // N, as counted or as loaded
    std::uint64_t total_length_ = 0;  // sum of lengths, as counted or as loaded
    Bm25 bm25_;                       // k1 and b; changed only by load
    Analysis analysis_ = Analysis::kAscii;  // how texts become terms; kept by load
    // Names this state of the index: renewed by every add and load, never given twice in
    // the process (a copy shares it with its original, holding the same state). A scratch
    // keeps per-slot values computed from the state it names.
    std::uint64_t stamp_ = next_stamp();
};

}  // namespace morvalen
