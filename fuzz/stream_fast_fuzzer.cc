// The fast incremental decoder on a PNG from the fuzzer's bytes, written in
// pieces: the first byte chooses rgba8 or rgb8 and the band height, the
// second seeds the piece sizes; the rest is a PNG without its signature,
// which the target puts in front. Each piece is a block of exactly its
// length, so that a read past it shows under the sanitizers. Whenever the
// fast decoder ends well, libpng must decode the same bytes to the same rows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../src/decode/decoder.h"
#include "../src/decode/fast/stream_fast.h"
#include "../src/common/result_blocks.h"
#include "fuzz_input.h"

#ifdef PIXMILL_PNG_MUTATOR
#include "png_mutator.h"
PIXMILL_PNG_MUTATOR_FOR(2)
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const pixmill::OutputFormat format = data[0] & 1 ? pixmill::OutputFormat::kRgb8 : pixmill::OutputFormat::kRgba8;
  const uint32_t bandRows = (data[0] >> 3) % 8;  // 0 for the default height
  uint32_t seed = data[1] * 2654435761u + 1;
  const FuzzPng png(data, size, 2);
  pixmill::fast::FastStreamDecoder decoder(format, 1 << 22, bandRows);
  std::vector<uint8_t> rows;
  auto take = [&]() {
    for (pixmill::DecodedBand& band : decoder.TakeBands()) {
      rows.insert(rows.end(), band.data, band.data + band.size);
      std::free(band.data);
    }
  };
  bool ok = true;
  for (size_t at = 0; ok && at < png.length;) {
    seed = seed * 1103515245u + 12345u;
    const size_t n = std::min<size_t>(png.length - at, 1 + (seed >> 20) % 4096);
    uint8_t* piece = static_cast<uint8_t*>(std::malloc(n));
    std::memcpy(piece, png.bytes + at, n);
    ok = decoder.Feed(piece, n);
    std::free(piece);
    take();
    at += n;
  }
  ok = ok && decoder.Finish();
  take();
  if (!ok) return 0;
  pixmill::DecodeRequest request;
  request.format = format;
  request.maxPixels = 1 << 22;
  request.fast = false;
  pixmill::DecodedPng whole;
  if (pixmill::DecodePng(png.bytes, png.length, request, &whole) != pixmill::DecodeStatus::kOk) __builtin_trap();
  if (rows.size() != whole.size || std::memcmp(rows.data(), whole.pixels, whole.size) != 0) __builtin_trap();
  return 0;
}
