// MorvalenEngine: ingestion routed to the four stores, the searches and the fused query,
// and the one-file snapshot. Argument checks and their messages are in checks.cpp.
//
//   construction, ingestion   ingest, add_edge, ingest_batch
//   searches, fused query     search_vector, search_text, query, fuse
//   snapshot                  save and load (memory), save_to_file and load_from_file
#include "core/engine/engine.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "core/base/atomic_file_writer.h"
#include "core/base/mapped_file.h"
#include "core/engine/checks.h"

namespace morvalen {

namespace {

// Parameters of the placeholder index that a snapshot load reads into; load replaces them.
constexpr std::uint64_t kPlaceholderDim = 1;
constexpr std::uint64_t kPlaceholderM = 2;

}  // namespace

// ---------------------------------------------------------------- construction, ingestion

MorvalenEngine::MorvalenEngine(std::uint64_t dim, std::uint64_t hnsw_M,
                               std::uint64_t ef_construction, std::uint64_t max_elements)
    : dim_(dim), registry_(), hnsw_(dim, hnsw_M, ef_construction, max_elements), lexical_(), graph_() {
    checks::require_dim(dim_);
}

// The embedding is checked before the registry hands out an id, so a refused call leaves no
// half-made chunk. That id then labels the chunk in the vector and keyword indexes. An empty
// embedding or text leaves the chunk out of that index only; the registry holds it either way.
std::uint32_t MorvalenEngine::ingest(std::string_view text, std::span<const float> embedding,
                                     std::string_view metadata, Modality modality) {
    if (!embedding.empty()) checks::require_vector(embedding, dim_, "ingest", "embedding");
    const std::uint32_t id = registry_.add(modality, metadata);
    if (!embedding.empty()) hnsw_.add(id, embedding);
    if (!text.empty()) lexical_.add_document(id, text);
    return id;
}

void MorvalenEngine::add_edge(std::uint32_t source_id, std::uint32_t target_id, EdgeType edge_type) {
    // Both ends are checked before the graph is touched, so a bad target does not leave a partial
    // edge.
    checks::require_ingested(source_id, registry_.size(), "source_id");
    checks::require_ingested(target_id, registry_.size(), "target_id");
    graph_.add_edge(source_id, target_id, edge_type);
}

std::uint32_t MorvalenEngine::ingest_batch(const ChunkBatch& batch, std::uint64_t group,
                                           ThreadPool& pool) {
    const std::uint64_t n = batch.count;
    // All argument checks run before the first write, so a refused batch changes no store.
    checks::require_chunk_batch(batch, dim_, registry_.size());
    // An empty batch returns the id the next chunk would get.
    if (n == 0) return static_cast<std::uint32_t>(registry_.size());

    // Taken before the loop adds anything. Chunk i of the batch is first + i, which relies on the
    // registry numbering chunks one after another from its size.
    const std::uint32_t first = static_cast<std::uint32_t>(registry_.size());
    for (std::uint64_t i = 0; i < n; ++i) {
        const Modality m = batch.modalities.empty() ? Modality::TEXT
                           : batch.modalities.size() == 1 ? batch.modalities[0]
                                                          : batch.modalities[i];
        registry_.add(m, batch.metadata.empty() ? std::string_view() : batch.metadata[i]);
    }
    // The vector and keyword indexes are independent: fill them side by side.
    std::vector<std::uint32_t> ids;
    // ids stays empty when the batch has no vectors, and the vector task below tests just that to
    // know it has nothing to do.
    if (!batch.vectors.empty()) {
        ids.resize(n);
        for (std::uint64_t i = 0; i < n; ++i) ids[i] = first + static_cast<std::uint32_t>(i);
    }
    // Two tasks in steps of one: 0 fills the vector index, 1 the keyword index. One thread may be
    // given both, hence the loop from begin to end. The vector task passes the same pool on to
    // add_batch, so parallel work starts from inside a pool task.
    pool.parallel_for(2, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t task = begin; task < end; ++task) {
            if (task == 0 && !ids.empty()) {
                // group 0: one by one, as ingest would insert them
                hnsw_.add_batch(ids, batch.vectors, group, pool);
            }
            if (task == 1) {
                for (std::uint64_t i = 0; i < batch.texts.size(); ++i) {
                    // Empty texts are skipped as in ingest, while i still counts them, so later
                    // chunks keep their ids.
                    if (!batch.texts[i].empty()) lexical_.add_document(first + static_cast<std::uint32_t>(i), batch.texts[i]);
                }
            }
        }
    });
    return first;
}

