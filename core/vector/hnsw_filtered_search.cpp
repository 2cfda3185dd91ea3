// HNSWIndex, filtered search: the plan, the layer-0 walk that admits only allowed elements
// into its pool, and the exact scan of the allowed elements. Both measure distance with the
// index's own kernel on the normalised query, so a hit's similarity is the same float
// whichever plan found it.
//
//   plan     choose_plan, search_filtered
//   walk     walk_filtered
//   scan     scan_allowed, drain_results
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/vector/hnsw_index.h"
#include "core/vector/hnsw_index_detail.h"

namespace morvalen {

using namespace hnsw_detail;

namespace {

inline void prefetch(const void* p) { __builtin_prefetch(p, 0, 3); }

}  // namespace

// ---------------------------------------------------------------- plan

FilterPlan HNSWIndex::choose_plan(std::uint64_t allowed, std::uint64_t elements, std::uint64_t ef,
                                  std::uint64_t max_m0) {
    if (allowed <= std::max<std::uint64_t>(ef, 1)) return FilterPlan::kScan;
    // In doubles: the products overflow u64 for absurd pools.
    const double a = static_cast<double>(allowed);
    const double walk = static_cast<double>(ef) * static_cast<double>(max_m0) * static_cast<double>(elements);
    return a * a <= walk ? FilterPlan::kScan : FilterPlan::kGraph;
}

std::vector<ScoredHit> HNSWIndex::search_filtered(std::span<const float> query, std::uint64_t k,
                                                  std::uint64_t ef, HNSWSearchState& s,
                                                  const IdFilter& allowed, FilterPlan plan,
                                                  const std::uint32_t* entry, FilterPlan* used) const {
    if (query.size() != dim_) {
        throw std::invalid_argument("HNSWIndex: expected query dimension " + str(dim_) + ", got " +
                                    str(query.size()));
    }
    if (used != nullptr) *used = FilterPlan::kScan;
    if (element_count_ == 0 || k == 0 || allowed.count() == 0) return {};
    const std::uint64_t pool = std::max<std::uint64_t>(ef, 1);
    // A forced walk runs to its end; the planner's walk gives up where the scan is cheaper.
    std::uint64_t budget = std::numeric_limits<std::uint64_t>::max();
    if (plan == FilterPlan::kAuto) {
        plan = choose_plan(allowed.count(), element_count_, pool, max_M0_);
        budget = allowed.count();
    }
    const float* q = prepare_query(s, query);
    if (plan == FilterPlan::kGraph) {
        std::uint32_t ep = entry_point_;
        if (entry != nullptr) {
            ep = *entry;
        } else {
            for (std::int32_t l = max_level_; l >= 1; --l) ep = greedy_closest(s, q, ep, l);
        }
        if (walk_filtered(s, q, ep, pool, allowed, budget)) {
            if (used != nullptr) *used = FilterPlan::kGraph;
            return drain_results(s, k);
        }
    }
    scan_allowed(s, q, k, allowed);
    return drain_results(s, k);
}

// ---------------------------------------------------------------- walk

// The best-first layer-0 search, except that the pool W holds allowed elements only, while
// the candidate queue C takes every element near enough: a disallowed element is stepped
// through (its list read) but never kept. Until W holds ef elements nothing is near enough
// to stop at, so a walk that starts far from the allowed elements spreads out until it
// finds them; the budget bounds that spreading. The loop mirrors search_layer_with: the
// unvisited neighbours are marked first and their vectors requested, then measured in
// list order.
bool HNSWIndex::walk_filtered(HNSWSearchState& s, const float* q, std::uint32_t ep,
                              std::uint64_t ef, const IdFilter& allowed, std::uint64_t budget) const {
    const std::uint16_t epoch = s.begin_search(element_count_);
    std::uint16_t* const visited = s.visited.data();
    const float* const base = vectors_.data();
    const std::size_t dim = dim_;
    const kernels::DotFn dot = dot_;
    auto dist = [=](std::uint32_t e) { return 1.0f - dot(q, base + e * dim, dim); };
    std::vector<Candidate> c = std::move(s.candidates);
    std::vector<Candidate> w = std::move(s.results);
    c.clear();
    w.clear();

    visited[ep] = epoch;
    const float d0 = dist(ep);
    c.push_back({d0, ep});
    if (allowed.allows(ep)) w.push_back({d0, ep});
    std::uint64_t computed = 1;
    bool finished = true;
    while (!c.empty()) {
        const Candidate nearest = c.front();
        std::pop_heap(c.begin(), c.end(), NearestFirst{});
        c.pop_back();
        if (w.size() >= ef && nearest.dist > w.front().dist) break;
        const std::span<const std::uint32_t> list = list0(nearest.id);
        const std::size_t count = list.size();
        if (s.fresh.size() < count) s.fresh.resize(count);
        std::uint32_t* const fresh = s.fresh.data();
        std::size_t fresh_count = 0;
        for (std::size_t j = 0; j < count; ++j) {
            const std::uint32_t e = list[j];
            if (visited[e] == epoch) continue;
            visited[e] = epoch;
            fresh[fresh_count++] = e;
            prefetch(base + e * dim);
        }
        for (std::size_t j = 0; j < fresh_count; ++j) {
            const std::uint32_t e = fresh[j];
            const float d = dist(e);
            if (w.size() < ef || d < w.front().dist) {
                c.push_back({d, e});
                std::push_heap(c.begin(), c.end(), NearestFirst{});
                if (allowed.allows(e)) {
                    w.push_back({d, e});
                    std::push_heap(w.begin(), w.end(), NearestLast{});
                    if (w.size() > ef) {
                        std::pop_heap(w.begin(), w.end(), NearestLast{});
                        w.pop_back();
                    }
                }
            }
        }
        computed += fresh_count;
        if (computed > budget) {
            finished = false;
            break;
        }
    }
    s.candidates = std::move(c);
    s.results = std::move(w);
    return finished;
}

// ---------------------------------------------------------------- scan

// Every allowed element in ascending order; W keeps the k nearest (a later element of equal
// distance does not displace a kept one, so the result does not depend on anything but the
// elements and the query).
void HNSWIndex::scan_allowed(HNSWSearchState& s, const float* q, std::uint64_t k,
                             const IdFilter& allowed) const {
    const float* const base = vectors_.data();
    const std::size_t dim = dim_;
    const kernels::DotFn dot = dot_;
    const std::uint64_t n = element_count_;
    std::vector<Candidate>& w = s.results;
    w.clear();
    allowed.for_each([&](std::uint64_t e) {
        if (e >= n) return;
        const float d = 1.0f - dot(q, base + e * dim, dim);
        if (w.size() < k) {
            w.push_back({d, static_cast<std::uint32_t>(e)});
            std::push_heap(w.begin(), w.end(), NearestLast{});
        } else if (d < w.front().dist) {
            std::pop_heap(w.begin(), w.end(), NearestLast{});
            w.back() = {d, static_cast<std::uint32_t>(e)};
            std::push_heap(w.begin(), w.end(), NearestLast{});
        }
    });
}

// Drains W farthest first; the last `keep` drained are the nearest and fill the result from
// the back, which leaves it nearest first.
std::vector<ScoredHit> HNSWIndex::drain_results(HNSWSearchState& s, std::uint64_t k) const {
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

}  // namespace morvalen
