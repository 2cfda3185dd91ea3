#include "core/vector/hnsw_index.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>

namespace morvalen {

namespace {

constexpr std::uint32_t kNoSlot = std::numeric_limits<std::uint32_t>::max();
// parent_ of an element that holds no pinned link (the root, or one a loaded graph cut off).
constexpr std::uint32_t kNoParent = std::numeric_limits<std::uint32_t>::max();
// Ids a new layer-0 record has room for when the budget is larger than this.
constexpr std::uint64_t kInitialListCapacity = 64;
// Internal indices are u32; like the registry, an index holds at most 2^32 - 1 elements.
constexpr std::uint64_t kMaxElements = 0xFFFFFFFFull;

constexpr std::uint32_t kSeed = 100;
constexpr double kTwoPow32 = 4294967296.0;
constexpr double kTwoPow64 = 18446744073709551616.0;
constexpr double kTwoPowMinus64 = 0x1p-64;
// ln of the largest double below 1, for the draw that rounds up to 2^64.
constexpr double kLogLargestBelowOne = -1.1102230246251565e-16;
// Squared norms below this leave a vector as it is.
constexpr float kMinSquaredNorm = 1e-20f;
// Marks a layer-0 link whose distance is not stored (lists read from a section).
constexpr float kUnknownDistance = std::numeric_limits<float>::quiet_NaN();

// Heap orders on distance alone. NearestLast makes a max-heap (top = farthest, the result
// set W); NearestFirst makes a min-heap (top = nearest, the candidate queue C).
struct NearestLast {
    template <class C>
    bool operator()(const C& a, const C& b) const { return a.dist < b.dist; }
};
struct NearestFirst {
    template <class C>
    bool operator()(const C& a, const C& b) const { return a.dist > b.dist; }
};

inline void prefetch(const void* p) { __builtin_prefetch(p, 0, 3); }

// Requests the cache lines of a vector after its first (which was requested earlier), up to
// kPrefetchBytes: reading the next vector in full ahead of its distance measured 20-30%
// more queries per second at dimension 784 than its first line alone.
constexpr std::size_t kCacheLine = 64;
constexpr std::size_t kPrefetchBytes = 4096;
// How many vectors ahead of the one being measured are read in full.
constexpr std::size_t kLookahead = 2;
inline void prefetch_vector(const float* v, std::size_t bytes) {
    const char* p = reinterpret_cast<const char*>(v);
    const std::size_t end = bytes < kPrefetchBytes ? bytes : kPrefetchBytes;
    for (std::size_t at = kCacheLine; at < end; at += kCacheLine) prefetch(p + at);
}

// The largest level_mult any M >= 2 gives; larger values could only come from damage.
double largest_level_mult() { return 1.0 / std::log(2.0); }

std::string str(std::uint64_t v) { return std::to_string(v); }

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

}  // namespace

// ---------------------------------------------------------------- construction

HNSWIndex::HNSWIndex(std::uint64_t dim, std::uint64_t M, std::uint64_t ef_construction,
                     std::uint64_t max_elements)
    : dim_(dim),
      M_(M),
      max_M_(M),
      max_M0_(2 * M),
      ef_construction_(ef_construction),
      level_mult_(0.0),
      rng_(kSeed) {
    if (M < 2) throw std::invalid_argument("HNSWIndex: M must be >= 2");
    level_mult_ = 1.0 / std::log(static_cast<double>(M));
    const kernels::KernelSet& k = kernels::best_kernels();
    dot_ = k.dot;
    kernel_name_ = k.name;
    vectors_.reserve(dim * max_elements);
    labels_.reserve(max_elements);
}

// ---------------------------------------------------------------- small pieces

std::int32_t HNSWIndex::random_level() {
    const std::uint32_t x1 = static_cast<std::uint32_t>(rng_());
    const std::uint32_t x2 = static_cast<std::uint32_t>(rng_());
    const double s = static_cast<double>(x1) + static_cast<double>(x2) * kTwoPow32;
    double log_u;
    if (s >= kTwoPow64) {
        log_u = kLogLargestBelowOne;
    } else if (s == 0.0) {
        // u = 0 would give an infinite level; draw it as the smallest non-zero u, 2^-64.
        log_u = std::log(kTwoPowMinus64);
    } else {
        log_u = std::log(s * kTwoPowMinus64);
    }
    // |log_u| <= 64 ln 2 and level_mult <= 1 / ln 2, so the level is at most 64.
    return static_cast<std::int32_t>(-(log_u * level_mult_));
}

void HNSWIndex::normalize(float* v) const {
    const float s = dot_(v, v, dim_);
    if (s < kMinSquaredNorm) return;
    const float inv = 1.0f / std::sqrt(s);
    for (std::uint64_t i = 0; i < dim_; ++i) v[i] *= inv;
}

inline float HNSWIndex::distance(const float* a, std::uint32_t element) const {
    return 1.0f - dot_(a, vector_of(element), dim_);
}

std::uint32_t HNSWIndex::label(std::uint32_t i) const {
    if (i >= element_count_) throw std::out_of_range("HNSWIndex::label — element out of range");
    return labels_[i];
}

std::span<const float> HNSWIndex::vector(std::uint32_t i) const {
    if (i >= element_count_) throw std::out_of_range("HNSWIndex::vector — element out of range");
    return {vector_of(i), dim_};
}

// ---------------------------------------------------------------- neighbour storage

inline std::span<const std::uint32_t> HNSWIndex::list0(std::uint32_t element) const {
    const std::uint32_t* rec = links0_.data() + links0_offset_[element];
    return {rec + 2, rec[0]};
}

inline std::span<const std::uint32_t> HNSWIndex::upper_list(std::int32_t layer, std::uint32_t element) const {
    const std::uint32_t slot = upper_slot_[element];
    if (slot == kNoSlot) return {};
    const auto& lists = upper_links_[slot];
    if (lists.size() < static_cast<std::size_t>(layer)) return {};
    return lists[layer - 1];
}

std::span<const std::uint32_t> HNSWIndex::neighbours(std::int32_t layer, std::uint32_t i) const {
    if (layer < 0 || layer > max_level_ || i >= element_count_) {
        throw std::out_of_range("HNSWIndex::neighbours — layer or element out of range");
    }
    return layer == 0 ? list0(i) : upper_list(layer, i);
}

std::vector<std::uint32_t>& HNSWIndex::upper_list_for_write(std::int32_t layer, std::uint32_t element) {
    std::uint32_t& slot = upper_slot_[element];
    if (slot == kNoSlot) {
        slot = static_cast<std::uint32_t>(upper_links_.size());
        upper_links_.emplace_back();
    }
    auto& lists = upper_links_[slot];
    if (lists.size() < static_cast<std::size_t>(layer)) lists.resize(layer);
    return lists[layer - 1];
}

void HNSWIndex::append_layer0_record(std::uint64_t capacity) {
    links0_offset_.push_back(links0_.size());
    links0_.resize(links0_.size() + 2 + capacity);
    dists0_.resize(links0_.size());
    links0_[links0_offset_.back()] = 0;
    links0_[links0_offset_.back() + 1] = static_cast<std::uint32_t>(capacity);
}

std::uint32_t* HNSWIndex::grow_layer0_record(std::uint32_t element, std::uint64_t capacity) {
    const std::uint64_t old_at = links0_offset_[element];
    const std::uint64_t new_at = links0_.size();
    const std::uint32_t count = links0_[old_at];
    links0_.resize(new_at + 2 + capacity);
    dists0_.resize(links0_.size());
    std::uint32_t* rec = links0_.data() + new_at;
    rec[0] = count;
    rec[1] = static_cast<std::uint32_t>(capacity);
    std::copy_n(links0_.data() + old_at + 2, count, rec + 2);
    std::copy_n(dists0_.data() + old_at + 2, count, dists0_.data() + new_at + 2);
    links0_offset_[element] = new_at;
    return rec;
}

// chosen[j] is (distance from element, id of its j-th neighbour); only layer 0 keeps the
// distances.
void HNSWIndex::set_list(std::int32_t layer, std::uint32_t element, const Candidate* chosen,
                         std::size_t count) {
    if (layer > 0) {
        std::vector<std::uint32_t>& list = upper_list_for_write(layer, element);
        list.resize(count);
        for (std::size_t j = 0; j < count; ++j) list[j] = chosen[j].id;
        return;
    }
    std::uint32_t* rec = links0_.data() + links0_offset_[element];
    if (count > rec[1]) rec = grow_layer0_record(element, count);
    rec[0] = static_cast<std::uint32_t>(count);
    float* dists = dists0_.data() + links0_offset_[element] + 2;
    for (std::size_t j = 0; j < count; ++j) {
        rec[2 + j] = chosen[j].id;
        dists[j] = chosen[j].dist;
    }
}

// Keeps the first entries of sorted (nearest first) that the policy chooses within budget,
// moved to its front; returns how many.
std::size_t HNSWIndex::choose(Candidate* sorted, std::size_t count, std::uint64_t budget) const {
    if (policy_ == NeighbourPolicy::kDiverse) {
        return select_diverse(sorted, count, static_cast<std::size_t>(budget), vectors_.data(),
                              dim_, dot_);
    }
    return static_cast<std::size_t>(std::min<std::uint64_t>(budget, count));
}

// Appends `added` to element's list on layer and cuts the list back if it now holds more
// than budget: to the budget nearest ids of the list (with `added` at its end) by distance
// from element, or to those the diversity rule keeps. The longer list only ever exists in
// scratch. added_dist is the distance between element and added (from added's search;
// equal to the one from element's side).
void HNSWIndex::link_back(std::int32_t layer, std::uint32_t element, std::uint32_t added,
                          float added_dist, std::uint64_t budget, std::vector<Candidate>& scratch) {
    if (layer > 0) {
        std::vector<std::uint32_t>& list = upper_list_for_write(layer, element);
        if (list.size() < budget) {
            list.push_back(added);
            return;
        }
        const std::size_t kept = prune_with(element, list.data(), nullptr, list.size(), added,
                                            added_dist, budget, false, scratch);
        list.resize(kept);
        for (std::size_t j = 0; j < kept; ++j) list[j] = scratch[j].id;
        return;
    }
    std::uint32_t* rec = links0_.data() + links0_offset_[element];
    const std::uint32_t count = rec[0];
    if (count < budget) {
        if (count == rec[1]) {
            const std::uint64_t wanted = std::max<std::uint64_t>(2 * std::uint64_t{rec[1]}, 4);
            rec = grow_layer0_record(element, std::min({budget, wanted, kMaxElements}));
        }
        rec[2 + count] = added;
        dists0_[links0_offset_[element] + 2 + count] = added_dist;
        rec[0] = count + 1;
        return;
    }
    float* dists = dists0_.data() + links0_offset_[element] + 2;
    const std::size_t kept = prune_with(element, rec + 2, dists, count, added, added_dist, budget,
                                        policy_ == NeighbourPolicy::kDiverse, scratch);
    for (std::size_t j = 0; j < kept; ++j) {
        rec[2 + j] = scratch[j].id;
        dists[j] = scratch[j].dist;
    }
    rec[0] = static_cast<std::uint32_t>(kept);
}

// Fills scratch with (distance from element, id) for ids then added, in that order, sorts
// it nearest first and keeps what the policy chooses within budget at its front; returns
// how many. dists[j] is the stored distance of ids[j] (NaN when unknown, then computed
// here); without dists (upper layers) every distance is computed. With pinned, the ids
// element is the parent of stay in the list (see the header).
std::size_t HNSWIndex::prune_with(std::uint32_t element, const std::uint32_t* ids, const float* dists,
                                  std::size_t count, std::uint32_t added, float added_dist,
                                  std::uint64_t budget, bool pinned, std::vector<Candidate>& scratch) const {
    const float* v = vector_of(element);
    scratch.clear();
    if (dists == nullptr) {
        for (std::size_t j = 0; j < count; ++j) scratch.push_back({distance(v, ids[j]), ids[j]});
    } else {
        for (std::size_t j = 0; j < count; ++j) {
            const float d = dists[j];
            scratch.push_back({std::isnan(d) ? distance(v, ids[j]) : d, ids[j]});
        }
    }
    scratch.push_back({added_dist, added});
    std::sort(scratch.begin(), scratch.end(), NearestLast{});
    if (!pinned) return choose(scratch.data(), scratch.size(), budget);
    // choose overwrites the front: the sorted candidates are copied behind them first.
    const std::size_t all = scratch.size();
    scratch.insert(scratch.end(), scratch.begin(), scratch.end());
    const std::size_t kept = choose(scratch.data(), all, budget);
    return keep_pinned(element, scratch, all, kept, budget);
}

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

// ---------------------------------------------------------------- reach (kDiverse)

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

// ---------------------------------------------------------------- layer search

// Leaves the kept candidates in s.results as a max-heap (front = farthest). W never empties;
// with ef 0 it keeps exactly one candidate, as with ef 1. Members used in the loop are
// copied to locals (the heaps are moved in and out) so that the calls into the distance
// kernel do not force them to be reloaded.
template <class ListOf>
void HNSWIndex::search_layer_with(HNSWSearchState& s, const float* q, std::uint32_t ep,
                                  std::uint64_t ef, ListOf list_of) const {
    const std::uint16_t epoch = s.begin_search(element_count_);
    std::uint16_t* const visited = s.visited.data();
    const float* const base = vectors_.data();
    const std::size_t dim = dim_;
    const kernels::DotFn dot = dot_;
    auto dist = [=](std::uint32_t e) { return 1.0f - dot(q, base + e * dim, dim); };
    const std::size_t vector_bytes = dim * sizeof(float);
    std::vector<Candidate> c = std::move(s.candidates);
    std::vector<Candidate> w = std::move(s.results);
    c.clear();
    w.clear();

    visited[ep] = epoch;
    const float d0 = dist(ep);
    c.push_back({d0, ep});
    w.push_back({d0, ep});
    while (!c.empty()) {
        const Candidate nearest = c.front();
        std::pop_heap(c.begin(), c.end(), NearestFirst{});
        c.pop_back();
        if (nearest.dist > w.front().dist) break;
        const std::span<const std::uint32_t> list = list_of(nearest.id);
        if (!c.empty()) prefetch(list_of(c.front().id).data());
        // First the unvisited neighbours, marked and their vectors' first lines requested all
        // at once so that the loads overlap; then their distances in list order, each vector
        // read in full two turns ahead of its own. The visits and heap updates happen in the same order
        // as neighbour by neighbour, so the result is the same.
        const std::size_t count = list.size();
        if (s.fresh.size() < count) s.fresh.resize(count);
        std::uint32_t* const fresh = s.fresh.data();
        std::size_t fresh_count = 0;
        if (count > 0) prefetch(visited + list[0]);
        for (std::size_t j = 0; j < count; ++j) {
            const std::uint32_t e = list[j];
            if (j + 1 < count) prefetch(visited + list[j + 1]);
            if (visited[e] == epoch) continue;
            visited[e] = epoch;
            fresh[fresh_count++] = e;
            prefetch(base + e * dim);
        }
        for (std::size_t j = 0; j < fresh_count; ++j) {
            const std::uint32_t e = fresh[j];
            if (j + kLookahead < fresh_count) prefetch_vector(base + fresh[j + kLookahead] * dim, vector_bytes);
            const float d = dist(e);
            if (d < w.front().dist || w.size() < ef) {
                c.push_back({d, e});
                std::push_heap(c.begin(), c.end(), NearestFirst{});
                w.push_back({d, e});
                std::push_heap(w.begin(), w.end(), NearestLast{});
                if (w.size() > ef) {
                    std::pop_heap(w.begin(), w.end(), NearestLast{});
                    w.pop_back();
                }
            }
        }
    }
    s.candidates = std::move(c);
    s.results = std::move(w);
}

// The layer search with a pool of one, reduced to what it computes: walk to the nearest
// neighbour of the current element until a full pass over its list finds nothing strictly
// nearer. Returns the single candidate the pool would hold.
template <class ListOf>
std::uint32_t HNSWIndex::greedy_closest_with(HNSWSearchState& s, const float* q, std::uint32_t ep,
                                             ListOf list_of) const {
    const std::uint16_t epoch = s.begin_search(element_count_);
    std::uint16_t* const visited = s.visited.data();
    const float* const base = vectors_.data();
    const std::size_t dim = dim_;
    const kernels::DotFn dot = dot_;
    visited[ep] = epoch;
    std::uint32_t best = ep;
    float best_dist = 1.0f - dot(q, base + ep * dim, dim);
    for (std::uint32_t current = ep;;) {
        const std::span<const std::uint32_t> list = list_of(current);
        for (std::size_t j = 0; j < list.size(); ++j) {
            const std::uint32_t e = list[j];
            if (j + 1 < list.size()) prefetch(base + list[j + 1] * dim);
            if (visited[e] == epoch) continue;
            visited[e] = epoch;
            const float d = 1.0f - dot(q, base + e * dim, dim);
            if (d < best_dist) {
                best_dist = d;
                best = e;
            }
        }
        if (best == current) return best;
        current = best;
    }
}

// List accessors over raw pointers, for the same reason.
struct HNSWIndex::Layer0Lists {
    const std::uint32_t* pool;
    const std::uint64_t* offsets;
    std::span<const std::uint32_t> operator()(std::uint32_t i) const {
        const std::uint32_t* rec = pool + offsets[i];
        return {rec + 2, rec[0]};
    }
};

void HNSWIndex::search_layer(HNSWSearchState& s, const float* q, std::uint32_t ep,
                             std::uint64_t ef, std::int32_t layer) const {
    if (layer == 0) {
        search_layer_with(s, q, ep, ef, Layer0Lists{links0_.data(), links0_offset_.data()});
    } else {
        search_layer_with(s, q, ep, ef,
                          [this, layer](std::uint32_t i) { return upper_list(layer, i); });
    }
}

std::uint32_t HNSWIndex::greedy_closest(HNSWSearchState& s, const float* q, std::uint32_t ep,
                                        std::int32_t layer) const {
    if (layer == 0) {
        return greedy_closest_with(s, q, ep, Layer0Lists{links0_.data(), links0_offset_.data()});
    }
    return greedy_closest_with(s, q, ep,
                               [this, layer](std::uint32_t i) { return upper_list(layer, i); });
}

// ---------------------------------------------------------------- insertion

// Stores a new element (normalised copy, label, empty lists up to a level drawn now)
// without linking it; returns its internal index. The level is drawn after the vector is
// stored, so a failure to store it changes nothing.
std::uint32_t HNSWIndex::append_element(std::uint32_t global_id, const float* embedding) {
    const std::uint32_t n = static_cast<std::uint32_t>(element_count_);
    vectors_.insert(vectors_.end(), embedding, embedding + dim_);
    normalize(vectors_.data() + n * dim_);
    const std::int32_t level = random_level();
    ++element_count_;
    labels_.push_back(global_id);
    append_layer0_record(std::min(max_M0_, kInitialListCapacity));
    upper_slot_.push_back(kNoSlot);
    if (level > 0) upper_list_for_write(level, n);
    return n;
}

void HNSWIndex::add(std::uint32_t global_id, std::span<const float> embedding) {
    if (embedding.size() != dim_) {
        throw std::invalid_argument("HNSWIndex: expected vector dimension " + str(dim_) +
                                    ", got " + str(embedding.size()));
    }
    const bool diverse = policy_ == NeighbourPolicy::kDiverse;
    if (diverse && parent_.size() != element_count_) rebuild_parents(static_cast<std::uint32_t>(element_count_));
    const std::uint32_t n = append_element(global_id, embedding.data());
    if (diverse) {
        parent_.push_back(kNoParent);
        pins_.push_back(0);
    }
    const float* q = vector_of(n);
    const std::int32_t level = upper_slot_[n] == kNoSlot
                                   ? 0
                                   : static_cast<std::int32_t>(upper_links_[upper_slot_[n]].size());

    if (element_count_ == 1) {
        entry_point_ = n;
        max_level_ = level;
        return;
    }

    HNSWSearchState& s = own_state_;
    std::uint32_t ep = entry_point_;
    for (std::int32_t l = max_level_; l > level; --l) ep = greedy_closest(s, q, ep, l);
    for (std::int32_t l = std::min(level, max_level_); l >= 0; --l) {
        search_layer(s, q, ep, ef_construction_, l);
        const std::uint32_t farthest = s.results.front().id;
        const std::uint64_t budget = l == 0 ? max_M0_ : max_M_;
        std::sort(s.results.begin(), s.results.end(), NearestLast{});  // no longer a heap
        const std::uint32_t nearest = s.results.front().id;
        const std::size_t kept = choose(s.results.data(), s.results.size(), diverse ? M_ : budget);
        set_list(l, n, s.results.data(), kept);
        // The parent is set before the links back, so that their cuts keep n.
        const std::uint32_t holder = diverse && l == 0 ? adopt(n, s.results.data(), kept, n) : kNoParent;
        for (std::size_t j = 0; j < kept; ++j) {
            link_back(l, s.results[j].id, n, s.results[j].dist, budget, prune_scratch_);
        }
        if (holder != kNoParent) link_back(0, holder, n, distance(q, holder), budget, prune_scratch_);
        // The next layer down starts from W's farthest candidate (nearest when diverse).
        ep = diverse ? nearest : farthest;
    }
    if (level > max_level_) {
        if (diverse) adopt_old_entry(n, prune_scratch_);
        max_level_ = level;
        entry_point_ = n;
    }
}

// ---------------------------------------------------------------- batched insertion

void HNSWIndex::add_batch(std::span<const std::uint32_t> ids, std::span<const float> rows,
                          std::uint64_t batch, ThreadPool& pool) {
    if (rows.size() != ids.size() * dim_) {
        throw std::invalid_argument("HNSWIndex: expected " + str(ids.size() * dim_) +
                                    " floats for " + str(ids.size()) + " rows, got " +
                                    str(rows.size()));
    }
    // Grow geometrically: many small batches must not copy the vectors every time.
    if (vectors_.capacity() < vectors_.size() + rows.size()) {
        vectors_.reserve(std::max(vectors_.size() + rows.size(), 2 * vectors_.capacity()));
    }
    std::size_t i = 0;
    while (i < ids.size()) {
        // A group never outnumbers the graph it searches; a small graph grows one by one.
        const std::uint64_t group = std::min<std::uint64_t>({batch, ids.size() - i, element_count_});
        if (group <= 1) {
            add(ids[i], rows.subspan(i * dim_, dim_));
            ++i;
            continue;
        }
        const std::uint32_t first = static_cast<std::uint32_t>(element_count_);
        for (std::uint64_t j = 0; j < group; ++j) append_element(ids[i + j], rows.data() + (i + j) * dim_);
        insert_group(first, static_cast<std::uint32_t>(group), pool);
        i += group;
    }
}

// Links the stored but unlinked elements first .. first + count - 1 (see the header).
void HNSWIndex::insert_group(std::uint32_t first, std::uint32_t count, ThreadPool& pool) {
    const bool diverse = policy_ == NeighbourPolicy::kDiverse;
    if (diverse && parent_.size() != first) rebuild_parents(first);
    const std::int32_t old_top = max_level_;
    const std::uint32_t old_entry = entry_point_;
    auto level_of = [&](std::uint32_t e) {
        const std::uint32_t slot = upper_slot_[e];
        return slot == kNoSlot ? 0 : static_cast<std::int32_t>(upper_links_[slot].size());
    };

    // Each row's greedy path through the old upper layers (path[old_top - l] is where it
    // leaves layer l; the entry point and top move only in phase 2), in parallel. Phase 1
    // takes the rows in the order of their paths, so rows bound for the same part of the
    // graph are searched one after another and side by side on the threads, and much of what
    // a search reads is still in the shared cache. No row's lists depend on that order: each
    // searches the graph as it stood before the group.
    const std::size_t depth = static_cast<std::size_t>(std::max(old_top, 0));
    std::vector<std::uint32_t> paths(count * depth);
    pool.parallel_for(depth > 0 ? count : 0, 16, [&](std::size_t begin, std::size_t end) {
        HNSWSearchState& s = HNSWSearchState::for_this_thread();
        for (std::size_t r = begin; r < end; ++r) {
            descend(s, vector_of(first + static_cast<std::uint32_t>(r)), paths.data() + r * depth);
        }
    });
    const std::vector<std::uint32_t> order = path_order(paths, count, depth);

    // Phase 1, in parallel: each row's chosen neighbours per layer, from the graph as it
    // stood before the group plus the rows of the group before it.
    struct Chosen {
        std::vector<std::vector<Candidate>> layers;  // [l]: the list chosen on layer l
    };
    std::vector<Chosen> chosen(count);
    pool.parallel_for(count, 8, [&](std::size_t begin, std::size_t end) {
        HNSWSearchState& s = HNSWSearchState::for_this_thread();
        std::vector<Candidate> merged;
        for (std::size_t pos = begin; pos < end; ++pos) {
            const std::size_t r = order[pos];
            const std::uint32_t e = first + static_cast<std::uint32_t>(r);
            const float* q = vector_of(e);
            const std::int32_t level = level_of(e);
            chosen[r].layers.resize(static_cast<std::size_t>(level) + 1);
            // Where the row's path leaves the layer above its top, or the old entry point.
            std::uint32_t ep =
                level < old_top ? paths[r * depth + static_cast<std::size_t>(old_top - level - 1)] : old_entry;
            for (std::int32_t l = level; l >= 0; --l) {
                merged.clear();
                if (l <= old_top) {
                    search_layer(s, q, ep, ef_construction_, l);
                    const std::uint32_t farthest = s.results.front().id;
                    merged.assign(s.results.begin(), s.results.end());
                    std::sort(s.results.begin(), s.results.end(), NearestLast{});
                    ep = diverse ? s.results.front().id : farthest;
                }
                for (std::uint32_t p = first; p < e; ++p) {
                    if (level_of(p) >= l) merged.push_back({distance(q, p), p});
                }
                // Nearest first, equal distances by index, cut to the construction pool.
                std::sort(merged.begin(), merged.end(), [](const Candidate& a, const Candidate& b) {
                    return a.dist < b.dist || (a.dist == b.dist && a.id < b.id);
                });
                if (merged.size() > ef_construction_) merged.resize(std::max<std::uint64_t>(ef_construction_, 1));
                const std::uint64_t budget = diverse ? M_ : (l == 0 ? max_M0_ : max_M_);
                const std::size_t kept = choose(merged.data(), merged.size(), budget);
                chosen[r].layers[static_cast<std::size_t>(l)].assign(merged.begin(), merged.begin() + kept);
            }
        }
    });

    // Phase 2, in row order: set each row's lists and (kDiverse) parent, move the entry
    // point, and gather the links back as (target, layer, row).
    struct Back {
        std::uint32_t target;
        std::int32_t layer;
        std::uint32_t added;
        float dist;
    };
    std::vector<Back> backs;
    for (std::uint32_t r = 0; r < count; ++r) {
        const std::uint32_t e = first + r;
        const auto& layers = chosen[r].layers;
        for (std::size_t l = 0; l < layers.size(); ++l) {
            set_list(static_cast<std::int32_t>(l), e, layers[l].data(), layers[l].size());
            for (const Candidate& c : layers[l]) backs.push_back({c.id, static_cast<std::int32_t>(l), e, c.dist});
        }
        if (diverse) {
            parent_.push_back(kNoParent);
            pins_.push_back(0);
            const std::uint32_t holder = adopt(e, layers[0].data(), layers[0].size(), first);
            if (holder != kNoParent) backs.push_back({holder, 0, e, distance(vector_of(e), holder)});
        }
        const std::int32_t level = static_cast<std::int32_t>(layers.size()) - 1;
        if (level > max_level_) {
            if (diverse) adopt_old_entry(e, prune_scratch_);
            max_level_ = level;
            entry_point_ = e;
        }
    }
    std::stable_sort(backs.begin(), backs.end(), [](const Back& a, const Back& b) {
        return a.target < b.target || (a.target == b.target && a.layer < b.layer);
    });

    // Make room for every incoming link now, so that the parallel phase below never grows a
    // shared container: layer-0 records get their final capacity, upper lists their storage.
    std::vector<std::size_t> groups;  // start of each (target, layer) run in backs
    for (std::size_t j = 0; j < backs.size(); ++j) {
        if (j > 0 && backs[j].target == backs[j - 1].target && backs[j].layer == backs[j - 1].layer) continue;
        groups.push_back(j);
        std::size_t incoming = 1;
        while (j + incoming < backs.size() && backs[j + incoming].target == backs[j].target &&
               backs[j + incoming].layer == backs[j].layer) {
            ++incoming;
        }
        const Back& b = backs[j];
        if (b.layer == 0) {
            const std::uint32_t* rec = links0_.data() + links0_offset_[b.target];
            const std::uint64_t wanted = std::min<std::uint64_t>(max_M0_, std::uint64_t{rec[0]} + incoming);
            if (wanted > rec[1]) grow_layer0_record(b.target, wanted);
        } else {
            upper_list_for_write(b.layer, b.target).reserve(max_M_ + 1);
        }
    }
    groups.push_back(backs.size());

    // Phase 3, in parallel: each list takes its incoming links in row order.
    pool.parallel_for(groups.size() - 1, 16, [&](std::size_t begin, std::size_t end) {
        std::vector<Candidate> scratch;
        for (std::size_t g = begin; g < end; ++g) {
            for (std::size_t j = groups[g]; j < groups[g + 1]; ++j) {
                const Back& b = backs[j];
                link_back(b.layer, b.target, b.added, b.dist, b.layer == 0 ? max_M0_ : max_M_, scratch);
            }
        }
    });
}

// ---------------------------------------------------------------- search

std::vector<ScoredHit> HNSWIndex::search(std::span<const float> query, std::uint64_t k,
                                         std::uint64_t ef) const {
    if (query.size() != dim_) {
        throw std::invalid_argument("HNSWIndex: expected query dimension " + str(dim_) + ", got " +
                                    str(query.size()));
    }
    return search(query, k, ef, own_state_);
}

std::vector<ScoredHit> HNSWIndex::search(std::span<const float> query, std::uint64_t k,
                                         std::uint64_t ef, HNSWSearchState& s) const {
    if (query.size() != dim_) {
        throw std::invalid_argument("HNSWIndex: expected query dimension " + str(dim_) + ", got " +
                                    str(query.size()));
    }
    if (element_count_ == 0 || k == 0) return {};
    const float* q = prepare_query(s, query);
    std::uint32_t ep = entry_point_;
    for (std::int32_t l = max_level_; l >= 1; --l) ep = greedy_closest(s, q, ep, l);
    return search_layer0(s, q, ep, k, ef);
}

std::vector<ScoredHit> HNSWIndex::search_from(std::span<const float> query, std::uint64_t k,
                                              std::uint64_t ef, HNSWSearchState& s,
                                              std::uint32_t entry) const {
    if (element_count_ == 0 || k == 0) return {};
    return search_layer0(s, prepare_query(s, query), entry, k, ef);
}

void HNSWIndex::descent_path(std::span<const float> query, HNSWSearchState& s,
                             std::uint32_t* path) const {
    if (element_count_ == 0) return;
    descend(s, prepare_query(s, query), path);
}

void HNSWIndex::descend(HNSWSearchState& s, const float* q, std::uint32_t* path) const {
    std::uint32_t ep = entry_point_;
    for (std::int32_t l = max_level_; l >= 1; --l) {
        ep = greedy_closest(s, q, ep, l);
        *path++ = ep;
    }
}

std::vector<std::uint32_t> HNSWIndex::path_order(std::span<const std::uint32_t> paths,
                                                 std::size_t rows, std::size_t depth) {
    std::vector<std::uint32_t> order(rows);
    std::iota(order.begin(), order.end(), 0u);
    if (depth == 0) return order;
    const auto path = [&](std::uint32_t r) { return paths.begin() + r * depth; };
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return std::lexicographical_compare(path(a), path(a) + depth, path(b), path(b) + depth);
    });
    return order;
}

