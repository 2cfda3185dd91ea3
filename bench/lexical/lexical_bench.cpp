// Indexing and query speed of the BM25 index, its memory per posting, and what the pruned
// search saves against the exhaustive one: postings scored per query, time per query, and a
// workload that alternates one ingest with one query.
//
//   cmake -S . -B build/bench -DMORVALEN_BUILD_BENCH=ON -DMORVALEN_BUILD_MODULE=OFF
//   cmake --build build/bench -j2 --target lexical_bench
//   build/bench/lexical_bench [documents = 100000] [seed = 42]
//       a generated corpus whose words follow a Zipf-like law (seeded: every run sees the
//       same corpus), queries of 1 to 4 words and of 5 to 12 words drawn the same way
//   build/bench/lexical_bench --texts FILE --queries NAME=FILE [--queries NAME=FILE ...]
//                            [--k 10] [--rounds 3]
//       documents and query sets from files of texts separated by NUL bytes; prints one JSON
//       object (bench/keyword_bench.py runs it on the Python documentation)
//
// Memory per posting is reported twice: as the growth of the process's resident set while
// indexing, and as the index's own accounting of its container capacities. Times are CPU
// seconds of this process (the fairer measure on a machine shared with other work); the
// pruned and exhaustive passes alternate, and medians over the rounds are reported.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "core/base/binary_io.h"
#include "core/lexical/lexical_index.h"
#include "core/lexical/lexical_scratch.h"
#include "core/lexical/tokenizer.h"

namespace {

using Clock = std::chrono::steady_clock;
using morvalen::LexicalIndex;
using morvalen::LexicalScratch;
using morvalen::ScoredHit;

constexpr std::size_t kVocabulary = 50000;
constexpr double kZipfExponent = 1.0;
constexpr int kMinTerms = 20;
constexpr int kMaxTerms = 180;
constexpr int kQueriesPerSet = 2000;
constexpr std::uint64_t kTopK = 10;
constexpr int kRounds = 3;
constexpr std::size_t kMixedPairs = 5000;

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

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

bool identical(const std::vector<ScoredHit>& x, const std::vector<ScoredHit>& y) {
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (x[i].first != y[i].first) return false;
        if (std::memcmp(&x[i].second, &y[i].second, sizeof(float)) != 0) return false;
    }
    return true;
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

