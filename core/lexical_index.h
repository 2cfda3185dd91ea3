// Inverted index over the terms of chunk texts, ranked by Okapi BM25 in 32-bit floats,
// with its snapshot section. Terms and documents are interned to dense ids so that a
// posting costs 8 bytes in its term's list plus 4 bytes in its document's term list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/binary_io.h"
#include "core/scored_hit.h"

namespace morvalen {

class LexicalIndex {
public:
    static constexpr float kDefaultK1 = 1.5f;   // term-frequency saturation
    static constexpr float kDefaultB = 0.75f;   // length normalisation

    LexicalIndex();  // empty, k1 = 1.5, b = 0.75

    // Indexes text under id, first withdrawing any earlier text of id. A text without
    // terms leaves id unindexed. Throws std::out_of_range("unordered_map::at"), with
    // nothing changed, when id holds postings but no length (only after such a load).
    void add_document(std::uint32_t id, std::string_view text);

    // Best k documents by BM25 (all candidates when k == 0), best first, equal scores by
    // ascending id (a NaN score, possible only with parameters from a crafted section,
    // ranks last). Throws std::out_of_range("unordered_map::at") when a posting of a
    // query term names a document without a length (only after such a load).
    std::vector<ScoredHit> search(std::string_view query, std::uint64_t k) const;

    // Lexical section: f32 k1, f32 b, u64 doc_count, u64 total_length, u64 L and L pairs
    // (u32 id, u32 length), u64 T and T records (u64 S, S term bytes, u64 P and P pairs
    // (u32 id, u32 frequency)).
    void save(BinaryWriter& out) const;
    // Replaces the whole state with the section's; counters, k1 and b are taken as stored.
    // Throws std::runtime_error on a truncated section, leaving this index unchanged.
    void load(BinaryReader& in);

    std::uint64_t doc_count() const { return doc_count_; }
    std::uint64_t total_length() const { return total_length_; }
    float k1() const { return k1_; }
    float b() const { return b_; }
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
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;  // empty table entry / absent id

    struct Posting {
        std::uint32_t slot;  // document slot
        std::uint32_t tf;    // occurrences of the term in the document
    };
    struct DocLength {
        std::uint32_t length;      // number of terms; valid when has_length
        std::uint32_t has_length;  // 1 when the id has a length entry, else 0
    };
    struct IdEntry {
        std::uint32_t id;    // global_id
        std::uint32_t slot;  // its slot; kNone marks an empty entry
    };
    struct TermEntry {
        std::uint32_t tag;   // high 32 bits of the term's hash
        std::uint32_t term;  // term id; kNone marks an empty entry
    };

    void remove_document(std::uint32_t id);

    std::uint32_t find_slot(std::uint32_t id) const;  // kNone when id has no slot
    std::uint32_t slot_of(std::uint32_t id);          // creates the slot when missing
    void grow_id_table(std::size_t min_entries);

    std::uint32_t find_term(std::string_view term) const;  // kNone when never seen
    std::uint32_t intern(std::string_view term);           // creates the term id when missing
    std::string_view term_text(std::uint32_t term) const;
    void grow_term_table(std::size_t min_entries);

    void insert_posting(std::uint32_t term, std::uint32_t slot, std::uint32_t tf);
    static bool bm25_contribution(const DocLength* lengths, std::uint32_t slot, std::uint32_t tf,
                                  float weight, float inv, float k1, float b, float& out);
    // Contributions of term's postings for this state of the index, computed once and kept
    // until the index next changes; nullptr when some posting's denominator is not positive
    // (only with parameters from a crafted section), which the caller then computes itself.
    // Throws like search when a posting's document has no length.
    const float* contributions(std::uint32_t term, float weight, float inv) const;
    void finish_load();  // orders postings by slot and rebuilds the forward index

    // The two hash tables are open addressing with linear probing over 8-byte entries: no
    // node per entry, and the term table holds term ids while each term's text is stored
    // once, in term_bytes_. Neither table ever erases, so probing needs no tombstones.

    // Documents, by slot: a dense number given to an id when it first gets a length or a
    // posting. A slot outlives its document (replacing a text reuses it).
    std::vector<std::uint32_t> slot_ids_;                 // global_id of each slot
    std::vector<DocLength> slot_lengths_;                 // length entry; read once per posting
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

    // Scratch of add_document, empty / all zero between calls.
    std::vector<std::uint32_t> doc_terms_scratch_;  // term ids of the text, in order
    std::vector<std::uint32_t> distinct_scratch_;   // distinct term ids of the text
    std::vector<std::uint32_t> tf_scratch_;         // per term id: occurrences in the text
    std::string term_scratch_;                      // working buffer of the tokenizer

    // Search caches. A posting's BM25 contribution depends only on N, the total length, the
    // term's document frequency and the document's length, so it is the same for every
    // search until the index changes; frequent terms are then summed without arithmetic.
    std::uint64_t version_ = 1;  // bumped by every add_document; caches of older versions are stale
    mutable std::vector<std::vector<float>> cache_values_;   // per term: one value per posting
    mutable std::vector<std::uint64_t> cache_version_;       // per term: version_ of its values,
                                                             // 0 = none; cacheable marks below
    mutable std::vector<std::uint8_t> cache_usable_;         // per term: 0 when a denominator <= 0
    // Per-slot accumulators of the term-at-a-time search, all zero / unscored between
    // searches, so a search allocates nothing proportional to the index.
    mutable std::vector<float> score_scratch_;               // one score per slot
    mutable std::vector<std::uint8_t> scored_scratch_;       // 1 while a slot holds a score
    mutable std::vector<std::uint32_t> candidate_scratch_;   // slots scored by this search

    std::uint64_t doc_count_ = 0;     // N, as counted or as loaded
    std::uint64_t total_length_ = 0;  // sum of lengths, as counted or as loaded
    float k1_ = kDefaultK1;           // BM25 k1; changed only by load
    float b_ = kDefaultB;             // BM25 b; changed only by load
};

}  // namespace morvalen