const float* HNSWIndex::prepare_query(HNSWSearchState& s, std::span<const float> query) const {
    s.query.assign(query.begin(), query.end());
    normalize(s.query.data());
    return s.query.data();
}

std::vector<ScoredHit> HNSWIndex::search_layer0(HNSWSearchState& s, const float* q, std::uint32_t ep,
                                                std::uint64_t k, std::uint64_t ef) const {
    search_layer(s, q, ep, ef, 0);

    // Drain W farthest first; the last `keep` drained are the nearest and fill the result
    // from the back, which leaves it nearest first.
    std::vector<Candidate>& w = s.results;
    const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(k, w.size()));
    std::vector<ScoredHit> hits(keep);
    while (!w.empty()) {
        const Candidate c = w.front();
        std::pop_heap(w.begin(), w.end(), NearestLast{});
        w.pop_back();
        if (w.size() < keep) hits[w.size()] = {labels_[c.id], 1.0f - c.dist};
    }
    return hits;
}

// ---------------------------------------------------------------- persistence

void HNSWIndex::save(BinaryWriter& out) const {
    out.write_u64(dim_);
    out.write_u64(M_);
    out.write_u64(max_M_);
    out.write_u64(max_M0_);
    out.write_u64(ef_construction_);
    out.write_f64(level_mult_);
    out.write_i32(max_level_);
    out.write_u32(entry_point_);
    out.write_u64(element_count_);
    out.write_f32_array(vectors_.data(), element_count_ * dim_);
    out.write_u64(labels_.size());
    out.write_u32_array(labels_.data(), labels_.size());
    const std::int32_t layers = max_level_ + 1;
    out.write_u64(static_cast<std::uint64_t>(layers));
    for (std::int32_t l = 0; l < layers; ++l) {
        out.write_u64(element_count_);
        for (std::uint64_t i = 0; i < element_count_; ++i) {
            const auto list = l == 0 ? list0(static_cast<std::uint32_t>(i))
                                     : upper_list(l, static_cast<std::uint32_t>(i));
            out.write_u64(list.size());
            out.write_u32_array(list.data(), list.size());
        }
    }
}

