// Width, height, alpha, level, input format and a pixel buffer of any length
// from the fuzzer's bytes into the encoder core; successful output is decoded
// again by the decoder core and compared.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "../src/decode/decoder.h"
#include "../src/encode/encoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  const uint32_t width = data[0] % 70;           // 0 is refused by libpng
  const uint32_t height = data[1] % 70;
  const bool alpha = data[2] & 1;
  const int32_t level = static_cast<int32_t>(data[3] % 13) - 2;  // -2 to 10
  const int32_t inputFormat = data[4] % 3;
  // The pixels get their own allocation of exactly their length, so that any
  // read past them is caught.
  std::vector<uint8_t> pixels(data + 6, data + size);
  const uint8_t* bytes = pixels.empty() ? nullptr : pixels.data();

  pixmill::PngBytes png;
  try {
    png = pixmill::EncodePng(bytes, pixels.size(), width, height, alpha, level, inputFormat);
  } catch (const char* message) {
    const uint64_t needed = uint64_t(width) * height * (alpha ? 4 : 3);
    const bool short_input = needed > pixels.size();
    if (short_input != (std::strcmp(message, pixmill::kPixelsTooShort) == 0)) __builtin_trap();
    return 0;
  }
  if (width == 0 || height == 0 || level < -1 || level > 9) __builtin_trap();

  pixmill::PngReadState state;
  if (pixmill::CreateReadStructs(state) != pixmill::DecodeStatus::kOk) return 0;
  if (pixmill::ReadPng(state, png.data(), png.size()) != pixmill::DecodeStatus::kOk) __builtin_trap();
  const size_t rowBytes = size_t(width) * (alpha ? 4 : 3);
  if (state.size != rowBytes * height) __builtin_trap();
  for (size_t i = 0; i < state.size; i += 1) {
    uint8_t want = pixels[i];
    if (alpha && inputFormat == 1) {
      const size_t p = i - i % 4, c = i % 4;
      const uint8_t a = pixels[p + 3];
      const uint8_t source = c == 3 ? a : pixels[p + (2 - c)];
      want = c == 3 ? a : pixmill::Unpremultiply(source, a);
    }
    if (state.pixels[i] != want) __builtin_trap();
  }
  pixmill::FreeDecodedRows(state, false);
  pixmill::DestroyReadStructs(&state.read, &state.info);
  return 0;
}