// Removes chunks from the indexes, the graph and the registry. With graph_ids null the graph loses
// the same ids; otherwise it loses exactly those in graph_ids, which are not checked against the
// registry. ids must be live and distinct, and both are checked before any store changes.
void MorvalenEngine::delete_chunks(std::span<const std::uint32_t> ids,
                                   const std::vector<std::uint32_t>* graph_ids) {
    checks::require_live(ids, registry_, "delete");
    checks::require_distinct(ids, "delete");
    std::vector<std::uint32_t> sorted(ids.begin(), ids.end());
    std::sort(sorted.begin(), sorted.end());
    // Stands before the early return, so a call with no ids but a graph_ids list still changes the
    // graph.
    if (graph_ids != nullptr) {
        std::vector<std::uint32_t> named(*graph_ids);
        std::sort(named.begin(), named.end());
        graph_.remove_chunks(named);
    }
    if (ids.empty()) return;
    std::vector<std::uint32_t> elements;
    // The vector index numbers its elements on its own, and label gives the chunk id. The two
    // drift apart once a chunk has no embedding: after chunks 0, 1 and 2 with none for 1, element
    // 1 carries label 2. All elements are collected before remove, so the labels are read from an
    // unchanged index.
    for (std::uint32_t e = 0; e < hnsw_.size(); ++e) {
        if (std::binary_search(sorted.begin(), sorted.end(), hnsw_.label(e))) elements.push_back(e);
    }
    hnsw_.remove(elements);
    lexical_.remove(sorted);
    if (graph_ids == nullptr) graph_.remove_chunks(sorted);
    // From here on require_live refuses these ids, so deleting them a second time throws
    // ChunkDeleted.
    for (const std::uint32_t id : sorted) registry_.remove(id);
}

// ---------------------------------------------------------------- searches, fused query

std::vector<ScoredHit> MorvalenEngine::search_vector(std::span<const float> query_vec,
                                                     std::uint64_t k, std::uint64_t search_ef,
                                                     HNSWSearchState& state,
                                                     const std::uint32_t* entry,
                                                     const SearchFilter* filter,
                                                     FilterPlan* used) const {
    // Unlike in query, an empty query_vec is an error here, because its size 0 does not match dim.
    checks::require_vector(query_vec, dim_, "query", "query_vec");
    return nearest(query_vec, k, search_ef, state, entry, filter, used);
}

std::vector<ScoredHit> MorvalenEngine::search_text(std::string_view query_text, std::uint64_t k,
                                                   const IdFilter* allowed) const {
    if (query_text.empty()) return {};
    // A filter that allows no id can have no hits, so the index is not searched.
    if (allowed != nullptr && allowed->count() == 0) return {};
    return lexical_.search(query_text, k, allowed);
}

std::vector<ScoredHit> MorvalenEngine::search_text(std::string_view query_text, std::uint64_t k,
                                                   const CorpusStats& stats,
                                                   const IdFilter* allowed) const {
    return lexical_.search_with_stats(query_text, k, stats, allowed);
}

namespace {

// 2 x top_k, saturating rather than wrapping for absurdly large top_k.
std::uint64_t candidate_count(std::uint64_t top_k) {
    // Compares by division, because the product itself would already have wrapped. With factor 2,
    // top_k 10 asks for 20 candidates, and anything above half the 64-bit range asks for the
    // maximum.
    return top_k > std::numeric_limits<std::uint64_t>::max() / kCandidateFactor
               ? std::numeric_limits<std::uint64_t>::max()
               : top_k * kCandidateFactor;
}

const FusionWeights kDefaultWeights{};

}  // namespace