    // A query of min_terms..max_terms words drawn like a text's, so the frequent words
    // that stop-word lists would hold are in it too.
    std::string query(int min_terms, int max_terms) {
        std::uniform_int_distribution<int> terms(min_terms, max_terms);
        std::string q;
        for (int i = 0, n = terms(rng_); i < n; ++i) {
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

// One query set run with pruning and exhaustively, rounds interleaved.
struct SetResult {
    std::size_t queries = 0;
    double postings_exhaustive = 0.0;  // per query: postings of its terms, repeats included
    double postings_scored = 0.0;      // per query, on the pruned path
    std::size_t identical_lists = 0;   // queries whose two lists agree bit for bit
    std::vector<double> us_pruned;     // CPU us per query, one value per round
    std::vector<double> us_exhaustive;
};

SetResult run_set(const LexicalIndex& index, const std::vector<std::string>& queries,
                  std::uint64_t k, int rounds) {
    SetResult r;
    r.queries = queries.size();
    LexicalScratch pruned;
    LexicalScratch exhaustive;
    exhaustive.set_pruning(false);
    for (const std::string& q : queries) {
        const std::vector<ScoredHit> a = index.search(q, k, pruned);
        r.postings_scored += static_cast<double>(pruned.postings_scored());
        const std::vector<ScoredHit> b = index.search(q, k, exhaustive);
        r.postings_exhaustive += static_cast<double>(exhaustive.postings_scored());
        r.identical_lists += identical(a, b);
    }
    r.postings_scored /= static_cast<double>(queries.size());
    r.postings_exhaustive /= static_cast<double>(queries.size());
    std::size_t sink = 0;
    for (int round = 0; round < rounds; ++round) {
        for (LexicalScratch* scratch : {&pruned, &exhaustive}) {
            const Timer t;
            for (const std::string& q : queries) sink += index.search(q, k, *scratch).size();
            (scratch == &pruned ? r.us_pruned : r.us_exhaustive)
                .push_back(t.cpu_seconds() * 1e6 / static_cast<double>(queries.size()));
        }
    }
    if (sink == 1) std::puts("");  // keeps the searches from being optimised away
    return r;
}

// Alternates one ingest with one query, from copies of the same index, with and without
// pruning: CPU us per ingest-and-query pair and postings scored per query.
struct MixedResult {
    std::size_t pairs = 0;
    double us_pruned = 0.0;
    double us_exhaustive = 0.0;
    double postings_scored = 0.0;
    double postings_exhaustive = 0.0;
    std::size_t identical_lists = 0;
};

MixedResult run_mixed(const LexicalIndex& base, std::uint32_t first_id,
                      const std::vector<std::string>& texts,
                      const std::vector<std::string>& queries, std::uint64_t k) {
    MixedResult r;
    r.pairs = std::min(texts.size(), queries.size());
    std::vector<std::vector<ScoredHit>> lists[2];
    for (int pass = 0; pass < 2; ++pass) {
        LexicalIndex index = base;
        LexicalScratch scratch;
        scratch.set_pruning(pass == 0);
        double postings = 0.0;
        lists[pass].reserve(r.pairs);
        const Timer t;
        for (std::size_t i = 0; i < r.pairs; ++i) {
            index.add_document(first_id + static_cast<std::uint32_t>(i), texts[i]);
            lists[pass].push_back(index.search(queries[i], k, scratch));
            postings += static_cast<double>(scratch.postings_scored());
        }
        const double us = t.cpu_seconds() * 1e6 / static_cast<double>(r.pairs);
        (pass == 0 ? r.us_pruned : r.us_exhaustive) = us;
        (pass == 0 ? r.postings_scored : r.postings_exhaustive) =
            postings / static_cast<double>(r.pairs);
    }
    for (std::size_t i = 0; i < r.pairs; ++i) {
        r.identical_lists += identical(lists[0][i], lists[1][i]);
    }
    return r;
}

void print_set(const char* name, std::uint64_t k, const SetResult& r) {
    const double pruned = median(r.us_pruned);
    const double exhaustive = median(r.us_exhaustive);
    std::printf("search:    %-10s k = %llu: %.0f postings/query exhaustive, %.0f scored pruned "
                "(%.1fx fewer); %.1f us/query pruned, %.1f us exhaustive (%.2fx); %zu/%zu lists "
                "identical\n",
                name, static_cast<unsigned long long>(k), r.postings_exhaustive, r.postings_scored,
                r.postings_exhaustive / std::max(r.postings_scored, 1.0), pruned, exhaustive,
                exhaustive / pruned, r.identical_lists, r.queries);
}

std::vector<std::string> read_texts(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path);
        std::exit(2);
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)),
                            std::istreambuf_iterator<char>());
    std::vector<std::string> texts;
    std::size_t at = 0;
    while (at <= bytes.size()) {
        const std::size_t end = std::min(bytes.find('\0', at), bytes.size());
        texts.push_back(bytes.substr(at, end - at));
        at = end + 1;
    }
    return texts;
}

std::string json_list(const std::vector<double>& v) {
    std::string s = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%s%.3f", i ? ", " : "", v[i]);
        s += buf;
    }
    return s + "]";
}

