// The strip scheme. The file's image data is one zlib stream: a 2-byte zlib
// header, then the raw deflate data of each strip in row order, then the
// Adler-32 of all filtered bytes. Two rules make the joined stream valid and
// nearly as small as one deflate of everything:
//
// - Dictionary. Deflate may refer back up to 32 KiB. Each strip's deflater
//   is primed (zlib's deflateSetDictionary, igzip's isal_deflate_set_dict)
//   with the last 32 KiB of filtered bytes before its first row, so it finds
//   the matches a single deflater would (libdeflate has no dictionary: its
//   strips start without one).
//   Those bytes must be exactly the ones the strip before it deflated, even
//   when script changes the pixels while the strips run, so every row is
//   read from the caller's memory once only. A short first pass reads the
//   last rows of each strip (as many as fill the window, and the row above
//   them) and filters them; a second pass, once every strip has had its
//   first, reads and filters the rest of the strip, its first row against
//   the last row the strip before it read, takes its dictionary from that
//   strip's filtered tail, and deflates.
// - Flush. Every strip but the last ends with a sync flush: its data ends on
//   a byte boundary, after an empty stored block, with the stream still
//   open, so the next strip's data can follow byte for byte. The last strip
//   finishes the stream. The Adler-32 values of the strips are combined with
//   adler32_combine.
//
// Which deflater runs, and at which of its levels, is the route's choice
// (deflater.h). Filters follow libpng's adaptive heuristic exactly
// (filter.h), so the filtered bytes are libpng's whatever the strips.
#include "strips.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "../common/sizes.h"

