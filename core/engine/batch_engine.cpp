// BatchEngine: one MorvalenEngine behind a readers-writer lock, whose batch calls spread
// their rows over a thread pool. Argument checks and their messages are in checks.cpp.
//
//   construction, writes   the pool and policy; add, add_edges, load
//   searches               row_order (rows in the order of their paths), search,
//                          search_text, query, text_stats
//   reads                  node, expand, save and the accessors
#include "core/engine/batch_engine.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>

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
    engine_.set_neighbour_policy(policy);
    engine_.set_analysis(analysis);
}

std::uint32_t BatchEngine::add(const ChunkBatch& batch) {
    std::unique_lock lock(mutex_);
    return engine_.ingest_batch(batch, parallel_build_ ? kBuildGroup : 0, pool_);
}

void BatchEngine::add_edges(std::span<const std::uint32_t> sources,
                            std::span<const std::uint32_t> targets, std::span<const EdgeType> types,
                            bool check_ids) {
    checks::require_edge_shapes(sources.size(), targets.size(), types.size());
    std::unique_lock lock(mutex_);
    if (check_ids) checks::require_edge_ids(sources, targets, engine_.size());
    for (std::size_t i = 0; i < sources.size(); ++i) {
        engine_.add_edge_unchecked(sources[i], targets[i], types.size() == 1 ? types[0] : types[i]);
    }
}

bool BatchEngine::load(const std::string& path) {
    std::unique_lock lock(mutex_);
    const std::optional<SnapshotSettings> found = load_snapshot_file(engine_, path);
    const SnapshotSettings settings = found.value_or(SnapshotSettings{});
    policy_ = settings.graph;
    engine_.set_neighbour_policy(policy_);
    parallel_build_ = settings.parallel_build;
    return found.has_value();
}

void BatchEngine::set_policy(NeighbourPolicy policy) {
    std::unique_lock lock(mutex_);
    policy_ = policy;
    engine_.set_neighbour_policy(policy);
}

void BatchEngine::set_parallel_build(bool parallel_build) {
    std::unique_lock lock(mutex_);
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
    if (by_path && m > kSearchGrain && layers > 0) {
        const std::uint64_t dim = engine_.dim();
        order.layers = layers;
        order.paths.resize(m * layers);
        pool_.parallel_for(m, kSearchGrain, [&](std::size_t begin, std::size_t end) {
            HNSWSearchState& state = HNSWSearchState::for_this_thread();
            for (std::size_t r = begin; r < end; ++r) {
                engine_.vector_descent_path(queries.subspan(r * dim, dim), state,
                                            order.paths.data() + r * layers);
            }
        });
    }
    order.rows = HNSWIndex::path_order(order.paths, m, order.layers);
    return order;
}

void BatchEngine::search(std::span<const float> queries, std::uint64_t k, std::uint64_t ef,
                         std::int64_t* ids, float* distances) const {
    std::shared_lock lock(mutex_);
    const std::uint64_t dim = engine_.dim();
    checks::require_rows(queries, dim, "search", "queries");
    const std::size_t m = queries.size() / dim;
    const RowOrder order = row_order(queries, m, true);
    pool_.parallel_for(m, kSearchGrain, [&](std::size_t begin, std::size_t end) {
        HNSWSearchState& state = HNSWSearchState::for_this_thread();
        for (std::size_t p = begin; p < end; ++p) {
            const std::size_t r = order.rows[p];
            const auto hits =
                engine_.search_vector(queries.subspan(r * dim, dim), k, ef, state, order.entry(r));
            std::int64_t* row_ids = ids + r * k;
            float* row_dist = distances + r * k;
            for (std::uint64_t j = 0; j < k; ++j) {
                if (j < hits.size()) {
                    row_ids[j] = hits[j].first;
                    row_dist[j] = 1.0f - hits[j].second;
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
                              const std::vector<CorpusStats>* stats) const {
    if (stats != nullptr) checks::require_count(stats->size(), texts.size(), "search_text", "statistics");
    std::shared_lock lock(mutex_);
    pool_.parallel_for(texts.size(), kSearchGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            const auto hits = k == 0 ? std::vector<ScoredHit>()
                              : stats != nullptr ? engine_.search_text(texts[r], k, (*stats)[r])
                                                 : engine_.search_text(texts[r], k);
            std::int64_t* row_ids = ids + r * k;
            float* row_scores = scores + r * k;
            for (std::uint64_t j = 0; j < k; ++j) {
                if (j < hits.size()) {
                    row_ids[j] = hits[j].first;
                    row_scores[j] = hits[j].second;
                } else {
                    row_ids[j] = -1;
                    row_scores[j] = -std::numeric_limits<float>::infinity();
                }
            }
        }
    });
}

std::vector<std::vector<ScoredHit>> BatchEngine::query(std::span<const float> queries,
                                                       std::span<const std::string_view> texts,
                                                       std::uint64_t m, std::uint64_t top_k,
                                                       std::uint64_t ef,
                                                       const FusionWeights& weights) const {
    std::shared_lock lock(mutex_);
    const std::uint64_t dim = engine_.dim();
    if (!queries.empty()) {
        checks::require_rows(queries, dim, "query", "queries");
        checks::require_count(queries.size() / dim, m, "query", "query rows");
    }
    if (!texts.empty()) checks::require_count(texts.size(), m, "query", "texts");
    checks::require_weights(weights);  // once, before any row runs

    const RowOrder order = row_order(queries, m, !queries.empty() && weights.vector != 0.0f && top_k != 0);
    std::vector<std::vector<ScoredHit>> out(m);
    pool_.parallel_for(m, kSearchGrain, [&](std::size_t begin, std::size_t end) {
        HNSWSearchState& state = HNSWSearchState::for_this_thread();
        for (std::size_t p = begin; p < end; ++p) {
            const std::size_t r = order.rows[p];
            const std::span<const float> vec = queries.empty() ? std::span<const float>() : queries.subspan(r * dim, dim);
            const std::string_view text = texts.empty() ? std::string_view() : texts[r];
            out[r] = engine_.query(vec, text, top_k, ef, weights, state, order.entry(r));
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

// ---------------------------------------------------------------- reads

NodeData BatchEngine::node(std::uint32_t global_id) const {
    std::shared_lock lock(mutex_);
    return engine_.get_node(global_id);
}

std::vector<std::uint32_t> BatchEngine::expand(std::vector<std::uint32_t> seeds) const {
    std::sort(seeds.begin(), seeds.end());
    seeds.erase(std::unique(seeds.begin(), seeds.end()), seeds.end());
    std::shared_lock lock(mutex_);
    return engine_.expand(seeds);
}

void BatchEngine::save(const std::string& path) const {
    std::shared_lock lock(mutex_);
    save_snapshot_file(engine_, SnapshotSettings{policy_, parallel_build_, engine_.analysis()}, path);
}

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
