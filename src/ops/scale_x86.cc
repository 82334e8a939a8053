// The AVX2 scaling routines. Each performs, for every output float, exactly
// the multiplications, additions and conversions of its scalar twin in
// scale.cc, in the same order and at the same precision, and none fuses a
// multiply with an add, so both give the same bits. The functions carry their own target, so this file builds without
// -m flags; the set is offered only when the CPU has AVX2.
#include "scale.h"

#if defined(__x86_64__)

#include <immintrin.h>

namespace pixmill {
namespace {

#define PIXMILL_AVX2 __attribute__((target("avx2")))

PIXMILL_AVX2 inline __m256 Pair(const float* a, const float* b) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(a)), _mm_loadu_ps(b), 1);
}

PIXMILL_AVX2 inline __m256 Weights(const float* a, const float* b) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_broadcast_ss(a)), _mm_broadcast_ss(b), 1);
}

// Four output pixels at a time, two to a register, so that four chains of
// additions run side by side; an output of more taps than one block sums
// each block so and adds the blocks' sums in double, one pixel to a register.
PIXMILL_AVX2 void Horizontal4(const float* in, float* out, uint32_t outWidth, const uint32_t* first,
                              const float* weights, uint32_t taps) {
  uint32_t i = 0;
  for (; i + 4 <= outWidth; i += 4) {
    const float* w0 = weights + uint64_t(i) * taps;
    const float* w1 = w0 + taps;
    const float* w2 = w1 + taps;
    const float* w3 = w2 + taps;
    const float* p0 = in + uint64_t(first[i]) * 4;
    const float* p1 = in + uint64_t(first[i + 1]) * 4;
    const float* p2 = in + uint64_t(first[i + 2]) * 4;
    const float* p3 = in + uint64_t(first[i + 3]) * 4;
    __m256d t0 = _mm256_setzero_pd(), t1 = t0, t2 = t0, t3 = t0;
    __m256 a = _mm256_setzero_ps(), b = a;  // taps is at least 1
    for (uint32_t from = 0; from < taps; from += kScaleBlock) {
      const uint32_t end = taps - from < kScaleBlock ? taps : from + kScaleBlock;
      a = _mm256_mul_ps(Weights(w0 + from, w1 + from), Pair(p0 + 4 * from, p1 + 4 * from));
      b = _mm256_mul_ps(Weights(w2 + from, w3 + from), Pair(p2 + 4 * from, p3 + 4 * from));
      for (uint32_t k = from + 1; k < end; ++k) {
        a = _mm256_add_ps(a, _mm256_mul_ps(Weights(w0 + k, w1 + k), Pair(p0 + 4 * k, p1 + 4 * k)));
        b = _mm256_add_ps(b, _mm256_mul_ps(Weights(w2 + k, w3 + k), Pair(p2 + 4 * k, p3 + 4 * k)));
      }
      if (taps <= kScaleBlock) break;
      const __m256d d0 = _mm256_cvtps_pd(_mm256_castps256_ps128(a)), d1 = _mm256_cvtps_pd(_mm256_extractf128_ps(a, 1));
      const __m256d d2 = _mm256_cvtps_pd(_mm256_castps256_ps128(b)), d3 = _mm256_cvtps_pd(_mm256_extractf128_ps(b, 1));
      if (from == 0) {
        t0 = d0, t1 = d1, t2 = d2, t3 = d3;
      } else {
        t0 = _mm256_add_pd(t0, d0), t1 = _mm256_add_pd(t1, d1), t2 = _mm256_add_pd(t2, d2), t3 = _mm256_add_pd(t3, d3);
      }
    }
    if (taps > kScaleBlock) {
      a = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(t0)), _mm256_cvtpd_ps(t1), 1);
      b = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(t2)), _mm256_cvtpd_ps(t3), 1);
    }
    _mm256_storeu_ps(out + uint64_t(i) * 4, a);
    _mm256_storeu_ps(out + uint64_t(i) * 4 + 8, b);
  }
  for (; i < outWidth; ++i) {
    const float* w = weights + uint64_t(i) * taps;
    const float* p = in + uint64_t(first[i]) * 4;
    __m256d t = _mm256_setzero_pd();
    __m128 s = _mm_setzero_ps();
    for (uint32_t from = 0; from < taps; from += kScaleBlock) {
      const uint32_t end = taps - from < kScaleBlock ? taps : from + kScaleBlock;
      s = _mm_mul_ps(_mm_broadcast_ss(w + from), _mm_loadu_ps(p + 4 * from));
      for (uint32_t k = from + 1; k < end; ++k) {
        s = _mm_add_ps(s, _mm_mul_ps(_mm_broadcast_ss(w + k), _mm_loadu_ps(p + 4 * k)));
      }
      if (taps <= kScaleBlock) break;
      t = from == 0 ? _mm256_cvtps_pd(s) : _mm256_add_pd(t, _mm256_cvtps_pd(s));
    }
    if (taps > kScaleBlock) s = _mm256_cvtpd_ps(t);
    _mm_storeu_ps(out + uint64_t(i) * 4, s);
  }
}

