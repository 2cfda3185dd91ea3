// The distance kernels (dot product, squared L2, dot with both norms, and the integer dot of
// 8-bit codes with 16-bit weights) and the choice among them at run time from the CPU's features.
//
//   scalar reference   portable, four interleaved partial sums
//   AVX2 + FMA         8-lane accumulators, masked tail (x86 only)
//   AVX-512F           16-lane accumulators, masked tail (x86 only)
//   kernel sets        which ISA the CPU runs, and the best set for it
#include "core/simd/distance_kernels.h"

#include <cstdint>
#include <stdexcept>

#if defined(__x86_64__) || defined(__i386__)
#define MORVALEN_HAVE_X86_KERNELS 1
#include <immintrin.h>
#else
#define MORVALEN_HAVE_X86_KERNELS 0
#endif

namespace morvalen::kernels {

namespace {

// ---------------------------------------------------------------- scalar reference
// Four partial sums over interleaved components, combined pairwise at the end.

float dot_scalar(const float* a, const float* b, std::size_t n) {
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 += a[i] * b[i];
        s1 += a[i + 1] * b[i + 1];
        s2 += a[i + 2] * b[i + 2];
        s3 += a[i + 3] * b[i + 3];
    }
    for (; i < n; ++i) s0 += a[i] * b[i];
    return (s0 + s1) + (s2 + s3);
}

float l2_sq_scalar(const float* a, const float* b, std::size_t n) {
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const float d0 = a[i] - b[i], d1 = a[i + 1] - b[i + 1];
        const float d2 = a[i + 2] - b[i + 2], d3 = a[i + 3] - b[i + 3];
        s0 += d0 * d0;
        s1 += d1 * d1;
        s2 += d2 * d2;
        s3 += d3 * d3;
    }
    for (; i < n; ++i) {
        const float d = a[i] - b[i];
        s0 += d * d;
    }
    return (s0 + s1) + (s2 + s3);
}

DotNorms dot_norms_scalar(const float* a, const float* b, std::size_t n) {
    float ab[4] = {}, aa[4] = {}, bb[4] = {};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        for (std::size_t j = 0; j < 4; ++j) {
            ab[j] += a[i + j] * b[i + j];
            aa[j] += a[i + j] * a[i + j];
            bb[j] += b[i + j] * b[i + j];
        }
    }
    for (; i < n; ++i) {
        ab[0] += a[i] * b[i];
        aa[0] += a[i] * a[i];
        bb[0] += b[i] * b[i];
    }
    return DotNorms{(ab[0] + ab[1]) + (ab[2] + ab[3]), (aa[0] + aa[1]) + (aa[2] + aa[3]),
                    (bb[0] + bb[1]) + (bb[2] + bb[3])};
}

std::int32_t code_dot_scalar(const std::uint8_t* codes, const std::int16_t* weights, std::size_t n) {
    std::int32_t s = 0;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<std::int32_t>(codes[i]) * weights[i];
    return s;
}

constexpr KernelSet kScalarSet{Isa::kScalar, "scalar", dot_scalar, l2_sq_scalar, dot_norms_scalar,
                               code_dot_scalar};

#if MORVALEN_HAVE_X86_KERNELS

// ---------------------------------------------------------------- AVX2 + FMA
// Four 8-lane accumulators over blocks of 32, then blocks of 8, then a masked tail.

#define MORVALEN_AVX2 __attribute__((target("avx2,fma")))

// Sliding window of lane masks: 8 - r all-ones words followed by zeros selects r lanes.
alignas(32) constexpr std::int32_t kTailMaskWords[16] = {-1, -1, -1, -1, -1, -1, -1, -1,
                                                         0,  0,  0,  0,  0,  0,  0,  0};

MORVALEN_AVX2 inline __m256i tail_mask_avx2(std::size_t r) {  // requires: r < 8
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kTailMaskWords + 8 - r));
}

