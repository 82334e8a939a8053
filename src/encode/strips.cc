// The strip scheme. The file's image data is one zlib stream: a 2-byte zlib
// header, then the raw deflate data of each strip in row order, then the
// Adler-32 of all filtered bytes. Two rules make the joined stream valid and
// nearly as small as one deflate of everything:
//
// - Dictionary. Deflate may refer back up to 32 KiB. Each strip's deflater
//   is primed (deflateSetDictionary) with the last 32 KiB of filtered bytes
//   before its first row, so it finds the matches a single deflater would.
//   Those bytes must be exactly the ones the strip before it deflated, even
//   when script changes the pixels while the strips run, so every row is
//   read from the caller's memory once only. A short first pass reads the
//   last rows of each strip (as many as fill the window, and the row above
//   them) and filters them; a second pass, once every strip has had its
//   first, reads and filters the rest of the strip, its first row against
//   the last row the strip before it read, takes its dictionary from that
//   strip's filtered tail, and deflates.
// - Flush. Every strip but the last ends with Z_SYNC_FLUSH: its data ends on
//   a byte boundary, after an empty stored block, with the stream still
//   open, so the next strip's data can follow byte for byte. The last strip
//   ends with Z_FINISH. The Adler-32 values of the strips are combined with
//   adler32_combine.
//
// Filters follow libpng's adaptive heuristic exactly (the least sum of the
// filtered bytes taken as signed magnitudes, ties to the earlier filter), so
// file sizes track libpng's.
#include "strips.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "../module/sizes.h"

