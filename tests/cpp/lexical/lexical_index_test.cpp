#include "core/lexical/lexical_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/base/id_filter.h"
#include "core/lexical/lexical_scratch.h"
#include "core/lexical/tokenizer.h"
#include "tests/cpp/test_util.h"

namespace morvalen {
namespace {

using test::le_u32;
using test::le_u64;
using Hits = std::vector<ScoredHit>;

std::string le_f32(float v) { return le_u32(std::bit_cast<std::uint32_t>(v)); }

// The index saved as bytes, loaded with k1 and b of its section replaced.
LexicalIndex loaded_with_parameters(std::string bytes, float k1, float b) {
    bytes.replace(0, 8, le_f32(k1) + le_f32(b));
    LexicalIndex loaded;
    test::load_bytes(loaded, bytes);
    return loaded;
}

using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;  // (id, value)

// A term record of the lexical section.
std::string term_record(const std::string& term, const Pairs& postings) {
    std::string s = le_u64(term.size()) + term + le_u64(postings.size());
    for (const auto& [id, tf] : postings) s += le_u32(id) + le_u32(tf);
    return s;
}

// Header of the lexical section up to and including the length table.
std::string section_head(float k1, float b, std::uint64_t docs, std::uint64_t total,
                         const Pairs& lengths) {
    std::string s = le_f32(k1) + le_f32(b) + le_u64(docs) + le_u64(total) + le_u64(lengths.size());
    for (const auto& [id, len] : lengths) s += le_u32(id) + le_u32(len);
    return s;
}

// Scores to six places, ids exactly.
void expect_hits(const Hits& actual, const Hits& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        EXPECT_EQ(actual[i].first, expected[i].first) << "rank " << i;
        EXPECT_NEAR(actual[i].second, expected[i].second, 5e-7) << "rank " << i;
    }
}

// Ids and scores bit for bit.
void expect_identical(const Hits& actual, const Hits& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        EXPECT_EQ(actual[i].first, expected[i].first) << "rank " << i;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(actual[i].second),
                  std::bit_cast<std::uint32_t>(expected[i].second))
            << "rank " << i << ": " << actual[i].second << " vs " << expected[i].second;
    }
}

// The inverted index written the plain way, with standard hash maps and one lookup per
// posting; the optimised index must reproduce its hits and scores bit for bit.
class ReferenceIndex {
public:
    void add_document(std::uint32_t id, std::string_view text) {
        remove_document(id);
        const std::vector<std::string> terms = tokenize(text);
        if (terms.empty()) return;
        std::unordered_map<std::string, std::uint32_t> freq;
        freq.reserve(16);
        for (const auto& t : terms) ++freq[t];
        doc_lengths_[id] = static_cast<std::uint32_t>(terms.size());
        doc_terms_[id] = freq;
        for (const auto& [t, f] : freq) postings_[t][id] = f;
        doc_count_ += 1;
        total_length_ += terms.size();
    }

    Hits search(std::string_view query, std::uint64_t k) const {
        const std::vector<std::string> q = tokenize(query);
        if (q.empty()) return {};
        const std::uint64_t n = doc_count_;
        if (n == 0) return {};
        const float avgdl = static_cast<float>(total_length_) / static_cast<float>(n);
        if (avgdl <= 0.0f) return {};
        const float inv = 1.0f / avgdl;
        std::unordered_map<std::uint32_t, float> score;
        score.reserve(32);
        for (const auto& t : q) {
            const auto it = postings_.find(t);
            if (it == postings_.end()) continue;
            const std::uint32_t df = static_cast<std::uint32_t>(it->second.size());
            float w = 0.0f;
            if (df != 0) {
                const float nf = static_cast<float>(n);
                const float dff = static_cast<float>(df);
                w = logf((nf - dff + 0.5f) / (dff + 0.5f) + 1.0f);
            }
            for (const auto& [d, f] : it->second) {
                const float dl = static_cast<float>(doc_lengths_.at(d));
                const float ff = static_cast<float>(f);
                const float denom = ((dl * inv - 1.0f) * b_ + 1.0f) * k1_ + ff;
                if (denom <= 0.0f) continue;
                score[d] += ((k1_ + 1.0f) * w * ff) / denom;
            }
        }
        Hits hits(score.begin(), score.end());
        const auto before = [](const ScoredHit& x, const ScoredHit& y) {
            return x.second > y.second || (x.second == y.second && x.first < y.first);
        };
        if (k == 0 || k >= hits.size()) {
            std::sort(hits.begin(), hits.end(), before);
        } else {
            const auto end_of_k = hits.begin() + static_cast<std::ptrdiff_t>(k);
            std::partial_sort(hits.begin(), end_of_k, hits.end(), before);
            hits.resize(k);
        }
        return hits;
    }

    std::uint64_t doc_count() const { return doc_count_; }
    std::uint64_t total_length() const { return total_length_; }
    void set_parameters(float k1, float b) {
        k1_ = k1;
        b_ = b;
    }

private:
    void remove_document(std::uint32_t id) {
        const auto it = doc_terms_.find(id);
        if (it == doc_terms_.end()) return;
        const std::uint32_t dl = doc_lengths_.at(id);
        for (const auto& [t, f] : it->second) {
            const auto p = postings_.find(t);
            if (p == postings_.end()) continue;
            p->second.erase(id);
            if (p->second.empty()) postings_.erase(p);
        }
        doc_terms_.erase(it);
        doc_lengths_.erase(id);
        if (doc_count_ > 0) doc_count_ -= 1;
        total_length_ -= dl;
    }

    std::unordered_map<std::string, std::unordered_map<std::uint32_t, std::uint32_t>> postings_;
    std::unordered_map<std::uint32_t, std::unordered_map<std::string, std::uint32_t>> doc_terms_;
    std::unordered_map<std::uint32_t, std::uint32_t> doc_lengths_;
    std::uint64_t doc_count_ = 0;
    std::uint64_t total_length_ = 0;
    float k1_ = 1.5f;
    float b_ = 0.75f;
};