MORVALEN_AVX2 inline float hsum_avx2(__m256 v) {
    __m128 x = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    x = _mm_add_ps(x, _mm_movehl_ps(x, x));
    x = _mm_add_ss(x, _mm_shuffle_ps(x, x, 1));
    return _mm_cvtss_f32(x);
}

MORVALEN_AVX2 float dot_avx2(const float* a, const float* b, std::size_t n) {
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
    __m256 s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
        s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), s1);
        s2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16), s2);
        s3 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24), s3);
    }
    for (; i + 8 <= n; i += 8) {
        s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
    }
    if (i < n) {
        const __m256i m = tail_mask_avx2(n - i);
        s1 = _mm256_fmadd_ps(_mm256_maskload_ps(a + i, m), _mm256_maskload_ps(b + i, m), s1);
    }
    return hsum_avx2(_mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)));
}

MORVALEN_AVX2 float l2_sq_avx2(const float* a, const float* b, std::size_t n) {
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
    __m256 s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
        const __m256 d1 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8));
        const __m256 d2 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16));
        const __m256 d3 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24));
        s0 = _mm256_fmadd_ps(d0, d0, s0);
        s1 = _mm256_fmadd_ps(d1, d1, s1);
        s2 = _mm256_fmadd_ps(d2, d2, s2);
        s3 = _mm256_fmadd_ps(d3, d3, s3);
    }
    for (; i + 8 <= n; i += 8) {
        const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
        s0 = _mm256_fmadd_ps(d, d, s0);
    }
    if (i < n) {
        const __m256i m = tail_mask_avx2(n - i);
        const __m256 d = _mm256_sub_ps(_mm256_maskload_ps(a + i, m), _mm256_maskload_ps(b + i, m));
        s1 = _mm256_fmadd_ps(d, d, s1);
    }
    return hsum_avx2(_mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)));
}

MORVALEN_AVX2 DotNorms dot_norms_avx2(const float* a, const float* b, std::size_t n) {
    __m256 ab0 = _mm256_setzero_ps(), ab1 = _mm256_setzero_ps();
    __m256 aa0 = _mm256_setzero_ps(), aa1 = _mm256_setzero_ps();
    __m256 bb0 = _mm256_setzero_ps(), bb1 = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256 x0 = _mm256_loadu_ps(a + i), y0 = _mm256_loadu_ps(b + i);
        const __m256 x1 = _mm256_loadu_ps(a + i + 8), y1 = _mm256_loadu_ps(b + i + 8);
        ab0 = _mm256_fmadd_ps(x0, y0, ab0);
        aa0 = _mm256_fmadd_ps(x0, x0, aa0);
        bb0 = _mm256_fmadd_ps(y0, y0, bb0);
        ab1 = _mm256_fmadd_ps(x1, y1, ab1);
        aa1 = _mm256_fmadd_ps(x1, x1, aa1);
        bb1 = _mm256_fmadd_ps(y1, y1, bb1);
    }
    if (i + 8 <= n) {
        const __m256 x = _mm256_loadu_ps(a + i), y = _mm256_loadu_ps(b + i);
        ab0 = _mm256_fmadd_ps(x, y, ab0);
        aa0 = _mm256_fmadd_ps(x, x, aa0);
        bb0 = _mm256_fmadd_ps(y, y, bb0);
        i += 8;
    }
    if (i < n) {
        const __m256i m = tail_mask_avx2(n - i);
        const __m256 x = _mm256_maskload_ps(a + i, m), y = _mm256_maskload_ps(b + i, m);
        ab1 = _mm256_fmadd_ps(x, y, ab1);
        aa1 = _mm256_fmadd_ps(x, x, aa1);
        bb1 = _mm256_fmadd_ps(y, y, bb1);
    }
    return DotNorms{hsum_avx2(_mm256_add_ps(ab0, ab1)), hsum_avx2(_mm256_add_ps(aa0, aa1)),
                    hsum_avx2(_mm256_add_ps(bb0, bb1))};
}

