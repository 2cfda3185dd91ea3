// The chunk text store and its snapshot trailer (see chunk_texts.h).
#include "core/engine/chunk_texts.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace morvalen {

// Every chunk gets an end offset, even with an empty text, so that offset i always belongs to
// chunk unknown_ + i. Texts "ab", "" and "c" in an empty store give the ends 2, 2, 3. A non-empty
// texts must hold at least count entries.
void ChunkTexts::append(std::span<const std::string_view> texts, std::uint64_t count) {
    ends_.reserve(ends_.size() + count);
    for (std::uint64_t i = 0; i < count; ++i) {
        if (!texts.empty()) bytes_.append(texts[i]);
        ends_.push_back(bytes_.size());
    }
}

// With unknown_ 2 and ends {3, 5}, id 3 is entry 1 and reads bytes 3 to 5. The view points into
// bytes_, so it must not be used after the store is changed.
std::optional<std::string_view> ChunkTexts::get(std::uint32_t id) const {
    if (id < unknown_) return std::nullopt;
    const std::uint64_t i = id - unknown_;
    const std::uint64_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(bytes_).substr(begin, ends_[i] - begin);
}

// Merges the ids with the chunks in one pass. They must be ascending and distinct: gone moves on
// only at a match, so a repeated id would stop it and the later ids would keep their texts.
void ChunkTexts::erase(std::span<const std::uint32_t> sorted_ids) {
    // Ids below unknown_ have no bytes or offset here, so they are skipped and go on reading as
    // unknown.
    auto gone = std::lower_bound(sorted_ids.begin(), sorted_ids.end(), unknown_);
    if (gone == sorted_ids.end()) return;
    std::string kept;
    std::uint64_t begin = 0;
    for (std::uint64_t i = 0; i < ends_.size(); ++i) {
        // The old end is read before it is overwritten below, since begin and end refer to the old
        // bytes. Erasing the middle chunk of "abcde" with ends {2, 3, 5} leaves "abde" and {2, 2,
        // 4}.
        const std::uint64_t end = ends_[i];
        if (gone != sorted_ids.end() && *gone == unknown_ + i) {
            ++gone;
        } else {
            kept.append(bytes_, begin, end - begin);
        }
        begin = end;
        ends_[i] = kept.size();
    }
    bytes_ = std::move(kept);
}

void ChunkTexts::reset_unknown(std::uint64_t count) {
    unknown_ = count;
    bytes_.clear();
    ends_.clear();
}

void ChunkTexts::save(BinaryWriter& out) const {
    out.write_u64(unknown_);
    out.write_u64(ends_.size());
    for (const std::uint64_t end : ends_) out.write_u64(end);
    out.write_raw(bytes_.data(), bytes_.size());
    // Counts the two leading numbers, the offsets and the bytes, but not itself or the magic: two
    // texts of 5 bytes together give 16 + 16 + 5 = 37. read_trailer steps back by this length to
    // find the start.
    out.write_u64(16 + 8 * ends_.size() + bytes_.size());
    out.write_raw(kMagic, sizeof kMagic);
}

std::optional<ChunkTexts> ChunkTexts::read_trailer(const char* data, std::uint64_t size,
                                                   std::uint64_t& prefix) {
    prefix = size;
    if (size < 16 || std::memcmp(data + size - 8, kMagic, 8) != 0) return std::nullopt;
    BinaryReader tail(data + size - 16, 8);
    const std::uint64_t length = tail.read_u64("text trailer length");
    // The smallest trailer is its two counts, 16 bytes. The size test above keeps size - 16 from
    // wrapping.
    if (length < 16 || length > size - 16) {
        throw std::runtime_error("text trailer length " + std::to_string(length) + " does not fit the file");
    }
    prefix = size - 16 - length;
    BinaryReader in(data + prefix, length);
    ChunkTexts texts;
    texts.unknown_ = in.read_u64("text trailer unknown count");
    const std::uint64_t n = in.read_count(8, "text trailer count");
    if (texts.unknown_ > std::numeric_limits<std::uint32_t>::max()) {
        throw std::runtime_error("text trailer counts " + std::to_string(texts.unknown_) + " unknown texts");
    }
    texts.ends_.resize(n);
    std::uint64_t previous = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        texts.ends_[i] = in.read_u64("text trailer offsets");
        // get subtracts neighbouring offsets, so a falling one would wrap to a huge length. Equal
        // offsets are fine: they are empty texts.
        if (texts.ends_[i] < previous) {
            throw std::runtime_error("text trailer offsets go back at chunk " + std::to_string(i));
        }
        previous = texts.ends_[i];
    }
    // Tested before the resize, so a damaged last offset cannot ask for more memory than the
    // trailer has bytes. With no offsets, no bytes may follow.
    if (in.remaining() != previous) {
        throw std::runtime_error("text trailer holds " + std::to_string(in.remaining()) + " text bytes, its offsets " +
                                 std::to_string(previous));
    }
    texts.bytes_.resize(previous);
    in.read_raw(texts.bytes_.data(), previous, "text trailer bytes");
    return texts;
}

}  // namespace morvalen
