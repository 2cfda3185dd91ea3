// libFuzzer target: arbitrary bytes as a snapshot, loaded into an engine that already holds
// chunks, vectors, texts and edges. Every input must end either in a complete load or in a
// std::runtime_error that leaves the engine byte-for-byte as it was. A loaded engine must
// then save, reload into a fresh engine and answer every query exactly like it, and keep
// working when more chunks and edges are added. The reader of files with a settings section
// must refuse or accept the same input without crashing, and refuse it leaving the engine as
// it was.
#include <cstdint>
#include <cstring>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/engine/snapshot_file.h"
#include "fuzz/fuzz_support.h"

using namespace morvalen;
using namespace morvalen::fuzz;

namespace {

// The engine every input is loaded into: all four stores non-empty.
constexpr Shape kTarget{4, 4, 16, 24, true, true, true};

// Vectors are only built for loaded engines of at most this dim.
constexpr std::uint64_t kMaxQueryDim = 512;

bool is_missing_length(const std::out_of_range& e) { return std::strcmp(e.what(), "unordered_map::at") == 0; }

// Runs the same query on both engines; they must agree, whether by results or by the one
// failure a loaded lexical section may cause (a posting whose document has no length).
void same_answers(const MorvalenEngine& a, const MorvalenEngine& b, const std::vector<float>& vec,
                  const std::string& text, std::uint64_t top_k, std::uint64_t ef) {
    std::vector<ScoredHit> ra, rb;
    bool fa = false, fb = false;
    try {
        ra = a.query(vec, text, top_k, ef);
    } catch (const std::out_of_range& e) {
        check(is_missing_length(e), "query failed with an unexpected out_of_range");
        fa = true;
    }
    try {
        rb = b.query(vec, text, top_k, ef);
    } catch (const std::out_of_range& e) {
        check(is_missing_length(e), "query failed with an unexpected out_of_range");
        fb = true;
    }
    check(fa == fb, "reloaded engine fails a query the loaded one answers, or the reverse");
    check(ra == rb, "reloaded engine answers a query differently");
    check(ra.size() <= top_k, "query returned more than top_k hits");
    check(fused_order_holds(ra), "query hits out of order");
    // A load takes the stores' ids as written: hits may name ids beyond the registry, and
    // an index holding one label twice lists it twice, so scores are only known positive.
    for (const ScoredHit& h : ra) check(h.second > 0.0f && std::isfinite(h.second), "fused score not positive");
}

void exercise_loaded(MorvalenEngine& engine, InputCursor& params) {
    // A loaded state saves, and the save loads into a fresh engine of any shape.
    const std::string bytes = snapshot_of(engine);
    MorvalenEngine reloaded(1, 2, 0, 0);
    try {
        load_snapshot(reloaded, bytes);
    } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        fail("a loaded engine's own snapshot does not load");
    }
    check(reloaded.size() == engine.size() && reloaded.dim() == engine.dim(), "size or dim lost in a round trip");
    const std::uint64_t shown = std::min<std::uint64_t>(engine.size(), 64);
    for (std::uint32_t id = 0; id < shown; ++id) {
        const NodeData& a = engine.get_node(id);
        const NodeData& b = reloaded.get_node(id);
        check(a.global_id == b.global_id && a.modality == b.modality && a.metadata == b.metadata,
              "record changed in a round trip");
    }
    bool refused = false;
    try {
        engine.get_node(static_cast<std::uint32_t>(engine.size()));
    } catch (const std::out_of_range&) {
        refused = true;
    }
    check(engine.size() >= 0xFFFFFFFFull || refused, "get_node(size) did not throw");

    const std::uint64_t top_k = params.byte() % 24;
    const std::uint64_t ef = params.byte();
    std::string tail(params.rest().substr(0, 48));
    const std::vector<std::string> texts = {"", "solar panel", "grid grid battery", tail};
    std::vector<std::vector<float>> vecs = {{}};
    const std::uint64_t dim = engine.dim();
    if (dim >= 1 && dim <= kMaxQueryDim) {  // a loaded header may carry dim 0
        vecs.emplace_back(dim, 1.0f);
        std::vector<float> v(dim, 0.0f);
        v[0] = -1.0f;
        vecs.push_back(v);
    }
    for (const auto& vec : vecs) {
        for (const auto& text : texts) same_answers(engine, reloaded, vec, text, top_k, ef);
    }

