// The parts of the rows deflater (deflate_rows.cc) that its x86 build
// (deflate_rows_x86.cc) shares: the scan for the next place a match starts.
#ifndef PIXMILL_ENCODE_DEFLATE_ROWS_H_
#define PIXMILL_ENCODE_DEFLATE_ROWS_H_

#include <cstddef>
#include <cstdint>

namespace pixmill {

// The shortest match the rows deflater takes.
constexpr size_t kRowsMinMatch = 4;

// The first position q in [p, end) where a match starts: the kRowsMinMatch
// bytes at q lie below `limit` and equal those one byte before them (q - 1
// >= lo) or, where `distance` is not 0, those `distance` bytes before them
// (q - distance >= lo); `end` when there is none. buf[lo, limit) is
// readable. Every build returns the same position.
using RowsScanFn = size_t (*)(const uint8_t* buf, size_t p, size_t end, size_t limit, size_t lo,
                              size_t distance);

size_t RowsScanScalar(const uint8_t* buf, size_t p, size_t end, size_t limit, size_t lo, size_t distance);
// The AVX2 scan, or null where this build or the CPU lacks AVX2.
RowsScanFn RowsScanAvx2();

// The scan in use ("scalar" or "avx2"), chosen once from the CPU's
// features; PIXMILL_SIMD=scalar keeps the scalar one.
const char* RowsScanLevel();

}  // namespace pixmill

#endif  // PIXMILL_ENCODE_DEFLATE_ROWS_H_
