// The optimiser on any input: it never reads outside the input, and what it
// returns is never larger than the input and decodes (rgba16) to exactly the
// input's pixels, or the target traps. The first byte chooses the effort (0
// to 6: zopfli is too slow for a fuzzer), the strip mode and whether the
// interlace is kept; the rest is a PNG without signature.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../src/decode/decoder.h"
#include "../src/encode/optimize.h"
#include "fuzz_input.h"

#ifdef PIXMILL_PNG_MUTATOR
#include "png_mutator.h"
PIXMILL_PNG_MUTATOR_FOR(1)
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  pixmill::OptimizeOptions options;
  options.effort = data[0] % 7;
  options.strip = static_cast<pixmill::StripMode>((data[0] >> 3) % 3);
  options.keepInterlace = (data[0] & 0x80) != 0;
  options.maxPixels = 1 << 20;
  FuzzPng png(data, size, 1);
  pixmill::OptimizeResult r = pixmill::Optimize(png.bytes, png.length, options);
  if (r.status != pixmill::OptimizeStatus::kOk) return 0;
  if (r.png.size() > png.length) std::abort();
  pixmill::DecodeRequest request;
  request.format = pixmill::OutputFormat::kRgba16;
  pixmill::DecodedPng before, after;
  if (pixmill::DecodePng(png.bytes, png.length, request, &before) != pixmill::DecodeStatus::kOk) std::abort();
  if (pixmill::DecodePng(r.png.data(), r.png.size(), request, &after) != pixmill::DecodeStatus::kOk) std::abort();
  if (before.size != after.size || std::memcmp(before.pixels, after.pixels, before.size) != 0) std::abort();
  return 0;
}
