// HNSWIndex, grouped insertion: add_batch links rows in groups whose searches run in
// parallel, with a graph that does not depend on the number of threads.
//
//   add_batch               splits the rows into groups
//   insert_group            the steps of one group, each below in the order it runs:
//     trace_group_paths       each row's path through the upper layers, and the rows' order
//     choose_group_lists      each row's lists, in parallel (choose_row_lists)
//     link_group_rows         the rows' lists, parents and entry point, in row order
//     reserve_links_back      room for every incoming link
//     apply_links_back        the links back, one list per task, in parallel
#include "core/vector/hnsw_index.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "core/vector/hnsw_index_detail.h"

namespace morvalen {

using namespace hnsw_detail;

// Batched insertion (add_batch) inserts rows in groups: every row of a group searches the
// graph as it stood before the group, in parallel, and also considers the rows of its group
// that precede it by exact distance. The rows are searched in the order of their greedy
// paths through the upper layers, so that rows bound for the same region follow each other
// (which only decides what is still in the cache). The group is then linked in row order,
// and the lists that receive links are cut back in parallel, one list per task, applying
// links in row order. Parents are chosen in row order before that, so the cuts only read
// them. So the graph depends on the rows, their order, the settings and the call
// boundaries, never on the number of threads.

// One group of add_batch and what each step of insert_group leaves for the next.
struct HNSWIndex::Group {
    // A link back: target gets added, at distance dist, in its list on layer.
    struct Back {
        std::uint32_t target;
        std::int32_t layer;
        std::uint32_t added;
        float dist;
    };

    std::uint32_t first;         // the rows are the elements first .. first + count - 1
    std::uint32_t count;
    std::int32_t old_top;        // top layer and entry point before the group
    std::uint32_t old_entry;
    std::size_t depth;           // layers a row's path crosses: max(old_top, 0)
    std::vector<std::uint32_t> paths;  // row r's path at [r * depth, (r + 1) * depth)
    std::vector<std::uint32_t> order;  // the rows in the order of their paths
    std::vector<std::vector<std::vector<Candidate>>> chosen;  // [r][l]: row r's list on layer l
    std::vector<Back> backs;     // by target, then layer, each run in row order
    std::vector<std::size_t> runs;  // start of each (target, layer) run in backs, then backs.size()
};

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
            insert(ids[i], rows.subspan(i * dim_, dim_));
            ++i;
            continue;
        }
        const std::uint32_t first = static_cast<std::uint32_t>(element_count_);
        for (std::uint64_t j = 0; j < group; ++j) append_element(ids[i + j], rows.data() + (i + j) * dim_);
        insert_group(first, static_cast<std::uint32_t>(group), pool);
        i += group;
    }
    sync_codes();
}

// Links the stored but unlinked elements first .. first + count - 1 (see above).
void HNSWIndex::insert_group(std::uint32_t first, std::uint32_t count, ThreadPool& pool) {
    if (policy_ == NeighbourPolicy::kDiverse && parent_.size() != first) rebuild_parents(first);
    Group g;
    g.first = first;
    g.count = count;
    g.old_top = max_level_;
    g.old_entry = entry_point_;
    g.depth = static_cast<std::size_t>(std::max(max_level_, 0));
    trace_group_paths(g, pool);
    choose_group_lists(g, pool);
    link_group_rows(g);
    reserve_links_back(g);
    apply_links_back(g, pool);
}

// Each row's greedy path through the old upper layers (path[old_top - l] is where it leaves
// layer l; the entry point and top move only in link_group_rows), in parallel. The lists
// are then chosen with the rows in the order of their paths, so rows bound for the same
// part of the graph are searched one after another and side by side on the threads, and
// much of what a search reads is still in the shared cache. No row's lists depend on that
// order: each searches the graph as it stood before the group.
void HNSWIndex::trace_group_paths(Group& g, ThreadPool& pool) const {
    g.paths.resize(g.count * g.depth);
    pool.parallel_for(g.depth > 0 ? g.count : 0, 16, [&](std::size_t begin, std::size_t end) {
        HNSWSearchState& s = HNSWSearchState::for_this_thread();
        for (std::size_t r = begin; r < end; ++r) {
            descend(s, vector_of(g.first + static_cast<std::uint32_t>(r)), g.paths.data() + r * g.depth);
        }
    });
    g.order = path_order(g.paths, g.count, g.depth);
}

// In parallel: each row's chosen neighbours per layer, from the graph as it stood before
// the group plus the rows of the group before it.
void HNSWIndex::choose_group_lists(Group& g, ThreadPool& pool) const {
    g.chosen.resize(g.count);
    pool.parallel_for(g.count, 8, [&](std::size_t begin, std::size_t end) {
        HNSWSearchState& s = HNSWSearchState::for_this_thread();
        std::vector<Candidate> merged;
        for (std::size_t pos = begin; pos < end; ++pos) choose_row_lists(g, g.order[pos], s, merged);
    });
}

