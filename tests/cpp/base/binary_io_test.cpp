/*
 * Round-trips values through BinaryWriter and BinaryReader in memory and pins the byte layout
 * between them. Each test builds bytes, either with a writer over a string stream or by hand with
 * le_u32 and le_u64, then reads them back in the order they were written. The format carries no
 * type tags, so that order is all that gives the bytes meaning. The later tests feed short or
 * inflated input and expect an exception.
 */
#include "core/base/binary_io.h"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <stdexcept>

#include "tests/cpp/test_util.h"

namespace morvalen {
namespace {

using test::le_u32;
using test::le_u64;

TEST(BinaryIo, ValuesAreLittleEndianAndRoundTrip) {
    std::ostringstream out;
    {
        // The inner scope destroys the writer before the stream is read, so no bytes can still be
        // waiting in its buffer.
        BinaryWriter w(out);
        w.write_u8(0xAB);
        w.write_u32(0x01020304u);
        w.write_i32(-1);
        w.write_u64(0x0102030405060708ull);
        w.write_f32(1.5f);
        w.write_f64(0.36067376022224085);
        w.write_string(std::string("a\0b", 3));
    }
    const std::string bytes = out.str();
    // Fields are packed without padding: the u8 is at 0, the u32 at 1, the i32 at 5, the u64 at 9,
    // the f32 at 17 and the f64 at 21.
    EXPECT_EQ(bytes.substr(1, 4), std::string("\x04\x03\x02\x01", 4));
    EXPECT_EQ(bytes.substr(5, 4), std::string("\xFF\xFF\xFF\xFF", 4));
    EXPECT_EQ(bytes.substr(17, 4), std::string("\x00\x00\xC0\x3F", 4));
    EXPECT_EQ(bytes.substr(21, 8), std::string("\xFE\x82\x2B\x65\x47\x15\xD7\x3F", 8));

    BinaryReader r(bytes.data(), bytes.size());
    EXPECT_EQ(r.read_u8("a"), 0xAB);
    EXPECT_EQ(r.read_u32("b"), 0x01020304u);
    EXPECT_EQ(r.read_i32("c"), -1);
    EXPECT_EQ(r.read_u64("d"), 0x0102030405060708ull);
    EXPECT_EQ(r.read_f32("e"), 1.5f);
    EXPECT_EQ(r.read_f64("f"), 0.36067376022224085);
    EXPECT_EQ(r.read_string("g"), std::string("a\0b", 3));
    EXPECT_EQ(r.remaining(), 0u);
}

TEST(BinaryIo, LargeBlocksBypassTheBufferInOrder) {
    std::vector<float> big(100000, 2.0f);
    std::ostringstream out;
    {
        BinaryWriter w(out);
        w.write_u32(7);
        w.write_f32_array(big.data(), big.size());
        w.write_u32(9);
    }
    const std::string bytes = out.str();
    // Two u32 values make 8 bytes and the floats 400000; the array gets no length prefix, so the
    // reader must already know the count.
    ASSERT_EQ(bytes.size(), 8 + 4 * big.size());
    BinaryReader r(bytes.data(), bytes.size());
    EXPECT_EQ(r.read_u32("head"), 7u);
    std::vector<float> back(big.size());
    r.read_f32_array(back.data(), back.size(), "block");
    EXPECT_EQ(back, big);
    EXPECT_EQ(r.read_u32("tail"), 9u);
}

TEST(BinaryIo, ReadingPastTheEndNamesWhatWasBeingRead) {
    const std::string bytes = le_u32(5);
    BinaryReader r(bytes.data(), bytes.size());
    try {
        r.read_u64("lexical postings");
        FAIL() << "expected a failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "truncated in lexical postings");
    }
    EXPECT_EQ(r.position(), 0u);  // nothing consumed by the failed read
}

TEST(BinaryIo, ImplausibleCountsFailBeforeAnyAllocation) {
    // A count of 2^64-1 records and a string length far beyond the data.
    for (std::uint64_t count : std::vector<std::uint64_t>{~0ull, 1ull << 40, 3ull}) {
        const std::string bytes = le_u64(count) + "ab";
        BinaryReader r(bytes.data(), bytes.size());
        EXPECT_THROW(r.read_count(1, "records"), std::runtime_error) << count;
        BinaryReader s(bytes.data(), bytes.size());
        EXPECT_THROW(s.read_string("metadata"), std::runtime_error) << count;
    }
    const std::string ok = le_u64(2) + "ab";
    BinaryReader r(ok.data(), ok.size());
    EXPECT_EQ(r.read_string("metadata"), "ab");
}

TEST(BinaryIo, ArrayReadsCheckTheWholeLengthWithoutOverflow) {
    const std::string bytes(12, '\0');
    BinaryReader r(bytes.data(), bytes.size());
    std::vector<float> dst(4);
    EXPECT_THROW(r.read_f32_array(dst.data(), 4, "vectors"), std::runtime_error);
    // Four times this count does not fit in size_t, and the null destination means the refusal
    // must come before any store.
    EXPECT_THROW(r.read_u32_array(nullptr, std::numeric_limits<std::size_t>::max() / 2, "labels"),
                 std::runtime_error);
    // Three floats are exactly the 12 bytes, which also shows that the refused reads consumed
    // nothing.
    r.read_f32_array(dst.data(), 3, "vectors");
    EXPECT_EQ(r.remaining(), 0u);
}

}  // namespace
}  // namespace morvalen
