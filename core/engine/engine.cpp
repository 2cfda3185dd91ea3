#include "core/engine/engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "core/base/atomic_file_writer.h"
#include "core/base/mapped_file.h"
#include "core/simd/vector_math.h"

namespace morvalen {

namespace {

// Parameters of the placeholder index that a snapshot load reads into; load replaces them.
constexpr std::uint64_t kPlaceholderDim = 1;
constexpr std::uint64_t kPlaceholderM = 2;

const std::string kDash = " \u2014 ";

// Throws std::invalid_argument when a component is NaN or infinite.
void require_finite(std::span<const float> v, const char* operation, const char* what) {
    const std::size_t i = first_non_finite(v);
    if (i < v.size()) {
        throw std::invalid_argument(std::string("MorvalenEngine::") + operation + kDash + what +
                                    " contains a non-finite value at index " +
                                    std::to_string(i));
    }
}

std::string mismatch_message(const char* operation, const char* what, std::size_t size,
                             std::uint64_t dim) {
    return std::string("MorvalenEngine::") + operation + kDash + what + " size " +
           std::to_string(size) + " does not match engine dim " + std::to_string(dim);
}

}  // namespace

MorvalenEngine::MorvalenEngine(std::uint64_t dim, std::uint64_t hnsw_M,
                               std::uint64_t ef_construction, std::uint64_t max_elements)
    : dim_(dim), registry_(), hnsw_(dim, hnsw_M, ef_construction, max_elements), lexical_(), graph_() {
    if (dim_ == 0) throw std::invalid_argument("MorvalenEngine: dim must be > 0");
}

std::uint32_t MorvalenEngine::ingest(std::string_view text, std::span<const float> embedding,
                                     std::string_view metadata, Modality modality) {
    if (!embedding.empty()) {
        if (embedding.size() != dim_) {
            throw std::invalid_argument(mismatch_message("ingest", "embedding", embedding.size(), dim_));
        }
        require_finite(embedding, "ingest", "embedding");
    }
    const std::uint32_t id = registry_.add(modality, metadata);
    if (!embedding.empty()) hnsw_.add(id, embedding);
    if (!text.empty()) lexical_.add_document(id, text);
    return id;
}

void MorvalenEngine::add_edge(std::uint32_t source_id, std::uint32_t target_id, EdgeType edge_type) {
    if (source_id >= registry_.size()) {
        throw std::out_of_range("MorvalenEngine::add_edge" + kDash + "source_id " +
                                std::to_string(source_id) + " not yet ingested");
    }
    if (target_id >= registry_.size()) {
        throw std::out_of_range("MorvalenEngine::add_edge" + kDash + "target_id " +
                                std::to_string(target_id) + " not yet ingested");
    }
    graph_.add_edge(source_id, target_id, edge_type);
}

std::uint32_t MorvalenEngine::ingest_batch(const ChunkBatch& batch, std::uint64_t group,
                                           ThreadPool& pool) {
    const std::uint64_t n = batch.count;
    auto require = [](bool ok, const std::string& message) {
        if (!ok) throw std::invalid_argument("add" + kDash + message);
    };
    require(batch.vectors.empty() || batch.vectors.size() == n * dim_,
            "expected " + std::to_string(n) + " x " + std::to_string(dim_) + " vector values, got " +
                std::to_string(batch.vectors.size()));
    require(batch.texts.empty() || batch.texts.size() == n,
            "expected " + std::to_string(n) + " texts, got " + std::to_string(batch.texts.size()));
    require(batch.metadata.empty() || batch.metadata.size() == n,
            "expected " + std::to_string(n) + " metadata strings, got " +
                std::to_string(batch.metadata.size()));
    require(batch.modalities.size() <= 1 || batch.modalities.size() == n,
            "expected 1 or " + std::to_string(n) + " modalities, got " +
                std::to_string(batch.modalities.size()));
    if (const std::size_t i = first_non_finite(batch.vectors); i < batch.vectors.size()) {
        throw std::invalid_argument("add" + kDash + "vectors contain a non-finite value at row " +
                                    std::to_string(i / dim_) + ", column " + std::to_string(i % dim_));
    }
    if (n > GlobalRegistry::kMaxNodes - registry_.size()) {
        throw std::overflow_error("add" + kDash + "the engine holds at most " +
                                  std::to_string(GlobalRegistry::kMaxNodes) + " chunks");
    }
    if (n == 0) return static_cast<std::uint32_t>(registry_.size());

    const std::uint32_t first = static_cast<std::uint32_t>(registry_.size());
    for (std::uint64_t i = 0; i < n; ++i) {
        const Modality m = batch.modalities.empty() ? Modality::TEXT
                           : batch.modalities.size() == 1 ? batch.modalities[0]
                                                          : batch.modalities[i];
        registry_.add(m, batch.metadata.empty() ? std::string_view() : batch.metadata[i]);
    }
    // The vector and keyword indexes are independent: fill them side by side.
    std::vector<std::uint32_t> ids;
    if (!batch.vectors.empty()) {
        ids.resize(n);
        for (std::uint64_t i = 0; i < n; ++i) ids[i] = first + static_cast<std::uint32_t>(i);
    }
    pool.parallel_for(2, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t task = begin; task < end; ++task) {
            if (task == 0 && !ids.empty()) {
                if (group == 0) {
                    for (std::uint64_t i = 0; i < n; ++i) hnsw_.add(ids[i], batch.vectors.subspan(i * dim_, dim_));
                } else {
                    hnsw_.add_batch(ids, batch.vectors, group, pool);
                }
            }
            if (task == 1) {
                for (std::uint64_t i = 0; i < batch.texts.size(); ++i) {
                    if (!batch.texts[i].empty()) lexical_.add_document(first + static_cast<std::uint32_t>(i), batch.texts[i]);
                }
            }
        }
    });
    return first;
}

