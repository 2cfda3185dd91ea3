/*
 * Checks the snapshot with a settings section behind it, first in memory through write_snapshot
 * and read_snapshot, then through real files. The section sits after an unchanged plain snapshot
 * and ends in a checksum over everything before it, so damage anywhere in the file is caught. A
 * load either takes over the whole file or throws and leaves the target engine as it was, its
 * analysis rule included. Problems with the bytes arrive as SnapshotDamaged, problems with the
 * path as FileError with an errno.
 */
#include "core/engine/snapshot_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <sstream>

#include "core/base/crc32.h"
#include "core/base/file_error.h"
#include "tests/cpp/test_util.h"

namespace morvalen {
namespace {

// The three chunks cover accented Latin text with a sharp s, Japanese text, and a chunk with no
// vector. The rule is set before the first ingest, so every text is indexed under it.
MorvalenEngine small_engine(Analysis analysis) {
    MorvalenEngine e(2, 4, 20, 0);
    e.set_analysis(analysis);
    e.ingest("Café crème, Straße", std::vector<float>{1.0f, 0.0f}, "{}", Modality::TEXT);
    e.ingest("東京都の天気", std::vector<float>{0.0f, 1.0f}, "", Modality::IMAGE);
    e.ingest("plain words", {}, "", Modality::TEXT);
    e.add_edge(0, 1, EdgeType::EXPLAINS);
    return e;
}

std::string written(const MorvalenEngine& e, const SnapshotSettings& s) {
    std::ostringstream out;
    write_snapshot(e, s, out);
    return out.str();
}

TEST(SnapshotFile, TheSectionFollowsThePlainSnapshotAndRestoresTheSettings) {
    const MorvalenEngine source = small_engine(Analysis::kUnicode);
    const SnapshotSettings settings{NeighbourPolicy::kDiverse, true, Analysis::kUnicode};
    const std::string bytes = written(source, settings);
    const std::string plain = test::saved_bytes(source);
    ASSERT_EQ(bytes.size(), plain.size() + kSettingsBytes);
    EXPECT_EQ(bytes.substr(0, plain.size()), plain);
    EXPECT_EQ(bytes.substr(plain.size(), 8 + 3 + 4), std::string("MVSETTNG") + test::u8(1) + test::u8(1) +
                                                         test::u8(1) + test::le_u32(kSettingsBytes));
    // The checksum covers the plain snapshot as well as the section's own leading bytes, so the
    // section cannot be moved behind another snapshot unchanged.
    EXPECT_EQ(bytes.substr(bytes.size() - 4), test::le_u32(crc32(0, bytes.data(), bytes.size() - 4)));

    // Built with other parameters than the source, so that equal bytes after the load prove they
    // came from the file.
    MorvalenEngine loaded(1, 2, 0, 0);
    const auto found = read_snapshot(loaded, bytes.data(), bytes.size());
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->graph, NeighbourPolicy::kDiverse);
    EXPECT_TRUE(found->parallel_build);
    EXPECT_EQ(found->analysis, Analysis::kUnicode);
    EXPECT_EQ(loaded.analysis(), Analysis::kUnicode);
    EXPECT_EQ(test::saved_bytes(loaded), plain);
    // The upper-case query finds the same hits with the same scores as the lower-case one, which
    // needs both the restored rule and a text index rebuilt under it.
    EXPECT_EQ(loaded.search_text("CAFÉ", 0), source.search_text("café", 0));
    EXPECT_EQ(loaded.search_text("東京", 0).size(), 1u);

