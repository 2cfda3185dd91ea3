/*
 * Drives a whole MorvalenEngine through ingest, edges, deletion, save and load, and mostly judges
 * the outcome by comparing complete snapshots as byte strings. Two engines count as equal when
 * snapshot_of gives the same bytes, so a change in any saved store shows without a getter for it.
 * State that is not saved, such as the level generator's position, needs a test that ingests again
 * after the load.
 */
#include "core/engine/engine.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "core/engine/checks.h"

namespace morvalen {
namespace {

// The inner scope destroys the writer before the stream is read, so whatever its destructor still
// does is done by then.
std::string snapshot_of(const MorvalenEngine& e) {
    std::ostringstream out;
    {
        BinaryWriter w(out);
        e.save(w);
    }
    return out.str();
}

void load_snapshot(MorvalenEngine& e, const std::string& bytes) {
    BinaryReader r(bytes.data(), bytes.size());
    e.load(r);
}

std::vector<float> vec2(float x, float y) { return {x, y}; }

TEST(MorvalenEngine, FusionConstantsAreTheFloatTerms) {
    EXPECT_EQ(kGraphTerm, 1.0f / (0.0f + 61.0f) / 2.0f);
    EXPECT_EQ(1.0f / (61.0f + 61.0f), kGraphTerm);  // rank 62 ties with a neighbour
}

// A load replaces the stored chunks but not the generator. Both engines end with 14 chunks from
// the same bytes plus one ingest, and differ only in how many draws they had made before: none for
// fresh, 13 for continued.
TEST(MorvalenEngine, LevelsAfterALoadContinueTheReceivingEnginesSequence) {
    // With M 16 the 14th insertion of a fresh generator draws level 1 (the first 13 draw 0).
    MorvalenEngine source(2, 16, 50, 16);
    for (int i = 0; i < 13; ++i) source.ingest("", vec2(1.0f, static_cast<float>(i)), "", Modality::TEXT);
    const std::string bytes = snapshot_of(source);

    MorvalenEngine fresh(2, 16, 50, 16);
    load_snapshot(fresh, bytes);
    fresh.ingest("", vec2(-1.0f, 0.0f), "", Modality::TEXT);  // draw 1 of fresh's own sequence

    MorvalenEngine continued(2, 16, 50, 16);
    for (int i = 0; i < 13; ++i) continued.ingest("", vec2(0.0f, 1.0f), "", Modality::TEXT);
    load_snapshot(continued, bytes);
    continued.ingest("", vec2(-1.0f, 0.0f), "", Modality::TEXT);  // draw 14: level 1

    // Valid only while every chunk has empty metadata, which makes a registry record 13 bytes: 4
    // for the id, 1 for the modality, 8 for the length. With 14 chunks the read is at 28 + 14 * 13
    // + 48 = 258. Two low bytes are enough for the levels 0 and 1 expected here.
    auto max_level_of = [](const MorvalenEngine& e) {
        const std::string s = snapshot_of(e);
        // The vector index's max_level sits after the header, registry and 48 parameter bytes.
        std::size_t pos = 28;
        for (std::uint64_t i = 0; i < e.size(); ++i) pos += 13;  // empty metadata records
        pos += 48;
        return static_cast<std::int32_t>(static_cast<unsigned char>(s[pos]) |
                                         (static_cast<unsigned char>(s[pos + 1]) << 8));
    };
    EXPECT_EQ(max_level_of(fresh), 0);
    EXPECT_EQ(max_level_of(continued), 1);
}

// The file has dimension 3 and the engine 2, so even a header applied too early would show in the
// snapshot. Every proper prefix is tried, from the empty one to one byte short.
TEST(MorvalenEngine, AFailedLoadLeavesEveryStoreAsItWas) {
    MorvalenEngine e(2, 4, 20, 8);
    e.ingest("solar roof", vec2(1, 0), "m0", Modality::TEXT);
    e.ingest("wind", vec2(0, 1), "m1", Modality::IMAGE);
    e.add_edge(0, 1, EdgeType::EXPLAINS);
    const std::string before = snapshot_of(e);

    MorvalenEngine other(3, 4, 20, 8);
    other.ingest("other text", std::vector<float>{1, 2, 3}, "", Modality::TEXT);
    other.add_edge(0, 0, EdgeType::RELATES_TO);
    const std::string good = snapshot_of(other);
    for (std::size_t n = 0; n < good.size(); ++n) {
        EXPECT_THROW(load_snapshot(e, good.substr(0, n)), std::runtime_error) << n;
        // ASSERT ends the test at the first change, since later rounds would start from an engine
        // already altered.
        ASSERT_EQ(snapshot_of(e), before) << n;
    }
    load_snapshot(e, good);
    EXPECT_EQ(e.dim(), 3u);
    EXPECT_EQ(snapshot_of(e), good);
}


// A deleted chunk leaves every store; the engine's snapshot then has version 2 and the removal
// section, which only a reader that knows deletions accepts (a plain load refuses it as an
// unsupported version), and which restores the deletions; a bad id changes nothing.
TEST(MorvalenEngine, DeletedChunksLeaveEveryStoreAndTheirSnapshotNeedsADeletionReader) {
    MorvalenEngine e(2, 4, 20, 0);
    e.ingest("solar roof", vec2(1.0f, 0.0f), "a", Modality::TEXT);
    e.ingest("solar grid", vec2(0.9f, 0.1f), "b", Modality::TEXT);
    e.ingest("wind", vec2(0.0f, 1.0f), "c", Modality::IMAGE);
    e.add_edge(0, 1, EdgeType::RELATES_TO);
    e.add_edge(2, 1, EdgeType::EXPLAINS);
    e.add_edge(1, 2, EdgeType::EXPLAINS);
    const std::string before = snapshot_of(e);

    // Id 0 is valid and comes first, so a delete that worked through the list before checking it
    // would lose chunk 0 here.
    const std::vector<std::uint32_t> bad{0, 3};
    EXPECT_THROW(e.delete_chunks(bad), std::out_of_range);
    const std::vector<std::uint32_t> twice{2, 2};
    EXPECT_THROW(e.delete_chunks(twice), std::invalid_argument);
    EXPECT_EQ(snapshot_of(e), before);

    const std::vector<std::uint32_t> gone{1};
    e.delete_chunks(gone);
    EXPECT_THROW(e.delete_chunks(gone), ChunkDeleted);
    EXPECT_TRUE(e.deleted(1));
    EXPECT_EQ(e.deleted_count(), 1u);
    EXPECT_EQ(e.size(), 3u);
    // All three edges touch chunk 1, as source or target, so none is left. The size stays 3
    // because a deleted chunk keeps its id.
    EXPECT_EQ(e.edge_count(), 0u);
    EXPECT_EQ(e.get_node(1).metadata, "");
    // The expected score is taken from the same search, so this fixes only which chunks match:
    // chunk 0 alone, though chunk 1 also held "solar".
    EXPECT_EQ(e.search_text("solar", 10), (std::vector<ScoredHit>{{0, e.search_text("solar", 10)[0].second}}));
    const auto hits = e.query(vec2(1.0f, 0.0f), "solar grid", 10, 10);
    for (const auto& h : hits) EXPECT_NE(h.first, 1u);

    const std::string bytes = snapshot_of(e);
    // Byte 8 is the low byte of the version, right after the eight magic bytes.
    EXPECT_EQ(bytes[8], 2);
    MorvalenEngine plain(2, 4, 20, 0);
    try {
        load_snapshot(plain, bytes);
        FAIL() << "a file with deletions loaded as a plain snapshot";
    } catch (const std::runtime_error& err) {
        EXPECT_STREQ(err.what(), "MorvalenEngine::load \u2014 unsupported file version 2");
    }
    EXPECT_EQ(plain.size(), 0u);
    MorvalenEngine reader(2, 4, 20, 0);
    BinaryReader in(bytes.data(), bytes.size());
    reader.load(in, true, true);
    EXPECT_TRUE(reader.deleted(1));
    EXPECT_FALSE(reader.deleted(2));
    EXPECT_EQ(snapshot_of(reader), bytes);
}

}  // namespace
}  // namespace morvalen
