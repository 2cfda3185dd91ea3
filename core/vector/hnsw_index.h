// Approximate nearest-neighbour index over unit-length embeddings (cosine), built as a
// hierarchical navigable small-world graph. Insertion order fully determines the graph.
// One class over five source files, each opening with the notes on what it holds:
// hnsw_index.cpp (element store, neighbour lists and their layout, searches, one-by-one
// insertion and the neighbour policy), hnsw_insert_group.cpp (batched insertion),
// hnsw_removal.cpp (removal with repair and compaction), hnsw_reachability.cpp (reach under
// kDiverse) and hnsw_persistence.cpp (the section).
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "core/base/binary_io.h"
#include "core/base/id_filter.h"
#include "core/simd/distance_kernels.h"
#include "core/base/huge_page_allocator.h"
#include "core/vector/hnsw_search_state.h"
#include "core/vector/neighbour_policy.h"
#include "core/vector/scalar_codes.h"
#include "core/base/scored_hit.h"
#include "core/base/thread_pool.h"

namespace morvalen {

// How a filtered search finds its hits: chosen by the number of allowed elements (kAuto,
// see HNSWIndex::choose_plan), or forced.
enum class FilterPlan : std::uint8_t { kAuto = 0, kGraph = 1, kScan = 2 };

// What the unfiltered searches read while they walk the graph.
//   kFloat        the float vectors: every distance exact.
//   kScalarCodes  8-bit codes of the vectors (ScalarCodes), a quarter of the bytes; the pool
//                 the walk ends with is measured again on the float vectors and the hits are
//                 the k nearest by those exact distances. Insertion, removal and filtered
//                 searches read the float vectors either way, so the graph is the same.
enum class Traversal : std::uint8_t { kFloat = 0, kScalarCodes = 1 };

class HNSWIndex {
public:
    // Reserves room for max_elements vectors (dim * max_elements floats, the product taken in
    // u64) and labels; max_elements is no limit. Throws std::invalid_argument("HNSWIndex: M
    // must be >= 2") when M < 2, and std::length_error when the reservation is too large.
    HNSWIndex(std::uint64_t dim, std::uint64_t M, std::uint64_t ef_construction,
              std::uint64_t max_elements);

    // Inserts one element labelled global_id; the stored copy is scaled to unit length (and
    // coded, under kScalarCodes). requires: finite components; fewer than 2^32 - 1 elements
    // held before the call.
    // Throws std::invalid_argument on a length other than dim(), changing nothing.
    void add(std::uint32_t global_id, std::span<const float> embedding);

    // Inserts rows.size() / dim() elements, labelled ids, from consecutive rows of dim()
    // floats: one by one as add does when batch is 0 or 1, else in groups of at most batch
    // rows (hnsw_insert_group.cpp), spread over pool. The graph does not depend on pool's size.
    // Under kScalarCodes the rows are coded once, after the last.
    // requires: rows.size() == ids.size() * dim(); finite components; room for the ids.
    void add_batch(std::span<const std::uint32_t> ids, std::span<const float> rows,
                   std::uint64_t batch, ThreadPool& pool);

    // Removes the elements with these internal indices (duplicates allowed) from the graph
    // and from memory: the lists that named them are chosen again by the policy from their
    // other ids and the removed elements' neighbours, a removed entry point gives way to a
    // live element of the highest level, and the remaining elements move down to internal
    // indices 0 .. size() - 1 in their previous order (labels move with them). Every
    // remaining element is reachable on layer 0 from the entry point afterwards (under
    // kClosest a later insertion's cut may undo a link made for that). Costs one pass over
    // the index whatever the count, so removing many at once is far cheaper than one by one.
    // Throws std::out_of_range, changing nothing, when an index is not below size().
    void remove(std::span<const std::uint32_t> elements);

    // Up to k hits (global_id, cosine similarity), best first, from a layer-0 pool of ef
    // (ef 0 acts as 1). Throws std::invalid_argument when query.size() != dim().
    // Not safe to call concurrently on one index: it reuses scratch space held by the index.
    std::vector<ScoredHit> search(std::span<const float> query, std::uint64_t k,
                                  std::uint64_t ef) const;
    // The same search with the caller's scratch: any number of threads may search one
    // index at once, each with its own state, while nothing inserts.
    std::vector<ScoredHit> search(std::span<const float> query, std::uint64_t k,
                                  std::uint64_t ef, HNSWSearchState& state) const;

