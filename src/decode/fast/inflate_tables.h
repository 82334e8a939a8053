// The fast path's inflate tables, shared by the two files of the inflate:
// the format of a decoding table entry, the tables of one call, and their
// making from code lengths (inflate_tables.cc). The reading of the stream,
// its block headers, the decoding loops and the kept sets of tables are
// inflate.cc's. Internal to the fast path.
#ifndef PIXMILL_DECODE_FAST_INFLATE_TABLES_H_
#define PIXMILL_DECODE_FAST_INFLATE_TABLES_H_

#include <cstddef>
#include <cstdint>

#include "inflate.h"

namespace pixmill {
namespace fast {

// A decoding table entry is 32 bits:
//   literal            kLiteral | byte << 8 | code length
//   two literals       kLiteral | kPair | second byte << 16 | first byte << 8 | both code lengths
//   length, distance   base << 16 | code length << 8 | (code length + extra bits)
//   end of block       kExceptional | kEnd | code length << 8 | code length
//   subtable pointer   first entry << 16 | kExceptional | kSubtable | index bits << 8 | main bits
//   invalid            kExceptional
// The flags of bits 13 to 15 count only where bit 31 is clear.
// The low byte is the number of bits the entry uses (in a subtable, those past
// the main table's), so that one shift drops a symbol with its extra bits;
// in a length or distance entry, bits 8 to 11 are the code's own length, so
// that the extra bits are the used bits above it. A literal entry's bytes
// start at bit 8, so that one 16-bit store writes one or two of them; a main
// table entry holds two literals where both codes fit in its index bits. An
// invalid entry marks a codeword zlib refuses: the unused half of a one-bit
// code, a reserved symbol, any distance of an empty distance code.

constexpr uint32_t kLiteral = uint32_t(1) << 31;
constexpr uint32_t kExceptional = uint32_t(1) << 15;
constexpr uint32_t kSubtable = uint32_t(1) << 14;
constexpr uint32_t kEnd = uint32_t(1) << 13;
constexpr uint32_t kPair = uint32_t(1) << 24;

constexpr unsigned kLitBits = 11, kDistBits = 8, kPreBits = 7;
// Each subtable serves at least one symbol and holds at most 2^(15 - main bits) entries.
constexpr size_t kLitEntries = (size_t(1) << kLitBits) + 288 * 16;
constexpr size_t kDistEntries = (size_t(1) << kDistBits) + 32 * 128;

// The tables of one call (declared in inflate.h).
struct InflateTables {
  uint32_t lit[kLitEntries];
  uint32_t dist[kDistEntries];
  uint32_t pre[size_t(1) << kPreBits];
  // What each symbol decodes to, without its code length: the entry's value
  // and kind, and its extra bits in the low byte.
  uint32_t litSymbols[288];
  uint32_t distSymbols[32];
  uint32_t preSymbols[19];
  bool fixedLoaded;  // lit and dist hold the fixed codes
  // Whether the literal/length tables get entries for two literals: worth
  // their making (a pass over the main table each block) only in streams
  // long enough and of literals enough, which a small or highly compressed
  // one is not.
  bool pairs;
};

// A fresh set of tables (from the heap, its symbol values filled in, no code
// loaded), or null when memory ran out; FreeInflateTables takes it back.
InflateTables* MakeInflateTables();

// Builds the precode's table from its 19 code lengths (in symbol order).
bool BuildPrecodeTable(InflateTables* t, const uint8_t* lengths);

// Builds the literal/length table from the first `nlit` of `lengths` and
// the distance table from the `ndist` after them (with literal pairs when
// t->pairs is set).
bool BuildDynamicTables(InflateTables* t, const uint8_t* lengths, unsigned nlit, unsigned ndist);

// Loads the fixed codes into the literal/length and distance tables, unless
// they hold them already.
bool LoadFixedTables(InflateTables* t);

}  // namespace fast
}  // namespace pixmill

#endif  // PIXMILL_DECODE_FAST_INFLATE_TABLES_H_
