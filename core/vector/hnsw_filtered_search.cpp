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
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/base/scored_hit.h"
#include "core/vector/hnsw_index.h"
#include "core/vector/hnsw_index_detail.h"

namespace morvalen {

using namespace hnsw_detail;

namespace {

inline void prefetch(const void* p) { __builtin_prefetch(p, 0, 3); }

// The planner's walk gives up after measuring allowed / kWalkGiveUp vectors, so a walk that
// goes astray (a filter following the data, with nothing allowed near the query) costs at
// most half a scan before the scan answers. A walk under a random filter stays below that:
// the planner's estimate is pessimistic (at 10% of Fashion-MNIST, ef 10, 199 of 200 walks
// finished within it; bench/filter_bench.py).
constexpr std::uint64_t kWalkGiveUp = 2;
// After measuring kProbe vectors, the planner's walk gives up when fewer than 1 /
// kProbeMargin of the allowed share of them were allowed: the filter then follows the data
// away from the query (its allowed elements lie elsewhere), and the walk would cross many
// refused elements before its pool fills. Under a random filter admitting 10%, 64 measured
// vectors hold fewer than 1.6 allowed ones less than 1% of the time (the scan still answers
// exactly then).
constexpr std::uint64_t kProbe = 64;
constexpr double kProbeMargin = 4.0;
// The probe is made only where the scan it falls back to is cheap: when allowed^2 is at most
// kProbeReach times the planner's bound (the scan then costs at most twice the walk the
// planner expected). Past that, a walk that crosses refused elements is still cheaper.
constexpr double kProbeReach = 4.0;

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
        budget = allowed.count() / kWalkGiveUp;
    }
    const float* q = prepare_query(s, query);
    if (plan == FilterPlan::kGraph) {
        const double a = static_cast<double>(allowed.count());
        const double n = static_cast<double>(element_count_);
        const bool probe = budget != std::numeric_limits<std::uint64_t>::max() &&
                           a * a <= kProbeReach * static_cast<double>(pool) * static_cast<double>(max_M0_) * n;
        const double share = probe ? a / n : 0.0;
        if (walk_filtered(s, q, entry, pool, allowed, budget, share)) {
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
// finds them; the budget bounds that spreading, and with a share (the planner's walk) the
// probe after kProbe vectors stops a walk that finds far fewer allowed elements near the
// query than the filter's share promises. The loop mirrors search_layer_with: the
// unvisited neighbours are marked first and their vectors requested, then measured in
// list order.
//
// On codes (walks_on_codes), the descent and the walk measure the codes, and the pool the
// walk ends with is measured again on the float vectors, so the hits and their similarities
// are exact as on the unfiltered path. entry, when given, replaces the descent.
bool HNSWIndex::walk_filtered(HNSWSearchState& s, const float* q, const std::uint32_t* entry,
                              std::uint64_t ef, const IdFilter& allowed, std::uint64_t budget,
                              double share) const {
    if (walks_on_codes()) {
        codes_.prepare(q, s.code_query);
        const std::uint32_t ep = entry != nullptr ? *entry : descend_on_codes(s, nullptr);
        const CodeMeasure dist(s.code_query, codes_.codes(), codes_.stride(), code_dot_);
        if (!walk_filtered_with(s, dist, ep, ef, allowed, budget, share)) return false;
        measure_pool_exactly(s, q);
        return true;
    }
    std::uint32_t ep = entry_point_;
    if (entry != nullptr) {
        ep = *entry;
    } else {
        for (std::int32_t l = max_level_; l >= 1; --l) ep = greedy_closest(s, q, ep, l);
    }
    return walk_filtered_with(s, FloatMeasure{q, vectors_.data(), dim_, dot_}, ep, ef, allowed, budget,
                              share);
}

template <class Measure>
bool HNSWIndex::walk_filtered_with(HNSWSearchState& s, const Measure& dist, std::uint32_t ep,
                                   std::uint64_t ef, const IdFilter& allowed, std::uint64_t budget,
                                   double share) const {
    const std::uint16_t epoch = s.begin_search(element_count_);
    std::uint16_t* const visited = s.visited.data();
    std::vector<Candidate> c = std::move(s.candidates);
    std::vector<Candidate> w = std::move(s.results);
    c.clear();
    w.clear();

    visited[ep] = epoch;
    const float d0 = dist(ep);
    c.push_back({d0, ep});
    if (allowed.allows(ep)) w.push_back({d0, ep});
    std::uint64_t computed = 1;
    std::uint64_t allowed_seen = w.size();  // measured elements the filter allows
    bool probed = share <= 0.0;             // the probe is made (or not wanted)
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
            prefetch(dist.row(e));
        }
        for (std::size_t j = 0; j < fresh_count; ++j) {
            const std::uint32_t e = fresh[j];
            const float d = dist(e);
            const bool admitted = allowed.allows(e);
            allowed_seen += admitted;
            if (w.size() < ef || d < w.front().dist) {
                c.push_back({d, e});
                std::push_heap(c.begin(), c.end(), NearestFirst{});
                if (admitted) {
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
        if (!probed && computed >= kProbe) {
            probed = true;
            if (static_cast<double>(allowed_seen) * kProbeMargin < share * static_cast<double>(computed)) {
                finished = false;
                break;
            }
        }
    }
    s.candidates = std::move(c);
    s.results = std::move(w);
    return finished;
}

// ---------------------------------------------------------------- scan

// Every allowed element in ascending order; W keeps the k first by (distance, element): a
// later element of equal distance does not displace a kept one, and a nearer one displaces
// the farthest kept, the latest of those at that distance. The result depends on nothing but
// the elements and the query, and equal distances keep the lowest elements (ids).
void HNSWIndex::scan_allowed(HNSWSearchState& s, const float* q, std::uint64_t k,
                             const IdFilter& allowed) const {
    const float* const base = vectors_.data();
    const std::size_t dim = dim_;
    const kernels::DotFn dot = dot_;
    const std::uint64_t n = element_count_;
    std::vector<Candidate>& w = s.results;
    w.clear();
    const auto last_first = [](const Candidate& a, const Candidate& b) {
        return a.dist < b.dist || (a.dist == b.dist && a.id < b.id);
    };
    allowed.for_each([&](std::uint64_t e) {
        if (e >= n) return;
        const float d = 1.0f - dot(q, base + e * dim, dim);
        if (w.size() < k) {
            w.push_back({d, static_cast<std::uint32_t>(e)});
            std::push_heap(w.begin(), w.end(), last_first);
        } else if (d < w.front().dist) {
            std::pop_heap(w.begin(), w.end(), last_first);
            w.back() = {d, static_cast<std::uint32_t>(e)};
            std::push_heap(w.begin(), w.end(), last_first);
        }
    });
}

// The k nearest of W, best first (best_first: equal similarities, hence equal distances, by
// id), whatever order the walk or the scan met them in. So a search that holds every
// candidate in W (a pool of at least the element count) returns exactly the first k
// elements by (distance, id), the order in which the shards of a sharded engine merge their
// hits. W is left empty.
std::vector<ScoredHit> HNSWIndex::drain_results(HNSWSearchState& s, std::uint64_t k) const {
    std::vector<Candidate>& w = s.results;
    std::vector<ScoredHit> hits(w.size());
    for (std::size_t i = 0; i < w.size(); ++i) hits[i] = {labels_[w[i].id], 1.0f - w[i].dist};
    w.clear();
    const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(k, hits.size()));
    std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(keep), hits.end(),
                      best_first);
    hits.resize(keep);
    return hits;
}

}  // namespace morvalen
