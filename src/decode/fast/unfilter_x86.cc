// The x86 routines: SSE2 (every x86-64 CPU), SSSE3 (Paeth with pabsw) and
// AVX2 (Up, 32 bytes at a time). Each function carries its own target, so
// this file builds without -m flags, and Fill* installs a level only when
// the CPU has it. Sub, Average and Paeth go a pixel at a time (each pixel
// depends on the one to its left) for 3, 4, 6 and 8 bytes a pixel; other
// widths keep the scalar routine.
#if defined(__x86_64__)

#include <immintrin.h>

#include <cstring>

#include "unfilter.h"

namespace pixmill {
namespace fast {
namespace {

#define PIXMILL_SSE2 __attribute__((target("sse2")))
#define PIXMILL_SSSE3 __attribute__((target("ssse3")))
#define PIXMILL_AVX2 __attribute__((target("avx2")))

// One pixel of B bytes into the low bytes of a register, with one load of
// 4 or 8 bytes: the bytes past the pixel (at most 2) are read but unused, so
// rows need that slack after them (see unfilter.h). A narrower load would go
// through the stack and stall on store forwarding.
template <unsigned B>
PIXMILL_SSE2 inline __m128i Load(const uint8_t* p) {
  if (B <= 4) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(static_cast<int>(v));
  }
  uint64_t v;
  std::memcpy(&v, p, 8);
  return _mm_cvtsi64_si128(static_cast<long long>(v));
}

// Stores exactly the B bytes of one pixel.
template <unsigned B>
PIXMILL_SSE2 inline void Store(uint8_t* p, __m128i x) {
  if (B <= 4) {
    const uint32_t v = static_cast<uint32_t>(_mm_cvtsi128_si32(x));
    std::memcpy(p, &v, B);
    return;
  }
  const uint64_t v = static_cast<uint64_t>(_mm_cvtsi128_si64(x));
  std::memcpy(p, &v, B);
}

template <unsigned B>
PIXMILL_SSE2 void Sub(uint8_t* row, size_t n) {
  __m128i a = _mm_setzero_si128();
  for (size_t i = 0; i + B <= n; i += B) {
    a = _mm_add_epi8(Load<B>(row + i), a);
    Store<B>(row + i, a);
  }
}

template <unsigned B>
PIXMILL_SSE2 void Avg(uint8_t* row, const uint8_t* prev, size_t n) {
  const __m128i one = _mm_set1_epi8(1);
  __m128i a = _mm_setzero_si128();
  for (size_t i = 0; i + B <= n; i += B) {
    const __m128i b = Load<B>(prev + i);
    // (a + b) >> 1: the rounded-up mean less the carried low bit.
    const __m128i mean = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
    a = _mm_add_epi8(Load<B>(row + i), mean);
    Store<B>(row + i, a);
  }
}

PIXMILL_SSE2 inline __m128i AbsSse2(__m128i x) {
  return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x));
}

PIXMILL_SSSE3 inline __m128i AbsSsse3(__m128i x) { return _mm_abs_epi16(x); }

// Paeth on 16-bit lanes: pa = |b - c|, pb = |a - c|, pc = |a + b - 2c|; the
// predictor is a where pa is smallest, else b where pb is, else c.
#define PIXMILL_PAETH_BODY(ABS)                                                       \
  const __m128i zero = _mm_setzero_si128();                                           \
  __m128i a = zero, c = zero;                                                         \
  for (size_t i = 0; i + B <= n; i += B) {                                            \
    const __m128i b = _mm_unpacklo_epi8(Load<B>(prev + i), zero);                     \
    const __m128i fromB = _mm_sub_epi16(b, c);                                        \
    const __m128i fromA = _mm_sub_epi16(a, c);                                        \
    const __m128i pa = ABS(fromB);                                                    \
    const __m128i pb = ABS(fromA);                                                    \
    const __m128i pc = ABS(_mm_add_epi16(fromA, fromB));                              \
    const __m128i least = _mm_min_epi16(pa, _mm_min_epi16(pb, pc));                   \
    const __m128i useA = _mm_cmpeq_epi16(pa, least);                                  \
    const __m128i useB = _mm_cmpeq_epi16(pb, least);                                  \
    const __m128i bOrC = _mm_or_si128(_mm_and_si128(useB, b), _mm_andnot_si128(useB, c)); \
    const __m128i pred = _mm_or_si128(_mm_and_si128(useA, a), _mm_andnot_si128(useA, bOrC)); \
    const __m128i out = _mm_add_epi8(Load<B>(row + i), _mm_packus_epi16(pred, pred)); \
    Store<B>(row + i, out);                                                           \
    a = _mm_unpacklo_epi8(out, zero);                                                 \
    c = b;                                                                            \
  }

