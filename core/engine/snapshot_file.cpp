// Writing and reading the settings section and the checksum around the engine's sections.
#include "core/engine/snapshot_file.h"

#include <cerrno>
#include <cstring>
#include <cstdio>

#include "core/base/atomic_file_writer.h"
#include "core/base/binary_io.h"
#include "core/base/crc32.h"
#include "core/base/file_error.h"
#include "core/base/mapped_file.h"

namespace morvalen {

namespace {

// Assembles four bytes, lowest first, so p may have any alignment: 17 00 00 00 in hex reads as 23,
// the value of kSettingsBytes.
std::uint32_t u32_at(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Pads to eight digits, so 26 becomes 0x0000001a; the ten characters and the terminator fit in
// text.
std::string hex(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", v);
    return text;
}

// The settings section at the end of data, or nullopt when the last bytes are not one.
// Throws SnapshotDamaged when they are one but the checksum or a value is wrong.
std::optional<SnapshotSettings> settings_at_end(const unsigned char* data, std::size_t size) {
    // The section is 8 tag + 3 field + 4 length + 4 checksum = 23 bytes, so a file needs at least
    // 8 + 4 + 8 + 23 = 43. Checking this first keeps the subtraction below from pointing before
    // data.
    if (size < sizeof kSnapshotMagic + 4 + 8 + kSettingsBytes) return std::nullopt;
    const unsigned char* section = data + size - kSettingsBytes;
    // Tag and length must both match. Otherwise the bytes count as a file without settings, and
    // read_snapshot leaves them in the body, where the engine's load refuses whatever follows its
    // last section.
    if (std::memcmp(section, kSettingsTag, sizeof kSettingsTag) != 0 ||
        u32_at(data + size - 8) != kSettingsBytes) {
        return std::nullopt;
    }
    const std::uint32_t stored = u32_at(data + size - 4);
    // Covers everything from the magic to the length field, the same bytes write_snapshot sends
    // through its summing stream; the last four hold the checksum itself.
    const std::uint32_t computed = crc32(0, data, size - 4);
    if (stored != computed) {
        throw SnapshotDamaged("checksum mismatch (stored " + hex(stored) + ", computed " + hex(computed) + ")");
    }
    const unsigned char* fields = section + sizeof kSettingsTag;
    // The checksum already matched, so a value above 1 was written that way; it is refused rather
    // than mapped to one of the two known choices.
    if (fields[0] > 1 || fields[1] > 1 || fields[2] > 1) {
        throw SnapshotDamaged("unknown value in the settings section (graph " + std::to_string(fields[0]) +
                              ", build " + std::to_string(fields[1]) + ", analysis " + std::to_string(fields[2]) + ")");
    }
    SnapshotSettings s;
    s.graph = fields[0] == 1 ? NeighbourPolicy::kDiverse : NeighbourPolicy::kClosest;
    s.parallel_build = fields[1] == 1;
    s.analysis = fields[2] == 1 ? Analysis::kUnicode : Analysis::kAscii;
    return s;
}

// The engine's message without the name of the call that raised it.
std::string reason_of(const std::runtime_error& e) {
    // Must match the start of the engine's messages byte for byte, dash included; a message that
    // differs or is shorter passes through unchanged.
    static const std::string prefix = "MorvalenEngine::load \u2014 ";
    const std::string what = e.what();
    return what.compare(0, prefix.size(), prefix) == 0 ? what.substr(prefix.size()) : what;
}

}  // namespace

void write_snapshot(const MorvalenEngine& engine, const SnapshotSettings& settings, std::ostream& out,
                    const TrailerWriter& trailer) {
    Crc32Streambuf summed(out.rdbuf());
    std::ostream summed_out(&summed);
    {
        BinaryWriter w(summed_out);
        engine.save(w);
        // Goes through the summing stream, so the checksum covers the trailer as well.
        if (trailer) trailer(w);
        w.write_raw(kSettingsTag, sizeof kSettingsTag);
        w.write_u8(settings.graph == NeighbourPolicy::kDiverse ? 1 : 0);
        w.write_u8(settings.parallel_build ? 1 : 0);
        w.write_u8(settings.analysis == Analysis::kUnicode ? 1 : 0);
        w.write_u32(kSettingsBytes);
    }
    // summed_out keeps its own error state, so a failed write there would not show on out unless
    // carried over.
    if (!summed_out) out.setstate(std::ios::badbit);
    // Writes to out directly, since the checksum cannot be part of the bytes it sums.
    BinaryWriter w(out);
    w.write_u32(summed.crc());
}

void save_snapshot_file(const MorvalenEngine& engine, const SnapshotSettings& settings,
                        const std::string& path, const TrailerWriter& trailer) {
    AtomicFileWriter file;
    // Cleared so that an error left by an earlier call is not reported as the reason; EIO stands
    // in when open fails without setting errno.
    errno = 0;
    if (!file.open(path)) {
        const int err = errno != 0 ? errno : EIO;
        throw FileError(err, path, "cannot open the snapshot for writing");
    }
    write_snapshot(engine, settings, file.stream(), trailer);
    // Reached only when write_snapshot returned, so an exception while writing never puts a
    // partial snapshot in place.
    file.commit();
}

std::optional<SnapshotSettings> read_snapshot(MorvalenEngine& engine, const void* data, std::size_t size,
                                              const TrailerReader& trailer) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (size < sizeof kSnapshotMagic || std::memcmp(bytes, kSnapshotMagic, sizeof kSnapshotMagic) != 0) {
        throw SnapshotDamaged("not a snapshot (bad magic header)");
    }
    const std::optional<SnapshotSettings> settings = settings_at_end(bytes, size);
    // From here body counts the bytes still to be parsed: a 1000-byte file with settings leaves
    // 977, and the trailer reader may lower that further.
    std::size_t body = settings ? size - kSettingsBytes : size;
    if (trailer) {
        try {
            body = trailer(reinterpret_cast<const char*>(bytes), body);
        } catch (const std::runtime_error& e) {
            throw SnapshotDamaged(e.what());
        }
    }
    // The rule is switched before the load because load keeps the engine's current rule and does
    // not read it from the sections. The trailer was split off earlier, so its refusal has no rule
    // to restore.
    const Analysis before = engine.analysis();
    engine.set_analysis(settings ? settings->analysis : Analysis::kAscii);
    try {
        BinaryReader in(bytes, body);
        // The first flag refuses bytes left after the last section, the second accepts snapshots
        // that record deletions.
        engine.load(in, true, true);
    } catch (const std::runtime_error& e) {
        engine.set_analysis(before);
        throw SnapshotDamaged(reason_of(e));
    }
    return settings;
}

std::optional<SnapshotSettings> load_snapshot_file(MorvalenEngine& engine, const std::string& path,
                                                   const TrailerReader& trailer) {
    MappedFile file;
    errno = 0;
    if (!file.open(path)) {
        const int err = errno != 0 ? errno : EIO;
        throw FileError(err, path, "cannot open the snapshot for reading");
    }
    try {
        return read_snapshot(engine, file.data(), file.size(), trailer);
    } catch (const SnapshotDamaged& e) {
        // read_snapshot sees bytes without a name, so the path is added here, where it is known.
        throw SnapshotDamaged("damaged snapshot '" + path + "': " + e.what());
    }
}

}  // namespace morvalen
