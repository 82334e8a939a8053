// Animated PNG: the frame table read from acTL, fcTL and fdAT chunks, each
// frame's image data decoded by the full decoder (DecodePng, so the fast path
// and libpng's path both apply), and the compositing of frames onto a canvas.
// Plain C++ over bytes and pixels, no script types: the frame table in
// frames_table.cc, the frames' decoding in frames.cc, the compositing in
// frames_compose.cc.
//
// Ownership: an Animation points into the caller's buffer (its spans are
// offsets), so it is valid only while that buffer is. DecodedFrames owns every
// frame's pixel block (from malloc) until the caller releases it.
#ifndef PIXMILL_DECODE_FRAMES_H_
#define PIXMILL_DECODE_FRAMES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "decoder.h"

namespace pixmill {
namespace frames {

enum Dispose : uint8_t { kDisposeNone = 0, kDisposeBackground = 1, kDisposePrevious = 2 };
enum Blend : uint8_t { kBlendSource = 0, kBlendOver = 1 };

// One fcTL chunk's fields.
struct FrameControl {
  uint32_t width = 0, height = 0, x = 0, y = 0;
  uint16_t delayNum = 0, delayDen = 0;
  uint8_t dispose = kDisposeNone, blend = kBlendSource;
  // The delay in milliseconds (a denominator of 0 means 100).
  double DelayMs() const { return delayNum * 1000.0 / (delayDen == 0 ? 100 : delayDen); }
};

struct FrameEntry {
  FrameControl control;
  bool defaultImage = false;  // the frame's data is the IDAT stream
  // The frame's compressed data: spans of the buffer (offset, length), the
  // fdAT payloads after their sequence numbers, or the IDAT payloads.
  std::vector<std::pair<size_t, size_t>> parts;
  uint64_t compressedBytes = 0;
};

// What the chunks say about the animation.
struct Animation {
  bool present = false;  // an acTL stood before the image data
  // Why the animation is dropped ("" when it is sound, or there is none).
  std::string fault;
  uint32_t declaredFrames = 0, plays = 0;
  bool defaultIsFrame = false;
  std::vector<FrameEntry> frames;  // filled only when asked for
  // The spans of the chunks each frame's PNG copies: IHDR's data (13 bytes),
  // the whole PLTE chunk before the image data, and the tRNS chunk there that
  // libpng takes: the first, or in a palette image the first after the PLTE,
  // and none when one stands before the PLTE otherwise (0 length when absent).
  size_t ihdr = 0;
  std::pair<size_t, size_t> plte{0, 0}, trns{0, 0};

  bool sound() const { return present && fault.empty(); }
};

// Walks the chunks of `bytes` (which begin with the PNG signature) up to
// IEND or the end of the buffer, checking the CRC of every acTL, fcTL and
// fdAT chunk, the sequence numbers, each region against the `canvasWidth` x
// `canvasHeight` canvas, and the frame count against acTL's. An fcTL before
// the acTL (both before the image data) counts as if it followed it. With
// `wantFrames` the frame table is kept; it never holds more than acTL's count
// of entries, and acTL's count is refused (before anything is allocated) when
// it is above `maxFrames`, which sets *tooManyFrames. Never reads outside
// [bytes, bytes + length).
void ScanAnimation(const uint8_t* bytes, size_t length, uint32_t canvasWidth, uint32_t canvasHeight,
                   bool wantFrames, uint64_t maxFrames, Animation* out, bool* tooManyFrames);

// The PNG file of one frame: the signature, IHDR with the frame's size, the
// file's PLTE and the tRNS libpng takes from the file (none when a tRNS
// stands before the PLTE), the frame's compressed data (the file's own IDAT
// chunks for the default image, else one IDAT chunk of the fdAT payloads),
// and IEND. May throw std::bad_alloc.
void FramePng(const uint8_t* bytes, const Animation& animation, const FrameEntry& frame,
              std::vector<uint8_t>* out);

// Decodes the data of every fdAT frame in `animation` (scanned with its
// frame table) as DecodeFrames would, with `request`'s decoder and metadata
// limit, to learn whether the animation is sound; a frame that does not
// decode, or whose data holds more than its region needs, sets
// animation->fault. The default image's data is the caller's to decode.
// Returns false when memory ran out. May throw std::bad_alloc.
bool CheckFrameData(const uint8_t* bytes, const DecodeRequest& request, Animation* animation);

// Compositing on a canvas of RGBA pixels, 8 bits (4 bytes a pixel) or 16
// bits in host byte order (8 bytes), `canvasWidth` pixels a row. `region`
// holds the frame's width x height pixels in the same layout. Blend source
// replaces the region; blend over composites with straight alpha, rounding
// to nearest, and leaves the canvas pixel as it was (colour included) under
// a fully transparent source pixel.
void DrawFrame(uint8_t* canvas, uint32_t canvasWidth, const uint8_t* region,
               const FrameControl& control, bool sixteen);
// Sets the region to transparent black.
void ClearRegion(uint8_t* canvas, uint32_t canvasWidth, const FrameControl& control, bool sixteen);
// Copies the region out of the canvas into `saved` (width x height pixels),
// or with `restore` back from it.
void CopyRegion(uint8_t* canvas, uint32_t canvasWidth, uint8_t* saved, const FrameControl& control,
                bool sixteen, bool restore);

enum class FramesStatus {
  kOk,
  kDecodeFailed,   // the file's head (or, for a still image, the image) did not decode
  kTooManyPixels,  // the canvas, or all frames together, above maxPixels
  kTooManyFrames,  // acTL's count above maxFrames
  kDamaged,        // the animation is damaged (or a frame's data is); `fault` says why
  kTooLarge,       // a result above the size limit, or no memory
};

struct FramesRequest {
  // rgba8 or rgba16 when compositing; any format without.
  OutputFormat format = OutputFormat::kRgba8;
  bool composite = true;
  uint64_t maxPixels = UINT64_MAX;
  uint64_t maxFrames = 1000;
  uint64_t maxMetadataBytes = kDefaultMetadataLimit;
  bool fast = true;
};

struct DecodedFrame {
  FrameControl control;
  RowLayout layout;  // of `pixels`: the canvas when composited, else the region
  uint8_t* pixels = nullptr;  // from malloc; owned until released
  size_t size = 0;
};

struct DecodedFrames {
  uint32_t width = 0, height = 0, plays = 0;
  bool animated = false;
  std::vector<DecodedFrame> frames;
  // libpng's warnings for the file's head (for a still image, the whole
  // decode) and for each frame's data, each once, at most
  // DecodedPng::kMaxWarnings.
  std::vector<std::string> warnings;
  std::string fault;       // for kDamaged
  uint64_t pixels = 0;     // for kTooManyPixels: the pixels asked for
  uint64_t declared = 0;   // for kTooManyFrames
  DecodeStatus headStatus = DecodeStatus::kOk;
  DecodedPng head;  // the header decode (its error and source layout)

  DecodedFrames() = default;
  DecodedFrames(const DecodedFrames&) = delete;
  DecodedFrames& operator=(const DecodedFrames&) = delete;
  ~DecodedFrames();
};

// Decodes every frame of the animation in `bytes` (a still image is one frame
// of delay 0 played once), composited onto the canvas or each frame's own
// region as `request` says. Thread-safe: the worker pool runs it.
FramesStatus DecodeFrames(const uint8_t* bytes, size_t length, const FramesRequest& request,
                          DecodedFrames* out);

}  // namespace frames
}  // namespace pixmill

#endif  // PIXMILL_DECODE_FRAMES_H_