// Runs the searches the arguments allow and fuses their hits: an empty query_vec means keyword
// only, an empty query_text vector only, and both empty give no hits. Each search fetches more
// than top_k, so that fusion has candidates to reorder.
std::vector<ScoredHit> MorvalenEngine::query(std::span<const float> query_vec,
                                             std::string_view query_text, std::uint64_t top_k,
                                             std::uint64_t search_ef) const {
    const std::uint64_t k = candidate_count(top_k);
    std::vector<ScoredHit> vector_hits;
    std::vector<ScoredHit> keyword_hits;
    if (query_vec.empty()) {
        if (query_text.empty() || registry_.size() == 0) return {};
        keyword_hits = lexical_.search(query_text, k);
    } else {
        // Tested before the vector, so an engine without chunks answers a query_vec of the wrong
        // size with no hits instead of an error.
        if (registry_.size() == 0) return {};
        checks::require_vector(query_vec, dim_, "query", "query_vec");
        vector_hits = hnsw_.search(query_vec, k, search_ef);
        if (!query_text.empty()) keyword_hits = lexical_.search(query_text, k);
    }
    return fuse(vector_hits, keyword_hits, top_k, kDefaultWeights);
}

std::vector<ScoredHit> MorvalenEngine::query(std::span<const float> query_vec,
                                             std::string_view query_text, std::uint64_t top_k,
                                             std::uint64_t search_ef, const FusionWeights& weights,
                                             HNSWSearchState& state, const std::uint32_t* entry,
                                             const SearchFilter* filter) const {
    // Comes before every early return, so bad weights are refused even by an engine without
    // chunks.
    checks::require_weights(weights);
    // The keyword search and the graph step need only the id set; nearest gets the whole filter.
    const IdFilter* allowed = filter != nullptr ? filter->ids : nullptr;
    const std::uint64_t k = candidate_count(top_k);
    std::vector<ScoredHit> vector_hits;
    std::vector<ScoredHit> keyword_hits;
    if (query_vec.empty()) {
        if (query_text.empty() || registry_.size() == 0) return {};
    } else {
        if (registry_.size() == 0) return {};
        checks::require_vector(query_vec, dim_, "query", "query_vec");
        // A zero weight saves the whole search, but the vector was still checked above, so a
        // malformed one is refused whatever the weights.
        if (weights.vector != 0.0f) vector_hits = nearest(query_vec, k, search_ef, state, entry, filter);
    }
    if (!query_text.empty() && weights.keyword != 0.0f && (allowed == nullptr || allowed->count() != 0)) {
        keyword_hits = lexical_.search(query_text, k, allowed);
    }
    return fuse(vector_hits, keyword_hits, top_k, weights, allowed);
}

// Turns the two hit lists into seeds, follows the graph from those seeds to neighbours, and ranks
// hits and neighbours together down to top_k. It searches neither index, so hits found elsewhere
// can be passed in. With graph weight 0 the expansion is skipped and the neighbour list stays
// empty.
std::vector<ScoredHit> MorvalenEngine::fuse(const std::vector<ScoredHit>& vector_hits,
                                            const std::vector<ScoredHit>& keyword_hits,
                                            std::uint64_t top_k, const FusionWeights& weights,
                                            const IdFilter* allowed) const {
    const std::vector<std::uint32_t> seeds = fusion_seeds(vector_hits, keyword_hits);
    std::vector<std::uint32_t> neighbours =
        weights.graph != 0.0f ? graph_.expand(seeds) : std::vector<std::uint32_t>();
    // In query both hit lists were searched under this filter already, but an edge can lead from
    // an allowed chunk to one that is not, so neighbours are filtered here.
    if (allowed != nullptr) std::erase_if(neighbours, [&](std::uint32_t id) { return !allowed->allows(id); });
    return fuse_ranked(vector_hits, keyword_hits, seeds, neighbours, top_k, weights);
}

// ---------------------------------------------------------------- snapshot

void MorvalenEngine::save(BinaryWriter& out) const {
    // The other version number and the extra section appear only when something was deleted; a
    // snapshot without deletions keeps the plain version. The section order has to match load,
    // which reads the parts in sequence, with the deletions last.
    const bool with_deletions = registry_.removed_count() > 0;
    out.write_raw(kSnapshotMagic, sizeof kSnapshotMagic);
    out.write_u32(with_deletions ? kSnapshotVersionWithDeletions : kSnapshotVersion);
    out.write_u64(dim_);
    registry_.save(out);
    hnsw_.save(out);
    lexical_.save(out);
    graph_.save(out);
    if (with_deletions) registry_.save_removed(out);
}

