// The engine facade: owns the chunk registry, the vector index, the keyword index and the
// knowledge graph, routes ingestion by content, fuses queries by Reciprocal Rank Fusion
// plus one-hop graph neighbours, and reads and writes the one-file snapshot.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/binary_io.h"
#include "core/base/id_filter.h"
#include "core/graph/global_registry.h"
#include "core/vector/hnsw_index.h"
#include "core/graph/knowledge_graph.h"
#include "core/lexical/lexical_index.h"
#include "core/engine/fusion.h"
#include "core/base/scored_hit.h"
#include "core/base/thread_pool.h"

namespace morvalen {

// Many chunks for one ingest_batch call. Each span is empty (nothing given for any chunk)
// or holds one entry per chunk; modalities may also hold a single entry for all.
struct ChunkBatch {
    std::uint64_t count = 0;                      // number of chunks
    std::span<const float> vectors;               // count * dim floats, row after row, or empty
    std::span<const std::string_view> texts;      // "" = no text for that chunk
    std::span<const std::string_view> metadata;   // empty = "" for every chunk
    std::span<const Modality> modalities;         // empty = TEXT for every chunk
};

// What a filtered search may return: the allowed chunks by global id (keyword hits, graph
// neighbours) and the same chunks as vector index elements (vector hits), with the plan of
// the vector search.
struct SearchFilter {
    const IdFilter* ids = nullptr;       // allowed global ids
    const IdFilter* elements = nullptr;  // allowed vector index elements
    FilterPlan plan = FilterPlan::kAuto;
};

// Snapshot container header: magic, format version.
inline constexpr char kSnapshotMagic[8] = {'M', 'O', 'R', 'V', 'A', 'L', 'E', 'N'};
inline constexpr std::uint32_t kSnapshotVersion = 1;
// The version of a snapshot of an engine that deleted chunks: the same sections, then the
// registry's removal section. Only readers that know deletions accept it, so a reader of
// version 1 refuses the file instead of taking deleted chunks for live ones.
inline constexpr std::uint32_t kSnapshotVersionWithDeletions = 2;

class MorvalenEngine {
public:
    // Builds the four stores, then rejects dim == 0 with std::invalid_argument.
    MorvalenEngine(std::uint64_t dim, std::uint64_t hnsw_M, std::uint64_t ef_construction,
                   std::uint64_t max_elements);

    // Registers one chunk and returns its global_id. An empty embedding or text means the
    // chunk has none. All checks (length, finite values, capacity) come before any change.
    std::uint32_t ingest(std::string_view text, std::span<const float> embedding,
                         std::string_view metadata, Modality modality);

    // Adds a directed edge; both ids must be ingested (source checked first).
    void add_edge(std::uint32_t source_id, std::uint32_t target_id, EdgeType edge_type);

    // Registers batch.count chunks with consecutive global_ids and returns the first. All
    // checks (shapes, finite values, capacity) come before any change; a failure throws
    // std::invalid_argument (or std::overflow_error when the registry would overflow) and
    // names the row and column. With group 0 the vectors are inserted one by one, exactly
    // as ingest does, else in groups of that many rows (HNSWIndex::add_batch); the keyword
    // index is filled on another thread meanwhile.
    std::uint32_t ingest_batch(const ChunkBatch& batch, std::uint64_t group, ThreadPool& pool);

    // Deletes chunks: they leave the vector index (its lists repaired, its memory reclaimed:
    // HNSWIndex::remove), the keyword index (whose statistics then equal those of an index
    // that never held them) and the graph (every edge leaving or entering them); their
    // records stay, marked deleted, with the metadata freed, and their ids are never given
    // again. Every check comes first: an id not below size() (std::out_of_range), already
    // deleted (ChunkDeleted) or given twice (std::invalid_argument) changes nothing.
    // graph_ids, when given, are the ids whose edges the graph drops instead of ids: for a
    // store holding one part of a larger id space, whose graph names chunks by their ids in
    // the whole space (the chunks deleted on every part), taken unchecked.
    void delete_chunks(std::span<const std::uint32_t> ids,
                       const std::vector<std::uint32_t>* graph_ids = nullptr);
    bool deleted(std::uint32_t global_id) const { return registry_.removed(global_id); }
    std::uint64_t deleted_count() const { return registry_.removed_count(); }
    // Moves the graph's edge ends from chunks from[i] to chunks to[i] (KnowledgeGraph::move_ends).
    void move_edges(std::span<const std::uint32_t> from, std::span<const std::uint32_t> to) {
        graph_.move_ends(from, to);
    }
    const GlobalRegistry& registry() const { return registry_; }

