#include "stream_encoder.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "../common/sizes.h"

namespace pixmill {

StreamEncoder::StreamEncoder(const EncodePlan& plan)
    : plan_(plan), route_(RouteOf(plan, 2)), rowBytes_(InputRowBytes(plan)) {
  const uint64_t filteredRow = rowBytes_ + 1;
  const uint64_t rows = std::max<uint64_t>(1, (kStreamStripBytes + filteredRow - 1) / filteredRow);
  for (uint64_t first = 0; first < plan.height; first += rows) {
    ranges_.push_back({uint32_t(first), uint32_t(std::min<uint64_t>(plan.height, first + rows))});
  }
  outputs_.resize(ranges_.size());
  finished_.assign(ranges_.size(), 0);
}

namespace {

// The strip scheme reads row r at pixels + r x rowBytes; a stream strip
// holds its own rows only, so its block is given as if it began at row 0.
// Only rows of the strip are read through it.
const uint8_t* RowsFromZero(const EncoderStrip& strip, uint64_t rowBytes) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(strip.pixels.data());
  return reinterpret_cast<const uint8_t*>(at - uint64_t(strip.range.first) * rowBytes);
}

}  // namespace

std::vector<EncoderStrip*> StreamEncoder::Append(const uint8_t* rows, size_t length) {
  std::vector<EncoderStrip*> full;
  const uint64_t count = rowBytes_ > 0 ? length / rowBytes_ : 0;
  for (uint64_t i = 0; i < count;) {
    if (!filling_) {
      auto strip = std::make_unique<EncoderStrip>();
      strip->index = 0;
      while (strip->index < ranges_.size() && ranges_[strip->index].end <= rowsIn_) ++strip->index;
      strip->range = ranges_[strip->index];
      strip->pixels.reserve((strip->range.end - strip->range.first) * rowBytes_);
      filling_ = std::move(strip);
    }
    EncoderStrip& strip = *filling_;
    const uint64_t take = std::min<uint64_t>(count - i, strip.range.end - rowsIn_);
    const uint8_t* from = rows + i * rowBytes_;
    strip.pixels.insert(strip.pixels.end(), from, from + take * rowBytes_);
    rowsIn_ += static_cast<uint32_t>(take);
    i += take;
    if (rowsIn_ < strip.range.end) break;
    strip.held = strip.pixels.capacity();
    // The level table's deflater for this content, known from the first
    // strip (the whole image when it is small) before any strip deflates.
    if (strip.index == 0) {
      EncodePlan first = plan_;
      first.height = strip.range.end - strip.range.first;
      route_ = RouteFor(first, 2, strip.pixels.data(), strip.pixels.size());
    }
    StartStrip(plan_, RowsFromZero(strip, rowBytes_), strip.range, &outputs_[strip.index]);
    const StripOutput& first = outputs_[strip.index];
    kept_ += first.tail.capacity() + first.lastRow.capacity() + first.aboveTail.capacity() + first.firstRow.capacity();
    EncoderStrip* done = filling_.get();
    out_[done->index] = std::move(filling_);
    full.push_back(done);
  }
  return full;
}

void StreamEncoder::DeflateStrip(EncoderStrip* strip) {
  FinishStrip(plan_, route_, RowsFromZero(*strip, rowBytes_), ranges_, &outputs_, strip->index);
  std::vector<uint8_t>().swap(strip->pixels);
  StripOutput& out = outputs_[strip->index];
  if (out.failed) {
    strip->failure = kEncodeFailed;
    return;
  }
  try {
    std::vector<uint8_t>& deflated = out.deflated;
    if (strip->index == 0) {
      uint8_t head[2];
      StripsZlibHeader(plan_, head);
      deflated.insert(deflated.begin(), head, head + 2);
    }
    AppendChunk(strip->bytes, "IDAT", deflated.data(), deflated.size());
  } catch (const char* message) {
    strip->failure = message;
  } catch (...) {
    strip->failure = kEncodeFailed;
  }
  std::vector<uint8_t>().swap(out.deflated);
}

PngBytes StreamEncoder::Take(EncoderStrip* strip) {
  auto found = out_.find(strip->index);
  std::unique_ptr<EncoderStrip> owned = std::move(found->second);
  out_.erase(found);
  const uint32_t index = owned->index;
  finished_[index] = 1;
  // A strip's first-pass state is read by its own second pass and the next
  // two strips'; once all three are done it is freed.
  const size_t n = ranges_.size();
  for (size_t m = index >= 2 ? index - 2 : 0; m <= index; ++m) {
    const bool done = finished_[m] && (m + 1 >= n || finished_[m + 1]) && (m + 2 >= n || finished_[m + 2]);
    StripOutput& o = outputs_[m];
    if (!done || o.tail.capacity() + o.lastRow.capacity() + o.aboveTail.capacity() + o.firstRow.capacity() == 0) continue;
    kept_ -= o.tail.capacity() + o.lastRow.capacity() + o.aboveTail.capacity() + o.firstRow.capacity();
    std::vector<uint8_t>().swap(o.tail);
    std::vector<uint8_t>().swap(o.lastRow);
    std::vector<uint8_t>().swap(o.aboveTail);
    std::vector<uint8_t>().swap(o.firstRow);
  }
  if (owned->failure != nullptr) throw owned->failure;
  return std::move(owned->bytes);
}

PngBytes StreamEncoder::Head() const { return EncodePlanHead(plan_); }

PngBytes StreamEncoder::Tail() {
  uLong adler = 1;
  for (const StripOutput& strip : outputs_) {
    adler = adler32_combine(adler, strip.adler, static_cast<z_off_t>(strip.filteredBytes));
  }
  const uint8_t trailer[4] = {uint8_t(adler >> 24), uint8_t(adler >> 16), uint8_t(adler >> 8), uint8_t(adler)};
  PngBytes png;
  AppendChunk(png, "IDAT", trailer, 4);
  AppendChunk(png, "IEND", nullptr, 0);
  return png;
}

uint64_t StreamEncoder::MemoryInUse() const {
  uint64_t bytes = kept_;
  if (filling_) bytes += filling_->pixels.capacity();
  // A strip on another thread is not read: what it held when it became
  // full stands for its rows, its filtered copy and its deflated bytes.
  for (const auto& entry : out_) bytes += 2 * entry.second->held;
  return bytes;
}

}  // namespace pixmill
