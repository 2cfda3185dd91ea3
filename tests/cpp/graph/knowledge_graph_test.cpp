/*
 * Pins the directed graph between chunk ids: what an expansion returns, how edges follow removed
 * or renumbered chunks, and the bytes of the saved section. Edges are kept per source in the order
 * they were added, repeats included, while expand reduces them to a set of neighbours. Save, load
 * and the edits must therefore preserve more than expand can show, which is why many checks read
 * edges_of and edge_count instead.
 */
#include "core/graph/knowledge_graph.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/cpp/test_util.h"

namespace morvalen {
namespace {

using test::le_u32;
using test::le_u64;
using test::u8;
using Ids = std::vector<std::uint32_t>;

// An expansion goes one step along outgoing edges, drops the seeds and repeats, and returns
// ascending ids. Seeds 0 and 1 reach 1, 2 and 2; without the seeds that leaves 2. Seeds 5 and 3
// reach 9 and then 4, given back as 4, 9. Chunk 4 is only a target, so it leads nowhere, and the
// unknown id 100 is no error.
TEST(KnowledgeGraph, ExpansionTable) {
    KnowledgeGraph g;
    g.add_edge(0, 1, EdgeType::RELATES_TO);
    g.add_edge(0, 2, EdgeType::EXPLAINS);
    g.add_edge(1, 2, EdgeType::DEPICTS);
    g.add_edge(2, 0, EdgeType::RELATES_TO);
    g.add_edge(5, 9, EdgeType::RELATES_TO);
    g.add_edge(3, 4, EdgeType::RELATES_TO);
    const struct {
        Ids seeds;
        Ids expected;
    } cases[] = {
        {{}, {}},          {{0}, {1, 2}},        {{0, 1}, {2}},  {{2}, {0}},
        {{1}, {2}},        {{3}, {4}},           {{4}, {}},      {{5, 3}, {4, 9}},
        {{0, 0, 0}, {1, 2}}, {{9, 4, 100}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(g.expand(c.seeds), c.expected);
}

TEST(KnowledgeGraph, DuplicatesSelfLoopsAndTypesNeverChangeAnExpansion) {
    KnowledgeGraph g;
    g.add_edge(7, 7, EdgeType::RELATES_TO);
    // The loop leads back to the seed, and seeds are left out.
    EXPECT_EQ(g.expand({7}), Ids{});
    g.add_edge(1, 2, EdgeType::RELATES_TO);
    g.add_edge(1, 2, EdgeType::RELATES_TO);
    g.add_edge(1, 2, EdgeType::DEPICTS);
    EXPECT_EQ(g.expand({1}), Ids{2});
    EXPECT_EQ(g.edges_of(1)->size(), 3u);  // stored as often as added
    EXPECT_EQ(g.edge_count(), 4u);
}

// Removal drops edges at both ends and forgets emptied sources, so the section equals that
// of a graph that never had them; moved ends keep every edge's type and order.
TEST(KnowledgeGraph, RemovedChunksLoseTheirEdgesAndMovedEndsFollow) {
    auto build = [] {
        KnowledgeGraph g;
        g.add_edge(0, 1, EdgeType::RELATES_TO);
        g.add_edge(0, 2, EdgeType::EXPLAINS);
        g.add_edge(1, 2, EdgeType::DEPICTS);
        g.add_edge(2, 0, EdgeType::RELATES_TO);
        g.add_edge(3, 3, EdgeType::RELATES_TO);
        return g;
    };
    KnowledgeGraph g = build();
    // Drops 0 to 1, 1 to 2 and 3 to 3, which leaves the pair between 0 and 2. Expanding both of
    // these gives nothing, as each one's only neighbour is a seed.
    g.remove_chunks(Ids{1, 3});
    EXPECT_EQ(g.edge_count(), 2u);
    EXPECT_EQ(g.expand({0, 2}), Ids{});
    EXPECT_EQ(g.expand({0}), Ids{2});
    EXPECT_EQ(g.edges_of(1), nullptr);
    KnowledgeGraph never;
    never.add_edge(0, 2, EdgeType::EXPLAINS);
    never.add_edge(2, 0, EdgeType::RELATES_TO);
    // Each source costs 12 bytes and each edge 5, so both sections have 8 + 2 * 17 = 42 bytes. A
    // source kept with an empty list would add 12. Only the sizes are compared, so the order of
    // the sources is left open.
    EXPECT_EQ(test::saved_bytes(g).size(), test::saved_bytes(never).size());

    KnowledgeGraph m = build();
    // The lists pair up by position: 0 becomes 10 and 2 becomes 12, as source and as target alike.
    // The edge 0 to 2 turns into 10 to 12, 1 to 2 into 1 to 12, and 2 to 0 into 12 to 10. Ends not
    // listed stay, so no edge is lost.
    m.move_ends(Ids{0, 2}, Ids{10, 12});
    EXPECT_EQ(m.edge_count(), 5u);
    EXPECT_EQ(m.edges_of(0), nullptr);
    ASSERT_NE(m.edges_of(10), nullptr);
    ASSERT_EQ(m.edges_of(10)->size(), 2u);
    EXPECT_EQ((*m.edges_of(10))[0].target, 1u);
    EXPECT_EQ((*m.edges_of(10))[1].target, 12u);
    EXPECT_EQ((*m.edges_of(10))[1].type, EdgeType::EXPLAINS);
    EXPECT_EQ(m.expand({1}), Ids{12});
    EXPECT_EQ(m.expand({12}), Ids{10});
}

TEST(KnowledgeGraph, SectionBytes) {
    KnowledgeGraph g;
    EXPECT_EQ(test::saved_bytes(g), std::string(8, '\0'));
    g.add_edge(0, 1, EdgeType::EXPLAINS);
    const std::string bytes = test::saved_bytes(g);
    // One source with one edge: 8 bytes of source count, 4 of source id, 8 of edge count, then 4
    // of target and 1 of type.
    EXPECT_EQ(bytes, le_u64(1) + le_u32(0) + le_u64(1) + le_u32(1) + u8(1));
    EXPECT_EQ(bytes.size(), 25u);
}

TEST(KnowledgeGraph, RoundTripKeepsEveryEdgeItsTypeAndOrder) {
    // The targets 9, 1, 9 are neither sorted nor distinct, so a load that sorted or merged edges
    // would fail the checks below.
    KnowledgeGraph g;
    g.add_edge(3, 9, EdgeType::DEPICTS);
    g.add_edge(3, 1, EdgeType::RELATES_TO);
    g.add_edge(3, 9, EdgeType::DEPICTS);
    g.add_edge(8, 3, EdgeType::EXPLAINS);
    KnowledgeGraph back;
    back.add_edge(100, 101, EdgeType::RELATES_TO);  // replaced by the load
    const std::string bytes = test::saved_bytes(g);
    EXPECT_EQ(test::load_bytes(back, bytes), bytes.size());
    EXPECT_EQ(back.edges_of(100), nullptr);
    ASSERT_NE(back.edges_of(3), nullptr);
    const auto& edges = *back.edges_of(3);
    ASSERT_EQ(edges.size(), 3u);
    EXPECT_EQ(edges[0].target, 9u);
    EXPECT_EQ(edges[1].target, 1u);
    EXPECT_EQ(edges[2].type, EdgeType::DEPICTS);
    EXPECT_EQ(back.edges_of(8)->at(0).type, EdgeType::EXPLAINS);
    EXPECT_EQ(back.edge_count(), 4u);
}

// The input names source 4 twice, with source 6 and its zero edges in between. The second record
// for 4 appends to the first instead of replacing it, and type byte 9 is kept as read.
TEST(KnowledgeGraph, LoadMergesRepeatedSourcesAndKeepsUnknownTypeBytes) {
    const std::string bytes = le_u64(3) + le_u32(4) + le_u64(1) + le_u32(5) + u8(9) +
                              le_u32(6) + le_u64(0) + le_u32(4) + le_u64(1) + le_u32(6) + u8(0);
    KnowledgeGraph g;
    test::load_bytes(g, bytes);
    ASSERT_EQ(g.edges_of(4)->size(), 2u);
    EXPECT_EQ(static_cast<int>(g.edges_of(4)->at(0).type), 9);
    EXPECT_EQ(g.edges_of(4)->at(1).target, 6u);
    ASSERT_NE(g.edges_of(6), nullptr);  // a source named with no edges still has an entry
    EXPECT_TRUE(g.edges_of(6)->empty());
    EXPECT_EQ(g.expand({4}), (Ids{5, 6}));
}

TEST(KnowledgeGraph, EveryTruncationAndHugeCountFailsCleanly) {
    KnowledgeGraph g;
    g.add_edge(0, 1, EdgeType::EXPLAINS);
    g.add_edge(2, 1, EdgeType::RELATES_TO);
    const std::string bytes = test::saved_bytes(g);
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        // Each cut gets a new graph, as the test makes no claim about what a failed load leaves
        // behind.
        KnowledgeGraph back;
        EXPECT_THROW(test::load_bytes(back, test::truncate_to(bytes, n)), std::runtime_error) << n;
    }
    KnowledgeGraph back;
    // Declares 2^61 edges with no bytes behind them; this must fail as a std::runtime_error and
    // not as a failed allocation.
    EXPECT_THROW(test::load_bytes(back, le_u64(1) + le_u32(0) + le_u64(1ull << 61)),
                 std::runtime_error);
}

}  // namespace
}  // namespace morvalen