// Texts over a Zipf-like vocabulary (word i drawn with weight 1 / (i + 1)), so that a few
// words are in most documents and most words in few, as in natural text.
class ZipfTexts {
public:
    explicit ZipfTexts(std::uint32_t seed, int vocabulary = 400) : rng_(seed) {
        std::vector<double> weights;
        for (int i = 0; i < vocabulary; ++i) {
            words_.push_back("w" + std::to_string(i));
            weights.push_back(1.0 / (i + 1));
        }
        pick_ = std::discrete_distribution<int>(weights.begin(), weights.end());
    }
    // A text of 0..max_terms words.
    std::string text(int max_terms) {
        std::string t;
        for (int i = 0, n = static_cast<int>(rng_() % (max_terms + 1)); i < n; ++i) {
            t += words_[pick_(rng_)] + " ";
        }
        return t;
    }
    // A query of 1..max_terms words, from the whole vocabulary or from its rare half.
    std::string query(int max_terms) {
        std::string q;
        const bool rare = rng_() % 3 == 0;
        for (int i = 0, n = 1 + static_cast<int>(rng_() % max_terms); i < n; ++i) {
            q += (rare ? words_[words_.size() / 2 + rng_() % (words_.size() / 2)]
                       : words_[pick_(rng_)]) + " ";
        }
        return q;
    }
    std::mt19937& rng() { return rng_; }

private:
    std::mt19937 rng_;
    std::vector<std::string> words_;
    std::discrete_distribution<int> pick_;
};

// 0 'hello world', 1 'hello hello there friend', 2 'goodbye world': N = 3, avgdl = 8/3.
class LexicalIndexWithThreeDocuments : public ::testing::Test {
protected:
    void SetUp() override {
        index.add_document(0, "hello world");
        index.add_document(1, "hello hello there friend");
        index.add_document(2, "goodbye world");
    }
    LexicalIndex index;
};

// ---------------------------------------------------------------- scoring

TEST(LexicalIndex, SingleDocumentScoreIsTheIdf) {
    LexicalIndex index;
    index.add_document(0, "hello world");
    const Hits hits = index.search("hello", 10);
    expect_hits(hits, {{0, 0.287682f}});
    EXPECT_EQ(hits[0].second, LexicalIndex::idf(1, 1));
    EXPECT_EQ(LexicalIndex::idf(1, 1), logf(4.0f / 3.0f));
}

TEST(LexicalIndex, IdfIsZeroWithoutDocumentsOrHolders) {
    EXPECT_EQ(LexicalIndex::idf(0, 3), 0.0f);
    EXPECT_EQ(LexicalIndex::idf(5, 0), 0.0f);
    EXPECT_GT(LexicalIndex::idf(3, 3), 0.0f);  // a term in every document still weighs
}

