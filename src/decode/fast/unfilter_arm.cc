// The NEON routines for 64-bit ARM, where NEON is part of the base
// architecture: every aarch64 CPU has it, so FillNeon installs the set
// unconditionally and PIXMILL_SIMD=scalar is the only way to the scalar
// twins. Up takes 16 bytes at a time; Sub, Average and Paeth go a pixel at a
// time (each pixel depends on the one to its left) in the low lanes of a
// 64-bit register, for 3, 4, 6 and 8 bytes a pixel; other widths keep the
// scalar routine.
#if defined(__aarch64__)

#include <arm_neon.h>

#include <cstring>

#include "unfilter.h"

namespace pixmill {
namespace fast {
namespace {

// One pixel of B bytes into the low lanes, with one load of 4 or 8 bytes:
// the bytes past the pixel (at most 2) are read but unused, so rows need
// that slack after them (see unfilter.h).
template <unsigned B>
inline uint8x8_t Load(const uint8_t* p) {
  if (B <= 4) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return vreinterpret_u8_u32(vdup_n_u32(v));
  }
  uint64_t v;
  std::memcpy(&v, p, 8);
  return vcreate_u8(v);
}

// Stores exactly the B bytes of one pixel.
template <unsigned B>
inline void Store(uint8_t* p, uint8x8_t x) {
  const uint64_t v = vget_lane_u64(vreinterpret_u64_u8(x), 0);
  std::memcpy(p, &v, B);
}

template <unsigned B>
void Sub(uint8_t* row, size_t n) {
  uint8x8_t a = vdup_n_u8(0);
  for (size_t i = 0; i + B <= n; i += B) {
    a = vadd_u8(Load<B>(row + i), a);
    Store<B>(row + i, a);
  }
}

template <unsigned B>
void Avg(uint8_t* row, const uint8_t* prev, size_t n) {
  uint8x8_t a = vdup_n_u8(0);
  for (size_t i = 0; i + B <= n; i += B) {
    // vhadd is (a + b) >> 1 without the carry lost.
    a = vadd_u8(Load<B>(row + i), vhadd_u8(a, Load<B>(prev + i)));
    Store<B>(row + i, a);
  }
}

// Paeth on 16-bit lanes: pa = |b - c|, pb = |a - c|, pc = |a + b - 2c|; the
// predictor is a where pa is smallest, else b where pb is, else c.
template <unsigned B>
void Paeth(uint8_t* row, const uint8_t* prev, size_t n) {
  int16x8_t a = vdupq_n_s16(0), c = a;
  for (size_t i = 0; i + B <= n; i += B) {
    const int16x8_t b = vreinterpretq_s16_u16(vmovl_u8(Load<B>(prev + i)));
    const int16x8_t fromB = vsubq_s16(b, c);
    const int16x8_t fromA = vsubq_s16(a, c);
    const int16x8_t pa = vabsq_s16(fromB);
    const int16x8_t pb = vabsq_s16(fromA);
    const int16x8_t pc = vabsq_s16(vaddq_s16(fromA, fromB));
    const uint16x8_t useA = vandq_u16(vcleq_s16(pa, pb), vcleq_s16(pa, pc));
    const uint16x8_t useB = vcleq_s16(pb, pc);
    const int16x8_t pred = vbslq_s16(useA, a, vbslq_s16(useB, b, c));
    const uint8x8_t out = vadd_u8(Load<B>(row + i), vmovn_u16(vreinterpretq_u16_s16(pred)));
    Store<B>(row + i, out);
    a = vreinterpretq_s16_u16(vmovl_u8(out));
    c = b;
  }
}

void UpNeon(uint8_t* row, const uint8_t* prev, size_t n, unsigned) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) vst1q_u8(row + i, vaddq_u8(vld1q_u8(row + i), vld1q_u8(prev + i)));
  for (; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + prev[i]);
}

void SubNeon(uint8_t* row, const uint8_t* prev, size_t n, unsigned bpp) {
  switch (bpp) {
    case 3: return Sub<3>(row, n);
    case 4: return Sub<4>(row, n);
    case 6: return Sub<6>(row, n);
    case 8: return Sub<8>(row, n);
    default: return UnfilterSubScalar(row, prev, n, bpp);
  }
}

void AvgNeon(uint8_t* row, const uint8_t* prev, size_t n, unsigned bpp) {
  switch (bpp) {
    case 3: return Avg<3>(row, prev, n);
    case 4: return Avg<4>(row, prev, n);
    case 6: return Avg<6>(row, prev, n);
    case 8: return Avg<8>(row, prev, n);
    default: return UnfilterAvgScalar(row, prev, n, bpp);
  }
}

void PaethNeon(uint8_t* row, const uint8_t* prev, size_t n, unsigned bpp) {
  switch (bpp) {
    case 3: return Paeth<3>(row, prev, n);
    case 4: return Paeth<4>(row, prev, n);
    case 6: return Paeth<6>(row, prev, n);
    case 8: return Paeth<8>(row, prev, n);
    default: return UnfilterPaethScalar(row, prev, n, bpp);
  }
}

}  // namespace

bool FillNeon(UnfilterSet* set) {
  set->level = "neon";
  set->fn[1] = SubNeon;
  set->fn[2] = UpNeon;
  set->fn[3] = AvgNeon;
  set->fn[4] = PaethNeon;
  return true;
}

}  // namespace fast
}  // namespace pixmill

#endif  // aarch64
