// TopK's admission of a candidate into its heap, its final sort, and the result order.
#include "core/lexical/top_k.h"

#include <algorithm>
#include <cmath>

namespace morvalen {

bool TopK::ranks_before(const ScoredHit& x, const ScoredHit& y) {
    if (x.second > y.second) return true;
    if (x.second < y.second) return false;
    // Reached when the scores are equal or at least one is NaN, since both comparisons above are
    // then false.
    const bool x_nan = std::isnan(x.second);
    const bool y_nan = std::isnan(y.second);
    if (x_nan != y_nan) return y_nan;
    return x.first < y.first;
}

std::vector<ScoredHit> TopK::finish() {
    if (k_ == 0) {
        std::sort(hits_.begin(), hits_.end(), ranks_before);
    } else {
        // Sorting ascending under ranks_before puts the best first; it relies on the heap order
        // that admit keeps.
        std::sort_heap(hits_.begin(), hits_.end(), ranks_before);
    }
    return std::move(hits_);
}

void TopK::admit(const ScoredHit& hit) {
    if (k_ == 0) {
        hits_.push_back(hit);
        return;
    }
    if (hits_.size() < k_) {
        hits_.push_back(hit);
        std::push_heap(hits_.begin(), hits_.end(), ranks_before);
    } else {
        // A score equal to the floor gets past offer, so ids decide here: with (7, 2.0) worst
        // kept, (5, 2.0) replaces it and (9, 2.0) is refused.
        if (!ranks_before(hit, hits_.front())) return;
        std::pop_heap(hits_.begin(), hits_.end(), ranks_before);
        hits_.back() = hit;
        std::push_heap(hits_.begin(), hits_.end(), ranks_before);
    }
    if (hits_.size() == k_) floor_ = hits_.front().second;  // NaN turns nothing away
}

}  // namespace morvalen
