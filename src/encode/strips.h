// One image encoded on several threads: the rows are cut into strips, each
// strip filtered and deflated on its own, and the pieces joined into one
// zlib stream, as pigz joins gzip blocks. Plain C++ over bytes; each
// EncodeStrip call is independent of the others, so the worker pool runs
// them at once.
#ifndef PIXMILL_ENCODE_STRIPS_H_
#define PIXMILL_ENCODE_STRIPS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "deflater.h"
#include "filter.h"
#include "encoder.h"
#include "encode_plan.h"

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
};

// Filters and deflates the rows of `range` with the route's deflater (the
// last strip finishes the stream). `pixels` holds plan.height rows of
// InputRowBytes(plan) bytes.
void EncodeStrip(const EncodePlan& plan, const DeflateRoute& route, const uint8_t* pixels,
                 const StripRange& range, bool last, StripOutput* out);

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

// The whole file on one thread with the deflater the plan and its level
// choose (RouteOf(plan, 1)).
PngBytes EncodeWithDeflater(const EncodePlan& plan, const uint8_t* pixels, size_t length);

// The filtered bytes of rows [first, end) of `plan` (each a filter byte and
// the filtered row) with the filter set `set`, for the tests and the
// benchmarks; false when they would not fit in memory.
bool FilterRowsWith(const FilterSet& set, const EncodePlan& plan, const uint8_t* pixels, uint32_t first,
                    uint32_t end, std::vector<uint8_t>* out);

}  // namespace pixmill

#endif  // PIXMILL_ENCODE_STRIPS_H_
