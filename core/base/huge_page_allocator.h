// Allocator for large arrays read at random, such as an index's vectors: a block of
// kHugeThreshold bytes or more is aligned to 2 MiB and the kernel is asked to back it with
// huge pages (Linux, where transparent huge pages are enabled for regions that ask), so a
// search visiting vectors all over the array misses the TLB far less often. Smaller blocks
// come from operator new. Contents and behaviour are those of the default allocator.
#pragma once

#include <cstddef>
#include <new>

namespace morvalen {

namespace huge_pages {
inline constexpr std::size_t kAlignment = std::size_t{2} << 20;  // one huge page
inline constexpr std::size_t kHugeThreshold = std::size_t{4} << 20;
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
