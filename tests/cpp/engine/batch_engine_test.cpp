/*
 * Drives BatchEngine through whole batches and compares it with MorvalenEngine, which ingests one
 * chunk at a time, or with its own state before a refused call. Rows come from a seeded generator,
 * go in through add and add_edges, and are observed through searches, read-back calls and snapshot
 * bytes saved to the test directory. Ids are handed out in insertion order across batches, and
 * many expected values below depend on that.
 */
#include "core/engine/batch_engine.h"
#include "core/engine/snapshot_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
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

// The views point into the strings of the same object. Moving a Rows keeps them valid because the
// vectors hand over their storage, but a copy's views would still point into the source. A Rows
// must outlive the calls that take its views.
struct Rows {
    std::vector<float> vectors;
    std::vector<std::string> texts;
    std::vector<std::string_view> text_views;
    std::vector<std::string> metadata;
    std::vector<std::string_view> metadata_views;
};

// The same seed gives the same rows within a run, so two engines can be fed identical data. Each
// text with an index divisible by 4 is empty, which mixes chunks without keywords into the batch.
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
    // Views are taken once both string vectors are complete, as a push_back that reallocates would
    // move short strings and leave earlier views dangling.
    r.text_views.assign(r.texts.begin(), r.texts.end());
    r.metadata_views.assign(r.metadata.begin(), r.metadata.end());
    return r;
}

std::string tmp_path(const char* name) { return ::testing::TempDir() + name; }

TEST(BatchEngine, OneCallWritesTheSnapshotOfOneIngestPerChunk) {
    const Rows r = make_rows(300, 6, 1);
    // A single modality stands for all 300 chunks of the batch.
    const std::vector<Modality> modalities = {Modality::IMAGE};
    MorvalenEngine single(6, 16, 200, 0);
    for (std::size_t i = 0; i < 300; ++i) {
        single.ingest(r.texts[i], std::span<const float>(r.vectors).subspan(i * 6, 6), r.metadata[i], Modality::IMAGE);
    }
    single.ingest("text only", {}, "", Modality::TEXT);
    // The snapshot must not depend on how many threads built it.
    for (std::size_t threads : {1, 3}) {
        BatchEngine batch(6, 16, 200, NeighbourPolicy::kClosest, false, threads);
        ChunkBatch b{300, r.vectors, r.text_views, r.metadata_views, modalities};
        // add returns the id of the batch's first chunk, so the next batch starts at 300.
        EXPECT_EQ(batch.add(b), 0u);
        const std::vector<std::string_view> one_text = {"text only"};
        // Vectors, metadata and modality are left out here. Matching the single ingest above means
        // they default to no vector, empty metadata and TEXT.
        EXPECT_EQ(batch.add(ChunkBatch{1, {}, one_text, {}, {}}), 300u);
        batch.save(tmp_path("batch.snap"));
        single.save_to_file(tmp_path("single.snap"));
        // The same sections, then the text trailer and the settings section, which
        // morvalen_py does not read.
        const std::string batch_bytes = file_bytes(tmp_path("batch.snap"));
        const std::string single_bytes = file_bytes(tmp_path("single.snap"));
        ASSERT_GT(batch_bytes.size(), kSettingsBytes) << threads;
        // The file is laid out as sections, text trailer, settings. read_trailer works back from
        // the end it is given, so the settings must be cut off first; it then reports where the
        // sections end.
        const std::size_t before_settings = batch_bytes.size() - kSettingsBytes;
        std::uint64_t sections = 0;
        ASSERT_TRUE(ChunkTexts::read_trailer(batch_bytes.data(), before_settings, sections));
        EXPECT_EQ(batch_bytes.substr(0, sections), single_bytes) << threads;
    }
}

