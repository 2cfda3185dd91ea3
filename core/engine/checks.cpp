// The engines' argument checks and their messages (see checks.h): the single-item checks of
// MorvalenEngine first, then those of the batch calls.
#include "core/engine/checks.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/engine.h"
#include "core/engine/fusion.h"
#include "core/graph/global_registry.h"
#include "core/simd/vector_math.h"

namespace morvalen::checks {

namespace {

// Ids, sizes and row numbers all widen to 64 bits on the way in, so every number in a message
// prints as a plain unsigned decimal.
std::string str(std::uint64_t v) { return std::to_string(v); }

// "<operation> — <problem>", the form of every batch call's message.
[[noreturn]] void refuse(const char* operation, const std::string& problem) {
    throw std::invalid_argument(std::string(operation) + kDash + problem);
}

}  // namespace

// ---------------------------------------------------------------- MorvalenEngine

void require_dim(std::uint64_t dim) {
    if (dim == 0) throw std::invalid_argument("MorvalenEngine: dim must be > 0");
}

// The length is tested before the values, so a vector that is both too short and holds a NaN is
// reported for its length. For operation "ingest", what "embedding", 3 values and dim 4, the
// message reads "MorvalenEngine::ingest — embedding size 3 does not match engine dim 4".
void require_vector(std::span<const float> v, std::uint64_t dim, const char* operation,
                    const char* what) {
    const std::string prefix = std::string("MorvalenEngine::") + operation + kDash + what;
    if (v.size() != dim) {
        throw std::invalid_argument(prefix + " size " + str(v.size()) + " does not match engine dim " +
                                    str(dim));
    }
    // The index counts as a hit only when it lies below v.size(); anything else means every value
    // is finite.
    if (const std::size_t i = first_non_finite(v); i < v.size()) {
        throw std::invalid_argument(prefix + " contains a non-finite value at index " + str(i));
    }
}

// Ids count up from 0, so the range test is enough: with size 3, id 2 passes and id 3 throws.
// Deletion is not looked at here; that is the part of require_live.
void require_ingested(std::uint32_t id, std::uint64_t size, const char* what) {
    if (id >= size) {
        throw std::out_of_range(std::string("MorvalenEngine::add_edge") + kDash + what + " " + str(id) +
                                " not yet ingested");
    }
}

// ---------------------------------------------------------------- batch calls

void require_chunk_batch(const ChunkBatch& batch, std::uint64_t dim, std::uint64_t held) {
    const std::uint64_t n = batch.count;
    // An empty span means the batch brings no vectors and passes for any count. Otherwise 2 chunks
    // of dim 3 need exactly 6 values.
    if (!batch.vectors.empty() && batch.vectors.size() != n * dim) {
        refuse("add", "expected " + str(n) + " x " + str(dim) + " vector values, got " +
                          str(batch.vectors.size()));
    }
    // Texts and metadata may be left out altogether; without these guards an empty span would be
    // refused as 0 entries for n chunks.
    if (!batch.texts.empty()) require_count(batch.texts.size(), n, "add", "texts");
    if (!batch.metadata.empty()) require_count(batch.metadata.size(), n, "add", "metadata strings");
    // The lengths let through here are the ones ingest_batch tells apart: none (TEXT for all), one
    // shared by all, or one per chunk, which it indexes by i.
    if (batch.modalities.size() > 1 && batch.modalities.size() != n) {
        refuse("add", "expected 1 or " + str(n) + " modalities, got " + str(batch.modalities.size()));
    }
    // This comes after the length test, so the row and column in its message belong to a real
    // chunk and dimension. An empty span has nothing to find and passes.
    require_finite_rows(batch.vectors, dim, "add", "vectors");
    // Subtracting keeps the test from wrapping, as held + n could for a huge n. It relies on held
    // never exceeding kMaxNodes. Were the limit 10 with 8 held, 2 more would pass and 3 would
    // throw.
    if (n > GlobalRegistry::kMaxNodes - held) {
        throw std::overflow_error(std::string("add") + kDash + "the engine holds at most " +
                                  str(GlobalRegistry::kMaxNodes) + " chunks");
    }
}

// Needs dim > 0, since it divides by it. With dim 3, 6 values are two rows and pass, 7 leave a
// remainder of 1 and are refused, and no values at all count as zero rows and pass.
void require_rows(std::span<const float> rows, std::uint64_t dim, const char* operation,
                  const char* what) {
    if (rows.size() % dim != 0) {
        refuse(operation, std::string(what) + " hold " + str(rows.size()) +
                              " values, not a multiple of dim " + str(dim));
    }
    require_finite_rows(rows, dim, operation, what);
}

void require_finite_rows(std::span<const float> rows, std::uint64_t dim, const char* operation,
                         const char* what) {
    // The scan runs over the flat array, and dim only turns the index into a position for the
    // message: with dim 4, index 9 is row 2, column 1.
    if (const std::size_t i = first_non_finite(rows); i < rows.size()) {
        refuse(operation, std::string(what) + " contain a non-finite value at row " + str(i / dim) +
                              ", column " + str(i % dim));
    }
}

void require_count(std::uint64_t got, std::uint64_t expected, const char* operation,
                   const char* what) {
    if (got != expected) {
        refuse(operation, "expected " + str(expected) + " " + what + ", got " + str(got));
    }
}

// For 3 sources, 3 targets and either 1 or 3 types pass. With no sources, 0 or 1 types pass; a
// batch that has sources but no types is refused.
void require_edge_shapes(std::size_t sources, std::size_t targets, std::size_t types) {
    if (sources != targets || (types != 1 && types != sources)) {
        refuse("add_edges", "expected as many targets (and edge types, or one) as sources, got " +
                                str(sources) + " sources, " + str(targets) + " targets and " +
                                str(types) + " edge types");
    }
}

// Reads targets[i] for every position of sources without testing its length, so
// require_edge_shapes has to pass first.
void require_edge_ids(std::span<const std::uint32_t> sources,
                      std::span<const std::uint32_t> targets, std::uint64_t size) {
    for (std::size_t i = 0; i < sources.size(); ++i) {
        if (sources[i] >= size || targets[i] >= size) {
            // When both ends of a row are out of range, the source is the one named.
            const bool source = sources[i] >= size;
            throw std::out_of_range(std::string("add_edges") + kDash + (source ? "source " : "target ") +
                                    str(source ? sources[i] : targets[i]) + " at row " + str(i) +
                                    " is not an ingested id (size " + str(size) + ")");
        }
    }
}

void require_weights(const FusionWeights& weights) {
    // NaN and infinity fail isfinite, and negative values fail the comparison. Zero is allowed on
    // purpose: the weighted query skips the vector or keyword search, and fuse the graph step,
    // when its weight is 0.
    for (float w : {weights.vector, weights.keyword, weights.graph, weights.rrf_k}) {
        if (!(std::isfinite(w) && w >= 0.0f)) refuse("query", "weights and rrf_k must be finite and >= 0");
    }
}

// Needs dim > 0 and whole rows: the division drops an incomplete last row without a word, which
// require_rows would refuse. Negative zero compares equal to 0.0f, so it counts as zero too.
void require_nonzero_rows(std::span<const float> rows, std::uint64_t dim, const char* operation,
                          const char* what) {
    for (std::size_t r = 0; r < rows.size() / dim; ++r) {
        const float* row = rows.data() + r * dim;
        if (std::all_of(row, row + dim, [](float x) { return x == 0.0f; })) {
            refuse(operation, std::string(what) + " row " + str(r) +
                                  " is all zeros: a zero vector has no direction to compare by cosine");
        }
    }
}

void require_ids(std::span<const std::uint32_t> ids, std::uint64_t size, const char* operation) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (ids[i] >= size) {
            throw std::out_of_range(std::string(operation) + kDash + "ids[" + str(i) + "] = " + str(ids[i]) +
                                    " is not an ingested id (size " + str(size) + ")");
        }
    }
}

