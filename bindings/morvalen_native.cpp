// The native half of the morvalen package: converts NumPy arrays and Python sequences to
// spans, releases the interpreter lock and forwards to BatchEngine. Argument checks that
// need Python objects (shapes, dtypes, counts) live in morvalen/__init__.py; everything
// else is checked by the core (core/engine/checks). Modality, EdgeType and NodeData are
// morvalen_py's own types.
//
//   conversions   texts, rows and the neighbour policy from Python values
//   fuse          the fusion of given rankings, for results merged outside one engine
//   Engine        BatchEngine's calls, each releasing the interpreter lock while it runs
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <exception>
#include <stdexcept>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <typeinfo>
#include <utility>
#include <vector>

#include "core/base/file_error.h"
#include "core/engine/batch_engine.h"
#include "core/engine/checks.h"
#include "core/engine/snapshot_file.h"

namespace py = pybind11;
using morvalen::Analysis;
using morvalen::BatchEngine;
using morvalen::ChunkBatch;
using morvalen::EdgeType;
using morvalen::FusionWeights;
using morvalen::Modality;
using morvalen::NeighbourPolicy;
using morvalen::Traversal;
using morvalen::NodeData;

namespace {

using FloatRows = py::array_t<float, py::array::c_style>;
using IdArray = py::array_t<std::uint32_t, py::array::c_style>;
using ByteArray = py::array_t<std::uint8_t, py::array::c_style>;

// A list of Python strings held as UTF-8 copies, with views for the core.
struct Texts {
    // Each string is copied out of the caller's vector, so the views stay valid after that vector
    // is gone. Some callers pass a plain vector, which becomes a temporary optional that ends with
    // the constructor call.
    std::vector<std::string> owned;
    // Every view points into owned, so owned must not change once the constructor has run. A
    // copied Texts would hold views into the strings of its source, which is why the bindings
    // build one in place and keep it as a local for the whole call.
    std::vector<std::string_view> views;

    explicit Texts(const std::optional<std::vector<std::string>>& texts) {
        // None and an empty list end the same way, with both vectors empty, so this type alone
        // cannot tell them apart.
        if (!texts) return;
        owned = *texts;
        // The views are taken only after owned is complete. Taking them while owned was still
        // growing would leave them dangling, because a reallocation moves the strings.
        views.assign(owned.begin(), owned.end());
    }
};

// Views the array's own buffer without copying, so the array must outlive the span. The c_style
// flag makes the buffer contiguous and row after row. The shape is lost: a 2 x 3 array becomes a
// span of 6 floats, and the receiver has to know the row length. None gives an empty span.
std::span<const float> rows_of(const std::optional<FloatRows>& a) {
    if (!a) return {};
    return {a->data(), static_cast<std::size_t>(a->size())};
}

// The rows of an add or replace call as a ChunkBatch, with the texts it views.
struct OwnedBatch {
    Texts texts;
    Texts metadata;
    // Filled from the two members above, which therefore have to live as long as the batch is in
    // use.
    ChunkBatch batch;

