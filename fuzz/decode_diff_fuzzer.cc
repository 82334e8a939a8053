// The fast decoding path against libpng alone on the same input: the same
// status, rows, metadata, warnings and tail outcome, or the target traps;
// likewise for the frames of an animation (decodeFrames' core), composited
// or each frame's own region. The first byte chooses the format (and, by
// its high bit, compositing); the rest is a PNG without signature.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../src/decode/decoder.h"
#include "../src/decode/frames.h"
#include "fuzz_input.h"

#ifdef PIXMILL_PNG_MUTATOR
#include "png_mutator.h"
PIXMILL_PNG_MUTATOR_FOR(1)
#endif

namespace {

// Entries are compared by position, so the same texts in another order count as a difference. The
// time and EXIF data are checked here too, not only the text.
bool SameText(const pixmill::PngMetadata& a, const pixmill::PngMetadata& b) {
  if (a.text.size() != b.text.size()) return false;
  for (size_t i = 0; i < a.text.size(); ++i) {
    const pixmill::TextEntry& x = a.text[i];
    const pixmill::TextEntry& y = b.text[i];
    if (x.keyword != y.keyword || x.text != y.text || x.compression != y.compression ||
        x.language != y.language || x.translatedKeyword != y.translatedKeyword) {
      return false;
    }
  }
  // The flags are compared first, so past that test a.hasTime speaks for both sides, and the time
  // bytes are read only when both have one.
  return a.hasTime == b.hasTime && (!a.hasTime || std::memcmp(&a.time, &b.time, sizeof a.time) == 0) &&
         a.hasExif == b.hasExif && a.exif == b.exif;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  pixmill::DecodeRequest request;
  // The whole byte goes into the remainder, high bit included, so that bit can also change the
  // format chosen here.
  request.format = static_cast<pixmill::OutputFormat>(data[0] % pixmill::kOutputFormatCount);
  request.maxPixels = 1 << 22;
  request.maxMetadataBytes = 1 << 16;
  // One input block serves all four decodes below and lives until the return. An input of one byte
  // leaves just the 8-byte signature to decode.
  const FuzzPng png(data, size, 1);
  const uint8_t* input = png.bytes;
  const size_t length = png.length;

  pixmill::DecodedPng fast, slow;
  const pixmill::DecodeStatus a = pixmill::DecodePng(input, length, request, &fast);
  // Nothing else in the request changes, so both runs have the same format and limits, and a
  // refusal over a limit must match too.
  request.fast = false;
  const pixmill::DecodeStatus b = pixmill::DecodePng(input, length, request, &slow);
  if (a != b) __builtin_trap();
  if (a == pixmill::DecodeStatus::kOk) {
    // The sizes are compared first, which keeps memcmp within both blocks.
    if (fast.size != slow.size || std::memcmp(fast.pixels, slow.pixels, fast.size) != 0) __builtin_trap();
    if (fast.complete != slow.complete || fast.warnings != slow.warnings) __builtin_trap();
    if (!SameText(fast.metadata, slow.metadata)) __builtin_trap();
  } else if (fast.error != slow.error) {
    __builtin_trap();
  }

  pixmill::frames::FramesRequest frames;
  frames.composite = (data[0] & 0x80) != 0;
  // Compositing uses only the two RGBA formats, picked by the low bit: 0x81 gives kRgba16 and 0x80
  // gives kRgba8. Without the high bit the still image's format is kept.
  frames.format = frames.composite ? ((data[0] & 1) ? pixmill::OutputFormat::kRgba16 : pixmill::OutputFormat::kRgba8)
                                   : request.format;
  frames.maxPixels = 1 << 22;
  frames.maxFrames = 64;
  frames.maxMetadataBytes = 1 << 16;
  pixmill::frames::DecodedFrames fastFrames, slowFrames;
  const pixmill::frames::FramesStatus c = pixmill::frames::DecodeFrames(input, length, frames, &fastFrames);
  frames.fast = false;
  const pixmill::frames::FramesStatus d = pixmill::frames::DecodeFrames(input, length, frames, &slowFrames);
  // Unlike for the still image, the warnings must agree here even when both decodes fail.
  if (c != d || fastFrames.fault != slowFrames.fault || fastFrames.warnings != slowFrames.warnings) __builtin_trap();
  if (c == pixmill::frames::FramesStatus::kOk) {
    if (fastFrames.frames.size() != slowFrames.frames.size() || fastFrames.plays != slowFrames.plays) __builtin_trap();
    for (size_t i = 0; i < fastFrames.frames.size(); ++i) {
      const pixmill::frames::DecodedFrame& x = fastFrames.frames[i];
      const pixmill::frames::DecodedFrame& y = slowFrames.frames[i];
      if (x.size != y.size || std::memcmp(x.pixels, y.pixels, x.size) != 0) __builtin_trap();
      // Numerator and denominator are compared separately, so delays of 1/10 and 10/100 would trap
      // although they last equally long.
      const pixmill::frames::FrameControl& u = x.control;
      const pixmill::frames::FrameControl& v = y.control;
      if (u.width != v.width || u.height != v.height || u.x != v.x || u.y != v.y || u.delayNum != v.delayNum ||
          u.delayDen != v.delayDen || u.dispose != v.dispose || u.blend != v.blend) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
