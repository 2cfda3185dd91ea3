/*
 * Grows one vector through HugePageAllocator from a small block to large ones, checking alignment
 * and contents, and then tests how the environment value that switches huge pages is read.
 */
#include "core/base/huge_page_allocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace morvalen {
namespace {

TEST(HugePageAllocator, LargeBlocksAreHugePageAlignedAndKeepTheirContentsAsTheyGrow) {
    std::vector<float, HugePageAllocator<float>> v;
    // As floats these are 40 bytes, 4 MiB and 12 MiB, so growth moves old elements between blocks.
    for (std::size_t n : {std::size_t{10}, std::size_t{1} << 20, std::size_t{3} << 20}) {
        const std::size_t before = v.size();
        v.resize(n);
        for (std::size_t i = before; i < n; ++i) v[i] = static_cast<float>(i);
        if (n * sizeof(float) >= huge_pages::kHugeThreshold && huge_pages::enabled()) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(v.data()) % huge_pages::kAlignment, 0u);
        }
    }
    // A stride of 4099 samples the whole range cheaply.
    for (std::size_t i = 0; i < v.size(); i += 4099) ASSERT_EQ(v[i], static_cast<float>(i));
    v.clear();
    v.shrink_to_fit();  // a large block handed back, then a small one
    v.assign(5, 1.5f);
    EXPECT_EQ(v.back(), 1.5f);
}

TEST(HugePageAllocator, OnlyAnExplicitNoInTheEnvironmentTurnsHugePagesOff) {
    for (const char* off : {"0", "false", "no", "off"}) EXPECT_FALSE(huge_pages::requested_by(off)) << off;
    // An empty value, or one with other case or a trailing space, does not count as a no.
    for (const char* on : {"1", "yes", "", "OFF "}) EXPECT_TRUE(huge_pages::requested_by(on)) << on;
    EXPECT_TRUE(huge_pages::requested_by(nullptr));
}

}  // namespace
}  // namespace morvalen
