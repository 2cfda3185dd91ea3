// Helpers shared by the libFuzzer harnesses and the seed-corpus writer: engines of a few
// fixed shapes, snapshot bytes in memory, and a failure report that stops the fuzzer.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/binary_io.h"
#include "core/engine/engine.h"

namespace morvalen::fuzz {

// Reports a broken property and aborts, which libFuzzer records as a crash with the input.
[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "fuzz property violated: %s\n", what);
    std::abort();
}

inline void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

// The snapshot bytes that save() writes for the engine.
inline std::string snapshot_of(const MorvalenEngine& engine) {
    std::ostringstream out;
    {
        BinaryWriter w(out);
        engine.save(w);
    }
    return out.str();
}

inline void load_snapshot(MorvalenEngine& engine, std::string_view bytes) {
    BinaryReader in(bytes.data(), bytes.size());
    engine.load(in);
}

// Deterministic pseudo-random numbers (splitmix64) so corpora and fixtures never change.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [-1, 1).
    float unit() { return static_cast<float>(next() >> 40) / static_cast<float>(1u << 23) - 1.0f; }
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }

private:
    std::uint64_t state_;  // advanced by every draw
};

inline const std::vector<std::string>& vocabulary() {
    static const std::vector<std::string> words = {
        "solar", "panel", "roof",  "grid",  "battery", "storage", "wind",    "turbine",
        "hydro", "dam",   "river", "power", "cell",    "volt",    "current", "inverter"};
    return words;
}

inline std::string random_text(Rng& rng, std::size_t words) {
    std::string text;
    for (std::size_t i = 0; i < words; ++i) {
        if (i) text += rng.below(5) == 0 ? ", " : " ";
        text += vocabulary()[rng.below(vocabulary().size())];
    }
    return text;
}

inline std::vector<float> random_vector(Rng& rng, std::size_t dim) {
    std::vector<float> v(dim);
    for (float& x : v) x = rng.unit();
    return v;
}

// The content a fixture engine gets: every fourth chunk has neither text nor vector, the
// rest text, vector or both; edges join chunk i to i + 3 and every fifth chunk to itself.
struct Shape {
    std::uint64_t dim;
    std::uint64_t M;
    std::uint64_t ef_construction;
    std::size_t chunks;
    bool texts;
    bool vectors;
    bool edges;
};

inline void fill_engine(MorvalenEngine& engine, const Shape& shape, std::uint64_t seed) {
    Rng rng(seed);
    for (std::size_t i = 0; i < shape.chunks; ++i) {
        const bool empty = shape.texts && shape.vectors && i % 4 == 3;
        const bool with_text = shape.texts && !empty && (!shape.vectors || i % 4 != 1);
        const bool with_vector = shape.vectors && !empty && (!shape.texts || i % 4 != 0);
        const std::string text = with_text ? random_text(rng, 1 + rng.below(8)) : std::string();
        const std::vector<float> vec = with_vector ? random_vector(rng, shape.dim) : std::vector<float>();
        const std::string meta = "{\"i\": " + std::to_string(i) + "}";
        engine.ingest(text, vec, meta, i % 7 == 6 ? Modality::IMAGE : Modality::TEXT);
    }
    if (shape.edges && shape.chunks > 0) {
        for (std::size_t i = 0; i + 3 < shape.chunks; i += 2) {
            engine.add_edge(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i + 3),
                            static_cast<EdgeType>(i % 3));
        }
        for (std::size_t i = 0; i < shape.chunks; i += 5) {
            engine.add_edge(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i), EdgeType::RELATES_TO);
        }
    }
}

inline MorvalenEngine make_engine(const Shape& shape, std::uint64_t seed) {
    MorvalenEngine engine(shape.dim, shape.M, shape.ef_construction, shape.chunks);
    fill_engine(engine, shape, seed);
    return engine;
}

// Result order of a fused query: score descending, then id ascending.
inline bool fused_order_holds(const std::vector<ScoredHit>& hits) {
    for (std::size_t i = 1; i < hits.size(); ++i) {
        const ScoredHit& a = hits[i - 1];
        const ScoredHit& b = hits[i];
        if (!(a.second > b.second || (a.second == b.second && a.first < b.first))) return false;
    }
    return true;
}

// Consumes bytes from the front of a fuzz input.
class InputCursor {
public:
    InputCursor(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    float f32() {
        std::uint32_t bits = 0;
        for (int i = 0; i < 4; ++i) bits |= std::uint32_t{byte()} << (8 * i);
        float f;
        static_assert(sizeof f == sizeof bits);
        __builtin_memcpy(&f, &bits, sizeof f);
        return f;
    }
    std::string_view rest() {
        std::string_view s(reinterpret_cast<const char*>(data_) + pos_, size_ - pos_);
        pos_ = size_;
        return s;
    }
    std::size_t remaining() const { return size_ - pos_; }

private:
    const std::uint8_t* data_;  // the input, not owned
    std::size_t size_;          // its length
    std::size_t pos_ = 0;       // bytes consumed; reads past the end give zeros
};

}  // namespace morvalen::fuzz
