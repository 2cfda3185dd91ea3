// The chunk records of one engine. The registry is the only place that hands out
// global_ids: a record's position is its id, so ids are dense, 0-based and never reused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/binary_io.h"

namespace morvalen {

// Modality of a chunk. Stored and persisted as one byte; the core never branches on it,
// and a loaded snapshot may carry any byte value.
enum class Modality : std::uint8_t { TEXT = 0, IMAGE = 1 };

// One chunk record.
struct NodeData {
    std::uint32_t global_id = 0;        // equal to the record's position for records made by add
    Modality modality = Modality::TEXT; // as passed to ingest
    std::string metadata;               // arbitrary caller bytes, never parsed; may hold zero bytes
};

class GlobalRegistry {
public:
    // The registry holds at most 2^32 - 1 records, so the all-ones id is never valid.
    static constexpr std::uint64_t kMaxNodes = 0xFFFFFFFFull;

    // Appends a record and returns its id. Throws std::overflow_error when full,
    // changing nothing.
    std::uint32_t add(Modality modality, std::string_view metadata);

    // The record with this id; valid until the registry next changes.
    // Throws std::out_of_range when global_id >= size().
    const NodeData& get_node(std::uint32_t global_id) const;

    std::uint64_t size() const { return nodes_.size(); }

    // Registry section: u64 count, then per record u32 id, u8 modality, u64 length, bytes.
    void save(BinaryWriter& out) const;
    // Replaces every record with the section's. Ids and modality bytes are taken as
    // stored, without checks; a truncated section throws std::runtime_error.
    void load(BinaryReader& in);

private:
    std::vector<NodeData> nodes_;  // nodes_[i] describes the chunk with global_id i
};

}  // namespace morvalen