// Codes widened to 16 bits, multiplied by the weights and summed in pairs (vpmaddwd) into
// two 8-lane 32-bit accumulators over blocks of 32; blocks of 16, then a scalar tail.
MORVALEN_AVX2 inline __m256i code_products_avx2(const std::uint8_t* codes, const std::int16_t* weights) {
    const __m256i c = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(codes)));
    return _mm256_madd_epi16(c, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights)));
}

MORVALEN_AVX2 std::int32_t code_dot_avx2(const std::uint8_t* codes, const std::int16_t* weights,
                                         std::size_t n) {
    __m256i s0 = _mm256_setzero_si256(), s1 = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        s0 = _mm256_add_epi32(s0, code_products_avx2(codes + i, weights + i));
        s1 = _mm256_add_epi32(s1, code_products_avx2(codes + i + 16, weights + i + 16));
    }
    if (i + 16 <= n) {
        s0 = _mm256_add_epi32(s0, code_products_avx2(codes + i, weights + i));
        i += 16;
    }
    const __m256i s = _mm256_add_epi32(s0, s1);
    __m128i x = _mm_add_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
    x = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0x4E));
    x = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0xB1));
    std::int32_t total = _mm_cvtsi128_si32(x);
    for (; i < n; ++i) total += static_cast<std::int32_t>(codes[i]) * weights[i];
    return total;
}

#undef MORVALEN_AVX2

constexpr KernelSet kAvx2Set{Isa::kAvx2, "avx2+fma", dot_avx2, l2_sq_avx2, dot_norms_avx2,
                             code_dot_avx2};

// ---------------------------------------------------------------- AVX-512F
// Four 16-lane accumulators over blocks of 64, then blocks of 16, then a masked tail.

#define MORVALEN_AVX512 __attribute__((target("avx512f")))

// GCC 12's own AVX-512 headers trip -Wuninitialized on their placeholder operands.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

MORVALEN_AVX512 inline __mmask16 tail_mask_avx512(std::size_t r) {  // requires: r < 16
    return static_cast<__mmask16>((1u << r) - 1u);
}

MORVALEN_AVX512 float dot_avx512(const float* a, const float* b, std::size_t n) {
    __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps();
    __m512 s2 = _mm512_setzero_ps(), s3 = _mm512_setzero_ps();
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        s0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), s0);
        s1 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(b + i + 16), s1);
        s2 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 32), _mm512_loadu_ps(b + i + 32), s2);
        s3 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 48), _mm512_loadu_ps(b + i + 48), s3);
    }
    for (; i + 16 <= n; i += 16) {
        s0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), s0);
    }
    if (i < n) {
        const __mmask16 m = tail_mask_avx512(n - i);
        s1 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, a + i), _mm512_maskz_loadu_ps(m, b + i), s1);
    }
    return _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(s0, s1), _mm512_add_ps(s2, s3)));
}

MORVALEN_AVX512 float l2_sq_avx512(const float* a, const float* b, std::size_t n) {
    __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps();
    __m512 s2 = _mm512_setzero_ps(), s3 = _mm512_setzero_ps();
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m512 d0 = _mm512_sub_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i));
        const __m512 d1 = _mm512_sub_ps(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(b + i + 16));
        const __m512 d2 = _mm512_sub_ps(_mm512_loadu_ps(a + i + 32), _mm512_loadu_ps(b + i + 32));
        const __m512 d3 = _mm512_sub_ps(_mm512_loadu_ps(a + i + 48), _mm512_loadu_ps(b + i + 48));
        s0 = _mm512_fmadd_ps(d0, d0, s0);
        s1 = _mm512_fmadd_ps(d1, d1, s1);
        s2 = _mm512_fmadd_ps(d2, d2, s2);
        s3 = _mm512_fmadd_ps(d3, d3, s3);
    }
    for (; i + 16 <= n; i += 16) {
        const __m512 d = _mm512_sub_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i));
        s0 = _mm512_fmadd_ps(d, d, s0);
    }
    if (i < n) {
        const __mmask16 m = tail_mask_avx512(n - i);
        const __m512 d =
            _mm512_sub_ps(_mm512_maskz_loadu_ps(m, a + i), _mm512_maskz_loadu_ps(m, b + i));
        s1 = _mm512_fmadd_ps(d, d, s1);
    }
    return _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(s0, s1), _mm512_add_ps(s2, s3)));
}