// Replaces the contents of this engine with a snapshot. to_the_end demands that nothing follows
// the last section; without it the caller may go on reading after it. with_deletions says whether
// the version that carries deletions is accepted.
void MorvalenEngine::load(BinaryReader& in, bool to_the_end, bool with_deletions) {
    const std::string prefix = std::string("MorvalenEngine::load") + checks::kDash;
    char magic[sizeof kSnapshotMagic];
    // A file shorter than the magic gets the same message as one with the wrong magic, instead of
    // a read error.
    if (in.remaining() < sizeof magic) throw std::runtime_error(prefix + "invalid file (bad magic header)");
    in.read_raw(magic, sizeof magic, "header magic");
    if (std::memcmp(magic, kSnapshotMagic, sizeof magic) != 0) {
        throw std::runtime_error(prefix + "invalid file (bad magic header)");
    }
    try {
        const std::uint32_t version = in.read_u32("header version");
        // A snapshot with deletions read with with_deletions false leaves this false, and is then
        // refused below as an unsupported version.
        const bool has_deletions = with_deletions && version == kSnapshotVersionWithDeletions;
        if (version != kSnapshotVersion && !has_deletions) {
            throw std::runtime_error(prefix + "unsupported file version " + std::to_string(version));
        }
        const std::uint64_t dim = in.read_u64("header dim");

        // Everything is read into new stores first, so a damaged file changes nothing.
        GlobalRegistry registry;
        registry.load(in);
        HNSWIndex hnsw(kPlaceholderDim, kPlaceholderM, 0, 0);
        hnsw.load(in);
        // The dimension is stored both in the header and in the index. If they differed, vectors
        // checked against dim_ would be searched in an index of another width.
        if (hnsw.dim() != dim) {
            throw std::runtime_error("vector index dimension " + std::to_string(hnsw.dim()) +
                                     " differs from header dimension " + std::to_string(dim));
        }
        LexicalIndex lexical;
        lexical.set_analysis(lexical_.analysis());  // a setting, like the policy below
        lexical.load(in);
        KnowledgeGraph graph;
        graph.load(in);
        if (has_deletions) {
            registry.load_removed(in);
            // delete_chunks takes the elements of deleted chunks out of the vector index, so a
            // saved index that still has one contradicts its own registry section.
            for (std::uint32_t e = 0; e < hnsw.size(); ++e) {
                if (registry.removed(hnsw.label(e))) {
                    throw std::runtime_error("vector index holds deleted chunk " + std::to_string(hnsw.label(e)));
                }
            }
        }
        if (to_the_end && in.remaining() != 0) {
            throw std::runtime_error(std::to_string(in.remaining()) + " unexpected bytes after the last section");
        }

        // The current engine changes from here on, after the last check. The swap writes to hnsw_
        // as well, so done any earlier it would alter the engine even when the file is then
        // refused.
        hnsw.swap_level_generator(hnsw_);  // levels continue this engine's own sequence
        hnsw.set_policy(hnsw_.policy());   // the policy is a setting, not part of the file
        hnsw.set_traversal(hnsw_.traversal());  // so is the traversal; codes follow the vectors
        dim_ = dim;
        registry_ = std::move(registry);
        hnsw_ = std::move(hnsw);
        lexical_ = std::move(lexical);
        graph_ = std::move(graph);
    } catch (const std::runtime_error& e) {
        // Messages that already start with the prefix go on unchanged; those from the stores and
        // the checks above get it here, so it appears exactly once. Exceptions of other types pass
        // through without it.
        if (std::strncmp(e.what(), prefix.c_str(), prefix.size()) == 0) throw;
        throw std::runtime_error(prefix + e.what());
    }
}

void MorvalenEngine::save_to_file(const std::string& path) const {
    AtomicFileWriter file;
    if (!file.open(path)) throw std::runtime_error("Cannot open for writing: " + path);
    {
        // The inner block ends the writer before commit, so nothing is written through it
        // afterwards. If save throws, commit is not reached.
        BinaryWriter out(file.stream());
        save(out);
    }
    file.commit();
}

void MorvalenEngine::load_from_file(const std::string& path) {
    MappedFile file;
    if (!file.open(path)) throw std::runtime_error("Cannot open for reading: " + path);
    // Reads directly from the mapped bytes, and file stays open until load has returned.
    BinaryReader in(file.data(), file.size());
    load(in);
}

}  // namespace morvalen
