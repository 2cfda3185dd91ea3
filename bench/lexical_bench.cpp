// Indexing and query speed of the BM25 index, and its memory per posting, on a generated
// corpus whose words follow a Zipf-like law (seeded, so every run sees the same corpus).
//
//   cmake -S . -B build/bench -DMORVALEN_BUILD_BENCH=ON -DMORVALEN_BUILD_MODULE=OFF
//   cmake --build build/bench -j2 --target lexical_bench
//   build/bench/lexical_bench [documents = 100000] [seed = 42]
//
// Memory per posting is reported twice: as the growth of the process's resident set while
// indexing, and as the index's own accounting of its container capacities.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <ctime>
#include <unistd.h>
#include <vector>

#include "core/binary_io.h"
#include "core/lexical_index.h"
#include "core/tokenizer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kVocabulary = 50000;
constexpr double kZipfExponent = 1.0;
constexpr int kMinTerms = 20;
constexpr int kMaxTerms = 180;
constexpr int kQueriesPerSize = 2000;
constexpr std::uint64_t kTopK = 20;

// CPU seconds of this process: on a machine shared with other work this is the fairer
// measure of what the code costs. Wall seconds are printed beside it.
double cpu_now() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Timer {
    Clock::time_point wall = Clock::now();
    double cpu = cpu_now();
    double cpu_seconds() const { return cpu_now() - cpu; }
    double wall_seconds() const {
        return std::chrono::duration<double>(Clock::now() - wall).count();
    }
};

std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    std::size_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Words of 2 to 12 lowercase letters; rank r is drawn with weight 1 / (r + 1)^s.
class Corpus {
public:
    explicit Corpus(std::uint32_t seed) : rng_(seed) {
        std::uniform_int_distribution<int> length(2, 12);
        std::uniform_int_distribution<int> letter(0, 25);
        words_.reserve(kVocabulary);
        for (std::size_t i = 0; i < kVocabulary; ++i) {
            std::string w(static_cast<std::size_t>(length(rng_)), 'a');
            for (char& c : w) c = static_cast<char>('a' + letter(rng_));
            words_.push_back(std::move(w));
        }
        cdf_.reserve(kVocabulary);
        double sum = 0.0;
        for (std::size_t r = 0; r < kVocabulary; ++r) {
            sum += 1.0 / std::pow(static_cast<double>(r + 1), kZipfExponent);
            cdf_.push_back(sum);
        }
        for (double& c : cdf_) c /= sum;
    }

    const std::string& word() {
        const double u = unit_(rng_);
        const auto it = std::lower_bound(cdf_.begin(), cdf_.end(), u);
        const auto rank = static_cast<std::size_t>(it - cdf_.begin());
        return words_[std::min(rank, kVocabulary - 1)];
    }

    // A text of kMinTerms..kMaxTerms words with mixed case and punctuation.
    std::string document() {
        std::uniform_int_distribution<int> terms(kMinTerms, kMaxTerms);
        const int n = terms(rng_);
        std::string text;
        for (int i = 0; i < n; ++i) {
            std::string w = word();
            if (i % 11 == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');
            text += w;
            text += (i % 9 == 8) ? ". " : " ";
        }
        return text;
    }

    std::string query(int terms) {
        std::string q;
        for (int i = 0; i < terms; ++i) {
            if (i) q += ' ';
            q += word();
        }
        return q;
    }

private:
    std::mt19937_64 rng_;
    std::uniform_real_distribution<double> unit_{0.0, 1.0};
    std::vector<std::string> words_;  // the vocabulary, by Zipf rank
    std::vector<double> cdf_;         // cumulative rank probabilities
};

}  // namespace