// Row r's list on every layer up to its level: the layer search's pool (on the layers the
// graph had) merged with the group's earlier rows that reach the layer, cut to the
// construction pool, then chosen by the policy. merged is scratch.
void HNSWIndex::choose_row_lists(Group& g, std::size_t r, HNSWSearchState& s,
                                 std::vector<Candidate>& merged) const {
    const bool diverse = policy_ == NeighbourPolicy::kDiverse;
    const std::uint32_t e = g.first + static_cast<std::uint32_t>(r);
    const float* q = vector_of(e);
    const std::int32_t level = level_of(e);
    std::vector<std::vector<Candidate>>& layers = g.chosen[r];
    layers.resize(static_cast<std::size_t>(level) + 1);
    // Where the row's path leaves the layer above its top, or the old entry point.
    std::uint32_t ep = level < g.old_top
                           ? g.paths[r * g.depth + static_cast<std::size_t>(g.old_top - level - 1)]
                           : g.old_entry;
    for (std::int32_t l = level; l >= 0; --l) {
        merged.clear();
        if (l <= g.old_top) {
            search_layer(s, q, ep, ef_construction_, l);
            const std::uint32_t farthest = s.results.front().id;
            merged.assign(s.results.begin(), s.results.end());
            std::sort(s.results.begin(), s.results.end(), NearestLast{});
            ep = diverse ? s.results.front().id : farthest;
        }
        for (std::uint32_t p = g.first; p < e; ++p) {
            if (level_of(p) >= l) merged.push_back({distance(q, p), p});
        }
        // Nearest first, equal distances by index, cut to the construction pool.
        std::sort(merged.begin(), merged.end(), [](const Candidate& a, const Candidate& b) {
            return a.dist < b.dist || (a.dist == b.dist && a.id < b.id);
        });
        if (merged.size() > ef_construction_) merged.resize(std::max<std::uint64_t>(ef_construction_, 1));
        const std::uint64_t budget = diverse ? M_ : (l == 0 ? max_M0_ : max_M_);
        const std::size_t kept = choose(merged.data(), merged.size(), budget);
        layers[static_cast<std::size_t>(l)].assign(merged.begin(), merged.begin() + kept);
    }
}

// In row order: set each row's lists and (kDiverse) parent, move the entry point, and
// gather the links back, sorted by (target, layer) with each run in row order.
void HNSWIndex::link_group_rows(Group& g) {
    const bool diverse = policy_ == NeighbourPolicy::kDiverse;
    for (std::uint32_t r = 0; r < g.count; ++r) {
        const std::uint32_t e = g.first + r;
        const auto& layers = g.chosen[r];
        for (std::size_t l = 0; l < layers.size(); ++l) {
            set_list(static_cast<std::int32_t>(l), e, layers[l].data(), layers[l].size());
            for (const Candidate& c : layers[l]) {
                g.backs.push_back({c.id, static_cast<std::int32_t>(l), e, c.dist});
            }
        }
        if (diverse) {
            parent_.push_back(kNoParent);
            pins_.push_back(0);
            const std::uint32_t holder = adopt(e, layers[0].data(), layers[0].size(), g.first);
            if (holder != kNoParent) g.backs.push_back({holder, 0, e, distance(vector_of(e), holder)});
        }
        const std::int32_t level = static_cast<std::int32_t>(layers.size()) - 1;
        if (level > max_level_) {
            if (diverse) adopt_old_entry(e, prune_scratch_);
            max_level_ = level;
            entry_point_ = e;
        }
    }
    std::stable_sort(g.backs.begin(), g.backs.end(), [](const Group::Back& a, const Group::Back& b) {
        return a.target < b.target || (a.target == b.target && a.layer < b.layer);
    });
}

// Makes room for every incoming link now, so that apply_links_back never grows a shared
// container: layer-0 records get their final capacity, upper lists their storage. Marks
// where each (target, layer) run of backs starts.
void HNSWIndex::reserve_links_back(Group& g) {
    const std::vector<Group::Back>& backs = g.backs;
    for (std::size_t j = 0; j < backs.size(); ++j) {
        if (j > 0 && backs[j].target == backs[j - 1].target && backs[j].layer == backs[j - 1].layer) continue;
        g.runs.push_back(j);
        std::size_t incoming = 1;
        while (j + incoming < backs.size() && backs[j + incoming].target == backs[j].target &&
               backs[j + incoming].layer == backs[j].layer) {
            ++incoming;
        }
        const Group::Back& b = backs[j];
        if (b.layer == 0) {
            const std::uint32_t* rec = links0_.data() + links0_offset_[b.target];
            const std::uint64_t wanted = std::min<std::uint64_t>(max_M0_, std::uint64_t{rec[0]} + incoming);
            if (wanted > rec[1]) grow_layer0_record(b.target, wanted);
        } else {
            upper_list_for_write(b.layer, b.target).reserve(max_M_ + 1);
        }
    }
    g.runs.push_back(backs.size());
}

// In parallel: each list takes its incoming links in row order.
void HNSWIndex::apply_links_back(const Group& g, ThreadPool& pool) {
    pool.parallel_for(g.runs.size() - 1, 16, [&](std::size_t begin, std::size_t end) {
        std::vector<Candidate> scratch;
        for (std::size_t run = begin; run < end; ++run) {
            for (std::size_t j = g.runs[run]; j < g.runs[run + 1]; ++j) {
                const Group::Back& b = g.backs[j];
                link_back(b.layer, b.target, b.added, b.dist, b.layer == 0 ? max_M0_ : max_M_, scratch);
            }
        }
    });
}

}  // namespace morvalen
