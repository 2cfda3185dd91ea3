// Float-vector kernels behind every distance in the core: a portable scalar reference and
// SIMD variants (AVX2+FMA, AVX-512F) compiled for their targets only and picked at run time
// from the CPU's features, so the build itself never assumes more than the baseline ISA.
#pragma once

#include <cstddef>
#include <cstdint>

namespace morvalen::kernels {

// Instruction sets a kernel set can be built for.
enum class Isa { kScalar, kAvx2, kAvx512 };

// The three sums the cosine similarity needs, gathered in one pass.
struct DotNorms {
    float ab = 0.0f;  // sum of a[i] * b[i]
    float aa = 0.0f;  // sum of a[i]^2
    float bb = 0.0f;  // sum of b[i]^2
};

using DotFn = float (*)(const float* a, const float* b, std::size_t n);
using L2SqFn = float (*)(const float* a, const float* b, std::size_t n);
using DotNormsFn = DotNorms (*)(const float* a, const float* b, std::size_t n);
// Sum of codes[i] * weights[i] in 32-bit integers: exact, so every set gives the same value.
// requires: sum of |weights[i]| * 255 below 2^31 (no partial sum can overflow).
using CodeDotFn = std::int32_t (*)(const std::uint8_t* codes, const std::int16_t* weights,
                                   std::size_t n);

// One instruction set's kernels. Every kernel accumulates in 32-bit floats; the summation
// order differs between sets, so results may differ in the last bits, but all sets agree
// exactly whenever every partial sum is exact (small whole numbers, for instance).
// All accept n == 0 (the sums are 0) and unaligned pointers.
struct KernelSet {
    Isa isa;              // what the kernels were compiled for
    const char* name;     // "scalar", "avx2+fma" or "avx512f"
    DotFn dot;            // sum of a[i] * b[i]
    L2SqFn l2_sq;         // sum of (a[i] - b[i])^2
    DotNormsFn dot_norms; // dot, |a|^2 and |b|^2 together
    CodeDotFn code_dot;   // 8-bit codes against 16-bit weights (the AVX-512F set uses AVX2's)
};

// True when the set is compiled into this build and the CPU and OS can run it.
bool isa_supported(Isa isa);

// The set for one instruction set. Throws std::invalid_argument when !isa_supported(isa).
const KernelSet& kernels_for(Isa isa);

// The widest supported set: AVX-512F, else AVX2+FMA, else scalar.
const KernelSet& best_kernels();

}  // namespace morvalen::kernels
