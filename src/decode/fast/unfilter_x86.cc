// The x86 routines: SSE2 (every x86-64 CPU), SSSE3 (Paeth with pabsw) and
// AVX2 (Up, 32 bytes at a time; Paeth with pblendvb; Average and Paeth two
// rows at a time). Each function carries its own target, so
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

// Average keeps the complement of the left neighbour: with na = ~a and
// nb = ~b, (a + b) >> 1 is ~avg(na, nb) (pavgb rounds up, the complements
// turn that into rounding down), so that the next pixel's complement is
// avg(na, nb) - x. That leaves two operations between one pixel and the next.
template <unsigned B>
PIXMILL_SSE2 void Avg(uint8_t* row, const uint8_t* prev, size_t n) {
  const __m128i ones = _mm_set1_epi8(-1);
  __m128i na = ones;
  for (size_t i = 0; i + B <= n; i += B) {
    const __m128i nb = _mm_xor_si128(Load<B>(prev + i), ones);
    na = _mm_sub_epi8(_mm_avg_epu8(na, nb), Load<B>(row + i));
    Store<B>(row + i, _mm_xor_si128(na, ones));
  }
}

PIXMILL_SSE2 inline __m128i AbsSse2(__m128i x) {
  return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x));
}

PIXMILL_SSSE3 inline __m128i AbsSsse3(__m128i x) { return _mm_abs_epi16(x); }

// Paeth on 16-bit lanes: pa = |b - c|, pb = |a - c|, pc = |a + b - 2c|; the
// predictor is a where pa is smallest, else b where pb is, else c. Only a
// depends on the pixel before, so all that b and c alone decide is worked
// out beside that chain: pa, e = 2c - b (for pc = |a - e|) and the filtered
// bytes plus b and plus c. What is left between one pixel and the next is
// a subtraction, an absolute value, a minimum, a comparison and two
// selections. The high byte of each lane stays zero (an 8-bit addition does
// not carry into it), so there is no pack or unpack on the chain either.
// `e` is hidden from the compiler, which would otherwise fold a - e back
// into (a + b) - 2c, a step longer.
#define PIXMILL_PAETH_BODY(ABS, BLEND)                                         \
  const __m128i zero = _mm_setzero_si128();                                    \
  __m128i a = zero, c = zero;                                                  \
  for (size_t i = 0; i + B <= n; i += B) {                                     \
    const __m128i b = _mm_unpacklo_epi8(Load<B>(prev + i), zero);              \
    const __m128i x = _mm_unpacklo_epi8(Load<B>(row + i), zero);               \
    const __m128i pa = ABS(_mm_sub_epi16(b, c));                               \
    __m128i e = _mm_sub_epi16(_mm_add_epi16(c, c), b);                         \
    __asm__("" : "+x"(e));                                                     \
    const __m128i pb = ABS(_mm_sub_epi16(a, c));                               \
    const __m128i pc = ABS(_mm_sub_epi16(a, e));                               \
    const __m128i notA = _mm_cmpgt_epi16(pa, _mm_min_epi16(pb, pc));           \
    const __m128i xbOrC = BLEND(_mm_add_epi8(x, b), _mm_add_epi8(x, c), _mm_cmpgt_epi16(pb, pc)); \
    a = BLEND(_mm_add_epi8(x, a), xbOrC, notA);                                \
    Store<B>(row + i, _mm_packus_epi16(a, a));                                 \
    c = b;                                                                     \
  }

// x where the mask is clear, y where it is set.
PIXMILL_SSE2 inline __m128i BlendSse2(__m128i x, __m128i y, __m128i mask) {
  return _mm_or_si128(_mm_andnot_si128(mask, x), _mm_and_si128(mask, y));
}

PIXMILL_AVX2 inline __m128i AbsAvx2(__m128i x) { return _mm_abs_epi16(x); }
PIXMILL_AVX2 inline __m128i BlendAvx2(__m128i x, __m128i y, __m128i mask) { return _mm_blendv_epi8(x, y, mask); }

template <unsigned B>
PIXMILL_SSE2 void PaethSse2(uint8_t* row, const uint8_t* prev, size_t n) {
  PIXMILL_PAETH_BODY(AbsSse2, BlendSse2)
}

template <unsigned B>
PIXMILL_SSSE3 void PaethSsse3(uint8_t* row, const uint8_t* prev, size_t n) {
  PIXMILL_PAETH_BODY(AbsSsse3, BlendSse2)
}

// AVX2 brings pblendvb (one operation a selection) and the VEX forms.
template <unsigned B>
PIXMILL_AVX2 void PaethAvx2(uint8_t* row, const uint8_t* prev, size_t n) {
  PIXMILL_PAETH_BODY(AbsAvx2, BlendAvx2)
}

// One Paeth pixel as PIXMILL_PAETH_BODY makes it, for the routines of two
// rows: the new left neighbour in 16-bit lanes.
PIXMILL_AVX2 inline __m128i PaethStepAvx2(__m128i a, __m128i b, __m128i c, __m128i x) {
  const __m128i pa = _mm_abs_epi16(_mm_sub_epi16(b, c));
  __m128i e = _mm_sub_epi16(_mm_add_epi16(c, c), b);
  __asm__("" : "+x"(e));
  const __m128i pb = _mm_abs_epi16(_mm_sub_epi16(a, c));
  const __m128i pc = _mm_abs_epi16(_mm_sub_epi16(a, e));
  const __m128i notA = _mm_cmpgt_epi16(pa, _mm_min_epi16(pb, pc));
  const __m128i xbOrC = _mm_blendv_epi8(_mm_add_epi8(x, b), _mm_add_epi8(x, c), _mm_cmpgt_epi16(pb, pc));
  return _mm_blendv_epi8(_mm_add_epi8(x, a), xbOrC, notA);
}