    // Fused retrieval: up to top_k (global_id, RRF score) pairs, best first, ties by id.
    std::vector<ScoredHit> query(std::span<const float> query_vec, std::string_view query_text,
                                 std::uint64_t top_k, std::uint64_t search_ef) const;
    // The same with given weights and the caller's search state: safe to call from many
    // threads at once, each with its own state, while nothing changes the engine.
    // Throws std::invalid_argument for a weight or rrf_k that is negative or not finite.
    // A caller that already followed query_vec's path through the vector index's upper
    // layers (vector_descent_path) passes its last element as entry, and the vector search
    // starts there instead of descending again; the hits are the same.
    // With filter, every signal holds allowed chunks only: the vector and keyword hits, and
    // the graph neighbours that join them.
    std::vector<ScoredHit> query(std::span<const float> query_vec, std::string_view query_text,
                                 std::uint64_t top_k, std::uint64_t search_ef,
                                 const FusionWeights& weights, HNSWSearchState& state,
                                 const std::uint32_t* entry = nullptr,
                                 const SearchFilter* filter = nullptr) const;

    // Single-signal searches with the caller's state, safe like the query above. The vector
    // search checks the length and finite values like query does, and takes entry as query
    // does. With filter, only allowed chunks are hits (HNSWIndex::search_filtered, whose
    // plan lands in used when given; LexicalIndex::search with an allow-set).
    std::vector<ScoredHit> search_vector(std::span<const float> query_vec, std::uint64_t k,
                                         std::uint64_t search_ef, HNSWSearchState& state,
                                         const std::uint32_t* entry = nullptr,
                                         const SearchFilter* filter = nullptr,
                                         FilterPlan* used = nullptr) const;
    std::vector<ScoredHit> search_text(std::string_view query_text, std::uint64_t k,
                                       const IdFilter* allowed = nullptr) const;
    // The vector index's upper layers and the path of a query through them
    // (HNSWIndex::descent_path), for ordering a batch of searches.
    std::int32_t vector_upper_layers() const { return std::max(hnsw_.max_level(), 0); }
    void vector_descent_path(std::span<const float> query_vec, HNSWSearchState& state,
                             std::uint32_t* path) const {
        hnsw_.descent_path(query_vec, state, path);
    }
    // The keyword index's statistics for a query, and the keyword search scored with given
    // (corpus-wide) statistics instead of this engine's own (LexicalIndex::search_with_stats).
    CorpusStats text_stats(std::string_view query_text) const { return lexical_.corpus_stats(query_text); }
    std::vector<ScoredHit> search_text(std::string_view query_text, std::uint64_t k,
                                       const CorpusStats& stats,
                                       const IdFilter* allowed = nullptr) const;
    // The keyword index's statistics of already analysed terms, and of every term it holds
    // (LexicalIndex::term_stats and vocabulary).
    CorpusStats term_stats(std::span<const std::string> terms) const { return lexical_.term_stats(terms); }
    CorpusStats keyword_vocabulary() const { return lexical_.vocabulary(); }

    // Policy of the lists the vector index chooses from now on (kept across load).
    void set_neighbour_policy(NeighbourPolicy policy) { hnsw_.set_policy(policy); }
    NeighbourPolicy neighbour_policy() const { return hnsw_.policy(); }
    // What the vector search walks on (kept across load; HNSWIndex::set_traversal).
    void set_traversal(Traversal traversal) { hnsw_.set_traversal(traversal); }
    Traversal traversal() const { return hnsw_.traversal(); }
    // Rule that splits texts into keyword terms (kept across load); set it while the engine
    // holds no text, or right after a load to the rule the snapshot was built with.
    void set_analysis(Analysis analysis) { lexical_.set_analysis(analysis); }
    Analysis analysis() const { return lexical_.analysis(); }
    std::uint64_t hnsw_M() const { return hnsw_.M(); }
    std::uint64_t ef_construction() const { return hnsw_.ef_construction(); }