TEST_F(LexicalIndexWithThreeDocuments, ScoresAndTieOrder) {
    const struct {
        const char* query;
        Hits expected;
    } cases[] = {
        {"world", {{0, 0.529582f}, {2, 0.529582f}}},
        {"hello", {{1, 0.578466f}, {0, 0.529582f}}},
        {"hello world", {{0, 1.059163f}, {1, 0.578466f}, {2, 0.529582f}}},
        {"world world", {{0, 1.059163f}, {2, 1.059163f}}},
        {"HELLO!", {{1, 0.578466f}, {0, 0.529582f}}},
        {"...Hello,,,WORLD?", {{0, 1.059163f}, {1, 0.578466f}, {2, 0.529582f}}},
        {"world unknown", {{0, 0.529582f}, {2, 0.529582f}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        expect_hits(index.search(c.query, 10), c.expected);
    }
    expect_identical(index.search("HELLO!", 10), index.search("hello", 10));
}

TEST_F(LexicalIndexWithThreeDocuments, KLimitsTheHits) {
    expect_hits(index.search("hello world", 1), {{0, 1.059163f}});
    expect_hits(index.search("hello world", 2), {{0, 1.059163f}, {1, 0.578466f}});
    const Hits all = index.search("hello world", 0);
    ASSERT_EQ(all.size(), 3u);
    for (const std::uint64_t k : {3ull, 4ull, 1000ull, ~0ull}) {
        expect_identical(index.search("hello world", k), all);
    }
    expect_hits(index.search("world", 1), {{0, 0.529582f}});  // the tie keeps the lower id
}

TEST_F(LexicalIndexWithThreeDocuments, QueriesWithoutKnownTermsFindNothing) {
    for (const char* q : {"", "   ", "!!! ---", "absent", "caf\xC3\xA9s"}) {
        EXPECT_TRUE(index.search(q, 0).empty()) << q;
    }
    EXPECT_TRUE(LexicalIndex().search("hello", 0).empty());
}

TEST_F(LexicalIndexWithThreeDocuments, TextWithoutTermsLeavesNoTrace) {
    const std::string before = test::saved_bytes(index);
    const Hits hits = index.search("hello world", 0);
    index.add_document(7, "...");
    index.add_document(8, "");
    EXPECT_EQ(index.doc_count(), 3u);
    EXPECT_EQ(index.total_length(), 8u);
    EXPECT_EQ(test::saved_bytes(index), before);
    expect_identical(index.search("hello world", 0), hits);
}

TEST_F(LexicalIndexWithThreeDocuments, ReplacementWithdrawsTheOldTerms) {
    index.add_document(1, "fresh world");
    EXPECT_EQ(index.doc_count(), 3u);
    EXPECT_EQ(index.total_length(), 6u);
    EXPECT_TRUE(index.search("there friend", 0).empty());
    EXPECT_EQ(index.document_frequency("hello"), 1u);
    EXPECT_EQ(index.document_frequency("there"), 0u);
    EXPECT_EQ(index.document_frequency("world"), 3u);
    ASSERT_EQ(index.search("fresh", 0).size(), 1u);

    // The same state as if the first text had never been there.
    LexicalIndex direct;
    direct.add_document(0, "hello world");
    direct.add_document(2, "goodbye world");
    direct.add_document(1, "fresh world");
    for (const char* q : {"hello", "world", "fresh world hello", "goodbye"}) {
        expect_identical(index.search(q, 0), direct.search(q, 0));
    }
    EXPECT_EQ(index.term_count(), direct.term_count());

    index.add_document(1, "!!!");  // a text without terms withdraws the id altogether
    EXPECT_EQ(index.doc_count(), 2u);
    EXPECT_EQ(index.total_length(), 4u);
    EXPECT_TRUE(index.search("fresh", 0).empty());
}

TEST(LexicalIndex, MatchesAStraightforwardReferenceBitForBit) {
    std::mt19937 rng(20240611);
    // A Zipf-like vocabulary: word i drawn with weight 1 / (i + 1).
    std::vector<std::string> words;
    std::vector<double> weights;
    for (int i = 0; i < 300; ++i) {
        std::string w;
        for (int j = 0, len = 1 + i % 7; j < len; ++j) {
            w.push_back(static_cast<char>('a' + (i * 7 + j * 3) % 26));
        }
        words.push_back(w + std::to_string(i));
        weights.push_back(1.0 / (i + 1));
    }
    std::discrete_distribution<int> pick_word(weights.begin(), weights.end());
    const char* separators[] = {" ", "  ", ", ", "-", "\n", "'", "\xC3\xA9"};
    auto make_text = [&](int max_terms) {
        std::string text;
        const int n = static_cast<int>(rng() % (max_terms + 1));
        for (int i = 0; i < n; ++i) {
            std::string w = words[pick_word(rng)];
            if (rng() % 5 == 0) std::transform(w.begin(), w.end(), w.begin(), ::toupper);
            text += w;
            text += separators[rng() % std::size(separators)];
        }
        return text;
    };

    LexicalIndex index;
    ReferenceIndex reference;
    auto check = [&](const LexicalIndex& idx) {
        EXPECT_EQ(idx.doc_count(), reference.doc_count());
        EXPECT_EQ(idx.total_length(), reference.total_length());
        for (int i = 0; i < 60; ++i) {
            // Frequent words (many postings per document) and rare ones (few), with up to
            // 14 terms and repeats.
            std::string q = i % 10 == 0 ? "zzz-absent " : "";
            if (i % 2 == 0) {
                q += make_text(i % 3 == 0 ? 14 : 4);
            } else {
                for (int j = 0, n = 1 + i % 14; j < n; ++j) q += words[150 + rng() % 150] + " ";
            }
            const std::uint64_t k = std::vector<std::uint64_t>{0, 1, 3, 20, 1000}[rng() % 5];
            SCOPED_TRACE(q);
            expect_identical(idx.search(q, k), reference.search(q, k));
        }
    };
    for (int round = 0; round < 12; ++round) {
        for (int i = 0; i < 100; ++i) {
            // Ids from a small range, so that many additions replace an earlier text.
            const auto id = static_cast<std::uint32_t>(rng() % 400);
            const std::string text = rng() % 20 == 0 ? std::string("...") : make_text(40);
            index.add_document(id, text);
            reference.add_document(id, text);
        }
        check(index);
        const std::string bytes = test::saved_bytes(index);
        LexicalIndex loaded;
        test::load_bytes(loaded, bytes);
        check(loaded);
        if (round % 3 != 2) continue;
        // Parameters from a snapshot, some of which make denominators non-positive, so that
        // postings are skipped (with k1 = -1 and b = 0 the denominator is exactly 0 when
        // f = 1), or weights zero or negative.
        const std::pair<float, float> parameters[] = {
            {2.0f, 0.3f}, {-0.8f, 1.7f}, {-1.0f, 0.5f}, {-1.0f, 0.0f}, {-2.5f, 0.75f}};
        for (const auto& [k1, b] : parameters) {
            SCOPED_TRACE(testing::Message() << "k1 " << k1 << " b " << b);
            LexicalIndex with_parameters = loaded_with_parameters(bytes, k1, b);
            reference.set_parameters(k1, b);
            check(with_parameters);
        }
        reference.set_parameters(1.5f, 0.75f);
    }
}

// ---------------------------------------------------------------- pruned search

// The best k hits as the exhaustive search ranks them.
Hits exhaustive_top(const LexicalIndex& index, std::string_view query, std::uint64_t k) {
    LexicalScratch exhaustive;
    exhaustive.set_pruning(false);
    return index.search(query, k, exhaustive);
}

TEST(LexicalIndex, PrunedSearchMatchesTheExhaustiveRanking) {
    // Documents over several windows of slots, with lists long enough to have many blocks;
    // ids from a range smaller than the additions, so texts are replaced (postings leave
    // and enter the middle of lists); a share of repeated texts, so that scores tie and ties
    // must be broken by id (ids are not in slot order); lengths that change by phase, so
    // that 1 / avgdl drifts and the bounds are rebuilt; reloads, and parameters that only a
    // loaded section can carry.
    ZipfTexts gen(2024, 3000);
    LexicalIndex index;
    std::vector<std::string> kept;  // texts to repeat
    const std::uint64_t ks[] = {1, 2, 7, 10, 20, 100};
    auto check = [&](const LexicalIndex& idx, int queries) {
        for (int i = 0; i < queries; ++i) {
            std::string q = gen.query(i % 3 == 0 ? 12 : 5);
            if (i % 4 == 0) q += " " + q;  // every term twice
            if (i % 7 == 0) q = "w0 w1 w2 w3";  // only the most frequent words
            if (i % 11 == 5) q = gen.query(400);  // so many terms that windows narrow
            SCOPED_TRACE(q);
            for (const std::uint64_t k : ks) {
                expect_identical(idx.search(q, k), exhaustive_top(idx, q, k));
            }
        }
    };
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        const int max_terms = round % 2 == 0 ? 25 : 120;
        for (int i = 0; i < 1500; ++i) {
            const auto id = static_cast<std::uint32_t>(gen.rng()() % 6000);
            if (!kept.empty() && gen.rng()() % 10 == 0) {
                index.add_document(id, kept[gen.rng()() % kept.size()]);
            } else {
                std::string text = gen.text(max_terms);
                if (kept.size() < 20) kept.push_back(text);
                index.add_document(id, text);
            }
        }
        check(index, 25);
        const std::string bytes = test::saved_bytes(index);
        LexicalIndex loaded;
        test::load_bytes(loaded, bytes);
        check(loaded, 10);
        if (round % 2 == 1) index = std::move(loaded);  // go on from the loaded copy
        if (round != 3) continue;
        // k1 and b from a section: bounded ones are ranked on the pruned path, the others
        // (negative k1, b outside [0, 1], a huge k1) exhaustively; all the same ranking.
        const std::pair<float, float> parameters[] = {
            {0.0f, 0.75f}, {1.5f, 0.0f}, {1.5f, 1.0f}, {0.3f, 0.2f}, {7.0f, 0.9f},
            {1000.0f, 0.5f}, {-0.5f, 0.75f}, {1.5f, 1.5f}, {5000.0f, 0.5f}};
        for (const auto& [k1, b] : parameters) {
            SCOPED_TRACE(testing::Message() << "k1 " << k1 << " b " << b);
            LexicalIndex with_parameters = loaded_with_parameters(bytes, k1, b);
            check(with_parameters, 6);
            with_parameters.add_document(1, gen.text(30));  // bounds kept up after a load
            with_parameters.add_document(7000, gen.text(30));
            check(with_parameters, 4);
        }
    }
}

TEST(LexicalIndex, PrunedSearchFollowsListsAsTheyTurnDenseOrSparse) {
    // A list holding about one posting per 2,048 slots or more is placed in the windows
    // without reading its postings; that placement must follow the list as it changes.
    // "late" is dense from the start, then gets one posting per 10,000 documents until its
    // windows outnumber its postings twice over; "spread" has one per 3,000 documents from
    // the start; then both turn dense again, texts in the middle are replaced, and the index
    // is reloaded. Filler words make every query long enough for the pruned path.
    LexicalIndex index;
    const char* const queries[] = {"late f1", "spread f2 f3", "late spread f4", "f5 late late"};
    auto check = [&](const LexicalIndex& idx) {
        for (const char* q : queries) {
            SCOPED_TRACE(q);
            for (const std::uint64_t k : {1, 10, 50}) {
                expect_identical(idx.search(q, k), exhaustive_top(idx, q, k));
            }
        }
    };
    auto text = [](std::uint32_t i, bool late, bool spread) {
        std::string t = "f" + std::to_string(i % 50) + " f" + std::to_string(i % 7);
        if (late) t += i % 3 == 0 ? " late late" : " late";
        if (spread) t += " spread";
        return t;
    };
    std::uint32_t id = 0;
    for (; id < 480000; ++id) {
        index.add_document(id, text(id, id < 65 || id % 10000 == 0, id % 3000 == 0));
        if (id == 64 || id == 200000 || id == 479999) check(index);
    }
    for (; id < 484000; ++id) index.add_document(id, text(id, true, true));
    check(index);
    for (std::uint32_t i = 0; i < 40; ++i) {
        const std::uint32_t replaced = (i * 7919) % 480000;
        index.add_document(replaced, text(replaced, i % 2 == 0, i % 3 == 0));
    }
    check(index);
    LexicalIndex loaded;
    test::load_bytes(loaded, test::saved_bytes(index));
    check(loaded);
}

TEST(LexicalIndex, AlternatingIngestAndQueryKeepsPruning) {
    // One document indexed between any two searches changes N and avgdl: the bounds must
    // stay usable without being recomputed, so each search still skips most postings.
    ZipfTexts gen(77, 2000);
    LexicalIndex index;
    for (std::uint32_t id = 0; id < 8000; ++id) index.add_document(id, gen.text(40));
    LexicalScratch scratch;
    std::uint64_t scored = 0;
    std::uint64_t postings = 0;  // what the exhaustive path scores
    for (std::uint32_t i = 0; i < 300; ++i) {
        index.add_document(8000 + i, gen.text(40));
        const std::string q = gen.query(6);
        const Hits hits = index.search(q, 10, scratch);
        scored += scratch.postings_scored();
        for (const std::string& term : tokenize(q)) postings += index.document_frequency(term);
        if (i % 10 == 0) expect_identical(hits, exhaustive_top(index, q, 10));
    }
    EXPECT_LT(scored * 3, postings) << scored << " of " << postings;
}

TEST(LexicalIndex, AScratchNeverUsesValuesOfAnotherIndexState) {
    // A scratch that has searched one state of an index long enough keeps per-document
    // values computed from that state. Each step below changes them while 1 / avgdl stays
    // the same (two documents swap lengths; a copy keeps the earlier state; a load brings
    // it back into another index), so only the state itself tells them apart.
    ZipfTexts gen(31, 300);
    LexicalIndex index;
    for (std::uint32_t id = 0; id < 3000; ++id) index.add_document(id, gen.text(30));
    index.add_document(5000, "w0 w1 w2");
    index.add_document(5001, "w0 w1 w2 w3 w4");
    // Common words (the pruned path), rare ones (few postings: the exhaustive path), and k
    // 0 (everything ranked, also exhaustively).
    const std::pair<const char*, std::uint64_t> queries[] = {
        {"w0 w1 w2 w5", 10}, {"w3 w0 w9 w1 w2", 10}, {"w4 w2 w1 w0", 10},
        {"w180 w2 w260", 10}, {"w7 w1", 0}};
    LexicalScratch scratch;
    // Searches in the scratch until the searches on this state have scored three postings
    // per document, every list checked against a fresh scratch's exhaustive ranking.
    auto check = [&](const LexicalIndex& idx) {
        std::uint64_t scored = 0;
        for (std::size_t i = 0; i < 10 || scored < 3 * idx.doc_count(); ++i) {
            const auto& [q, k] = queries[i % std::size(queries)];
            SCOPED_TRACE(q);
            expect_identical(idx.search(q, k, scratch), exhaustive_top(idx, q, k));
            scored += scratch.postings_scored();
        }
    };
    check(index);
    const LexicalIndex before = index;
    index.add_document(5000, "w0 w1 w2 w3 w4");
    index.add_document(5001, "w0 w1 w2");
    ASSERT_EQ(index.total_length(), before.total_length());
    check(index);
    check(before);
    check(index);
    LexicalIndex loaded;
    test::load_bytes(loaded, test::saved_bytes(before));
    check(loaded);
    check(index);
}

// ---------------------------------------------------------------- concurrent searches

TEST(LexicalIndex, ConcurrentSearchesMatchOneThread) {
    // The expected lists come from a twin index, so the shared one is first searched by
    // the threads themselves.
    ZipfTexts gen(99);
    LexicalIndex index;
    LexicalIndex twin;
    for (std::uint32_t id = 0; id < 3000; ++id) {
        const std::string text = gen.text(40);
        index.add_document(id * 7 % 3001, text);
        twin.add_document(id * 7 % 3001, text);
    }
    std::vector<std::string> queries;
    std::vector<std::uint64_t> ks;
    std::vector<Hits> expected;
    for (int i = 0; i < 150; ++i) {
        queries.push_back(gen.query(i % 5 == 0 ? 12 : 4));
        ks.push_back(std::vector<std::uint64_t>{0, 1, 10, 20}[i % 4]);
        expected.push_back(twin.search(queries.back(), ks.back()));
    }
    // Each thread runs every query from its own starting point, half of them in a scratch
    // of its own and half in the thread's default one.
    constexpr int kThreads = 4;
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            LexicalScratch scratch;
            for (int round = 0; round < 3; ++round) {
                for (std::size_t j = 0; j < queries.size(); ++j) {
                    const std::size_t i = (j + static_cast<std::size_t>(t) * 37) % queries.size();
                    const Hits hits = j % 2 ? index.search(queries[i], ks[i], scratch)
                                            : index.search(queries[i], ks[i]);
                    mismatches[t] += hits != expected[i];
                }
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

TEST(LexicalIndex, AScratchServesSeveralIndexes) {
    // A dense search over many documents leaves its per-slot buffers behind; a smaller index
    // searched next in the same scratch must not see them.
    ZipfTexts gen(5);
    LexicalIndex large;
    for (std::uint32_t id = 0; id < 500; ++id) large.add_document(id, gen.text(30));
    LexicalIndex small;
    small.add_document(3, "w0 w1");
    small.add_document(1, "w1 w2 w2");

    LexicalScratch scratch;
    const Hits small_alone = small.search("w0 w1 w2", 0);
    for (const char* q : {"w1 w0 w2", "w0 w1 w0", "w3 w0"}) {
        SCOPED_TRACE(q);
        const Hits large_alone = large.search(q, 0);
        expect_identical(large.search(q, 0, scratch), large_alone);
        expect_identical(small.search(q, 0, scratch), small.search(q, 0));
        expect_identical(large.search(q, 0, scratch), large_alone);
    }
    expect_identical(small.search("w0 w1 w2", 0, scratch), small_alone);
    EXPECT_GT(scratch.memory_bytes(), 500u);
}

// ---------------------------------------------------------------- corpus-wide statistics

// The lists of several indexes merged by descending score and ascending id, cut to k.
Hits merge_lists(const std::vector<Hits>& lists, std::uint64_t k) {
    Hits all;
    for (const Hits& l : lists) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end(), [](const ScoredHit& x, const ScoredHit& y) {
        return x.second > y.second || (x.second == y.second && x.first < y.first);
    });
    if (k != 0 && all.size() > k) all.resize(k);
    return all;
}

TEST(LexicalIndex, ShardsSearchingWithSummedStatsMatchOneIndex) {
    ZipfTexts gen(31);
    LexicalIndex whole;
    std::vector<LexicalIndex> shards(3);
    for (int i = 0; i < 2500; ++i) {
        // Ids from a range smaller than the number of additions, so that texts are replaced;
        // shard 2 gets few documents, and an id always goes to the same shard.
        const auto id = static_cast<std::uint32_t>(gen.rng()() % 2000);
        const std::string text = gen.text(30);
        whole.add_document(id, text);
        shards[id % 7 == 0 ? 2 : id % 2].add_document(id, text);
    }
    // The same parameters everywhere, from a loaded section, including ones whose
    // denominators are not always positive.
    const std::pair<float, float> parameters[] = {{1.5f, 0.75f}, {1.2f, 1.0f}, {-0.8f, 1.7f}};
    for (const auto& [k1, b] : parameters) {
        SCOPED_TRACE(testing::Message() << "k1 " << k1 << " b " << b);
        auto with_parameters = [&](const LexicalIndex& index) {
            return loaded_with_parameters(test::saved_bytes(index), k1, b);
        };
        const LexicalIndex one = with_parameters(whole);
        std::vector<LexicalIndex> parts;
        for (const LexicalIndex& shard : shards) parts.push_back(with_parameters(shard));
        parts.emplace_back();  // a shard without documents takes part too

        for (int i = 0; i < 120; ++i) {
            std::string q = gen.query(i % 4 == 0 ? 12 : 4);
            if (i % 5 == 0) q += " absent " + q.substr(0, q.find(' '));  // repeats, a gap
            const std::uint64_t k = std::vector<std::uint64_t>{0, 1, 10, 20}[i % 4];
            SCOPED_TRACE(q);
            CorpusStats stats = parts[0].corpus_stats(q);
            for (std::size_t p = 1; p < parts.size(); ++p) stats.add(parts[p].corpus_stats(q));
            const CorpusStats own = one.corpus_stats(q);
            EXPECT_EQ(stats.doc_count, own.doc_count);
            EXPECT_EQ(stats.total_length, own.total_length);
            EXPECT_EQ(stats.terms, own.terms);
            EXPECT_EQ(stats.df, own.df);

            std::vector<Hits> lists;
            for (const LexicalIndex& part : parts) {
                lists.push_back(part.search_with_stats(q, k, stats));
            }
            const Hits expected = one.search(q, k);
            expect_identical(merge_lists(lists, k), expected);
            expect_identical(one.search_with_stats(q, k, own), expected);
        }
    }
}

// Adds and removals in random turns, then every query's list (ids, order, score bits) equals
// that of an index given only the surviving documents, in order, under ids mapped in order;
// lists long enough for the pruned search, and a removal of nearly everything.
TEST(LexicalIndex, RemovedDocumentsScoreAsAnIndexThatNeverHeldThem) {
    ZipfTexts gen(77);
    LexicalIndex index;
    std::vector<std::string> texts;
    std::vector<std::uint8_t> live;
    for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < 1500; ++i) {
            texts.push_back(gen.text(round % 2 == 0 ? 20 : 60));
            live.push_back(1);
            index.add_document(static_cast<std::uint32_t>(texts.size() - 1), texts.back());
        }
        // One call per document in even rounds, one call for all of them in odd ones.
        const std::uint32_t keep_one_in = round == 3 ? 50 : 3;
        std::vector<std::uint32_t> batch;
        for (std::uint32_t id = 0; id < texts.size(); ++id) {
            if (live[id] && gen.rng()() % keep_one_in != 0) {
                if (round % 2 == 0) index.remove(id);
                batch.push_back(id);
                live[id] = 0;
            }
        }
        batch.push_back(static_cast<std::uint32_t>(texts.size()));  // never added: skipped
        if (round % 2 == 1) index.remove(std::span<const std::uint32_t>(batch));
        index.remove(static_cast<std::uint32_t>(texts.size()));
        LexicalIndex fresh;
        std::vector<std::uint32_t> survivor;  // fresh id -> id
        for (std::uint32_t id = 0; id < texts.size(); ++id) {
            if (!live[id]) continue;
            fresh.add_document(static_cast<std::uint32_t>(survivor.size()), texts[id]);
            survivor.push_back(id);
        }
        SCOPED_TRACE(testing::Message() << "round " << round << ", " << survivor.size() << " left");
        EXPECT_EQ(index.doc_count(), fresh.doc_count());
        EXPECT_EQ(index.total_length(), fresh.total_length());
        for (int i = 0; i < 40; ++i) {
            const std::string q = gen.query(i % 5 == 0 ? 12 : 4);
            for (const std::uint64_t k : {1u, 10u, 100u}) {
                Hits expected = fresh.search(q, k);
                for (auto& h : expected) h.first = survivor[h.first];
                expect_identical(index.search(q, k), expected);
            }
        }
    }
}

