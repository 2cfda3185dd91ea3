// The chunk text store: appends, unknown texts and the trailer read from a file's end.
#include "core/engine/chunk_texts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/cpp/test_util.h"

namespace morvalen {
namespace {

TEST(ChunkTexts, TrailerRoundTripsBehindOtherBytes) {
    ChunkTexts t;
    t.reset_unknown(2);
    const std::vector<std::string_view> texts = {"caf\xc3\xa9", "", "two words"};
    t.append(texts, 3);
    t.append({}, 2);  // no texts given: "" each
    ASSERT_EQ(t.size(), 7u);
    const std::string file = "sections" + test::saved_bytes(t);
    std::uint64_t prefix = 0;
    const auto back = ChunkTexts::read_trailer(file.data(), file.size(), prefix);
    ASSERT_TRUE(back);
    EXPECT_EQ(prefix, 8u);
    ASSERT_EQ(back->size(), 7u);
    const std::vector<std::optional<std::string_view>> want = {std::nullopt, std::nullopt, "caf\xc3\xa9", "", "two words", "", ""};
    for (std::uint32_t i = 0; i < 7; ++i) EXPECT_EQ(back->get(i), want[i]) << i;

    // Without the magic there is no trailer; with a damaged one, an error.
    std::uint64_t whole = 0;
    EXPECT_FALSE(ChunkTexts::read_trailer(file.data(), file.size() - 1, whole));
    EXPECT_EQ(whole, file.size() - 1);
    std::string bad = file;
    bad[8 + 16] = 100;  // the first end offset beyond the bytes
    EXPECT_THROW(ChunkTexts::read_trailer(bad.data(), bad.size(), whole), std::runtime_error);
}

}  // namespace
}  // namespace morvalen