    OwnedBatch(std::uint64_t count, const std::optional<FloatRows>& vectors,
               const std::optional<std::vector<std::string>>& texts_in,
               const std::optional<std::vector<std::string>>& metadata_in,
               const std::vector<Modality>& modalities)
        : texts(texts_in), metadata(metadata_in) {
        // The row count is passed on its own because vectors, texts and metadata may each be None,
        // and then no column is left to derive it from.
        batch.count = count;
        // Unlike the texts, the vectors are not duplicated here: rows_of hands over a span on the
        // NumPy buffer, which the binding's argument keeps alive until the call returns.
        batch.vectors = rows_of(vectors);
        batch.texts = texts.views;
        batch.metadata = metadata.views;
        batch.modalities = modalities;
    }
    // A copy's batch would still refer to the texts of the original. Deleting the copy operations
    // also suppresses the implicit moves, so an OwnedBatch stays where it was built.
    OwnedBatch(const OwnedBatch&) = delete;
    OwnedBatch& operator=(const OwnedBatch&) = delete;
};

// The match is exact and case-sensitive. The accepted words are the ones policy_name returns, so a
// value read from the graph property can be passed back; a new policy has to be added to both
// functions.
NeighbourPolicy policy_of(const std::string& graph) {
    if (graph == "closest") return NeighbourPolicy::kClosest;
    if (graph == "diverse") return NeighbourPolicy::kDiverse;
    throw py::value_error("graph must be \"closest\" or \"diverse\", got \"" + graph + "\"");
}

// Any value other than kDiverse reads as "closest", so a third policy would be misreported until
// it is given its own word here.
const char* policy_name(NeighbourPolicy p) { return p == NeighbourPolicy::kDiverse ? "diverse" : "closest"; }

// Counterpart of traversal_name, under the same rule: both must know the same words, or the
// traversal property would return one that set_traversal refuses.
Traversal traversal_of(const std::string& traversal) {
    if (traversal == "float") return Traversal::kFloat;
    if (traversal == "sq8") return Traversal::kScalarCodes;
    throw py::value_error("traversal must be \"float\" or \"sq8\", got \"" + traversal + "\"");
}

const char* traversal_name(Traversal t) { return t == Traversal::kScalarCodes ? "sq8" : "float"; }

// Used by the constructor and by the free functions analyse and distinct_terms, so all three
// accept the same two words.
Analysis analysis_of(const std::string& analysis) {
    if (analysis == "ascii") return Analysis::kAscii;
    if (analysis == "unicode") return Analysis::kUnicode;
    throw py::value_error("analysis must be \"ascii\" or \"unicode\", got \"" + analysis + "\"");
}

const char* analysis_name(Analysis a) { return a == Analysis::kUnicode ? "unicode" : "ascii"; }

// There is no reverse function for plans: search hands the plan of each query back as a byte, not
// as a word.
morvalen::FilterPlan plan_of(const std::string& plan) {
    if (plan == "auto") return morvalen::FilterPlan::kAuto;
    if (plan == "graph") return morvalen::FilterPlan::kGraph;
    if (plan == "scan") return morvalen::FilterPlan::kScan;
    throw py::value_error("plan must be \"auto\", \"graph\" or \"scan\", got \"" + plan + "\"");
}

// A filtered call's arguments: the allowed ids as a little-endian bitmap of 64-bit words
// over ids below universe (None: every id), the modalities (empty: any) and the plan.
using WordArray = py::array_t<std::uint64_t, py::array::c_style>;
// Runs before the interpreter lock is released. The words and modalities belong to the binding's
// arguments, which live until the binding returns and so outlast the filter built from them. With
// words None, f.ids keeps its default and universe is not looked at.
morvalen::ChunkFilter filter_of(const std::optional<WordArray>& words, std::uint64_t universe,
                                const std::vector<Modality>& modalities, const std::string& plan) {
    morvalen::ChunkFilter f;
    if (words) {
        // Each word holds 64 ids. A universe of 100 needs two words: one word gives 64 < 100 and
        // is refused, two give 128 and pass. Spare words are accepted. Without this test,
        // from_words would be given a universe larger than its bitmap.
        if (static_cast<std::uint64_t>(words->size()) * 64 < universe) {
            throw py::value_error("filter bitmap holds fewer bits than its universe");
        }
        f.ids = morvalen::IdFilter::from_words({words->data(), static_cast<std::size_t>(words->size())}, universe);
    }
    f.modalities = modalities;
    f.plan = plan_of(plan);
    return f;
}

// Borrows the array's buffer, like rows_of. It reads only a pointer and a size and touches no
// reference count, so the bindings can call it after they have released the interpreter lock.
std::span<const std::uint32_t> ids_of(const IdArray& ids) {
    return {ids.data(), static_cast<std::size_t>(ids.size())};
}

template <typename T>
py::array_t<T> array_of(const std::vector<T>& values) {
    // With no base object given, pybind11 copies the data into a new array, so passing a local
    // vector is fine. It creates a Python object, so the interpreter lock must be held.
    return py::array_t<T>(static_cast<py::ssize_t>(values.size()), values.data());
}

// A C++ class name: a capital letter, then letters, digits or underscores.
bool is_class_name(std::string_view s) {
    // The empty test has to come first, since s[0] is read right after it. The comparisons use
    // plain ASCII ranges, so the result does not depend on the locale.
    if (s.empty() || s[0] < 'A' || s[0] > 'Z') return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// The shared core's messages name C++ classes ("MorvalenEngine::load — ...",
// "HNSWIndex: M must be >= 2"), which morvalen_py shows as they are. This module drops the
// class: "load — ...", "M must be >= 2". Empty when the message names no class.
std::string plain_message(std::string_view m) {
    // In "MorvalenEngine::load" the first "::" is at 14 and the text before it is a class name, so
    // the result starts at 16 with "load". If a "::" only turns up later in the message, the text
    // before it normally holds a space or colon, fails is_class_name, and the next test gets its
    // turn.
    if (const auto colons = m.find("::"); colons != std::string_view::npos && is_class_name(m.substr(0, colons))) {
        return std::string(m.substr(colons + 2));
    }
    // In "HNSWIndex: M must be >= 2" the colon is at 9, so the result starts at 11 with "M must be
    // >= 2". A message such as "k: too large" keeps its prefix, because a lower-case start is not
    // a class name.
    if (const auto colon = m.find(": "); colon != std::string_view::npos && is_class_name(m.substr(0, colon))) {
        return std::string(m.substr(colon + 2));
    }
    return {};
}

// Raises the Python exception pybind11 would raise for e, with the class-free message;
// returns false (nothing raised) when e's message names no class.
template <typename E>
bool raise_plain(const std::exception& e, PyObject* type) {
    // typeid gives the dynamic type, so subclasses do not match. That matters for py::value_error,
    // thrown by the parsers above: it derives from std::runtime_error and would otherwise come out
    // as a RuntimeError whenever its text looked like a class message.
    if (typeid(e) != typeid(E)) return false;
    const std::string plain = plain_message(e.what());
    if (plain.empty()) return false;
    PyErr_SetString(type, plain.c_str());
    return true;
}

// File errors become the OSError subclass of their errno (FileNotFoundError, ...), damaged
// snapshots morvalen.SnapshotError, ids of deleted chunks morvalen.DeletedChunkError (all
// from morvalen._errors); other core errors
// take pybind11's usual Python types with the class-free message. Local to this module, so
// morvalen_py's messages stay as they are.
void translate_core_errors(std::exception_ptr p) {
    // A translator either sets a Python error and returns, or lets the exception escape to the
    // next translator. The first matching handler wins, so the core's own types stand ahead of
    // std::exception. Unwinding has already destroyed the binding's gil_scoped_release by now, so
    // the interpreter lock is held for the Python calls below.
    try {
        std::rethrow_exception(p);
    } catch (const morvalen::FileError& e) {
        const py::object error = py::module_::import("morvalen._errors")
                                     .attr("file_error")(e.error_code(), e.what(), e.path());
        // The type is read from the object that file_error returned, since the subclass depends on
        // the error code. PyErr_SetObject takes its own references, so error can be released at
        // the end of this block.
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    } catch (const morvalen::ChunkDeleted& e) {
        const py::object type = py::module_::import("morvalen._errors").attr("DeletedChunkError");
        // The message is passed on whole here, without the trimming of plain_message.
        PyErr_SetString(type.ptr(), e.what());
    } catch (const morvalen::SnapshotDamaged& e) {
        const py::object type = py::module_::import("morvalen._errors").attr("SnapshotError");
        PyErr_SetString(type.ptr(), e.what());
    } catch (const std::exception& e) {
        // Exact types only: a subclass keeps whatever translation it has.
        if (raise_plain<std::invalid_argument>(e, PyExc_ValueError) ||
            raise_plain<std::length_error>(e, PyExc_ValueError) ||
            raise_plain<std::out_of_range>(e, PyExc_IndexError) ||
            raise_plain<std::overflow_error>(e, PyExc_OverflowError) ||
            raise_plain<std::runtime_error>(e, PyExc_RuntimeError)) {
            return;
        }
        // A bare throw keeps the original object and its dynamic type, so the next translator can
        // still recognise a subclass. Throwing e by name would slice it to std::exception.
        throw;
    }
}

}  // namespace

// With this tag, importing the module into a subinterpreter is refused.
PYBIND11_MODULE(_native, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Native core of the morvalen package: batch calls over the shared C++ engine.";
    // Registers Modality, EdgeType and NodeData once, in morvalen_py, for both modules.
    py::module_::import("morvalen_py");
    // pybind11 tries a module's local translators before the global ones, so whatever
    // translate_core_errors rethrows still reaches the built-in mapping.
    py::register_local_exception_translator(translate_core_errors);

    m.def(
        "fuse",
        [](const IdArray& vector_ids, const IdArray& keyword_ids, const IdArray& neighbours,
           std::uint64_t top_k, std::tuple<float, float, float> weights, float rrf_k) {
            const FusionWeights w{std::get<0>(weights), std::get<1>(weights), std::get<2>(weights), rrf_k};
            // No engine call follows in this function, so the weights are checked here, before any
            // of the arrays is read.
            morvalen::checks::require_weights(w);
            auto hits_of = [](const IdArray& ids) {
                std::vector<morvalen::ScoredHit> hits;
                hits.reserve(static_cast<std::size_t>(ids.size()));
                // Only the ids and their order come in, so every hit gets the score 0.0f and its
                // rank is its position: [7, 3] becomes (7, 0), (3, 0).
                for (py::ssize_t i = 0; i < ids.size(); ++i) hits.emplace_back(ids.data()[i], 0.0f);
                return hits;
            };
            const auto v = hits_of(vector_ids);
            const auto k = hits_of(keyword_ids);
            const std::vector<std::uint32_t> seeds = morvalen::fusion_seeds(v, k);
            // Neighbours: ascending, distinct, without the seeds.
            std::vector<std::uint32_t> nb(neighbours.data(), neighbours.data() + neighbours.size());
            std::sort(nb.begin(), nb.end());
            // unique removes only adjacent repeats, hence the sort before it. Repeats must go
            // because set_difference works on multisets: an id listed twice and absent from seeds
            // would be kept twice.
            nb.erase(std::unique(nb.begin(), nb.end()), nb.end());
            std::vector<std::uint32_t> extra;
            // Both inputs must be ascending, so this step also relies on the order in which
            // fusion_seeds returns its ids. Neighbours [9, 4, 9, 2] have become [2, 4, 9] by now;
            // with seeds [4, 7], extra is [2, 9].
            std::set_difference(nb.begin(), nb.end(), seeds.begin(), seeds.end(), std::back_inserter(extra));
            // With a graph weight of exactly zero the neighbours are left out altogether, so they
            // cannot enter the result as hits that carry no weight.
            if (w.graph == 0.0f) extra.clear();
            return morvalen::fuse_ranked(v, k, seeds, extra, top_k, w);
        },
        py::arg("vector_ids"), py::arg("keyword_ids"), py::arg("neighbours"), py::arg("top_k"),
        py::arg("weights"), py::arg("rrf_k"));

    m.def(
        "analyse",
        [](const std::vector<std::string>& texts, const std::string& analysis) {
            // Resolved first, so an unknown name fails before any text is analysed.
            const Analysis rule = analysis_of(analysis);
            // Sized up front so that terms[i] belongs to texts[i], also when a text yields no
            // terms.
            std::vector<std::vector<std::string>> terms(texts.size());
            {
                py::gil_scoped_release release;
                // The texts are already C++ copies made by the argument conversion, so the loop
                // touches no Python object while the lock is released. It runs on the calling
                // thread alone.
                for (std::size_t i = 0; i < texts.size(); ++i) terms[i] = morvalen::analyse(texts[i], rule);
            }
            return terms;
        },
        py::arg("texts"), py::arg("analysis"));

    m.def(
        "distinct_terms",
        [](const std::vector<std::string>& texts, const std::string& analysis) {
            const Analysis rule = analysis_of(analysis);
            const Texts t(texts);
            std::vector<std::string> terms;
            {
                py::gil_scoped_release release;
                // All texts go in together and one list comes back, unlike analyse, which returns
                // a list per text.
                terms = morvalen::distinct_terms(t.views, rule);
            }
            return terms;
        },
        py::arg("texts"), py::arg("analysis"));

    py::class_<BatchEngine>(m, "Engine")
        .def(py::init([](std::uint64_t dim, std::uint64_t M, std::uint64_t ef_construction,
                         const std::string& graph, bool parallel_build, std::size_t threads,
                         const std::string& analysis) {
                 // policy_of and analysis_of run while the arguments are evaluated, so a wrong
                 // name raises before an engine is built.
                 return std::make_unique<BatchEngine>(dim, M, ef_construction, policy_of(graph),
                                                      parallel_build, threads, analysis_of(analysis));
             }),
             py::arg("dim"), py::arg("M"), py::arg("ef_construction"), py::arg("graph"),
             py::arg("parallel_build"), py::arg("threads"), py::arg("analysis"))
        .def(
            "add",
            [](BatchEngine& e, std::uint64_t count, const std::optional<FloatRows>& vectors,
               const std::optional<std::vector<std::string>>& texts,
               const std::optional<std::vector<std::string>>& metadata,
               const std::vector<Modality>& modalities) {
                const OwnedBatch rows(count, vectors, texts, metadata, modalities);
                py::gil_scoped_release release;
                // The returned value is a C++ one. pybind11 converts it after the lambda has
                // ended, when the destructor of release has taken the lock back.
                return e.add(rows.batch);
            },
            py::arg("count"), py::arg("vectors"), py::arg("texts"), py::arg("metadata"),
            py::arg("modalities"))
        .def(
            "delete",
            [](BatchEngine& e, const IdArray& ids, const std::optional<IdArray>& graph_ids) {
                std::optional<std::vector<std::uint32_t>> named;
                // The ids are copied because remove takes a pointer to a vector. None ends up as a
                // null pointer and an empty array as a pointer to an empty vector, so the core can
                // tell the two cases apart.
                if (graph_ids) named.emplace(graph_ids->data(), graph_ids->data() + graph_ids->size());
                py::gil_scoped_release release;
                e.remove(ids_of(ids), named ? &*named : nullptr);
            },
            py::arg("ids"), py::arg("graph_ids") = py::none())
        .def(
            "replace",
            [](BatchEngine& e, const IdArray& ids, const std::optional<FloatRows>& vectors,
               const std::optional<std::vector<std::string>>& texts,
               const std::optional<std::vector<std::string>>& metadata,
               const std::vector<Modality>& modalities, bool keep_edges) {
                // The row count is the number of ids, whatever the lengths of the other columns.
                const OwnedBatch rows(static_cast<std::uint64_t>(ids.size()), vectors, texts, metadata, modalities);
                py::gil_scoped_release release;
                return e.replace(ids_of(ids), rows.batch, keep_edges);
            },
            py::arg("ids"), py::arg("vectors"), py::arg("texts"), py::arg("metadata"),
            py::arg("modalities"), py::arg("keep_edges"))
        .def(
            "is_deleted",
            [](const BatchEngine& e, const IdArray& ids) {
                py::array_t<bool> out(ids.size());
                // The engine writes one byte per id into NumPy's bool buffer. If bool were wider,
                // byte i would not be element i, so the build stops instead.
                static_assert(sizeof(bool) == 1);
                e.deleted(ids_of(ids), reinterpret_cast<std::uint8_t*>(out.mutable_data()));
                return out;
            },
            py::arg("ids"))
        .def_property_readonly("deleted_count", &BatchEngine::deleted_count)
        .def(
            "add_edges",
            [](BatchEngine& e, const IdArray& sources, const IdArray& targets, const ByteArray& types,
               bool check_ids) {
                std::vector<EdgeType> edge_types(static_cast<std::size_t>(types.size()));
                // The bytes are turned into EdgeType values in a separate vector. The cast does no
                // range check of its own.
                for (std::size_t i = 0; i < edge_types.size(); ++i) edge_types[i] = static_cast<EdgeType>(types.data()[i]);
                const std::span<const std::uint32_t> s(sources.data(), static_cast<std::size_t>(sources.size()));
                const std::span<const std::uint32_t> t(targets.data(), static_cast<std::size_t>(targets.size()));
                py::gil_scoped_release release;
                // The lengths of the three columns are not compared in this binding; each is
                // passed on as it came.
                e.add_edges(s, t, edge_types, check_ids);
            },
            py::arg("sources"), py::arg("targets"), py::arg("edge_types"), py::arg("check_ids"))
        .def(
            "expand",
            [](const BatchEngine& e, const IdArray& seeds) {
                // expand takes its seeds by value, and a NumPy buffer cannot be moved into a
                // vector. One copy is made here and then moved in, so s must not be used after the
                // call.
                std::vector<std::uint32_t> s(seeds.data(), seeds.data() + seeds.size());
                std::vector<std::uint32_t> out;
                {
                    py::gil_scoped_release release;
                    out = e.expand(std::move(s));
                }
                return py::array_t<std::uint32_t>(static_cast<py::ssize_t>(out.size()), out.data());
            },
            py::arg("seeds"))
        .def(
            "search",
            [](const BatchEngine& e, const FloatRows& queries, std::uint64_t k, std::uint64_t ef,
               const std::optional<WordArray>& allowed, std::uint64_t universe,
               const std::vector<Modality>& modalities, const std::string& plan) {
                const morvalen::ChunkFilter filter = filter_of(allowed, universe, modalities, plan);
                const std::size_t m = queries.ndim() == 2 ? static_cast<std::size_t>(queries.shape(0)) : 0;
                // Queries of shape (5, 384) with k = 10 give ids and dist of shape (5, 10) and 5
                // plan bytes. NumPy leaves these arrays uninitialised, so the engine has to write
                // every cell, also for a query with fewer than k hits.
                py::array_t<std::int64_t> ids({m, static_cast<std::size_t>(k)});
                py::array_t<float> dist({m, static_cast<std::size_t>(k)});
                py::array_t<std::uint8_t> plans(static_cast<py::ssize_t>(m));
                // The raw pointers are taken while the lock is still held. The engine then writes
                // straight into the result arrays, with no Python object involved and no copy
                // afterwards.
                std::int64_t* ids_out = ids.mutable_data();
                float* dist_out = dist.mutable_data();
                std::uint8_t* plans_out = plans.mutable_data();
                const std::span<const float> rows = rows_of(queries);
                {
                    py::gil_scoped_release release;
                    e.search(rows, k, ef, ids_out, dist_out, &filter, plans_out);
                }
                return py::make_tuple(ids, dist, plans);
            },
            py::arg("queries"), py::arg("k"), py::arg("ef"), py::arg("allowed") = py::none(),
            py::arg("universe") = 0, py::arg("modalities") = std::vector<Modality>(),
            py::arg("plan") = "auto")
        .def(
            "search_rows",  // search without a filter: the common one-query call, fewest conversions
            [](const BatchEngine& e, const FloatRows& queries, std::uint64_t k, std::uint64_t ef) {
                const std::size_t m = queries.ndim() == 2 ? static_cast<std::size_t>(queries.shape(0)) : 0;
                py::array_t<std::int64_t> ids({m, static_cast<std::size_t>(k)});
                py::array_t<float> dist({m, static_cast<std::size_t>(k)});
                std::int64_t* ids_out = ids.mutable_data();
                float* dist_out = dist.mutable_data();
                const std::span<const float> rows = rows_of(queries);
                {
                    py::gil_scoped_release release;
                    // Leaves out the filter and the plan output, so no ChunkFilter is built and
                    // the result is a pair, where search returns three arrays.
                    e.search(rows, k, ef, ids_out, dist_out);
                }
                return py::make_tuple(ids, dist);
            },
            py::arg("queries"), py::arg("k"), py::arg("ef"))
        .def(
            "text_stats",
            [](const BatchEngine& e, const std::vector<std::string>& texts) {
                const Texts t(texts);
                std::vector<morvalen::CorpusStats> stats;
                {
                    py::gil_scoped_release release;
                    stats = e.text_stats(t.views);
                }
                py::list out;
                // The field order is the one search_text expects in its stats argument, so these
                // tuples can be passed back to it unchanged. Changing the order here means
                // changing it there too.
                for (const auto& s : stats) out.append(py::make_tuple(s.doc_count, s.total_length, s.terms, s.df));
                return out;
            },
            py::arg("texts"))
        .def(
            "term_stats",
            [](const BatchEngine& e, const std::vector<std::string>& terms) {
                morvalen::CorpusStats stats;
                {
                    py::gil_scoped_release release;
                    stats = e.term_stats(terms);
                }
                // The terms are left out of the result because the caller passed them in.
                return py::make_tuple(stats.doc_count, stats.total_length, array_of(stats.df));
            },
            py::arg("terms"))
        .def("keyword_vocabulary",
             [](const BatchEngine& e) {
                 morvalen::CorpusStats stats;
                 {
                     py::gil_scoped_release release;
                     stats = e.keyword_vocabulary();
                 }
                 // The terms are returned as well, since here the caller has no list of its own to
                 // match the counts against.
                 return py::make_tuple(stats.doc_count, stats.total_length, stats.terms, array_of(stats.df));
             })
        .def(
            "search_text",
            [](const BatchEngine& e, const std::vector<std::string>& texts, std::uint64_t k,
               const std::optional<std::vector<std::tuple<std::uint64_t, std::uint64_t, std::vector<std::string>,
                                                          std::vector<std::uint64_t>>>>& given,
               const std::optional<WordArray>& allowed, std::uint64_t universe,
               const std::vector<Modality>& modalities) {
                // This binding has no plan argument, so the plan is fixed to "auto".
                const morvalen::ChunkFilter filter = filter_of(allowed, universe, modalities, "auto");
                const Texts t(texts);
                std::optional<std::vector<morvalen::CorpusStats>> stats;
                if (given) {
                    // Makes stats present even when the given list is empty, so the engine
                    // receives a pointer to an empty vector and not the null pointer that stands
                    // for None.
                    stats.emplace();
                    // The braces fill CorpusStats by position. The first two values are both
                    // 64-bit integers, so swapping them would still compile.
                    for (const auto& [n, total, terms, df] : *given) stats->push_back({n, total, terms, df});
                }
                py::array_t<std::int64_t> ids({t.views.size(), static_cast<std::size_t>(k)});
                py::array_t<float> scores({t.views.size(), static_cast<std::size_t>(k)});
                std::int64_t* ids_out = ids.mutable_data();
                float* scores_out = scores.mutable_data();
                {
                    py::gil_scoped_release release;
                    e.search_text(t.views, k, ids_out, scores_out, stats ? &*stats : nullptr, &filter);
                }
                return py::make_tuple(ids, scores);
            },
            py::arg("texts"), py::arg("k"), py::arg("stats"), py::arg("allowed") = py::none(),
            py::arg("universe") = 0, py::arg("modalities") = std::vector<Modality>())
        .def(
            "query",
            [](const BatchEngine& e, const std::optional<FloatRows>& queries,
               const std::optional<std::vector<std::string>>& texts, std::uint64_t m,
               std::uint64_t top_k, std::uint64_t ef, std::tuple<float, float, float> weights,
               float rrf_k, const std::optional<WordArray>& allowed, std::uint64_t universe,
               const std::vector<Modality>& modalities, const std::string& plan) {
                const morvalen::ChunkFilter filter = filter_of(allowed, universe, modalities, plan);
                const Texts t(texts);
                const std::span<const float> rows = rows_of(queries);
                // Filled by position: the three weights in tuple order, then rrf_k. fuse builds
                // its weights the same way, and the two must stay in step.
                const FusionWeights w{std::get<0>(weights), std::get<1>(weights), std::get<2>(weights), rrf_k};
                std::vector<std::vector<morvalen::ScoredHit>> hits;
                {
                    py::gil_scoped_release release;
                    // The number of queries m is passed explicitly because queries or texts may be
                    // None, which leaves an empty span or no views to count.
                    hits = e.query(rows, t.views, m, top_k, ef, w, &filter);
                }
                return hits;
            },
            py::arg("queries"), py::arg("texts"), py::arg("m"), py::arg("top_k"), py::arg("ef"),
            py::arg("weights"), py::arg("rrf_k"), py::arg("allowed") = py::none(), py::arg("universe") = 0,
            py::arg("modalities") = std::vector<Modality>(), py::arg("plan") = "auto")
        .def("node", &BatchEngine::node, py::arg("global_id"))
        .def(
            "save",
            [](const BatchEngine& e, const std::string& path) {
                py::gil_scoped_release release;
                e.save(path);
            },
            py::arg("path"))
        .def(
            "load",
            [](BatchEngine& e, const std::string& path) {
                py::gil_scoped_release release;
                return e.load(path);
            },
            py::arg("path"))
        .def("set_graph", [](BatchEngine& e, const std::string& graph) { e.set_policy(policy_of(graph)); },
             py::arg("graph"))
        .def("set_parallel_build", &BatchEngine::set_parallel_build, py::arg("parallel_build"))
        .def(
            "set_traversal",
            [](BatchEngine& e, const std::string& traversal) {
                // The name is resolved before the engine is touched, so an unknown one leaves the
                // current traversal in place.
                const Traversal t = traversal_of(traversal);
                py::gil_scoped_release release;
                e.set_traversal(t);
            },
            py::arg("traversal"))
        .def(
            "text",
            [](const BatchEngine& e, const IdArray& ids) {
                std::vector<std::optional<std::string>> texts;
                {
                    py::gil_scoped_release release;
                    texts = e.texts(ids_of(ids));
                }
                // The list starts with empty slots, so each pass of the loop has to fill its own,
                // the None case included.
                py::list out(texts.size());
                for (std::size_t i = 0; i < texts.size(); ++i) {
                    if (!texts[i]) {
                        // None marks an id for which the engine returned no text, as distinct from
                        // an empty string.
                        out[i] = py::none();
                        continue;
                    }
                    // Texts came in as str; "replace" only matters for a crafted file.
                    PyObject* s = PyUnicode_DecodeUTF8(texts[i]->data(), static_cast<py::ssize_t>(texts[i]->size()), "replace");
                    // A null result means that Python has already set an error. error_already_set
                    // picks it up and carries it through the unwinding.
                    if (s == nullptr) throw py::error_already_set();
                    // The decoder returned a new reference. Stealing it hands over ownership;
                    // borrowing it would add a second reference and leak the string.
                    out[i] = py::reinterpret_steal<py::str>(s);
                }
                return out;
            },
            py::arg("ids"))
        .def(
            "vectors",
            [](const BatchEngine& e, const IdArray& ids) {
                const auto id_span = ids_of(ids);
                // One row of dim() floats per id, in an array that starts uninitialised and that
                // the engine fills in place.
                py::array_t<float> out({id_span.size(), static_cast<std::size_t>(e.dim())});
                float* rows = out.mutable_data();
                {
                    py::gil_scoped_release release;
                    e.vectors(id_span, rows);
                }
                return out;
            },
            py::arg("ids"))
        .def(
            "edges",
            [](const BatchEngine& e, const IdArray& ids) {
                morvalen::EdgeColumns columns;
                {
                    py::gil_scoped_release release;
                    columns = e.edges(ids_of(ids));
                }
                // Built once the lock is back. array_of takes each array's dtype from the element
                // type of its vector.
                return py::make_tuple(array_of(columns.sources), array_of(columns.targets), array_of(columns.types));
            },
            py::arg("ids"))
        .def(
            "edge_targets",
            [](const BatchEngine& e, const IdArray& sources) {
                morvalen::EdgeTargets out;
                {
                    py::gil_scoped_release release;
                    out = e.edge_targets(ids_of(sources));
                }
                return py::make_tuple(array_of(out.offsets), array_of(out.targets));
            },
            py::arg("sources"))
        .def(
            "metadata",
            [](const BatchEngine& e, const IdArray& ids) {
                // Plain strings, not optionals as in text, so the loop below has no None case.
                std::vector<std::string> values;
                {
                    py::gil_scoped_release release;
                    values = e.metadata(ids_of(ids));
                }
                py::list out(values.size());
                for (std::size_t i = 0; i < values.size(); ++i) {
                    PyObject* s = PyUnicode_DecodeUTF8(values[i].data(), static_cast<py::ssize_t>(values[i].size()), "replace");
                    if (s == nullptr) throw py::error_already_set();
                    out[i] = py::reinterpret_steal<py::str>(s);
                }
                return out;
            },
            py::arg("ids"))
        .def("modalities", [](const BatchEngine& e) {
            std::vector<std::uint8_t> codes;
            {
                py::gil_scoped_release release;
                codes = e.modalities();
            }
            return array_of(codes);
        })
        .def(
            "expand_types",
            [](const BatchEngine& e, const IdArray& seeds, const ByteArray& types) {
                // Starts with no type set. An empty types array therefore passes a filter that
                // selects nothing, which is not the same as expand, where no filter is passed.
                morvalen::EdgeTypeFilter follow{};
                // The byte itself is the index, and repeats have no further effect: [2, 2, 0] sets
                // entries 0 and 2.
                for (py::ssize_t i = 0; i < types.size(); ++i) follow[types.data()[i]] = true;
                std::vector<std::uint32_t> s(seeds.data(), seeds.data() + seeds.size());
                std::vector<std::uint32_t> out;
                {
                    py::gil_scoped_release release;
                    out = e.expand(std::move(s), &follow);
                }
                return array_of(out);
            },
            py::arg("seeds"), py::arg("edge_types"))
        .def_property_readonly("size", &BatchEngine::size)
        .def_property_readonly("dim", &BatchEngine::dim)
        .def_property_readonly("edge_count", &BatchEngine::edge_count)
        .def_property_readonly("M", &BatchEngine::hnsw_M)
        .def_property_readonly("ef_construction", &BatchEngine::ef_construction)
        .def_property_readonly("graph", [](const BatchEngine& e) { return policy_name(e.policy()); })
        .def_property_readonly("parallel_build", &BatchEngine::parallel_build)
        .def_property_readonly("traversal", [](const BatchEngine& e) { return traversal_name(e.traversal()); })
        .def_property_readonly("analysis", [](const BatchEngine& e) { return analysis_name(e.analysis()); })
        .def_property_readonly("threads", &BatchEngine::threads);
}
