// Writes the fuzzers' seed corpora under the directory given as the only argument:
//   snapshot_load/  real snapshots of several shapes (empty, text only, vectors only, mixed
//                   with edges, many HNSW layers) and hand-built sections holding the values
//                   a load takes unchecked (ids unlike positions, unknown modality and edge
//                   type bytes, lexical counters unlike the tables, a posting without length)
//   query/          fused queries in query_fuzz's input layout
//   tokenizer/      texts with punctuation, digits, NUL bytes and UTF-8
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/engine/snapshot_file.h"
#include "fuzz/fuzz_support.h"

using namespace morvalen;
using namespace morvalen::fuzz;
namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

std::string shaped_snapshot(const Shape& shape, std::uint64_t seed) {
    MorvalenEngine engine(shape.dim, shape.M, shape.ef_construction, shape.chunks);
    fill_engine(engine, shape, seed);
    return snapshot_of(engine);
}

// A snapshot assembled field by field with values that load accepts as written.
std::string unchecked_snapshot() {
    std::ostringstream os;
    {
        BinaryWriter w(os);
        w.write_raw("MORVALEN", 8);
        w.write_u32(1);
        w.write_u64(3);  // dim
        // Registry: ids 5 and 9 at positions 0 and 1, modality bytes 7 and 1.
        w.write_u64(2);
        w.write_u32(5);
        w.write_u8(7);
        w.write_string("first");
        w.write_u32(9);
        w.write_u8(1);
        w.write_string(std::string("with\0zero", 9));
        // HNSW: one element of level 0 labelled 1.
        w.write_u64(3);
        w.write_u64(4);
        w.write_u64(4);
        w.write_u64(8);
        w.write_u64(16);
        w.write_f64(1.0 / 1.3862943611198906);
        w.write_i32(0);
        w.write_u32(0);
        w.write_u64(1);
        const float v[3] = {0.6f, 0.8f, 0.0f};
        w.write_f32_array(v, 3);
        w.write_u64(1);
        w.write_u32(1);
        w.write_u64(1);  // layers
        w.write_u64(1);  // lists on layer 0
        w.write_u64(0);  // empty list
        // Lexical: k1 2, b 0.25, counters unlike the tables, a posting of id 1 without a
        // length entry and a term without postings.
        w.write_f32(2.0f);
        w.write_f32(0.25f);
        w.write_u64(5);
        w.write_u64(40);
        w.write_u64(1);
        w.write_u32(0);
        w.write_u32(3);
        w.write_u64(3);
        w.write_string("solar");
        w.write_u64(1);
        w.write_u32(0);
        w.write_u32(2);
        w.write_string("panel");
        w.write_u64(2);
        w.write_u32(0);
        w.write_u32(1);
        w.write_u32(1);
        w.write_u32(4);
        w.write_string("ghost");
        w.write_u64(0);
        // Graph: source 1 listed twice, an edge type byte 9.
        w.write_u64(2);
        w.write_u32(1);
        w.write_u64(1);
        w.write_u32(0);
        w.write_u8(9);
        w.write_u32(1);
        w.write_u64(2);
        w.write_u32(1);
        w.write_u8(0);
        w.write_u32(0);
        w.write_u8(2);
    }
    return os.str();
}

