// The fast path's inflate of a whole zlib stream (all of inflate.h): the
// header, the bit reader, the block headers, the decoding loops (a fast one
// with room in both buffers, a careful one near their ends), the choice of
// the BMI2 build, and the sets of tables kept between calls. The making of
// the decoding tables is inflate_tables.cc's.
#include "inflate.h"

#include <libdeflate.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "inflate_tables.h"

namespace pixmill {
namespace fast {
namespace {

// Tables given back, kept for the next calls (of any thread) so that a
// decode of a small image neither allocates nor sets up tables of its own.
// Plain storage without destructors: nothing of it runs at unload.
constexpr size_t kKeptTables = 4;
std::mutex gKeptLock;
InflateTables* gKept[kKeptTables];
size_t gKeptCount = 0;

}  // namespace

InflateTables* NewInflateTables() {
  {
    std::lock_guard<std::mutex> hold(gKeptLock);
    if (gKeptCount > 0) return gKept[--gKeptCount];
  }
  return MakeInflateTables();
}

void FreeInflateTables(InflateTables* tables) {
  if (tables == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(gKeptLock);
    if (gKeptCount < kKeptTables) {
      gKept[gKeptCount++] = tables;
      return;
    }
  }
  delete tables;
}

namespace {

constexpr uint8_t kPrecodeOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Streams of at least this many bytes, inflating to at most four times as
// many, get tables with literal pairs.
constexpr size_t kPairsMinInput = 64 << 10;

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

inline void Store64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// Writes the one or two bytes of a literal entry (two bytes always, for
// callers with room) and returns how many it holds.
inline size_t StoreLiterals(uint8_t* p, uint32_t entry) {
  const uint16_t v = static_cast<uint16_t>(entry >> 8);
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  return 1 + ((entry >> 24) & 1);
}

inline void Copy8(uint8_t* dst, const uint8_t* src) {
  uint64_t v;
  std::memcpy(&v, src, 8);
  std::memcpy(dst, &v, 8);
}

// The input as bits, least significant first, for the block headers and
// between blocks. `pos` may run past the end of the input, where the bits
// read are zeros; whoever ends a block checks that no such bit was used.
// The bits of `buf` above `left` are the input's next bits (or zeros past
// its end), so that a refill may OR them in again. Only the low byte of
// `left` counts: the block decoder subtracts whole table entries from it.
struct Bits {
  const uint8_t* in;
  size_t size;
  size_t pos;
  uint64_t buf;
  uint32_t left;

