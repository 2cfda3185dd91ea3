// The text of every chunk of a morvalen engine, kept so that it can be read back (the
// keyword index holds only terms), and the snapshot trailer that carries it after the
// sections morvalen_py reads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/binary_io.h"

namespace morvalen {

class ChunkTexts {
public:
    // Trailer magic; the last 8 bytes of a snapshot that carries texts.
    static constexpr char kMagic[8] = {'M', 'V', 'T', 'E', 'X', 'T', 'S', '1'};

    // Appends count texts (texts empty: "" for each) for the next chunks.
    void append(std::span<const std::string_view> texts, std::uint64_t count);
    // Chunk id's text; nullopt when it is not known (a chunk loaded from a snapshot without
    // a text trailer). requires: id < size().
    std::optional<std::string_view> get(std::uint32_t id) const;
    // Chunks covered, known or not.
    std::uint64_t size() const { return unknown_ + ends_.size(); }

    // Forgets the texts of sorted_ids (ascending): they read as "" from then on, and their
    // bytes are freed.
    void erase(std::span<const std::uint32_t> sorted_ids);
    // Forgets every text and covers count chunks whose texts are unknown.
    void reset_unknown(std::uint64_t count);

    // Trailer: u64 count of leading chunks whose text is unknown, u64 n, n u64 end offsets
    // (of the known texts, in their bytes), the bytes (length = last end), u64 length of
    // all of this before it, the magic.
    void save(BinaryWriter& out) const;
    // Reads the trailer at the end of data[0, size) when the last 8 bytes are the magic:
    // returns the texts and sets prefix to the number of bytes before the trailer; without
    // the magic returns nullopt and prefix = size. Throws std::runtime_error on a damaged
    // trailer (lengths that do not fit, offsets that go back).
    static std::optional<ChunkTexts> read_trailer(const char* data, std::uint64_t size,
                                                  std::uint64_t& prefix);

private:
    std::uint64_t unknown_ = 0;         // leading chunks whose text is not known
    std::string bytes_;                 // the known texts, one after another
    std::vector<std::uint64_t> ends_;   // ends_[i]: end in bytes_ of chunk unknown_ + i
};

}  // namespace morvalen
