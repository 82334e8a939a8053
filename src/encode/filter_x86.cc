// The x86 filter routines: SSE2 (16 bytes at a time, every x86-64 CPU) and
// AVX2 (32). Each function carries its own target, so this file builds
// without -m flags, and FillFilter* installs a level only when the CPU has
// it. A register holds the bytes at i (the row and the row above) and at
// i - bpp (their left neighbours); Paeth widens to 16 bits for its
// distances. The bytes past the last whole register go to the scalar
// routines, which read the same neighbours.
#if defined(__x86_64__)

#include <immintrin.h>

#include "filter.h"

namespace pixmill {
namespace {

// Helpers carry the attribute too: an intrinsic can only be inlined into a function whose target
// includes its instruction set.
#define PIXMILL_SSE2 __attribute__((target("sse2")))
#define PIXMILL_AVX2 __attribute__((target("avx2")))

// ---------------------------------------------------------------- SSE2

PIXMILL_SSE2 inline __m128i Load16(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// min(v, 256 - v) per byte: libpng's signed magnitude.
PIXMILL_SSE2 inline __m128i Magnitude16(__m128i v) {
  return _mm_min_epu8(v, _mm_sub_epi8(_mm_setzero_si128(), v));
}

// SSE2 has no 16-bit absolute value, hence max(v, -v). Only -32768 has no positive twin, and the
// Paeth distances stay within -510 to 510.
PIXMILL_SSE2 inline __m128i Abs16(__m128i v) {
  return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v));
}

// floor((a + b) / 2): pavgb rounds up, so take the carry back off.
PIXMILL_SSE2 inline __m128i Average16(__m128i a, __m128i b) {
  // The rounding added one exactly when the low bits differ: for 3 and 4 pavgb gives 4 and the
  // mask 1, so 3; for 3 and 5 it gives 4 and the mask 0.
  return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
}

// Masks (0xffff per 16-bit lane) of the lanes where a is not the
// predictor, and of those where b is not the one after it.
PIXMILL_SSE2 inline void PaethMasks16(__m128i a, __m128i b, __m128i c, __m128i* notA, __m128i* notB) {
  // With the estimate a + b - c, the distance to a is |b - c|, to b |a - c| and to c |a + b - 2c|.
  // For a = 10, b = 20, c = 12 these are 8, 2 and 6, so notA is set, notB is not, and b is the
  // predictor.
  const __m128i p = _mm_sub_epi16(b, c);
  const __m128i q = _mm_sub_epi16(a, c);
  // The compares below are strictly greater, so a tie keeps a before b and b before c, as the <=
  // tests of the scalar PaethPredictor do.
  const __m128i pa = Abs16(p), pb = Abs16(q), pc = Abs16(_mm_add_epi16(p, q));
  *notA = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
  *notB = _mm_cmpgt_epi16(pb, pc);
}

PIXMILL_SSE2 inline __m128i Paeth16(__m128i a, __m128i b, __m128i c) {
  const __m128i zero = _mm_setzero_si128();
  __m128i nal, nbl, nah, nbh;
  PaethMasks16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero), _mm_unpacklo_epi8(c, zero), &nal, &nbl);
  PaethMasks16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), _mm_unpackhi_epi8(c, zero), &nah, &nbh);
  // The signed pack keeps the masks whole: a lane of 0xffff is -1 and saturates to 0xff, and 0
  // stays 0.
  const __m128i notA = _mm_packs_epi16(nal, nah), notB = _mm_packs_epi16(nbl, nbh);
  const __m128i bc = _mm_or_si128(_mm_andnot_si128(notB, b), _mm_and_si128(notB, c));
  return _mm_or_si128(_mm_andnot_si128(notA, a), _mm_and_si128(notA, bc));
}

