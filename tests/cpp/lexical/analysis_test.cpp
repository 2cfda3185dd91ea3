#include "core/lexical/analysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "core/lexical/lexical_index.h"

namespace morvalen {
namespace {

using Terms = std::vector<std::string>;

// analyse gives the terms of each rule, repeats included, in order of occurrence.
TEST(Analyse, GivesTheTermsOfEachRule) {
    EXPECT_EQ(analyse("Straße, STRASSE r2-d2 R2", Analysis::kAscii),
              (Terms{"stra", "e", "strasse", "r2", "d2", "r2"}));
    EXPECT_EQ(analyse("Straße, STRASSE r2-d2 R2", Analysis::kUnicode),
              (Terms{"strasse", "strasse", "r2", "d2", "r2"}));
    EXPECT_EQ(analyse("東京都", Analysis::kUnicode), (Terms{"東京", "京都"}));
    EXPECT_EQ(analyse("", Analysis::kUnicode), Terms{});
    EXPECT_EQ(analyse("--", Analysis::kAscii), Terms{});
}

// The distinct terms of analyse, in order of first occurrence, are the query terms of an
// index of the same rule.
TEST(Analyse, MatchesTheTermsOfAnIndex) {
    for (const Analysis rule : {Analysis::kAscii, Analysis::kUnicode}) {
        LexicalIndex index;
        index.set_analysis(rule);
        for (const std::string text : {"Café CAFE\xCC\x81 ＡＢＣ abc", "ΛΌΓΟΣ λόγος", "東京 東京都", "a1 A1 a1b"}) {
            Terms distinct;
            for (const std::string& t : analyse(text, rule)) {
                if (std::find(distinct.begin(), distinct.end(), t) == distinct.end()) distinct.push_back(t);
            }
            EXPECT_EQ(index.corpus_stats(text).terms, distinct) << text;
        }
    }
}

// distinct_terms gives each term of all the texts once, in order of first occurrence.
TEST(Analyse, DistinctTermsOfSeveralTexts) {
    const std::vector<std::string_view> texts = {"beta Alpha beta", "", "alpha GAMMA r2-d2", "--"};
    EXPECT_EQ(distinct_terms(texts, Analysis::kAscii), (Terms{"beta", "alpha", "gamma", "r2", "d2"}));
    const std::vector<std::string_view> cjk = {"東京都", "京都 Straße"};
    EXPECT_EQ(distinct_terms(cjk, Analysis::kUnicode), (Terms{"東京", "京都", "strasse"}));
    EXPECT_EQ(distinct_terms({}, Analysis::kAscii), Terms{});
}

}  // namespace
}  // namespace morvalen
