// The full decode's libpng sessions, for the orchestration in decoder.cc.
// This file owns everything one decode does with libpng: its read sources
// over the caller's buffer (with the chunks hidden from it), its message
// handlers and memory budget, and the three stages, each arming its own
// recovery point: the head (everything before the image data), the rows and
// the tail (the chunks after the image data). When the fast path reads the
// image data, or readInfo steps over it, a second session reads the tail.
//
// Ownership: a FullSession is plain data, reached by libpng's callbacks;
// the caller owns it through a FullSessionOwner, and the list of hidden
// chunks beside it, for the whole decode, and frees them on every path.
// Nothing here throws across libpng: the stages that call setjmp hold
// nothing with a destructor, and what may throw std::bad_alloc (the chunk
// scan, the metadata copies) runs outside them, for the caller to catch.
#ifndef PIXMILL_DECODE_LIBPNG_SESSIONS_H_
#define PIXMILL_DECODE_LIBPNG_SESSIONS_H_

#include <png.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "decoder.h"

namespace pixmill {

// A chunk that libpng is not shown: a tEXt, iTXt or eXIf longer than the
// caller's metadata limit, which libpng would only warn of and keep.
struct SkippedChunk {
  size_t start;  // offset of its length field in the caller's buffer
  uint32_t length;  // its declared data length
  char type[5];
};

// The chunks to hide from libpng, in file order, and the next one to look for.
struct ChunkSkips {
  const std::vector<SkippedChunk>* chunks = nullptr;
  uint64_t limit = 0;  // the caller's chunk limit, for the warning
  size_t next = 0;

  // Called with the offset (in the caller's buffer) of libpng's next read:
  // when a hidden chunk starts there, warns of it through libpng's warning
  // handler and moves the offset past it.
  void Pass(png_structp png, size_t* offset);
};

// libpng's read source over the caller's buffer for the length of one decode.
struct MemoryReader {
  const uint8_t* bytes;
  size_t length;
  size_t offset;  // next byte to hand out; offset <= length always holds
  ChunkSkips skips;
};

// Everything one session makes. Plain data: libpng's callbacks reach it
// through their pointers, and FullSessionOwner frees it on every path.
struct FullSession {
  png_structp read = nullptr;
  png_infop info = nullptr;
  MemoryReader reader{nullptr, 0, 0, {}};
  HeapBudget budget;
  DecodedPng* out = nullptr;
  png_bytep* rows = nullptr;  // from malloc
  char error[256] = {};
};

struct FullSessionOwner {
  FullSession& session;
  ~FullSessionOwner();
};

// Where the head stage stopped, and what libpng's single pass would still
// allow after it: what the rest of the decode, on either path, starts from.
struct AfterHead {
  size_t usable = 0;     // the end of the input libpng is given
  size_t firstIdat = 0;  // the offset of the first IDAT chunk's length field
  bool atIdat = false;   // png_read_info stopped at an IDAT chunk
  // The chunk cache left (libpng counts every text chunk it met, kept or
  // not) and the memory left of the decode's budget.
  png_uint_32 cacheLeft = 0;
  uint64_t budgetLeft = 0;
};

// Memory the rows of a single libpng pass take beyond its row allowance:
// zlib's inflate state and window, and the read buffer grown to an IDAT piece.
constexpr uint64_t kRowStageReserve = 256 << 10;

// The first session, up to the image data: finds the usable end of `bytes`
// and the chunks to hide (into *skips, which the caller keeps for the whole
// decode), makes libpng's structures in `s`, reads the head, and fills
// out->source, out->output (as the source) and out->metadata. Returns kOk
// with *after filled, kError with out->error, or a struct creation failure.
// May throw std::bad_alloc.
DecodeStatus ReadHeadSession(FullSession& s, std::vector<SkippedChunk>* skips, const uint8_t* bytes,
                             size_t length, const DecodeRequest& request, DecodedPng* out,
                             AfterHead* after);

// The first session, on from the head: libpng reads the rows, `size` bytes
// in out->output's layout (into the caller's block or a result block), and
// the chunks after them. Returns kOk (a fault after the rows leaves
// out->complete false), kError with out->error, or kTooLarge. May throw
// std::bad_alloc.
DecodeStatus ReadRowsSession(FullSession& s, const DecodeRequest& request, uint64_t size, DecodedPng* out);

// The second session, after the image data has been read by the fast path
// or stepped over by readInfo, up to `idatEnd`: libpng reads the chunks
// from there to the end with the allowances the first left. Only what
// png_read_end reports is kept: the chunks' values, their warnings, and a
// fault (out->complete false, out->error). May throw std::bad_alloc.
void ReadTailSession(const uint8_t* bytes, const AfterHead& after, size_t idatEnd, const DecodeRequest& request,
                     const std::vector<SkippedChunk>* skips, DecodedPng* out);

}  // namespace pixmill

#endif  // PIXMILL_DECODE_LIBPNG_SESSIONS_H_
