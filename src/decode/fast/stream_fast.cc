// The fast incremental decoder; see stream_fast.h.
#include "stream_fast.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "../../common/result_blocks.h"
#include "unfilter.h"

namespace pixmill {
namespace fast {
namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr uint32_t Tag(char a, char b, char c, char d) {
  return (uint32_t(uint8_t(a)) << 24) | (uint32_t(uint8_t(b)) << 16) | (uint32_t(uint8_t(c)) << 8) | uint8_t(d);
}
constexpr uint32_t kIhdr = Tag('I', 'H', 'D', 'R'), kIdat = Tag('I', 'D', 'A', 'T'), kIend = Tag('I', 'E', 'N', 'D');
constexpr uint32_t kPlte = Tag('P', 'L', 'T', 'E'), kTrns = Tag('t', 'R', 'N', 'S');
constexpr uint32_t kMaxChunk = 0x7fffffff;
// The largest ancillary chunk taken here (larger ones may pass a metadata limit).
constexpr uint32_t kMaxAncillary = 1 << 20;
// libpng's default limit for each side.
constexpr uint32_t kMaxSide = 1000000;
// zlib's inflate state and its 32 KiB window, roughly.
constexpr uint64_t kZlibState = (1 << 15) + 8192;

inline uint32_t Be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

}  // namespace

FastStreamDecoder::FastStreamDecoder(OutputFormat format, uint64_t maxPixels, uint32_t bandRows)
    : format_(format), maxPixels_(maxPixels), bandRows_(bandRows) {}

FastStreamDecoder::~FastStreamDecoder() {
  if (inflate_ != nullptr) inflateEnd(inflate_);
  delete inflate_;
  GiveResultBlock(band_);
  for (DecodedBand& b : ready_) GiveResultBlock(b.data);
}

bool FastStreamDecoder::GiveUp() {
  failed_ = true;
  return false;
}

uint64_t FastStreamDecoder::MemoryInUse() const {
  uint64_t bytes = sizeof(*this) + filtered_.capacity() + prev_.capacity() + (inflate_ ? sizeof(z_stream) + kZlibState : 0);
  if (band_ != nullptr) bytes += uint64_t(bandRows_) * rowBytes_;
  for (const DecodedBand& b : ready_) bytes += b.size;
  return bytes;
}

std::vector<DecodedBand> FastStreamDecoder::TakeBands() {
  std::vector<DecodedBand> out;
  out.swap(ready_);
  return out;
}

// IHDR's 13 bytes in ihdr_: the layouts this path takes, and its buffers.
bool FastStreamDecoder::Header() {
  width_ = Be32(ihdr_);
  height_ = Be32(ihdr_ + 4);
  const uint8_t depth = ihdr_[8], type = ihdr_[9];
  const bool layout = depth == 8 && ihdr_[10] == 0 && ihdr_[11] == 0 && ihdr_[12] == 0 &&
                      ((type == 6 && format_ == OutputFormat::kRgba8) || (type == 2 && format_ == OutputFormat::kRgb8));
  if (!layout || width_ == 0 || height_ == 0 || width_ > kMaxSide || height_ > kMaxSide ||
      uint64_t(width_) * height_ > maxPixels_) {
    return GiveUp();
  }
  bpp_ = type == 6 ? 4 : 3;
  rowBytes_ = uint64_t(width_) * bpp_;
  if (bandRows_ == 0) bandRows_ = AutoBandRows(rowBytes_);
  bandRows_ = std::min(bandRows_, height_);
  try {
    filtered_.assign(uint64_t(bandRows_) * (rowBytes_ + 1) + kSlack, 0);
    prev_.assign(rowBytes_ + kSlack, 0);
    inflate_ = new z_stream();
  } catch (const std::bad_alloc&) {
    return GiveUp();
  }
  // zlib's own inflate, as libpng's: it takes exactly the streams libpng takes.
  if (inflateInit(inflate_) != Z_OK) {
    delete inflate_;
    inflate_ = nullptr;
    return GiveUp();
  }
  headerRead_ = true;
  return true;
}

// Unfilters the whole rows inflated so far (in place, the row above being
// the one before it in filtered_, or the previous band's last) and copies
// them into the band; hands out full bands.
bool FastStreamDecoder::Rows() {
  const UnfilterSet& set = Unfilters();
  const uint64_t stride = rowBytes_ + 1;
  const uint32_t rows = std::min(bandRows_, height_ - bandFirst_);
  const uint32_t inBand = uint32_t(filled_ / stride);
  for (uint32_t i = rowsOut_ - bandFirst_; i < inBand; ++i) {
    if (band_ == nullptr) {
      // A block already mapped where the pool has one: fresh pages cost a fault each.
      band_ = TakeResultBlock(rows * rowBytes_);
      if (band_ == nullptr) return GiveUp();
    }
    uint8_t* src = filtered_.data() + i * stride;
    const uint8_t* prev = rowsOut_ == 0 ? nullptr : i == 0 ? prev_.data() : src + 1 - stride;
    if (!UnfilterRow(set, src[0], src + 1, prev, rowBytes_, bpp_)) return GiveUp();
    std::memcpy(band_ + i * rowBytes_, src + 1, rowBytes_);
    ++rowsOut_;
  }
  if (rowsOut_ - bandFirst_ == rows) {
    std::memcpy(prev_.data(), band_ + (rows - 1) * rowBytes_, rowBytes_);
    ready_.push_back({bandFirst_, rows, band_, size_t(rows * rowBytes_)});
    band_ = nullptr;
    bandFirst_ = rowsOut_;
    filled_ = 0;
  }
  return true;
}

// Inflates one IDAT chunk's data: into the band's rows while rows are due,
// then only to the stream's end (a byte more is too much image data).
bool FastStreamDecoder::Inflate(const uint8_t* bytes, size_t length) {
  // A window smaller than 32 KiB: whether a distance reaches too far back
  // then depends on how the output is cut up, which differs from libpng's.
  if (inflate_->total_in == 0 && length > 0 && (bytes[0] >> 4) != 7) return GiveUp();
  inflate_->next_in = const_cast<uint8_t*>(bytes);
  inflate_->avail_in = uInt(length);
  for (;;) {
    if (streamEnd_) {
      // Data after the zlib stream.
      if (inflate_->avail_in > 0) return GiveUp();
      return true;
    }
    uint8_t spare[1];
    const bool full = rowsOut_ == height_;
    const uint64_t room = full ? 1 : std::min(bandRows_, height_ - bandFirst_) * (rowBytes_ + 1) - filled_;
    inflate_->next_out = full ? spare : filtered_.data() + filled_;
    inflate_->avail_out = uInt(room);
    const int ret = inflate(inflate_, Z_NO_FLUSH);
    // Z_BUF_ERROR: no progress was possible, the input being used up.
    if (ret != Z_OK && ret != Z_STREAM_END && !(ret == Z_BUF_ERROR && inflate_->avail_in == 0)) return GiveUp();
    if (full) {
      if (inflate_->avail_out == 0) return GiveUp();  // too much image data
    } else {
      filled_ += room - inflate_->avail_out;
      if (!Rows()) return false;
    }
    if (ret == Z_STREAM_END) {
      streamEnd_ = true;
      if (rowsOut_ != height_) return GiveUp();
      continue;
    }
    // Output room left means the input is used up; a full band may have more to come.
    if (inflate_->avail_out > 0) return true;
  }
}

// The chunk head in small_: what this chunk means here.
bool FastStreamDecoder::StartChunk() {
  chunkLength_ = Be32(small_);
  chunkType_ = Be32(small_ + 4);
  chunkRead_ = 0;
  if (chunkLength_ > kMaxChunk) return GiveUp();
  crc_ = libdeflate_crc32(0, small_ + 4, 4);
  const bool first = chunks_++ == 0;
  if (first != (chunkType_ == kIhdr)) return GiveUp();
  if (chunkType_ == kIhdr && chunkLength_ != 13) return GiveUp();
  if (chunkType_ == kIdat) {
    if (idatDone_) return GiveUp();
    idatSeen_ = true;
  } else if (idatSeen_) {
    idatDone_ = true;
    if (!streamEnd_ || rowsOut_ != height_) return GiveUp();
  }
  // Whatever libpng might refuse or read differently is left to it: a chunk
  // type of anything but letters, transparency (it changes the rows), a
  // palette (libpng checks its place, size and count), any other critical
  // chunk, ancillary data past kMaxAncillary, image data past libpng's
  // limit for one IDAT chunk.
  for (int shift = 0; shift < 32; shift += 8) {
    const uint8_t c = uint8_t(chunkType_ >> shift);
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return GiveUp();
  }
  if (chunkType_ == kTrns || chunkType_ == kPlte) return GiveUp();
  const bool critical = (chunkType_ & 0x20000000u) == 0;
  if (critical && chunkType_ != kIhdr && chunkType_ != kIdat && chunkType_ != kIend) return GiveUp();
  if (chunkType_ == kIend && chunkLength_ != 0) return GiveUp();
  if (!critical && chunkLength_ > kMaxAncillary) return GiveUp();
  if (chunkType_ == kIdat) {
    // libpng's bound: the filtered rows and zlib's overhead (5 bytes a stored block, 6 for the wrapper).
    const uint64_t rowFactor = rowBytes_ + 1;
    uint64_t limit = uint64_t(height_) * rowFactor;
    limit += 6 + 5 * (limit / std::min<uint64_t>(rowFactor, 32566) + 1);
    if (chunkLength_ > std::min<uint64_t>(limit, kMaxChunk)) return GiveUp();
  }
  return true;
}

bool FastStreamDecoder::EndChunk() {
  if (Be32(small_) != crc_) return GiveUp();
  if (chunkType_ == kIhdr && !Header()) return false;
  if (chunkType_ == kIend) {
    if (!idatDone_) return GiveUp();
    iend_ = true;
    phase_ = kEnd;
  }
  return true;
}

bool FastStreamDecoder::Feed(const uint8_t* bytes, size_t length) {
  if (failed_) return false;
  size_t at = 0;
  while (at < length) {
    if (phase_ == kEnd) return true;  // bytes after IEND are ignored
    const size_t left = length - at;
    if (phase_ == kSignature || phase_ == kHead || phase_ == kCrc) {
      const size_t want = phase_ == kSignature ? 8 : phase_ == kHead ? 8 : 4;
      const size_t take = std::min(want - have_, left);
      std::memcpy(small_ + have_, bytes + at, take);
      have_ += take;
      at += take;
      if (have_ < want) break;
      have_ = 0;
      if (phase_ == kSignature) {
        if (std::memcmp(small_, kPngSignature, 8) != 0) return GiveUp();
        phase_ = kHead;
      } else if (phase_ == kHead) {
        if (!StartChunk()) return false;
        phase_ = chunkLength_ == 0 ? kCrc : kData;
      } else {
        if (!EndChunk()) return false;
        if (phase_ != kEnd) phase_ = kHead;
      }
      continue;
    }
    // Chunk data.
    const size_t take = size_t(std::min<uint64_t>(chunkLength_ - chunkRead_, left));
    const uint8_t* p = bytes + at;
    crc_ = libdeflate_crc32(crc_, p, take);
    if (chunkType_ == kIhdr) {
      std::memcpy(ihdr_ + chunkRead_, p, take);
    } else if (chunkType_ == kIdat) {
      if (!headerRead_ || !Inflate(p, take)) return GiveUp();
    }
    chunkRead_ += take;
    at += take;
    if (chunkRead_ == chunkLength_) phase_ = kCrc;
  }
  return true;
}

bool FastStreamDecoder::Finish() {
  if (failed_) return false;
  return iend_ && rowsOut_ == height_ && band_ == nullptr;
}

}  // namespace fast
}  // namespace pixmill