void HNSWIndex::load(BinaryReader& in) {
    // Everything is read into locals and checked; *this changes only once all succeeded.
    const std::uint64_t dim = in.read_u64("HNSW header");
    const std::uint64_t M = in.read_u64("HNSW header");
    const std::uint64_t max_M = in.read_u64("HNSW header");
    const std::uint64_t max_M0 = in.read_u64("HNSW header");
    const std::uint64_t ef_construction = in.read_u64("HNSW header");
    const double level_mult = in.read_f64("HNSW header");
    const std::int32_t max_level = in.read_i32("HNSW header");
    const std::uint32_t entry_point = in.read_u32("HNSW header");
    const std::uint64_t n = in.read_u64("HNSW header");

    if (!(level_mult >= 0.0 && level_mult <= largest_level_mult())) {
        fail("HNSW level multiplier is not a number in [0, 1/ln 2]");
    }
    if (max_level < -1) fail("HNSW top layer is below -1");
    if (n == 0 && max_level != -1) {
        fail("HNSW section has no elements but top layer " + str(static_cast<std::uint64_t>(max_level)));
    }
    if (n > 0 && max_level == -1) fail("HNSW section has " + str(n) + " elements but no layers");
    if (n > kMaxElements) fail("HNSW element count " + str(n) + " exceeds " + str(kMaxElements));
    if ((n > 0 && entry_point >= n) || (n == 0 && entry_point != 0)) {
        fail("HNSW entry point " + str(entry_point) + " is out of range for " + str(n) + " elements");
    }

    // n * dim floats must fit in what remains (checked without forming the product).
    if (dim != 0 && n > in.remaining() / sizeof(float) / dim) BinaryReader::fail_truncated("HNSW vectors");
    Vectors vectors(n * dim);
    in.read_f32_array(vectors.data(), vectors.size(), "HNSW vectors");

    const std::uint64_t label_count = in.read_count(sizeof(std::uint32_t), "HNSW label count");
    if (label_count != n) {
        fail("HNSW label count " + str(label_count) + " does not match element count " + str(n));
    }
    std::vector<std::uint32_t> labels(n);
    in.read_u32_array(labels.data(), labels.size(), "HNSW labels");

    // A layer record holds its list count and n list counts of 8 bytes each.
    const std::uint64_t layers = in.read_count(8 + 8 * n, "HNSW layer count");
    if (layers != static_cast<std::uint64_t>(max_level + 1)) {
        fail("HNSW layer count " + str(layers) + " does not match the " +
             str(static_cast<std::uint64_t>(max_level + 1)) + " layers of its top layer");
    }

    std::vector<std::uint32_t> links0;
    std::vector<float> dists0;  // no distances are saved: every one is unknown
    std::vector<std::uint64_t> links0_offset;
    std::vector<std::uint32_t> upper_slot(n, kNoSlot);
    std::vector<std::vector<std::vector<std::uint32_t>>> upper_links;
    std::vector<std::uint8_t> seen(n, 0);  // ids of the list being checked
    std::vector<std::uint32_t> list;
    links0_offset.reserve(n);

    // Ids must name other elements, each at most once per list.
    auto check_ids = [&](std::uint64_t layer, std::uint64_t element, const std::uint32_t* ids,
                         std::uint64_t count) {
        std::uint64_t j = 0;
        for (; j < count; ++j) {
            const std::uint32_t id = ids[j];
            std::string problem;
            if (id >= n) {
                problem = "neighbour id " + str(id) + " is out of range for " + str(n) + " elements";
            } else if (id == element) {
                problem = "lists itself";
            } else if (seen[id]) {
                problem = "lists neighbour " + str(id) + " twice";
            }
            if (!problem.empty()) {
                fail("HNSW element " + str(element) + " on layer " + str(layer) + ": " + problem);
            }
            seen[id] = 1;
        }
        for (j = 0; j < count; ++j) seen[ids[j]] = 0;
    };

    for (std::uint64_t l = 0; l < layers; ++l) {
        const std::uint64_t lists = in.read_count(8, "HNSW list count");
        if (lists != n) {
            fail("HNSW layer " + str(l) + " holds " + str(lists) + " lists for " + str(n) + " elements");
        }
        const std::uint64_t budget = l == 0 ? max_M0 : max_M;
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::uint64_t count = in.read_count(sizeof(std::uint32_t), "HNSW neighbour count");
            if (count > budget) {
                fail("HNSW element " + str(i) + " on layer " + str(l) + " lists " + str(count) +
                     " neighbours, over its budget of " + str(budget));
            }
            if (l == 0) {
                const std::uint64_t at = links0.size();
                links0_offset.push_back(at);
                links0.resize(at + 2 + count);
                links0[at] = static_cast<std::uint32_t>(count);
                links0[at + 1] = static_cast<std::uint32_t>(count);
                dists0.resize(links0.size(), kUnknownDistance);
                in.read_u32_array(links0.data() + at + 2, count, "HNSW neighbour ids");
                check_ids(l, i, links0.data() + at + 2, count);
                continue;
            }
            if (count == 0) continue;
            list.resize(count);
            in.read_u32_array(list.data(), count, "HNSW neighbour ids");
            check_ids(l, i, list.data(), count);
            if (upper_slot[i] == kNoSlot) {
                upper_slot[i] = static_cast<std::uint32_t>(upper_links.size());
                upper_links.emplace_back();
            }
            auto& element_lists = upper_links[upper_slot[i]];
            element_lists.resize(l);
            element_lists[l - 1] = list;
        }
    }
    // Commit: moves and scalar assignments only, none of which can fail.
    dim_ = dim;
    M_ = M;
    max_M_ = max_M;
    max_M0_ = max_M0;
    ef_construction_ = ef_construction;
    level_mult_ = level_mult;
    vectors_ = std::move(vectors);
    element_count_ = n;
    labels_ = std::move(labels);
    max_level_ = max_level;
    entry_point_ = entry_point;
    links0_ = std::move(links0);
    dists0_ = std::move(dists0);
    links0_offset_ = std::move(links0_offset);
    upper_slot_ = std::move(upper_slot);
    upper_links_ = std::move(upper_links);
    parent_.clear();
    pins_.clear();
}

}  // namespace morvalen
