// BatchEngine: one MorvalenEngine behind a readers-writer lock, whose batch calls spread
// their rows over a thread pool. Argument checks and their messages are in checks.cpp.
//
//   construction, writes   the pool and policy; add, add_edges, load
//   searches               row_order (rows in the order of their paths), search,
//                          search_text, query, text_stats
//   reads                  node, expand, save and the accessors
#include "core/engine/batch_engine.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "core/base/scored_hit.h"
#include "core/engine/checks.h"
#include "core/engine/snapshot_file.h"
#include "core/vector/hnsw_index.h"
#include "core/vector/hnsw_search_state.h"

namespace morvalen {

namespace {

// Rows handed to a worker at a time: enough to amortise the hand-out, small enough to
// balance uneven rows.
constexpr std::size_t kSearchGrain = 16;

}  // namespace

// ---------------------------------------------------------------- construction, writes

BatchEngine::BatchEngine(std::uint64_t dim, std::uint64_t M, std::uint64_t ef_construction,
                         NeighbourPolicy policy, bool parallel_build, std::size_t threads,
                         Analysis analysis)
    : engine_(dim, M, ef_construction, 0), pool_(threads), policy_(policy), parallel_build_(parallel_build) {
    // The engine is built without a policy, so both settings go in here, before any chunk can be
    // added. policy_ keeps its own copy because save writes it into the file's settings.
    engine_.set_neighbour_policy(policy);
    engine_.set_analysis(analysis);
}

// Takes the exclusive lock and leaves the work to add_locked. replace already holds that lock and
// std::shared_mutex is not recursive, so it has to call add_locked directly.
std::uint32_t BatchEngine::add(const ChunkBatch& batch) {
    std::unique_lock lock(mutex_);
    return add_locked(batch, "add");
}

// Extends three things in step: the engine's stores, the texts and the chunk-to-element map. The
// caller must hold the exclusive lock, since a reader between these steps would find chunks that
// have no text or map entry yet.
std::uint32_t BatchEngine::add_locked(const ChunkBatch& batch, const char* operation) {
    // Rows can be cut out only when the floats fill count rows of dim exactly. With any other
    // length the zero check is skipped and the batch reaches ingest_batch as it is.
    if (batch.vectors.size() == batch.count * engine_.dim()) {
        checks::require_nonzero_rows(batch.vectors, engine_.dim(), operation, "vectors");
    }
    // Read before the ingest so that map_vectors visits only the new elements: with 10 elements
    // before and 3 added, it walks 10 to 12.
    const std::uint64_t vectors_before = engine_.vector_count();
    const std::uint32_t first = engine_.ingest_batch(batch, parallel_build_ ? kBuildGroup : 0, pool_);
    // Runs only once ingest_batch has returned, so an ingest that throws leaves the texts as they
    // were. Texts are looked up by global id, so each chunk must get an entry here, even one
    // without text.
    texts_.append(batch.texts, batch.count);
    map_vectors(vectors_before);
    return first;
}

// Brings element_of_ and identity_ up to date from the engine's labels. identity_ can only go from
// true to false here, so a caller that rebuilds the map from element 0 must empty the map and set
// identity_ to true first.
void BatchEngine::map_vectors(std::uint64_t first) {
    const std::uint64_t n = engine_.size();
    // New chunks start as kNoVector while existing entries keep their value; a chunk that no
    // element names stays that way.
    element_of_.resize(n, kNoVector);
    for (std::uint64_t e = first; e < engine_.vector_count(); ++e) {
        const std::uint32_t id = engine_.vector_label(static_cast<std::uint32_t>(e));
        // A loaded file may label two elements alike or name an id it does not hold.
        if (id < n && element_of_[id] == kNoVector) element_of_[id] = static_cast<std::uint32_t>(e);
        // One chunk without a vector shifts all later elements: if chunk 0 has none and chunk 1
        // has one, element 0 carries label 1 and the identity is lost.
        identity_ = identity_ && id == e;
    }
    // Catches chunks at the end that have no vector. With 3 chunks and vectors for 0 and 1, each
    // label equals its element, yet chunk 2 has no element, so 2 != 3 clears the flag.
    identity_ = identity_ && engine_.vector_count() == n;
}

// Works in two steps: first the set of allowed global ids, then the same set in element numbers if
// the vector index needs it. The result holds pointers into filter and out, so both must outlive
// the searches that use it.
void BatchEngine::resolve(const ChunkFilter& filter, bool elements, ResolvedFilter& out) const {
    const std::uint64_t n = engine_.size();
    // Points at the caller's own set, so a filter that gives only ids is used without a copy.
    const IdFilter* ids = filter.ids ? &*filter.ids : nullptr;
    if (ids == nullptr || !filter.modalities.empty()) {
        // A set of our own is needed when the call gave no ids (start from all) or when modalities
        // narrow them, because intersect changes the set in place and filter is const.
        out.own_ids.emplace(ids != nullptr ? *ids : IdFilter::all(n));
        if (!filter.modalities.empty()) {
            IdFilter of_modality(n);
            // Visits every chunk, so a modality filter costs time in proportion to size() once per
            // call, however many rows the call has.
            for (std::uint64_t id = 0; id < n; ++id) {
                const Modality m = engine_.get_node(static_cast<std::uint32_t>(id)).modality;
                if (std::find(filter.modalities.begin(), filter.modalities.end(), m) != filter.modalities.end()) {
                    of_modality.allow(id);
                }
            }
            out.own_ids->intersect(of_modality);
        }
        ids = &*out.own_ids;
    }
    // Without a translation the one set serves both roles: either the caller wants no elements, or
    // ids and elements are the same numbers.
    const IdFilter* as_elements = ids;
    if (elements && !identity_) {
        // Sized by the number of elements rather than chunks, since its members are element
        // numbers.
        out.own_elements.emplace(engine_.vector_count());
        ids->for_each([&](std::uint64_t id) {
            // Allowed chunks without a vector drop out, as the index has nothing to find for them.
            // With element_of_ = {0, kNoVector, 1}, the ids {1, 2} become the element set {1}.
            if (id < element_of_.size() && element_of_[id] != kNoVector) out.own_elements->allow(element_of_[id]);
        });
        as_elements = &*out.own_elements;
    }
    out.search = SearchFilter{ids, as_elements, filter.plan};
}

// Both checks finish before remove_checked changes anything, so a dead or repeated id refuses the
// whole call.
void BatchEngine::remove(std::span<const std::uint32_t> ids, const std::vector<std::uint32_t>* graph_ids) {
    std::unique_lock lock(mutex_);
    checks::require_live(ids, engine_.registry(), "delete");
    checks::require_distinct(ids, "delete");
    remove_checked(ids, graph_ids);
}

void BatchEngine::remove_checked(std::span<const std::uint32_t> ids,
                                 const std::vector<std::uint32_t>* graph_ids) {
    // Comes first because it can still refuse the call through its own checks; the texts and the
    // map are then untouched.
    engine_.delete_chunks(ids, graph_ids);
    // Placed after delete_chunks, so a call that has graph_ids but no ids still reaches the
    // engine. With no chunk removed, the texts and the map stay valid.
    if (ids.empty()) return;
    // ids is a read-only view in the caller's order, so the ascending list for the texts needs a
    // copy.
    std::vector<std::uint32_t> sorted(ids.begin(), ids.end());
    std::sort(sorted.begin(), sorted.end());
    texts_.erase(sorted);
    // Empties every slot, where resize would keep the old ones: map_vectors writes only into slots
    // holding kNoVector, so stale element numbers would otherwise survive the compaction.
    element_of_.assign(engine_.size(), kNoVector);
    identity_ = true;  // compaction moved elements: map_vectors finds out whether ids still equal them
    map_vectors(0);
}

// Adds first and deletes last under a single lock, so the old chunks still exist when their edges
// are handed over. The checks on ids here are also the ones remove_checked relies on.
std::uint32_t BatchEngine::replace(std::span<const std::uint32_t> ids, const ChunkBatch& batch,
                                   bool keep_edges) {
    std::unique_lock lock(mutex_);
    checks::require_live(ids, engine_.registry(), "replace");
    checks::require_distinct(ids, "replace");
    checks::require_count(batch.count, ids.size(), "replace", "rows (one per id)");
    const std::uint32_t first = add_locked(batch, "replace");
    if (keep_edges) {
        std::vector<std::uint32_t> added(ids.size());
        // New ids are consecutive, so row i became first + i. With ids {4, 7} and first = 10,
        // added is {10, 11}: the edges of 4 go to 10 and those of 7 to 11.
        for (std::size_t i = 0; i < ids.size(); ++i) added[i] = first + static_cast<std::uint32_t>(i);
        engine_.move_edges(ids, added);
    }
    // Also rebuilds the whole chunk-to-element map, including the entries add_locked has just
    // made, because the deletion can renumber the new elements too.
    remove_checked(ids, nullptr);
    return first;
}

void BatchEngine::add_edges(std::span<const std::uint32_t> sources,
                            std::span<const std::uint32_t> targets, std::span<const EdgeType> types,
                            bool check_ids) {
    // Looks only at the lengths of the arguments, so it can run before the lock is taken and a
    // malformed call does not hold up readers.
    checks::require_edge_shapes(sources.size(), targets.size(), types.size());
    std::unique_lock lock(mutex_);
    if (check_ids) {
        checks::require_edge_ids(sources, targets, engine_.size());
        checks::require_live(sources, engine_.registry(), "add_edges", "sources");
        checks::require_live(targets, engine_.registry(), "add_edges", "targets");
    }
    for (std::size_t i = 0; i < sources.size(); ++i) {
        // A single type applies to all edges. With one edge and one type both readings give
        // types[0], so the case is not ambiguous.
        engine_.add_edge_unchecked(sources[i], targets[i], types.size() == 1 ? types[0] : types[i]);
    }
}

// Parses the texts into a local first and touches the members only after load_snapshot_file has
// returned. Any exception up to then, including one from the trailer, leaves this object's texts,
// map and settings as they were.
bool BatchEngine::load(const std::string& path) {
    std::unique_lock lock(mutex_);
    std::optional<ChunkTexts> texts;
    const TrailerReader split_texts = [&](const char* data, std::uint64_t size) {
        // Starts as the full size, so that a file without a trailer is passed on whole.
        std::uint64_t sections = size;
        try {
            texts = ChunkTexts::read_trailer(data, size, sections);
        } catch (const std::runtime_error& e) {
            throw std::runtime_error(std::string("damaged text trailer: ") + e.what());
        }
        // The registry's chunk count follows the header (magic, version, dim).
        constexpr std::uint64_t kCountAt = sizeof kSnapshotMagic + 4 + 8;
        // The chunk count is compared only if its 8 bytes lie inside the sections; a shorter file
        // skips the comparison and goes on to the loader.
        if (texts && sections >= kCountAt + 8) {
            BinaryReader header(data + kCountAt, 8);
            const std::uint64_t chunks = header.read_u64("chunk count");
            // Texts are found by global id, so the trailer must hold exactly one entry per chunk;
            // 3 texts for 4 chunks would leave the last chunk without an entry.
            if (chunks != texts->size()) {
                throw std::runtime_error("damaged text trailer: it holds " + std::to_string(texts->size()) +
                                         " texts for " + std::to_string(chunks) + " chunks");
            }
        }
        // Tells the loader where the snapshot's own sections end, so it does not read the text
        // trailer as part of them.
        return sections;
    };
    const std::optional<SnapshotSettings> found = load_snapshot_file(engine_, path, split_texts);
    const SnapshotSettings settings = found.value_or(SnapshotSettings{});
    policy_ = settings.graph;
    engine_.set_neighbour_policy(policy_);
    parallel_build_ = settings.parallel_build;
    if (texts) {
        texts_ = std::move(*texts);
    } else {
        // Gives each loaded chunk an entry marked unknown, which texts later reports as nullopt
        // instead of an empty string.
        texts_.reset_unknown(engine_.size());
    }
    // Once cleared, the resize in map_vectors sets every slot to kNoVector, so nothing from the
    // previous state remains.
    element_of_.clear();
    identity_ = true;
    map_vectors(0);
    return found.has_value();
}

// The policy lives in two places: the engine uses its own when it links vectors, and save writes
// policy_. Both must change together, or a saved file would record the wrong one.
void BatchEngine::set_policy(NeighbourPolicy policy) {
    std::unique_lock lock(mutex_);
    policy_ = policy;
    engine_.set_neighbour_policy(policy);
}

void BatchEngine::set_traversal(Traversal traversal) {
    std::unique_lock lock(mutex_);
    engine_.set_traversal(traversal);
}

Traversal BatchEngine::traversal() const {
    std::shared_lock lock(mutex_);
    return engine_.traversal();
}

void BatchEngine::set_parallel_build(bool parallel_build) {
    std::unique_lock lock(mutex_);
    // Read by the next add_locked and by save; the graph already built is not touched.
    parallel_build_ = parallel_build;
}

Analysis BatchEngine::analysis() const {
    std::shared_lock lock(mutex_);
    return engine_.analysis();
}

// ---------------------------------------------------------------- searches

BatchEngine::RowOrder BatchEngine::row_order(std::span<const float> queries, std::size_t m,
                                              bool by_path) const {
    RowOrder order;
    const std::size_t layers = static_cast<std::size_t>(engine_.vector_upper_layers());
    // A batch of up to kSearchGrain rows is a single range, so sorting it brings too little. When
    // this block is skipped, paths stays empty and layers 0, and entry() returns nullptr, which
    // makes each search descend by itself.
    if (by_path && m > kSearchGrain && layers > 0) {
        const std::uint64_t dim = engine_.dim();
        order.layers = layers;
        // Row r owns the slots from r * layers on. With 3 layers, row 2 has slots 6 to 8, and
        // entry(2) points at slot 8, the end of its path.
        order.paths.resize(m * layers);
        // Each row writes only its own slots, so the workers need no lock among themselves.
        pool_.parallel_for(m, kSearchGrain, [&](std::size_t begin, std::size_t end) {
            HNSWSearchState& state = HNSWSearchState::for_this_thread();
            for (std::size_t r = begin; r < end; ++r) {
                // The descent is not wasted work: the search later starts from the end of this
                // path instead of walking the upper layers again.
                engine_.vector_descent_path(queries.subspan(r * dim, dim), state,
                                            order.paths.data() + r * layers);
            }
        });
    }
    order.rows = HNSWIndex::path_order(order.paths, m, order.layers);
    return order;
}

void BatchEngine::search(std::span<const float> queries, std::uint64_t k, std::uint64_t ef,
                         std::int64_t* ids, float* distances, const ChunkFilter* filter,
                         std::uint8_t* plans) const {
    // Held by the calling thread until all rows are done. The workers take no lock themselves and
    // rely on this one to keep writers out.
    std::shared_lock lock(mutex_);
    const std::uint64_t dim = engine_.dim();
    checks::require_rows(queries, dim, "search", "queries");
    checks::require_nonzero_rows(queries, dim, "search", "queries");
    const std::size_t m = queries.size() / dim;
    // Lives in this frame, outside the parallel loop, because every worker reads the filter
    // through a pointer into it.
    ResolvedFilter resolved;
    const bool filtered = filter != nullptr && filter->active();
    if (filtered) resolve(*filter, true, resolved);
    const SearchFilter* search_filter = filtered ? &resolved.search : nullptr;
    const std::uint64_t pool = std::max(ef, k);  // a pool of at least k, so k hits when k exist
    const RowOrder order = row_order(queries, m, true);
    pool_.parallel_for(m, kSearchGrain, [&](std::size_t begin, std::size_t end) {
        HNSWSearchState& state = HNSWSearchState::for_this_thread();
        for (std::size_t p = begin; p < end; ++p) {
            // p is the place in visiting order and r the caller's row. Queries, plans and results
            // are all indexed by r, so the answers come out in the caller's order.
            const std::size_t r = order.rows[p];
            FilterPlan used = FilterPlan::kAuto;
            const auto hits = engine_.search_vector(queries.subspan(r * dim, dim), k, pool, state,
                                                    order.entry(r), search_filter, &used);
            if (plans != nullptr) plans[r] = static_cast<std::uint8_t>(search_filter != nullptr ? used : FilterPlan::kAuto);
            // Each row fills exactly k slots at a fixed place, so workers never overlap: with k =
            // 5, row 2 writes slots 10 to 14.
            std::int64_t* row_ids = ids + r * k;
            float* row_dist = distances + r * k;
            for (std::uint64_t j = 0; j < k; ++j) {
                if (j < hits.size()) {
                    row_ids[j] = hits[j].first;
                    row_dist[j] = reported_distance(hits[j].second);
                } else {
                    row_ids[j] = -1;
                    row_dist[j] = std::numeric_limits<float>::infinity();
                }
            }
        }
    });
}

void BatchEngine::search_text(std::span<const std::string_view> texts, std::uint64_t k,
                              std::int64_t* ids, float* scores,
                              const std::vector<CorpusStats>* stats, const ChunkFilter* filter) const {
    if (stats != nullptr) checks::require_count(stats->size(), texts.size(), "search_text", "statistics");
    std::shared_lock lock(mutex_);
    ResolvedFilter resolved;
    const bool filtered = filter != nullptr && filter->active();
    // The keyword index is filtered by global ids, so no element set is made.
    if (filtered) resolve(*filter, false, resolved);
    const IdFilter* allowed = filtered ? resolved.search.ids : nullptr;
    pool_.parallel_for(texts.size(), kSearchGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            // With k = 0 the engine is not called, and as the row has no slots, nothing is
            // written.
            const auto hits = k == 0 ? std::vector<ScoredHit>()
                              : stats != nullptr ? engine_.search_text(texts[r], k, (*stats)[r], allowed)
                                                 : engine_.search_text(texts[r], k, allowed);
            std::int64_t* row_ids = ids + r * k;
            float* row_scores = scores + r * k;
            for (std::uint64_t j = 0; j < k; ++j) {
                if (j < hits.size()) {
                    row_ids[j] = hits[j].first;
                    row_scores[j] = hits[j].second;
                } else {
                    row_ids[j] = -1;
                    // Higher scores are better here, so the padding is minus infinity and sorts
                    // after every real hit, the reverse of the distances in search.
                    row_scores[j] = -std::numeric_limits<float>::infinity();
                }
            }
        }
    });
}