template <unsigned B>
PIXMILL_SSE2 void PaethSse2(uint8_t* row, const uint8_t* prev, size_t n) {
  PIXMILL_PAETH_BODY(AbsSse2)
}

template <unsigned B>
PIXMILL_SSSE3 void PaethSsse3(uint8_t* row, const uint8_t* prev, size_t n) {
  PIXMILL_PAETH_BODY(AbsSsse3)
}

PIXMILL_SSE2 void UpSse2(uint8_t* row, const uint8_t* prev, size_t n, unsigned) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i), _mm_add_epi8(x, b));
  }
  for (; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + prev[i]);
}

PIXMILL_AVX2 void UpAvx2(uint8_t* row, const uint8_t* prev, size_t n, unsigned) {
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(prev + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + i), _mm256_add_epi8(x, b));
  }
  for (; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + prev[i]);
}

PIXMILL_SSE2 void SubSse2(uint8_t* row, const uint8_t* prev, size_t n, unsigned bpp) {
  switch (bpp) {
    case 3: return Sub<3>(row, n);
    case 4: return Sub<4>(row, n);
    case 6: return Sub<6>(row, n);
    case 8: return Sub<8>(row, n);
    default: return UnfilterSubScalar(row, prev, n, bpp);
  }
}

PIXMILL_SSE2 void AvgSse2(uint8_t* row, const uint8_t* prev, size_t n, unsigned bpp) {
  switch (bpp) {
    case 3: return Avg<3>(row, prev, n);
    case 4: return Avg<4>(row, prev, n);
    case 6: return Avg<6>(row, prev, n);
    case 8: return Avg<8>(row, prev, n);
    default: return UnfilterAvgScalar(row, prev, n, bpp);
  }
}

PIXMILL_SSE2 void PaethSse2Any(uint8_t* row, const uint8_t* prev, size_t n, unsigned bpp) {
  switch (bpp) {
    case 3: return PaethSse2<3>(row, prev, n);
    case 4: return PaethSse2<4>(row, prev, n);
    case 6: return PaethSse2<6>(row, prev, n);
    case 8: return PaethSse2<8>(row, prev, n);
    default: return UnfilterPaethScalar(row, prev, n, bpp);
  }
}

PIXMILL_SSSE3 void PaethSsse3Any(uint8_t* row, const uint8_t* prev, size_t n, unsigned bpp) {
  switch (bpp) {
    case 3: return PaethSsse3<3>(row, prev, n);
    case 4: return PaethSsse3<4>(row, prev, n);
    case 6: return PaethSsse3<6>(row, prev, n);
    case 8: return PaethSsse3<8>(row, prev, n);
    default: return UnfilterPaethScalar(row, prev, n, bpp);
  }
}

}  // namespace

bool FillSse2(UnfilterSet* set) {
  if (!__builtin_cpu_supports("sse2")) return false;
  set->level = "sse2";
  set->fn[1] = SubSse2;
  set->fn[2] = UpSse2;
  set->fn[3] = AvgSse2;
  set->fn[4] = PaethSse2Any;
  return true;
}

bool FillSsse3(UnfilterSet* set) {
  if (!__builtin_cpu_supports("ssse3")) return false;
  set->level = "ssse3";
  set->fn[4] = PaethSsse3Any;
  return true;
}

bool FillAvx2(UnfilterSet* set) {
  if (!__builtin_cpu_supports("avx2")) return false;
  set->level = "avx2";
  set->fn[2] = UpAvx2;
  return true;
}

}  // namespace fast
}  // namespace pixmill

#endif  // x86
