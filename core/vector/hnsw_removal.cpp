// HNSWIndex, removal: elements leave the graph at once and their memory is reclaimed in the
// same call. The steps, in order:
//
//   repair       in every live list that named a removed element, the removed ids give
//                their places to the nearest live ids reachable through them (a removed
//                element's neighbours are the best stand-ins for it: they are near it, and
//                so near the list's owner); the list's live ids stay
//   entry        a removed entry point gives way to a live element of the highest level
//   compaction   the live elements move down to dense internal indices, in their order,
//                and every list is renumbered; the arrays are sized to what remains
//   refill       a list that lost a third of its ids or more (a list at the rim of a
//                removed region, or inside one), on any layer, is chosen again by the
//                policy from its ids and a search of the compacted graph, then filled to M
//                with the nearest of them (as an insertion chooses a new element's list;
//                refilling to the old length made lists after a large removal longer than a
//                fresh build's, and searches slower at equal pool size), and every element
//                it chose links back to it as to a new element: stand-ins alone leave the
//                rim's elements poorly linked to each other, and queries from a removed
//                region lost recall
//   reach        a walk from the entry point finds the live elements that the repaired
//                layer 0 no longer reaches, and links each from its nearest reached element
//                (a pinned link under kDiverse), so every element stays reachable
#include "core/vector/hnsw_index.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "core/vector/hnsw_index_detail.h"

