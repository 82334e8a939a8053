// The PNG signature test. Plain C++, no script types.
#ifndef PIXMILL_DECODE_SIGNATURE_H_
#define PIXMILL_DECODE_SIGNATURE_H_

#include <cstddef>
#include <cstdint>

namespace pixmill {

// True when `length` is at least 8 and the first 8 bytes are the PNG
// signature 89 50 4E 47 0D 0A 1A 0A. Reads no byte after the eighth.
bool HasPngSignature(const uint8_t* bytes, size_t length);

}  // namespace pixmill

#endif  // PIXMILL_DECODE_SIGNATURE_H_
