// The incremental encoder: rows in, as they arrive, PNG bytes out, strip by
// strip. It is the strip scheme (strips.h) fed in row order: each strip,
// once its rows are in, is filtered and deflated on its own (on any thread,
// several at once) and becomes IDAT bytes that follow the ones before it.
// Only the strips in flight, the one being filled and the rows its
// dictionary needs are held.
//
// Plain C++ over bytes, no script types. Append, Take, Head and Tail are
// called by one thread at a time; DeflateStrip may run on other threads at
// once, each on a different strip that Append has made full.
#ifndef PIXMILL_ENCODE_STREAM_ENCODER_H_
#define PIXMILL_ENCODE_STREAM_ENCODER_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "encode_plan.h"
#include "deflater.h"
#include "encoder.h"
#include "strips.h"

namespace pixmill {

// Rows [range.first, range.end) and, once deflated, their IDAT bytes.
struct EncoderStrip {
  uint32_t index = 0;
  StripRange range{0, 0};
  std::vector<uint8_t> pixels;  // its rows in the input layout
  PngBytes bytes;               // IDAT chunks (and the zlib header before the first strip)
  const char* failure = nullptr;
  uint64_t held = 0;            // bytes of rows it held when it became full
};

class StreamEncoder {
 public:
  // `plan` is non-interlaced.
  explicit StreamEncoder(const EncodePlan& plan);

  // Copies whole rows (`length` is a multiple of the row size and the rows
  // fit in the image; the caller checked) into strips and returns the
  // strips this made full, which the caller hands to DeflateStrip. A strip
  // that becomes full gets its first pass (StartStrip: its last 32 KiB or so
  // of rows filtered) here. May throw std::bad_alloc.
  std::vector<EncoderStrip*> Append(const uint8_t* rows, size_t length);

  // The second pass of one full strip (FinishStrip: the rest filtered, the
  // deflate) and its IDAT bytes; frees its rows. Writes only that strip's
  // state; calls for different strips may run at once.
  void DeflateStrip(EncoderStrip* strip);

  // Hands over a deflated strip's bytes and forgets it; throws the encoder's
  // message when it failed.
  PngBytes Take(EncoderStrip* strip);

  // The signature, IHDR and the chunks before the image data, as the
  // whole-file encode writes them; throws like EncodePngPlan.
  PngBytes Head() const;

  // Once every row is in and every strip taken: the Adler-32 of all the
  // filtered bytes in its own IDAT chunk, and IEND.
  PngBytes Tail();

  uint32_t rowsIn() const { return rowsIn_; }
  uint32_t height() const { return plan_.height; }
  uint64_t rowBytes() const { return rowBytes_; }
  uint64_t MemoryInUse() const;

 private:
  EncodePlan plan_;
  // The level table's deflater for an image cut into strips, for the
  // content of its first strip (set once that strip is full).
  DeflateRoute route_;
  uint64_t rowBytes_;
  uint32_t rowsIn_ = 0;
  std::vector<StripRange> ranges_;   // every strip of the image
  std::vector<StripOutput> outputs_;  // the strip scheme's state, one per strip
  std::vector<uint8_t> finished_;     // whether each strip has been taken
  std::unique_ptr<EncoderStrip> filling_;
  std::map<uint32_t, std::unique_ptr<EncoderStrip>> out_;  // full strips not yet taken
  uint64_t kept_ = 0;  // bytes of first-pass state held for the strips after
};

// The strips of a stream hold rows of about this many bytes.
constexpr uint64_t kStreamStripBytes = 1 << 20;

}  // namespace pixmill

#endif  // PIXMILL_ENCODE_STREAM_ENCODER_H_