std::string query_input(std::uint8_t top_k, std::uint8_t ef, std::uint8_t shape,
                        const std::vector<std::uint8_t>& components, const std::string& text) {
    std::string s;
    s += static_cast<char>(top_k);
    s += static_cast<char>(ef);
    s += static_cast<char>(shape);
    for (std::uint8_t c : components) s += static_cast<char>(c);
    return s + text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    const fs::path root = argv[1];
    const fs::path snaps = root / "snapshot_load", queries = root / "query", texts = root / "tokenizer";
    for (const auto& d : {snaps, queries, texts}) fs::create_directories(d);

    write_file(snaps / "empty", snapshot_of(MorvalenEngine(4, 16, 200, 0)));
    write_file(snaps / "text_only", shaped_snapshot({4, 16, 200, 40, true, false, false}, 1));
    write_file(snaps / "vectors_only", shaped_snapshot({6, 8, 64, 60, false, true, false}, 2));
    const std::string mixed = shaped_snapshot({4, 4, 32, 80, true, true, true}, 3);
    write_file(snaps / "mixed_edges", mixed);
    write_file(snaps / "mixed_edges_trailing", mixed + "trailing bytes are ignored");
    // M = 2 draws levels with multiplier 1 / ln 2: 2000 vectors reach about ten layers.
    write_file(snaps / "layers_m2", shaped_snapshot({2, 2, 16, 2000, false, true, false}, 4));
    write_file(snaps / "layers_m4_mixed", shaped_snapshot({4, 4, 24, 300, true, true, true}, 5));
    {
        // A file with deletions: version 2 and its removal section.
        const Shape shape{4, 4, 24, 200, true, true, true};
        MorvalenEngine engine(shape.dim, shape.M, shape.ef_construction, shape.chunks);
        fill_engine(engine, shape, 6);
        std::vector<std::uint32_t> gone;
        for (std::uint32_t id = 0; id < engine.size(); id += 3) gone.push_back(id);
        engine.delete_chunks(gone);
        write_file(snaps / "mixed_deleted", snapshot_of(engine));
    }
    write_file(snaps / "unchecked_fields", unchecked_snapshot());
    {
        std::ostringstream out;
        write_snapshot(MorvalenEngine(4, 16, 200, 0), SnapshotSettings{NeighbourPolicy::kDiverse, true, Analysis::kUnicode}, out);
        write_file(snaps / "settings_section", out.str());
    }

    // Queries: top_k, search_ef, shape, components (see query_fuzz.cpp), then the text.
    const std::vector<std::uint8_t> small = {1, 2, 0, 255, 3, 1, 0, 4};
    std::vector<std::uint8_t> raw;
    for (float x : {0.5f, -0.25f, 1.0f, 0.0f, 2.0f, -1.0f, 0.125f, 3.0f}) {
        std::uint32_t bits;
        __builtin_memcpy(&bits, &x, 4);
        for (int i = 0; i < 4; ++i) raw.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    }
    std::vector<std::uint8_t> nan = raw;
    nan[12] = 0x00, nan[13] = 0x00, nan[14] = 0xC0, nan[15] = 0x7F;
    write_file(queries / "vector_and_text", query_input(10, 50, 1, small, "solar panel"));
    write_file(queries / "text_only", query_input(5, 0, 0, {}, "grid battery storage grid"));
    write_file(queries / "raw_vector", query_input(20, 200, 3, raw, "wind"));
    write_file(queries / "nan_component", query_input(10, 50, 3, nan, ""));
    write_file(queries / "short_vector", query_input(10, 50, 1 | 4, small, "roof"));
    write_file(queries / "huge_top_k", query_input(255, 8, 1, small, "power cell volt"));
    write_file(queries / "zero_k", query_input(0, 50, 1, small, "dam river"));

    write_file(texts / "words", "Hello, World! the The THE");
    write_file(texts / "mixed", "C3PO r2-d2 foo_bar don't x");
    write_file(texts / "utf8", "caf\xC3\xA9 na\xC3\xAFve \xE6\x97\xA5\xE6\x9C\xAC");
    write_file(texts / "nul", std::string("alpha\0beta\0\0gamma", 17));
    write_file(texts / "long_word", std::string(300, 'Q') + " " + std::string(40, '7'));
    write_file(texts / "scripts", "Stra\u00DFe \u041C\u043E\u0441\u043A\u0432\u0430 \u03A3\u039F\u03A6\u0399\u0391 "
                                  "\u6771\u4EAC\u90FD\u306E\u30C6\u30AD\u30B9\u30C8 \uD55C\uAD6D\uC5B4 \uFDFA co\u00ADop");
    write_file(texts / "decomposed", "cafe\u0301 \uFF21\uFF22 \uFB01 x\u00B2 \xED\xA0\x80 \xC0\xAF");
    std::printf("seed corpora written under %s\n", root.c_str());
    return 0;
}
