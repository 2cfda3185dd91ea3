#include "core/base/atomic_file_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "core/engine/engine.h"

// Every umask() call made by this program, the core included, passes through here: the
// executable's definition takes precedence over the C library's.
namespace {
std::atomic<int> umask_calls{0};
}
extern "C" mode_t umask(mode_t mask) {
    ++umask_calls;
    return static_cast<mode_t>(syscall(SYS_umask, mask));
}

namespace morvalen {
namespace {

namespace fs = std::filesystem;

class AtomicFileWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "morvalen-writer-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    std::set<std::string> names() const {
        std::set<std::string> out;
        for (const auto& entry : fs::directory_iterator(dir_)) out.insert(entry.path().filename());
        return out;
    }

    static void write_file(const std::string& p, const std::string& bytes) {
        std::ofstream(p, std::ios::binary) << bytes;
    }
    static std::string read_file(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static ino_t inode_of(const std::string& p) {
        struct stat st {};
        EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
        return st.st_ino;
    }
    static mode_t mode_of(const std::string& p) {
        struct stat st {};
        EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    }

    // The one temporary file beside name, which open() created.
    std::string temp_beside(const std::string& name) const {
        std::string found;
        for (const auto& n : names()) {
            if (n.rfind("." + name + ".tmp-", 0) == 0) {
                EXPECT_TRUE(found.empty()) << "two temporary files";
                found = n;
            }
        }
        EXPECT_FALSE(found.empty()) << "no temporary file";
        return path(found);
    }

    static void save(const std::string& p, const std::string& bytes) {
        AtomicFileWriter w;
        ASSERT_TRUE(w.open(p)) << p;
        w.stream().write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        w.commit();
    }

    fs::path dir_;
};

TEST_F(AtomicFileWriterTest, RegularFilesAreReplacedByRenameWithTheirModes) {
    // Existing files end up on a new inode (never written in place, so a failure cannot tear
    // them), keep their mode, and stay reachable through their links. A new file gets 0666
    // less the umask.
    write_file(path("old.snap"), "old bytes");
    chmod(path("old.snap").c_str(), 0604);
    fs::create_symlink("old.snap", path("link.snap"));
    const std::string long_name(250, 'n');  // no room to add a suffix within NAME_MAX
    write_file(path(long_name), "old");
    const ino_t old_inodes[] = {inode_of(path("old.snap")), inode_of(path(long_name))};

    const mode_t old_mask = umask(027);
    save(path("link.snap"), "new bytes, longer than the old");
    save(path("fresh.snap"), "fresh");
    save(path(long_name), std::string(100000, 'x'));  // larger than the writer's buffer
    umask(old_mask);

    EXPECT_NE(inode_of(path("old.snap")), old_inodes[0]);
    EXPECT_NE(inode_of(path(long_name)), old_inodes[1]);
    EXPECT_TRUE(fs::is_symlink(path("link.snap")));
    EXPECT_EQ(read_file(path("old.snap")), "new bytes, longer than the old");
    EXPECT_EQ(mode_of(path("old.snap")), 0604u);
    EXPECT_EQ(read_file(path("fresh.snap")), "fresh");
    EXPECT_EQ(mode_of(path("fresh.snap")), 0640u);
    EXPECT_EQ(read_file(path(long_name)), std::string(100000, 'x'));
    EXPECT_EQ(names(), (std::set<std::string>{"old.snap", "link.snap", "fresh.snap", long_name}));
}

TEST_F(AtomicFileWriterTest, SavingNeverChangesTheProcessUmask) {
    // The umask is process-wide: setting it even for an instant would give files that other
    // threads create at that moment the wrong mode.
    write_file(path("old.snap"), "old");
    umask_calls = 0;
    save(path("old.snap"), "a");
    save(path("new.snap"), "b");
    EXPECT_EQ(umask_calls.load(), 0);
}

TEST_F(AtomicFileWriterTest, AnAbandonedWriteLeavesTheTargetAndNoTemporaryFile) {
    write_file(path("kb.snap"), "old");
    {
        AtomicFileWriter w;
        ASSERT_TRUE(w.open(path("kb.snap")));
        w.stream() << "partial";
        temp_beside("kb.snap");
    }  // no commit, as when the save throws
    EXPECT_EQ(read_file(path("kb.snap")), "old");
    EXPECT_EQ(names(), std::set<std::string>{"kb.snap"});
}

TEST_F(AtomicFileWriterTest, ATemporaryNameReplacedBeforeCommitIsNeitherRenamedNorRemoved) {
    // The bytes go through the descriptor that created the temporary file; whatever the
    // name holds by commit time is not trusted.
    write_file(path("kb.snap"), "old");
    AtomicFileWriter w;
    ASSERT_TRUE(w.open(path("kb.snap")));
    const std::string temp = temp_beside("kb.snap");
    write_file(path("intruder"), "planted");
    ASSERT_EQ(rename(path("intruder").c_str(), temp.c_str()), 0);
    w.stream() << "new";
    try {
        w.commit();
        FAIL() << "commit succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot write snapshot: " + path("kb.snap") +
                                             " (the temporary file was replaced before the rename)");
    }
    EXPECT_EQ(read_file(path("kb.snap")), "old");
    EXPECT_EQ(read_file(temp), "planted");
}

TEST_F(AtomicFileWriterTest, ATargetReplacedByADirectoryBeforeCommitFailsCleanly) {
    write_file(path("kb.snap"), "old");
    {
        AtomicFileWriter w;
        ASSERT_TRUE(w.open(path("kb.snap")));
        w.stream() << "new";
        fs::remove(path("kb.snap"));
        fs::create_directory(path("kb.snap"));
        write_file(path("kb.snap/inside"), "kept");
        try {
            w.commit();
            FAIL() << "commit succeeded";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Cannot write snapshot: " + path("kb.snap") +
                                                 " (rename failed: Is a directory)");
        }
    }
    EXPECT_EQ(read_file(path("kb.snap/inside")), "kept");
    EXPECT_EQ(names(), std::set<std::string>{"kb.snap"});
}

TEST_F(AtomicFileWriterTest, SaveToFileWritesTheSameBytesAsSave) {
    // Large enough that the writer's buffer fills and large blocks bypass it.
    MorvalenEngine e(16, 8, 32, 4000);
    for (int i = 0; i < 4000; ++i) {
        std::vector<float> v(16);
        for (int j = 0; j < 16; ++j) v[j] = static_cast<float>((i * 31 + j * 7) % 97) - 48.0f;
        e.ingest(i % 3 ? "solar wind grid " + std::to_string(i % 50) : "", v, "{\"i\": " + std::to_string(i) + "}",
                 Modality::TEXT);
    }
    std::ostringstream expected;
    {
        BinaryWriter w(expected);
        e.save(w);
    }
    ASSERT_GT(expected.str().size(), 1u << 17);
    e.save_to_file(path("kb.snap"));
    EXPECT_EQ(read_file(path("kb.snap")), expected.str());
}

}  // namespace
}  // namespace morvalen
