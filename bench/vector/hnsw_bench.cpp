// Build and query speed, recall and memory of the HNSW index on seeded synthetic data.
//
//   hnsw_bench [elements] [queries]      defaults: 100000 elements, 1000 queries
//
// For each data set (uniform random, clustered) it inserts the elements with M 16 and
// ef_construction 200 into an index of dimension 128, runs the queries with k 20 and ef 50,
// and prints insertions per second, queries per second, mean recall@10 against an exact
// scan and the growth of resident memory per element while the index was built.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/simd/distance_kernels.h"
#include "core/vector/hnsw_index.h"

namespace {

constexpr std::size_t kDim = 128;
constexpr std::uint64_t kM = 16;
constexpr std::uint64_t kEfConstruction = 200;
constexpr std::uint64_t kK = 20;
constexpr std::uint64_t kEf = 50;
constexpr std::size_t kRecallAt = 10;
constexpr std::size_t kClusters = 100;
constexpr float kClusterSpread = 0.15f;

using Clock = std::chrono::steady_clock;
using Matrix = std::vector<float>;  // rows of kDim floats, back to back

// Uniform float in [0, 1) from 24 bits of a 64-bit draw: the same on every platform.
float unit(std::mt19937_64& rng) { return static_cast<float>(rng() >> 40) * 0x1p-24f; }

float gaussian(std::mt19937_64& rng) {  // Box-Muller
    const float u1 = std::max(unit(rng), 0x1p-24f), u2 = unit(rng);
    return std::sqrt(-2.0f * std::log(u1)) * std::cos(6.2831853f * u2);
}

Matrix uniform_rows(std::size_t rows, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    Matrix m(rows * kDim);
    for (float& x : m) x = 2.0f * unit(rng) - 1.0f;
    return m;
}

// Rows scattered around kClusters centres, the centres drawn from the centre seed.
Matrix clustered_rows(std::size_t rows, std::uint64_t seed) {
    const Matrix centres = uniform_rows(kClusters, 1000);
    std::mt19937_64 rng(seed);
    Matrix m(rows * kDim);
    for (std::size_t r = 0; r < rows; ++r) {
        const std::size_t c = static_cast<std::size_t>(rng() % kClusters);
        for (std::size_t j = 0; j < kDim; ++j) {
            m[r * kDim + j] = centres[c * kDim + j] + kClusterSpread * gaussian(rng);
        }
    }
    return m;
}

std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t total_pages = 0, resident_pages = 0;
    statm >> total_pages >> resident_pages;
    return resident_pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

Matrix normalised(const Matrix& m) {
    Matrix out(m);
    for (std::size_t r = 0; r < out.size() / kDim; ++r) {
        float* row = out.data() + r * kDim;
        float s = 0.0f;
        for (std::size_t j = 0; j < kDim; ++j) s += row[j] * row[j];
        if (s < 1e-20f) continue;
        const float inv = 1.0f / std::sqrt(s);
        for (std::size_t j = 0; j < kDim; ++j) row[j] *= inv;
    }
    return out;
}

// The kRecallAt most similar rows of data (normalised) for each query (normalised).
std::vector<std::vector<std::uint32_t>> exact_neighbours(const Matrix& data, const Matrix& queries) {
    const morvalen::kernels::DotFn dot = morvalen::kernels::best_kernels().dot;
    const std::size_t n = data.size() / kDim;
    std::vector<std::vector<std::uint32_t>> truth;
    std::vector<std::pair<float, std::uint32_t>> scored(n);
    for (std::size_t q = 0; q < queries.size() / kDim; ++q) {
        for (std::size_t i = 0; i < n; ++i) {
            scored[i] = {-dot(queries.data() + q * kDim, data.data() + i * kDim, kDim),
                         static_cast<std::uint32_t>(i)};
        }
        const std::size_t top = std::min(kRecallAt, n);
        std::partial_sort(scored.begin(), scored.begin() + top, scored.end());
        std::vector<std::uint32_t> ids;
        for (std::size_t r = 0; r < top; ++r) ids.push_back(scored[r].second);
        truth.push_back(std::move(ids));
    }
    return truth;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU time of this thread: on a shared machine it counts only the work done here.
double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

void run(const char* name, const Matrix& data, const Matrix& queries) {
    const std::size_t n = data.size() / kDim;
    const std::size_t nq = queries.size() / kDim;

    const std::size_t rss_before = resident_bytes();
    auto start = Clock::now();
    double cpu_start = thread_cpu_seconds();
    morvalen::HNSWIndex index(kDim, kM, kEfConstruction, n);
    for (std::size_t i = 0; i < n; ++i) {
        index.add(static_cast<std::uint32_t>(i), std::span<const float>(data.data() + i * kDim, kDim));
    }
    const double build_wall = seconds_since(start);
    const double build_cpu = thread_cpu_seconds() - cpu_start;
    const std::size_t rss_after = resident_bytes();

    std::vector<std::vector<morvalen::ScoredHit>> results(nq);
    start = Clock::now();
    cpu_start = thread_cpu_seconds();
    for (std::size_t q = 0; q < nq; ++q) {
        results[q] = index.search(std::span<const float>(queries.data() + q * kDim, kDim), kK, kEf);
    }
    const double query_wall = seconds_since(start);
    const double query_cpu = thread_cpu_seconds() - cpu_start;

    const auto truth = exact_neighbours(normalised(data), normalised(queries));
    double recall_sum = 0.0;
    for (std::size_t q = 0; q < nq; ++q) {
        std::size_t found = 0;
        const std::size_t top = std::min(kRecallAt, results[q].size());
        for (std::size_t r = 0; r < top; ++r) {
            found += std::count(truth[q].begin(), truth[q].end(), results[q][r].first);
        }
        recall_sum += static_cast<double>(found) / static_cast<double>(truth[q].size());
    }

    const double dn = static_cast<double>(n), dq = static_cast<double>(nq);
    std::printf("%s: %zu elements, top layer %d\n", name, n, index.max_level());
    std::printf("  insertions  %9.0f /s cpu  %9.0f /s wall  (%.1f s cpu, %.1f s wall)\n",
                dn / build_cpu, dn / build_wall, build_cpu, build_wall);
    std::printf("  queries     %9.0f /s cpu  %9.0f /s wall  (%zu queries, k %llu, ef %llu)\n",
                dq / query_cpu, dq / query_wall, nq, static_cast<unsigned long long>(kK),
                static_cast<unsigned long long>(kEf));
    std::printf("  recall@10   %.4f  (mean over the queries, against an exact scan)\n",
                recall_sum / dq);
    std::printf("  memory      %.0f B resident per element  (vector alone: %zu B)\n",
                static_cast<double>(rss_after - rss_before) / dn, kDim * sizeof(float));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
    const std::size_t nq = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000;
    if (n == 0 || nq == 0) {
        std::fprintf(stderr, "usage: %s [elements > 0] [queries > 0]\n", argv[0]);
        return 2;
    }
    std::printf("HNSW index: dim %zu, M %llu, ef_construction %llu, kernels %s, one thread\n",
                kDim, static_cast<unsigned long long>(kM),
                static_cast<unsigned long long>(kEfConstruction), morvalen::kernels::best_kernels().name);
    run("uniform", uniform_rows(n, 1), uniform_rows(nq, 2));
    run("clustered", clustered_rows(n, 3), clustered_rows(nq, 4));
    return 0;
}
