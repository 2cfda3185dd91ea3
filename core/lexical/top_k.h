// The best k hits of a keyword search, shared by every ranking strategy: candidates are
// offered one by one and come out best first, equal scores by ascending id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/base/id_filter.h"
#include "core/base/scored_hit.h"

namespace morvalen {

// Collects ranked candidates: all of them when k is 0, otherwise the best k in a heap
// whose top is the worst kept. finish() returns them best first. With an allow-set, a
// document it does not allow is turned away as if it had never been offered, so the floor
// only ever reflects allowed documents and a pruned search stays exact.
class TopK {
public:
    TopK(std::uint64_t k, std::size_t max_candidates, const IdFilter* allowed = nullptr)
        : k_(k), allowed_(allowed) {
        std::size_t room = max_candidates;
        if (k != 0 && k < room) room = static_cast<std::size_t>(k);
        hits_.reserve(room);
    }

    // Offers the document with global_id id_of_slot[slot]. A score below the worst kept
    // is turned away here, before its id is even looked up.
    void offer(const std::uint32_t* id_of_slot, std::uint32_t slot, float score) {
        if (score < floor_) return;
        const std::uint32_t id = id_of_slot[slot];
        if (allowed_ != nullptr && !allowed_->allows(id)) return;
        admit(ScoredHit{id, score});
    }

    // The score a candidate must reach to enter (with an id below the worst kept's when
    // equal to it); -infinity until k are kept.
    float floor() const { return floor_; }
    // The allow-set (nullptr: every id), for searches that skip refused documents early.
    const IdFilter* allowed() const { return allowed_; }

    std::vector<ScoredHit> finish();

private:
    // Result order: higher score first, equal scores by ascending id. A NaN score (possible
    // only with parameters from a crafted snapshot) ranks after every number, so the order
    // stays total.
    static bool ranks_before(const ScoredHit& x, const ScoredHit& y);
    [[gnu::noinline]] void admit(const ScoredHit& hit);

    std::uint64_t k_;               // 0 = keep all
    const IdFilter* allowed_;       // global ids that may enter; nullptr = every id
    std::vector<ScoredHit> hits_;   // all candidates, or a heap of the best k
    float floor_ = -std::numeric_limits<float>::infinity();  // scores below it cannot enter
};

}  // namespace morvalen