// m is passed separately because either input may be empty and then cannot give the row count;
// whichever is present must match it.
std::vector<std::vector<ScoredHit>> BatchEngine::query(std::span<const float> queries,
                                                       std::span<const std::string_view> texts,
                                                       std::uint64_t m, std::uint64_t top_k,
                                                       std::uint64_t ef,
                                                       const FusionWeights& weights,
                                                       const ChunkFilter* filter) const {
    std::shared_lock lock(mutex_);
    ResolvedFilter resolved;
    const bool filtered = filter != nullptr && filter->active();
    if (filtered) resolve(*filter, true, resolved);
    const SearchFilter* search_filter = filtered ? &resolved.search : nullptr;
    const std::uint64_t dim = engine_.dim();
    if (!queries.empty()) {
        checks::require_rows(queries, dim, "query", "queries");
        checks::require_nonzero_rows(queries, dim, "query", "queries");
        checks::require_count(queries.size() / dim, m, "query", "query rows");
    }
    if (!texts.empty()) checks::require_count(texts.size(), m, "query", "texts");
    checks::require_weights(weights);  // once, before any row runs

    // Paths are worth computing only if the vector search will run, so a missing query, a zero
    // vector weight or top_k = 0 leaves the rows as given.
    const RowOrder order = row_order(queries, m, !queries.empty() && weights.vector != 0.0f && top_k != 0);
    // Each row asks the vector index for kCandidateFactor x top_k hits: a pool of at least
    // that many (saturating for absurd top_k).
    const std::uint64_t wanted = top_k > std::numeric_limits<std::uint64_t>::max() / kCandidateFactor
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : top_k * kCandidateFactor;
    const std::uint64_t pool = std::max(ef, wanted);
    // Sized before the loop, so each worker assigns to its own element and the outer vector never
    // reallocates while others write to it.
    std::vector<std::vector<ScoredHit>> out(m);
    pool_.parallel_for(m, kSearchGrain, [&](std::size_t begin, std::size_t end) {
        HNSWSearchState& state = HNSWSearchState::for_this_thread();
        for (std::size_t p = begin; p < end; ++p) {
            const std::size_t r = order.rows[p];
            // An absent input becomes an empty view for every row; slicing the empty span at r *
            // dim would be out of range.
            const std::span<const float> vec = queries.empty() ? std::span<const float>() : queries.subspan(r * dim, dim);
            const std::string_view text = texts.empty() ? std::string_view() : texts[r];
            out[r] = engine_.query(vec, text, top_k, pool, weights, state, order.entry(r), search_filter);
        }
    });
    return out;
}

