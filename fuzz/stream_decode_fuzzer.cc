// The incremental decoder core on a PNG from the fuzzer's bytes, written in
// pieces: the first byte chooses the output format and the band height, the
// second seeds the piece sizes and, with its high bit, sets a small metadata
// limit; the rest is a PNG without its signature, which the target puts in
// front. Each piece is a block of exactly its length, so that a read past it
// shows under the sanitizers. A stream that ends well has every row; and the
// stream gives the whole decode's outcome (libpng alone): the same failure or
// success, complete flag, warnings and, on success, rows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../src/decode/decoder.h"
#include "../src/decode/stream_decoder.h"
#include "../src/common/result_blocks.h"
#include "fuzz_input.h"

#ifdef PIXMILL_PNG_MUTATOR
#include "png_mutator.h"
PIXMILL_PNG_MUTATOR_FOR(2)
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  pixmill::DecodeRequest request;
  request.format = static_cast<pixmill::OutputFormat>(data[0] % pixmill::kOutputFormatCount);
  request.maxPixels = 1 << 22;  // keeps each run quick
  // A small metadata limit for some inputs, so that text chunks longer than
  // it (which both readers hide from libpng) come up.
  request.maxMetadataBytes = (data[1] & 0x80) ? 64 : 1 << 16;
  request.fast = false;
  const uint32_t bandRows = (data[0] >> 3) % 8;  // 0 for the default height
  uint32_t seed = data[1] * 2654435761u + 1;

  const FuzzPng png(data, size, 2);
  pixmill::StreamDecoder decoder(request, bandRows);
  std::vector<uint8_t> rows;
  auto take = [&]() {
    for (pixmill::DecodedBand& band : decoder.TakeBands()) {
      if (band.size != uint64_t(band.height) * decoder.result().output.rowBytes) __builtin_trap();
      rows.insert(rows.end(), band.data, band.data + band.size);
      pixmill::GiveResultBlock(band.data);
    }
  };
  for (size_t at = 0; at < png.length;) {
    seed = seed * 1103515245u + 12345u;
    const size_t n = std::min<size_t>(png.length - at, 1 + (seed >> 20) % 4096);
    uint8_t* piece = static_cast<uint8_t*>(std::malloc(n));
    std::memcpy(piece, png.bytes + at, n);
    // A small limit, so that feeds stop part-way and the rest is given again.
    for (size_t used = 0; used < n || decoder.more();) {
      const size_t read = decoder.Feed(piece + used, n - used, 1 << 16);
      take();
      if (read == 0 && decoder.status() != pixmill::DecodeStatus::kOk) break;
      used += read;
    }
    std::free(piece);
    at += n;
    if (decoder.status() != pixmill::DecodeStatus::kOk) break;
  }
  decoder.Finish();
  take();

  // A stream that ends well has handed out every row.
  if (decoder.status() == pixmill::DecodeStatus::kOk && decoder.headerRead() &&
      rows.size() != decoder.result().output.rowBytes * decoder.result().output.height) {
    __builtin_trap();
  }

  pixmill::DecodedPng whole;
  const pixmill::DecodeStatus status = pixmill::DecodePng(png.bytes, png.length, request, &whole);
  // Images above the result limit stream but do not decode whole.
  if (status == pixmill::DecodeStatus::kTooLarge) return 0;
  if ((status == pixmill::DecodeStatus::kOk) != (decoder.status() == pixmill::DecodeStatus::kOk)) __builtin_trap();
  if (status == pixmill::DecodeStatus::kOk) {
    if (rows.size() != whole.size || std::memcmp(rows.data(), whole.pixels, whole.size) != 0) __builtin_trap();
    if (whole.complete != decoder.result().complete || whole.warnings != decoder.result().warnings) __builtin_trap();
  }
  return 0;
}