    // The loaded engine keeps accepting chunks and edges.
    try {
        const std::vector<float> vec = dim <= kMaxQueryDim ? std::vector<float>(dim, 0.5f) : std::vector<float>();
        const std::uint32_t id = engine.ingest("solar storage", vec, "{}", Modality::TEXT);
        check(id + 1 == engine.size(), "ingest after load returned an unexpected id");
        engine.ingest("", vec, "", Modality::IMAGE);
        engine.add_edge(0, id, EdgeType::EXPLAINS);
        engine.add_edge(id, 0, EdgeType::DEPICTS);
    } catch (const std::out_of_range& e) {
        // Only a loaded posting that names the new id without a length can refuse the text.
        check(is_missing_length(e), "ingest after load failed with an unexpected out_of_range");
        return;
    }
    for (const auto& vec : vecs) {
        for (const auto& text : texts) {
            try {
                const auto hits = engine.query(vec, text, top_k, ef);
                check(hits.size() <= top_k && fused_order_holds(hits), "query after ingest broke its order");
            } catch (const std::out_of_range& e) {
                check(is_missing_length(e), "query after ingest failed with an unexpected out_of_range");
            }
        }
    }
}

}  // namespace

// The reader of files with a settings section: a refusal leaves the engine as it was; an
// accepted input reads back with its settings and size once written again.
void check_settings_reader(const std::uint8_t* data, std::size_t size, const std::string& before) {
    MorvalenEngine engine = make_engine(kTarget, 7);
    std::optional<SnapshotSettings> settings;
    try {
        settings = read_snapshot(engine, data, size);
    } catch (const SnapshotDamaged&) {
        check(snapshot_of(engine) == before && engine.analysis() == Analysis::kAscii,
              "a refused file changed the engine");
        return;
    }
    std::ostringstream out;
    write_snapshot(engine, settings.value_or(SnapshotSettings{}), out);
    const std::string again = out.str();
    MorvalenEngine reloaded(1, 2, 0, 0);
    const auto found = read_snapshot(reloaded, again.data(), again.size());
    // The order of hash-table records may change in a round trip (it carries no meaning),
    // so the sizes are compared, with the settings.
    const SnapshotSettings written = settings.value_or(SnapshotSettings{});
    check(found.has_value() && found->graph == written.graph &&
              found->parallel_build == written.parallel_build && found->analysis == written.analysis &&
              reloaded.analysis() == engine.analysis() && reloaded.size() == engine.size() &&
              snapshot_of(reloaded).size() == snapshot_of(engine).size(),
          "a file written again reads back differently");
    // Deleting from whatever graph the file shaped keeps every store whole: a third of the
    // live chunks go, then a query and a save must still work.
    std::vector<std::uint32_t> gone;
    for (std::uint32_t id = 0; id < engine.size(); id += 3) {
        if (!engine.deleted(id)) gone.push_back(id);
    }
    engine.delete_chunks(gone);
    const auto hits = engine.query(std::vector<float>(engine.dim() <= kMaxQueryDim ? engine.dim() : 0, 0.5f),
                                   "solar", 5, 16);
    for (const auto& h : hits) check(!engine.deleted(h.first), "a deleted chunk was returned");
    (void)snapshot_of(engine);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    MorvalenEngine engine = make_engine(kTarget, 7);
    const std::string before = snapshot_of(engine);
    check_settings_reader(data, size, before);
    BinaryReader in(data, size);
    try {
        engine.load(in);
    } catch (const std::runtime_error& e) {
        check(std::strncmp(e.what(), "MorvalenEngine::load \xE2\x80\x94 ", 24) == 0,
              "load error message does not start with \"MorvalenEngine::load \xE2\x80\x94 \"");
        check(snapshot_of(engine) == before, "a failed load changed the engine");
        return 0;
    }
    // The last bytes of the input pick the query parameters and one query text.
    const std::size_t tail = std::min<std::size_t>(size, 50);
    InputCursor params(data + size - tail, tail);
    exercise_loaded(engine, params);
    return 0;
}
