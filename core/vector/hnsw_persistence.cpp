// HNSWIndex, persistence: the snapshot section (save) and its checked reading (load), which
// replaces the index only once the whole section was read and found consistent.
//
//   save                    parameters, vectors, labels, every layer's lists
//   Section                 load's steps: header, vectors, labels, layers, each checked
//   load, take_section      the steps in order, then the index takes what they read
#include "core/vector/hnsw_index.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/vector/hnsw_index_detail.h"

namespace morvalen {

using namespace hnsw_detail;

namespace {

// Marks a layer-0 link whose distance is not stored (lists read from a section).
constexpr float kUnknownDistance = std::numeric_limits<float>::quiet_NaN();

// The largest level_mult any M >= 2 gives; larger values could only come from damage.
double largest_level_mult() { return 1.0 / std::log(2.0); }

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

}  // namespace

// ---------------------------------------------------------------- save

// save writes every layer in full (an empty list for each element a layer does not hold).
void HNSWIndex::save(BinaryWriter& out) const {
    out.write_u64(dim_);
    out.write_u64(M_);
    out.write_u64(max_M_);
    out.write_u64(max_M0_);
    out.write_u64(ef_construction_);
    out.write_f64(level_mult_);
    out.write_i32(max_level_);
    out.write_u32(entry_point_);
    out.write_u64(element_count_);
    out.write_f32_array(vectors_.data(), element_count_ * dim_);
    out.write_u64(labels_.size());
    out.write_u32_array(labels_.data(), labels_.size());
    const std::int32_t layers = max_level_ + 1;
    out.write_u64(static_cast<std::uint64_t>(layers));
    for (std::int32_t l = 0; l < layers; ++l) {
        out.write_u64(element_count_);
        for (std::uint64_t i = 0; i < element_count_; ++i) {
            const auto list = l == 0 ? list0(static_cast<std::uint32_t>(i))
                                     : upper_list(l, static_cast<std::uint32_t>(i));
            out.write_u64(list.size());
            out.write_u32_array(list.data(), list.size());
        }
    }
}

// ---------------------------------------------------------------- load

// A section as load reads it, in the index's own representation. Each step reads its part
// and checks it before the next reads on; nothing is allocated for a count before the
// bytes the count promises are known to be there.
struct HNSWIndex::Section {
    std::uint64_t dim = 0;
    std::uint64_t M = 0;
    std::uint64_t max_M = 0;
    std::uint64_t max_M0 = 0;
    std::uint64_t ef_construction = 0;
    double level_mult = 0.0;
    std::int32_t max_level = -1;
    std::uint32_t entry_point = 0;
    std::uint64_t n = 0;  // element count
    Vectors vectors;
    std::vector<std::uint32_t> labels;
    std::vector<std::uint32_t> links0;
    std::vector<float> dists0;  // no distances are saved: every one is unknown
    std::vector<std::uint64_t> links0_offset;
    std::vector<std::uint32_t> upper_slot;
    std::vector<std::vector<std::vector<std::uint32_t>>> upper_links;
    std::vector<std::uint8_t> seen;  // ids of the list being checked
    std::vector<std::uint32_t> list;  // an upper list being read

    void read_header(BinaryReader& in);
    void read_vectors(BinaryReader& in);
    void read_labels(BinaryReader& in);
    void read_layers(BinaryReader& in);
    void read_layer0_list(BinaryReader& in, std::uint64_t element, std::uint64_t count);
    void read_upper_list(BinaryReader& in, std::uint64_t layer, std::uint64_t element,
                         std::uint64_t count);
    void check_ids(std::uint64_t layer, std::uint64_t element, const std::uint32_t* ids,
                   std::uint64_t count);
};

void HNSWIndex::Section::read_header(BinaryReader& in) {
    dim = in.read_u64("HNSW header");
    M = in.read_u64("HNSW header");
    max_M = in.read_u64("HNSW header");
    max_M0 = in.read_u64("HNSW header");
    ef_construction = in.read_u64("HNSW header");
    level_mult = in.read_f64("HNSW header");
    max_level = in.read_i32("HNSW header");
    entry_point = in.read_u32("HNSW header");
    n = in.read_u64("HNSW header");

    if (!(level_mult >= 0.0 && level_mult <= largest_level_mult())) {
        fail("HNSW level multiplier is not a number in [0, 1/ln 2]");
    }
    if (max_level < -1) fail("HNSW top layer is below -1");
    if (n == 0 && max_level != -1) {
        fail("HNSW section has no elements but top layer " + str(static_cast<std::uint64_t>(max_level)));
    }
    if (n > 0 && max_level == -1) fail("HNSW section has " + str(n) + " elements but no layers");
    if (n > kMaxElements) fail("HNSW element count " + str(n) + " exceeds " + str(kMaxElements));
    if ((n > 0 && entry_point >= n) || (n == 0 && entry_point != 0)) {
        fail("HNSW entry point " + str(entry_point) + " is out of range for " + str(n) + " elements");
    }
}

void HNSWIndex::Section::read_vectors(BinaryReader& in) {
    // n * dim floats must fit in what remains (checked without forming the product).
    if (dim != 0 && n > in.remaining() / sizeof(float) / dim) BinaryReader::fail_truncated("HNSW vectors");
    vectors.resize(n * dim);
    in.read_f32_array(vectors.data(), vectors.size(), "HNSW vectors");
}

void HNSWIndex::Section::read_labels(BinaryReader& in) {
    const std::uint64_t label_count = in.read_count(sizeof(std::uint32_t), "HNSW label count");
    if (label_count != n) {
        fail("HNSW label count " + str(label_count) + " does not match element count " + str(n));
    }
    labels.resize(n);
    in.read_u32_array(labels.data(), labels.size(), "HNSW labels");
}

void HNSWIndex::Section::read_layers(BinaryReader& in) {
    // A layer record holds its list count and n list counts of 8 bytes each.
    const std::uint64_t layers = in.read_count(8 + 8 * n, "HNSW layer count");
    if (layers != static_cast<std::uint64_t>(max_level + 1)) {
        fail("HNSW layer count " + str(layers) + " does not match the " +
             str(static_cast<std::uint64_t>(max_level + 1)) + " layers of its top layer");
    }
    upper_slot.assign(n, kNoSlot);
    seen.assign(n, 0);
    links0_offset.reserve(n);
    for (std::uint64_t l = 0; l < layers; ++l) {
        const std::uint64_t lists = in.read_count(8, "HNSW list count");
        if (lists != n) {
            fail("HNSW layer " + str(l) + " holds " + str(lists) + " lists for " + str(n) + " elements");
        }
        const std::uint64_t budget = l == 0 ? max_M0 : max_M;
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::uint64_t count = in.read_count(sizeof(std::uint32_t), "HNSW neighbour count");
            if (count > budget) {
                fail("HNSW element " + str(i) + " on layer " + str(l) + " lists " + str(count) +
                     " neighbours, over its budget of " + str(budget));
            }
            if (l == 0) {
                read_layer0_list(in, i, count);
            } else if (count > 0) {
                read_upper_list(in, l, i, count);
            }
        }
    }
}