// --texts FILE --queries NAME=FILE ... [--k K] [--rounds R]
int run_files(int argc, char** argv) {
    const char* texts_path = nullptr;
    std::vector<std::pair<std::string, std::string>> sets;
    std::uint64_t k = kTopK;
    int rounds = kRounds;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--texts") {
            texts_path = argv[i + 1];
        } else if (flag == "--queries") {
            const std::string named = argv[i + 1];
            const std::size_t eq = named.find('=');
            sets.emplace_back(named.substr(0, eq), named.substr(eq + 1));
        } else if (flag == "--k") {
            k = std::strtoull(argv[i + 1], nullptr, 10);
        } else if (flag == "--rounds") {
            rounds = std::atoi(argv[i + 1]);
        }
    }
    if (texts_path == nullptr || sets.empty() || k == 0) {
        std::fprintf(stderr, "usage: lexical_bench --texts FILE --queries NAME=FILE ... [--k K]\n");
        return 2;
    }
    const std::vector<std::string> texts = read_texts(texts_path);
    LexicalIndex index;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        index.add_document(static_cast<std::uint32_t>(i), texts[i]);
    }
    // The mixed workload starts from an index of nine tenths of the texts and adds the rest.
    const std::size_t head = texts.size() - std::min(texts.size() / 10, kMixedPairs);
    LexicalIndex partial;
    for (std::size_t i = 0; i < head; ++i) {
        partial.add_document(static_cast<std::uint32_t>(i), texts[i]);
    }
    const std::vector<std::string> tail(texts.begin() + static_cast<std::ptrdiff_t>(head),
                                        texts.end());

    std::printf("{\"documents\": %zu, \"postings\": %llu, \"memory_bytes\": %zu, \"k\": %llu, "
                "\"rounds\": %d, \"sets\": {",
                texts.size(), static_cast<unsigned long long>(index.posting_count()),
                index.memory_bytes(), static_cast<unsigned long long>(k), rounds);
    for (std::size_t s = 0; s < sets.size(); ++s) {
        const std::vector<std::string> queries = read_texts(sets[s].second.c_str());
        const SetResult r = run_set(index, queries, k, rounds);
        std::vector<std::string> cycled;
        for (std::size_t i = 0; i < tail.size(); ++i) {
            cycled.push_back(queries[i % queries.size()]);
        }
        const MixedResult mixed =
            run_mixed(partial, static_cast<std::uint32_t>(head), tail, cycled, k);
        std::printf("%s\"%s\": {\"queries\": %zu, \"postings_exhaustive\": %.1f, "
                    "\"postings_scored\": %.1f, \"identical_lists\": %zu, \"us_pruned\": %s, "
                    "\"us_exhaustive\": %s, \"mixed\": {\"pairs\": %zu, \"us_pruned\": %.3f, "
                    "\"us_exhaustive\": %.3f, \"postings_scored\": %.1f, "
                    "\"postings_exhaustive\": %.1f, \"identical_lists\": %zu}}",
                    s ? ", " : "", sets[s].first.c_str(), r.queries, r.postings_exhaustive,
                    r.postings_scored, r.identical_lists, json_list(r.us_pruned).c_str(),
                    json_list(r.us_exhaustive).c_str(), mixed.pairs, mixed.us_pruned,
                    mixed.us_exhaustive, mixed.postings_scored, mixed.postings_exhaustive,
                    mixed.identical_lists);
        std::fflush(stdout);
    }
    std::printf("}}\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strncmp(argv[1], "--", 2) == 0) return run_files(argc, argv);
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

    LexicalIndex index;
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

    struct Set {
        const char* name;
        int min_terms;
        int max_terms;
    };
    const Set sets[] = {{"1-term", 1, 1}, {"2-term", 2, 2}, {"3-term", 3, 3},
                        {"4-term", 4, 4}, {"5-12-term", 5, 12}};
    std::vector<std::string> mixed_queries;
    for (const Set& set : sets) {
        std::vector<std::string> queries;
        for (int i = 0; i < kQueriesPerSet; ++i) {
            queries.push_back(corpus.query(set.min_terms, set.max_terms));
        }
        for (const std::uint64_t k : {kTopK, 2 * kTopK}) {
            print_set(set.name, k, run_set(index, queries, k, kRounds));
        }
        for (std::size_t i = 0; i < kMixedPairs / std::size(sets); ++i) {
            mixed_queries.push_back(queries[i % queries.size()]);
        }
    }

    {
        std::vector<std::string> fresh;
        for (std::size_t i = 0; i < mixed_queries.size(); ++i) fresh.push_back(corpus.document());
        const MixedResult r = run_mixed(index, static_cast<std::uint32_t>(documents), fresh,
                                        mixed_queries, kTopK);
        std::printf("mixed:     one ingest then one query (1 to 12 terms, k = %llu), %zu pairs: "
                    "%.1f us/pair pruned, %.1f us exhaustive (%.2fx); %.0f postings/query scored "
                    "of %.0f; %zu/%zu lists identical\n",
                    static_cast<unsigned long long>(kTopK), r.pairs, r.us_pruned, r.us_exhaustive,
                    r.us_exhaustive / r.us_pruned, r.postings_scored, r.postings_exhaustive,
                    r.identical_lists, r.pairs);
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
        LexicalIndex loaded;
        t = Timer();
        morvalen::BinaryReader reader(bytes.data(), bytes.size());
        loaded.load(reader);
        std::printf("snapshot:  %.1f MB section, save %.2f CPU s, load %.2f CPU s\n",
                    static_cast<double>(bytes.size()) / 1e6, save_s, t.cpu_seconds());
    }
    return 0;
}
