// Allocator for large arrays read at random, such as an index's vectors: a block of
// kHugeThreshold bytes or more is aligned to 2 MiB and the kernel is asked to back it with
// huge pages (Linux, where transparent huge pages are enabled for regions that ask), so a
// search visiting vectors all over the array misses the TLB far less often. Smaller blocks
// come from operator new. Contents and behaviour are those of the default allocator.
//
// MORVALEN_HUGE_PAGES=0 in the environment (read at the first allocation) turns the advice off:
// every block then comes from operator new, as with the default allocator, so the index gets
// the pages any other program's arrays get (what benchmarks need to isolate the effect).
#pragma once

#include <cstddef>
#include <new>

namespace morvalen {

namespace huge_pages {
inline constexpr std::size_t kAlignment = std::size_t{2} << 20;  // one huge page
inline constexpr std::size_t kHugeThreshold = std::size_t{4} << 20;
// Whether an environment value of MORVALEN_HUGE_PAGES asks for huge pages: unset or anything
// but "0", "false", "no" or "off".
bool requested_by(const char* setting) noexcept;
bool enabled() noexcept;  // the environment's setting, read once per process
void* allocate(std::size_t bytes);            // throws std::bad_alloc
void deallocate(void* p, std::size_t bytes);  // bytes as passed to allocate
}  // namespace huge_pages

template <class T>
struct HugePageAllocator {
    using value_type = T;

    HugePageAllocator() noexcept = default;
    template <class U>
    HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(huge_pages::allocate(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { huge_pages::deallocate(p, n * sizeof(T)); }

    template <class U>
    bool operator==(const HugePageAllocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace morvalen