namespace morvalen {

using namespace hnsw_detail;

namespace {

// Internal index of a removed element in the old-to-new map.
constexpr std::uint32_t kRemoved = 0xFFFFFFFFu;

}  // namespace

// ---------------------------------------------------------------- public

void HNSWIndex::remove(std::span<const std::uint32_t> elements) {
    std::vector<std::uint8_t> removed(element_count_, 0);
    std::size_t count = 0;
    for (const std::uint32_t e : elements) {
        if (e >= element_count_) throw std::out_of_range("HNSWIndex::remove — element out of range");
        if (!removed[e]) ++count;
        removed[e] = 1;
    }
    if (count == 0) return;
    std::vector<Thinned> thinned;
    for (std::int32_t l = 0; l <= max_level_; ++l) repair_layer(l, removed, thinned);
    choose_live_entry(removed);
    const std::vector<std::uint32_t> new_index = compact(removed);
    for (Thinned& t : thinned) t.element = new_index[t.element];
    refill(thinned);
    restore_reach();
    if (traversal_ == Traversal::kScalarCodes) codes_.rebuild(vectors_.data(), element_count_);
}

// ---------------------------------------------------------------- repair

// The live stand-ins for the removed ids of list: the live ids of the lists of the removed
// ones; then, while fewer than budget candidates are found, of the removed ids met there in
// turn (so a list that lay inside a removed region reaches past its rim). Appended to
// r.found without duplicates, without owner and without the ids of list itself.
void HNSWIndex::stand_ins(std::int32_t layer, std::uint32_t owner, std::span<const std::uint32_t> list,
                          const std::vector<std::uint8_t>& removed, std::uint64_t budget,
                          RemovalScratch& r) const {
    r.walk.clear();
    for (const std::uint32_t id : list) {
        r.mark[id] = 1;
        if (removed[id]) r.walk.push_back(id);
    }
    r.mark[owner] = 1;
    const std::size_t direct = r.walk.size();
    for (std::size_t head = 0; head < r.walk.size() && (head < direct || r.found.size() < budget); ++head) {
        const auto through = layer == 0 ? list0(r.walk[head]) : upper_list(layer, r.walk[head]);
        for (const std::uint32_t id : through) {
            if (r.mark[id]) continue;
            r.mark[id] = 1;
            if (removed[id]) {
                r.walk.push_back(id);
            } else {
                r.found.push_back(id);
            }
        }
    }
}

// Repairs (fill_from) the list on layer of every live element whose list there names a
// removed element, noting those that lost a third of their ids for the refill; then writes
// them all, so that every repair saw the lists as they were before the removal.
void HNSWIndex::repair_layer(std::int32_t layer, const std::vector<std::uint8_t>& removed,
                             std::vector<Thinned>& thinned) {
    const std::uint64_t budget = layer == 0 ? max_M0_ : max_M_;
    RemovalScratch r;
    r.mark.assign(element_count_, 0);
    std::vector<std::pair<std::uint32_t, std::vector<Candidate>>> repaired;
    for (std::uint32_t e = 0; e < element_count_; ++e) {
        if (removed[e]) continue;
        const auto list = layer == 0 ? list0(e) : upper_list(layer, e);
        if (std::none_of(list.begin(), list.end(), [&](std::uint32_t id) { return removed[id] != 0; })) {
            continue;
        }
        r.found.clear();
        for (const std::uint32_t id : list) {
            if (!removed[id]) r.found.push_back(id);
        }
        const std::size_t live_in_list = r.found.size();
        stand_ins(layer, e, list, removed, budget, r);
        std::vector<Candidate> chosen = fill_from(e, r.found, live_in_list, list.size());
        if (3 * (list.size() - live_in_list) >= list.size()) thinned.push_back({e, layer});
        for (const std::uint32_t id : list) r.mark[id] = 0;
        for (const std::uint32_t id : r.found) r.mark[id] = 0;
        for (const std::uint32_t id : r.walk) r.mark[id] = 0;
        r.mark[e] = 0;
        repaired.emplace_back(e, std::move(chosen));
    }
    for (const auto& [e, chosen] : repaired) set_list(layer, e, chosen.data(), chosen.size());
}

// A repaired list: the kept ids first (ids[0, kept), the list's live ids in their order),
// then the nearest of the stand-ins ids[kept, ...) in the places of the removed ids, so the
// list keeps its length: a removed neighbour's nearest live neighbours take its part in the
// list, and no link the list had to a live element is dropped (choosing the whole list
// again by the diversity rule would thin lists that had grown past it by links back, and
// lose recall at every pool size).
std::vector<HNSWCandidate> HNSWIndex::fill_from(std::uint32_t element, std::span<const std::uint32_t> ids,
                                                std::size_t kept, std::size_t length) const {
    const float* v = vector_of(element);
    std::vector<Candidate> list;
    list.reserve(ids.size());
    for (const std::uint32_t id : ids) list.push_back({distance(v, id), id});
    const auto stand_ins = list.begin() + static_cast<std::ptrdiff_t>(kept);
    std::sort(stand_ins, list.end(), NearestLast{});
    const std::size_t room = std::max(length, kept);
    if (policy_ == NeighbourPolicy::kDiverse) {
        // The stand-ins that the diversity rule admits beside the list so far come first,
        // the others after them, each part nearest first.
        std::vector<Candidate> admitted(list.begin(), stand_ins);
        std::vector<Candidate> others;
        for (auto it = stand_ins; it != list.end(); ++it) {
            const bool diverse = admitted.size() < room &&
                std::all_of(admitted.begin(), admitted.end(), [&](const Candidate& a) {
                    return distance(vector_of(it->id), a.id) > it->dist;
                });
            (diverse ? admitted : others).push_back(*it);
        }
        admitted.insert(admitted.end(), others.begin(), others.end());
        list = std::move(admitted);
    }
    list.resize(std::min(list.size(), room));
    return list;
}

// A list of length ids (or all of them, when fewer) from candidates ids (distinct, live, not
// element): those the policy chooses among them all first, then the nearest of the others.
// For a list whose links mostly went into a removed region, choosing among all candidates
// (not only beside the links it kept) gives it the links across the region's rim.
std::vector<HNSWCandidate> HNSWIndex::choose_then_fill(std::uint32_t element, std::span<const std::uint32_t> ids,
                                                       std::size_t length) const {
    const std::vector<Candidate> sorted = by_distance(element, ids);
    std::vector<Candidate> list = sorted;
    list.resize(choose(list.data(), list.size(), length));
    for (const Candidate& c : sorted) {
        if (list.size() >= length) break;
        if (std::none_of(list.begin(), list.end(), [&](const Candidate& l) { return l.id == c.id; })) list.push_back(c);
    }
    return list;
}

// (distance from element, id) of every id, nearest first.
std::vector<HNSWCandidate> HNSWIndex::by_distance(std::uint32_t element, std::span<const std::uint32_t> ids) const {
    const float* v = vector_of(element);
    std::vector<Candidate> sorted;
    sorted.reserve(ids.size());
    for (const std::uint32_t id : ids) sorted.push_back({distance(v, id), id});
    std::sort(sorted.begin(), sorted.end(), NearestLast{});
    return sorted;
}

// ---------------------------------------------------------------- entry

// A removed entry point is replaced by the first live element of the highest level that a
// live element holds; the index's top layer comes down to that level.
void HNSWIndex::choose_live_entry(const std::vector<std::uint8_t>& removed) {
    if (!removed[entry_point_]) return;
    std::int32_t best_level = -1;
    std::uint32_t best = 0;
    for (std::uint32_t e = 0; e < element_count_; ++e) {
        if (removed[e]) continue;
        const std::int32_t level = level_of(e);
        if (level > best_level) {
            best_level = level;
            best = e;
        }
    }
    entry_point_ = best;
    max_level_ = best_level;
}

// ---------------------------------------------------------------- compaction

// Returns the new internal index of every old one (kRemoved for the removed).
std::vector<std::uint32_t> HNSWIndex::compact(const std::vector<std::uint8_t>& removed) {
    std::vector<std::uint32_t> new_index(element_count_, kRemoved);
    std::uint32_t live = 0;
    for (std::uint32_t e = 0; e < element_count_; ++e) {
        if (!removed[e]) new_index[e] = live++;
    }
    Vectors vectors;
    vectors.reserve(static_cast<std::size_t>(live) * dim_);
    std::vector<std::uint32_t> labels;
    labels.reserve(live);
    std::vector<std::uint32_t> links0;
    std::vector<float> dists0;
    std::vector<std::uint64_t> offsets;
    offsets.reserve(live);
    std::vector<std::uint32_t> upper_slot;
    upper_slot.reserve(live);
    std::vector<std::vector<std::vector<std::uint32_t>>> upper_links;
    const std::uint64_t initial = std::min(max_M0_, kInitialListCapacity);
    for (std::uint32_t e = 0; e < element_count_; ++e) {
        if (removed[e]) continue;
        vectors.insert(vectors.end(), vector_of(e), vector_of(e) + dim_);
        labels.push_back(labels_[e]);
        const auto list = list0(e);
        const float* d = dists0_.data() + links0_offset_[e] + 2;
        const std::uint64_t capacity = std::max<std::uint64_t>(list.size(), initial);
        offsets.push_back(links0.size());
        links0.push_back(static_cast<std::uint32_t>(list.size()));
        links0.push_back(static_cast<std::uint32_t>(capacity));
        dists0.insert(dists0.end(), 2, 0.0f);
        for (std::size_t j = 0; j < list.size(); ++j) {
            links0.push_back(new_index[list[j]]);
            dists0.push_back(d[j]);
        }
        links0.resize(offsets.back() + 2 + capacity);
        dists0.resize(links0.size());
        upper_slot.push_back(kNoSlot);
        if (upper_slot_[e] == kNoSlot) continue;
        upper_slot.back() = static_cast<std::uint32_t>(upper_links.size());
        auto lists = std::move(upper_links_[upper_slot_[e]]);
        for (auto& l : lists) {
            for (std::uint32_t& id : l) id = new_index[id];
        }
        upper_links.push_back(std::move(lists));
    }
    if (live > 0) entry_point_ = new_index[entry_point_];
    else {
        entry_point_ = 0;
        max_level_ = -1;
    }
    vectors_ = std::move(vectors);
    labels_ = std::move(labels);
    links0_ = std::move(links0);
    dists0_ = std::move(dists0);
    links0_offset_ = std::move(offsets);
    upper_slot_ = std::move(upper_slot);
    upper_links_ = std::move(upper_links);
    element_count_ = live;
    return new_index;
}

// ---------------------------------------------------------------- refill

// Chooses each thinned list again (choose_then_fill, M ids or all when fewer) from its ids
// and the pool of a search for its vector on its layer, descending from the entry point as an
// insertion does: upper layers too, or a descent towards a removed region stops short of its
// rim. A descent that ends at
// the element itself searches from the entry point instead, since the element's own list is
// what is being rebuilt (the entry point itself from a neighbour one layer up, or from its
// own list).
void HNSWIndex::refill(std::span<const Thinned> thinned) {
    HNSWSearchState& s = own_state_;
    std::vector<std::uint32_t> ids;
    for (const Thinned& t : thinned) {
        const std::uint32_t e = t.element;
        const std::int32_t layer = t.layer;
        if (layer > max_level_) continue;
        const float* q = vector_of(e);
        std::uint32_t ep = entry_point_;
        for (std::int32_t l = max_level_; l > layer; --l) ep = greedy_closest(s, q, ep, l);
        if (ep == e) ep = entry_point_;
        if (ep == e) {
            const auto above = max_level_ > layer ? upper_list(layer + 1, e) : std::span<const std::uint32_t>();
            const auto here = layer == 0 ? list0(e) : upper_list(layer, e);
            if (!above.empty()) ep = above[0];
            else if (!here.empty()) ep = here[0];
            else continue;
        }
        search_layer(s, q, ep, ef_construction_, layer);
        const auto list = layer == 0 ? list0(e) : upper_list(layer, e);
        ids.assign(list.begin(), list.end());
        for (const Candidate& c : s.results) {
            if (c.id != e && std::find(list.begin(), list.end(), c.id) == list.end()) ids.push_back(c.id);
        }
        const std::size_t length = std::min<std::uint64_t>(M_, ids.size());
        const std::vector<Candidate> chosen = choose_then_fill(e, ids, length);
        set_list(layer, e, chosen.data(), chosen.size());
        link_chosen_back(layer, e, chosen);
    }
}

// Links e back from each element its refilled list chose, as an insertion links a new element
// back, unless that element's list names e already: the rim of a removed region then links
// its elements to each other both ways. A full list is cut back by the policy without pins,
// since the parents are stale until restore_reach rebuilds them and restores reach.
void HNSWIndex::link_chosen_back(std::int32_t layer, std::uint32_t e, std::span<const Candidate> chosen) {
    const std::uint64_t budget = layer == 0 ? max_M0_ : max_M_;
    for (const Candidate& c : chosen) {
        const auto list = layer == 0 ? list0(c.id) : upper_list(layer, c.id);
        if (list.size() >= budget || std::find(list.begin(), list.end(), e) != list.end()) continue;
        link_back(layer, c.id, e, c.dist, budget, prune_scratch_, false);
    }
}

// ---------------------------------------------------------------- reach

// Links every element a layer-0 walk from the entry point does not reach from the nearest
// element it does reach (found by a layer-0 search, which only ever visits reached
// elements), in index order; what that element reaches in turn is reached from then on.
// The walk's tree becomes the parents and its links are pinned while this runs, so no cut
// made here undoes one. Under kDiverse the parents stay (no later cut undoes them either);
// under kClosest they are dropped, and a later insertion's cut may undo a link.
void HNSWIndex::restore_reach() {
    parent_.clear();
    pins_.clear();
    if (element_count_ == 0) return;
    const auto n = static_cast<std::uint32_t>(element_count_);
    rebuild_parents(n);
    restoring_reach_ = true;
    std::vector<std::uint8_t> reached(n, 0);
    std::vector<std::uint32_t> queue{entry_point_};
    reached[entry_point_] = 1;
    walk_from(queue, reached);
    for (std::uint32_t u = 0; u < n; ++u) {
        if (reached[u]) continue;
        link_from_reached(u);
        reached[u] = 1;
        queue.assign(1, u);
        walk_from(queue, reached);
    }
    restoring_reach_ = false;
    if (policy_ != NeighbourPolicy::kDiverse) {
        parent_.clear();
        pins_.clear();
    }
}

// Marks what the elements of queue reach on layer 0, setting parents along the walk for the
// elements no parent holds yet.
void HNSWIndex::walk_from(std::vector<std::uint32_t>& queue, std::vector<std::uint8_t>& reached) {
    for (std::size_t head = 0; head < queue.size(); ++head) {
        const std::uint32_t u = queue[head];
        for (const std::uint32_t e : list0(u)) {
            if (reached[e]) continue;
            reached[e] = 1;
            if (parent_[e] == kNoParent) set_parent(e, u);
            queue.push_back(e);
        }
    }
}

// Links u from the nearest element that a layer-0 search from the entry point finds and
// that has room: for another pinned link under kDiverse; under kClosest, for another id in
// its list, so that no cut drops the link at once, else for another pinned link; failing
// both, an element with pin room along the pinned links (the nearest found when none has).
void HNSWIndex::link_from_reached(std::uint32_t u) {
    HNSWSearchState& s = own_state_;
    const float* q = vector_of(u);
    search_layer(s, q, entry_point_, ef_construction_, 0);
    std::vector<Candidate>& found = s.results;
    std::sort(found.begin(), found.end(), NearestLast{});
    const bool diverse = policy_ == NeighbourPolicy::kDiverse;
    const auto has_room = [&](std::uint32_t id) {
        return diverse ? pins_[id] < max_M0_ : list0(id).size() < max_M0_;
    };
    const auto has_pin_room = [&](std::uint32_t id) { return pins_[id] < max_M0_; };
    std::uint32_t from = found.front().id;
    float dist = found.front().dist;
    auto it = std::find_if(found.begin(), found.end(), [&](const Candidate& c) { return has_room(c.id); });
    // Under kClosest, failing a list with room, one with room for another pin, so that the
    // cut keeps u without dropping another pinned link.
    if (it == found.end() && !diverse) {
        it = std::find_if(found.begin(), found.end(), [&](const Candidate& c) { return has_pin_room(c.id); });
    }
    if (it != found.end()) {
        from = it->id;
        dist = it->dist;
    } else {
        // Budgets read from a crafted section may leave no holder at all: then the nearest.
        if (const std::uint32_t holder = pin_holder(from, 0, 0); holder != kNoParent) {
            from = holder;
            dist = distance(q, from);
        }
    }
    set_parent(u, from);
    link_back(0, from, u, dist, max_M0_, prune_scratch_);
}

}  // namespace morvalen