    // Where a search for query leaves each upper layer: path[i] is the element the greedy
    // descent reaches on layer max_level() - i, for i < max_level() (nothing is written when
    // the index is empty or has no upper layer). Searches whose paths agree start in the same
    // part of the graph, so a batch searched in the order of its paths reads fewer vectors
    // from memory. requires: query.size() == dim(), finite components.
    void descent_path(std::span<const float> query, HNSWSearchState& state,
                      std::uint32_t* path) const;
    // An order of rows 0 .. rows - 1 whose paths (depth entries per row, as descent_path
    // writes them) lie one after another in paths: sorted by path, top layer first, equal
    // paths by row; with depth 0, the rows as given. Rows searched in this order start in the
    // same part of the graph one after another. requires: paths.size() == rows * depth.
    static std::vector<std::uint32_t> path_order(std::span<const std::uint32_t> paths,
                                                 std::size_t rows, std::size_t depth);
    // The search above from the layer-0 element entry, the last element of query's path (so
    // for an index with an upper layer): the same hits, without descending again.
    // requires as above, and entry < size().
    std::vector<ScoredHit> search_from(std::span<const float> query, std::uint64_t k,
                                       std::uint64_t ef, HNSWSearchState& state,
                                       std::uint32_t entry) const;

    // Filtered search (hnsw_filtered_search.cpp). allowed is a set of internal element
    // indices (not global ids); only they enter the hits, which are up to k (global_id,
    // cosine similarity) pairs, best first, as search gives them.
    //   kGraph  the layer-0 walk with a pool of ef allowed elements that still steps through
    //           elements it does not allow, so a restrictive filter cannot cut it off; it
    //           gives up after `allowed.count() / 2` distances (half what the scan costs),
    //           or after 64 when they hold far fewer allowed elements than the filter's
    //           share (a filter that follows the data away from the query; only where the
    //           scan costs at most twice the walk the planner expected), and the scan
    //           answers instead, unless the walk was forced.
    //   kScan   every allowed element's distance with the index's own kernel: exact.
    //   kAuto   choose_plan's pick.
    // entry, when given, is the layer-0 element ending query's path (as for search_from).
    // used, when given, receives the plan that produced the hits (kGraph or kScan).
    // Safe like search with a caller's state. requires: query.size() == dim().
    std::vector<ScoredHit> search_filtered(std::span<const float> query, std::uint64_t k,
                                           std::uint64_t ef, HNSWSearchState& state,
                                           const IdFilter& allowed, FilterPlan plan,
                                           const std::uint32_t* entry = nullptr,
                                           FilterPlan* used = nullptr) const;
    // The plan kAuto takes for a filter allowing `allowed` of `elements` elements, with a
    // layer-0 pool of ef and lists of up to max_m0 ids. A walk that must gather ef allowed
    // elements computes about ef * max_m0 distances per unit of the filter's share
    // (allowed / elements), the scan exactly `allowed`: the scan is taken when it is not
    // dearer, i.e. when allowed^2 <= ef * max_m0 * elements, and always when allowed <= ef.
    static FilterPlan choose_plan(std::uint64_t allowed, std::uint64_t elements, std::uint64_t ef,
                                  std::uint64_t max_m0);

    // How lists are chosen from now on; lists made earlier stay as they are.
    void set_policy(NeighbourPolicy policy) { policy_ = policy; }
    NeighbourPolicy policy() const { return policy_; }

    // What searches walk on from now on; kScalarCodes codes every element now and keeps the
    // codes current through every later change, kFloat drops them. Not saved.
    void set_traversal(Traversal traversal);
    Traversal traversal() const { return traversal_; }
    // Bytes the codes take (0 under kFloat).
    std::uint64_t code_bytes() const { return codes_.memory_bytes(); }

    // The index's snapshot section: the parameters, vectors, labels and every layer's lists.
    void save(BinaryWriter& out) const;
    // Replaces every field but the level generator; throws std::runtime_error naming the
    // damage for a truncated or inconsistent section, leaving this index unchanged. Never
    // allocates more than a small multiple of the bytes the section holds.
    void load(BinaryReader& in);

    // Exchanges the level generators of two indexes. Lets a caller load a section into a
    // fresh index and then hand it the generator of the index it replaces, so the levels
    // drawn afterwards continue that index's sequence.
    void swap_level_generator(HNSWIndex& other) noexcept { std::swap(rng_, other.rng_); }