// The statistics a process outside the index keeps from: the vocabulary names the terms
// some live document holds, with their document frequencies, and term_stats looks analysed
// terms up as they are; both follow adds and removals.
TEST(LexicalIndex, VocabularyAndTermStatsCountLiveDocuments) {
    LexicalIndex index;
    index.add_document(0, "alpha beta beta");
    index.add_document(1, "...");
    index.add_document(2, "Gamma alpha");
    const CorpusStats all = index.vocabulary();
    EXPECT_EQ(all.doc_count, 2u);
    EXPECT_EQ(all.total_length, 5u);
    EXPECT_EQ(all.terms, (std::vector<std::string>{"alpha", "beta", "gamma"}));
    EXPECT_EQ(all.df, (std::vector<std::uint64_t>{2, 1, 1}));
    index.remove(0);
    const CorpusStats left = index.vocabulary();
    EXPECT_EQ(left.terms, (std::vector<std::string>{"alpha", "gamma"}));
    EXPECT_EQ(left.df, (std::vector<std::uint64_t>{1, 1}));
    const std::vector<std::string> asked = {"beta", "alpha", "Gamma", "gamma"};
    const CorpusStats some = index.term_stats(asked);
    EXPECT_EQ(some.doc_count, 1u);
    EXPECT_EQ(some.total_length, 2u);
    EXPECT_EQ(some.terms, asked);
    EXPECT_EQ(some.df, (std::vector<std::uint64_t>{0, 1, 0, 1}));  // "Gamma" is no analysed term
}

