// The fast decoding path against libpng alone on the same input: the same
// status, rows, metadata, warnings and tail outcome, or the target traps.
// The first byte chooses the format; the rest is a PNG without signature.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../src/decode/decoder.h"
#include "fuzz_input.h"

#ifdef PIXMILL_PNG_MUTATOR
#include "png_mutator.h"
PIXMILL_PNG_MUTATOR_FOR(1)
#endif

namespace {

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
  return a.hasTime == b.hasTime && (!a.hasTime || std::memcmp(&a.time, &b.time, sizeof a.time) == 0) &&
         a.hasExif == b.hasExif && a.exif == b.exif;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  pixmill::DecodeRequest request;
  request.format = static_cast<pixmill::OutputFormat>(data[0] % pixmill::kOutputFormatCount);
  request.maxPixels = 1 << 22;
  request.maxMetadataBytes = 1 << 16;
  const FuzzPng png(data, size, 1);
  const uint8_t* input = png.bytes;
  const size_t length = png.length;

  pixmill::DecodedPng fast, slow;
  const pixmill::DecodeStatus a = pixmill::DecodePng(input, length, request, &fast);
  request.fast = false;
  const pixmill::DecodeStatus b = pixmill::DecodePng(input, length, request, &slow);
  if (a != b) __builtin_trap();
  if (a == pixmill::DecodeStatus::kOk) {
    if (fast.size != slow.size || std::memcmp(fast.pixels, slow.pixels, fast.size) != 0) __builtin_trap();
    if (fast.complete != slow.complete || fast.warnings != slow.warnings) __builtin_trap();
    if (!SameText(fast.metadata, slow.metadata)) __builtin_trap();
  } else if (fast.error != slow.error) {
    __builtin_trap();
  }
  return 0;
}