    std::uint64_t dim() const { return dim_; }
    std::uint64_t size() const { return element_count_; }  // element count

    // Read-only views for inspection.
    std::uint64_t M() const { return M_; }
    std::uint64_t max_M() const { return max_M_; }
    std::uint64_t max_M0() const { return max_M0_; }
    std::uint64_t ef_construction() const { return ef_construction_; }
    double level_mult() const { return level_mult_; }
    std::int32_t max_level() const { return max_level_; }
    std::uint32_t entry_point() const { return entry_point_; }
    const char* kernel_name() const { return kernel_name_; }
    // Element i's global_id and stored (normalised) vector. Throw std::out_of_range when
    // i >= size().
    std::uint32_t label(std::uint32_t i) const;
    std::span<const float> vector(std::uint32_t i) const;
    // Element i's list on a layer, in stored order; valid until the index next changes.
    // Throws std::out_of_range unless 0 <= layer <= max_level() and i < size().
    std::span<const std::uint32_t> neighbours(std::int32_t layer, std::uint32_t i) const;

private:
    using Candidate = HNSWCandidate;

    // Element store and neighbour lists (hnsw_index.cpp). distance, list0, upper_list and
    // level_of are inline, in hnsw_index_detail.h, beside the markers they test.
    std::int32_t random_level();
    void normalize(float* v) const;
    float distance(const float* a, std::uint32_t element) const;
    const float* vector_of(std::uint32_t element) const { return vectors_.data() + element * dim_; }
    std::span<const std::uint32_t> list0(std::uint32_t element) const;
    std::span<const std::uint32_t> upper_list(std::int32_t layer, std::uint32_t element) const;
    std::int32_t level_of(std::uint32_t element) const;
    std::vector<std::uint32_t>& upper_list_for_write(std::int32_t layer, std::uint32_t element);
    void append_layer0_record(std::uint64_t capacity);
    std::uint32_t* grow_layer0_record(std::uint32_t element, std::uint64_t capacity);
    void set_list(std::int32_t layer, std::uint32_t element, const Candidate* chosen,
                  std::size_t count);
    std::uint32_t append_element(std::uint32_t global_id, const float* embedding);
    void insert(std::uint32_t global_id, std::span<const float> embedding);

    // Neighbour policy: choosing a list, cutting one back (hnsw_index.cpp).
    void link_back(std::int32_t layer, std::uint32_t element, std::uint32_t added,
                   float added_dist, std::uint64_t budget, std::vector<Candidate>& scratch);
    // The same, keeping the pinned links of the cut (parents must be current) or not.
    void link_back(std::int32_t layer, std::uint32_t element, std::uint32_t added,
                   float added_dist, std::uint64_t budget, std::vector<Candidate>& scratch,
                   bool pinned);
    std::size_t prune_with(std::uint32_t element, const std::uint32_t* ids, const float* dists,
                           std::size_t count, std::uint32_t added, float added_dist,
                           std::uint64_t budget, bool pinned, std::vector<Candidate>& scratch) const;
    std::size_t choose(Candidate* sorted, std::size_t count, std::uint64_t budget) const;

    // Reach under kDiverse (hnsw_reachability.cpp).
    std::size_t keep_pinned(std::uint32_t element, std::vector<Candidate>& scratch, std::size_t all,
                            std::size_t kept, std::uint64_t budget) const;
    void rebuild_parents(std::uint32_t count);
    void set_parent(std::uint32_t element, std::uint32_t parent);
    std::uint32_t pin_holder(std::uint32_t start, std::uint32_t group_first, std::uint32_t e) const;
    std::uint32_t adopt(std::uint32_t e, const Candidate* chosen, std::size_t count,
                        std::uint32_t group_first);
    void adopt_old_entry(std::uint32_t e, std::vector<Candidate>& scratch);