// Each refused call is malformed in a different way, and comparing whole snapshots before and
// after would reveal any part of a batch that had been applied.
TEST(BatchEngine, RefusedBatchesChangeNothing) {
    const Rows r = make_rows(20, 4, 2);
    BatchEngine e(4, 8, 40, NeighbourPolicy::kDiverse, true, 2);
    e.add(ChunkBatch{20, r.vectors, r.text_views, r.metadata_views, {}});
    e.save(tmp_path("before.snap"));
    const std::string before = file_bytes(tmp_path("before.snap"));

    // Twelve values make three rows of 4, so index 9 is 2 * 4 + 1.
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
    // Edge 0 to 1 is valid and 1 to 20 is not, as the ids end at 19. The good edge must not be
    // kept either.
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
    // Links 0 to 1, 3 to 4 and so on up to 198 to 199, so the graph contributes to the fused
    // scores.
    for (std::uint32_t i = 0; i + 1 < 200; i += 3) single.add_edge(i, i + 1, EdgeType::RELATES_TO);
    // One state serves all the weighted queries, so results must not depend on what an earlier
    // search left in it.
    HNSWSearchState state;
    const std::vector<float> q = {0.3f, -1.0f, 0.2f, 0.5f, 0.0f};
    // Ids and scores are compared exactly, so the weighted path has to do the same arithmetic as
    // the fixed one.
    EXPECT_EQ(single.query(q, "solar grid", 10, 50, FusionWeights{}, state), single.query(q, "solar grid", 10, 50));
    EXPECT_EQ(single.query({}, "wind", 5, 50, FusionWeights{}, state), single.query({}, "wind", 5, 50));
    // In turn a negative first value, a NaN in the fourth and an infinite second.
    for (FusionWeights w : {FusionWeights{-1, 1, 1, 60}, FusionWeights{1, 1, 1, std::nanf("")},
                            FusionWeights{1, std::numeric_limits<float>::infinity(), 1, 60}}) {
        EXPECT_THROW(single.query(q, "solar", 5, 50, w, state), std::invalid_argument);
    }
}

// An engine whose chunks are not all vectors (every fifth is text only) and of two
// modalities, with an edge from every chunk to the next: the filter is over global ids and
// must reach the vector index as its elements, the keyword index as ids, and the graph step.
class BatchEngineFiltered : public ::testing::Test {
protected:
    static constexpr std::size_t kDim = 6;
    static constexpr std::size_t kRounds = 60;  // of 4 vector chunks and 1 text-only chunk

    // Round i creates ids 5i to 5i + 3 with vectors and 5i + 4 with text alone, 300 chunks in all.
    // Vector row v therefore belongs to chunk v + v / 4: row 7 is chunk 8. Global ids and vector
    // positions drift apart, which is what exposes a filter applied to the wrong numbering.
    void SetUp() override {
        const Rows r = make_rows(4 * kRounds, kDim, 21);
        const std::vector<std::string_view> words = {"solar grid"};
        for (std::size_t i = 0; i < kRounds; ++i) {
            const std::span<const float> rows = std::span<const float>(r.vectors).subspan(4 * i * kDim, 4 * kDim);
            // Even rounds are images and odd rounds text, so chunks 0 to 3 are images and 5 to 8
            // are not.
            const std::vector<Modality> modality = {i % 2 == 0 ? Modality::IMAGE : Modality::TEXT};
            e_.add(ChunkBatch{4, rows, std::span(r.text_views).subspan(4 * i, 4), {}, modality});
            e_.add(ChunkBatch{1, {}, words, {}, {}});
        }
        std::vector<std::uint32_t> sources, targets;
        for (std::uint32_t id = 0; id + 1 < e_.size(); ++id) {
            sources.push_back(id);
            targets.push_back(id + 1);
        }
        // One type is applied to all 299 edges of the chain.
        const std::vector<EdgeType> type = {EdgeType::RELATES_TO};
        e_.add_edges(sources, targets, type);
        // The queries are the vectors of chunks 0, 1 and 2.
        queries_.assign(r.vectors.begin(), r.vectors.begin() + 3 * kDim);
    }