  // At least 56 bits in `buf`.
  inline void Refill() {
    const unsigned n = left & 0xff;
    if (pos <= size && size - pos >= 8) {
      buf |= Load64(in + pos) << n;
      pos += (63 - n) >> 3;
      left = n | 56;
    } else {
      unsigned have = n;
      while (have < 56) {
        buf |= uint64_t(pos < size ? in[pos] : 0) << have;
        ++pos;
        have += 8;
      }
      left = have;
    }
  }
  inline uint32_t Take(unsigned n) {
    const uint32_t v = static_cast<uint32_t>(buf & ((uint64_t(1) << n) - 1));
    buf >>= n;
    left = (left & 0xff) - n;
    return v;
  }
  // The offset of the byte after the last bit used, once the partial byte
  // has been dropped.
  inline size_t AlignedPosition() {
    Take(left & 7);
    return pos - (left & 0xff) / 8;
  }
  // Whether the bits used so far all lie in the input.
  inline bool WithinInput() const { return pos - (left & 0xff) / 8 <= size; }
};

bool ReadDynamicHeader(InflateTables* t, Bits& bits) {
  bits.Refill();
  const unsigned nlit = bits.Take(5) + 257, ndist = bits.Take(5) + 1, ncode = bits.Take(4) + 4;
  if (nlit > 286 || ndist > 30) return false;
  uint8_t pre[19] = {};
  for (unsigned i = 0; i < ncode; ++i) {
    if ((bits.left & 0xff) < 3) bits.Refill();
    pre[kPrecodeOrder[i]] = static_cast<uint8_t>(bits.Take(3));
  }
  if (!BuildPrecodeTable(t, pre)) return false;
  uint8_t lengths[286 + 30];
  const unsigned total = nlit + ndist;
  for (unsigned i = 0; i < total;) {
    if ((bits.left & 0xff) < 14) bits.Refill();
    const uint32_t e = t->pre[bits.buf & ((uint64_t(1) << kPreBits) - 1)];
    bits.Take(e & 0xff);
    const uint32_t symbol = e >> 16;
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
  return BuildDynamicTables(t, lengths, nlit, ndist);
}

// The output room the fast loop keeps: three literal entries of two bytes
// each and the longest match,
// whose stores may run kCopyOverrun bytes past its end.
constexpr size_t kCopyOverrun = 40;
constexpr size_t kOutRoom = 6 + 258 + kCopyOverrun;
// The input the fast loop keeps: three refills of at most 7 bytes each, the
// last reading 8.
constexpr size_t kInRoom = 32;

// A match of `length` (3 to 258) bytes from `distance` back (at least 1),
// in the fast loop: the stores may run up to kCopyOverrun bytes past the
// match's end, and read only bytes already written.
inline __attribute__((always_inline)) void CopyMatchFast(uint8_t* dst, size_t distance, uint32_t length) {
  uint8_t* const end = dst + length;
  const uint8_t* src = dst - distance;
  if (distance >= 8) {
    Copy8(dst, src);
    Copy8(dst + 8, src + 8);
    Copy8(dst + 16, src + 16);
    Copy8(dst + 24, src + 24);
    Copy8(dst + 32, src + 32);
    if (length <= 40) return;
    dst += 40;
    src += 40;
    do {
      Copy8(dst, src);
      Copy8(dst + 8, src + 8);
      dst += 16;
      src += 16;
    } while (dst < end);
    return;
  }
  if (distance == 1) {
    const uint64_t v = uint64_t(*src) * 0x0101010101010101ull;
    Store64(dst, v);
    Store64(dst + 8, v);
    Store64(dst + 16, v);
    Store64(dst + 24, v);
    if (length <= 32) return;
    dst += 32;
    do {
      Store64(dst, v);
      Store64(dst + 8, v);
      dst += 16;
    } while (dst < end);
    return;
  }
  // A distance of 2 to 7 repeats a pattern of that period: eight bytes of
  // it, stored at steps of the largest multiple of the period in eight.
  static constexpr uint8_t kStep[8] = {0, 8, 8, 6, 8, 5, 6, 7};
  uint8_t pattern[8];
  for (unsigned k = 0; k < 8; ++k) pattern[k] = k < distance ? src[k] : pattern[k - distance];
  uint64_t v;
  std::memcpy(&v, pattern, 8);
  const size_t step = kStep[distance];
  do {
    Store64(dst, v);
    dst += step;
  } while (dst < end);
}

// Uses the bits of `e`; `saved` keeps them for the extra bits.
#define PIXMILL_USE(e) \
  do {                 \
    saved = buf;       \
    buf >>= (e) & 63;  \
    left -= (e);       \
  } while (0)
// The value of a length or distance entry just used: its base plus the
// used bits above the code.
#define PIXMILL_VALUE(e) \
  (((e) >> 16) + static_cast<uint32_t>((saved & ((uint64_t(1) << ((e) & 63)) - 1)) >> (((e) >> 8) & 63)))
// The entry of a subtable pointer's subtable at the next bits.
#define PIXMILL_SUBENTRY(table, e) (table)[((e) >> 16) + (buf & ((uint64_t(1) << (((e) >> 8) & 63)) - 1))]

constexpr uint64_t kLitMask = (uint64_t(1) << kLitBits) - 1;
constexpr uint64_t kDistMask = (uint64_t(1) << kDistBits) - 1;

enum class Stop { kRoom, kEnd, kFault };

// A block's symbols while at least kInRoom input bytes and kOutRoom output
// bytes are left: a refill takes no branch and a store no check, and the
// next literal/length entry is looked up before the current match is copied.
// kRoom when the room ran out (the careful loop goes on from there), else
// the block's end or a fault.
//
// The bit budget: a refill leaves at least 56 bits counted and all 64 bits
// of `buf` the input's; a lookup needs its index bits among the 64 less
// those used since the refill, a use needs its bits counted. Three literals
// use at most 33 bits; a literal/length code with its extra bits at most
// 15 + 5 and a distance code with its extra bits 15 + 13.
inline __attribute__((always_inline)) Stop FastLoop(const InflateTables* t, const uint8_t*& p,
                                                    const uint8_t* const inLimit, uint64_t& buf, uint32_t& left,
                                                    uint8_t* const out, uint8_t*& o, uint8_t* const outLimit) {
  uint32_t entry;
  uint64_t saved;
#define PIXMILL_REFILL_FAST()        \
  do {                               \
    buf |= Load64(p) << (left & 63); \
    p += 7 - ((left >> 3) & 7);      \
    left |= 56;                      \
  } while (0)
  PIXMILL_REFILL_FAST();
  entry = t->lit[buf & kLitMask];
  do {
    PIXMILL_USE(entry);
    if (entry & kLiteral) {
      uint32_t value = entry;
      entry = t->lit[buf & kLitMask];
      PIXMILL_USE(entry);
      o += StoreLiterals(o, value);
      if (entry & kLiteral) {
        value = entry;
        entry = t->lit[buf & kLitMask];
        PIXMILL_USE(entry);
        o += StoreLiterals(o, value);
        if (entry & kLiteral) {
          value = entry;
          entry = t->lit[buf & kLitMask];
          PIXMILL_REFILL_FAST();
          o += StoreLiterals(o, value);
          continue;
        }
      }
    }
    // Not a literal of the main table: a length most often.
    if (__builtin_expect(entry & kExceptional, 0)) {
      if (!(entry & kSubtable)) return entry & kEnd ? Stop::kEnd : Stop::kFault;
      entry = PIXMILL_SUBENTRY(t->lit, entry);
      PIXMILL_USE(entry);
      if (entry & kLiteral) {
        const uint32_t value = entry;
        entry = t->lit[buf & kLitMask];
        PIXMILL_REFILL_FAST();
        o += StoreLiterals(o, value);
        continue;
      }
      if (entry & kExceptional) return entry & kEnd ? Stop::kEnd : Stop::kFault;
    }
    const uint32_t length = PIXMILL_VALUE(entry);
    entry = t->dist[buf & kDistMask];
    if (__builtin_expect((left & 0xff) < 28 + kLitBits, 0)) PIXMILL_REFILL_FAST();
    if (__builtin_expect(entry & kExceptional, 0)) {
      if (!(entry & kSubtable)) return Stop::kFault;
      buf >>= kDistBits;
      left -= kDistBits;
      entry = PIXMILL_SUBENTRY(t->dist, entry);
      if (entry & kExceptional) return Stop::kFault;
    }
    PIXMILL_USE(entry);
    const uint32_t distance = PIXMILL_VALUE(entry);
    if (__builtin_expect(distance > static_cast<size_t>(o - out), 0)) return Stop::kFault;
    entry = t->lit[buf & kLitMask];
    PIXMILL_REFILL_FAST();
    CopyMatchFast(o, distance, length);
    o += length;
  } while (p <= inLimit && o <= outLimit);
#undef PIXMILL_REFILL_FAST
  return Stop::kRoom;
}

// One Huffman-coded block's symbols, up to its end-of-block code: the fast
// loop while there is room, then one symbol at a time with every read and
// write checked. The bit reader's state is held in locals here: the output
// stores could otherwise alias it.
inline __attribute__((always_inline)) bool DecodeBlock(const InflateTables* t, Bits& bits, uint8_t* const out,
                                                      uint8_t*& outNext, uint8_t* const outEnd) {
  uint64_t buf = bits.buf;
  uint32_t left = bits.left;
  uint8_t* o = outNext;
  uint32_t entry;
  uint64_t saved;
  Stop stop = Stop::kRoom;
  if (bits.pos <= bits.size && bits.size - bits.pos >= kInRoom && static_cast<size_t>(outEnd - o) >= kOutRoom) {
    const uint8_t* p = bits.in + bits.pos;
    stop = FastLoop(t, p, bits.in + bits.size - kInRoom, buf, left, out, o, outEnd - kOutRoom);
    bits.pos = static_cast<size_t>(p - bits.in);
  }
  // The careful loop: a literal/length code, its extra bits, a distance code
  // and its extra bits take at most 15 + 5 + 15 + 13 = 48 bits.
  while (stop == Stop::kRoom) {
    if ((left & 0xff) < 48) {
      bits.buf = buf;
      bits.left = left;
      bits.Refill();
      buf = bits.buf;
      left = bits.left;
    }
    entry = t->lit[buf & kLitMask];
    // (A literal's byte may hold the flag bits.)
    if ((entry & (kLiteral | kSubtable)) == kSubtable) {
      buf >>= kLitBits;
      left -= kLitBits;
      entry = PIXMILL_SUBENTRY(t->lit, entry);
    }
    PIXMILL_USE(entry);
    if (entry & kLiteral) {
      const size_t count = 1 + ((entry >> 24) & 1);
      if (static_cast<size_t>(outEnd - o) < count) {
        stop = Stop::kFault;
        break;
      }
      o[0] = static_cast<uint8_t>(entry >> 8);
      if (count == 2) o[1] = static_cast<uint8_t>(entry >> 16);
      o += count;
      continue;
    }
    if (entry & kExceptional) {
      stop = entry & kEnd ? Stop::kEnd : Stop::kFault;
      break;
    }
    const uint32_t length = PIXMILL_VALUE(entry);
    entry = t->dist[buf & kDistMask];
    if (entry & kSubtable) {
      buf >>= kDistBits;
      left -= kDistBits;
      entry = PIXMILL_SUBENTRY(t->dist, entry);
    }
    if (entry & kExceptional) {
      stop = Stop::kFault;
      break;
    }
    PIXMILL_USE(entry);
    const uint32_t distance = PIXMILL_VALUE(entry);
    if (distance > static_cast<size_t>(o - out) || length > static_cast<size_t>(outEnd - o)) {
      stop = Stop::kFault;
      break;
    }
    const uint8_t* src = o - distance;
    for (uint32_t k = 0; k < length; ++k) o[k] = src[k];
    o += length;
  }
  bits.buf = buf;
  bits.left = left & 0xff;
  outNext = o;
  return stop == Stop::kEnd;
}

#undef PIXMILL_USE
#undef PIXMILL_VALUE
#undef PIXMILL_SUBENTRY

// The whole stream. Built twice: plainly, and for CPUs with BMI2, whose
// variable shifts and bit extraction shorten the decoding loop.
inline __attribute__((always_inline)) bool InflateImpl(InflateTables* t, const uint8_t* in, size_t inSize,
                                                      uint8_t* out, size_t outSize) {
  if (inSize < 6) return false;
  const unsigned cmf = in[0], flg = in[1];
  if ((cmf & 0x0f) != 8 || (cmf >> 4) > 7 || (cmf * 256 + flg) % 31 != 0 || (flg & 0x20) != 0) return false;
  Bits bits = {in, inSize, 2, 0, 0};
  const bool pairs = inSize >= kPairsMinInput && outSize / 4 <= inSize;
  if (pairs != t->pairs) {
    t->pairs = pairs;
    t->fixedLoaded = false;
  }
  uint8_t* o = out;
  uint8_t* const outEnd = out + outSize;
  for (;;) {
    if ((bits.left & 0xff) < 3) bits.Refill();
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
    } else if (type == 3) {
      return false;
    } else {
      if (!(type == 1 ? LoadFixedTables(t) : ReadDynamicHeader(t, bits)) || !DecodeBlock(t, bits, out, o, outEnd)) {
        return false;
      }
    }
    if (final) break;
    // Past the end of the input only zeros were read: a stream that used
    // them is cut off, and zlib's inflate would have asked for more.
    if (!bits.WithinInput()) return false;
  }
  const size_t end = bits.AlignedPosition();
  if (end > inSize || inSize - end != 4 || o != outEnd) return false;
  const uint32_t check = (uint32_t(in[end]) << 24) | (uint32_t(in[end + 1]) << 16) | (uint32_t(in[end + 2]) << 8) |
                         in[end + 3];
  return libdeflate_adler32(1, out, outSize) == check;
}

bool InflatePlain(InflateTables* t, const uint8_t* in, size_t inSize, uint8_t* out, size_t outSize) {
  return InflateImpl(t, in, inSize, out, outSize);
}

#if defined(__x86_64__)
__attribute__((target("bmi2"))) bool InflateBmi2(InflateTables* t, const uint8_t* in, size_t inSize, uint8_t* out,
                                                 size_t outSize) {
  return InflateImpl(t, in, inSize, out, outSize);
}
#endif

using InflateFn = bool (*)(InflateTables*, const uint8_t*, size_t, uint8_t*, size_t);

// BMI2 where the CPU has it, unless PIXMILL_SIMD caps the level at scalar
// (the unfiltering's switch, so that one setting runs every plain routine).
InflateFn Choose() {
#if defined(__x86_64__)
  const char* cap = std::getenv("PIXMILL_SIMD");
  if ((cap == nullptr || std::strcmp(cap, "scalar") != 0) && __builtin_cpu_supports("bmi2")) return InflateBmi2;
#endif
  return InflatePlain;
}

}  // namespace

bool InflateZlib(InflateTables* t, const uint8_t* in, size_t inSize, uint8_t* out, size_t outSize) {
  static const InflateFn fn = Choose();
  return fn(t, in, inSize, out, outSize);
}

}  // namespace fast
}  // namespace pixmill