    // Removal (hnsw_removal.cpp).
    struct RemovalScratch {
        std::vector<std::uint8_t> mark;    // per element: met by the current repair
        std::vector<std::uint32_t> walk;   // removed elements met, in walking order
        std::vector<std::uint32_t> found;  // live candidates for the list being repaired
    };
    struct Thinned {
        std::uint32_t element;  // whose list lost a third of its ids or more
        std::int32_t layer;     // on this layer
    };
    void repair_layer(std::int32_t layer, const std::vector<std::uint8_t>& removed,
                      std::vector<Thinned>& thinned);
    void stand_ins(std::int32_t layer, std::uint32_t owner, std::span<const std::uint32_t> list,
                   const std::vector<std::uint8_t>& removed, std::uint64_t budget,
                   RemovalScratch& r) const;
    std::vector<Candidate> fill_from(std::uint32_t element, std::span<const std::uint32_t> ids,
                                     std::size_t kept, std::size_t length) const;
    std::vector<Candidate> by_distance(std::uint32_t element, std::span<const std::uint32_t> ids) const;
    std::vector<Candidate> choose_then_fill(std::uint32_t element, std::span<const std::uint32_t> ids,
                                            std::size_t length) const;
    void choose_live_entry(const std::vector<std::uint8_t>& removed);
    std::vector<std::uint32_t> compact(const std::vector<std::uint8_t>& removed);
    void refill(std::span<const Thinned> thinned);
    void link_chosen_back(std::int32_t layer, std::uint32_t e, std::span<const Candidate> chosen);
    void restore_reach();
    void walk_from(std::vector<std::uint32_t>& queue, std::vector<std::uint8_t>& reached);
    void link_from_reached(std::uint32_t u);

    // Grouped insertion: insert_group and its steps (hnsw_insert_group.cpp).
    struct Group;
    void insert_group(std::uint32_t first, std::uint32_t count, ThreadPool& pool);
    void trace_group_paths(Group& g, ThreadPool& pool) const;
    void choose_group_lists(Group& g, ThreadPool& pool) const;
    void choose_row_lists(Group& g, std::size_t r, HNSWSearchState& s,
                          std::vector<Candidate>& merged) const;
    void link_group_rows(Group& g);
    void reserve_links_back(Group& g);
    void apply_links_back(const Group& g, ThreadPool& pool);

    // A section being loaded, and its hand-over to the index (hnsw_persistence.cpp).
    struct Section;
    void take_section(Section& s);

    // Searches (hnsw_index.cpp).
    struct Layer0Lists;  // reads layer-0 lists through raw pointers
    // descent_path for a unit-length q.
    void descend(HNSWSearchState& s, const float* q, std::uint32_t* path) const;
    // Copies query into s and normalises it there; returns the copy.
    const float* prepare_query(HNSWSearchState& s, std::span<const float> query) const;
    // Layer-0 search from ep and the k nearest of its pool, nearest first.
    std::vector<ScoredHit> search_layer0(HNSWSearchState& s, const float* q, std::uint32_t ep,
                                         std::uint64_t k, std::uint64_t ef) const;

    // Filtered search steps (hnsw_filtered_search.cpp). walk_filtered descends from the
    // entry point (or starts at *entry) and leaves up to ef allowed candidates in s.results
    // with their exact distances; false when it gave up after budget distances.
    // walk_filtered_with is its layer-0 walk on a measure. scan_allowed leaves the k nearest
    // allowed elements in s.results as a max-heap.
    // share > 0 (allowed / elements) also gives up early when the first vectors measured
    // hold far fewer allowed ones than that share.
    bool walk_filtered(HNSWSearchState& s, const float* q, const std::uint32_t* entry, std::uint64_t ef,
                       const IdFilter& allowed, std::uint64_t budget, double share) const;
    template <class Measure>
    bool walk_filtered_with(HNSWSearchState& s, const Measure& dist, std::uint32_t ep, std::uint64_t ef,
                            const IdFilter& allowed, std::uint64_t budget, double share) const;
    void scan_allowed(HNSWSearchState& s, const float* q, std::uint64_t k,
                      const IdFilter& allowed) const;
    // Drains s.results (a max-heap) into at most k hits, nearest first.
    std::vector<ScoredHit> drain_results(HNSWSearchState& s, std::uint64_t k) const;

    // Code traversal (hnsw_index.cpp): the codes kept current, the descent and the layer-0
    // walk on codes, then the pool measured again on the float vectors.
    // The descent and the walk read s.code_query, which the caller prepares from the query.
    void sync_codes();
    bool walks_on_codes() const {
        return traversal_ == Traversal::kScalarCodes && codes_.size() == element_count_;
    }
    std::uint32_t descend_on_codes(HNSWSearchState& s, std::uint32_t* path) const;
    std::vector<ScoredHit> search_layer0_on_codes(HNSWSearchState& s, const float* q,
                                                  std::uint32_t ep, std::uint64_t k,
                                                  std::uint64_t ef) const;
    // Measures every candidate of s.results again on its float vector (leaving the heap
    // order behind: drain_results sorts).
    void measure_pool_exactly(HNSWSearchState& s, const float* q) const;

