// libFuzzer target: arbitrary bytes as a fused query (top_k, search_ef, a query vector of
// any length and any float bits, and a query text) against a fixed engine. The engine's
// answer must equal a plain reference fusion computed from separately built stores that
// hold the same content, and every refused vector must be refused with its exact message.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/vector/hnsw_index.h"
#include "core/graph/knowledge_graph.h"
#include "core/lexical/lexical_index.h"
#include "fuzz/fuzz_support.h"

using namespace morvalen;
using namespace morvalen::fuzz;

namespace {

constexpr std::uint64_t kDim = 8;
constexpr std::uint64_t kM = 4;
constexpr std::uint64_t kEfConstruction = 32;
constexpr std::size_t kChunks = 300;

// The engine under test and, beside it, stores fed the same chunks and edges.
struct Fixture {
    MorvalenEngine engine{kDim, kM, kEfConstruction, kChunks};
    HNSWIndex hnsw{kDim, kM, kEfConstruction, kChunks};
    LexicalIndex lexical;
    KnowledgeGraph graph;

    Fixture() {
        Rng rng(11);
        for (std::uint32_t id = 0; id < kChunks; ++id) {
            const bool text = id % 3 != 1, vec = id % 3 != 0 || id % 7 == 0;
            const std::string t = text ? random_text(rng, 1 + rng.below(10)) : std::string();
            std::vector<float> v = vec ? random_vector(rng, kDim) : std::vector<float>();
            if (id % 50 == 20) v.assign(kDim, 0.0f);  // zero vectors are stored as they are
            check(engine.ingest(t, v, "", Modality::TEXT) == id, "fixture ids");
            if (!v.empty()) hnsw.add(id, v);
            if (!t.empty()) lexical.add_document(id, t);
        }
        for (std::uint32_t id = 0; id + 5 < kChunks; id += 3) add_edge(id, id + 5, EdgeType::RELATES_TO);
        for (std::uint32_t id = 7; id < kChunks; id += 11) add_edge(id, id - 7, EdgeType::DEPICTS);
        for (std::uint32_t id = 0; id < kChunks; id += 13) add_edge(id, id, EdgeType::EXPLAINS);
    }
    void add_edge(std::uint32_t s, std::uint32_t t, EdgeType type) {
        engine.add_edge(s, t, type);
        graph.add_edge(s, t, type);
    }
};

const Fixture& fixture() {
    static const Fixture f;
    return f;
}

// Straightforward fusion over the separate stores: an ordered map of scores, terms added in
// list order, then a full sort and a cut.
std::vector<ScoredHit> reference_query(const Fixture& f, const std::vector<float>& vec,
                                       const std::string& text, std::uint64_t top_k, std::uint64_t ef) {
    const std::uint64_t k = top_k > std::numeric_limits<std::uint64_t>::max() / 2
                                ? std::numeric_limits<std::uint64_t>::max()
                                : top_k * 2;
    std::vector<ScoredHit> vh, kh;
    if (!vec.empty()) vh = f.hnsw.search(vec, k, ef);
    if (!text.empty()) kh = f.lexical.search(text, k);
    std::vector<std::uint32_t> seeds;
    for (const auto& h : vh) seeds.push_back(h.first);
    for (const auto& h : kh) seeds.push_back(h.first);
    std::sort(seeds.begin(), seeds.end());
    seeds.erase(std::unique(seeds.begin(), seeds.end()), seeds.end());
    std::map<std::uint32_t, float> score;
    for (std::size_t p = 0; p < vh.size(); ++p) score[vh[p].first] += 1.0f / (static_cast<float>(p) + 61.0f);
    for (std::size_t p = 0; p < kh.size(); ++p) score[kh[p].first] += 1.0f / (static_cast<float>(p) + 61.0f);
    for (std::uint32_t id : f.graph.expand(seeds)) {
        check(!std::binary_search(seeds.begin(), seeds.end(), id), "a seed came back as a neighbour");
        score[id] += static_cast<float>(1.0 / 122.0);
    }
    std::vector<ScoredHit> out(score.begin(), score.end());
    std::stable_sort(out.begin(), out.end(), [](const ScoredHit& a, const ScoredHit& b) { return a.second > b.second; });
    if (out.size() > top_k) out.resize(static_cast<std::size_t>(top_k));
    return out;
}

std::string expected_refusal(const std::vector<float>& vec) {
    const std::string dash = " \xE2\x80\x94 ";
    if (vec.size() != kDim) {
        return "MorvalenEngine::query" + dash + "query_vec size " + std::to_string(vec.size()) +
               " does not match engine dim " + std::to_string(kDim);
    }
    for (std::size_t i = 0; i < vec.size(); ++i) {
        if (!std::isfinite(vec[i])) {
            return "MorvalenEngine::query" + dash + "query_vec contains a non-finite value at index " +
                   std::to_string(i);
        }
    }
    return {};
}

}  // namespace

// Input: top_k byte (255 stands for a top_k beyond 2^63), search_ef byte, a shape byte (bit 0:
// a vector follows; bit 1: components are raw float bits, else small whole numbers; bits 2-3:
// length dim, dim - 1, dim + 1, or 1), the components, then the query text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Fixture& f = fixture();
    InputCursor in(data, size);
    const std::uint8_t k_byte = in.byte();
    const std::uint64_t top_k = k_byte == 255 ? (std::uint64_t{1} << 63) + 5 : k_byte % 48;
    const std::uint64_t ef = in.byte();
    const std::uint8_t shape = in.byte();
    std::vector<float> vec;
    if (shape & 1) {
        static constexpr std::uint64_t kLengths[4] = {kDim, kDim - 1, kDim + 1, 1};
        vec.resize(kLengths[(shape >> 2) & 3]);
        for (float& x : vec) x = (shape & 2) ? in.f32() : static_cast<float>(static_cast<std::int8_t>(in.byte()) % 5);
    }
    const std::string text(in.rest());

    const std::string refusal = vec.empty() ? std::string() : expected_refusal(vec);
    std::vector<ScoredHit> got;
    try {
        got = f.engine.query(vec, text, top_k, ef);
    } catch (const std::invalid_argument& e) {
        check(!refusal.empty() && refusal == e.what(), "query refused a vector with the wrong message");
        return 0;
    }
    check(refusal.empty(), "query accepted a vector it must refuse");
    check(got == reference_query(f, vec, text, top_k, ef), "fused query differs from the reference fusion");
    check(fused_order_holds(got), "fused query out of order");
    return 0;
}
