/*
 * Compares a buffer's opening bytes with the PNG signature.
 */
#include "signature.h"

#include <cstring>

namespace pixmill {

namespace {
const uint8_t kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
}  // namespace

bool HasPngSignature(const uint8_t* bytes, size_t length) {
  // Length goes first: short-circuiting keeps memcmp from reading past a shorter buffer.
  return length >= sizeof kPngSignature &&
         std::memcmp(bytes, kPngSignature, sizeof kPngSignature) == 0;
}

}  // namespace pixmill
