/*
 * Turns filtered PNG rows back into pixels by adding to each byte a prediction from bytes already
 * restored, modulo 256. UnfilterRow picks the routine by filter type from a function table, or
 * takes a scalar path when there is no row above. The tables start as scalar, and the Fill
 * functions overwrite the entries they speed up. Rows must be restored top to bottom, since each
 * one reads the finished row above.
 */
#include "unfilter.h"

#include <cstdlib>
#include <cstring>

namespace pixmill {
namespace fast {

namespace {

void UnfilterNone(uint8_t*, const uint8_t*, size_t, unsigned) {}

// Distances from a + b - c to each neighbour, with that sum cancelled out of pa and pb. Ties go to
// a, then b, then c. For a=10, b=20, c=12: pa=8, pb=2, pc=6, so b is returned.
inline uint8_t Paeth(int a, int b, int c) {
  const int pa = std::abs(b - c);
  const int pb = std::abs(a - c);
  const int pc = std::abs(a + b - 2 * c);
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  if (pb <= pc) return static_cast<uint8_t>(b);
  return static_cast<uint8_t>(c);
}

// The first row of an image or pass has an all-zero row above it: Up is
// then None, Paeth is Sub, and Average adds half the left neighbour.
void UnfilterFirst(uint8_t filter, uint8_t* row, size_t n, unsigned bpp) {
  // The first bpp bytes have no left neighbour either, so they are already final.
  switch (filter) {
    case 1:
    case 4:
      for (size_t i = bpp; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - bpp]);
      break;
    case 3:
      for (size_t i = bpp; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + (row[i - bpp] >> 1));
      break;
    default:
      break;
  }
}

UnfilterSet MakeScalar() {
  return {"scalar",
          {UnfilterNone, UnfilterSubScalar, UnfilterUpScalar, UnfilterAvgScalar, UnfilterPaethScalar},
          {nullptr, nullptr, nullptr, nullptr, nullptr}};
}

int LevelRank(const char* level) {
  if (std::strcmp(level, "scalar") == 0) return 0;
  if (std::strcmp(level, "sse2") == 0) return 1;
  if (std::strcmp(level, "ssse3") == 0) return 2;
  return 3;  // avx2, neon, or a name of no level: no cap
}

// The best level the CPU has, capped by PIXMILL_SIMD.
UnfilterSet Choose() {
  const char* cap = std::getenv("PIXMILL_SIMD");
  const int limit = cap != nullptr ? LevelRank(cap) : 3;
  UnfilterSet set = MakeScalar();
  UnfilterSet candidate = set;
  // Levels accumulate in candidate: FillSsse3 replaces only Paeth and relies on the SSE2 entries
  // below it. A Fill that returns false has written nothing.
  if (limit >= 1 && FillSse2(&candidate)) set = candidate;
  if (limit >= 2 && FillSsse3(&candidate)) set = candidate;
  if (limit >= 3 && FillAvx2(&candidate)) set = candidate;
  if (limit >= 1 && FillNeon(&candidate)) set = candidate;
  return set;
}

}  // namespace

void UnfilterSubScalar(uint8_t* row, const uint8_t*, size_t n, unsigned bpp) {
  // Must run left to right, because row[i - bpp] has to be restored already.
  for (size_t i = bpp; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - bpp]);
}

void UnfilterUpScalar(uint8_t* row, const uint8_t* prev, size_t n, unsigned) {
  for (size_t i = 0; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + prev[i]);
}

void UnfilterAvgScalar(uint8_t* row, const uint8_t* prev, size_t n, unsigned bpp) {
  const size_t head = bpp < n ? bpp : n;
  for (size_t i = 0; i < head; ++i) row[i] = static_cast<uint8_t>(row[i] + (prev[i] >> 1));
  for (size_t i = bpp; i < n; ++i) {
    // The sum is taken as int, keeping the ninth bit: 200 and 100 give 150, where 8 bits would
    // give 22.
    row[i] = static_cast<uint8_t>(row[i] + ((row[i - bpp] + prev[i]) >> 1));
  }
}

void UnfilterPaethScalar(uint8_t* row, const uint8_t* prev, size_t n, unsigned bpp) {
  const size_t head = bpp < n ? bpp : n;
  // With a and c zero, the predictor always equals b, so the first pixel needs no Paeth call.
  for (size_t i = 0; i < head; ++i) row[i] = static_cast<uint8_t>(row[i] + prev[i]);
  for (size_t i = bpp; i < n; ++i) {
    row[i] = static_cast<uint8_t>(row[i] + Paeth(row[i - bpp], prev[i], prev[i - bpp]));
  }
}

const UnfilterSet& Unfilters() {
  // PIXMILL_SIMD is read once here; later changes have no effect.
  static const UnfilterSet set = Choose();
  return set;
}

const UnfilterSet& ScalarUnfilters() {
  static const UnfilterSet set = MakeScalar();
  return set;
}

const UnfilterSet* SimdUnfilters(const char* level) {
  static UnfilterSet sets[3], neon;
  static const bool have[3] = {
      [] { sets[0] = MakeScalar(); return FillSse2(&sets[0]); }(),
      [] { sets[1] = MakeScalar(); return FillSse2(&sets[1]) && FillSsse3(&sets[1]); }(),
      [] { sets[2] = MakeScalar(); return FillSse2(&sets[2]) && FillSsse3(&sets[2]) && FillAvx2(&sets[2]); }(),
  };
  static const bool haveNeon = [] { neon = MakeScalar(); return FillNeon(&neon); }();
  // Tested before LevelRank, which ranks neon 3 and would select the AVX2 slot.
  if (std::strcmp(level, "neon") == 0) return haveNeon ? &neon : nullptr;
  const int rank = LevelRank(level);
  if (rank == 0) return &ScalarUnfilters();
  return have[rank - 1] ? &sets[rank - 1] : nullptr;
}

bool UnfilterRow(const UnfilterSet& set, uint8_t filter, uint8_t* row, const uint8_t* prev,
                 size_t n, unsigned bpp) {
  // Guards the five-entry table index below.
  if (filter > 4) return false;
  if (prev == nullptr) {
    UnfilterFirst(filter, row, n, bpp);
  } else {
    set.fn[filter](row, prev, n, bpp);
  }
  return true;
}

#if !defined(__x86_64__)
// Stubs for other architectures leave the set untouched, so Choose keeps what it had.
bool FillSse2(UnfilterSet*) { return false; }
bool FillSsse3(UnfilterSet*) { return false; }
bool FillAvx2(UnfilterSet*) { return false; }
#endif
#if !defined(__aarch64__)
bool FillNeon(UnfilterSet*) { return false; }
#endif

}  // namespace fast
}  // namespace pixmill