    // Searches the three queries for k hits.
    std::vector<std::int64_t> search(std::uint64_t k, const ChunkFilter* filter) const {
        // Hits are written row by row, k slots per query, so hit j of query q is at q * k + j.
        // Slots without a hit hold -1.
        std::vector<std::int64_t> ids(3 * k);
        std::vector<float> dist(3 * k);
        e_.search(queries_, k, 50, ids.data(), dist.data(), filter);
        return ids;
    }

    BatchEngine e_{kDim, 8, 60, NeighbourPolicy::kDiverse, false, 2};
    std::vector<float> queries_;
};

TEST_F(BatchEngineFiltered, VectorHitsAreTheExactRankingRestrictedToAllowedIds) {
    const std::uint64_t n = e_.size();
    // Without ids or modalities this filter excludes nothing; it is there to force the scan, which
    // yields the full ranking used as the reference.
    ChunkFilter exact;
    exact.plan = FilterPlan::kScan;
    const std::vector<std::int64_t> everything = search(n, &exact);  // every vector, ranked
    IdFilter odd(n);
    for (std::uint64_t id = 1; id < n; id += 2) odd.allow(id);
    // The plan may change how the hits are found, but both must give the same ids.
    for (const FilterPlan plan : {FilterPlan::kScan, FilterPlan::kAuto}) {
        ChunkFilter filter;
        filter.ids = odd;
        filter.plan = plan;
        const std::uint64_t k = 7;
        const std::vector<std::int64_t> ids = search(k, &filter);
        for (std::size_t row = 0; row < 3; ++row) {
            std::vector<std::int64_t> expected;
            // Walks the full ranking and keeps the first 7 odd ids. The 60 chunks without a vector
            // leave -1 at the end of each row, and these must be skipped before the cast to
            // unsigned.
            for (std::size_t j = 0; j < n && expected.size() < k; ++j) {
                const std::int64_t id = everything[row * n + j];
                if (id >= 0 && odd.allows(static_cast<std::uint64_t>(id))) expected.push_back(id);
            }
            EXPECT_EQ(std::vector<std::int64_t>(ids.begin() + row * k, ids.begin() + (row + 1) * k), expected)
                << "row " << row << " plan " << static_cast<int>(plan);
        }
    }
}

TEST_F(BatchEngineFiltered, FewerAllowedThanKArePaddedAndModalitiesNarrowTheFilter) {
    ChunkFilter filter;
    filter.ids = IdFilter(e_.size());
    for (const std::uint64_t id : {3u, 4u, 7u}) filter.ids->allow(id);  // 4 is text only
    // A chunk has to pass both the id set and the modality list. Of the three allowed ids only 3
    // does so and has a vector, hence one hit and three slots of padding for k = 4.
    filter.modalities = {Modality::IMAGE};  // 3 is an image (round 0), 7 is not (round 1)
    const std::vector<std::int64_t> ids = search(4, &filter);
    for (std::size_t row = 0; row < 3; ++row) {
        EXPECT_EQ(std::vector<std::int64_t>(ids.begin() + row * 4, ids.begin() + (row + 1) * 4),
                  (std::vector<std::int64_t>{3, -1, -1, -1}));
    }
    std::vector<std::int64_t> text_ids(4);
    std::vector<float> scores(4);
    const std::vector<std::string_view> q = {"solar grid"};
    // An empty list means no restriction by modality, so the text-only chunk 4 can be found again.
    filter.modalities.clear();
    e_.search_text(q, 4, text_ids.data(), scores.data(), nullptr, &filter);
    EXPECT_NE(std::find(text_ids.begin(), text_ids.end(), 4), text_ids.end());  // holds both words
    for (const std::int64_t id : text_ids) EXPECT_TRUE(id == -1 || id == 3 || id == 4 || id == 7) << id;
}