// A filtered search is the full ranking (k = 0) with the refused documents taken out, cut to
// k: same ids, order and score bits, on the pruned path (many postings) and the exhaustive
// one (few), with filters admitting half, a tenth, a hundredth, one document or none; with
// ids apart from the slots, and with ids equal to them (where a sparse filter reaches the
// dense terms' documents through their directories).
TEST(LexicalIndex, FilteredSearchIsTheFullRankingRestricted) {
    constexpr std::uint32_t kIds = 12000;
    for (const std::uint32_t stride : {3u, 1u}) {
        ZipfTexts gen(77, 2000);
        LexicalIndex index;
        const std::uint32_t offset = stride == 1 ? 0 : 1;
        auto id_of = [&](std::uint32_t i) { return i * stride + offset; };
        for (std::uint32_t i = 0; i < kIds; ++i) {
            // An empty text takes no slot; with ids equal to slots, every text holds a word.
            const std::string text = gen.text(40);
            index.add_document(id_of(i), text.empty() && stride == 1 ? "w9" : text);
        }
        const std::uint64_t universe = id_of(kIds);
        std::vector<std::pair<std::string, IdFilter>> filters;
        for (const double share : {0.5, 0.1, 0.01}) {
            IdFilter f(universe);
            std::bernoulli_distribution pick(share);
            for (std::uint32_t i = 0; i < kIds; ++i) {
                if (pick(gen.rng())) f.allow(id_of(i));
            }
            filters.emplace_back("share " + std::to_string(share), std::move(f));
        }
        IdFilter one(universe);
        one.allow(id_of(1));
        filters.emplace_back("one document", std::move(one));
        filters.emplace_back("none", IdFilter(universe));
        LexicalScratch exhaustive;
        exhaustive.set_pruning(false);
        for (int i = 0; i < 40; ++i) {
            const std::string q = i % 5 == 0 ? "w0 w1 w2" : gen.query(i % 3 == 0 ? 10 : 3);
            SCOPED_TRACE(testing::Message() << "stride " << stride << ": " << q);
            const Hits all = index.search(q, 0);
            for (const auto& [name, filter] : filters) {
                SCOPED_TRACE(name);
                Hits allowed;
                for (const ScoredHit& h : all) {
                    if (filter.allows(h.first)) allowed.push_back(h);
                }
                for (const std::uint64_t k : {1u, 10u, 100u}) {
                    const Hits expected(allowed.begin(), allowed.begin() + std::min<std::size_t>(k, allowed.size()));
                    expect_identical(index.search(q, k, &filter), expected);
                    expect_identical(index.search(q, k, exhaustive, &filter), expected);
                }
            }
        }
    }
}

