// The chunk records of one engine. The registry is the only place that hands out
// global_ids: a record's position is its id, so ids are dense, 0-based and never reused,
// not even after a record is removed (its id stays taken; its metadata is freed).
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

    // Marks the record removed and frees its metadata; its id is never handed out again.
    // requires: global_id < size().
    void remove(std::uint32_t global_id);
    bool removed(std::uint32_t global_id) const {
        return global_id < removed_.size() && removed_[global_id] != 0;
    }
    std::uint64_t removed_count() const { return removed_count_; }

    // Registry section: u64 count, then per record u32 id, u8 modality, u64 length, bytes.
    void save(BinaryWriter& out) const;
    // Replaces every record with the section's. Ids and modality bytes are taken as
    // stored, without checks; a truncated section throws std::runtime_error.
    void load(BinaryReader& in);  // every record loaded is live

    // Removal section: u64 count, then the removed ids in ascending order, u32 each.
    void save_removed(BinaryWriter& out) const;
    // Removes the section's ids. Throws std::runtime_error, changing nothing, for a truncated
    // section or an id that is not below size() or not above the one before it.
    void load_removed(BinaryReader& in);

private:
    std::vector<NodeData> nodes_;          // nodes_[i] describes the chunk with global_id i
    std::vector<std::uint8_t> removed_;    // empty while nothing is removed, else one flag per record
    std::uint64_t removed_count_ = 0;      // number of flags set
};

}  // namespace morvalen
