#include "core/engine/batch_engine.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "core/engine/snapshot_file.h"
#include "core/vector/hnsw_index.h"
#include "core/vector/hnsw_search_state.h"
#include "core/simd/vector_math.h"

namespace morvalen {

namespace {

const std::string kDash = " \u2014 ";

// Rows handed to a worker at a time: enough to amortise the hand-out, small enough to
// balance uneven rows.
constexpr std::size_t kSearchGrain = 16;

}  // namespace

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
    if (sources.size() != targets.size() || (types.size() != 1 && types.size() != sources.size())) {
        throw std::invalid_argument("add_edges" + kDash + "expected as many targets (and edge types, or one) as sources, got " +
                                    std::to_string(sources.size()) + " sources, " + std::to_string(targets.size()) +
                                    " targets and " + std::to_string(types.size()) + " edge types");
    }
    std::unique_lock lock(mutex_);
    const std::uint64_t n = engine_.size();
    for (std::size_t i = 0; check_ids && i < sources.size(); ++i) {
        if (sources[i] >= n || targets[i] >= n) {
            const bool source = sources[i] >= n;
            throw std::out_of_range("add_edges" + kDash + (source ? "source " : "target ") +
                                    std::to_string(source ? sources[i] : targets[i]) + " at row " +
                                    std::to_string(i) + " is not an ingested id (size " + std::to_string(n) + ")");
        }
    }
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

void BatchEngine::require_rows(std::span<const float> rows, const char* operation,
                               const char* what) const {
    const std::uint64_t dim = engine_.dim();
    if (rows.size() % dim != 0) {
        throw std::invalid_argument(std::string(operation) + kDash + what + " hold " +
                                    std::to_string(rows.size()) + " values, not a multiple of dim " +
                                    std::to_string(dim));
    }
    if (const std::size_t i = first_non_finite(rows); i < rows.size()) {
        throw std::invalid_argument(std::string(operation) + kDash + what +
                                    " contain a non-finite value at row " + std::to_string(i / dim) +
                                    ", column " + std::to_string(i % dim));
    }
}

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
    require_rows(queries, "search", "queries");
    const std::uint64_t dim = engine_.dim();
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
    if (stats != nullptr && stats->size() != texts.size()) {
        throw std::invalid_argument("search_text" + kDash + "expected " + std::to_string(texts.size()) +
                                    " statistics, got " + std::to_string(stats->size()));
    }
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
        require_rows(queries, "query", "queries");
        if (queries.size() / dim != m) {
            throw std::invalid_argument("query" + kDash + "expected " + std::to_string(m) +
                                        " query rows, got " + std::to_string(queries.size() / dim));
        }
    }
    if (!texts.empty() && texts.size() != m) {
        throw std::invalid_argument("query" + kDash + "expected " + std::to_string(m) + " texts, got " +
                                    std::to_string(texts.size()));
    }
    // Checks the weights once, before any row runs.
    HNSWSearchState& caller_state = HNSWSearchState::for_this_thread();
    engine_.query({}, {}, 0, 0, weights, caller_state);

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
