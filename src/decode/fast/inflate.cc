#include "inflate.h"

#include <libdeflate.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace pixmill {
namespace fast {

// A table entry: value << 16 | kind << 12 | extra bits << 8 | bits used,
// the bits used being the code's length and its extra bits.
// For a literal the value is the byte; for a length or a distance, its base
// (the extra bits are added to it); for a pointer to a subtable, the
// subtable's index, with its index width as the extra bits. An invalid
// entry marks a codeword zlib refuses: the unused half of a one-bit code, a
// reserved symbol, any distance of an empty distance code.
namespace {

enum : uint32_t { kValue = 0, kLength = 1, kEnd = 2, kSub = 3, kInvalid = 4 };
// Also set in a literal's entry, so that the commonest case is one test.
constexpr uint32_t kLiteral = uint32_t(1) << 31;
// In the pair table: the entry holds a second literal in bits 8 to 15, and
// the code length is that of both codes.
constexpr uint32_t kTwo = uint32_t(1) << 30;

constexpr uint32_t Entry(uint32_t value, uint32_t kind, uint32_t extra) {
  return value << 16 | kind << 12 | extra << 8;
}
constexpr uint32_t KindOf(uint32_t e) { return (e >> 12) & 7; }
constexpr uint32_t ExtraOf(uint32_t e) { return (e >> 8) & 15; }
// The bits a symbol uses (its code and its extra bits) are the entry's low
// bits, so that one shift by them drops the symbol whole.
constexpr uint32_t LengthOf(uint32_t e) { return e & 63; }

constexpr unsigned kLitBits = 11, kDistBits = 8, kPreBits = 7;
// Each subtable serves at least one symbol and holds at most 2^(15 - main bits) entries.
constexpr size_t kLitEntries = (size_t(1) << kLitBits) + 288 * 16;
constexpr size_t kDistEntries = (size_t(1) << kDistBits) + 32 * 128;

constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr uint8_t kPrecodeOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

enum class Code { kPrecode, kLitLen, kDistance };

}  // namespace

struct InflateTables {
  uint32_t lit[kLitEntries];
  // The main literal/length table with each literal entry that leaves room
  // for a whole second literal code holding both.
  uint32_t pairs[size_t(1) << kLitBits];
  uint32_t dist[kDistEntries];
  uint32_t pre[size_t(1) << kPreBits];
  uint32_t litSymbols[288];   // what each literal/length symbol decodes to
  uint32_t distSymbols[32];
  uint32_t preSymbols[19];
  bool fixedLoaded;  // lit and dist hold the fixed codes
};

InflateTables* NewInflateTables() {
  InflateTables* t = new (std::nothrow) InflateTables;
  if (t == nullptr) return nullptr;
  for (uint32_t s = 0; s < 288; ++s) {
    t->litSymbols[s] = s < 256    ? Entry(s, kValue, 0) | kLiteral
                       : s == 256 ? Entry(0, kEnd, 0)
                       : s < 286  ? Entry(kLengthBase[s - 257], kLength, kLengthExtra[s - 257])
                                  : Entry(0, kInvalid, 0);
  }
  for (uint32_t s = 0; s < 32; ++s) {
    t->distSymbols[s] = s < 30 ? Entry(kDistBase[s], kValue, kDistExtra[s]) : Entry(0, kInvalid, 0);
  }
  for (uint32_t s = 0; s < 19; ++s) t->preSymbols[s] = Entry(s, kValue, 0);
  t->fixedLoaded = false;
  return t;
}

void FreeInflateTables(InflateTables* tables) { delete tables; }

namespace {

// Builds the decoding table of the canonical code with the given code
// lengths (each 0 to 15) by zlib's rules: an over-subscribed set is refused;
// an incomplete one is refused but for a single code of one bit (whose other
// codeword is invalid); an empty set is refused but for distances (whose
// every codeword is then invalid).
bool BuildTable(const uint8_t* lengths, unsigned n, const uint32_t* symbols, unsigned mainBits, uint32_t* table,
                size_t capacity, Code code) {
  unsigned count[16] = {};
  for (unsigned i = 0; i < n; ++i) count[lengths[i]]++;
  count[0] = 0;
  unsigned max = 15;
  while (max >= 1 && count[max] == 0) --max;
  const size_t mainSize = size_t(1) << mainBits;
  const uint32_t invalid = Entry(0, kInvalid, 0) | 1;
  for (size_t i = 0; i < mainSize; ++i) table[i] = invalid;
  if (max == 0) return code == Code::kDistance;
  int left = 1;
  for (unsigned len = 1; len <= 15; ++len) {
    left = (left << 1) - static_cast<int>(count[len]);
    if (left < 0) return false;
  }
  if (left > 0 && (code == Code::kPrecode || max != 1)) return false;

  unsigned next[16] = {};
  for (unsigned len = 2; len <= 15; ++len) next[len] = (next[len - 1] + count[len - 1]) << 1;
  uint16_t reversed[320];
  uint8_t groupMax[size_t(1) << kLitBits] = {};
  for (unsigned s = 0; s < n; ++s) {
    const unsigned len = lengths[s];
    if (len == 0) continue;
    unsigned c = next[len]++, r = 0;
    for (unsigned b = 0; b < len; ++b, c >>= 1) r = (r << 1) | (c & 1);
    reversed[s] = static_cast<uint16_t>(r);
    if (len > mainBits) {
      uint8_t& g = groupMax[r & (mainSize - 1)];
      if (len > g) g = static_cast<uint8_t>(len);
    }
  }
  // The subtables, after the main table, one per prefix of the longer codes.
  size_t at = mainSize;
  for (size_t p = 0; p < mainSize; ++p) {
    if (groupMax[p] == 0) continue;
    const unsigned subBits = groupMax[p] - mainBits;
    if (capacity - at < (size_t(1) << subBits)) return false;
    table[p] = Entry(static_cast<uint32_t>(at), kSub, subBits) | mainBits;
    for (size_t i = 0; i < (size_t(1) << subBits); ++i) table[at + i] = invalid;
    at += size_t(1) << subBits;
  }
  for (unsigned s = 0; s < n; ++s) {
    const unsigned len = lengths[s];
    if (len == 0) continue;
    const unsigned r = reversed[s];
    if (len <= mainBits) {
      for (size_t i = r; i < mainSize; i += size_t(1) << len) table[i] = symbols[s] | (len + ExtraOf(symbols[s]));
    } else {
      const uint32_t sub = table[r & (mainSize - 1)];
      const size_t base = sub >> 16, size = size_t(1) << ExtraOf(sub);
      const unsigned rest = len - mainBits;
      for (size_t i = r >> mainBits; i < size; i += size_t(1) << rest) {
        table[base + i] = symbols[s] | (rest + ExtraOf(symbols[s]));
      }
    }
  }
  return true;
}

// The pair table from the literal/length table just built.
void BuildPairs(InflateTables* t) {
  for (size_t i = 0; i < (size_t(1) << kLitBits); ++i) {
    const uint32_t e = t->lit[i];
    t->pairs[i] = e;
    if (!(e & kLiteral)) continue;
    const unsigned first = LengthOf(e);
    // The next code's entry from the bits known in this index (the rest
    // read as zeros): a literal whose code lies within them is exact.
    const uint32_t f = t->lit[i >> first];
    if ((f & kLiteral) && LengthOf(f) <= kLitBits - first) {
      t->pairs[i] = kLiteral | kTwo | (e & 0x00ff0000) | ((f >> 8) & 0xff00) | (first + LengthOf(f));
    }
  }
}

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

// The input as bits, least significant first. `pos` may run past the end of
// the input, where the bits read are zeros; whoever ends the stream checks
// that no such bit was used. The bits of `buf` above `left` are the input's
// next bytes (or zeros past its end), so that a refill may OR them again.
struct Bits {
  const uint8_t* in;
  size_t size;
  size_t pos;
  uint64_t buf;
  unsigned left;

