// The rows deflater's scan with AVX2: 32 positions at a time, each byte
// compared with the one before it and with the one a row before it; a
// match starts where four equal comparisons follow each other. Returns the
// scalar scan's position exactly (it hands the positions it cannot decide,
// near `lo` and `limit`, to the scalar scan). The function carries its own
// target, so this file builds without -m flags.
#include "deflate_rows.h"

#if defined(__x86_64__)

#include <immintrin.h>

namespace pixmill {
namespace {

__attribute__((target("avx2,bmi"))) size_t ScanAvx2(const uint8_t* buf, size_t p, size_t end, size_t limit,
                                                     size_t lo, size_t distance) {
  // The vector loop needs the byte before p and the one `distance` before
  // it, and 35 bytes from p (32 positions, each with its three after it).
  const size_t first = lo + (distance > 1 ? distance : 1);
  while (p < end && p < first) {
    if (RowsScanScalar(buf, p, p + 1, limit, lo, distance) == p) return p;
    ++p;
  }
  const bool far = distance > 1;
  while (p < end && p + 35 <= limit) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + p));
    const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + p - 1));
    // Bit k: the byte at p + k equals the one before it; bits 32 to 34 from
    // the three bytes after the register.
    uint64_t e = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, x1)));
    for (int k = 0; k < 3; ++k) e |= uint64_t(buf[p + 32 + k] == buf[p + 31 + k]) << (32 + k);
    uint64_t starts = e & (e >> 1) & (e >> 2) & (e >> 3);
    if (far) {
      const __m256i xd = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + p - distance));
      uint64_t f = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, xd)));
      for (int k = 0; k < 3; ++k) f |= uint64_t(buf[p + 32 + k] == buf[p + 32 + k - distance]) << (32 + k);
      starts |= f & (f >> 1) & (f >> 2) & (f >> 3);
    }
    starts &= 0xffffffffu;
    if (starts != 0) {
      const size_t q = p + _tzcnt_u64(starts);
      return q < end ? q : end;
    }
    p += 32;
  }
  return p < end ? RowsScanScalar(buf, p, end, limit, lo, distance) : end;
}

}  // namespace

RowsScanFn RowsScanAvx2() {
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("bmi")) return nullptr;
  return ScanAvx2;
}

}  // namespace pixmill

#else

namespace pixmill {
RowsScanFn RowsScanAvx2() { return nullptr; }
}  // namespace pixmill

#endif  // defined(__x86_64__)