PIXMILL_SSE2 void SumsSse2(const uint8_t* row, const uint8_t* prev, size_t n, unsigned bpp, uint64_t sums[5]) {
  const __m128i zero = _mm_setzero_si128();
  __m128i s0 = zero, s1 = zero, s2 = zero, s3 = zero, s4 = zero;
  size_t i = 0;
  // At i = 0 the loads at i - bpp reach into the padding, so bpp may not exceed kFilterPad. The
  // bound keeps the loads from passing row[n - 1] and prev[n - 1].
  for (; i + 16 <= n; i += 16) {
    const __m128i x = Load16(row + i), a = Load16(row + i - bpp);
    const __m128i b = Load16(prev + i), c = Load16(prev + i - bpp);
    // psadbw against zero adds the eight bytes of each half into a 64-bit lane, at most 8 x 128 a
    // step since a magnitude stops at 128, so the totals need no spilling on the way.
    s0 = _mm_add_epi64(s0, _mm_sad_epu8(Magnitude16(x), zero));
    s1 = _mm_add_epi64(s1, _mm_sad_epu8(Magnitude16(_mm_sub_epi8(x, a)), zero));
    s2 = _mm_add_epi64(s2, _mm_sad_epu8(Magnitude16(_mm_sub_epi8(x, b)), zero));
    s3 = _mm_add_epi64(s3, _mm_sad_epu8(Magnitude16(_mm_sub_epi8(x, Average16(a, b))), zero));
    s4 = _mm_add_epi64(s4, _mm_sad_epu8(Magnitude16(_mm_sub_epi8(x, Paeth16(a, b, c))), zero));
  }
  const __m128i* all[5] = {&s0, &s1, &s2, &s3, &s4};
  for (int k = 0; k < 5; ++k) {
    // The low half comes out directly and the high half is moved down first. The result is added
    // to sums, not stored over it, as the scalar tail adds to the same array.
    sums[k] += static_cast<uint64_t>(_mm_cvtsi128_si64(*all[k])) +
               static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(*all[k], *all[k])));
  }
  FilterSumsScalar(row + i, prev + i, n - i, bpp, sums);
}

template <int T>
PIXMILL_SSE2 void WriteSse2Of(const uint8_t* row, const uint8_t* prev, size_t n, unsigned bpp, uint8_t* out) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i x = Load16(row + i), a = Load16(row + i - bpp);
    const __m128i b = Load16(prev + i), c = Load16(prev + i - bpp);
    __m128i v;
    // T is a template constant, so the compiler can settle the choice once and leave no branch on
    // the type in the loop.
    if (T == 1) v = _mm_sub_epi8(x, a);
    else if (T == 2) v = _mm_sub_epi8(x, b);
    else if (T == 3) v = _mm_sub_epi8(x, Average16(a, b));
    else v = _mm_sub_epi8(x, Paeth16(a, b, c));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), v);
  }
  FilterWriteScalar(T, row + i, prev + i, n - i, bpp, out + i);
}

PIXMILL_SSE2 void WriteSse2(int type, const uint8_t* row, const uint8_t* prev, size_t n, unsigned bpp, uint8_t* out) {
  switch (type) {
    case 1: return WriteSse2Of<1>(row, prev, n, bpp, out);
    case 2: return WriteSse2Of<2>(row, prev, n, bpp, out);
    case 3: return WriteSse2Of<3>(row, prev, n, bpp, out);
    case 4: return WriteSse2Of<4>(row, prev, n, bpp, out);
    default: return FilterWriteScalar(0, row, prev, n, bpp, out);
  }
}

// ---------------------------------------------------------------- AVX2

PIXMILL_AVX2 inline __m256i Load32(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

PIXMILL_AVX2 inline __m256i Magnitude32(__m256i v) {
  return _mm256_min_epu8(v, _mm256_sub_epi8(_mm256_setzero_si256(), v));
}

PIXMILL_AVX2 inline __m256i Average32(__m256i a, __m256i b) {
  return _mm256_sub_epi8(_mm256_avg_epu8(a, b), _mm256_and_si256(_mm256_xor_si256(a, b), _mm256_set1_epi8(1)));
}

PIXMILL_AVX2 inline void PaethMasks32(__m256i a, __m256i b, __m256i c, __m256i* notA, __m256i* notB) {
  const __m256i p = _mm256_sub_epi16(b, c);
  const __m256i q = _mm256_sub_epi16(a, c);
  const __m256i pa = _mm256_abs_epi16(p), pb = _mm256_abs_epi16(q), pc = _mm256_abs_epi16(_mm256_add_epi16(p, q));
  *notA = _mm256_or_si256(_mm256_cmpgt_epi16(pa, pb), _mm256_cmpgt_epi16(pa, pc));
  *notB = _mm256_cmpgt_epi16(pb, pc);
}

// The unpacks and the pack work within each 128-bit lane, so the bytes come
// back in their places.
PIXMILL_AVX2 inline __m256i Paeth32(__m256i a, __m256i b, __m256i c) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i nal, nbl, nah, nbh;
  PaethMasks32(_mm256_unpacklo_epi8(a, zero), _mm256_unpacklo_epi8(b, zero), _mm256_unpacklo_epi8(c, zero), &nal, &nbl);
  PaethMasks32(_mm256_unpackhi_epi8(a, zero), _mm256_unpackhi_epi8(b, zero), _mm256_unpackhi_epi8(c, zero), &nah, &nbh);
  // In the low lane nal and nah cover bytes 0 to 7 and 8 to 15, in the high lane 16 to 23 and 24
  // to 31, so the pack yields 0 to 31 in order with no permute.
  const __m256i notA = _mm256_packs_epi16(nal, nah), notB = _mm256_packs_epi16(nbl, nbh);
  // blendv takes its second operand where the mask byte's top bit is set, so the inner blend picks
  // c over b and the outer one that result over a.
  return _mm256_blendv_epi8(a, _mm256_blendv_epi8(b, c, notB), notA);
}

