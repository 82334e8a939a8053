// The chunks libpng 1.6 does not know that a decode reports: the colour
// chunks cICP, mDCV and cLLI, and (when asked) every ancillary chunk pixmill
// does not interpret, with where it stood. Read by one walk over the caller's
// buffer, the same for the fast path and libpng's. Plain C++, no script types.
#ifndef PIXMILL_DECODE_CHUNKS_H_
#define PIXMILL_DECODE_CHUNKS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pixmill {

// Where a chunk stands: before PLTE, between PLTE and the image data (or
// anywhere before the image data of a file without PLTE), after it.
enum ChunkPlace : int { kBeforePlte = 0, kBeforeIdat = 1, kAfterIdat = 2 };

struct ColourChunks {
  bool hasCicp = false;
  uint8_t cicp[4] = {};  // primaries, transfer, matrix, full range
  bool hasMdcv = false;
  uint16_t primaries[6] = {};  // red x, y, green x, y, blue x, y in 0.00002
  uint16_t whitePoint[2] = {};
  uint32_t maxLuminance = 0, minLuminance = 0;  // in 0.0001 cd/m2
  bool hasClli = false;
  uint32_t maxCll = 0, maxFall = 0;  // in 0.0001 cd/m2
};

struct CallerChunk {
  std::string type;  // four letters
  std::vector<uint8_t> data;
  int where = kBeforePlte;
};

struct ChunkScan {
  ColourChunks colour;
  std::vector<CallerChunk> chunks;
  std::vector<std::string> warnings;
};

// Walks the chunks of `bytes` (which begin with the PNG signature) up to IEND
// or the end of the buffer. A colour chunk that is misplaced, repeated or of
// the wrong length is ignored with a warning. With `wantChunks`, the
// ancillary chunks pixmill does not interpret are copied into out->chunks,
// those above `maxChunkBytes` left out with a warning; their total is bounded
// by `length`. Chunks whose CRC does not match are left out (libpng warns of
// them). Never reads outside [bytes, bytes + length); may throw
// std::bad_alloc.
void ScanChunks(const uint8_t* bytes, size_t length, bool wantChunks, uint64_t maxChunkBytes,
                ChunkScan* out);

}  // namespace pixmill

#endif  // PIXMILL_DECODE_CHUNKS_H_
