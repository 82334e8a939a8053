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

#include "encoder.h"
#include "encode_plan.h"

namespace pixmill {

struct StripRange {
  uint32_t first, end;  // rows [first, end)
};

// At most `threads` strips of whole rows, none smaller than about 256 KiB of
// filtered rows (a small image gets fewer, a tiny one one).
std::vector<StripRange> PlanStrips(const EncodePlan& plan, uint32_t threads);

// The filter mask libpng would use for `plan`: its `filters`, else all five
// for images of 8 bits and more that are not palette images, else none.
int StripFilters(const EncodePlan& plan);

struct StripOutput {
  std::vector<uint8_t> deflated;  // raw deflate data, ending on a byte boundary
  uint32_t adler = 1;             // Adler-32 of this strip's filtered bytes
  uint64_t filteredBytes = 0;
  bool failed = false;
};

// Filters and deflates the rows of `range` (the last strip finishes the
// stream). `pixels` holds plan.height rows of InputRowBytes(plan) bytes.
void EncodeStrip(const EncodePlan& plan, const uint8_t* pixels, const StripRange& range,
                 bool last, StripOutput* out);

// The whole file: the head libpng writes, one zlib stream of the strips in
// IDAT chunks, IEND. Throws the encoder's messages.
PngBytes JoinStrips(const EncodePlan& plan, const std::vector<StripOutput>& strips);

// The whole image in one zlib stream made by libdeflate (level as zlib's,
// 0 to 9): the rows filtered as libpng would, then the head, IDAT chunks
// and IEND as JoinStrips writes them. Throws the encoder's messages.
PngBytes EncodeWithLibdeflate(const EncodePlan& plan, const uint8_t* pixels);

// Filters one row as libpng's adaptive choice would (exposed for the tests
// and the benchmarks): writes the filter byte and the filtered row to `out`
// (rowBytes + 1 bytes). `prev` is the row above, or null for the first.
void FilterRow(const uint8_t* row, const uint8_t* prev, size_t rowBytes, unsigned bpp,
               int mask, uint8_t* out, uint8_t* scratch);

}  // namespace pixmill

#endif  // PIXMILL_ENCODE_STRIPS_H_
