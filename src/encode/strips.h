// One image encoded on several threads: the rows are cut into strips, each
// strip filtered and deflated on its own, and the pieces joined into one
// zlib stream, as pigz joins gzip blocks. Plain C++ over bytes. A strip is
// made in two passes, StartStrip and FinishStrip. The calls of one pass
// are independent of each other, so the worker pool runs them at once; every
// strip's first pass must have returned before any strip's second pass
// starts.
#ifndef PIXMILL_ENCODE_STRIPS_H_
#define PIXMILL_ENCODE_STRIPS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "deflater.h"
#include "encoder.h"
#include "encode_plan.h"
#include "filter.h"

namespace pixmill {

struct StripRange {
  uint32_t first, end;  // rows [first, end)
};

// At most `threads` strips of whole rows, none smaller than about 256 KiB of
// filtered rows (a small image gets fewer, a tiny one one); one strip when
// the route's deflater has no strips.
std::vector<StripRange> PlanStrips(const EncodePlan& plan, const DeflateRoute& route, uint32_t threads);

// The filter mask libpng would use for `plan`: its `filters`, else all five
// for images of 8 bits and more that are not palette images, else none.
int StripFilters(const EncodePlan& plan);

struct StripOutput {
  std::vector<uint8_t> deflated;  // raw deflate data, ending on a byte boundary
  uint32_t adler = 1;             // Adler-32 of this strip's filtered bytes
  uint64_t filteredBytes = 0;
  bool failed = false;

  // Made by the first pass and read by the second passes of this strip and
  // the next two: the filtered rows of the strip's tail (its last rows,
  // holding at least 32 KiB of filtered bytes, or the whole strip, whose
  // first row's place is then left for the second pass), its last row in
  // the PNG's byte order, and the row above its tail, or its first row when
  // the tail is the whole strip.
  std::vector<uint8_t> tail;
  std::vector<uint8_t> lastRow, aboveTail, firstRow;
  bool filterFailed = false;
};

// The first pass of the strip of rows `range`: reads its tail (the last rows,
// holding at least 32 KiB of filtered bytes, or the whole strip) and the
// row above it from `pixels` (plan.height rows of InputRowBytes(plan)
// bytes), and filters the tail, except the strip's first row when the tail
// is the whole strip.
void StartStrip(const EncodePlan& plan, const uint8_t* pixels, const StripRange& range,
                StripOutput* out);

// The second pass of strip `index` of `strips` (made of `ranges`), deflated
// by the route's deflater, once the
// first pass of every strip has returned: reads and filters the strip's other
// rows (its first against the last row of the strip before it), primes the
// deflater with the last 32 KiB of filtered bytes before the strip (the very
// bytes the strip before it deflates), and deflates (the last strip finishes
// the stream). Every row of the image is read from `pixels` once in all, so
// script may change them meanwhile: each row is encoded as it was at one
// moment. Writes only strips[index].
void FinishStrip(const EncodePlan& plan, const DeflateRoute& route, const uint8_t* pixels,
                 const std::vector<StripRange>& ranges, std::vector<StripOutput>* strips, size_t index);

// The two bytes of zlib header before the first strip's data.
void StripsZlibHeader(const EncodePlan& plan, uint8_t head[2]);

// Appends one chunk (length, type, data, CRC-32) to `png`; throws the
// encoder's messages (kOutputTooLarge past the result limit).
void AppendChunk(PngBytes& png, const char* type, const uint8_t* data, size_t length);

// The whole file: the head libpng writes, one zlib stream of the strips in
// IDAT chunks, IEND. Throws the encoder's messages.
PngBytes JoinStrips(const EncodePlan& plan, const std::vector<StripOutput>& strips);

// The whole file on one thread along `route`: libpng's own encode where the
// route says so, else the rows filtered as libpng would (with the SIMD
// filters), deflated in one stream by the route's deflater, and the head,
// IDAT chunks and IEND as JoinStrips writes them. `length` bytes at
// `pixels`; throws the encoder's messages (kPixelsTooShort before anything
// is read).
PngBytes EncodeRouted(const EncodePlan& plan, const DeflateRoute& route, const uint8_t* pixels,
                      size_t length);

// The content of the image for the level table (ContentOf): from up to 32
// rows spread evenly over it (at most 256 KiB), each filtered against the
// row above it as the encode filters it; kUnknown when `length` bytes at
// `pixels` do not hold the image. The same rows whatever the threads.
ContentKind SampleContent(const EncodePlan& plan, const uint8_t* pixels, size_t length);

// RouteOf(plan, threads, kind) with the kind sampled from the pixels where
// the plan's level depends on it (else kUnknown).
DeflateRoute RouteFor(const EncodePlan& plan, uint32_t threads, const uint8_t* pixels, size_t length);

// The whole file on one thread with the deflater the plan, its level and
// the image choose (RouteFor(plan, 1, ...)).
PngBytes EncodeWithDeflater(const EncodePlan& plan, const uint8_t* pixels, size_t length);

// The filtered bytes of rows [first, end) of `plan` (each a filter byte and
// the filtered row) with the filter set `set`, for the tests and the
// benchmarks; false when they would not fit in memory.
bool FilterRowsWith(const FilterSet& set, const EncodePlan& plan, const uint8_t* pixels, uint32_t first,
                    uint32_t end, std::vector<uint8_t>* out);

// Filters one row as libpng's adaptive choice would, with the filter set in
// use: writes the filter byte and the filtered row to `out` (rowBytes + 1
// bytes). `prev` is the row above, or null for the first. The rows need no
// padding (they are copied into rows that have it).
void FilterRow(const uint8_t* row, const uint8_t* prev, size_t rowBytes, unsigned bpp,
               int mask, uint8_t* out);

}  // namespace pixmill

#endif  // PIXMILL_ENCODE_STRIPS_H_
