// The blocks behind HugePageAllocator: large ones aligned to 2 MiB and advised to use huge
// pages, small ones (and every one when the environment turns huge pages off) from the
// ordinary heap.
#include "core/base/huge_page_allocator.h"

#include <cstdlib>
#include <string_view>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace morvalen::huge_pages {

bool requested_by(const char* setting) noexcept {
    if (setting == nullptr) return true;
    const std::string_view v(setting);
    return v != "0" && v != "false" && v != "no" && v != "off";
}

bool enabled() noexcept {
    // Read once: a block must be freed the way it was allocated, whatever the environment
    // says later.
    static const bool on = requested_by(std::getenv("MORVALEN_HUGE_PAGES"));
    return on;
}

void* allocate(std::size_t bytes) {
    if (bytes < kHugeThreshold || !enabled()) return ::operator new(bytes);
    // Whole huge pages, so that the advice covers the block's last bytes too.
    const std::size_t rounded = (bytes + kAlignment - 1) / kAlignment * kAlignment;
    void* p = std::aligned_alloc(kAlignment, rounded);
    if (p == nullptr) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // Advice only: where the kernel declines, the block keeps ordinary pages.
    (void)madvise(p, rounded, MADV_HUGEPAGE);
#endif
    return p;
}

void deallocate(void* p, std::size_t bytes) {
    if (bytes < kHugeThreshold || !enabled()) {
        ::operator delete(p);
    } else {
        std::free(p);
    }
}

}  // namespace morvalen::huge_pages
