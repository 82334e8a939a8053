// The deflaters the encoder can use for its filtered rows, behind one small
// interface: deflate a whole buffer into a zlib stream, or deflate one strip
// of a stream (primed with the bytes before it, ending with a sync flush).
// One file per library (deflate_zlib.cc, deflate_libdeflate.cc,
// deflate_isal.cc, deflate_zopfli.cc) and one for our own (deflate_rows.cc); deflate_levels.cc holds the one table by which the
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
enum class DeflaterId : int { kByLevel = -1, kZlib = 0, kLibdeflate = 1, kIsal = 2, kRows = 3, kZopfli = 4 };

struct Deflater {
  DeflaterId id;
  const char* name;  // "zlib", "libdeflate", "isal", "rows"
  bool strategies;    // takes zlib's strategies
  bool strips;        // can end a strip with a sync flush
  bool dictionaries;  // can start a strip from the bytes before it

  // The zlib stream of `in` (2-byte header, deflate data, Adler-32) at the
  // library's own `level`; `strategy` is zlib's (or -1) where `strategies`.
  // `in` is whole filtered rows of `row` bytes each (the filter byte
  // counted), which the rows deflater relies on and the libraries ignore.
  bool (*whole)(int level, int strategy, size_t row, const uint8_t* in, size_t length, std::vector<uint8_t>* out);

  // Raw deflate data of one strip of a stream: the deflater is primed with
  // `dictionary` (the last bytes before the strip, at most 32 KiB, or none)
  // where it has `dictionaries` (else it ignores it), and the data ends with
  // a sync flush (an empty stored block, byte-aligned, the stream still
  // open) or, with `last`, with the final block.
  bool (*strip)(int level, int strategy, size_t row, const uint8_t* dictionary, size_t dictionaryLength,
                const uint8_t* in, size_t length, bool last, std::vector<uint8_t>* out);

  // The zlib stream of `in` written straight to out[0, capacity) (into the
  // PNG's IDAT chunk): its length, or 0 when the library failed or the
  // stream did not fit. Null for a library that only appends.
  size_t (*wholeInto)(int level, size_t row, const uint8_t* in, size_t length, uint8_t* out, size_t capacity);
  // A capacity for wholeInto that holds the stream of `length` bytes.
  size_t (*bound)(int level, size_t length);
  // A capacity for wholeInto that nearly always holds the stream of `in`
  // (wholeInto then returns 0 and the caller appends instead); null where
  // only the bound is known.
  size_t (*estimate)(int level, size_t row, const uint8_t* in, size_t length);
};

const Deflater& ZlibDeflater();
const Deflater& LibdeflateDeflater();
const Deflater& IsalDeflater();
// The deflater of our own for filtered rows (deflate_rows.cc).
const Deflater& RowsDeflater();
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

// What the default levels learn of an image before they choose a deflater
// (ContentOf); kUnknown where the rows are not at hand (streams).
enum class ContentKind : int { kUnknown = -1, kSmall = 0, kFlat = 1, kPhoto = 2 };

// The content rule: `sample` holds whole filtered rows of the image (filter
// bytes included) and `filteredBytes` is the size of all of them. Under
// kSmallImageBytes the image is kSmall; else kFlat when at least half the
// sampled bytes are zero (flat areas, repeated rows), kPhoto otherwise.
// Depends on the bytes only, never on timing or threads.
constexpr uint64_t kSmallImageBytes = 256 * 1024;
ContentKind ContentOf(const uint8_t* sample, size_t sampleLength, uint64_t filteredBytes);

// The route for `plan` (its deflater and level 0 to 9) on `threads` threads,
// for an image of `kind` (levels 2 to 6 by the level table depend on it).
DeflateRoute RouteOf(const EncodePlan& plan, uint32_t threads, ContentKind kind = ContentKind::kUnknown);

// One row of the level table: what a level means for an image of a kind
// (one thread and several take the same). Exposed for the tests and the
// benchmarks.
struct LevelChoice {
  DeflaterId id;
  int libraryLevel;
};
LevelChoice LevelTable(int level, ContentKind kind = ContentKind::kUnknown);  // level 0 to 9

}  // namespace pixmill

#endif  // PIXMILL_ENCODE_DEFLATER_H_