namespace pixmill {
namespace {

constexpr uint64_t kMinStripBytes = 256 * 1024;
constexpr size_t kWindow = 32768;
constexpr size_t kIdatChunk = 1 << 18;

constexpr int kNone = 0x08, kSub = 0x10, kUp = 0x20, kAvg = 0x40, kPaeth = 0x80;

unsigned BytesPerPixel(const EncodePlan& plan) {
  return (Channels(plan.colorType) * plan.bitDepth + 7) / 8;
}

inline unsigned Magnitude(uint8_t v) { return v < 128 ? v : 256 - v; }

inline int PaethPredictor(int a, int b, int c) {
  int p = b - c, pc = a - c;
  const int pa = p < 0 ? -p : p;
  const int pb = pc < 0 ? -pc : pc;
  pc = (p + pc) < 0 ? -(p + pc) : p + pc;
  return (pa <= pb && pa <= pc) ? a : (pb <= pc) ? b : c;
}

// One filter into `out`, returning the sum libpng's heuristic compares.
size_t Apply(int filter, const uint8_t* row, const uint8_t* prev, size_t n, unsigned bpp,
             uint8_t* out) {
  size_t sum = 0;
  const size_t head = std::min<size_t>(bpp, n);
  switch (filter) {
    case kNone:
      for (size_t i = 0; i < n; ++i) sum += Magnitude(out[i] = row[i]);
      break;
    case kSub:
      for (size_t i = 0; i < head; ++i) sum += Magnitude(out[i] = row[i]);
      for (size_t i = bpp; i < n; ++i) sum += Magnitude(out[i] = uint8_t(row[i] - row[i - bpp]));
      break;
    case kUp:
      for (size_t i = 0; i < n; ++i) sum += Magnitude(out[i] = uint8_t(row[i] - prev[i]));
      break;
    case kAvg:
      for (size_t i = 0; i < head; ++i) sum += Magnitude(out[i] = uint8_t(row[i] - (prev[i] >> 1)));
      for (size_t i = bpp; i < n; ++i) {
        sum += Magnitude(out[i] = uint8_t(row[i] - ((prev[i] + row[i - bpp]) >> 1)));
      }
      break;
    default:  // Paeth
      for (size_t i = 0; i < head; ++i) sum += Magnitude(out[i] = uint8_t(row[i] - prev[i]));
      for (size_t i = bpp; i < n; ++i) {
        sum += Magnitude(out[i] = uint8_t(row[i] - PaethPredictor(row[i - bpp], prev[i], prev[i - bpp])));
      }
      break;
  }
  return sum;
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

// The filtered bytes of rows [first, end): each row prepared, then filtered
// against the prepared row above it.
bool FilterRows(const EncodePlan& plan, const uint8_t* pixels, uint32_t first, uint32_t end,
                std::vector<uint8_t>* out) {
  // Input rows and the PNG's rows have one length (see InputRowBytes).
  const uint64_t n = InputRowBytes(plan);
  const uint64_t stride = n;
  const unsigned bpp = BytesPerPixel(plan);
  const int mask = StripFilters(plan);
  uint64_t total;
  if (!MulSize(end - first, n + 1, &total) || total > SIZE_MAX) return false;
  out->resize(static_cast<size_t>(total));
  std::vector<uint8_t> rows(2 * n), scratch(2 * n);
  uint8_t* prev = rows.data();
  uint8_t* cur = rows.data() + n;
  if (first > 0) PrepareRow(plan, pixels + (first - 1) * stride, n, prev);
  for (uint32_t r = first; r < end; ++r) {
    PrepareRow(plan, pixels + uint64_t(r) * stride, n, cur);
    FilterRow(cur, r > 0 ? prev : nullptr, n, bpp, mask, out->data() + uint64_t(r - first) * (n + 1),
              scratch.data());
    std::swap(prev, cur);
  }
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

void FilterRow(const uint8_t* row, const uint8_t* prev, size_t n, unsigned bpp, int mask,
               uint8_t* out, uint8_t* scratch) {
  // libpng's first row has a row of zeros above it.
  std::vector<uint8_t> zeros;
  if (prev == nullptr && (mask & (kUp | kAvg | kPaeth)) != 0) {
    zeros.assign(n, 0);
    prev = zeros.data();
  }
  static const int kOrder[5] = {kNone, kSub, kUp, kAvg, kPaeth};
  static const uint8_t kType[5] = {0, 1, 2, 3, 4};
  if ((mask & (mask - 1)) == 0 || mask == 0) {
    const int only = mask == 0 ? kNone : mask;
    for (int k = 0; k < 5; ++k) {
      if (kOrder[k] == only) {
        out[0] = kType[k];
        Apply(only, row, prev, n, bpp, out + 1);
      }
    }
    return;
  }
  // The least sum wins; a later filter must be strictly less. Without None in
  // the set, the first filter tried is taken whatever its sum.
  size_t best = SIZE_MAX;
  int chosen = -1;
  uint8_t* trial = scratch;
  uint8_t* kept = scratch + n;
  for (int k = 0; k < 5; ++k) {
    if ((mask & kOrder[k]) == 0) continue;
    const size_t sum = Apply(kOrder[k], row, prev, n, bpp, trial);
    if (chosen < 0 || sum < best) {
      best = sum;
      chosen = k;
      std::swap(trial, kept);
    }
  }
  out[0] = kType[chosen];
  std::memcpy(out + 1, kept, n);
}

std::vector<StripRange> PlanStrips(const EncodePlan& plan, uint32_t threads) {
  const uint64_t filteredRow = InputRowBytes(plan) + 1;
  uint64_t rows = (kMinStripBytes + filteredRow - 1) / filteredRow;
  if (threads < 1) threads = 1;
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
  std::vector<uint8_t> rows(2 * n), scratch(2 * n);
  uint8_t* prev = rows.data();
  uint8_t* cur = rows.data() + n;
  for (uint32_t r = a; r < b; ++r) {
    PrepareRow(plan, pixels + uint64_t(r) * n, n, cur);
    if (r == a && firstRead != nullptr) std::memcpy(firstRead, cur, n);
    if (r != a || !skipFirst) {
      FilterRow(cur, r == a ? above : prev, n, bpp, mask, out + uint64_t(r - a) * (n + 1), scratch.data());
    }
    std::swap(prev, cur);
  }
  if (b > a && lastRead != nullptr) std::memcpy(lastRead, prev, n);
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

void FinishStrip(const EncodePlan& plan, const uint8_t* pixels, const std::vector<StripRange>& ranges,
                 std::vector<StripOutput>* strips, size_t index) {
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
    std::vector<uint8_t> scratch(2 * n);
    // The strip's filtered rows: those before its tail, filtered now, then
    // the tail the first pass filtered.
    std::vector<uint8_t> filtered(static_cast<size_t>(uint64_t(range.end - range.first) * (n + 1)));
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
                filtered.data() + tailAt - (n + 1), scratch.data());
    } else if (range.first > 0) {
      FilterRow(out->firstRow.data(), above, n, bpp, mask, filtered.data(), scratch.data());
      copied = n + 1;
    }
    std::memcpy(filtered.data() + tailAt + copied, out->tail.data() + copied, out->tail.size() - copied);
    // The last 32 KiB of filtered bytes before this strip, all in the tail of
    // the strip before it (a strip that is not the last holds at least
    // 256 KiB). Where that tail is the whole strip, its first row is not in
    // it: it is filtered here again from the same two rows, which gives the
    // bytes that strip's second pass deflates.
    std::vector<uint8_t> dictionary;
    if (index > 0) {
      const StripOutput& before = (*strips)[index - 1];
      const StripRange& beforeRange = ranges[index - 1];
      const size_t size = before.tail.size();
      const size_t from = size - std::min(size, kWindow);
      const bool wholeBefore = TailStart(plan, beforeRange) == beforeRange.first && beforeRange.first > 0;
      const size_t head = wholeBefore ? std::min(n + 1, size) : 0;  // bytes not in `before.tail`
      dictionary.reserve(size - from);
      if (from < head) {
        std::vector<uint8_t> row(n + 1);
        FilterRow(before.firstRow.data(), (*strips)[index - 2].lastRow.data(), n, bpp, mask,
                  row.data(), scratch.data());
        dictionary.insert(dictionary.end(), row.begin() + from, row.begin() + head);
      }
      dictionary.insert(dictionary.end(), before.tail.begin() + std::max(from, head), before.tail.end());
    }
    const bool last = index + 1 == strips->size();
    out->filteredBytes = filtered.size();
    out->adler = static_cast<uint32_t>(adler32(1, filtered.data(), static_cast<uInt>(0)));
    // adler32 takes at most 4 GiB a call.
    for (size_t at = 0; at < filtered.size();) {
      const size_t piece = std::min<size_t>(filtered.size() - at, 1u << 30);
      out->adler = static_cast<uint32_t>(adler32(out->adler, filtered.data() + at, static_cast<uInt>(piece)));
      at += piece;
    }
    z_stream z{};
    const int strategy = plan.strategy >= 0 ? plan.strategy
                         : StripFilters(plan) != kNone ? Z_FILTERED : Z_DEFAULT_STRATEGY;
    if (deflateInit2(&z, plan.level, Z_DEFLATED, -15, 8, strategy) != Z_OK) {
      out->failed = true;
      return;
    }
    bool ok = dictionary.empty() ||
              deflateSetDictionary(&z, dictionary.data(), static_cast<uInt>(dictionary.size())) == Z_OK;
    out->deflated.resize(deflateBound(&z, filtered.size()) + 64);
    z.next_in = filtered.data();
    z.avail_in = static_cast<uInt>(filtered.size());
    z.next_out = out->deflated.data();
    z.avail_out = static_cast<uInt>(out->deflated.size());
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    while (ok) {
      const int status = deflate(&z, flush);
      if (status == Z_STREAM_END || (status == Z_OK && z.avail_in == 0 && z.avail_out > 0 && !last)) break;
      if (status != Z_OK && status != Z_BUF_ERROR) {
        ok = false;
        break;
      }
      if (z.avail_out == 0) {
        const size_t used = out->deflated.size();
        out->deflated.resize(used * 2);
        z.next_out = out->deflated.data() + used;
        z.avail_out = static_cast<uInt>(out->deflated.size() - used);
      }
    }
    out->deflated.resize(out->deflated.size() - z.avail_out);
    deflateEnd(&z);
    out->failed = !ok;
  } catch (...) {
    out->failed = true;
  }
}

namespace {

// The head libpng writes, `stream` (a whole zlib stream) in IDAT chunks, IEND.
PngBytes WriteFile(const EncodePlan& plan, const std::vector<uint8_t>& stream) {
  PngBytes png = EncodePlanHead(plan);
  auto chunk = [&](const char* type, const uint8_t* data, size_t n) {
    const uint8_t len[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
    if (n > 0) crc = crc32(crc, data, static_cast<uInt>(n));
    const uint8_t tail[4] = {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)};
    if (png.size() + n + 12 > kMaxResultBytes) throw static_cast<const char*>(kOutputTooLarge);
    if (!png.Append(len, 4) || !png.Append(reinterpret_cast<const uint8_t*>(type), 4) ||
        (n > 0 && !png.Append(data, n)) || !png.Append(tail, 4)) {
      throw static_cast<const char*>(kEncodeFailed);
    }
  };
  for (size_t at = 0; at < stream.size(); at += kIdatChunk) {
    chunk("IDAT", stream.data() + at, std::min(kIdatChunk, stream.size() - at));
  }
  chunk("IEND", nullptr, 0);
  png.ShrinkToFit();
  return png;
}

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

}  // namespace

PngBytes JoinStrips(const EncodePlan& plan, const std::vector<StripOutput>& strips) {
  std::vector<uint8_t> stream;
  // The zlib header: deflate with a 32 KiB window, zlib's level flags.
  const int flevel = plan.strategy >= Z_HUFFMAN_ONLY || plan.level < 2 ? 0 : plan.level < 6 ? 1 : plan.level == 6 ? 2 : 3;
  uint8_t head[2] = {0x78, uint8_t(flevel << 6)};
  head[1] = uint8_t(head[1] + 31 - ((head[0] * 256 + head[1]) % 31));
  uint64_t total = 2 + 4;
  for (const StripOutput& s : strips) total += s.deflated.size();
  if (total > kMaxResultBytes) throw static_cast<const char*>(kOutputTooLarge);
  stream.reserve(static_cast<size_t>(total));
  stream.insert(stream.end(), head, head + 2);
  uLong adler = 1;
  for (const StripOutput& s : strips) {
    if (s.failed) throw static_cast<const char*>(kEncodeFailed);
    stream.insert(stream.end(), s.deflated.begin(), s.deflated.end());
    adler = adler32_combine(adler, s.adler, static_cast<z_off_t>(s.filteredBytes));
  }
  const uint8_t trailer[4] = {uint8_t(adler >> 24), uint8_t(adler >> 16), uint8_t(adler >> 8), uint8_t(adler)};
  stream.insert(stream.end(), trailer, trailer + 4);
  return WriteFile(plan, stream);
}

PngBytes EncodeWithLibdeflate(const EncodePlan& plan, const uint8_t* pixels) {
  std::vector<uint8_t> filtered;
  if (!FilterRows(plan, pixels, 0, plan.height, &filtered)) throw static_cast<const char*>(kEncodeFailed);
  const int level = plan.level < 0 ? 6 : plan.level > 9 ? 9 : plan.level;
  std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(libdeflate_alloc_compressor(level));
  if (!compressor) throw static_cast<const char*>(kEncodeFailed);
  const size_t bound = libdeflate_zlib_compress_bound(compressor.get(), filtered.size());
  if (bound > kMaxResultBytes) throw static_cast<const char*>(kOutputTooLarge);
  std::vector<uint8_t> stream(bound);
  const size_t size = libdeflate_zlib_compress(compressor.get(), filtered.data(), filtered.size(), stream.data(), bound);
  if (size == 0) throw static_cast<const char*>(kEncodeFailed);
  stream.resize(size);
  std::vector<uint8_t>().swap(filtered);
  return WriteFile(plan, stream);
}

}  // namespace pixmill