template <unsigned B>
PIXMILL_AVX2 inline __m128i Wide(const uint8_t* p) {
  return _mm_cvtepu8_epi16(Load<B>(p));
}

template <unsigned B>
PIXMILL_AVX2 inline void StoreWide(uint8_t* p, __m128i x) {
  Store<B>(p, _mm_packus_epi16(x, x));
}

// Two Paeth rows: pixel j of the first and pixel j - 1 of the second in each
// step. The second row's pixel above is the first row's last result, still
// in its register, and the one above-left the one before that.
template <unsigned B>
PIXMILL_AVX2 void PaethPair(uint8_t* first, uint8_t* second, const uint8_t* prev, size_t n) {
  const size_t pixels = n / B;
  if (pixels == 0) return;
  const __m128i zero = _mm_setzero_si128();
  __m128i a0 = PaethStepAvx2(zero, Wide<B>(prev), zero, Wide<B>(first));
  StoreWide<B>(first, a0);
  __m128i c0 = Wide<B>(prev), a1 = zero, c1 = zero;
  for (size_t j = 1; j < pixels; ++j) {
    const __m128i above = a0;
    const __m128i b0 = Wide<B>(prev + j * B);
    a0 = PaethStepAvx2(a0, b0, c0, Wide<B>(first + j * B));
    StoreWide<B>(first + j * B, a0);
    c0 = b0;
    a1 = PaethStepAvx2(a1, above, c1, Wide<B>(second + (j - 1) * B));
    StoreWide<B>(second + (j - 1) * B, a1);
    c1 = above;
  }
  a1 = PaethStepAvx2(a1, a0, c1, Wide<B>(second + (pixels - 1) * B));
  StoreWide<B>(second + (pixels - 1) * B, a1);
}

// Two Average rows, on complements as Avg: the second row's complement of
// the pixel above is the first row's last complement.
template <unsigned B>
PIXMILL_AVX2 void AvgPair(uint8_t* first, uint8_t* second, const uint8_t* prev, size_t n) {
  const size_t pixels = n / B;
  if (pixels == 0) return;
  const __m128i ones = _mm_set1_epi8(-1);
  __m128i na0 = _mm_sub_epi8(_mm_avg_epu8(ones, _mm_xor_si128(Load<B>(prev), ones)), Load<B>(first));
  Store<B>(first, _mm_xor_si128(na0, ones));
  __m128i na1 = ones;
  for (size_t j = 1; j < pixels; ++j) {
    const __m128i above = na0;
    na0 = _mm_sub_epi8(_mm_avg_epu8(na0, _mm_xor_si128(Load<B>(prev + j * B), ones)), Load<B>(first + j * B));
    Store<B>(first + j * B, _mm_xor_si128(na0, ones));
    na1 = _mm_sub_epi8(_mm_avg_epu8(na1, above), Load<B>(second + (j - 1) * B));
    Store<B>(second + (j - 1) * B, _mm_xor_si128(na1, ones));
  }
  na1 = _mm_sub_epi8(_mm_avg_epu8(na1, na0), Load<B>(second + (pixels - 1) * B));
  Store<B>(second + (pixels - 1) * B, _mm_xor_si128(na1, ones));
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

PIXMILL_AVX2 void PaethAvx2Any(uint8_t* row, const uint8_t* prev, size_t n, unsigned bpp) {
  switch (bpp) {
    case 3: return PaethAvx2<3>(row, prev, n);
    case 4: return PaethAvx2<4>(row, prev, n);
    case 6: return PaethAvx2<6>(row, prev, n);
    case 8: return PaethAvx2<8>(row, prev, n);
    default: return UnfilterPaethScalar(row, prev, n, bpp);
  }
}

PIXMILL_AVX2 void PaethPairAvx2(uint8_t* first, uint8_t* second, const uint8_t* prev, size_t n, unsigned bpp) {
  switch (bpp) {
    case 3: return PaethPair<3>(first, second, prev, n);
    case 4: return PaethPair<4>(first, second, prev, n);
    case 6: return PaethPair<6>(first, second, prev, n);
    case 8: return PaethPair<8>(first, second, prev, n);
    default:
      UnfilterPaethScalar(first, prev, n, bpp);
      UnfilterPaethScalar(second, first, n, bpp);
  }
}

PIXMILL_AVX2 void AvgPairAvx2(uint8_t* first, uint8_t* second, const uint8_t* prev, size_t n, unsigned bpp) {
  switch (bpp) {
    case 3: return AvgPair<3>(first, second, prev, n);
    case 4: return AvgPair<4>(first, second, prev, n);
    case 6: return AvgPair<6>(first, second, prev, n);
    case 8: return AvgPair<8>(first, second, prev, n);
    default:
      UnfilterAvgScalar(first, prev, n, bpp);
      UnfilterAvgScalar(second, first, n, bpp);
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
  set->fn[4] = PaethAvx2Any;
  set->pair[3] = AvgPairAvx2;
  set->pair[4] = PaethPairAvx2;
  return true;
}

}  // namespace fast
}  // namespace pixmill

#endif  // x86
