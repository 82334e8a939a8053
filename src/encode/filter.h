// PNG row filtering for the encoder, with libpng's adaptive choice: for each
// row every filter of the mask is tried, and the one whose filtered bytes,
// taken as signed magnitudes, have the least sum wins (ties go to the earlier
// filter). The filters of an encoder read only the unfiltered rows, so every
// byte is independent of its neighbours' results and the SIMD routines take
// 16 or 32 bytes at a time. The routine set is chosen once, at first use,
// from the CPU's features; PIXMILL_SIMD=scalar (or sse2, avx2; ssse3 reads
// as sse2) caps the level, so that the tests run each one. On 64-bit ARM the
// one level is neon, which every cap but scalar allows.
#ifndef PIXMILL_ENCODE_FILTER_H_
#define PIXMILL_ENCODE_FILTER_H_

#include <cstddef>
#include <cstdint>

namespace pixmill {

// libpng's filter mask bits.
constexpr int kFilterNone = 0x08, kFilterSub = 0x10, kFilterUp = 0x20, kFilterAvg = 0x40,
              kFilterPaeth = 0x80;

// Every routine reads kFilterPad bytes before `row` and before `prev`, which
// the caller keeps zero (the pixel left of the first one is zero, as libpng
// has it), and never past row[n - 1] or prev[n - 1].
constexpr size_t kFilterPad = 8;

// The five sums of one row: sums[k] for filter type k (0 None to 4 Paeth).
using FilterSumsFn = void (*)(const uint8_t* row, const uint8_t* prev, size_t n, unsigned bpp,
                              uint64_t sums[5]);
// Writes filter type `type` (0 to 4) of the row to out[0, n).
using FilterWriteFn = void (*)(int type, const uint8_t* row, const uint8_t* prev, size_t n,
                               unsigned bpp, uint8_t* out);

struct FilterSet {
  const char* level;  // "scalar", "sse2", "avx2" or "neon"
  FilterSumsFn sums;
  FilterWriteFn write;
};

// The set in use, chosen on the first call (thread-safe).
const FilterSet& Filters();
// The scalar set, and the set of a SIMD level (null when this build or the
// CPU lacks it), for the tests and the benchmarks.
const FilterSet& ScalarFilters();
const FilterSet* SimdFilters(const char* level);

// Filters one row with `set`: writes the filter byte and the filtered row to
// out[0, n + 1). `prev` is the row above (zeros above the first row); both
// rows have kFilterPad zero bytes before them. `mask` holds libpng's filter
// bits and is not 0.
void FilterPaddedRow(const FilterSet& set, const uint8_t* row, const uint8_t* prev, size_t n,
                     unsigned bpp, int mask, uint8_t* out);

// The scalar routines, which the SIMD ones use for the bytes past their last
// whole register.
void FilterSumsScalar(const uint8_t* row, const uint8_t* prev, size_t n, unsigned bpp,
                      uint64_t sums[5]);
void FilterWriteScalar(int type, const uint8_t* row, const uint8_t* prev, size_t n, unsigned bpp,
                       uint8_t* out);

// The SIMD levels' sets; they return false where the CPU (or the
// architecture) lacks the level.
bool FillFilterSse2(FilterSet* set);
bool FillFilterAvx2(FilterSet* set);
bool FillFilterNeon(FilterSet* set);

}  // namespace pixmill

#endif  // PIXMILL_ENCODE_FILTER_H_
