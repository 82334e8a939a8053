// The state of one incremental decode, shared by its two files:
// stream_decoder.cc, the class (the pieces fed, the outcome settled where a
// chunk ends), and stream_read.cc, the fiber and libpng's read on it. Only
// those two include it.
//
// How the stream decoder works. The full decode's libpng read is sequential:
// libpng pulls bytes through a read callback. Here that same read (the same
// calls, limits and handlers, so the same rows, metadata, warnings and
// faults) runs on a stack of its own, a fiber (../common/fiber.h): when
// libpng asks for bytes that have not arrived, the read callback switches
// back to Feed, which returns; the next Feed switches in again and the
// callback goes on. The fiber also stops after a row once enough bands
// wait. Only one thread runs a decoder at a time, but not always the same
// one: nothing on the fiber's stack depends on the thread.
//
// A decode sees the whole file, and treats a chunk that runs past the end
// of its buffer as if the file ended where that chunk starts. A stream only
// learns at its end that a chunk was cut, so it keeps, for the chunk being
// read, the warnings count and the stage at its start: a stream that ends
// inside a chunk drops that chunk's warnings and fails (or, after the image
// data, ends with complete false) as a decode cut before it does; and a
// fault met inside a chunk is held until that chunk's last byte arrives.
#ifndef PIXMILL_DECODE_STREAM_SESSION_H_
#define PIXMILL_DECODE_STREAM_SESSION_H_

#include <png.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "../common/fiber.h"
#include "stream_decoder.h"

namespace pixmill {

// The message a stream cut off before its end gets, as a decode of the same
// bytes reports a read past the end of its buffer.
constexpr char kCutOff[] = "Read past the end of the PNG buffer";

struct StreamDecoder::Session {
  png_structp read = nullptr;
  png_infop info = nullptr;
  HeapBudget budget;
  DecodeRequest request;
  uint32_t bandRows = 1;
  DecodedPng result;  // without pixels
  DecodeStatus status = DecodeStatus::kOk;
  bool notPng = false;
  uint8_t signature[8] = {};
  size_t signatureBytes = 0;

  bool headerRead = false;
  bool imageDone = false;
  bool ended = false;
  bool interlaced = false;
  char error[256] = {};

  uint64_t rowBytes = 0;
  uint32_t height = 0;
  uint32_t rowsDone = 0;

  // Non-interlaced: the band being filled, rows [bandFirst, bandFirst + bandHeight).
  uint8_t* band = nullptr;
  uint32_t bandFirst = 0;
  uint32_t bandHeight = 0;
  uint32_t bandFilled = 0;
  // Interlaced: the whole image, combined pass by pass.
  uint8_t* image = nullptr;
  uint64_t imageSize = 0;

  std::vector<DecodedBand> ready;
  uint64_t readyBytes = 0;

  // The bytes of the Feed call running now (null between calls).
  const uint8_t* input = nullptr;
  size_t inputLength = 0;
  size_t inputUsed = 0;
  size_t readyLimit = 0;
  bool inputEnded = false;  // Finish has been called
  bool abandon = false;     // the fiber is resumed only to unwind

  // The chunk framing of the stream, from the first chunk on (offset 8).
  uint64_t received = 8;   // the bytes taken from the input, the signature's included
  uint64_t pos = 8;        // the next byte to hand libpng
  uint64_t chunkStart = 8;
  uint64_t chunkEnd = 8;   // the end of the chunk `pos` is in; pos == chunkEnd between chunks
  uint8_t header[12] = {};  // a chunk header (and, for a hidden chunk, 4 bytes more) taken from the input
  size_t headerHave = 0;   // bytes in `header`
  size_t headerGiven = 0;  // of which libpng has had these
  size_t warningsAtChunk = 0;
  bool tailAtChunk = false;
  bool inTail = false;  // libpng is reading the chunks after the image data

  // The fiber the read runs on, and what it ended in.
  Fiber fiber;
  bool yieldedForBands = false;  // the fiber stopped after a row, not for input
  bool pending = false;          // finished inside a chunk; `fiberStatus` waits for its end
  DecodeStatus fiberStatus = DecodeStatus::kOk;
};

// The read's side (stream_read.cc), for the class.

// Makes libpng's structures (with the read's handlers and memory budget)
// and the fiber's stack and context. On a failure sets s.status (and
// s.result.error where there is a message); the fiber is then never started.
void OpenRead(StreamDecoder::Session& s);

// Unwinds a fiber stopped part-way (libpng's error path, so that nothing is
// left on its stack), then frees libpng's structures; the stack goes with
// the session.
void CloseRead(StreamDecoder::Session& s);

}  // namespace pixmill

#endif  // PIXMILL_DECODE_STREAM_SESSION_H_
