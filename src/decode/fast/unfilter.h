// PNG row unfiltering (None, Sub, Up, Average, Paeth) in place, with the
// routine for each filter chosen once, at first use, from the CPU's features.
// Every SIMD routine has a scalar twin here; PIXMILL_SIMD=scalar (or sse2,
// ssse3, avx2) caps the level, so that the tests run each one. On 64-bit ARM
// the one level is neon, which every cap but scalar allows.
#ifndef PIXMILL_DECODE_FAST_UNFILTER_H_
#define PIXMILL_DECODE_FAST_UNFILTER_H_

#include <cstddef>
#include <cstdint>

namespace pixmill {
namespace fast {

// Unfilters `row` (n bytes, `bpp` bytes a pixel, 1 to 8) in place. `prev` is
// the unfiltered row above, or null for the first row of an image or pass.
// The SIMD routines may read (never write) up to kSlack bytes past the end of
// `row` and of `prev`; callers keep that many readable, initialised bytes
// there.
constexpr size_t kSlack = 8;

using UnfilterFn = void (*)(uint8_t* row, const uint8_t* prev, size_t n, unsigned bpp);
// Two rows of one filter type at once: `first` below `prev`, `second` below
// `first`. The second row goes a pixel behind the first, so that the two
// chains of pixels (each depends on the one to its left) overlap in the CPU.
// The same reads past the rows as a one-row routine.
using UnfilterPairFn = void (*)(uint8_t* first, uint8_t* second, const uint8_t* prev, size_t n, unsigned bpp);

struct UnfilterSet {
  const char* level;     // "scalar", "sse2", "ssse3", "avx2" or "neon"
  UnfilterFn fn[5];      // by filter type; prev is never null here
  UnfilterPairFn pair[5];  // by filter type, null where rows go one at a time
};

// The set in use, chosen on the first call (thread-safe).
const UnfilterSet& Unfilters();

// The scalar set, and the sets of each SIMD level this build has (null when
// the CPU lacks the level), for the tests and the benchmarks.
const UnfilterSet& ScalarUnfilters();
const UnfilterSet* SimdUnfilters(const char* level);

// Returns false for a filter type above 4.
bool UnfilterRow(const UnfilterSet& set, uint8_t filter, uint8_t* row, const uint8_t* prev,
                 size_t n, unsigned bpp);

// Whether two rows of this filter type below `prev` go together (then
// UnfilterPair does both).
inline bool PairsRows(const UnfilterSet& set, uint8_t filter, uint8_t nextFilter, const uint8_t* prev) {
  return prev != nullptr && filter == nextFilter && filter <= 4 && set.pair[filter] != nullptr;
}
inline void UnfilterPair(const UnfilterSet& set, uint8_t filter, uint8_t* first, uint8_t* second,
                         const uint8_t* prev, size_t n, unsigned bpp) {
  set.pair[filter](first, second, prev, n, bpp);
}

// Scalar routines, shared by the SIMD files for the byte widths they leave.
void UnfilterSubScalar(uint8_t* row, const uint8_t* prev, size_t n, unsigned bpp);
void UnfilterUpScalar(uint8_t* row, const uint8_t* prev, size_t n, unsigned bpp);
void UnfilterAvgScalar(uint8_t* row, const uint8_t* prev, size_t n, unsigned bpp);
void UnfilterPaethScalar(uint8_t* row, const uint8_t* prev, size_t n, unsigned bpp);

// The SIMD levels' sets; they return false where the CPU (or the
// architecture) lacks the level.
bool FillSse2(UnfilterSet* set);
bool FillSsse3(UnfilterSet* set);
bool FillAvx2(UnfilterSet* set);
bool FillNeon(UnfilterSet* set);

}  // namespace fast
}  // namespace pixmill

#endif  // PIXMILL_DECODE_FAST_UNFILTER_H_