    // The plain reader stops before the section, as it always stopped after the graph.
    MorvalenEngine plain_reader(1, 2, 0, 0);
    BinaryReader in(bytes.data(), bytes.size());
    plain_reader.load(in);
    EXPECT_EQ(in.remaining(), kSettingsBytes);
}

TEST(SnapshotFile, AFileWithoutTheSectionLoadsWithTheAsciiRule) {
    const std::string plain = test::saved_bytes(small_engine(Analysis::kAscii));
    MorvalenEngine loaded(1, 2, 0, 0);
    // Starts from the other rule on purpose: a missing section means kAscii, not "keep what the
    // engine has".
    loaded.set_analysis(Analysis::kUnicode);
    EXPECT_FALSE(read_snapshot(loaded, plain.data(), plain.size()).has_value());
    EXPECT_EQ(loaded.analysis(), Analysis::kAscii);
    EXPECT_EQ(test::saved_bytes(loaded), plain);
}

// Covers a flipped byte at every position, cuts at every seventh length and one byte short, and
// extra bytes of several kinds. A cut exactly in front of the settings section would leave a plain
// snapshot, which is a valid form, so changed texts or another step must not land on that length.
TEST(SnapshotFile, EveryDamageIsRefusedAndChangesNothing) {
    const std::string bytes = written(small_engine(Analysis::kUnicode), SnapshotSettings{});
    const std::string plain = test::saved_bytes(small_engine(Analysis::kAscii));
    std::vector<std::string> damaged;
    for (std::size_t at = 0; at < bytes.size(); ++at) damaged.push_back(test::flip_byte(bytes, at));
    for (std::size_t n = 0; n < bytes.size(); n += 7) damaged.push_back(bytes.substr(0, n));
    damaged.push_back(bytes.substr(0, bytes.size() - 1));
    damaged.push_back(bytes + "x");
    // A second copy of the section is refused too, although the copy itself is intact.
    damaged.push_back(bytes + bytes.substr(bytes.size() - kSettingsBytes));
    damaged.push_back(plain + "garbage after the last section");
    for (std::size_t i = 0; i < damaged.size(); ++i) {
        // A new target for each case, so that one failed load cannot hide or cause the failure of
        // the next.
        MorvalenEngine target = small_engine(Analysis::kAscii);
        EXPECT_THROW(read_snapshot(target, damaged[i].data(), damaged[i].size()), SnapshotDamaged) << "case " << i;
        EXPECT_EQ(test::saved_bytes(target), plain) << "case " << i;
        EXPECT_EQ(target.analysis(), Analysis::kAscii) << "case " << i;
    }
}

TEST(SnapshotFile, MessagesNameTheDamage) {
    const std::string bytes = written(small_engine(Analysis::kAscii), SnapshotSettings{});
    const std::string plain = test::saved_bytes(small_engine(Analysis::kAscii));
    MorvalenEngine target(1, 2, 0, 0);
    // Catches SnapshotDamaged alone; an exception of another type escapes and fails the test.
    auto message = [&](const std::string& b) {
        try {
            read_snapshot(target, b.data(), b.size());
        } catch (const SnapshotDamaged& e) {
            return std::string(e.what());
        }
        return std::string("no exception");
    };
    EXPECT_EQ(message(test::flip_byte(bytes, 30)).substr(0, 18), "checksum mismatch ");
    EXPECT_EQ(message(plain + "abc"), "3 unexpected bytes after the last section");
    EXPECT_EQ(message("MORVALEX"), "not a snapshot (bad magic header)");
    // 30 bytes hold the 20-byte header, the 8-byte registry count and 2 bytes of the first
    // record's id, so the cut falls inside a record. With no settings section to check, the parser
    // itself reports it.
    EXPECT_EQ(message(plain.substr(0, 30)).substr(0, 13), "truncated in ");
}

TEST(SnapshotFile, FileProblemsCarryTheirErrno) {
    const auto dir = std::filesystem::temp_directory_path() / "morvalen_snapshot_file_test";
    // Clears what an aborted earlier run may have left under this fixed name.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const MorvalenEngine e = small_engine(Analysis::kAscii);
    MorvalenEngine target(1, 2, 0, 0);
    // A save does not create missing parent directories, and a directory given as the file is told
    // apart from an absent path in both directions.
    const struct {
        std::function<void()> call;
        int error;
    } cases[] = {
        {[&] { save_snapshot_file(e, {}, (dir / "missing" / "s.bin").string()); }, ENOENT},
        {[&] { save_snapshot_file(e, {}, dir.string()); }, EISDIR},
        {[&] { load_snapshot_file(target, (dir / "absent.bin").string()); }, ENOENT},
        {[&] { load_snapshot_file(target, dir.string()); }, EISDIR},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << "no exception";
        } catch (const FileError& err) {
            EXPECT_EQ(err.error_code(), c.error) << err.what();
        }
    }
    save_snapshot_file(e, {}, (dir / "s.bin").string());
    // The target has been through two failed loads by now and must still accept a good file.
    EXPECT_FALSE(load_snapshot_file(target, (dir / "s.bin").string())->parallel_build);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace morvalen