TEST_F(BatchEngineFiltered, QueryGraphStepAddsOnlyAllowedNeighbours) {
    const std::uint64_t n = e_.size();
    ChunkFilter even;
    even.ids = IdFilter(n);
    // The chain links every even id to an odd one, so a graph step that ignored the filter would
    // bring odd ids back in.
    for (std::uint64_t id = 0; id < n; id += 2) even.ids->allow(id);
    const std::vector<std::string_view> texts = {"solar", "grid battery", "wind"};
    const auto unfiltered = e_.query(queries_, texts, 3, 20, 50, FusionWeights{});
    const auto filtered = e_.query(queries_, texts, 3, 20, 50, FusionWeights{}, &even);
    bool odd_seen = false;
    for (const auto& row : unfiltered) {
        for (const auto& [id, score] : row) odd_seen |= id % 2 == 1;
    }
    EXPECT_TRUE(odd_seen);  // the filter has something to remove
    for (const auto& row : filtered) {
        // The parity check below would pass trivially on an empty row.
        EXPECT_FALSE(row.empty());
        for (const auto& [id, score] : row) EXPECT_EQ(id % 2, 0u) << id;
    }
}

}  // namespace
}  // namespace morvalen

namespace morvalen {
namespace {

TEST(BatchEngine, ReadsBackTextsVectorsAndEdgesAcrossSaveAndLoad) {
    const Rows r = make_rows(30, 4, 7);
    BatchEngine e(4, 8, 40, NeighbourPolicy::kClosest, false, 2);
    e.add(ChunkBatch{30, r.vectors, r.text_views, r.metadata_views, {}});
    const std::vector<std::string_view> more = {"text only", ""};
    e.add(ChunkBatch{2, {}, more, {}, {}});  // chunks 30 and 31: no vector
    // The edge from 3 to 4 is added twice with the same type, and both copies are kept.
    const std::vector<std::uint32_t> s = {3, 3, 5, 3}, t = {4, 7, 3, 4};
    const std::vector<EdgeType> types = {EdgeType::EXPLAINS, EdgeType::DEPICTS, EdgeType::RELATES_TO, EdgeType::EXPLAINS};
    e.add_edges(s, t, types);

    // Runs on the engine that was filled and again on one loaded from its snapshot, so everything
    // read here must survive saving.
    auto check = [&](const BatchEngine& b) {
        // Unsorted ids with 0 repeated: results must follow the order of the request and answer
        // duplicates separately.
        const std::vector<std::uint32_t> ids = {31, 0, 30, 1, 0};
        const auto texts = b.texts(ids);
        ASSERT_EQ(texts.size(), 5u);
        EXPECT_EQ(*texts[0], "");
        EXPECT_EQ(*texts[1], r.texts[0]);
        EXPECT_EQ(*texts[2], "text only");
        EXPECT_EQ(*texts[3], r.texts[1]);
        std::vector<float> v(5 * 4);
        b.vectors(ids, v.data());
        // Rows 0 and 2 are chunks 31 and 30, which have no vector and come back as NaN.
        for (int j = 0; j < 4; ++j) EXPECT_TRUE(std::isnan(v[j]) && std::isnan(v[8 + j]));
        double norm = 0, dot = 0;  // row 1 is chunk 0's vector, scaled to unit length
        for (int j = 0; j < 4; ++j) {
            norm += double(v[4 + j]) * v[4 + j];
            dot += double(v[4 + j]) * r.vectors[j];
        }
        EXPECT_NEAR(norm, 1.0, 1e-5);
        EXPECT_GT(dot, 0.0);
        // Rows 1 and 4 both asked for chunk 0.
        EXPECT_EQ(std::vector<float>(v.begin() + 4, v.begin() + 8), std::vector<float>(v.begin() + 16, v.end()));
        const std::vector<std::uint32_t> edge_ids = {5, 3, 9};
        const EdgeColumns edges = b.edges(edge_ids);
        // Edges are grouped in the order of the requested sources, and within a source in the
        // order they were added. Chunk 9 has none and adds nothing.
        EXPECT_EQ(edges.sources, (std::vector<std::uint32_t>{5, 3, 3, 3}));
        EXPECT_EQ(edges.targets, (std::vector<std::uint32_t>{3, 4, 7, 4}));
        EXPECT_EQ(edges.types, (std::vector<std::uint8_t>{0, 1, 2, 1}));
        // By source, unchecked: 1000 names no chunk here and has no edges.
        const std::vector<std::uint32_t> sources = {5, 3, 9, 1000};
        const EdgeTargets targets = b.edge_targets(sources);
        // The targets of source i are those from offsets[i] up to offsets[i + 1]: 5 has one, 3 has
        // the next three, and 9 and 1000 have empty ranges.
        EXPECT_EQ(targets.offsets, (std::vector<std::uint64_t>{0, 1, 4, 4, 4}));
        EXPECT_EQ(targets.targets, (std::vector<std::uint32_t>{3, 4, 7, 4}));
        // The filter is indexed by the numeric edge type, where 1 is EXPLAINS.
        EdgeTypeFilter explains{};
        explains[1] = true;
        EdgeTypeFilter all{};
        all.fill(true);
        const EdgeTypeFilter none{};
        // Both EXPLAINS edges from 3 lead to 4, which is reported once.
        EXPECT_EQ(b.expand({3, 5}, &explains), (std::vector<std::uint32_t>{4}));
        // Accepting all types is the same as passing no filter, while a filter that accepts none
        // yields nothing.
        EXPECT_EQ(b.expand({3, 5}, &all), b.expand({3, 5}));
        EXPECT_EQ(b.expand({3, 5}, &none), (std::vector<std::uint32_t>{}));
        // Ids run from 0 to 31, so 32 is the first invalid one; the valid 1 before it does not
        // save the call.
        const std::vector<std::uint32_t> bad = {1, 32};
        EXPECT_THROW(b.texts(bad), std::out_of_range);
        EXPECT_THROW(b.vectors(bad, v.data()), std::out_of_range);
        EXPECT_THROW(b.edges(bad), std::out_of_range);
    };
    check(e);
    e.save(tmp_path("readback.snap"));
    // Built with a different dimension on purpose: load has to take the shape from the snapshot,
    // or the four-value rows in check would not fit.
    BatchEngine back(1, 2, 0, NeighbourPolicy::kClosest, false, 1);
    back.load(tmp_path("readback.snap"));
    check(back);
}

TEST(BatchEngine, SnapshotWithoutTextTrailerLoadsWithUnknownTexts) {
    const Rows r = make_rows(5, 3, 8);
    MorvalenEngine single(3, 8, 40, 0);
    for (std::size_t i = 0; i < 5; ++i) single.ingest(r.texts[i], std::span<const float>(r.vectors).subspan(i * 3, 3), "", Modality::TEXT);
    // MorvalenEngine writes no text trailer, so the texts of these chunks cannot be recovered on
    // load.
    single.save_to_file(tmp_path("plain.snap"));
    BatchEngine e(1, 2, 0, NeighbourPolicy::kClosest, false, 1);
    e.load(tmp_path("plain.snap"));
    const std::vector<std::string_view> more = {"later"};
    e.add(ChunkBatch{1, {}, more, {}, {}});
    const std::vector<std::uint32_t> ids = {0, 4, 5};
    // Chunks 0 and 4 were ingested with empty texts, yet they must read as unknown rather than as
    // an empty string. Chunk 5 was added after the load, so its text is known.
    auto check = [&](const BatchEngine& b) {
        const auto texts = b.texts(ids);
        EXPECT_FALSE(texts[0].has_value());
        EXPECT_FALSE(texts[1].has_value());
        EXPECT_EQ(texts[2].value_or("?"), "later");
    };
    check(e);
    // Saving again now writes a trailer, which must record which texts are unknown and not turn
    // them into empty ones.
    e.save(tmp_path("plain2.snap"));
    BatchEngine back(1, 2, 0, NeighbourPolicy::kClosest, false, 1);
    back.load(tmp_path("plain2.snap"));
    check(back);
}

TEST(BatchEngine, DamagedTextTrailerIsRefusedAndChangesNothing) {
    const Rows r = make_rows(6, 3, 9);
    BatchEngine e(3, 8, 40, NeighbourPolicy::kClosest, false, 1);
    e.add(ChunkBatch{6, r.vectors, r.text_views, {}, {}});
    e.save(tmp_path("texts.snap"));
    // Without the settings section, whose checksum would refuse any change first, so that
    // the trailer's own checks are reached.
    const std::string saved = file_bytes(tmp_path("texts.snap"));
    const std::string good = saved.substr(0, saved.size() - kSettingsBytes);
    std::uint64_t sections = 0;
    ASSERT_TRUE(ChunkTexts::read_trailer(good.data(), good.size(), sections));
    // Overwrites eight bytes of a fresh copy, so each case has exactly one damaged field.
    auto damaged = [&](std::size_t at, std::uint64_t value) {
        std::string bytes = good;
        std::memcpy(bytes.data() + at, &value, 8);
        return bytes;
    };
    // The trailer's length field starts 16 bytes before its end, and its counts start where the
    // sections end.
    const std::size_t length_at = good.size() - 16;
    const std::vector<std::string> cases = {
        damaged(length_at, good.size()),         // length beyond the file
        damaged(length_at, 3),                   // shorter than its own counts
        damaged(sections, 1),                    // one more chunk than the snapshot holds
        damaged(sections + 8, 1u << 30),         // more offsets than bytes
        damaged(sections + 16, 1000),            // first offset beyond the text bytes
    };
    BatchEngine target(3, 8, 40, NeighbourPolicy::kClosest, false, 1);
    const std::vector<std::string_view> one = {"kept"};
    // Gives the target content of its own, so a load that failed halfway would show as a changed
    // size or text. The same engine goes through all the cases.
    target.add(ChunkBatch{1, {}, one, {}, {}});
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before load opens it.
        std::ofstream(tmp_path("bad.snap"), std::ios::binary) << cases[i];
        EXPECT_THROW(target.load(tmp_path("bad.snap")), std::runtime_error) << i;
        EXPECT_EQ(target.size(), 1u) << i;
        const std::vector<std::uint32_t> id0 = {0};
        EXPECT_EQ(target.texts(id0)[0].value_or("?"), "kept") << i;
    }
}

TEST(BatchEngine, SearchPoolsAtLeastKClampsDistancesAndRefusesZeroRows) {
    const Rows r = make_rows(300, 8, 10);
    BatchEngine e(8, 8, 40, NeighbourPolicy::kClosest, false, 2);
    e.add(ChunkBatch{300, r.vectors, {}, {}, {}});
    const std::uint64_t k = 100;
    std::vector<std::int64_t> ids(2 * k);
    std::vector<float> dist(2 * k);
    // Two query rows of 8 values, the vectors of chunks 0 and 1.
    const std::span<const float> two(r.vectors.data(), 16);
    e.search(two, k, 5, ids.data(), dist.data());  // ef 5 < k: the pool is k
    // All 300 chunks have vectors, so both rows must be filled with no -1 padding. A pool of just
    // 5 could not supply 100 hits.
    for (std::size_t j = 0; j < 2 * k; ++j) {
        EXPECT_GE(ids[j], 0) << j;
        EXPECT_GE(dist[j], 0.0f) << j;
    }
    EXPECT_EQ(ids[0], 0);
    // Rounding can push the distance of a vector to itself slightly below zero, so an exact 0
    // relies on the clamp.
    EXPECT_EQ(dist[0], 0.0f);
    std::vector<float> zero(16, 0.0f);
    // Row 0 becomes valid and row 1 stays all zeros, which has no direction to scale to unit
    // length. One such row refuses the whole call.
    std::copy(r.vectors.begin(), r.vectors.begin() + 8, zero.begin());
    EXPECT_THROW(e.search(zero, 3, 10, ids.data(), dist.data()), std::invalid_argument);
    EXPECT_THROW(e.query(zero, {}, 2, 3, 10, FusionWeights{}), std::invalid_argument);
    EXPECT_THROW(e.add(ChunkBatch{2, zero, {}, {}, {}}), std::invalid_argument);
    // The valid first row of the refused batch was not added either.
    EXPECT_EQ(e.size(), 300u);
}

}  // namespace
}  // namespace morvalen