int main(int argc, char** argv) {
    const std::size_t documents = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
    const std::uint32_t seed =
        argc > 2 ? static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 42;

    Corpus corpus(seed);
    std::vector<std::string> texts;
    texts.reserve(documents);
    std::size_t text_bytes = 0;
    for (std::size_t i = 0; i < documents; ++i) {
        texts.push_back(corpus.document());
        text_bytes += texts.back().size();
    }
    std::printf("corpus: %zu documents, %.1f MB of text, vocabulary %zu, Zipf s = %.1f, seed %u\n",
                documents, text_bytes / 1e6, kVocabulary, kZipfExponent, seed);

    // Rates are per CPU second; the wall-clock figure follows in brackets.
    {
        std::size_t terms = 0;
        std::string scratch;
        const Timer t;
        for (const std::string& text : texts) {
            morvalen::for_each_term(text, scratch, [&terms](std::string_view) { ++terms; });
        }
        std::printf("tokenize:  %.0f MB/s [wall %.0f MB/s], %zu terms\n",
                    text_bytes / 1e6 / t.cpu_seconds(), text_bytes / 1e6 / t.wall_seconds(), terms);
    }

    morvalen::LexicalIndex index;
    const std::size_t rss_before = resident_bytes();
    {
        const Timer t;
        for (std::size_t i = 0; i < documents; ++i) {
            index.add_document(static_cast<std::uint32_t>(i), texts[i]);
        }
        const double cpu = t.cpu_seconds();
        const double wall = t.wall_seconds();
        std::printf("index:     %.0f documents/s [wall %.0f], %.2f CPU s, %.0f MB/s of text\n",
                    documents / cpu, documents / wall, cpu, text_bytes / 1e6 / cpu);
    }
    const std::size_t rss_after = resident_bytes();
    const double postings = static_cast<double>(index.posting_count());
    std::printf("contents:  %llu documents, %llu terms, %.0f postings, %llu term occurrences\n",
                static_cast<unsigned long long>(index.doc_count()),
                static_cast<unsigned long long>(index.term_count()), postings,
                static_cast<unsigned long long>(index.total_length()));
    std::printf("memory:    %.1f bytes/posting by resident-set growth (%.1f MB), "
                "%.1f bytes/posting by container capacities (%.1f MB)\n",
                static_cast<double>(rss_after - rss_before) / postings,
                static_cast<double>(rss_after - rss_before) / 1e6,
                static_cast<double>(index.memory_bytes()) / postings, index.memory_bytes() / 1e6);

    for (int terms = 1; terms <= 4; ++terms) {
        std::vector<std::string> queries;
        double visited = 0.0;  // postings of the query terms, repeats included
        for (int i = 0; i < kQueriesPerSize; ++i) {
            queries.push_back(corpus.query(terms));
            for (const std::string& term : morvalen::tokenize(queries.back())) {
                visited += index.document_frequency(term);
            }
        }
        std::size_t hits = 0;
        const Timer t;
        for (const std::string& q : queries) hits += index.search(q, kTopK).size();
        const double cpu = t.cpu_seconds();
        const double wall = t.wall_seconds();
        std::printf("search:    %d-term, k = %llu: %.0f queries/s [wall %.0f], %.0f us each, "
                    "%.0f postings each (%.1f ns/posting), %.1f hits\n",
                    terms, static_cast<unsigned long long>(kTopK), kQueriesPerSize / cpu,
                    kQueriesPerSize / wall, cpu / kQueriesPerSize * 1e6, visited / kQueriesPerSize,
                    cpu * 1e9 / visited,
                    static_cast<double>(hits) / kQueriesPerSize);
    }

    {
        std::ostringstream out;
        Timer t;
        {
            morvalen::BinaryWriter writer(out);
            index.save(writer);
        }
        const double save_s = t.cpu_seconds();
        const std::string bytes = out.str();
        morvalen::LexicalIndex loaded;
        t = Timer();
        morvalen::BinaryReader reader(bytes.data(), bytes.size());
        loaded.load(reader);
        std::printf("snapshot:  %.1f MB section, save %.2f CPU s, load %.2f CPU s\n",
                    static_cast<double>(bytes.size()) / 1e6, save_s, t.cpu_seconds());
    }
    return 0;
}