MORVALEN_AVX512 DotNorms dot_norms_avx512(const float* a, const float* b, std::size_t n) {
    __m512 ab0 = _mm512_setzero_ps(), ab1 = _mm512_setzero_ps();
    __m512 aa0 = _mm512_setzero_ps(), aa1 = _mm512_setzero_ps();
    __m512 bb0 = _mm512_setzero_ps(), bb1 = _mm512_setzero_ps();
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m512 x0 = _mm512_loadu_ps(a + i), y0 = _mm512_loadu_ps(b + i);
        const __m512 x1 = _mm512_loadu_ps(a + i + 16), y1 = _mm512_loadu_ps(b + i + 16);
        ab0 = _mm512_fmadd_ps(x0, y0, ab0);
        aa0 = _mm512_fmadd_ps(x0, x0, aa0);
        bb0 = _mm512_fmadd_ps(y0, y0, bb0);
        ab1 = _mm512_fmadd_ps(x1, y1, ab1);
        aa1 = _mm512_fmadd_ps(x1, x1, aa1);
        bb1 = _mm512_fmadd_ps(y1, y1, bb1);
    }
    if (i + 16 <= n) {
        const __m512 x = _mm512_loadu_ps(a + i), y = _mm512_loadu_ps(b + i);
        ab0 = _mm512_fmadd_ps(x, y, ab0);
        aa0 = _mm512_fmadd_ps(x, x, aa0);
        bb0 = _mm512_fmadd_ps(y, y, bb0);
        i += 16;
    }
    if (i < n) {
        const __mmask16 m = tail_mask_avx512(n - i);
        const __m512 x = _mm512_maskz_loadu_ps(m, a + i), y = _mm512_maskz_loadu_ps(m, b + i);
        ab1 = _mm512_fmadd_ps(x, y, ab1);
        aa1 = _mm512_fmadd_ps(x, x, aa1);
        bb1 = _mm512_fmadd_ps(y, y, bb1);
    }
    return DotNorms{_mm512_reduce_add_ps(_mm512_add_ps(ab0, ab1)),
                    _mm512_reduce_add_ps(_mm512_add_ps(aa0, aa1)),
                    _mm512_reduce_add_ps(_mm512_add_ps(bb0, bb1))};
}

#pragma GCC diagnostic pop
#undef MORVALEN_AVX512

constexpr KernelSet kAvx512Set{Isa::kAvx512, "avx512f", dot_avx512, l2_sq_avx512, dot_norms_avx512,
                               code_dot_avx2};

#endif  // MORVALEN_HAVE_X86_KERNELS

}  // namespace

bool isa_supported(Isa isa) {
    switch (isa) {
        case Isa::kScalar:
            return true;
#if MORVALEN_HAVE_X86_KERNELS
        // The feature bits also reflect whether the OS saves the wider registers.
        case Isa::kAvx2:
            __builtin_cpu_init();
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
        case Isa::kAvx512:
            __builtin_cpu_init();
            return __builtin_cpu_supports("avx512f");
#endif
        default:
            return false;
    }
}

const KernelSet& kernels_for(Isa isa) {
    if (!isa_supported(isa)) {
        throw std::invalid_argument("kernels_for: instruction set not supported on this CPU");
    }
#if MORVALEN_HAVE_X86_KERNELS
    if (isa == Isa::kAvx2) return kAvx2Set;
    if (isa == Isa::kAvx512) return kAvx512Set;
#endif
    return kScalarSet;
}

const KernelSet& best_kernels() {
    if (isa_supported(Isa::kAvx512)) return kernels_for(Isa::kAvx512);
    if (isa_supported(Isa::kAvx2)) return kernels_for(Isa::kAvx2);
    return kScalarSet;
}

}  // namespace morvalen::kernels
