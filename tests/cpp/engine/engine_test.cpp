#include "core/engine/engine.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

namespace morvalen {
namespace {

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
        ASSERT_EQ(snapshot_of(e), before) << n;
    }
    load_snapshot(e, good);
    EXPECT_EQ(e.dim(), 3u);
    EXPECT_EQ(snapshot_of(e), good);
}

}  // namespace
}  // namespace morvalen
