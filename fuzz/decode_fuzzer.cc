// Arbitrary bytes into the decoder core, exactly as the addon drives it.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "../src/decode/decoder.h"
#include "../src/decode/signature.h"
#include "../src/common/sizes.h"

#ifdef PIXMILL_PNG_MUTATOR
#include "png_mutator.h"
PIXMILL_PNG_MUTATOR_FOR(0)
#endif

namespace {
const uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Most inputs should get past the signature test; the fuzzer learns it
  // quickly, but seeding it here keeps every run on the interesting path.
  uint8_t* input = new uint8_t[size + 8];
  std::memcpy(input, kSignature, 8);
  if (size > 0) std::memcpy(input + 8, data, size);
  const size_t length = size + 8;
  if (!pixmill::HasPngSignature(input, length)) __builtin_trap();

  pixmill::PngReadState state;
  if (pixmill::CreateReadStructs(state) == pixmill::DecodeStatus::kOk) {
    if (pixmill::ReadPng(state, input, length) == pixmill::DecodeStatus::kOk) {
      const uint64_t height = png_get_image_height(state.read, state.info);
      const uint64_t rowBytes = png_get_rowbytes(state.read, state.info);
      if (state.size != height * rowBytes || state.size > pixmill::kMaxResultBytes) __builtin_trap();
      // Touch every byte: an unwritten or out-of-range block shows under the sanitizers.
      volatile uint8_t sum = 0;
      for (size_t i = 0; i < state.size; ++i) sum = sum + state.pixels[i];
      (void)sum;
    }
    pixmill::FreeDecodedRows(state, false);
    pixmill::DestroyReadStructs(&state.read, &state.info);
  }
  delete[] input;
  return 0;
}
