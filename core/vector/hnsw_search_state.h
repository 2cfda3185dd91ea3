// Scratch space of one HNSW layer search: visited tags, the two candidate heaps and the
// query copy. An index searched from several threads at once needs one state per thread;
// a state may serve any number of indexes, one search at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "core/vector/scalar_codes.h"

namespace morvalen {

// One entry of a layer search's heaps: a distance and an internal index.
struct HNSWCandidate {
    float dist;        // 1 - cosine similarity to the query
    std::uint32_t id;  // internal index of the element
};

class HNSWSearchState {
public:
    // Makes room for tags of n elements and returns the tag that marks this search's
    // visits. Tags of earlier searches (of any index) never equal it.
    std::uint16_t begin_search(std::uint64_t n);

    // The state of the calling thread, created on first use and kept until the thread ends.
    static HNSWSearchState& for_this_thread();

    std::vector<std::uint16_t> visited;      // at least n tags; == the search's tag means visited
    std::vector<HNSWCandidate> candidates;   // min-heap C of the layer search
    std::vector<HNSWCandidate> results;      // max-heap W of the layer search
    std::vector<float> query;                // normalised copy of the query being searched
    std::vector<std::uint32_t> fresh;        // unvisited neighbours of the element being expanded
    CodeQuery code_query;                    // the query's weights when the walk reads codes

private:
    std::uint16_t epoch_ = 0;  // tag of the running search; 0 is never a live tag
};

}  // namespace morvalen
