// The decoder targets' input: fuzz bytes after a first `skip` bytes of
// options become a PNG with the signature put in front, in a block of
// exactly its length (so that any read past it shows under the sanitizers).
#ifndef PIXMILL_FUZZ_FUZZ_INPUT_H_
#define PIXMILL_FUZZ_FUZZ_INPUT_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

struct FuzzPng {
  uint8_t* bytes = nullptr;
  size_t length = 0;

  FuzzPng(const uint8_t* data, size_t size, size_t skip) {
    static const uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    const size_t body = size > skip ? size - skip : 0;
    length = body + 8;
    bytes = static_cast<uint8_t*>(std::malloc(length));
    std::memcpy(bytes, kSignature, 8);
    if (body > 0) std::memcpy(bytes + 8, data + skip, body);
  }
  FuzzPng(const FuzzPng&) = delete;
  FuzzPng& operator=(const FuzzPng&) = delete;
  ~FuzzPng() { std::free(bytes); }
};

#endif  // PIXMILL_FUZZ_FUZZ_INPUT_H_