std::vector<CorpusStats> BatchEngine::text_stats(std::span<const std::string_view> texts) const {
    std::shared_lock lock(mutex_);
    std::vector<CorpusStats> out(texts.size());
    pool_.parallel_for(texts.size(), kSearchGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) out[r] = engine_.text_stats(texts[r]);
    });
    return out;
}

CorpusStats BatchEngine::term_stats(std::span<const std::string> terms) const {
    std::shared_lock lock(mutex_);
    return engine_.term_stats(terms);
}

CorpusStats BatchEngine::keyword_vocabulary() const {
    std::shared_lock lock(mutex_);
    return engine_.keyword_vocabulary();
}

// ---------------------------------------------------------------- reads

NodeData BatchEngine::node(std::uint32_t global_id) const {
    std::shared_lock lock(mutex_);
    // The record of a deleted chunk can still be read, as modalities does for every id, so the
    // refusal has to happen here.
    if (engine_.deleted(global_id)) {
        throw ChunkDeleted("node" + std::string(checks::kDash) + "chunk " + std::to_string(global_id) +
                           " was deleted");
    }
    return engine_.get_node(global_id);
}

void BatchEngine::deleted(std::span<const std::uint32_t> ids, std::uint8_t* out) const {
    std::shared_lock lock(mutex_);
    // Checks the range only: a deleted id is a valid question here, unlike in texts or vectors.
    checks::require_ids(ids, engine_.size(), "is_deleted");
    for (std::size_t i = 0; i < ids.size(); ++i) out[i] = engine_.deleted(ids[i]) ? 1 : 0;
}

