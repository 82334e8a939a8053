// The fast path's inflate tables: a fresh set with its symbol values, the
// making of a table from a code's lengths by zlib's rules (which sets are
// refused), the literal pairs and the fixed codes. The entry format is
// inflate_tables.h's; the decoding that reads the tables, and the few sets
// kept between calls, are inflate.cc's.
#include "inflate_tables.h"

#include <cstring>
#include <new>

namespace pixmill {
namespace fast {
namespace {

constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

enum class Code { kPrecode, kLitLen, kDistance };

}  // namespace

InflateTables* MakeInflateTables() {
  InflateTables* t = new (std::nothrow) InflateTables;
  if (t == nullptr) return nullptr;
  for (uint32_t s = 0; s < 288; ++s) {
    t->litSymbols[s] = s < 256    ? kLiteral | s << 8
                       : s == 256 ? kExceptional | kEnd
                       : s < 286  ? uint32_t(kLengthBase[s - 257]) << 16 | kLengthExtra[s - 257]
                                  : kExceptional;
  }
  for (uint32_t s = 0; s < 32; ++s) {
    t->distSymbols[s] = s < 30 ? uint32_t(kDistBase[s]) << 16 | kDistExtra[s] : kExceptional;
  }
  for (uint32_t s = 0; s < 19; ++s) t->preSymbols[s] = s << 16;
  t->fixedLoaded = false;
  t->pairs = false;
  return t;
}

namespace {

// The entry of a symbol whose code uses `bits` bits of this table.
inline uint32_t WithLength(uint32_t symbol, unsigned bits) {
  if (symbol == kExceptional) return symbol;  // invalid: nothing to use
  if (symbol & kLiteral) return symbol + bits;
  return symbol + (bits << 8) + bits;
}

// Builds the decoding table of the canonical code with the given code
// lengths (each 0 to 15) by zlib's rules: an over-subscribed set is refused;
// an incomplete one is refused but for a single code of one bit (whose other
// codeword is invalid); an empty set is refused but for distances (whose
// every codeword is then invalid).
//
// The main table is filled length by length in the codewords' bit-reversed
// order: the entries of the codes up to length L fill the first 2^L slots,
// which are then copied up to make the first 2^(L+1). Codes longer than the
// main table go to subtables, one per main-table prefix, sized for the
// longest code under that prefix.
bool BuildTable(const uint8_t* lengths, unsigned n, const uint32_t* symbols, unsigned mainBits, uint32_t* table,
                size_t capacity, Code code) {
  unsigned count[16] = {};
  for (unsigned i = 0; i < n; ++i) count[lengths[i]]++;
  count[0] = 0;
  unsigned max = 15;
  while (max >= 1 && count[max] == 0) --max;
  const size_t mainSize = size_t(1) << mainBits;
  if (max == 0) {
    if (code != Code::kDistance) return false;
    for (size_t i = 0; i < mainSize; ++i) table[i] = kExceptional;
    return true;
  }
  int left = 1;
  for (unsigned len = 1; len <= 15; ++len) {
    left = (left << 1) - static_cast<int>(count[len]);
    if (left < 0) return false;
  }
  if (left > 0) {
    // Incomplete: taken only as one code of one bit, codeword 0.
    if (code == Code::kPrecode || max != 1) return false;
    unsigned s = 0;
    while (lengths[s] == 0) ++s;
    const uint32_t e = WithLength(symbols[s], 1);
    for (size_t i = 0; i < mainSize; i += 2) {
      table[i] = e;
      table[i + 1] = kExceptional;
    }
    return true;
  }

  // The symbols sorted by code length, then by value: canonical order.
  unsigned offset[17];
  offset[1] = 0;
  for (unsigned len = 1; len <= 15; ++len) offset[len + 1] = offset[len] + count[len];
  uint16_t sorted[320];
  for (unsigned s = 0; s < n; ++s) {
    if (lengths[s] != 0) sorted[offset[lengths[s]]++] = static_cast<uint16_t>(s);
  }

  // `codeword` is the next code, bit-reversed, of length `len`.
  unsigned i = 0, codeword = 0, len = 1;
  const unsigned total = offset[15];
  const unsigned lastMain = max < mainBits ? max : mainBits;
  for (; len <= lastMain; ++len) {
    if (len > 1) std::memcpy(table + (size_t(1) << (len - 1)), table, sizeof(uint32_t) << (len - 1));
    for (unsigned k = count[len]; k > 0; --k) {
      table[codeword] = WithLength(symbols[sorted[i]], len);
      if (++i == total) break;
      // The next codeword: add one at the top bit, carrying down.
      unsigned bit = 1u << (len - 1);
      while (codeword & bit) bit >>= 1;
      codeword = (codeword & (bit - 1)) | bit;
    }
  }
  for (size_t filled = size_t(1) << lastMain; filled < mainSize; filled <<= 1) {
    std::memcpy(table + filled, table, filled * sizeof(uint32_t));
  }
  if (max <= mainBits) return true;

  // The longer codes: here codeword is the first of them, of length mainBits + 1.
  unsigned remaining[16];
  for (unsigned l = 0; l <= 15; ++l) remaining[l] = count[l];
  size_t at = mainSize;
  size_t prefix = mainSize;  // none yet
  size_t subStart = 0;
  unsigned subBits = 0;
  for (len = mainBits + 1; len <= max; ++len) {
    for (unsigned k = count[len]; k > 0; --k) {
      const size_t p = codeword & (mainSize - 1);
      if (p != prefix) {
        // A new subtable: wide enough for every code left under this prefix
        // (the codes are complete, so the remaining counts say how wide).
        prefix = p;
        subBits = len - mainBits;
        unsigned used = remaining[len];
        while (used < (1u << subBits) && mainBits + subBits < 15) {
          ++subBits;
          used = (used << 1) + remaining[mainBits + subBits];
        }
        if (capacity - at < (size_t(1) << subBits)) return false;
        subStart = at;
        at += size_t(1) << subBits;
        table[p] = static_cast<uint32_t>(subStart) << 16 | kExceptional | kSubtable | subBits << 8 | mainBits;
      }
      const uint32_t e = WithLength(symbols[sorted[i]], len - mainBits);
      for (size_t j = codeword >> mainBits; j < (size_t(1) << subBits); j += size_t(1) << (len - mainBits)) {
        table[subStart + j] = e;
      }
      remaining[len]--;
      if (++i == total) return true;
      unsigned bit = 1u << (len - 1);
      while (codeword & bit) bit >>= 1;
      codeword = (codeword & (bit - 1)) | bit;
    }
  }
  return true;
}

// Turns each main-table literal whose next code is a literal too, both
// fitting in the index bits, into an entry for the two: the bits past the
// first code are the low bits of the second, which has one entry wherever
// those bits stand. Decoding the pair is decoding the two in turn.
void PairLiterals(uint32_t* table) {
  constexpr size_t kSize = size_t(1) << kLitBits;
  uint32_t single[kSize];
  std::memcpy(single, table, sizeof single);
  for (size_t i = 0; i < kSize; ++i) {
    const uint32_t first = single[i];
    if (!(first & kLiteral)) continue;
    const unsigned used = first & 0xff;
    const uint32_t second = single[i >> used];
    if (!(second & kLiteral) || used + (second & 0xff) > kLitBits) continue;
    table[i] = first + (second & 0xff) + kPair + ((second & 0xff00) << 8);
  }
}

}  // namespace

bool BuildPrecodeTable(InflateTables* t, const uint8_t* lengths) {
  return BuildTable(lengths, 19, t->preSymbols, kPreBits, t->pre, sizeof t->pre / sizeof t->pre[0], Code::kPrecode);
}

bool BuildDynamicTables(InflateTables* t, const uint8_t* lengths, unsigned nlit, unsigned ndist) {
  t->fixedLoaded = false;
  if (!BuildTable(lengths, nlit, t->litSymbols, kLitBits, t->lit, kLitEntries, Code::kLitLen)) return false;
  if (t->pairs) PairLiterals(t->lit);
  return BuildTable(lengths + nlit, ndist, t->distSymbols, kDistBits, t->dist, kDistEntries, Code::kDistance);
}

bool LoadFixedTables(InflateTables* t) {
  if (t->fixedLoaded) return true;
  uint8_t lengths[288 + 32];
  for (unsigned s = 0; s < 288; ++s) lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
  for (unsigned s = 0; s < 32; ++s) lengths[288 + s] = 5;
  if (!BuildTable(lengths, 288, t->litSymbols, kLitBits, t->lit, kLitEntries, Code::kLitLen)) return false;
  if (t->pairs) PairLiterals(t->lit);
  t->fixedLoaded = BuildTable(lengths + 288, 32, t->distSymbols, kDistBits, t->dist, kDistEntries, Code::kDistance);
  return t->fixedLoaded;
}

}  // namespace fast
}  // namespace pixmill
