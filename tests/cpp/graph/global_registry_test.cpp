/*
 * Pins the registry that gives each chunk its id and keeps its modality and metadata, along with
 * the exact bytes of its section. The expected bytes are put together by hand from little-endian
 * pieces, so a change of format fails here even if save and load still agree with each other. A
 * load replaces the content and takes stored fields as they are, but checks every length against
 * the bytes that are there.
 */
#include "core/graph/global_registry.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/cpp/test_util.h"

namespace morvalen {
namespace {

using test::le_u32;
using test::le_u64;
using test::u8;

// Returns a std::string so that EXPECT_EQ compares the text and not two char pointers.
std::string message_of(const std::exception& e) { return e.what(); }

TEST(GlobalRegistry, AddHandsOutDenseIdsInOrder) {
    GlobalRegistry reg;
    EXPECT_EQ(reg.add(Modality::TEXT, "a"), 0u);
    EXPECT_EQ(reg.add(Modality::IMAGE, ""), 1u);
    EXPECT_EQ(reg.add(Modality::TEXT, "{\"k\":1}"), 2u);
    EXPECT_EQ(reg.size(), 3u);
    EXPECT_EQ(reg.get_node(1).global_id, 1u);
    EXPECT_EQ(reg.get_node(1).modality, Modality::IMAGE);
    EXPECT_EQ(reg.get_node(2).metadata, "{\"k\":1}");
}

TEST(GlobalRegistry, UnknownIdMessageUsesUnsignedDecimals) {
    GlobalRegistry reg;
    try {
        reg.get_node(0);
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_EQ(message_of(e), "GlobalRegistry::get_node \xE2\x80\x94 id 0 out of range (size=0).");
    }
    reg.add(Modality::TEXT, "");
    reg.add(Modality::TEXT, "");
    try {
        // The largest 32-bit id would print as -1 if it passed through a signed type.
        reg.get_node(4294967295u);
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_EQ(message_of(e),
                  "GlobalRegistry::get_node \xE2\x80\x94 id 4294967295 out of range (size=2).");
    }
}

TEST(GlobalRegistry, SectionBytes) {
    GlobalRegistry reg;
    EXPECT_EQ(test::saved_bytes(reg), std::string(8, '\0'));
    reg.add(Modality::IMAGE, "");
    EXPECT_EQ(test::saved_bytes(reg), le_u64(1) + le_u32(0) + u8(1) + le_u64(0));  // 8 + 13
}

TEST(GlobalRegistry, MetadataWithZeroAndNonAsciiBytesRoundTrips) {
    GlobalRegistry reg;
    // The explicit length 6 is needed: without it the string would end at the zero byte after "a".
    const std::string meta("a\0b\xC3\xA9\xFF", 6);
    reg.add(Modality::TEXT, meta);
    reg.add(Modality::IMAGE, "");
    const std::string bytes = test::saved_bytes(reg);
    GlobalRegistry back;
    back.add(Modality::TEXT, "to be replaced");
    EXPECT_EQ(test::load_bytes(back, bytes), bytes.size());
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back.get_node(0).metadata, meta);
    EXPECT_EQ(back.get_node(1).modality, Modality::IMAGE);
    EXPECT_EQ(test::saved_bytes(back), bytes);
}

// Nodes are found by position, not by stored id: positions 0 and 1 hold the ids 5 and 9. The next
// add therefore returns the count, 2, and not 10. Modality byte 7 is kept without a check.
TEST(GlobalRegistry, LoadTakesIdsAndModalityBytesAsStored) {
    const std::string bytes = le_u64(2) + le_u32(5) + u8(7) + le_u64(0) + le_u32(9) + u8(0) +
                              le_u64(2) + "hi";
    GlobalRegistry reg;
    test::load_bytes(reg, bytes);
    ASSERT_EQ(reg.size(), 2u);
    EXPECT_EQ(reg.get_node(0).global_id, 5u);
    EXPECT_EQ(static_cast<int>(reg.get_node(0).modality), 7);
    EXPECT_EQ(reg.get_node(1).metadata, "hi");
    EXPECT_EQ(reg.add(Modality::TEXT, ""), 2u);
}

TEST(GlobalRegistry, LoadingAnEmptySectionEmptiesTheRegistry) {
    GlobalRegistry reg;
    reg.add(Modality::TEXT, "x");
    test::load_bytes(reg, std::string(8, '\0'));
    EXPECT_EQ(reg.size(), 0u);
}

// The section has 8 + (13 + 5) + 13 = 39 bytes, so the cuts fall in the count, in each field of a
// record and in the metadata.
TEST(GlobalRegistry, EveryTruncationOfASectionFailsCleanly) {
    GlobalRegistry reg;
    reg.add(Modality::TEXT, "hello");
    reg.add(Modality::IMAGE, "");
    const std::string bytes = test::saved_bytes(reg);
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        GlobalRegistry back;
        EXPECT_THROW(test::load_bytes(back, test::truncate_to(bytes, n)), std::runtime_error) << n;
    }
}

// The type matters: an attempt to reserve this much would throw std::bad_alloc or
// std::length_error, and neither is a std::runtime_error. The first input declares too many
// records, the second too long a metadata string.
TEST(GlobalRegistry, HugeDeclaredCountsAreRejectedBeforeReserving) {
    GlobalRegistry reg;
    EXPECT_THROW(test::load_bytes(reg, le_u64(~0ull)), std::runtime_error);
    EXPECT_THROW(test::load_bytes(reg, le_u64(1) + le_u32(0) + u8(0) + le_u64(1ull << 62)),
                 std::runtime_error);
}

}  // namespace
}  // namespace morvalen
