#include "core/engine/batch_engine.h"
#include "core/engine/snapshot_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/cpp/test_util.h"

namespace morvalen {
namespace {

std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Rows {
    std::vector<float> vectors;
    std::vector<std::string> texts;
    std::vector<std::string_view> text_views;
    std::vector<std::string> metadata;
    std::vector<std::string_view> metadata_views;
};

Rows make_rows(std::size_t n, std::size_t dim, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal;
    const char* words[] = {"solar", "wind", "roof", "grid", "battery"};
    Rows r;
    for (std::size_t i = 0; i < n * dim; ++i) r.vectors.push_back(normal(rng));
    for (std::size_t i = 0; i < n; ++i) {
        r.texts.push_back(i % 4 == 0 ? "" : std::string(words[rng() % 5]) + " " + words[rng() % 5]);
        r.metadata.push_back("m" + std::to_string(i));
    }
    r.text_views.assign(r.texts.begin(), r.texts.end());
    r.metadata_views.assign(r.metadata.begin(), r.metadata.end());
    return r;
}

std::string tmp_path(const char* name) { return ::testing::TempDir() + name; }

TEST(BatchEngine, OneCallWritesTheSnapshotOfOneIngestPerChunk) {
    const Rows r = make_rows(300, 6, 1);
    const std::vector<Modality> modalities = {Modality::IMAGE};
    MorvalenEngine single(6, 16, 200, 0);
    for (std::size_t i = 0; i < 300; ++i) {
        single.ingest(r.texts[i], std::span<const float>(r.vectors).subspan(i * 6, 6), r.metadata[i], Modality::IMAGE);
    }
    single.ingest("text only", {}, "", Modality::TEXT);
    for (std::size_t threads : {1, 3}) {
        BatchEngine batch(6, 16, 200, NeighbourPolicy::kClosest, false, threads);
        ChunkBatch b{300, r.vectors, r.text_views, r.metadata_views, modalities};
        EXPECT_EQ(batch.add(b), 0u);
        const std::vector<std::string_view> one_text = {"text only"};
        EXPECT_EQ(batch.add(ChunkBatch{1, {}, one_text, {}, {}}), 300u);
        batch.save(tmp_path("batch.snap"));
        single.save_to_file(tmp_path("single.snap"));
        // The same bytes, then the settings section.
        const std::string batch_bytes = file_bytes(tmp_path("batch.snap"));
        const std::string single_bytes = file_bytes(tmp_path("single.snap"));
        EXPECT_EQ(batch_bytes.size(), single_bytes.size() + kSettingsBytes) << threads;
        EXPECT_EQ(batch_bytes.substr(0, single_bytes.size()), single_bytes) << threads;
    }
}

TEST(BatchEngine, RefusedBatchesChangeNothing) {
    const Rows r = make_rows(20, 4, 2);
    BatchEngine e(4, 8, 40, NeighbourPolicy::kDiverse, true, 2);
    e.add(ChunkBatch{20, r.vectors, r.text_views, r.metadata_views, {}});
    e.save(tmp_path("before.snap"));
    const std::string before = file_bytes(tmp_path("before.snap"));

    std::vector<float> nan_rows(r.vectors.begin(), r.vectors.begin() + 12);
    nan_rows[9] = std::numeric_limits<float>::quiet_NaN();  // row 2, column 1
    try {
        e.add(ChunkBatch{3, nan_rows, {}, {}, {}});
        FAIL() << "a NaN was accepted";
    } catch (const std::invalid_argument& ex) {
        EXPECT_NE(std::string(ex.what()).find("row 2, column 1"), std::string::npos) << ex.what();
    }
    EXPECT_THROW(e.add(ChunkBatch{2, r.vectors, {}, {}, {}}), std::invalid_argument);        // 80 values, not 8
    EXPECT_THROW(e.add(ChunkBatch{3, {}, r.text_views, {}, {}}), std::invalid_argument);     // 20 texts for 3
    const std::vector<std::uint32_t> s = {0, 1}, t = {1, 20};
    const std::vector<EdgeType> one = {EdgeType::EXPLAINS};
    EXPECT_THROW(e.add_edges(s, t, one), std::out_of_range);
    e.save(tmp_path("after.snap"));
    EXPECT_EQ(file_bytes(tmp_path("after.snap")), before);
}

TEST(BatchEngine, DefaultWeightsGiveTheFixedFusionAndBadWeightsAreRefused) {
    const Rows r = make_rows(200, 5, 3);
    MorvalenEngine single(5, 16, 200, 0);
    for (std::size_t i = 0; i < 200; ++i) {
        single.ingest(r.texts[i], std::span<const float>(r.vectors).subspan(i * 5, 5), "", Modality::TEXT);
    }
    for (std::uint32_t i = 0; i + 1 < 200; i += 3) single.add_edge(i, i + 1, EdgeType::RELATES_TO);
    HNSWSearchState state;
    const std::vector<float> q = {0.3f, -1.0f, 0.2f, 0.5f, 0.0f};
    EXPECT_EQ(single.query(q, "solar grid", 10, 50, FusionWeights{}, state), single.query(q, "solar grid", 10, 50));
    EXPECT_EQ(single.query({}, "wind", 5, 50, FusionWeights{}, state), single.query({}, "wind", 5, 50));
    for (FusionWeights w : {FusionWeights{-1, 1, 1, 60}, FusionWeights{1, 1, 1, std::nanf("")},
                            FusionWeights{1, std::numeric_limits<float>::infinity(), 1, 60}}) {
        EXPECT_THROW(single.query(q, "solar", 5, 50, w, state), std::invalid_argument);
    }
}

}  // namespace
}  // namespace morvalen
