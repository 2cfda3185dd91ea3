// GlobalRegistry: appending chunk records (the position is the id), reading them back, and
// the registry's snapshot section.
#include "core/graph/global_registry.h"

#include <stdexcept>
#include <string>

namespace morvalen {

namespace {
// A record's fixed part in the snapshot: id (4), modality (1), metadata length (8).
constexpr std::size_t kRecordFixedBytes = 13;
}  // namespace

// The new id is the current count, so ids run 0, 1, 2 and equal positions in nodes_. The capacity
// check comes first and a refusal appends nothing. removed_ is not extended here; remove does that
// when needed.
std::uint32_t GlobalRegistry::add(Modality modality, std::string_view metadata) {
    if (nodes_.size() >= kMaxNodes) {
        throw std::overflow_error("GlobalRegistry: exceeded maximum node capacity (UINT32_MAX).");
    }
    const auto id = static_cast<std::uint32_t>(nodes_.size());
    nodes_.push_back(NodeData{id, modality, std::string(metadata)});
    return id;
}

// Deleted chunks are returned too, with empty metadata; callers that must skip them have to ask
// for the mark separately.
const NodeData& GlobalRegistry::get_node(std::uint32_t global_id) const {
    if (global_id < nodes_.size()) return nodes_[global_id];
    throw std::out_of_range("GlobalRegistry::get_node \u2014 id " + std::to_string(global_id) +
                            " out of range (size=" + std::to_string(nodes_.size()) + ").");
}

void GlobalRegistry::save(BinaryWriter& out) const {
    out.write_u64(nodes_.size());
    for (const NodeData& node : nodes_) {
        out.write_u32(node.global_id);
        out.write_u8(static_cast<std::uint8_t>(node.modality));
        out.write_string(node.metadata);
    }
}

// Clears and fills in place, so an exception midway leaves a partial registry; a caller that must
// keep the old records has to load into another object.
void GlobalRegistry::load(BinaryReader& in) {
    nodes_.clear();
    const std::uint64_t count = in.read_count(kRecordFixedBytes, "registry record count");
    nodes_.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        NodeData node;
        node.global_id = in.read_u32("registry record id");
        node.modality = static_cast<Modality>(in.read_u8("registry record modality"));
        node.metadata = in.read_string("registry metadata");
        nodes_.push_back(std::move(node));
    }
    // Old marks refer to the replaced records. load_removed therefore has to run after this, both
    // for the reset and because it checks ids against nodes_.
    removed_.clear();
    removed_count_ = 0;
}

// Expects global_id below nodes_.size() and does not check it. The record keeps its place, because
// erasing it would shift every later id.
void GlobalRegistry::remove(std::uint32_t global_id) {
    // removed_ may lag behind nodes_: with 5 records the first removal sizes it to 5, and after
    // one more add, removing id 5 grows it to 6.
    if (removed_.size() < nodes_.size()) removed_.resize(nodes_.size(), 0);
    // A repeated removal must not raise the count, which save_removed writes as the number of ids
    // that follow.
    if (removed_[global_id]) return;
    removed_[global_id] = 1;
    ++removed_count_;
    // Swapping with an empty temporary releases the text's memory, which clear() may keep as
    // capacity.
    std::string().swap(nodes_[global_id].metadata);
}

void GlobalRegistry::save_removed(BinaryWriter& out) const {
    out.write_u64(removed_count_);
    // Walking by position yields the ascending order load_removed demands: with 5 and then 2
    // removed, the output is 2, 2, 5, count first.
    for (std::uint32_t id = 0; id < removed_.size(); ++id) {
        if (removed_[id]) out.write_u32(id);
    }
}

void GlobalRegistry::load_removed(BinaryReader& in) {
    const std::uint64_t count = in.read_count(4, "removed id count");
    // The whole list is read and checked before any mark is set, so a refused list removes
    // nothing.
    std::vector<std::uint32_t> ids(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        ids[i] = in.read_u32("removed ids");
        if (ids[i] >= nodes_.size()) {
            throw std::runtime_error("removed id " + std::to_string(ids[i]) + " is not a registry id");
        }
        // Strictly rising ids also rule out duplicates: 2, 5, 5 is refused at the third.
        if (i > 0 && ids[i] <= ids[i - 1]) throw std::runtime_error("removed ids not in ascending order");
    }
    for (const std::uint32_t id : ids) remove(id);
}

}  // namespace morvalen
