// The blocks behind HugePageAllocator: large ones aligned to 2 MiB and advised to use huge
// pages, small ones from the ordinary heap.
#include "core/base/huge_page_allocator.h"

#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace morvalen::huge_pages {

void* allocate(std::size_t bytes) {
    if (bytes < kHugeThreshold) return ::operator new(bytes);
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
    if (bytes < kHugeThreshold) {
        ::operator delete(p);
    } else {
        std::free(p);
    }
}

}  // namespace morvalen::huge_pages
