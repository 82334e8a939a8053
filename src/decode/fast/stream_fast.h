// The incremental decoder's fast twin for the layouts most files have:
// 8-bit RGB read as rgb8 and 8-bit RGBA read as rgba8, not interlaced, with
// no tRNS chunk. PNG bytes in, in pieces of any size, bands of rows out: the
// chunks walked with each CRC checked, the image data inflated as it comes
// (zlib's inflate, the one libpng uses, so that it takes exactly the
// streams libpng takes) and each row
// unfiltered (SIMD where the CPU has it). For these layouts the rows are
// libpng's rows, byte for byte.
//
// It gives up (Feed or Finish returns false) on anything else: another
// layout, a CRC mismatch, a zlib or Adler-32 error, too much or too little
// image data, a bad filter type, an unknown critical chunk, a size past
// maxPixels, no memory. The caller then discards what it was given and
// decodes the same input again from its start with the reference decoder
// (stream_decoder.h), so that every failure and every warning is libpng's.
//
// Plain C++ over bytes, no script types. One object is used by one thread at
// a time; bands handed out by TakeBands belong to the caller, who gives them
// back with GiveResultBlock (or free).
#ifndef PIXMILL_DECODE_FAST_STREAM_FAST_H_
#define PIXMILL_DECODE_FAST_STREAM_FAST_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "../formats.h"
#include "../stream_decoder.h"

struct z_stream_s;

namespace pixmill {
namespace fast {

class FastStreamDecoder {
 public:
  // `format` is kRgb8 or kRgba8 (others give up at the header); `bandRows`
  // the rows of every band but the last (0 for AutoBandRows).
  FastStreamDecoder(OutputFormat format, uint64_t maxPixels, uint32_t bandRows);
  ~FastStreamDecoder();
  FastStreamDecoder(const FastStreamDecoder&) = delete;
  FastStreamDecoder& operator=(const FastStreamDecoder&) = delete;

  // Reads all of [bytes, bytes + length). False once the fast path has given up.
  bool Feed(const uint8_t* bytes, size_t length);
  // The input has ended: true when IEND was read after every row.
  bool Finish();

  bool headerRead() const { return headerRead_; }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  uint32_t rowsDone() const { return rowsOut_; }

  // The bands finished since the last call, in row order.
  std::vector<DecodedBand> TakeBands();
  size_t bandsWaiting() const { return ready_.size(); }
  uint64_t MemoryInUse() const;

 private:
  enum Phase { kSignature, kHead, kData, kCrc, kEnd };
  bool GiveUp();
  bool StartChunk();
  bool EndChunk();
  bool Header();
  bool Inflate(const uint8_t* bytes, size_t length);
  bool Rows();

  OutputFormat format_;
  uint64_t maxPixels_;
  uint32_t bandRows_;
  bool failed_ = false;
  Phase phase_ = kSignature;
  uint8_t small_[8] = {};   // the signature, a chunk head or a CRC being gathered
  uint8_t ihdr_[13] = {};
  size_t have_ = 0;
  uint32_t chunkLength_ = 0, chunkType_ = 0, crc_ = 0;
  size_t chunkRead_ = 0;
  int chunks_ = 0;
  bool headerRead_ = false, idatSeen_ = false, idatDone_ = false, streamEnd_ = false, iend_ = false;
  uint32_t width_ = 0, height_ = 0, bpp_ = 0;
  uint64_t rowBytes_ = 0;
  z_stream_s* inflate_ = nullptr;
  std::vector<uint8_t> filtered_;  // the band's rows as they inflate, unfiltered in place (kSlack bytes after them)
  size_t filled_ = 0;              // bytes of filtered_ written
  uint32_t rowsOut_ = 0;           // rows unfiltered
  uint8_t* band_ = nullptr;        // the band being filled (malloc, with kSlack bytes after it)
  uint32_t bandFirst_ = 0;
  std::vector<uint8_t> prev_;      // the last row of the previous band, with kSlack bytes after it
  std::vector<DecodedBand> ready_;
};

}  // namespace fast
}  // namespace pixmill

#endif  // PIXMILL_DECODE_FAST_STREAM_FAST_H_
