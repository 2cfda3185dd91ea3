// The Unicode analysis rule: normalisation and case folding by utf8proc's tables, words by
// general category, and overlapping bigrams for the scripts written without spaces.
#include "core/lexical/unicode_tokenizer.h"

#include <utf8proc.h>

#include <array>
#include <cstdint>

namespace morvalen {

namespace unicode_tokenizer_detail {

namespace {

// NFKC with full case folding, default-ignorable characters removed.
constexpr auto kOptions = static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPAT |
                                                         UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD |
                                                         UTF8PROC_IGNORE);

bool is_word_start(utf8proc_category_t c) {
    return (c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_LO) || c == UTF8PROC_CATEGORY_ND;
}

bool is_mark(utf8proc_category_t c) { return c >= UTF8PROC_CATEGORY_MN && c <= UTF8PROC_CATEGORY_ME; }

// Letters of the scripts cut into bigrams: Han (unified and compatibility ideographs and
// their extensions, with the iteration and closing marks 々 〆), Hiragana, Katakana and
// Hangul (syllables and jamo). Called for letters only, so the punctuation inside these
// blocks (・, 「」) still separates.
bool is_bigram_script(std::int32_t cp) {
    return (cp >= 0x3040 && cp <= 0x30FF) ||    // Hiragana, Katakana
           (cp >= 0x31F0 && cp <= 0x31FF) ||    // Katakana phonetic extensions
           (cp >= 0xFF66 && cp <= 0xFF9F) ||    // halfwidth Katakana (NFKC widens it)
           (cp >= 0x3005 && cp <= 0x3006) ||    // 々 〆
           (cp >= 0x3400 && cp <= 0x4DBF) ||    // Han extension A
           (cp >= 0x4E00 && cp <= 0x9FFF) ||    // Han
           (cp >= 0xF900 && cp <= 0xFAFF) ||    // Han compatibility
           (cp >= 0x20000 && cp <= 0x3FFFF) ||  // Han extensions B and later
           (cp >= 0x1100 && cp <= 0x11FF) ||    // Hangul jamo
           (cp >= 0x3130 && cp <= 0x318F) ||    // Hangul compatibility jamo
           (cp >= 0xA960 && cp <= 0xA97F) ||    // Hangul jamo extended A
           (cp >= 0xAC00 && cp <= 0xD7FF);      // Hangul syllables, jamo extended B
}

// Working space of one thread: the code points of a run and the UTF-8 of a term.
struct Scratch {
    std::vector<utf8proc_int32_t> points;
    std::size_t count = 0;  // code points of the run in points
    std::string word;
};

Scratch& thread_scratch() {
    thread_local Scratch scratch;
    return scratch;
}

void append_utf8(std::string& out, std::int32_t cp) {
    utf8proc_uint8_t bytes[4];
    const auto n = utf8proc_encode_char(cp, bytes);
    out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
}

// Normalises a run of valid UTF-8 into the first s.count entries of s.points; false when
// utf8proc refuses it.
bool normalise(std::string_view run, Scratch& s) {
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(run.data());
    const auto size = static_cast<utf8proc_ssize_t>(run.size());
    if (s.points.size() < run.size()) s.points.resize(run.size());
    for (;;) {
        const utf8proc_ssize_t n = utf8proc_decompose(p, size, s.points.data(),
                                                      static_cast<utf8proc_ssize_t>(s.points.size()), kOptions);
        if (n < 0) return false;
        if (static_cast<std::size_t>(n) > s.points.size()) {  // expanded past the room given
            s.points.resize(static_cast<std::size_t>(n));
            continue;
        }
        const utf8proc_ssize_t m = utf8proc_normalize_utf32(s.points.data(), n, kOptions);
        if (m < 0) return false;
        s.count = static_cast<std::size_t>(m);
        return true;
    }
}

// The terms of the code points of one normalised run.
void run_terms(Scratch& s, EmitFunction emit, void* context) {
    std::string& word = s.word;
    word.clear();
    std::int32_t previous = -1;  // last letter of the current bigram run, -1 outside one
    std::size_t run_letters = 0;
    char pair[8];
    auto end_bigram_run = [&] {
        if (run_letters == 1) {
            utf8proc_uint8_t* out = reinterpret_cast<utf8proc_uint8_t*>(pair);
            const auto n = utf8proc_encode_char(previous, out);
            emit(context, std::string_view(pair, static_cast<std::size_t>(n)));
        }
        previous = -1;
        run_letters = 0;
    };
    auto end_word = [&] {
        if (!word.empty()) emit(context, word);
        word.clear();
    };
    for (std::size_t i = 0; i < s.count; ++i) {
        const std::int32_t cp = s.points[i];
        const utf8proc_category_t category = utf8proc_category(cp);
        if (is_word_start(category) && is_bigram_script(cp)) {
            end_word();
            if (previous >= 0) {
                utf8proc_uint8_t* out = reinterpret_cast<utf8proc_uint8_t*>(pair);
                auto n = utf8proc_encode_char(previous, out);
                n += utf8proc_encode_char(cp, out + n);
                emit(context, std::string_view(pair, static_cast<std::size_t>(n)));
            }
            previous = cp;
            ++run_letters;
        } else if (is_word_start(category) || (is_mark(category) && !word.empty())) {
            end_bigram_run();
            append_utf8(word, cp);
        } else if (is_mark(category) && previous >= 0) {
            // A mark on a letter of a bigram run stays with the run.
        } else {
            end_bigram_run();
            end_word();
        }
    }
    end_bigram_run();
    end_word();
}

}  // namespace

constexpr std::array<unsigned char, 128> build_ascii_terms() {
    std::array<unsigned char, 128> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<unsigned char>(c);
    for (int c = 'a'; c <= 'z'; ++c) t[c] = static_cast<unsigned char>(c);
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = static_cast<unsigned char>(c - 'A' + 'a');
    return t;
}

const std::array<unsigned char, 128> kAsciiTerms = build_ascii_terms();

void piece_terms(std::string_view piece, EmitFunction emit, void* context) {
    Scratch& s = thread_scratch();
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(piece.data());
    const auto size = static_cast<utf8proc_ssize_t>(piece.size());
    utf8proc_ssize_t run_start = 0;
    utf8proc_ssize_t at = 0;
    auto finish_run = [&](utf8proc_ssize_t run_end) {
        if (run_end > run_start &&
            normalise(piece.substr(static_cast<std::size_t>(run_start),
                                   static_cast<std::size_t>(run_end - run_start)), s)) {
            run_terms(s, emit, context);
        }
    };
    while (at < size) {
        utf8proc_int32_t cp;
        const utf8proc_ssize_t n = utf8proc_iterate(bytes + at, size - at, &cp);
        if (n > 0) {
            at += n;
            continue;
        }
        finish_run(at);  // an invalid sequence: its first byte separates the runs around it
        at += 1;
        run_start = at;
    }
    finish_run(size);
}

}  // namespace unicode_tokenizer_detail

std::vector<std::string> tokenize_unicode(std::string_view text) {
    std::vector<std::string> terms;
    std::string buffer;
    for_each_unicode_term(text, buffer, [&terms](std::string_view t) { terms.emplace_back(t); });
    return terms;
}

}  // namespace morvalen
