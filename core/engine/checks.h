// The engines' argument checks, each with the message it throws. The texts are part of both
// Python modules' surfaces, so every one is built here and nowhere else: MorvalenEngine's
// single-item calls ("MorvalenEngine::<operation> — ...") and the batch calls of the
// morvalen package ("<operation> — ...").
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

namespace morvalen {

struct ChunkBatch;
struct FusionWeights;
class GlobalRegistry;

// An id of a chunk that was deleted, given where a live chunk is needed.
class ChunkDeleted : public std::out_of_range {
public:
    using std::out_of_range::out_of_range;
};

namespace checks {

// Between the operation and the problem in every message: " — ".
inline constexpr char kDash[] = " \u2014 ";

// ---- MorvalenEngine

// std::invalid_argument when dim is 0.
void require_dim(std::uint64_t dim);

// std::invalid_argument unless v holds dim values (message "<what> size ... does not match
// engine dim ..."), then unless every one is finite (naming the first other's index).
void require_vector(std::span<const float> v, std::uint64_t dim, const char* operation,
                    const char* what);

// std::out_of_range unless id < size, the number of chunks held (add_edge's source_id or
// target_id, named by what).
void require_ingested(std::uint32_t id, std::uint64_t size, const char* what);

// ---- batch calls

// ingest_batch ("add"): std::invalid_argument unless every span of batch is empty or holds
// one entry per chunk (modalities may hold one for all) and every vector value is finite;
// std::overflow_error when batch.count more chunks would not fit beside the held ones.
void require_chunk_batch(const ChunkBatch& batch, std::uint64_t dim, std::uint64_t held);

// std::invalid_argument unless rows holds whole rows of dim values, then unless they are
// all finite (require_finite_rows).
void require_rows(std::span<const float> rows, std::uint64_t dim, const char* operation,
                  const char* what);
// std::invalid_argument naming the row and column of the first value of rows (rows of dim
// values) that is not finite.
void require_finite_rows(std::span<const float> rows, std::uint64_t dim, const char* operation,
                         const char* what);

// std::invalid_argument unless got == expected: "<operation> — expected <expected> <what>,
// got <got>".
void require_count(std::uint64_t got, std::uint64_t expected, const char* operation,
                   const char* what);

// add_edges: std::invalid_argument unless targets and types (or one type) match sources.
void require_edge_shapes(std::size_t sources, std::size_t targets, std::size_t types);
// add_edges: std::out_of_range naming the first row whose source or target is not below
// size, the number of chunks held.
void require_edge_ids(std::span<const std::uint32_t> sources,
                      std::span<const std::uint32_t> targets, std::uint64_t size);

// std::invalid_argument unless every weight and rrf_k is finite and >= 0.
void require_weights(const FusionWeights& weights);

// std::invalid_argument naming the first row of rows (rows of dim values) that is all zeros:
// a zero vector has no direction, so cosine has no answer for it.
void require_nonzero_rows(std::span<const float> rows, std::uint64_t dim, const char* operation,
                          const char* what);
// Read-back calls: std::out_of_range naming the first of ids (position and id) that is not
// below size, the number of chunks held.
void require_ids(std::span<const std::uint32_t> ids, std::uint64_t size, const char* operation);

// Read-back calls, delete, and writes naming chunks: require_ids, then ChunkDeleted naming
// the first of ids (what[position] and id) that registry holds as deleted.
void require_live(std::span<const std::uint32_t> ids, const GlobalRegistry& registry,
                  const char* operation, const char* what = "ids");
// std::invalid_argument naming the first id of ids that appears twice.
void require_distinct(std::span<const std::uint32_t> ids, const char* operation);

}  // namespace checks
}  // namespace morvalen
