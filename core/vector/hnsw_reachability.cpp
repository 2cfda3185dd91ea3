// HNSWIndex, reach under kDiverse: every element keeps one pinned incoming layer-0 link from
// its parent, so that a search from the entry point can reach it.
//
//   parents        rebuilt by a walk from the entry point, or chosen as elements are linked
//   pinned links   kept through every cut of a list
#include "core/vector/hnsw_index.h"

#include <algorithm>
#include <span>
#include <vector>

#include "core/vector/hnsw_index_detail.h"

namespace morvalen {

using namespace hnsw_detail;

// Reach (kDiverse): the diversity rule may cut every link to an element, or leave it linked
// only from elements that are themselves cut off, and a layer-0 search from the entry point
// can never return it. So each element gets one pinned incoming layer-0 link as it is
// linked (the first element, when the entry point first moves), from its parent: the
// nearest element of its own layer-0 list that pins fewer than max_M0 elements (else,
// rarely, the first element with room below that one along pinned links, which then links
// to it as well). A cut keeps the pinned ids of a list, after the ones the
// rule chose (dropping the farthest chosen ones if room runs out), so no pinned link is ever
// lost. When the entry point moves to a new element, that element links to the old entry
// point and becomes its parent. Following parents from any element thus leads to the entry
// point, and every element is reachable from it along layer-0 links. Parents are not
// saved: after a load (or after insertions under kClosest) the first kDiverse insertion
// rebuilds them by one breadth-first walk from the entry point; elements a loaded graph
// cannot reach stay without a parent.

// ---------------------------------------------------------------- parents

// Parents of the first count elements from their layer-0 lists: the tree of a breadth-first
// walk from the entry point. Elements the walk does not reach get none.
void HNSWIndex::rebuild_parents(std::uint32_t count) {
    parent_.assign(count, kNoParent);
    pins_.assign(count, 0);
    if (count == 0) return;
    std::vector<std::uint8_t> seen(count, 0);
    std::vector<std::uint32_t> queue{entry_point_};
    seen[entry_point_] = 1;
    for (std::size_t head = 0; head < queue.size(); ++head) {
        const std::uint32_t u = queue[head];
        for (const std::uint32_t e : list0(u)) {
            if (e >= count || seen[e]) continue;
            seen[e] = 1;
            parent_[e] = u;
            ++pins_[u];
            queue.push_back(e);
        }
    }
}

void HNSWIndex::set_parent(std::uint32_t element, std::uint32_t parent) {
    if (parent_[element] != kNoParent) --pins_[parent_[element]];
    parent_[element] = parent;
    if (parent != kNoParent) ++pins_[parent];
}

// The first element with room for another pinned link in a breadth-first walk along pinned
// links from start; kNoParent if there is none. The elements pinned to u are the ids of
// u's list whose parent is u and, while a group is linked, the rows group_first .. e - 1
// whose parent is u (their links arrive after the group). The walk always finds one: in a
// set closed under pinning where each element pinned max_M0 >= 4 others, each would have
// several parents. Runs only when every element of a new element's list is full of pins,
// which is rare, so it keeps a plain visited list.
std::uint32_t HNSWIndex::pin_holder(std::uint32_t start, std::uint32_t group_first,
                                   std::uint32_t e) const {
    std::vector<std::uint32_t> queue{start};
    auto visit = [&](std::uint32_t id) {
        if (std::find(queue.begin(), queue.end(), id) == queue.end()) queue.push_back(id);
    };
    for (std::size_t head = 0; head < queue.size(); ++head) {
        const std::uint32_t u = queue[head];
        if (pins_[u] < max_M0_) return u;
        for (const std::uint32_t c : list0(u)) {
            if (parent_[c] == u) visit(c);
        }
        for (std::uint32_t p = group_first; p < e; ++p) {
            if (parent_[p] == u) visit(p);
        }
    }
    return kNoParent;
}

// Gives the new element e (linked, with list chosen on layer 0) its parent: the nearest
// element of chosen with room for a pin, else pin_holder's pick. Returns the parent when
// it is not in chosen and so must still link to e, else kNoParent.
std::uint32_t HNSWIndex::adopt(std::uint32_t e, const Candidate* chosen, std::size_t count,
                               std::uint32_t group_first) {
    for (std::size_t j = 0; j < count; ++j) {
        if (pins_[chosen[j].id] < max_M0_) {
            set_parent(e, chosen[j].id);
            return kNoParent;
        }
    }
    if (count == 0) return kNoParent;
    const std::uint32_t holder = pin_holder(chosen[0].id, group_first, e);
    if (holder != kNoParent) set_parent(e, holder);
    return holder;
}

// Makes e, the new entry point, the parent of the old one, linking to it on layer 0.
void HNSWIndex::adopt_old_entry(std::uint32_t e, std::vector<Candidate>& scratch) {
    const std::uint32_t old = entry_point_;
    set_parent(old, e);
    const std::span<const std::uint32_t> list = list0(e);
    if (std::find(list.begin(), list.end(), old) == list.end()) {
        link_back(0, e, old, distance(vector_of(e), old), max_M0_, scratch);
    }
}

// ---------------------------------------------------------------- pinned links

// scratch[0, kept) holds the ids the rule chose and scratch[all, 2 all) all candidates,
// nearest first. Appends the pinned ids that were not chosen (nearest first) after the
// chosen ones, first dropping the farthest chosen ids that are not pinned when the list
// would exceed budget; returns the list's new length. element is the parent of at most
// max_M0 ids (the layer-0 budget), so every pinned id fits.
std::size_t HNSWIndex::keep_pinned(std::uint32_t element, std::vector<Candidate>& scratch,
                                   std::size_t all, std::size_t kept, std::uint64_t budget) const {
    std::size_t left_out = 0;  // pinned ids not chosen, gathered at scratch[2 all, ...)
    std::size_t pinned_chosen = 0;
    for (std::size_t j = all; j < 2 * all; ++j) {
        const Candidate c = scratch[j];
        if (parent_[c.id] != element) continue;
        bool chosen = false;
        for (std::size_t k = 0; k < kept && !chosen; ++k) chosen = scratch[k].id == c.id;
        if (chosen) {
            ++pinned_chosen;
        } else {
            scratch.push_back(c);
            ++left_out;
        }
    }
    if (left_out == 0) return kept;
    const std::size_t room = static_cast<std::size_t>(budget) - std::min<std::size_t>(left_out, budget);
    if (kept > room) {
        const std::size_t unpinned_room = room - std::min(room, pinned_chosen);
        std::size_t write = 0, unpinned = 0;
        for (std::size_t k = 0; k < kept; ++k) {
            const Candidate c = scratch[k];
            if (parent_[c.id] == element || unpinned++ < unpinned_room) scratch[write++] = c;
        }
        kept = write;
    }
    for (std::size_t j = 0; j < left_out; ++j) scratch[kept + j] = scratch[2 * all + j];
    // Only settings read from a damaged section (max_M0 below M) could leave more pinned ids
    // than budget; the list never outgrows it.
    return std::min<std::size_t>(kept + left_out, static_cast<std::size_t>(budget));
}

}  // namespace morvalen
