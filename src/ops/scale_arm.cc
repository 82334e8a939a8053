// The NEON scaling routines for 64-bit ARM. Each performs, for every output
// float, exactly the multiplications, additions and conversions of its
// scalar twin in scale.cc, in the same order and at the same precision; the
// core builds with -ffp-contract=off, so no multiply is fused with an add
// (GCC's vector operators behind vmulq/vaddq would otherwise become fmla),
// and both give the same bits. NEON is part of the base architecture, so the
// set is offered on every aarch64 CPU.
#include "scale.h"

#if defined(__aarch64__)

#include <arm_neon.h>

namespace pixmill {
namespace {

inline float64x2_t Low(float32x4_t s) { return vcvt_f64_f32(vget_low_f32(s)); }
inline float64x2_t High(float32x4_t s) { return vcvt_high_f64_f32(s); }
inline float32x4_t Narrow(float64x2_t lo, float64x2_t hi) { return vcvt_high_f32_f64(vcvt_f32_f64(lo), hi); }

// One output pixel (4 floats, one register): blocks of kScaleBlock taps
// summed in floats, the blocks' sums in double.
inline void Pixel(const float* p, const float* w, uint32_t taps, float* out) {
  float64x2_t lo = vdupq_n_f64(0), hi = lo;
  float32x4_t s = vdupq_n_f32(0);
  for (uint32_t from = 0; from < taps; from += kScaleBlock) {
    const uint32_t end = taps - from < kScaleBlock ? taps : from + kScaleBlock;
    s = vmulq_n_f32(vld1q_f32(p + 4 * uint64_t(from)), w[from]);
    for (uint32_t k = from + 1; k < end; ++k) s = vaddq_f32(s, vmulq_n_f32(vld1q_f32(p + 4 * uint64_t(k)), w[k]));
    if (taps <= kScaleBlock) break;
    lo = from == 0 ? Low(s) : vaddq_f64(lo, Low(s));
    hi = from == 0 ? High(s) : vaddq_f64(hi, High(s));
  }
  if (taps > kScaleBlock) s = Narrow(lo, hi);
  vst1q_f32(out, s);
}

// Four output pixels at a time, so that four chains of additions run side
// by side.
void Horizontal4(const float* in, float* out, uint32_t outWidth, const uint32_t* first, const float* weights,
                 uint32_t taps) {
  uint32_t i = 0;
  if (taps <= kScaleBlock) {
    for (; i + 4 <= outWidth; i += 4) {
      const float* w0 = weights + uint64_t(i) * taps;
      const float* w1 = w0 + taps;
      const float* w2 = w1 + taps;
      const float* w3 = w2 + taps;
      const float* p0 = in + uint64_t(first[i]) * 4;
      const float* p1 = in + uint64_t(first[i + 1]) * 4;
      const float* p2 = in + uint64_t(first[i + 2]) * 4;
      const float* p3 = in + uint64_t(first[i + 3]) * 4;
      float32x4_t a = vmulq_n_f32(vld1q_f32(p0), w0[0]);
      float32x4_t b = vmulq_n_f32(vld1q_f32(p1), w1[0]);
      float32x4_t c = vmulq_n_f32(vld1q_f32(p2), w2[0]);
      float32x4_t d = vmulq_n_f32(vld1q_f32(p3), w3[0]);
      for (uint32_t k = 1; k < taps; ++k) {
        a = vaddq_f32(a, vmulq_n_f32(vld1q_f32(p0 + 4 * k), w0[k]));
        b = vaddq_f32(b, vmulq_n_f32(vld1q_f32(p1 + 4 * k), w1[k]));
        c = vaddq_f32(c, vmulq_n_f32(vld1q_f32(p2 + 4 * k), w2[k]));
        d = vaddq_f32(d, vmulq_n_f32(vld1q_f32(p3 + 4 * k), w3[k]));
      }
      float* o = out + uint64_t(i) * 4;
      vst1q_f32(o, a);
      vst1q_f32(o + 4, b);
      vst1q_f32(o + 8, c);
      vst1q_f32(o + 12, d);
    }
  }
  for (; i < outWidth; ++i) {
    Pixel(in + uint64_t(first[i]) * 4, weights + uint64_t(i) * taps, taps, out + uint64_t(i) * 4);
  }
}

void Accumulate(float* acc, const float* row, float w, size_t n, bool start) {
  size_t i = 0;
  if (start) {
    for (; i + 4 <= n; i += 4) vst1q_f32(acc + i, vmulq_n_f32(vld1q_f32(row + i), w));
    for (; i < n; ++i) acc[i] = w * row[i];
  } else {
    for (; i + 4 <= n; i += 4) vst1q_f32(acc + i, vaddq_f32(vld1q_f32(acc + i), vmulq_n_f32(vld1q_f32(row + i), w)));
    for (; i < n; ++i) acc[i] = acc[i] + w * row[i];
  }
}

// One pixel's floats: each colour times a / 255, alpha as it is.
inline float32x4_t Premultiply(uint32x4_t pixel) {
  const float32x4_t v = vcvtq_f32_u32(pixel);
  const float32x4_t f = vdivq_f32(vdupq_laneq_f32(v, 3), vdupq_n_f32(255.0f));
  return vmulq_f32(v, vsetq_lane_f32(1.0f, f, 3));
}

// Four pixels at a time.
void Rgba8ToFloats(const uint8_t* in, float* out, uint32_t width) {
  uint32_t x = 0;
  for (; x + 4 <= width; x += 4) {
    const uint8x16_t bytes = vld1q_u8(in + uint64_t(x) * 4);
    const uint16x8_t lo = vmovl_u8(vget_low_u8(bytes)), hi = vmovl_high_u8(bytes);
    float* o = out + uint64_t(x) * 4;
    vst1q_f32(o, Premultiply(vmovl_u16(vget_low_u16(lo))));
    vst1q_f32(o + 4, Premultiply(vmovl_high_u16(lo)));
    vst1q_f32(o + 8, Premultiply(vmovl_u16(vget_low_u16(hi))));
    vst1q_f32(o + 12, Premultiply(vmovl_high_u16(hi)));
  }
  if (x < width) Rgba8ToFloatsScalar(in + uint64_t(x) * 4, out + uint64_t(x) * 4, width - x);
}

// v rounded half up into [0, 255], 0 for anything not above 0 (maxnm takes
// the number over a NaN, as the scalar test does).
inline uint32x4_t Round(float32x4_t v) {
  const float32x4_t clamped = vminq_f32(vmaxnmq_f32(v, vdupq_n_f32(0.0f)), vdupq_n_f32(255.0f));
  return vcvtq_u32_f32(vaddq_f32(clamped, vdupq_n_f32(0.5f)));
}

// One pixel: alpha rounded, colours divided by alpha / 255 and rounded, all
// zeros where alpha rounds to 0.
inline uint32x4_t Unpremultiply(float32x4_t v) {
  const float32x4_t alpha = vdupq_laneq_f32(v, 3);
  const uint32x4_t a = Round(alpha);
  const float32x4_t factor = vdivq_f32(vdupq_n_f32(255.0f), vminq_f32(alpha, vdupq_n_f32(255.0f)));
  const uint32x4_t c = vsetq_lane_u32(vgetq_lane_u32(a, 3), Round(vmulq_f32(v, factor)), 3);
  return vbicq_u32(c, vceqzq_u32(a));
}

// Four pixels at a time.
void FloatsToRgba8(const float* in, uint8_t* out, uint32_t width) {
  uint32_t x = 0;
  for (; x + 4 <= width; x += 4) {
    const float* v = in + uint64_t(x) * 4;
    const uint16x8_t lo = vcombine_u16(vmovn_u32(Unpremultiply(vld1q_f32(v))), vmovn_u32(Unpremultiply(vld1q_f32(v + 4))));
    const uint16x8_t hi = vcombine_u16(vmovn_u32(Unpremultiply(vld1q_f32(v + 8))), vmovn_u32(Unpremultiply(vld1q_f32(v + 12))));
    vst1q_u8(out + uint64_t(x) * 4, vcombine_u8(vmovn_u16(lo), vmovn_u16(hi)));
  }
  if (x < width) FloatsToRgba8Scalar(in + uint64_t(x) * 4, out + uint64_t(x) * 4, width - x);
}

const ScaleRoutines kNeon = {"neon", Horizontal4, Accumulate, Rgba8ToFloats, FloatsToRgba8};

}  // namespace

const ScaleRoutines* NeonScaleRoutines() { return &kNeon; }

}  // namespace pixmill

#else

namespace pixmill {
const ScaleRoutines* NeonScaleRoutines() { return nullptr; }
}  // namespace pixmill

#endif