PIXMILL_AVX2 void SumsAvx2(const uint8_t* row, const uint8_t* prev, size_t n, unsigned bpp, uint64_t sums[5]) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i s0 = zero, s1 = zero, s2 = zero, s3 = zero, s4 = zero;
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i x = Load32(row + i), a = Load32(row + i - bpp);
    const __m256i b = Load32(prev + i), c = Load32(prev + i - bpp);
    s0 = _mm256_add_epi64(s0, _mm256_sad_epu8(Magnitude32(x), zero));
    s1 = _mm256_add_epi64(s1, _mm256_sad_epu8(Magnitude32(_mm256_sub_epi8(x, a)), zero));
    s2 = _mm256_add_epi64(s2, _mm256_sad_epu8(Magnitude32(_mm256_sub_epi8(x, b)), zero));
    s3 = _mm256_add_epi64(s3, _mm256_sad_epu8(Magnitude32(_mm256_sub_epi8(x, Average32(a, b))), zero));
    s4 = _mm256_add_epi64(s4, _mm256_sad_epu8(Magnitude32(_mm256_sub_epi8(x, Paeth32(a, b, c))), zero));
  }
  const __m256i* all[5] = {&s0, &s1, &s2, &s3, &s4};
  for (int k = 0; k < 5; ++k) {
    // _mm256_store_si256 faults on an address that is not a multiple of 32, hence the alignas.
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), *all[k]);
    sums[k] += lanes[0] + lanes[1] + lanes[2] + lanes[3];
  }
  // Up to 31 bytes are left here, the whole row when n is below 32. row + i still has its left
  // neighbours before it, so the sums match those of a scalar pass.
  FilterSumsScalar(row + i, prev + i, n - i, bpp, sums);
}

template <int T>
PIXMILL_AVX2 void WriteAvx2Of(const uint8_t* row, const uint8_t* prev, size_t n, unsigned bpp, uint8_t* out) {
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i x = Load32(row + i), a = Load32(row + i - bpp);
    const __m256i b = Load32(prev + i), c = Load32(prev + i - bpp);
    __m256i v;
    if (T == 1) v = _mm256_sub_epi8(x, a);
    else if (T == 2) v = _mm256_sub_epi8(x, b);
    else if (T == 3) v = _mm256_sub_epi8(x, Average32(a, b));
    else v = _mm256_sub_epi8(x, Paeth32(a, b, c));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), v);
  }
  FilterWriteScalar(T, row + i, prev + i, n - i, bpp, out + i);
}

PIXMILL_AVX2 void WriteAvx2(int type, const uint8_t* row, const uint8_t* prev, size_t n, unsigned bpp, uint8_t* out) {
  switch (type) {
    case 1: return WriteAvx2Of<1>(row, prev, n, bpp, out);
    case 2: return WriteAvx2Of<2>(row, prev, n, bpp, out);
    case 3: return WriteAvx2Of<3>(row, prev, n, bpp, out);
    case 4: return WriteAvx2Of<4>(row, prev, n, bpp, out);
    default: return FilterWriteScalar(0, row, prev, n, bpp, out);
  }
}

}  // namespace

bool FillFilterSse2(FilterSet* set) {
  // On false the set is left untouched, so the caller keeps what it put there.
  if (!__builtin_cpu_supports("sse2")) return false;
  *set = {"sse2", SumsSse2, WriteSse2};
  return true;
}

bool FillFilterAvx2(FilterSet* set) {
  // An AVX2 routine run on a CPU without the level would stop on an illegal instruction, so the
  // test comes before the set is filled.
  if (!__builtin_cpu_supports("avx2")) return false;
  *set = {"avx2", SumsAvx2, WriteAvx2};
  return true;
}

}  // namespace pixmill

#endif  // defined(__x86_64__)
