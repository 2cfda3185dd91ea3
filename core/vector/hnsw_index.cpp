// HNSWIndex, part one: the element store and its neighbour lists, the layer searches and the
// public searches, and one-by-one insertion with the neighbour policy. The other parts:
// hnsw_insert_group.cpp (add_batch), hnsw_reachability.cpp (reach under kDiverse) and
// hnsw_persistence.cpp (save and load).
//
//   construction, small pieces   level draw, normalisation, element access
//   neighbour storage            layer-0 records and upper lists (layout below)
//   neighbour policy             choosing a list and cutting an overfull one back
//   layer search                 best-first and greedy search of one layer
//   insertion                    add, one element at a time
//   search                       the public searches and the descent paths
#include "core/vector/hnsw_index.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/vector/hnsw_index_detail.h"

namespace morvalen {

using namespace hnsw_detail;

namespace {

constexpr std::uint32_t kSeed = 100;
constexpr double kTwoPow32 = 4294967296.0;
constexpr double kTwoPow64 = 18446744073709551616.0;
constexpr double kTwoPowMinus64 = 0x1p-64;
// ln of the largest double below 1, for the draw that rounds up to 2^64.
constexpr double kLogLargestBelowOne = -1.1102230246251565e-16;
// Squared norms below this leave a vector as it is.
constexpr float kMinSquaredNorm = 1e-20f;

inline void prefetch(const void* p) { __builtin_prefetch(p, 0, 3); }

// Requests the cache lines of a row (a vector or its codes) after its first (which was requested earlier), up to
// kPrefetchBytes: reading the next vector in full ahead of its distance measured 20-30%
// more queries per second at dimension 784 than its first line alone.
constexpr std::size_t kCacheLine = 64;
constexpr std::size_t kPrefetchBytes = 4096;
// How many vectors ahead of the one being measured are read in full.
constexpr std::size_t kLookahead = 2;
inline void prefetch_row(const void* v, std::size_t bytes) {
    const char* p = reinterpret_cast<const char*>(v);
    const std::size_t end = bytes < kPrefetchBytes ? bytes : kPrefetchBytes;
    for (std::size_t at = kCacheLine; at < end; at += kCacheLine) prefetch(p + at);
}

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
      rng_(kSeed),
      codes_(dim) {
    if (M < 2) throw std::invalid_argument("HNSWIndex: M must be >= 2");
    level_mult_ = 1.0 / std::log(static_cast<double>(M));
    const kernels::KernelSet& k = kernels::best_kernels();
    dot_ = k.dot;
    code_dot_ = k.code_dot;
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

std::uint32_t HNSWIndex::label(std::uint32_t i) const {
    if (i >= element_count_) throw std::out_of_range("HNSWIndex::label — element out of range");
    return labels_[i];
}

std::span<const float> HNSWIndex::vector(std::uint32_t i) const {
    if (i >= element_count_) throw std::out_of_range("HNSWIndex::vector — element out of range");
    return {vector_of(i), dim_};
}

// ---------------------------------------------------------------- neighbour storage

// Neighbour layout
//   Layer 0 lives in one pool of u32 words, links0_. Element i's list is the record at
//   links0_offset_[i]: [count, capacity, id_0 .. id_{capacity-1}], of which the first count
//   ids are the list. A new element's record gets capacity min(max_M0, 64), so for the usual
//   budgets every record is full-sized from the start and the pool is one fixed-stride array
//   in insertion order. A list that must outgrow its record moves to the end of the pool with
//   twice the room (at most max_M0) and leaves its old words unused. A loaded section gets
//   records exactly as long as its lists. Memory thus follows the lists that exist, never a
//   budget: a huge M costs nothing until lists actually grow.
//   dists0_ runs parallel to links0_ (same length, same offsets): the float at the position
//   of an id is the distance between the element and that id, so cutting an overfull list
//   back sorts stored distances instead of recomputing them. The dot kernels are symmetric,
//   so a distance taken from either end of a link is the one a recomputation gives. Lists
//   read from a section come without distances: theirs are NaN (unknown; a real distance
//   never is) and are computed when the list is next cut back. The two header words of a
//   record have unused floats. Distances are never saved.
//   Layers 1 and above are kept only for elements that hold a list there: upper_slot_[i]
//   names an entry of upper_links_ whose element l-1 is i's list on layer l. An element
//   without a slot, or whose slot has fewer than l entries, has an empty list on layer l.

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

// ---------------------------------------------------------------- neighbour policy

// Neighbour policy: kClosest (the default) keeps the nearest candidates, up to the layer's
// budget, and starts each lower layer from the farthest candidate kept by the layer above.
// kDiverse applies the diversity rule (core/vector/neighbour_policy.h) to a new element's list,
// with M links on every layer, and to every overfull list, and starts each lower layer from
// the nearest candidate. The policy is a setting, not part of the snapshot section.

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
    // Pinned links are kept while parents are tracked: always under kDiverse, and under
    // kClosest only while a removal restores reach (hnsw_removal.cpp).
    link_back(layer, element, added, added_dist, budget, scratch,
              policy_ == NeighbourPolicy::kDiverse || restoring_reach_);
}

void HNSWIndex::link_back(std::int32_t layer, std::uint32_t element, std::uint32_t added,
                          float added_dist, std::uint64_t budget, std::vector<Candidate>& scratch,
                          bool pinned) {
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
                                        pinned, scratch);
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
// element is the parent of stay in the list (hnsw_reachability.cpp).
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

// ---------------------------------------------------------------- layer search

// Equal distances: candidates are compared by distance alone, in binary heaps kept with
// std::push_heap/std::pop_heap and in std::sort, so the same insertions always give the
// same graph and the same hits. Which distance kernel runs is picked once per index from the
// CPU's features; kernels may differ in the last bits of a distance.

// Leaves the kept candidates in s.results as a max-heap (front = farthest). W never empties;
// with ef 0 it keeps exactly one candidate, as with ef 1. The heaps are moved to locals so
// that the calls into the distance kernel do not force them to be reloaded.
template <class Measure, class ListOf>
void HNSWIndex::search_layer_with(HNSWSearchState& s, const Measure& dist, std::uint32_t ep,
                                  std::uint64_t ef, ListOf list_of) const {
    const std::uint16_t epoch = s.begin_search(element_count_);
    std::uint16_t* const visited = s.visited.data();
    const std::size_t row_bytes = dist.row_bytes();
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
        // First the unvisited neighbours, marked and their rows' first lines requested all
        // at once so that the loads overlap; then their distances in list order, each row
        // read in full two turns ahead of its own. The visits and heap updates happen in the
        // same order as neighbour by neighbour, so the result is the same.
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
            prefetch(dist.row(e));
        }
        for (std::size_t j = 0; j < fresh_count; ++j) {
            const std::uint32_t e = fresh[j];
            if (j + kLookahead < fresh_count) prefetch_row(dist.row(fresh[j + kLookahead]), row_bytes);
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
template <class Measure, class ListOf>
std::uint32_t HNSWIndex::greedy_closest_with(HNSWSearchState& s, const Measure& dist,
                                             std::uint32_t ep, ListOf list_of) const {
    const std::uint16_t epoch = s.begin_search(element_count_);
    std::uint16_t* const visited = s.visited.data();
    visited[ep] = epoch;
    std::uint32_t best = ep;
    float best_dist = dist(ep);
    for (std::uint32_t current = ep;;) {
        const std::span<const std::uint32_t> list = list_of(current);
        for (std::size_t j = 0; j < list.size(); ++j) {
            const std::uint32_t e = list[j];
            if (j + 1 < list.size()) prefetch(dist.row(list[j + 1]));
            if (visited[e] == epoch) continue;
            visited[e] = epoch;
            const float d = dist(e);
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

template <class Measure>
void HNSWIndex::search_layer_by(HNSWSearchState& s, const Measure& dist, std::uint32_t ep,
                                std::uint64_t ef, std::int32_t layer) const {
    if (layer == 0) {
        search_layer_with(s, dist, ep, ef, Layer0Lists{links0_.data(), links0_offset_.data()});
    } else {
        search_layer_with(s, dist, ep, ef,
                          [this, layer](std::uint32_t i) { return upper_list(layer, i); });
    }
}

template <class Measure>
std::uint32_t HNSWIndex::greedy_closest_by(HNSWSearchState& s, const Measure& dist,
                                           std::uint32_t ep, std::int32_t layer) const {
    if (layer == 0) {
        return greedy_closest_with(s, dist, ep, Layer0Lists{links0_.data(), links0_offset_.data()});
    }
    return greedy_closest_with(s, dist, ep,
                               [this, layer](std::uint32_t i) { return upper_list(layer, i); });
}

void HNSWIndex::search_layer(HNSWSearchState& s, const float* q, std::uint32_t ep,
                             std::uint64_t ef, std::int32_t layer) const {
    search_layer_by(s, FloatMeasure{q, vectors_.data(), dim_, dot_}, ep, ef, layer);
}

std::uint32_t HNSWIndex::greedy_closest(HNSWSearchState& s, const float* q, std::uint32_t ep,
                                        std::int32_t layer) const {
    return greedy_closest_by(s, FloatMeasure{q, vectors_.data(), dim_, dot_}, ep, layer);
}

std::uint32_t HNSWIndex::descend_on_codes(HNSWSearchState& s, std::uint32_t* path) const {
    const CodeMeasure dist(s.code_query, codes_.codes(), codes_.stride(), code_dot_);
    std::uint32_t ep = entry_point_;
    for (std::int32_t l = max_level_; l >= 1; --l) {
        ep = greedy_closest_by(s, dist, ep, l);
        if (path != nullptr) *path++ = ep;
    }
    return ep;
}

// The walk on codes ends with a pool of ef elements whose distances are estimates; each is
// measured again on its float vector, so the hits and their similarities are exact.
std::vector<ScoredHit> HNSWIndex::search_layer0_on_codes(HNSWSearchState& s, const float* q,
                                                         std::uint32_t ep, std::uint64_t k,
                                                         std::uint64_t ef) const {
    search_layer_with(s, CodeMeasure(s.code_query, codes_.codes(), codes_.stride(), code_dot_), ep,
                      ef, Layer0Lists{links0_.data(), links0_offset_.data()});
    measure_pool_exactly(s, q);
    return drain_results(s, k);
}

// First lines of every candidate's vector at once, then each vector in full two turns ahead
// of its own distance, as the walk reads its rows.
void HNSWIndex::measure_pool_exactly(HNSWSearchState& s, const float* q) const {
    std::vector<Candidate>& w = s.results;
    const std::size_t bytes = dim_ * sizeof(float);
    for (const Candidate& c : w) prefetch(vector_of(c.id));
    for (std::size_t j = 0; j < w.size(); ++j) {
        if (j + kLookahead < w.size()) prefetch_row(vector_of(w[j + kLookahead].id), bytes);
        w[j].dist = distance(q, w[j].id);
    }
}

void HNSWIndex::set_traversal(Traversal traversal) {
    traversal_ = traversal;
    if (traversal == Traversal::kScalarCodes) {
        codes_.rebuild(vectors_.data(), element_count_);
    } else {
        codes_.clear();
    }
}

// Called after every change of the elements. Should coding fail (out of memory), the codes
// fall behind the elements and searches walk on the float vectors until the next change.
void HNSWIndex::sync_codes() {
    if (traversal_ == Traversal::kScalarCodes) codes_.sync(vectors_.data(), element_count_);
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
    insert(global_id, embedding);
    sync_codes();
}

// add without bringing the codes up to date: add_batch inserts its rows one by one with it
// and codes them once at the end (a row outside the code ranges makes every code again, and
// a batch would otherwise pay that for every such row).
void HNSWIndex::insert(std::uint32_t global_id, std::span<const float> embedding) {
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
    if (walks_on_codes()) {
        codes_.prepare(q, s.code_query);
        return search_layer0_on_codes(s, q, descend_on_codes(s, nullptr), k, ef);
    }
    std::uint32_t ep = entry_point_;
    for (std::int32_t l = max_level_; l >= 1; --l) ep = greedy_closest(s, q, ep, l);
    return search_layer0(s, q, ep, k, ef);
}

std::vector<ScoredHit> HNSWIndex::search_from(std::span<const float> query, std::uint64_t k,
                                              std::uint64_t ef, HNSWSearchState& s,
                                              std::uint32_t entry) const {
    if (element_count_ == 0 || k == 0) return {};
    const float* q = prepare_query(s, query);
    if (walks_on_codes()) {
        codes_.prepare(q, s.code_query);
        return search_layer0_on_codes(s, q, entry, k, ef);
    }
    return search_layer0(s, q, entry, k, ef);
}

void HNSWIndex::descent_path(std::span<const float> query, HNSWSearchState& s,
                             std::uint32_t* path) const {
    if (element_count_ == 0) return;
    const float* q = prepare_query(s, query);
    if (walks_on_codes()) {
        codes_.prepare(q, s.code_query);
        descend_on_codes(s, path);
    } else {
        descend(s, q, path);
    }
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
    return drain_results(s, k);
}

}  // namespace morvalen