std::vector<ScoredHit> MorvalenEngine::search_vector(std::span<const float> query_vec,
                                                     std::uint64_t k, std::uint64_t search_ef,
                                                     HNSWSearchState& state,
                                                     const std::uint32_t* entry) const {
    if (query_vec.size() != dim_) {
        throw std::invalid_argument(mismatch_message("query", "query_vec", query_vec.size(), dim_));
    }
    require_finite(query_vec, "query", "query_vec");
    return nearest(query_vec, k, search_ef, state, entry);
}

std::vector<ScoredHit> MorvalenEngine::search_text(std::string_view query_text, std::uint64_t k) const {
    if (query_text.empty()) return {};
    return lexical_.search(query_text, k);
}

std::vector<ScoredHit> MorvalenEngine::search_text(std::string_view query_text, std::uint64_t k,
                                                   const CorpusStats& stats) const {
    return lexical_.search_with_stats(query_text, k, stats);
}

namespace {

// 2 x top_k, saturating rather than wrapping for absurdly large top_k.
std::uint64_t candidate_count(std::uint64_t top_k) {
    return top_k > std::numeric_limits<std::uint64_t>::max() / kCandidateFactor
               ? std::numeric_limits<std::uint64_t>::max()
               : top_k * kCandidateFactor;
}

const FusionWeights kDefaultWeights{};

}  // namespace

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
        if (registry_.size() == 0) return {};
        if (query_vec.size() != dim_) {
            throw std::invalid_argument(mismatch_message("query", "query_vec", query_vec.size(), dim_));
        }
        require_finite(query_vec, "query", "query_vec");
        vector_hits = hnsw_.search(query_vec, k, search_ef);
        if (!query_text.empty()) keyword_hits = lexical_.search(query_text, k);
    }
    return fuse(vector_hits, keyword_hits, top_k, kDefaultWeights);
}

std::vector<ScoredHit> MorvalenEngine::query(std::span<const float> query_vec,
                                             std::string_view query_text, std::uint64_t top_k,
                                             std::uint64_t search_ef, const FusionWeights& weights,
                                             HNSWSearchState& state, const std::uint32_t* entry) const {
    require_valid(weights);
    const std::uint64_t k = candidate_count(top_k);
    std::vector<ScoredHit> vector_hits;
    std::vector<ScoredHit> keyword_hits;
    if (query_vec.empty()) {
        if (query_text.empty() || registry_.size() == 0) return {};
    } else {
        if (registry_.size() == 0) return {};
        if (query_vec.size() != dim_) {
            throw std::invalid_argument(mismatch_message("query", "query_vec", query_vec.size(), dim_));
        }
        require_finite(query_vec, "query", "query_vec");
        if (weights.vector != 0.0f) vector_hits = nearest(query_vec, k, search_ef, state, entry);
    }
    if (!query_text.empty() && weights.keyword != 0.0f) keyword_hits = lexical_.search(query_text, k);
    return fuse(vector_hits, keyword_hits, top_k, weights);
}