TEST(LexicalIndex, StatisticsOfOtherTermsAreRefused) {
    LexicalIndex index;
    index.add_document(1, "alpha beta gamma");
    index.add_document(2, "beta delta");
    const CorpusStats stats = index.corpus_stats("Beta alpha beta zeta");
    EXPECT_EQ(stats.doc_count, 2u);
    EXPECT_EQ(stats.total_length, 5u);
    EXPECT_EQ(stats.terms, (std::vector<std::string>{"beta", "alpha", "zeta"}));
    EXPECT_EQ(stats.df, (std::vector<std::uint64_t>{2, 1, 0}));
    EXPECT_EQ(index.corpus_stats("...").terms.size(), 0u);

    auto changed = [&](auto change) {
        CorpusStats s = stats;
        change(s);
        return s;
    };
    const CorpusStats wrong[] = {
        changed([](CorpusStats& s) { std::swap(s.terms[0], s.terms[1]); }),
        changed([](CorpusStats& s) { s.terms.pop_back(); s.df.pop_back(); }),
        changed([](CorpusStats& s) { s.terms.push_back("eta"); s.df.push_back(1); }),
        changed([](CorpusStats& s) { s.df.pop_back(); }),
        changed([](CorpusStats& s) { s.terms[2] = "Zeta"; }),
        CorpusStats{},
    };
    for (const CorpusStats& s : wrong) {
        EXPECT_THROW(index.search_with_stats("beta alpha beta zeta", 10, s), std::invalid_argument);
        CorpusStats sum = stats;
        EXPECT_THROW(sum.add(s), std::invalid_argument);
        EXPECT_EQ(sum.terms, stats.terms);
        EXPECT_EQ(sum.df, stats.df);
        EXPECT_EQ(sum.doc_count, stats.doc_count);
    }
    EXPECT_EQ(index.search_with_stats("beta alpha beta zeta", 10, stats),
              index.search("beta alpha beta zeta", 10));
    EXPECT_TRUE(index.search_with_stats("!!", 10, CorpusStats{}).empty());
}