    // The stored record; valid until the engine next changes.
    const NodeData& get_node(std::uint32_t global_id) const { return registry_.get_node(global_id); }
    std::uint64_t size() const { return registry_.size(); }
    std::uint64_t dim() const { return dim_; }
    std::uint64_t edge_count() const { return graph_.edge_count(); }

    // Snapshot: header, then the registry, vector, keyword and graph sections; for an engine
    // that deleted chunks, version kSnapshotVersionWithDeletions and the removal section.
    void save(BinaryWriter& out) const;
    // Reads a whole snapshot and replaces the engine's state only when all of it was read
    // and checked; on any failure (std::runtime_error) the engine keeps its previous state.
    // With to_the_end, bytes left after the last section are such a failure too. A file
    // with deletions is refused as an unsupported version unless with_deletions is set.
    void load(BinaryReader& in, bool to_the_end = false, bool with_deletions = false);

    // Writes the snapshot to a temporary file beside path, syncs it and renames it over
    // path, so a failed save never destroys an existing snapshot.
    void save_to_file(const std::string& path) const;
    void load_from_file(const std::string& path);

private:
    // The vector index's k nearest (allowed ones, with a filter), from entry on layer 0 when
    // given, else from the top.
    std::vector<ScoredHit> nearest(std::span<const float> query_vec, std::uint64_t k,
                                   std::uint64_t search_ef, HNSWSearchState& state,
                                   const std::uint32_t* entry, const SearchFilter* filter = nullptr,
                                   FilterPlan* used = nullptr) const {
        if (filter != nullptr) {
            return hnsw_.search_filtered(query_vec, k, search_ef, state, *filter->elements,
                                         filter->plan, entry, used);
        }
        return entry != nullptr ? hnsw_.search_from(query_vec, k, search_ef, state, *entry)
                                : hnsw_.search(query_vec, k, search_ef, state);
    }
    std::vector<ScoredHit> fuse(const std::vector<ScoredHit>& vector_hits,
                                const std::vector<ScoredHit>& keyword_hits, std::uint64_t top_k,
                                const FusionWeights& weights, const IdFilter* allowed = nullptr) const;

public:
    // The distinct targets of edges leaving any seed (of the types follow flags, when
    // given), minus the seeds, ascending.
    std::vector<std::uint32_t> expand(const std::vector<std::uint32_t>& seeds,
                                      const EdgeTypeFilter* follow = nullptr) const {
        return graph_.expand(seeds, follow);
    }
    // Adds an edge without checking that its ids are ingested: for a store that holds one
    // part of a larger id space (the edges of a shard name chunks held elsewhere).
    void add_edge_unchecked(std::uint32_t source_id, std::uint32_t target_id, EdgeType edge_type) {
        graph_.add_edge(source_id, target_id, edge_type);
    }

    // Read-back views for the morvalen package: the vector index's elements (element i holds
    // the unit vector of chunk vector_label(i)), and a chunk's outgoing edges (nullptr: none).
    std::uint64_t vector_count() const { return hnsw_.size(); }
    std::uint32_t vector_label(std::uint32_t element) const { return hnsw_.label(element); }
    std::span<const float> stored_vector(std::uint32_t element) const { return hnsw_.vector(element); }
    const std::vector<Edge>* edges_of(std::uint32_t source) const { return graph_.edges_of(source); }

private:

    std::uint64_t dim_;         // length of every embedding and query vector
    GlobalRegistry registry_;   // chunk records; its size is the number of chunks
    HNSWIndex hnsw_;            // vectors of the chunks ingested with an embedding
    LexicalIndex lexical_;      // BM25 index of the chunks ingested with a text
    KnowledgeGraph graph_;      // typed directed edges between ingested chunks
};

}  // namespace morvalen