std::vector<ScoredHit> MorvalenEngine::fuse(const std::vector<ScoredHit>& vector_hits,
                                            const std::vector<ScoredHit>& keyword_hits,
                                            std::uint64_t top_k, const FusionWeights& weights) const {
    const std::vector<std::uint32_t> seeds = fusion_seeds(vector_hits, keyword_hits);
    const std::vector<std::uint32_t> neighbours =
        weights.graph != 0.0f ? graph_.expand(seeds) : std::vector<std::uint32_t>();
    return fuse_ranked(vector_hits, keyword_hits, seeds, neighbours, top_k, weights);
}

void MorvalenEngine::save(BinaryWriter& out) const {
    out.write_raw(kSnapshotMagic, sizeof kSnapshotMagic);
    out.write_u32(kSnapshotVersion);
    out.write_u64(dim_);
    registry_.save(out);
    hnsw_.save(out);
    lexical_.save(out);
    graph_.save(out);
}

void MorvalenEngine::load(BinaryReader& in) {
    const std::string prefix = "MorvalenEngine::load" + kDash;
    char magic[sizeof kSnapshotMagic];
    if (in.remaining() < sizeof magic) throw std::runtime_error(prefix + "invalid file (bad magic header)");
    in.read_raw(magic, sizeof magic, "header magic");
    if (std::memcmp(magic, kSnapshotMagic, sizeof magic) != 0) {
        throw std::runtime_error(prefix + "invalid file (bad magic header)");
    }
    try {
        const std::uint32_t version = in.read_u32("header version");
        if (version != kSnapshotVersion) {
            throw std::runtime_error(prefix + "unsupported file version " + std::to_string(version));
        }
        const std::uint64_t dim = in.read_u64("header dim");

        // Everything is read into new stores first, so a damaged file changes nothing.
        GlobalRegistry registry;
        registry.load(in);
        HNSWIndex hnsw(kPlaceholderDim, kPlaceholderM, 0, 0);
        hnsw.load(in);
        if (hnsw.dim() != dim) {
            throw std::runtime_error("vector index dimension " + std::to_string(hnsw.dim()) +
                                     " differs from header dimension " + std::to_string(dim));
        }
        LexicalIndex lexical;
        lexical.load(in);
        KnowledgeGraph graph;
        graph.load(in);

        hnsw.swap_level_generator(hnsw_);  // levels continue this engine's own sequence
        hnsw.set_policy(hnsw_.policy());   // the policy is a setting, not part of the file
        dim_ = dim;
        registry_ = std::move(registry);
        hnsw_ = std::move(hnsw);
        lexical_ = std::move(lexical);
        graph_ = std::move(graph);
    } catch (const std::runtime_error& e) {
        if (std::strncmp(e.what(), prefix.c_str(), prefix.size()) == 0) throw;
        throw std::runtime_error(prefix + e.what());
    }
}

void MorvalenEngine::save_to_file(const std::string& path) const { save_to_file_with_trailer(path, nullptr); }

void MorvalenEngine::save_to_file_with_trailer(const std::string& path,
                                               const std::function<void(BinaryWriter&)>& trailer) const {
    AtomicFileWriter file;
    if (!file.open(path)) throw std::runtime_error("Cannot open for writing: " + path);
    {
        BinaryWriter out(file.stream());
        save(out);
        if (trailer) trailer(out);
    }
    file.commit();
}

void MorvalenEngine::load_from_file(const std::string& path) { load_from_file_sections(path, nullptr); }

void MorvalenEngine::load_from_file_sections(
    const std::string& path, const std::function<std::uint64_t(const char*, std::uint64_t)>& sections) {
    MappedFile file;
    if (!file.open(path)) throw std::runtime_error("Cannot open for reading: " + path);
    const char* data = static_cast<const char*>(file.data());
    BinaryReader in(data, sections ? sections(data, file.size()) : file.size());
    load(in);
}

}  // namespace morvalen