// ---------------------------------------------------------------- snapshot section

TEST(LexicalIndex, EmptyIndexSectionIs40Bytes) {
    const std::string bytes = test::saved_bytes(LexicalIndex());
    EXPECT_EQ(bytes, std::string("\x00\x00\xC0\x3F\x00\x00\x40\x3F", 8) + std::string(32, '\0'));
}

TEST(LexicalIndex, OneDocumentSectionIs106Bytes) {
    LexicalIndex index;
    index.add_document(0, "hello world");
    const std::string head = section_head(1.5f, 0.75f, 1, 2, {{0, 2}}) + le_u64(2);
    const std::string hello = term_record("hello", {{0, 1}});
    const std::string world = term_record("world", {{0, 1}});
    const std::string bytes = test::saved_bytes(index);
    EXPECT_EQ(bytes.size(), 106u);
    EXPECT_TRUE(bytes == head + hello + world || bytes == head + world + hello);

    // Either order loads to the same index.
    for (const std::string& section : {head + hello + world, head + world + hello}) {
        LexicalIndex loaded;
        EXPECT_EQ(test::load_bytes(loaded, section), 106u);
        expect_identical(loaded.search("hello world", 0), index.search("hello world", 0));
    }
}

TEST(LexicalIndex, RoundTripGivesIdenticalHitsAndScores) {
    LexicalIndex index;
    std::mt19937 rng(7);
    for (std::uint32_t id = 0; id < 300; ++id) {
        std::string text;
        for (std::uint32_t j = 0; j < 5 + id % 13; ++j) {
            text += "w" + std::to_string(rng() % 60) + " ";
        }
        index.add_document(id * 3 + 1000, text);
    }
    index.add_document(1003, "w1 w2 w2");  // a replacement before saving
    const std::string bytes = test::saved_bytes(index);
    LexicalIndex loaded;
    EXPECT_EQ(test::load_bytes(loaded, bytes), bytes.size());
    EXPECT_EQ(test::saved_bytes(loaded), bytes);
    EXPECT_EQ(loaded.doc_count(), index.doc_count());
    EXPECT_EQ(loaded.total_length(), index.total_length());
    for (int i = 0; i < 60; ++i) {
        const std::string q = "w" + std::to_string(i) + " w" + std::to_string(i * 7 % 60) + " w99";
        const std::uint64_t k = i % 3 == 0 ? 0 : 10;
        expect_identical(loaded.search(q, k), index.search(q, k));
    }
    // The forward index is back: replacing a loaded document withdraws its old terms.
    index.add_document(1003, "fresh");
    loaded.add_document(1003, "fresh");
    EXPECT_EQ(test::saved_bytes(loaded), test::saved_bytes(index));
    expect_identical(loaded.search("w1 w2 fresh", 0), index.search("w1 w2 fresh", 0));
}

TEST_F(LexicalIndexWithThreeDocuments, LoadedK1AndBGovernLaterScores) {
    std::string bytes = test::saved_bytes(index);
    bytes.replace(0, 8, le_f32(1.2f) + le_f32(0.5f));
    LexicalIndex loaded;
    test::load_bytes(loaded, bytes);
    EXPECT_EQ(loaded.k1(), 1.2f);
    EXPECT_EQ(loaded.b(), 0.5f);
    // 'hello' in document 1: f = 2, dl = 4, avgdl = 8/3, df = 2 of N = 3.
    const float inv = 1.0f / (8.0f / 3.0f);
    const float w = LexicalIndex::idf(3, 2);
    const float expected = (2.2f * w * 2.0f) / (((4.0f * inv - 1.0f) * 0.5f + 1.0f) * 1.2f + 2.0f);
    const Hits hits = loaded.search("hello", 0);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].first, 1u);
    EXPECT_EQ(hits[0].second, expected);
    EXPECT_NE(hits[0].second, index.search("hello", 0)[0].second);
    EXPECT_EQ(test::saved_bytes(loaded), bytes);  // the parameters are written back as loaded
}

