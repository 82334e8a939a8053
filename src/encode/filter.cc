// The scalar filter routines, the choice of the set in use, and the adaptive
// choice of one row's filter.
#include "filter.h"

#include <cstdlib>
#include <cstring>

namespace pixmill {
namespace {

inline unsigned Magnitude(uint8_t v) { return v < 128 ? v : 256 - v; }

inline uint8_t PaethPredictor(int a, int b, int c) {
  int p = b - c, pc = a - c;
  const int pa = p < 0 ? -p : p;
  const int pb = pc < 0 ? -pc : pc;
  pc = (p + pc) < 0 ? -(p + pc) : p + pc;
  return static_cast<uint8_t>((pa <= pb && pa <= pc) ? a : (pb <= pc) ? b : c);
}

int LevelRank(const char* level) {
  if (std::strcmp(level, "scalar") == 0) return 0;
  if (std::strcmp(level, "sse2") == 0 || std::strcmp(level, "ssse3") == 0) return 1;
  return 2;  // avx2, neon, or a name of no level: no cap
}

FilterSet MakeScalar() { return {"scalar", FilterSumsScalar, FilterWriteScalar}; }

// The best level the CPU has, capped by PIXMILL_SIMD.
FilterSet Choose() {
  const char* cap = std::getenv("PIXMILL_SIMD");
  const int limit = cap != nullptr ? LevelRank(cap) : 2;
  FilterSet set = MakeScalar();
  FilterSet candidate = set;
  if (limit >= 1 && FillFilterSse2(&candidate)) set = candidate;
  if (limit >= 2 && FillFilterAvx2(&candidate)) set = candidate;
  if (limit >= 1 && FillFilterNeon(&candidate)) set = candidate;
  return set;
}

}  // namespace

// Byte j reads the bytes bpp before row[j] and prev[j], which are the zero padding
// for the first pixel, or real bytes when a SIMD routine hands over its tail.
void FilterSumsScalar(const uint8_t* row, const uint8_t* prev, size_t n, unsigned bpp,
                      uint64_t sums[5]) {
  const uint8_t* left = row - bpp;
  const uint8_t* upLeft = prev - bpp;
  uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0;
  for (size_t j = 0; j < n; ++j) {
    const uint8_t x = row[j], a = left[j], b = prev[j], c = upLeft[j];
    s0 += Magnitude(x);
    s1 += Magnitude(uint8_t(x - a));
    s2 += Magnitude(uint8_t(x - b));
    s3 += Magnitude(uint8_t(x - ((a + b) >> 1)));
    s4 += Magnitude(uint8_t(x - PaethPredictor(a, b, c)));
  }
  sums[0] += s0;
  sums[1] += s1;
  sums[2] += s2;
  sums[3] += s3;
  sums[4] += s4;
}

void FilterWriteScalar(int type, const uint8_t* row, const uint8_t* prev, size_t n, unsigned bpp,
                       uint8_t* out) {
  const uint8_t* left = row - bpp;
  const uint8_t* upLeft = prev - bpp;
  switch (type) {
    case 0:
      std::memcpy(out, row, n);
      break;
    case 1:
      for (size_t j = 0; j < n; ++j) out[j] = uint8_t(row[j] - left[j]);
      break;
    case 2:
      for (size_t j = 0; j < n; ++j) out[j] = uint8_t(row[j] - prev[j]);
      break;
    case 3:
      for (size_t j = 0; j < n; ++j) out[j] = uint8_t(row[j] - ((left[j] + prev[j]) >> 1));
      break;
    default:
      for (size_t j = 0; j < n; ++j) {
        out[j] = uint8_t(row[j] - PaethPredictor(left[j], prev[j], upLeft[j]));
      }
      break;
  }
}

const FilterSet& Filters() {
  static const FilterSet set = Choose();
  return set;
}

const FilterSet& ScalarFilters() {
  static const FilterSet set = MakeScalar();
  return set;
}

const FilterSet* SimdFilters(const char* level) {
  static FilterSet sets[2], neon;
  static const bool have[2] = {
      [] { sets[0] = MakeScalar(); return FillFilterSse2(&sets[0]); }(),
      [] { sets[1] = MakeScalar(); return FillFilterAvx2(&sets[1]); }(),
  };
  static const bool haveNeon = [] { neon = MakeScalar(); return FillFilterNeon(&neon); }();
  if (std::strcmp(level, "neon") == 0) return haveNeon ? &neon : nullptr;
  const int rank = LevelRank(level);
  if (rank == 0) return &ScalarFilters();
  return have[rank - 1] ? &sets[rank - 1] : nullptr;
}

void FilterPaddedRow(const FilterSet& set, const uint8_t* row, const uint8_t* prev, size_t n,
                     unsigned bpp, int mask, uint8_t* out) {
  static const int kBits[5] = {kFilterNone, kFilterSub, kFilterUp, kFilterAvg, kFilterPaeth};
  int chosen = -1;
  if ((mask & (mask - 1)) == 0) {
    for (int k = 0; k < 5; ++k) {
      if (kBits[k] == mask) chosen = k;
    }
  } else {
    // The least sum wins; a later filter must be strictly less, so the first
    // filter of the mask is taken whatever its sum when no other is less.
    uint64_t sums[5] = {0, 0, 0, 0, 0};
    set.sums(row, prev, n, bpp, sums);
    for (int k = 0; k < 5; ++k) {
      if ((mask & kBits[k]) != 0 && (chosen < 0 || sums[k] < sums[chosen])) chosen = k;
    }
  }
  if (chosen < 0) chosen = 0;
  out[0] = static_cast<uint8_t>(chosen);
  set.write(chosen, row, prev, n, bpp, out + 1);
}

#if !defined(__x86_64__)
bool FillFilterSse2(FilterSet*) { return false; }
bool FillFilterAvx2(FilterSet*) { return false; }
#endif
#if !defined(__aarch64__)
bool FillFilterNeon(FilterSet*) { return false; }
#endif

}  // namespace pixmill
