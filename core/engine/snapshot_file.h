// Snapshots with a settings section: the engine's sections, then the settings an engine
// needs to continue as it was (graph policy, build mode, analysis rule) and a CRC-32 of the
// whole file. Readers of the plain format stop after the last store section and never see
// it; load_snapshot_file reads both kinds and verifies the checksum when there is one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

#include "core/engine/engine.h"
#include "core/lexical/analysis.h"
#include "core/vector/neighbour_policy.h"

namespace morvalen {

struct SnapshotSettings {
    NeighbourPolicy graph = NeighbourPolicy::kClosest;
    bool parallel_build = false;
    Analysis analysis = Analysis::kAscii;
};

// A file whose bytes are not a whole, undamaged snapshot: checksum mismatch, bytes after
// the last section, a section truncated or inconsistent, a magic or version not ours.
class SnapshotDamaged : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Extra bytes between the graph section and the settings section (the package's text
// trailer): a writer appends them; a reader is given the bytes before the settings section
// and returns how many of them are the engine's sections (throwing std::runtime_error, with
// nothing changed, when the extra bytes are damaged).
using TrailerWriter = std::function<void(BinaryWriter&)>;
using TrailerReader = std::function<std::uint64_t(const char* data, std::uint64_t size)>;

// settings := tag fields length:u32 checksum:u32, after the graph section (and the trailer).
inline constexpr char kSettingsTag[8] = {'M', 'V', 'S', 'E', 'T', 'T', 'N', 'G'};
inline constexpr std::uint32_t kSettingsBytes = 8 + 3 + 4 + 4;  // tag to checksum

// Writes engine's snapshot, the trailer (when given), the settings section and the checksum
// to out.
void write_snapshot(const MorvalenEngine& engine, const SnapshotSettings& settings, std::ostream& out,
                    const TrailerWriter& trailer = nullptr);
// The same into a file, replaced atomically (AtomicFileWriter). Throws FileError when path
// cannot be opened for writing, std::runtime_error when a write fails.
void save_snapshot_file(const MorvalenEngine& engine, const SnapshotSettings& settings,
                        const std::string& path, const TrailerWriter& trailer = nullptr);

// Reads a snapshot of either kind from bytes into engine and returns the settings section's
// values, or nullopt when the file has none (the engine's analysis rule then becomes ASCII,
// the rule of every file written without the section). The engine is replaced only when
// all of the file was read and checked; every refusal throws SnapshotDamaged naming what
// is wrong, and leaves the engine (and its rule) as it was. trailer, when given, splits the
// extra bytes off before the sections are read.
std::optional<SnapshotSettings> read_snapshot(MorvalenEngine& engine, const void* data, std::size_t size,
                                              const TrailerReader& trailer = nullptr);
// The same from a file: FileError when it cannot be opened or read, SnapshotDamaged (with
// the path in its message) when its bytes are refused.
std::optional<SnapshotSettings> load_snapshot_file(MorvalenEngine& engine, const std::string& path,
                                                   const TrailerReader& trailer = nullptr);

}  // namespace morvalen
