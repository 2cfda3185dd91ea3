// The engine behind the NumPy-first API: one MorvalenEngine, a pool of worker threads and a
// readers-writer lock. Batch calls spread their rows over the pool; any number of threads
// may read (search, query, node) at once, and a writer (add, add_edges, load) runs alone.
// Results land in arrays the caller provides, so no row allocates its output.
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/id_filter.h"
#include "core/engine/chunk_texts.h"
#include "core/engine/engine.h"
#include "core/base/thread_pool.h"

namespace morvalen {

// Outgoing edges of some chunks as three aligned columns.
struct EdgeColumns {
    std::vector<std::uint32_t> sources;
    std::vector<std::uint32_t> targets;
    std::vector<std::uint8_t> types;
};

// The targets of the edges leaving some sources, by source: those of source i are
// targets[offsets[i], offsets[i + 1]), in the order the edges were added.
struct EdgeTargets {
    std::vector<std::uint64_t> offsets;
    std::vector<std::uint32_t> targets;
};

// The chunks a filtered call may return: those ids allows (when given) that are of one of
// the modalities (when any is given). With neither, a forced plan still applies: every
// chunk is allowed and searched by that plan (kScan: an exact search).
struct ChunkFilter {
    std::optional<IdFilter> ids;       // allowed global ids
    std::vector<Modality> modalities;  // empty = any modality
    FilterPlan plan = FilterPlan::kAuto;

    // Whether the call is filtered at all.
    bool active() const { return ids.has_value() || !modalities.empty() || plan != FilterPlan::kAuto; }
};

class BatchEngine {
public:
    // Rows per group of the batched vector insertion when parallel_build is set.
    static constexpr std::uint64_t kBuildGroup = 256;

    // threads counts the calling thread (1 = no workers). parallel_build inserts vectors
    // in groups searched in parallel (HNSWIndex::add_batch); otherwise one by one, which
    // gives exactly the graph of one ingest call per chunk.
    BatchEngine(std::uint64_t dim, std::uint64_t M, std::uint64_t ef_construction,
                NeighbourPolicy policy, bool parallel_build, std::size_t threads,
                Analysis analysis = Analysis::kAscii);

    // ---- writers
    // Adds batch.count chunks; returns the first new global_id (see MorvalenEngine::ingest_batch).
    // Refuses a vector of zeros; keeps the texts for reading back.
    std::uint32_t add(const ChunkBatch& batch);
    // Adds edges row by row; types holds one type for all or one per row. With check_ids
    // every id is checked first (std::out_of_range naming the row), so a refused call adds
    // nothing; without, ids are stored as given (a shard's edges name chunks held elsewhere).
    void add_edges(std::span<const std::uint32_t> sources, std::span<const std::uint32_t> targets,
                   std::span<const EdgeType> types, bool check_ids = true);
    // Deletes chunks (MorvalenEngine::delete_chunks, graph_ids included: the same checks,
    // all before any change) and frees their texts.
    void remove(std::span<const std::uint32_t> ids, const std::vector<std::uint32_t>* graph_ids = nullptr);
    // Adds batch (batch.count == ids.size(), checked as add checks it) in place of the chunks
    // ids, then deletes those: one writer call, so a reader sees either the old chunks or the
    // new ones. With keep_edges, the edges leaving or entering ids[i] leave or enter the new
    // chunk of row i instead (KnowledgeGraph::move_ends). Returns the first new id.
    std::uint32_t replace(std::span<const std::uint32_t> ids, const ChunkBatch& batch, bool keep_edges);
    // Replaces the state with a snapshot file's, and the policy, build mode and analysis
    // rule with those of its settings section (load_snapshot_file); a file without one
    // gives the closest policy, sequential build and ASCII rule. Returns whether the file
    // had the section. Throws FileError or SnapshotDamaged, changing nothing.
    bool load(const std::string& path);
    // Settings for what is added from now on.
    void set_policy(NeighbourPolicy policy);
    void set_parallel_build(bool parallel_build);
    // What vector searches walk on (HNSWIndex::set_traversal); kept across load, not saved.
    void set_traversal(Traversal traversal);

    // ---- readers
    // Vector search of m = queries.size() / dim() rows: ids[m * k] (-1 padding) and
    // distances[m * k] (1 - cosine similarity, at least 0; +inf padding), row after row,
    // from a layer-0 pool of max(ef, k). A row of zeros is refused. With an active filter,
    // only the chunks it allows are hits, found by its plan (HNSWIndex::search_filtered);
    // plans, when given, receives each row's plan (FilterPlan codes; kAuto = unfiltered).
    void search(std::span<const float> queries, std::uint64_t k, std::uint64_t ef,
                std::int64_t* ids, float* distances, const ChunkFilter* filter = nullptr,
                std::uint8_t* plans = nullptr) const;
    // Keyword search of texts.size() rows: ids (-1 padding) and BM25 scores (-inf padding).
    // With stats (one per row), each row is scored with those corpus-wide statistics. With
    // a filter, the ranking of the allowed documents only (statistics unchanged).
    void search_text(std::span<const std::string_view> texts, std::uint64_t k, std::int64_t* ids,
                     float* scores, const std::vector<CorpusStats>* stats = nullptr,
                     const ChunkFilter* filter = nullptr) const;
    // The keyword statistics of each row (MorvalenEngine::text_stats).
    std::vector<CorpusStats> text_stats(std::span<const std::string_view> texts) const;
    // The keyword statistics of already analysed terms, and of every term the index holds:
    // an engine's share of corpus-wide statistics that another process keeps.
    CorpusStats term_stats(std::span<const std::string> terms) const;
    CorpusStats keyword_vocabulary() const;
    // Fused queries of m rows; queries holds m * dim() floats or is empty (keyword only),
    // texts m strings or is empty (vector only). Row r is MorvalenEngine::query of its
    // vector and text with the given weights, except that the vector search's pool is at
    // least the kCandidateFactor x top_k hits it is asked for. A row of zeros is refused.
    std::vector<std::vector<ScoredHit>> query(std::span<const float> queries,
                                              std::span<const std::string_view> texts,
                                              std::uint64_t m, std::uint64_t top_k,
                                              std::uint64_t ef, const FusionWeights& weights,
                                              const ChunkFilter* filter = nullptr) const;
    NodeData node(std::uint32_t global_id) const;
    // The distinct targets of edges leaving any seed (only edges of the types follow flags,
    // when given), minus the seeds, ascending.
    std::vector<std::uint32_t> expand(std::vector<std::uint32_t> seeds,
                                      const EdgeTypeFilter* follow = nullptr) const;
    // The edges leaving each source, as the graph names sources (a shard's edges leave
    // chunks held elsewhere by their global ids): unchecked, a source without edges gives
    // an empty range.
    EdgeTargets edge_targets(std::span<const std::uint32_t> sources) const;
    // Writes the snapshot with its settings section (save_snapshot_file).
    void save(const std::string& path) const;

