// The incremental decoder: PNG bytes in, in pieces of any size, finished
// bands of rows out, with the state kept between calls. It runs the full
// decode's libpng read (the sequential reader, with its transforms, limits
// and message handlers) on a stack of its own that waits for bytes as they
// arrive, so each row, each metadata value, each warning and the outcome are
// the ones DecodePng gives the same file, whatever the pieces.
//
// Plain C++ over bytes, no script types. One object is used by one thread
// at a time, not always the same one (the worker pool runs each Feed, the
// script thread Finish and the destructor); different objects are
// independent. The object owns everything it allocates; bands handed out by
// TakeBands belong to the caller.
#ifndef PIXMILL_DECODE_STREAM_DECODER_H_
#define PIXMILL_DECODE_STREAM_DECODER_H_

#include <png.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "decoder.h"

namespace pixmill {

// Rows [y, y + height) in the output layout, `size` bytes from malloc that
// the receiver frees. An interlaced image comes as one band of all its rows.
struct DecodedBand {
  uint32_t y = 0;
  uint32_t height = 0;
  uint8_t* data = nullptr;
  size_t size = 0;
};

// The band height when none is asked for: rows of about 1 MiB together.
constexpr uint64_t kAutoBandBytes = 1 << 20;
uint32_t AutoBandRows(uint64_t rowBytes);

class StreamDecoder {
 public:
  // `bandRows` is the height of every band but the last (0 for
  // AutoBandRows; an interlaced image comes as one band whatever it is). The
  // request's headerOnly, fast and into do not apply.
  StreamDecoder(const DecodeRequest& request, uint32_t bandRows);
  ~StreamDecoder();
  StreamDecoder(const StreamDecoder&) = delete;
  StreamDecoder& operator=(const StreamDecoder&) = delete;

  // Reads from [bytes, bytes + length) until all of it is read, or bands of
  // at least `readyLimit` bytes are waiting for TakeBands, or the stream has
  // failed or ended. Returns the bytes read; the caller gives the rest again
  // later (and, while more() holds, calls again even with no bytes). Bytes
  // after IEND are read and ignored.
  size_t Feed(const uint8_t* bytes, size_t length, size_t readyLimit);

  // Whether the last Feed stopped for the bands waiting, with rows still to
  // come from what it has read: Feed again before Finish.
  bool more() const;

  // The input has ended: the outcome is the one a decode of the same bytes
  // gives. A stream that fails hands out the rows that were whole; one cut
  // off after the image data ends with result().complete false.
  void Finish();

  // kOk while the stream is sound (and once it has ended well); else the
  // failure, with result().error holding libpng's message. kTooManyPixels
  // leaves result().source filled.
  DecodeStatus status() const;
  // Whether the bytes began with something other than the PNG signature.
  bool notPng() const;
  // Whether the header has been read: result() then holds the layouts, the
  // metadata before the image data, and the warnings so far.
  bool headerRead() const;
  // Whether the last row is done.
  bool imageDone() const;
  // Whether IEND has been read, or the chunks after the image data failed
  // (result().complete false).
  bool ended() const;
  // Rows handed out or waiting in bands.
  uint32_t rowsDone() const;

  // The outcome so far, without pixels: layouts, metadata (complete once
  // ended()), warnings, complete, error.
  DecodedPng& result();

  // The bands finished since the last call, in row order.
  std::vector<DecodedBand> TakeBands();

  // Bytes this object holds now: libpng's memory, the read's stack, the band
  // being filled, the whole image of an interlaced file, and the bands not
  // yet taken.
  uint64_t MemoryInUse() const;

  // Everything libpng's callbacks reach; defined in stream_session.h.
  struct Session;

 private:
  // Ends the stream in `status`, handing out the rows that were whole.
  void Fail(DecodeStatus status);
  // Gives the finished read its outcome, or holds it for the rest of its chunk.
  void Settle();

  Session* s_;
};

}  // namespace pixmill

#endif  // PIXMILL_DECODE_STREAM_DECODER_H_