std::uint64_t BatchEngine::deleted_count() const {
    std::shared_lock lock(mutex_);
    return engine_.deleted_count();
}

std::vector<std::uint32_t> BatchEngine::expand(std::vector<std::uint32_t> seeds,
                                               const EdgeTypeFilter* follow) const {
    // The seeds arrive by value, so they are sorted and stripped of duplicates in place, before
    // the lock is taken: {5, 2, 5} becomes {2, 5}.
    std::sort(seeds.begin(), seeds.end());
    seeds.erase(std::unique(seeds.begin(), seeds.end()), seeds.end());
    std::shared_lock lock(mutex_);
    return engine_.expand(seeds, follow);
}

EdgeTargets BatchEngine::edge_targets(std::span<const std::uint32_t> sources) const {
    std::shared_lock lock(mutex_);
    EdgeTargets out;
    out.offsets.reserve(sources.size() + 1);
    // The leading 0 plus one end per source gives every source a range. Sources with 2, 0 and 1
    // edges give the offsets 0, 2, 2, 3.
    out.offsets.push_back(0);
    for (const std::uint32_t source : sources) {
        if (const std::vector<Edge>* list = engine_.edges_of(source)) {
            for (const Edge& e : *list) out.targets.push_back(e.target);
        }
        out.offsets.push_back(out.targets.size());
    }
    return out;
}