    // ---- read back. Every id must be below size(), else std::out_of_range names the first
    // that is not (operation, position, id), and not deleted, else ChunkDeleted names it;
    // nothing is read then.
    // The chunks' texts as given to add ("" for none); nullopt where the text is not known
    // (chunks loaded from a snapshot written without the text trailer).
    std::vector<std::optional<std::string>> texts(std::span<const std::uint32_t> ids) const;
    // The stored unit vectors into out[ids.size() * dim()], row after row; a chunk without
    // a vector gives a row of NaN.
    void vectors(std::span<const std::uint32_t> ids, float* out) const;
    // The outgoing edges of each id in turn, each id's in the order they were added.
    EdgeColumns edges(std::span<const std::uint32_t> ids) const;
    // The chunks' metadata as given to add.
    std::vector<std::string> metadata(std::span<const std::uint32_t> ids) const;
    // Every chunk's modality code, by global id.
    std::vector<std::uint8_t> modalities() const;

    // Into out[ids.size()]: 1 for each id that was deleted, else 0 (ids checked as above).
    void deleted(std::span<const std::uint32_t> ids, std::uint8_t* out) const;

    std::uint64_t size() const;        // ids handed out, deleted ones included
    std::uint64_t deleted_count() const;
    std::uint64_t dim() const;
    std::uint64_t edge_count() const;
    std::uint64_t hnsw_M() const;
    std::uint64_t ef_construction() const;
    NeighbourPolicy policy() const { return policy_; }
    bool parallel_build() const { return parallel_build_; }
    Traversal traversal() const;
    Analysis analysis() const;
    std::size_t threads() const { return pool_.threads(); }

private:
    // The order in which a batch search visits its rows, and where each row's layer-0
    // search starts.
    struct RowOrder {
        std::vector<std::uint32_t> rows;   // rows in visiting order
        std::vector<std::uint32_t> paths;  // layers entries per row; empty when not ordered
        std::size_t layers = 0;
        // Row r's layer-0 entry, the end of its path; nullptr when the search must descend.
        const std::uint32_t* entry(std::size_t r) const {
            return paths.empty() ? nullptr : &paths[r * layers + layers - 1];
        }
    };
    // The m rows of queries sorted by their paths through the vector index's upper layers,
    // so that rows searched one after the other (on one thread, or side by side on several)
    // read many of the same vectors; the order changes no row's answer. With by_path false,
    // a batch of at most one range, or an index without upper layers: the rows as given.
    RowOrder row_order(std::span<const float> queries, std::size_t m, bool by_path) const;

    // Records which vector index element holds each chunk's vector, for the elements from
    // first on (after an add or a load).
    void map_vectors(std::uint64_t first);
    // add's work under the caller's write lock; operation names the call in messages.
    std::uint32_t add_locked(const ChunkBatch& batch, const char* operation);
    // delete_chunks, the texts erased and the vector map rebuilt; ids checked by the caller.
    void remove_checked(std::span<const std::uint32_t> ids, const std::vector<std::uint32_t>* graph_ids);

    // A ChunkFilter made concrete against the current state (under the lock): the allowed
    // global ids, and the same chunks as vector index elements.
    // With elements false (a keyword search) only the ids are made.
    struct ResolvedFilter {
        std::optional<IdFilter> own_ids;       // allowed global ids, when not the call's as given
        std::optional<IdFilter> own_elements;  // elements, when they differ from the ids
        SearchFilter search;                   // points into the call's filter or the above
        ResolvedFilter() = default;
        ResolvedFilter(const ResolvedFilter&) = delete;
        ResolvedFilter& operator=(const ResolvedFilter&) = delete;
    };
    void resolve(const ChunkFilter& filter, bool elements, ResolvedFilter& out) const;

    static constexpr std::uint32_t kNoVector = 0xFFFFFFFFu;

    mutable std::shared_mutex mutex_;  // shared by readers, exclusive for writers
    MorvalenEngine engine_;            // the stores; guarded by mutex_
    mutable ThreadPool pool_;          // workers of the batch calls
    NeighbourPolicy policy_;           // list policy of the vector index
    bool parallel_build_;              // grouped insertion instead of one by one
    ChunkTexts texts_;                 // every chunk's text, for reading back
    std::vector<std::uint32_t> element_of_;  // chunk -> vector index element, or kNoVector
    bool identity_ = true;  // element_of_[i] == i for every chunk: elements are global ids
};

}  // namespace morvalen