    // How a layer search measures distances: FloatMeasure on the vectors, CodeMeasure on
    // the codes (hnsw_index_detail.h).
    template <class Measure, class ListOf>
    void search_layer_with(HNSWSearchState& s, const Measure& dist, std::uint32_t ep,
                           std::uint64_t ef, ListOf list_of) const;
    template <class Measure, class ListOf>
    std::uint32_t greedy_closest_with(HNSWSearchState& s, const Measure& dist, std::uint32_t ep,
                                      ListOf list_of) const;
    template <class Measure>
    void search_layer_by(HNSWSearchState& s, const Measure& dist, std::uint32_t ep,
                         std::uint64_t ef, std::int32_t layer) const;
    template <class Measure>
    std::uint32_t greedy_closest_by(HNSWSearchState& s, const Measure& dist, std::uint32_t ep,
                                    std::int32_t layer) const;
    void search_layer(HNSWSearchState& s, const float* q, std::uint32_t ep, std::uint64_t ef,
                      std::int32_t layer) const;
    std::uint32_t greedy_closest(HNSWSearchState& s, const float* q, std::uint32_t ep,
                                 std::int32_t layer) const;

    std::uint64_t dim_;              // length of every stored vector
    std::uint64_t M_;                // the construction M; used only to derive the next three
    std::uint64_t max_M_;            // list budget on layers >= 1
    std::uint64_t max_M0_;           // list budget on layer 0
    std::uint64_t ef_construction_;  // candidate pool of the layer searches made by add
    double level_mult_;              // 1 / ln(M); scales the drawn levels, in [0, 1 / ln 2]
    using Vectors = std::vector<float, HugePageAllocator<float>>;
    Vectors vectors_;  // element_count_ * dim_ floats, unit length or zero, back to back
    std::uint64_t element_count_ = 0;     // elements held; internal indices are 0 .. element_count_-1
    std::vector<std::uint32_t> labels_;   // element_count_ global_ids, by internal index
    std::int32_t max_level_ = -1;         // top layer; -1 exactly while empty
    std::uint32_t entry_point_ = 0;       // where searches start, an element of level max_level_; 0 while empty
    std::vector<std::uint32_t> links0_;   // layer-0 records [count, capacity, ids...], see hnsw_index.cpp
    std::vector<float> dists0_;           // links0_.size() floats: distance of the id at the same position, NaN if unknown
    std::vector<std::uint64_t> links0_offset_;  // element_count_ offsets of the records in links0_
    std::vector<std::uint32_t> upper_slot_;     // element_count_ entries: index into upper_links_ or kNoSlot
    std::vector<std::vector<std::vector<std::uint32_t>>> upper_links_;  // [slot][l - 1]: list on layer l
    std::mt19937 rng_;                    // level generator, seeded with 100; neither saved nor loaded
    kernels::DotFn dot_;                  // inner-product kernel picked for this CPU at construction
    const char* kernel_name_;             // name of the kernel set dot_ comes from
    NeighbourPolicy policy_ = NeighbourPolicy::kClosest;  // how lists are chosen; not saved
    Traversal traversal_ = Traversal::kFloat;  // what searches walk on; not saved
    ScalarCodes codes_;                        // every element's codes under kScalarCodes, else empty
    kernels::CodeDotFn code_dot_;              // the code kernel of the same set as dot_
    // Reach under kDiverse (hnsw_reachability.cpp); valid only while parent_ has one entry
    // per linked element, else rebuilt before the next kDiverse insertion. Not saved.
    std::vector<std::uint32_t> parent_;   // the element holding i's pinned link, or kNoParent
    std::vector<std::uint32_t> pins_;     // how many elements i is the parent of
    bool restoring_reach_ = false;        // a removal is linking unreached elements: cuts
                                          // keep pinned links under either policy

    // Scratch of add and of the search without a caller's state, so neither allocates per
    // element held.
    mutable HNSWSearchState own_state_;
    std::vector<Candidate> prune_scratch_;        // (distance, id) of a list being pruned
};

}  // namespace morvalen