void BatchEngine::save(const std::string& path) const {
    // A shared lock is enough because saving only reads: searches go on meanwhile, while writers
    // wait until the file is written.
    std::shared_lock lock(mutex_);
    save_snapshot_file(engine_, SnapshotSettings{policy_, parallel_build_, engine_.analysis()}, path,
                       [&](BinaryWriter& out) { texts_.save(out); });
}

std::vector<std::optional<std::string>> BatchEngine::texts(std::span<const std::uint32_t> ids) const {
    std::shared_lock lock(mutex_);
    checks::require_live(ids, engine_.registry(), "text");
    std::vector<std::optional<std::string>> out(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // Copies the text into the result, so the caller can keep it after the lock is released
        // and the store changes.
        if (const auto t = texts_.get(ids[i])) out[i].emplace(*t);
    }
    return out;
}

void BatchEngine::vectors(std::span<const std::uint32_t> ids, float* out) const {
    std::shared_lock lock(mutex_);
    checks::require_live(ids, engine_.registry(), "vectors");
    const std::uint64_t dim = engine_.dim();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        float* row = out + i * dim;
        // Vectors are stored by element, not by chunk id, so the id goes through the map; ids and
        // elements part ways after deletions or when some chunks have no vector.
        const std::uint32_t e = element_of_[ids[i]];
        if (e == kNoVector) {
            std::fill(row, row + dim, std::numeric_limits<float>::quiet_NaN());
        } else {
            const std::span<const float> v = engine_.stored_vector(e);
            std::copy(v.begin(), v.end(), row);
        }
    }
}