PIXMILL_AVX2 void Accumulate(float* acc, const float* row, float w, size_t n, bool start) {
  const __m256 wv = _mm256_set1_ps(w);
  size_t i = 0;
  if (start) {
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(acc + i, _mm256_mul_ps(wv, _mm256_loadu_ps(row + i)));
    for (; i < n; ++i) acc[i] = w * row[i];
  } else {
    for (; i + 8 <= n; i += 8) {
      _mm256_storeu_ps(acc + i, _mm256_add_ps(_mm256_loadu_ps(acc + i), _mm256_mul_ps(wv, _mm256_loadu_ps(row + i))));
    }
    for (; i < n; ++i) acc[i] = acc[i] + w * row[i];
  }
}

// Four pixels at a time: bytes to floats, each colour times a / 255.
PIXMILL_AVX2 void Rgba8ToFloats(const uint8_t* in, float* out, uint32_t width) {
  const __m256 ones = _mm256_set1_ps(1.0f), unit = _mm256_set1_ps(255.0f);
  uint32_t x = 0;
  for (; x + 4 <= width; x += 4) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + uint64_t(x) * 4));
    for (int half = 0; half < 2; ++half) {
      const __m128i eight = half == 0 ? bytes : _mm_srli_si128(bytes, 8);
      const __m256 v = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(eight));
      const __m256 f = _mm256_div_ps(_mm256_permute_ps(v, 0xff), unit);
      _mm256_storeu_ps(out + uint64_t(x) * 4 + 8 * half, _mm256_mul_ps(v, _mm256_blend_ps(f, ones, 0x88)));
    }
  }
  if (x < width) Rgba8ToFloatsScalar(in + uint64_t(x) * 4, out + uint64_t(x) * 4, width - x);
}

// Two pixels at a time: alpha rounded, colours divided by alpha / 255 and
// rounded, all zeros where alpha rounds to 0.
PIXMILL_AVX2 void FloatsToRgba8(const float* in, uint8_t* out, uint32_t width) {
  const __m256 zero = _mm256_setzero_ps(), max = _mm256_set1_ps(255.0f), half = _mm256_set1_ps(0.5f);
  uint32_t x = 0;
  for (; x + 2 <= width; x += 2) {
    const __m256 v = _mm256_loadu_ps(in + uint64_t(x) * 4);
    const __m256 alpha = _mm256_permute_ps(v, 0xff);
    const __m256 a = _mm256_add_ps(_mm256_min_ps(_mm256_max_ps(alpha, zero), max), half);
    const __m256i ai = _mm256_cvttps_epi32(a);
    const __m256 factor = _mm256_div_ps(max, _mm256_min_ps(alpha, max));
    const __m256 c = _mm256_add_ps(_mm256_min_ps(_mm256_max_ps(_mm256_mul_ps(v, factor), zero), max), half);
    __m256i ci = _mm256_blend_epi32(_mm256_cvttps_epi32(c), ai, 0x88);
    ci = _mm256_andnot_si256(_mm256_cmpeq_epi32(ai, _mm256_setzero_si256()), ci);
    const __m128i words = _mm_packus_epi32(_mm256_castsi256_si128(ci), _mm256_extracti128_si256(ci, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + uint64_t(x) * 4), _mm_packus_epi16(words, words));
  }
  if (x < width) FloatsToRgba8Scalar(in + uint64_t(x) * 4, out + uint64_t(x) * 4, width - x);
}

const ScaleRoutines kAvx2 = {"avx2", Horizontal4, Accumulate, Rgba8ToFloats, FloatsToRgba8};

}  // namespace

const ScaleRoutines* Avx2ScaleRoutines() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have ? &kAvx2 : nullptr;
}

}  // namespace pixmill

#else

namespace pixmill {
const ScaleRoutines* Avx2ScaleRoutines() { return nullptr; }
}  // namespace pixmill

#endif