  // At least 56 bits in `buf`.
  inline void Refill() {
    if (pos <= size && size - pos >= 8) {
      buf |= Load64(in + pos) << left;
      pos += (63 - left) >> 3;
      left |= 56;
    } else {
      while (left <= 56) {
        buf |= uint64_t(pos < size ? in[pos] : 0) << left;
        ++pos;
        left += 8;
      }
    }
  }
  inline uint32_t Take(unsigned n) {
    const uint32_t v = static_cast<uint32_t>(buf & ((uint64_t(1) << n) - 1));
    buf >>= n;
    left -= n;
    return v;
  }
  inline uint32_t Decode(const uint32_t* table, unsigned mainBits) {
    uint32_t e = table[buf & ((uint64_t(1) << mainBits) - 1)];
    if (KindOf(e) == kSub) {
      buf >>= mainBits;
      left -= mainBits;
      e = table[(e >> 16) + (buf & ((uint64_t(1) << ExtraOf(e)) - 1))];
    }
    buf >>= LengthOf(e);
    left -= LengthOf(e);
    return e;
  }
  // The offset of the byte after the last bit used, once the partial byte
  // has been dropped.
  inline size_t AlignedPosition() {
    Take(left & 7);
    return pos - left / 8;
  }
};

bool ReadDynamicHeader(InflateTables* t, Bits& bits) {
  bits.Refill();
  const unsigned nlit = bits.Take(5) + 257, ndist = bits.Take(5) + 1, ncode = bits.Take(4) + 4;
  if (nlit > 286 || ndist > 30) return false;
  uint8_t pre[19] = {};
  for (unsigned i = 0; i < ncode; ++i) {
    if (bits.left < 3) bits.Refill();
    pre[kPrecodeOrder[i]] = static_cast<uint8_t>(bits.Take(3));
  }
  if (!BuildTable(pre, 19, t->preSymbols, kPreBits, t->pre, sizeof t->pre / sizeof t->pre[0], Code::kPrecode)) {
    return false;
  }
  uint8_t lengths[286 + 30];
  const unsigned total = nlit + ndist;
  for (unsigned i = 0; i < total;) {
    if (bits.left < 14) bits.Refill();
    const uint32_t symbol = bits.Decode(t->pre, kPreBits) >> 16;
    if (symbol < 16) {
      lengths[i++] = static_cast<uint8_t>(symbol);
      continue;
    }
    uint8_t value = 0;
    unsigned repeat;
    if (symbol == 16) {
      if (i == 0) return false;
      value = lengths[i - 1];
      repeat = 3 + bits.Take(2);
    } else if (symbol == 17) {
      repeat = 3 + bits.Take(3);
    } else {
      repeat = 11 + bits.Take(7);
    }
    if (repeat > total - i) return false;
    std::memset(lengths + i, value, repeat);
    i += repeat;
  }
  if (lengths[256] == 0) return false;
  t->fixedLoaded = false;
  if (!BuildTable(lengths, nlit, t->litSymbols, kLitBits, t->lit, kLitEntries, Code::kLitLen)) return false;
  BuildPairs(t);
  return BuildTable(lengths + nlit, ndist, t->distSymbols, kDistBits, t->dist, kDistEntries, Code::kDistance);
}

bool LoadFixed(InflateTables* t) {
  if (t->fixedLoaded) return true;
  uint8_t lengths[288 + 32];
  for (unsigned s = 0; s < 288; ++s) lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
  for (unsigned s = 0; s < 32; ++s) lengths[288 + s] = 5;
  if (!BuildTable(lengths, 288, t->litSymbols, kLitBits, t->lit, kLitEntries, Code::kLitLen)) return false;
  BuildPairs(t);
  t->fixedLoaded = BuildTable(lengths + 288, 32, t->distSymbols, kDistBits, t->dist, kDistEntries, Code::kDistance);
  return t->fixedLoaded;
}

// A match: `length` bytes from `distance` back. With `room`, 8-byte stores
// may run up to 16 bytes past the start or 8 past the end of the match.
inline uint8_t* CopyMatch(uint8_t* o, uint32_t length, uint32_t distance, bool room) {
  const uint8_t* src = o - distance;
  uint8_t* const end = o + length;
  if (room) {
    if (distance >= 8) {
      // Two words before the loop: most matches are short.
      std::memcpy(o, src, 8);
      std::memcpy(o + 8, src + 8, 8);
      o += 16;
      src += 16;
      while (o < end) {
        std::memcpy(o, src, 8);
        o += 8;
        src += 8;
      }
      return end;
    }
    // A distance below 8 repeats a pattern of that period: eight bytes of
    // it, stored at steps of the largest multiple of the period in eight.
    static constexpr uint8_t kStep[8] = {0, 8, 8, 6, 8, 5, 6, 7};
    uint8_t pattern[8];
    for (unsigned k = 0; k < 8; ++k) pattern[k] = k < distance ? src[k] : pattern[k - distance];
    const unsigned step = kStep[distance];
    do {
      std::memcpy(o, pattern, 8);
      o += step;
    } while (o < end);
    return end;
  }
  for (uint32_t k = 0; k < length; ++k) o[k] = src[k];
  return end;
}

// One Huffman-coded block's symbols, up to its end-of-block code. While at
// least 16 input bytes and room for eight literals or the longest match with
// its overrun are left, a refill takes no branch and a store no check; the
// last bytes go one symbol at a time with both checked. The bit reader's
// state is held in locals here: the output stores could otherwise alias it.
bool InflateBlock(const InflateTables* t, Bits& bits, uint8_t* const out, uint8_t*& outNext, uint8_t* const outEnd) {
  constexpr size_t kRoom = 258 + 16 + 8;
  const uint8_t* const in = bits.in;
  const size_t size = bits.size;
  size_t pos = bits.pos;
  uint64_t buf = bits.buf;
  unsigned left = bits.left;
  uint8_t* o = outNext;
  const uint32_t* const lit = t->lit;
  const uint32_t* const pairs = t->pairs;
  const uint32_t* const dist = t->dist;
  bool ok = false;

  auto refill = [&]() {
    if (pos <= size && size - pos >= 8) {
      buf |= Load64(in + pos) << left;
      pos += (63 - left) >> 3;
      left |= 56;
    } else {
      while (left <= 56) {
        buf |= uint64_t(pos < size ? in[pos] : 0) << left;
        ++pos;
        left += 8;
      }
    }
  };
  // The entry at the next bits, through its subtable (whose index bits are
  // then used) where it has one.
  auto lookup = [&](const uint32_t* table, unsigned mainBits) {
    uint32_t e = table[buf & ((uint64_t(1) << mainBits) - 1)];
    if (__builtin_expect(KindOf(e) == kSub, 0)) {
      buf >>= mainBits;
      left -= mainBits;
      e = table[(e >> 16) + (buf & ((uint64_t(1) << ExtraOf(e)) - 1))];
    }
    return e;
  };
  // Uses a length or distance symbol: its base plus its extra bits.
  auto value = [&](uint32_t e) {
    const unsigned used = LengthOf(e), extra = ExtraOf(e);
    const uint64_t saved = buf;
    buf >>= used;
    left -= used;
    return (e >> 16) + static_cast<uint32_t>((saved >> (used - extra)) & ((uint64_t(1) << extra) - 1));
  };

  constexpr uint64_t kLitMask = (uint64_t(1) << kLitBits) - 1;
  // Two refills of at most 7 bytes each may follow the check.
  const size_t inLimit = size >= 16 ? size - 16 : 0;
  const bool roomy = size >= 16 && static_cast<size_t>(outEnd - out) >= kRoom;
  uint8_t* const outLimit = roomy ? outEnd - kRoom : out;  // read only when roomy
  for (;;) {
    if (roomy && o <= outLimit && pos <= inLimit) {
      buf |= Load64(in + pos) << left;
      pos += (63 - left) >> 3;
      left |= 56;
      // Up to four entries of one or two literals whose codes are in the
      // main table (at most 11 bits each entry, 44 of the 56); both bytes
      // are stored and the output moves by one or two.
      uint32_t e = pairs[buf & kLitMask];
      if (e & kLiteral) {
        int round = 0;
        do {
          buf >>= LengthOf(e);
          left -= LengthOf(e);
          const uint32_t next = pairs[buf & kLitMask];
          o[0] = static_cast<uint8_t>(e >> 16);
          o[1] = static_cast<uint8_t>(e >> 8);
          o += 1 + ((e >> 30) & 1);
          e = next;
        } while ((e & kLiteral) && ++round < 4);
        if (e & kLiteral) continue;
        // A code through a subtable, a length's extra bits, a distance code
        // and its extra bits: at most 48 bits. The bits `e` was looked up
        // with stay where they are.
        buf |= Load64(in + pos) << left;
        pos += (63 - left) >> 3;
        left |= 56;
      }
      // Here `e` is no literal of the main table: most often a length.
      if (__builtin_expect(KindOf(e) == kSub, 0)) {
        buf >>= kLitBits;
        left -= kLitBits;
        e = lit[(e >> 16) + (buf & ((uint64_t(1) << ExtraOf(e)) - 1))];
        if (e & kLiteral) {
          buf >>= LengthOf(e);
          left -= LengthOf(e);
          *o++ = static_cast<uint8_t>(e >> 16);
          continue;
        }
      }
      if (__builtin_expect(KindOf(e) != kLength, 0)) {
        buf >>= LengthOf(e);
        left -= LengthOf(e);
        ok = KindOf(e) == kEnd;
        break;
      }
      const uint32_t length = value(e);
      const uint32_t d = lookup(dist, kDistBits);
      if (__builtin_expect(KindOf(d) != kValue, 0)) break;
      const uint32_t distance = value(d);
      if (distance > static_cast<size_t>(o - out)) break;
      o = CopyMatch(o, length, distance, true);
      continue;
    }
    // A literal/length code, its extra bits, a distance code and its extra
    // bits take at most 15 + 5 + 15 + 13 = 48 bits.
    if (left < 48) refill();
    const uint32_t e = lookup(lit, kLitBits);
    if (KindOf(e) == kValue) {
      buf >>= LengthOf(e);
      left -= LengthOf(e);
      if (o == outEnd) break;
      *o++ = static_cast<uint8_t>(e >> 16);
      continue;
    }
    if (KindOf(e) != kLength) {
      buf >>= LengthOf(e);
      left -= LengthOf(e);
      ok = KindOf(e) == kEnd;
      break;
    }
    const uint32_t length = value(e);
    const uint32_t d = lookup(dist, kDistBits);
    if (KindOf(d) != kValue) break;
    const uint32_t distance = value(d);
    if (distance > static_cast<size_t>(o - out) || length > static_cast<size_t>(outEnd - o)) break;
    o = CopyMatch(o, length, distance, static_cast<size_t>(outEnd - o) >= length + 16);
  }
  bits.pos = pos;
  bits.buf = buf;
  bits.left = left;
  outNext = o;
  return ok;
}

}  // namespace

bool InflateZlib(InflateTables* t, const uint8_t* in, size_t inSize, uint8_t* out, size_t outSize) {
  if (inSize < 6) return false;
  const unsigned cmf = in[0], flg = in[1];
  if ((cmf & 0x0f) != 8 || (cmf >> 4) > 7 || (cmf * 256 + flg) % 31 != 0 || (flg & 0x20) != 0) return false;
  Bits bits = {in, inSize, 2, 0, 0};
  uint8_t* o = out;
  uint8_t* const outEnd = out + outSize;
  for (;;) {
    if (bits.left < 3) bits.Refill();
    const uint32_t final = bits.Take(1), type = bits.Take(2);
    if (type == 0) {
      size_t p = bits.AlignedPosition();
      bits.buf = 0;
      bits.left = 0;
      if (p > inSize || inSize - p < 4) return false;
      const unsigned len = in[p] | (in[p + 1] << 8), nlen = in[p + 2] | (in[p + 3] << 8);
      if (len != (~nlen & 0xffff)) return false;
      p += 4;
      if (len > inSize - p || len > static_cast<size_t>(outEnd - o)) return false;
      std::memcpy(o, in + p, len);
      o += len;
      bits.pos = p + len;
    } else if (type == 1) {
      if (!LoadFixed(t) || !InflateBlock(t, bits, out, o, outEnd)) return false;
    } else if (type == 2) {
      if (!ReadDynamicHeader(t, bits) || !InflateBlock(t, bits, out, o, outEnd)) return false;
    } else {
      return false;
    }
    if (final) break;
    // Past the end of the input only zeros were read: a stream that used
    // them is cut off, and zlib's inflate would have asked for more.
    if (bits.pos - bits.left / 8 > inSize) return false;
  }
  const size_t end = bits.AlignedPosition();
  if (end > inSize || inSize - end != 4 || o != outEnd) return false;
  const uint32_t check = (uint32_t(in[end]) << 24) | (uint32_t(in[end + 1]) << 16) | (uint32_t(in[end + 2]) << 8) |
                         in[end + 3];
  return libdeflate_adler32(1, out, outSize) == check;
}

}  // namespace fast
}  // namespace pixmill
