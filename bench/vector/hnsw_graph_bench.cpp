// Builds an HNSWIndex straight from a file of float32 vectors and reports its build time and
// the shape of its layer-0 graph: list lengths, elements no list points to, and how many
// elements a walk along the links from the entry point can reach at all. A layer-0 search
// can only ever return elements that are reachable from where it starts, so the share of
// unreachable elements bounds the recall that any ef can give.
//
// Usage: hnsw_graph_bench VECTORS.f32 DIM [M] [EF_CONSTRUCTION] [POLICY] [BUILD] [THREADS]
//   VECTORS.f32 holds n * DIM little-endian float32 values, row after row.
//   POLICY: closest (default) or diverse, the neighbour policy of the lists.
//   BUILD: sequential (default; one add per row) or parallel (add_batch in groups of the batch
//   engine's kBuildGroup rows, the grouped insertion of the morvalen package's build="parallel") over THREADS threads
//   (default 1; the graph does not depend on it).
// Prints one JSON object.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <numeric>
#include <string>
#include <vector>

#include "core/engine/batch_engine.h"
#include "core/vector/hnsw_index.h"
#include "core/base/thread_pool.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: " << argv[0]
                  << " VECTORS.f32 DIM [M] [EF_CONSTRUCTION] [closest|diverse] [sequential|parallel] [THREADS]\n";
        return 2;
    }
    const std::uint64_t dim = std::stoull(argv[2]);
    const std::uint64_t m = argc > 3 ? std::stoull(argv[3]) : 16;
    const std::uint64_t ef_construction = argc > 4 ? std::stoull(argv[4]) : 200;
    const std::string policy = argc > 5 ? argv[5] : "closest";
    const std::string build = argc > 6 ? argv[6] : "sequential";
    const std::uint64_t threads = argc > 7 ? std::stoull(argv[7]) : 1;
    if ((policy != "closest" && policy != "diverse") || (build != "sequential" && build != "parallel")) {
        std::cerr << "POLICY must be closest or diverse, BUILD sequential or parallel\n";
        return 2;
    }

    std::ifstream in(argv[1], std::ios::binary | std::ios::ate);
    if (!in || dim == 0) {
        std::cerr << "cannot read " << argv[1] << "\n";
        return 1;
    }
    const std::uint64_t bytes = static_cast<std::uint64_t>(in.tellg());
    const std::uint64_t n = bytes / (4 * dim);
    std::vector<float> data(n * dim);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(n * dim * 4));

    morvalen::HNSWIndex index(dim, m, ef_construction, n);
    index.set_policy(policy == "diverse" ? morvalen::NeighbourPolicy::kDiverse
                                         : morvalen::NeighbourPolicy::kClosest);
    morvalen::ThreadPool pool(threads);
    std::vector<std::uint32_t> ids(n);
    std::iota(ids.begin(), ids.end(), 0u);
    const auto t0 = std::chrono::steady_clock::now();
    if (build == "parallel") {
        index.add_batch(ids, std::span<const float>(data.data(), n * dim), morvalen::BatchEngine::kBuildGroup, pool);
    } else {
        for (std::uint64_t i = 0; i < n; ++i) {
            index.add(ids[i], std::span<const float>(data.data() + i * dim, dim));
        }
    }
    const double build_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    // Layer 0: list lengths, in-degrees, and a breadth-first walk from the entry point.
    std::uint64_t links = 0, full = 0;
    std::vector<std::uint32_t> in_degree(n, 0);
    for (std::uint32_t i = 0; i < n; ++i) {
        const auto list = index.neighbours(0, i);
        links += list.size();
        full += list.size() == index.max_M0();
        for (const std::uint32_t e : list) ++in_degree[e];
    }
    std::uint64_t never_linked = 0;
    for (std::uint32_t i = 0; i < n; ++i) never_linked += in_degree[i] == 0 && i != index.entry_point();

    std::vector<std::uint8_t> seen(n, 0);
    std::vector<std::uint32_t> queue{index.entry_point()};
    seen[index.entry_point()] = 1;
    for (std::size_t head = 0; head < queue.size(); ++head) {
        for (const std::uint32_t e : index.neighbours(0, queue[head])) {
            if (!seen[e]) {
                seen[e] = 1;
                queue.push_back(e);
            }
        }
    }
    std::printf(
        "{\"n\": %llu, \"dim\": %llu, \"M\": %llu, \"ef_construction\": %llu, \"policy\": \"%s\", "
        "\"build\": \"%s\", \"threads\": %llu, \"kernel\": \"%s\", "
        "\"build_s\": %.3f, \"max_level\": %d, \"layer0_mean_list\": %.2f, \"layer0_full_lists\": %.4f, "
        "\"layer0_never_linked\": %llu, \"layer0_reachable_from_entry\": %llu}\n",
        static_cast<unsigned long long>(n), static_cast<unsigned long long>(dim),
        static_cast<unsigned long long>(m), static_cast<unsigned long long>(ef_construction),
        policy.c_str(), build.c_str(), static_cast<unsigned long long>(threads), index.kernel_name(), build_s, index.max_level(), n ? double(links) / double(n) : 0.0,
        n ? double(full) / double(n) : 0.0, static_cast<unsigned long long>(never_linked),
        static_cast<unsigned long long>(queue.size()));
    return 0;
}