namespace pixmill {
namespace {

// A scratch block of `size` bytes from malloc, not cleared, freed when it
// goes; data() is null when memory ran out. Not from the result pool: that
// pool fills with the blocks of returned files, and a scratch block that
// finds no room there is unmapped and faults in afresh on the next encode,
// while malloc keeps a freed block of up to 32 MiB for the next one.
class ScratchBlock {
 public:
  explicit ScratchBlock(size_t size) : data_(static_cast<uint8_t*>(std::malloc(size > 0 ? size : 1))), size_(size) {}
  ~ScratchBlock() { std::free(data_); }
  ScratchBlock(const ScratchBlock&) = delete;
  ScratchBlock& operator=(const ScratchBlock&) = delete;
  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  uint8_t* data_;
  size_t size_;
};

constexpr uint64_t kMinStripBytes = 256 * 1024;
constexpr size_t kWindow = 32768;
constexpr size_t kIdatChunk = 1 << 18;

constexpr int kNone = kFilterNone, kSub = kFilterSub, kUp = kFilterUp, kAvg = kFilterAvg, kPaeth = kFilterPaeth;

unsigned BytesPerPixel(const EncodePlan& plan) {
  return (Channels(plan.colorType) * plan.bitDepth + 7) / 8;
}

// A row in the PNG's own byte order and colours, from the input layout.
void PrepareRow(const EncodePlan& plan, const uint8_t* in, size_t n, uint8_t* out) {
  switch (plan.layout) {
    case InputLayout::kRows:
      std::memcpy(out, in, n);
      break;
    case InputLayout::kHostOrder16:
      for (size_t i = 0; i + 1 < n; i += 2) {
        uint16_t v;
        std::memcpy(&v, in + i, 2);
        out[i] = uint8_t(v >> 8);
        out[i + 1] = uint8_t(v);
      }
      break;
    case InputLayout::kBgraPremultiplied:
      for (size_t i = 0; i + 4 <= n; i += 4) {
        const uint8_t a = in[i + 3];
        out[i] = Unpremultiply(in[i + 2], a);
        out[i + 1] = Unpremultiply(in[i + 1], a);
        out[i + 2] = Unpremultiply(in[i], a);
        out[i + 3] = a;
      }
      break;
  }
}

// The filtered bytes of rows [first, end) to out[0, (end - first) x (row
// bytes + 1)): each row prepared, then filtered against the prepared row
// above it (zeros above the first row).
void FilterRowsTo(const FilterSet& set, const EncodePlan& plan, const uint8_t* pixels, uint32_t first,
                  uint32_t end, uint8_t* out) {
  // Input rows and the PNG's rows have one length (see InputRowBytes).
  const uint64_t n = InputRowBytes(plan);
  const uint64_t stride = n;
  const unsigned bpp = BytesPerPixel(plan);
  const int mask = StripFilters(plan);
  // Two rows, each after kFilterPad zero bytes that stay zero.
  const size_t slot = static_cast<size_t>(n) + kFilterPad;
  std::vector<uint8_t> rows(2 * slot, 0);
  uint8_t* prev = rows.data() + kFilterPad;
  uint8_t* cur = rows.data() + slot + kFilterPad;
  if (first > 0) PrepareRow(plan, pixels + (first - 1) * stride, n, prev);
  for (uint32_t r = first; r < end; ++r) {
    PrepareRow(plan, pixels + uint64_t(r) * stride, n, cur);
    FilterPaddedRow(set, cur, prev, n, bpp, mask, out + uint64_t(r - first) * (n + 1));
    std::swap(prev, cur);
  }
}

bool FilterRows(const FilterSet& set, const EncodePlan& plan, const uint8_t* pixels, uint32_t first,
                uint32_t end, std::vector<uint8_t>* out) {
  uint64_t total;
  if (!MulSize(end - first, InputRowBytes(plan) + 1, &total) || total > SIZE_MAX) return false;
  out->resize(static_cast<size_t>(total));
  FilterRowsTo(set, plan, pixels, first, end, out->data());
  return true;
}

}  // namespace

int StripFilters(const EncodePlan& plan) {
  int mask = plan.filters >= 0 ? plan.filters & 0xf8 : plan.colorType == 3 || plan.bitDepth < 8 ? kNone : 0xf8;
  // As libpng: no row above in a one-row image, no pixel to the left in a
  // one-column one.
  if (plan.height == 1) mask &= ~(kUp | kAvg | kPaeth);
  if (plan.width == 1) mask &= ~(kSub | kAvg | kPaeth);
  return mask == 0 ? kNone : mask;
}

void FilterRow(const uint8_t* row, const uint8_t* prev, size_t n, unsigned bpp, int mask, uint8_t* out) {
  // Copies with the padding the filter routines read; no row above is zeros.
  const size_t slot = n + kFilterPad;
  std::vector<uint8_t> rows(2 * slot, 0);
  std::memcpy(rows.data() + kFilterPad, row, n);
  if (prev != nullptr) std::memcpy(rows.data() + slot + kFilterPad, prev, n);
  FilterPaddedRow(Filters(), rows.data() + kFilterPad, rows.data() + slot + kFilterPad, n, bpp, mask, out);
}

bool FilterRowsWith(const FilterSet& set, const EncodePlan& plan, const uint8_t* pixels, uint32_t first,
                    uint32_t end, std::vector<uint8_t>* out) {
  return FilterRows(set, plan, pixels, first, end, out);
}

std::vector<StripRange> PlanStrips(const EncodePlan& plan, const DeflateRoute& route, uint32_t threads) {
  const uint64_t filteredRow = InputRowBytes(plan) + 1;
  uint64_t rows = (kMinStripBytes + filteredRow - 1) / filteredRow;
  if (threads < 1 || !route.strips) threads = 1;
  rows = std::max<uint64_t>(rows, (uint64_t(plan.height) + threads - 1) / threads);
  std::vector<StripRange> strips;
  for (uint64_t first = 0; first < plan.height; first += rows) {
    strips.push_back({uint32_t(first), uint32_t(std::min<uint64_t>(plan.height, first + rows))});
  }
  return strips;
}

namespace {

// The first row of a strip's tail: of the last rows of `range`, as many as
// hold at least 32 KiB of filtered bytes (the next strip's dictionary comes
// from them), or all of them.
uint32_t TailStart(const EncodePlan& plan, const StripRange& range) {
  const uint64_t filteredRow = InputRowBytes(plan) + 1;
  const uint64_t rows = std::min<uint64_t>(range.end - range.first, (kWindow + filteredRow - 1) / filteredRow);
  return static_cast<uint32_t>(range.end - rows);
}

// Reads rows [a, b) of `pixels` once each, into the PNG's byte order, and
// filters each into `out` (row a's bytes first) against the row above it:
// `above` for row a (null for the image's first row, which has zeros above
// it), then the row read before. With `skipFirst`, row a is read but not
// filtered (its row above is not known yet) and its place in `out` is left
// as it is. Copies the first row read to `firstRead` and the last to
// `lastRead` (n bytes each) where they are not null.
void FilterRun(const EncodePlan& plan, const uint8_t* pixels, uint32_t a, uint32_t b,
               const uint8_t* above, bool skipFirst, uint8_t* out, uint8_t* firstRead,
               uint8_t* lastRead) {
  const size_t n = static_cast<size_t>(InputRowBytes(plan));
  const unsigned bpp = BytesPerPixel(plan);
  const int mask = StripFilters(plan);
  const FilterSet& set = Filters();
  // Two rows, each after kFilterPad zero bytes that stay zero; the first
  // row above is `above`, or zeros.
  const size_t slot = n + kFilterPad;
  std::vector<uint8_t> rows(2 * slot, 0);
  uint8_t* prev = rows.data() + kFilterPad;
  uint8_t* cur = rows.data() + slot + kFilterPad;
  if (above != nullptr) std::memcpy(prev, above, n);
  for (uint32_t r = a; r < b; ++r) {
    PrepareRow(plan, pixels + uint64_t(r) * n, n, cur);
    if (r == a && firstRead != nullptr) std::memcpy(firstRead, cur, n);
    if (r != a || !skipFirst) FilterPaddedRow(set, cur, prev, n, bpp, mask, out + uint64_t(r - a) * (n + 1));
    std::swap(prev, cur);
  }
  if (b > a && lastRead != nullptr) std::memcpy(lastRead, prev, n);
}

// The strategy a strip's zlib takes: the plan's, else libpng's choice
// (filtered data where rows are filtered).
int StripStrategy(const EncodePlan& plan) {
  return plan.strategy >= 0 ? plan.strategy : StripFilters(plan) != kNone ? Z_FILTERED : Z_DEFAULT_STRATEGY;
}

}  // namespace

void StartStrip(const EncodePlan& plan, const uint8_t* pixels, const StripRange& range,
                StripOutput* out) {
  try {
    // Input rows and the PNG's rows have one length (see InputRowBytes).
    const uint64_t n = InputRowBytes(plan);
    uint64_t total;
    if (range.end <= range.first || !MulSize(range.end - range.first, n + 1, &total) ||
        total > SIZE_MAX) {
      out->filterFailed = true;
      return;
    }
    const uint32_t tail = TailStart(plan, range);
    out->tail.resize(static_cast<size_t>(uint64_t(range.end - tail) * (n + 1)));
    out->lastRow.resize(static_cast<size_t>(n));
    if (tail > range.first) {
      // The row above the tail is read now, and filtered by the second pass.
      out->aboveTail.resize(static_cast<size_t>(n));
      FilterRun(plan, pixels, tail - 1, tail, nullptr, true, nullptr, out->aboveTail.data(), nullptr);
      FilterRun(plan, pixels, tail, range.end, out->aboveTail.data(), false, out->tail.data(), nullptr,
                out->lastRow.data());
    } else {
      // The whole strip: its first row waits for the strip before it.
      out->firstRow.resize(static_cast<size_t>(n));
      FilterRun(plan, pixels, tail, range.end, nullptr, tail > 0, out->tail.data(), out->firstRow.data(),
                out->lastRow.data());
    }
  } catch (...) {
    out->filterFailed = true;
  }
}

void FinishStrip(const EncodePlan& plan, const DeflateRoute& route, const uint8_t* pixels,
                 const std::vector<StripRange>& ranges, std::vector<StripOutput>* strips, size_t index) {
  StripOutput* out = &(*strips)[index];
  try {
    if (out->filterFailed || (index > 0 && (*strips)[index - 1].filterFailed) ||
        (index > 1 && (*strips)[index - 2].filterFailed)) {
      out->failed = true;
      return;
    }
    const size_t n = static_cast<size_t>(InputRowBytes(plan));
    const unsigned bpp = BytesPerPixel(plan);
    const int mask = StripFilters(plan);
    const StripRange& range = ranges[index];
    // The strip's filtered rows: those before its tail, filtered now, then
    // the tail the first pass filtered.
    // Every byte is written below, so the block is not cleared.
    ScratchBlock filtered(static_cast<size_t>(uint64_t(range.end - range.first) * (n + 1)));
    if (filtered.data() == nullptr) {
      out->failed = true;
      return;
    }
    const size_t tailAt = filtered.size() - out->tail.size();
    // The row above this strip, as the strip before it read it.
    const uint8_t* above = index > 0 ? (*strips)[index - 1].lastRow.data() : nullptr;
    const uint32_t tail = TailStart(plan, range);
    size_t copied = 0;  // bytes of the tail already in place
    if (tail > range.first) {
      // The rows up to the one above the tail, which the first pass read.
      std::vector<uint8_t> last(n);
      FilterRun(plan, pixels, range.first, tail - 1, above, false, filtered.data(), nullptr, last.data());
      FilterRow(out->aboveTail.data(), tail - 1 > range.first ? last.data() : above, n, bpp, mask,
                filtered.data() + tailAt - (n + 1));
    } else if (range.first > 0) {
      FilterRow(out->firstRow.data(), above, n, bpp, mask, filtered.data());
      copied = n + 1;
    }
    std::memcpy(filtered.data() + tailAt + copied, out->tail.data() + copied, out->tail.size() - copied);
    // The last 32 KiB of filtered bytes before this strip, all in the tail of
    // the strip before it (a strip that is not the last holds at least
    // 256 KiB). Where that tail is the whole strip, its first row is not in
    // it: it is filtered here again from the same two rows, which gives the
    // bytes that strip's second pass deflates.
    std::vector<uint8_t> dictionary;
    if (index > 0 && route.deflater->dictionaries) {
      const StripOutput& before = (*strips)[index - 1];
      const StripRange& beforeRange = ranges[index - 1];
      const size_t size = before.tail.size();
      const size_t from = size - std::min(size, kWindow);
      const bool wholeBefore = TailStart(plan, beforeRange) == beforeRange.first && beforeRange.first > 0;
      const size_t head = wholeBefore ? std::min(n + 1, size) : 0;  // bytes not in `before.tail`
      dictionary.reserve(size - from);
      if (from < head) {
        std::vector<uint8_t> row(n + 1);
        FilterRow(before.firstRow.data(), (*strips)[index - 2].lastRow.data(), n, bpp, mask, row.data());
        dictionary.insert(dictionary.end(), row.begin() + from, row.begin() + head);
      }
      dictionary.insert(dictionary.end(), before.tail.begin() + std::max(from, head), before.tail.end());
    }
    const bool last = index + 1 == strips->size();
    out->filteredBytes = filtered.size();
    out->adler = libdeflate_adler32(1, filtered.data(), filtered.size());
    out->deflated.clear();
    out->failed = !route.deflater->strip(route.level, StripStrategy(plan), n + 1, dictionary.data(), dictionary.size(),
                                         filtered.data(), filtered.size(), last, &out->deflated);
  } catch (...) {
    out->failed = true;
  }
}

namespace {

void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// The bytes after the image data: the plan's chunks placed there, IEND.
uint64_t AfterImageBytes(const EncodePlan& plan) {
  uint64_t bytes = 12;
  for (const RawChunk& c : plan.chunks) {
    if (c.where == 2) bytes += 12 + c.data.size();
  }
  return bytes;
}

// The plan's chunks after the image data, then IEND.
void AppendEnd(PngBytes& png, const EncodePlan& plan) {
  for (const RawChunk& c : plan.chunks) {
    if (c.where == 2) AppendChunk(png, c.type, c.data.data(), c.data.size());
  }
  AppendChunk(png, "IEND", nullptr, 0);
  png.ShrinkToFit();
}

// The head libpng writes, `stream` (a whole zlib stream) in IDAT chunks, IEND.
PngBytes WriteFile(const EncodePlan& plan, PngBytes png, const std::vector<uint8_t>& stream) {
  for (size_t at = 0; at < stream.size(); at += kIdatChunk) {
    AppendChunk(png, "IDAT", stream.data() + at, std::min(kIdatChunk, stream.size() - at));
  }
  AppendEnd(png, plan);
  return png;
}

}  // namespace

void StripsZlibHeader(const EncodePlan& plan, uint8_t head[2]) {
  // Deflate with a 32 KiB window, zlib's level flags.
  const int flevel = plan.strategy >= Z_HUFFMAN_ONLY || plan.level < 2 ? 0 : plan.level < 6 ? 1 : plan.level == 6 ? 2 : 3;
  head[0] = 0x78;
  head[1] = uint8_t(flevel << 6);
  head[1] = uint8_t(head[1] + 31 - ((head[0] * 256 + head[1]) % 31));
}

void AppendChunk(PngBytes& png, const char* type, const uint8_t* data, size_t n) {
  if (n > kMaxResultBytes || png.size() > kMaxResultBytes - n - 12) throw static_cast<const char*>(kOutputTooLarge);
  uint8_t* at = png.Room(n + 12);
  if (at == nullptr) throw static_cast<const char*>(kEncodeFailed);
  PutBe32(at, static_cast<uint32_t>(n));
  std::memcpy(at + 4, type, 4);
  if (n > 0) std::memcpy(at + 8, data, n);
  PutBe32(at + 8 + n, libdeflate_crc32(0, at + 4, n + 4));
  png.Grow(n + 12);
}

PngBytes JoinStrips(const EncodePlan& plan, const std::vector<StripOutput>& strips) {
  uint8_t head[2];
  StripsZlibHeader(plan, head);
  uint64_t total = 2 + 4;
  for (const StripOutput& s : strips) {
    if (s.failed) throw static_cast<const char*>(kEncodeFailed);
    total += s.deflated.size();
  }
  if (total > kMaxResultBytes) throw static_cast<const char*>(kOutputTooLarge);
  PngBytes png = EncodePlanHead(plan);
  // The whole stream in one IDAT chunk, each strip copied once, straight
  // into the file.
  const uint64_t after = AfterImageBytes(plan);
  if (png.size() + total + 12 + after > kMaxResultBytes) throw static_cast<const char*>(kOutputTooLarge);
  uint8_t* at = png.Room(static_cast<size_t>(total + 12 + after));
  if (at == nullptr) throw static_cast<const char*>(kEncodeFailed);
  PutBe32(at, static_cast<uint32_t>(total));
  std::memcpy(at + 4, "IDAT", 4);
  uint8_t* p = at + 8;
  std::memcpy(p, head, 2);
  p += 2;
  uLong adler = 1;
  for (const StripOutput& s : strips) {
    if (!s.deflated.empty()) std::memcpy(p, s.deflated.data(), s.deflated.size());
    p += s.deflated.size();
    adler = adler32_combine(adler, s.adler, static_cast<z_off_t>(s.filteredBytes));
  }
  PutBe32(p, static_cast<uint32_t>(adler));
  PutBe32(p + 4, libdeflate_crc32(0, at + 4, static_cast<size_t>(total) + 4));
  png.Grow(static_cast<size_t>(total + 12));
  AppendEnd(png, plan);
  return png;
}

ContentKind SampleContent(const EncodePlan& plan, const uint8_t* pixels, size_t length) {
  const uint64_t n = InputRowBytes(plan);
  uint64_t needed, filteredBytes;
  if (plan.height == 0 || !MulSize(n, plan.height, &needed) || needed > length ||
      !MulSize(n + 1, plan.height, &filteredBytes) || n + 1 > SIZE_MAX / 32) {
    return ContentKind::kUnknown;
  }
  if (filteredBytes < kSmallImageBytes) return ContentOf(nullptr, 0, filteredBytes);
  // Up to 32 rows spread evenly over the image, at most 256 KiB of them
  // (one at least), each filtered as the encode filters it.
  const uint64_t rows = std::min<uint64_t>({32, plan.height, std::max<uint64_t>(1, (256 * 1024) / (n + 1))});
  std::vector<uint8_t> sample(static_cast<size_t>(rows * (n + 1)));
  for (uint64_t i = 0; i < rows; ++i) {
    const uint32_t r = static_cast<uint32_t>((2 * i + 1) * plan.height / (2 * rows));
    FilterRowsTo(Filters(), plan, pixels, r, r + 1, sample.data() + i * (n + 1));
  }
  return ContentOf(sample.data(), sample.size(), filteredBytes);
}

DeflateRoute RouteFor(const EncodePlan& plan, uint32_t threads, const uint8_t* pixels, size_t length) {
  const bool byContent = plan.deflater < 0 && plan.strategy < 0 && plan.interlace == PNG_INTERLACE_NONE &&
                         LevelTable(plan.level, ContentKind::kPhoto).id != LevelTable(plan.level).id;
  return RouteOf(plan, threads, byContent ? SampleContent(plan, pixels, length) : ContentKind::kUnknown);
}

PngBytes EncodeRouted(const EncodePlan& plan, const DeflateRoute& route, const uint8_t* pixels,
                      size_t length) {
  if (route.libpng) return EncodePngPlan(plan, pixels, length);
  uint64_t needed, total;
  if (!MulSize(InputRowBytes(plan), plan.height, &needed) || needed > length) throw static_cast<const char*>(kPixelsTooShort);
  if (!MulSize(InputRowBytes(plan) + 1, plan.height, &total) || total > SIZE_MAX) throw static_cast<const char*>(kEncodeFailed);
  // Every filtered byte is written, so the block is not cleared.
  ScratchBlock filtered(static_cast<size_t>(total));
  if (filtered.data() == nullptr) throw static_cast<const char*>(kEncodeFailed);
  FilterRowsTo(Filters(), plan, pixels, 0, plan.height, filtered.data());
  PngBytes png = EncodePlanHead(plan);
  const Deflater& d = *route.deflater;
  if (d.wholeInto != nullptr) {
    // The stream goes straight into one IDAT chunk of the file.
    const uint64_t after = AfterImageBytes(plan);
    const uint64_t room = kMaxResultBytes - std::min<uint64_t>(kMaxResultBytes, png.size() + 12 + after);
    const size_t row = static_cast<size_t>(InputRowBytes(plan) + 1);
    const uint64_t capacity = std::min<uint64_t>(
        room, d.estimate != nullptr ? d.estimate(route.level, row, filtered.data(), filtered.size())
                                    : d.bound(route.level, filtered.size()));
    uint8_t* at = png.Room(static_cast<size_t>(capacity + 12 + after));
    if (at == nullptr) throw static_cast<const char*>(kEncodeFailed);
    const size_t m = d.wholeInto(route.level, row, filtered.data(), filtered.size(), at + 8, static_cast<size_t>(capacity));
    if (m > 0) {
      PutBe32(at, static_cast<uint32_t>(m));
      std::memcpy(at + 4, "IDAT", 4);
      PutBe32(at + 8 + m, libdeflate_crc32(0, at + 4, m + 4));
      png.Grow(m + 12);
      AppendEnd(png, plan);
      return png;
    }
    // Beyond the bound (or the result limit): the appending deflate says which.
  }
  std::vector<uint8_t> stream;
  if (!d.whole(route.level, StripStrategy(plan), static_cast<size_t>(InputRowBytes(plan) + 1), filtered.data(), filtered.size(), &stream)) {
    throw static_cast<const char*>(kEncodeFailed);
  }
  if (stream.size() > kMaxResultBytes) throw static_cast<const char*>(kOutputTooLarge);
  return WriteFile(plan, std::move(png), stream);
}

PngBytes EncodeWithDeflater(const EncodePlan& plan, const uint8_t* pixels, size_t length) {
  return EncodeRouted(plan, RouteFor(plan, 1, pixels, length), pixels, length);
}

}  // namespace pixmill