TEST_F(LexicalIndexWithThreeDocuments, LoadOverANonEmptyIndexLeavesNoTrace) {
    LexicalIndex one;
    one.add_document(5, "goodbye moon");
    const std::string section = test::saved_bytes(one);
    test::load_bytes(index, section);
    EXPECT_EQ(test::saved_bytes(index), section);
    EXPECT_EQ(index.doc_count(), 1u);
    EXPECT_TRUE(index.search("hello world", 0).empty());
    expect_identical(index.search("goodbye", 0), one.search("goodbye", 0));
    index.add_document(1, "hello");  // an id of the earlier content is new again
    EXPECT_EQ(index.doc_count(), 2u);

    test::load_bytes(index, test::saved_bytes(LexicalIndex()));
    EXPECT_EQ(index.doc_count(), 0u);
    EXPECT_EQ(index.term_count(), 0u);
    EXPECT_TRUE(index.search("hello goodbye", 0).empty());
}

TEST(LexicalIndex, LoadTakesTheSectionAsStored) {
    // Counters that disagree with the tables, a repeated length entry, a repeated posting,
    // a term written twice, a term without postings and a length without postings.
    const std::string section = section_head(1.5f, 0.75f, /*docs=*/10, /*total=*/40,
                                             {{1, 9}, {2, 4}, {1, 4}, {3, 6}}) +
                                le_u64(4) + term_record("alpha", {{1, 1}, {2, 5}, {1, 3}}) +
                                term_record("ghost", {}) + term_record("beta", {{2, 2}}) +
                                term_record("alpha", {{2, 2}});
    LexicalIndex index;
    EXPECT_EQ(test::load_bytes(index, section), section.size());
    EXPECT_EQ(index.doc_count(), 10u);
    EXPECT_EQ(index.total_length(), 40u);
    EXPECT_EQ(index.term_count(), 3u);
    EXPECT_EQ(index.document_frequency("alpha"), 2u);
    EXPECT_EQ(index.document_frequency("ghost"), 0u);
    EXPECT_TRUE(index.search("ghost", 0).empty());

    // N = 10 and avgdl = 4 as stored; document 1 keeps length 4 and frequency 3, document 2
    // frequency 2 (the later values).
    const float w = LexicalIndex::idf(10, 2);
    const auto score = [&](float dl, float f) {
        return (2.5f * w * f) / (((dl * 0.25f - 1.0f) * 0.75f + 1.0f) * 1.5f + f);
    };
    const Hits hits = index.search("alpha", 0);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0], (ScoredHit{1, score(4.0f, 3.0f)}));
    EXPECT_EQ(hits[1], (ScoredHit{2, score(4.0f, 2.0f)}));

    // Written back: three length entries, the empty term with P = 0, merged postings.
    LexicalIndex again;
    test::load_bytes(again, test::saved_bytes(index));
    EXPECT_EQ(test::saved_bytes(again), test::saved_bytes(index));
    EXPECT_EQ(test::saved_bytes(index).size(),
              40u + 3 * 8 + (16 + 5 + 16) + (16 + 5) + (16 + 4 + 8));

    // Document 3 has a length but no terms: adding it does not withdraw anything first.
    index.add_document(3, "beta");
    EXPECT_EQ(index.doc_count(), 11u);
    EXPECT_EQ(index.total_length(), 41u);
    // Document 1 is withdrawn with its loaded length.
    index.add_document(1, "...");
    EXPECT_EQ(index.doc_count(), 10u);
    EXPECT_EQ(index.total_length(), 37u);
    EXPECT_EQ(index.document_frequency("alpha"), 1u);
}

TEST(LexicalIndex, LoadRefusesPostingsNamingADocumentWithoutLength) {
    // Every search reaching such a posting would fail, so the section is refused whole.
    const std::string section = section_head(1.5f, 0.75f, 2, 4, {{1, 2}}) + le_u64(2) +
                                term_record("hello", {{1, 1}, {5, 1}}) +
                                term_record("world", {{1, 1}});
    LexicalIndex index;
    index.add_document(7, "kept text");
    const std::string before = test::saved_bytes(index);
    try {
        test::load_bytes(index, section);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "lexical posting names id 5, which has no document length");
    }
    EXPECT_EQ(test::saved_bytes(index), before);
    EXPECT_EQ(index.search("kept", 0).size(), 1u);
}

TEST(LexicalIndex, TruncatedSectionFailsAndLeavesTheIndexUnchanged) {
    LexicalIndex source;
    source.add_document(4, "one two three two");
    source.add_document(9, "three four");
    const std::string bytes = test::saved_bytes(source);
    LexicalIndex index;
    index.add_document(1, "kept text");
    const std::string before = test::saved_bytes(index);
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        EXPECT_THROW(test::load_bytes(index, test::truncate_to(bytes, n)), std::runtime_error) << n;
    }
    EXPECT_EQ(test::saved_bytes(index), before);
    EXPECT_EQ(index.search("kept", 0).size(), 1u);
}

TEST(LexicalIndex, HugeCountsAreRejectedBeforeAllocating) {
    const std::uint64_t huge = 1ull << 60;
    const std::string counters = section_head(1.5f, 0.75f, 0, 0, {}).substr(0, 24);
    const std::string no_lengths = counters + le_u64(0);
    const std::string tail(64, '\0');  // some bytes, far fewer than any count claims
    const std::string cases[] = {
        counters + le_u64(huge) + tail,                                     // L
        no_lengths + le_u64(huge) + tail,                                   // T
        no_lengths + le_u64(~0ull) + tail,                                  // T
        no_lengths + le_u64(1) + le_u64(huge) + tail,                       // S
        no_lengths + le_u64(1) + le_u64(1) + "a" + le_u64(huge) + tail,     // P
    };
    LexicalIndex index;
    index.add_document(2, "kept");
    const std::string before = test::saved_bytes(index);
    for (const std::string& section : cases) {
        EXPECT_THROW(test::load_bytes(index, section), std::runtime_error);
        EXPECT_EQ(test::saved_bytes(index), before);
    }
}

}  // namespace
}  // namespace morvalen
