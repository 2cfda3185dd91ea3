// HNSWSearchState: visited tags reset by epoch, and one state per thread for callers
// without their own.
#include "core/vector/hnsw_search_state.h"

#include <algorithm>

namespace morvalen {

std::uint16_t HNSWSearchState::begin_search(std::uint64_t n) {
    if (visited.size() < n) visited.resize(n, 0);
    if (++epoch_ == 0) {  // tags wrapped: forget every old tag once
        std::fill(visited.begin(), visited.end(), std::uint16_t{0});
        epoch_ = 1;
    }
    return epoch_;
}

HNSWSearchState& HNSWSearchState::for_this_thread() {
    thread_local HNSWSearchState state;
    return state;
}

}  // namespace morvalen
