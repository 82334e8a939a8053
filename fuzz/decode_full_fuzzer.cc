// The full decoder core (every output format, metadata, readInfo) on a PNG
// from the fuzzer's bytes. The first byte chooses the request; the rest is a
// PNG without its signature, which the target puts in front.
//
// With PIXMILL_FUZZ_MESSAGES set to a file name, every libpng message not
// seen before in the run (warnings, and the error of a failed decode) is
// appended to that file, one per line.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "../src/decode/decoder.h"
#include "fuzz_input.h"
#include "../src/common/sizes.h"

#ifdef PIXMILL_PNG_MUTATOR
#include "png_mutator.h"
PIXMILL_PNG_MUTATOR_FOR(1)
#endif

namespace {

void Record(const std::string& message) {
  static const char* path = std::getenv("PIXMILL_FUZZ_MESSAGES");
  static std::set<std::string> seen;
  if (path == nullptr || message.empty() || !seen.insert(message).second) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", message.c_str());
    std::fclose(f);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  pixmill::DecodeRequest request;
  request.format = static_cast<pixmill::OutputFormat>(data[0] % pixmill::kOutputFormatCount);
  request.headerOnly = (data[0] & 0x80) != 0;
  request.maxPixels = 1 << 22;           // keeps each run quick
  request.maxMetadataBytes = 1 << 16;

  const FuzzPng png(data, size, 1);
  const uint8_t* input = png.bytes;
  const size_t length = png.length;

  pixmill::DecodedPng out;
  const pixmill::DecodeStatus status = pixmill::DecodePng(input, length, request, &out);
  for (const std::string& w : out.warnings) Record(w);
  if (status == pixmill::DecodeStatus::kError || !out.complete) Record(out.error);
  if (status == pixmill::DecodeStatus::kOk && !request.headerOnly) {
    const uint64_t expected = out.output.rowBytes * out.output.height;
    if (out.size != expected || out.size > pixmill::kMaxResultBytes) __builtin_trap();
    volatile uint8_t sum = 0;
    for (size_t i = 0; i < out.size; ++i) sum = sum + out.pixels[i];
    (void)sum;
    for (const pixmill::TextEntry& t : out.metadata.text) {
      if (t.text.size() > request.maxMetadataBytes) __builtin_trap();
    }
  }
  return 0;
}
