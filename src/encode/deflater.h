// The deflaters the encoder can use for its filtered rows, behind one small
// interface: deflate a whole buffer into a zlib stream, or deflate one strip
// of a stream (primed with the bytes before it, ending with a sync flush).
// One file per library (deflate_zlib.cc, deflate_libdeflate.cc,
// deflate_isal.cc, deflate_zopfli.cc); deflate_levels.cc holds the one table by which the
// encoder and the strips choose a library and its level. No other file
// names a library's deflate.
//
// Every function is re-entrant: the worker pool runs several at once. Each
// appends to the caller's vector and returns false (the vector then holds
// an unspecified prefix) when the library fails or memory runs out.
#ifndef PIXMILL_ENCODE_DEFLATER_H_
#define PIXMILL_ENCODE_DEFLATER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "encode_plan.h"

namespace pixmill {

// The values of EncodePlan::deflater, as the script side passes them.
// kZopfli is the optimiser's alone (no plan names it).
enum class DeflaterId : int { kByLevel = -1, kZlib = 0, kLibdeflate = 1, kIsal = 2, kZopfli = 3 };

struct Deflater {
  DeflaterId id;
  const char* name;  // "zlib", "libdeflate", "isal"
  bool strategies;    // takes zlib's strategies
  bool strips;        // can end a strip with a sync flush
  bool dictionaries;  // can start a strip from the bytes before it

  // The zlib stream of `in` (2-byte header, deflate data, Adler-32) at the
  // library's own `level`; `strategy` is zlib's (or -1) where `strategies`.
  bool (*whole)(int level, int strategy, const uint8_t* in, size_t length, std::vector<uint8_t>* out);

  // Raw deflate data of one strip of a stream: the deflater is primed with
  // `dictionary` (the last bytes before the strip, at most 32 KiB, or none)
  // where it has `dictionaries` (else it ignores it), and the data ends with
  // a sync flush (an empty stored block, byte-aligned, the stream still
  // open) or, with `last`, with the final block.
  bool (*strip)(int level, int strategy, const uint8_t* dictionary, size_t dictionaryLength,
                const uint8_t* in, size_t length, bool last, std::vector<uint8_t>* out);
};

const Deflater& ZlibDeflater();
const Deflater& LibdeflateDeflater();
const Deflater& IsalDeflater();
// Whole buffers only; `level` is its number of iterations.
const Deflater& ZopfliDeflater();

// How one encode deflates: the library, its own level, and whether libpng
// itself runs the whole encode (zlib on one thread, interlaced images: the
// bytes the encoder has always written).
struct DeflateRoute {
  const Deflater* deflater;
  int level;
  bool libpng;
  bool strips;  // the image may be cut into several strips
};

// The route for `plan` (its deflater and level 0 to 9) on `threads` threads.
DeflateRoute RouteOf(const EncodePlan& plan, uint32_t threads);

// One row of the level table: what a level means on one thread and on
// several. Exposed for the tests and the benchmarks.
struct LevelChoice {
  DeflaterId oneThread;
  int oneThreadLevel;
  DeflaterId severalThreads;
  int severalThreadsLevel;
};
const LevelChoice& LevelTable(int level);  // level 0 to 9

}  // namespace pixmill

#endif  // PIXMILL_ENCODE_DEFLATER_H_