// Element's record of exactly count ids, appended to the pool.
void HNSWIndex::Section::read_layer0_list(BinaryReader& in, std::uint64_t element,
                                          std::uint64_t count) {
    const std::uint64_t at = links0.size();
    links0_offset.push_back(at);
    links0.resize(at + 2 + count);
    links0[at] = static_cast<std::uint32_t>(count);
    links0[at + 1] = static_cast<std::uint32_t>(count);
    dists0.resize(links0.size(), kUnknownDistance);
    in.read_u32_array(links0.data() + at + 2, count, "HNSW neighbour ids");
    check_ids(0, element, links0.data() + at + 2, count);
}

// Element's non-empty list on layer >= 1, stored in its slot (made on its first list).
void HNSWIndex::Section::read_upper_list(BinaryReader& in, std::uint64_t layer,
                                         std::uint64_t element, std::uint64_t count) {
    list.resize(count);
    in.read_u32_array(list.data(), count, "HNSW neighbour ids");
    check_ids(layer, element, list.data(), count);
    if (upper_slot[element] == kNoSlot) {
        upper_slot[element] = static_cast<std::uint32_t>(upper_links.size());
        upper_links.emplace_back();
    }
    auto& element_lists = upper_links[upper_slot[element]];
    element_lists.resize(layer);
    element_lists[layer - 1] = list;
}

// Ids must name other elements, each at most once per list.
void HNSWIndex::Section::check_ids(std::uint64_t layer, std::uint64_t element,
                                   const std::uint32_t* ids, std::uint64_t count) {
    std::uint64_t j = 0;
    for (; j < count; ++j) {
        const std::uint32_t id = ids[j];
        std::string problem;
        if (id >= n) {
            problem = "neighbour id " + str(id) + " is out of range for " + str(n) + " elements";
        } else if (id == element) {
            problem = "lists itself";
        } else if (seen[id]) {
            problem = "lists neighbour " + str(id) + " twice";
        }
        if (!problem.empty()) {
            fail("HNSW element " + str(element) + " on layer " + str(layer) + ": " + problem);
        }
        seen[id] = 1;
    }
    for (j = 0; j < count; ++j) seen[ids[j]] = 0;
}

void HNSWIndex::load(BinaryReader& in) {
    // Everything is read into a Section and checked; *this changes only once all succeeded.
    Section s;
    s.read_header(in);
    s.read_vectors(in);
    s.read_labels(in);
    s.read_layers(in);
    take_section(s);
    // The codes follow the loaded vectors (and their dimension).
    codes_ = ScalarCodes(dim_);
    sync_codes();
}

// Moves and scalar assignments only, none of which can fail.
void HNSWIndex::take_section(Section& s) {
    dim_ = s.dim;
    M_ = s.M;
    max_M_ = s.max_M;
    max_M0_ = s.max_M0;
    ef_construction_ = s.ef_construction;
    level_mult_ = s.level_mult;
    vectors_ = std::move(s.vectors);
    element_count_ = s.n;
    labels_ = std::move(s.labels);
    max_level_ = s.max_level;
    entry_point_ = s.entry_point;
    links0_ = std::move(s.links0);
    dists0_ = std::move(s.dists0);
    links0_offset_ = std::move(s.links0_offset);
    upper_slot_ = std::move(s.upper_slot);
    upper_links_ = std::move(s.upper_links);
    parent_.clear();
    pins_.clear();
}

}  // namespace morvalen