void require_live(std::span<const std::uint32_t> ids, const GlobalRegistry& registry,
                  const char* operation, const char* what) {
    // The range test goes first, so the registry is only asked about ids it holds.
    require_ids(ids, registry.size(), operation);
    // Without deletions every id in range is live, and the second pass is saved.
    if (registry.removed_count() == 0) return;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (registry.removed(ids[i])) {
            throw ChunkDeleted(std::string(operation) + kDash + what + "[" + str(i) + "] = " + str(ids[i]) +
                               " was deleted");
        }
    }
}

// Sorting id and position together puts equal ids side by side, with the earlier position first,
// in O(n log n). For ids {7, 3, 7} the pairs become (3,1), (7,0), (7,2), and the message says
// ids[2] = 7 is also ids[0]. With several repeated ids, the lowest id is the one reported.
void require_distinct(std::span<const std::uint32_t> ids, const char* operation) {
    std::vector<std::pair<std::uint32_t, std::size_t>> sorted;
    sorted.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) sorted.emplace_back(ids[i], i);
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        if (sorted[i].first == sorted[i - 1].first) {
            refuse(operation, "ids[" + str(sorted[i].second) + "] = " + str(sorted[i].first) +
                                  " is also ids[" + str(sorted[i - 1].second) + "]");
        }
    }
}

}  // namespace morvalen::checks