EdgeColumns BatchEngine::edges(std::span<const std::uint32_t> ids) const {
    std::shared_lock lock(mutex_);
    checks::require_live(ids, engine_.registry(), "edges");
    EdgeColumns out;
    for (const std::uint32_t id : ids) {
        const std::vector<Edge>* list = engine_.edges_of(id);
        // A chunk without edges adds no row, so rows do not line up with ids. If 3 has two edges
        // and 8 has one, the ids {3, 8} give the sources {3, 3, 8}.
        if (list == nullptr) continue;
        for (const Edge& e : *list) {
            out.sources.push_back(id);
            out.targets.push_back(e.target);
            out.types.push_back(static_cast<std::uint8_t>(e.type));
        }
    }
    return out;
}

std::vector<std::string> BatchEngine::metadata(std::span<const std::uint32_t> ids) const {
    std::shared_lock lock(mutex_);
    checks::require_ids(ids, engine_.size(), "metadata");
    std::vector<std::string> out;
    out.reserve(ids.size());
    for (const std::uint32_t id : ids) out.push_back(engine_.get_node(id).metadata);
    return out;
}

std::vector<std::uint8_t> BatchEngine::modalities() const {
    std::shared_lock lock(mutex_);
    const std::uint64_t n = engine_.size();
    std::vector<std::uint8_t> out(n);
    // Deleted chunks keep their slot, so that the position in the result equals the global id.
    for (std::uint64_t id = 0; id < n; ++id) {
        out[id] = static_cast<std::uint8_t>(engine_.get_node(static_cast<std::uint32_t>(id)).modality);
    }
    return out;
}

// This and the accessors below lock for themselves. Methods already holding the lock must ask
// engine_ directly, because locking a std::shared_mutex twice on one thread is undefined.
std::uint64_t BatchEngine::size() const {
    std::shared_lock lock(mutex_);
    return engine_.size();
}
std::uint64_t BatchEngine::dim() const {
    std::shared_lock lock(mutex_);
    return engine_.dim();
}
std::uint64_t BatchEngine::edge_count() const {
    std::shared_lock lock(mutex_);
    return engine_.edge_count();
}
std::uint64_t BatchEngine::hnsw_M() const {
    std::shared_lock lock(mutex_);
    return engine_.hnsw_M();
}
std::uint64_t BatchEngine::ef_construction() const {
    std::shared_lock lock(mutex_);
    return engine_.ef_construction();
}

}  // namespace morvalen
