/*
 * Records payloads as spans without copying, so that DecodeImageData can inflate a lone one in
 * place and join several.
 */
#include "idat.h"

#include <libdeflate.h>

#include <cstring>

namespace pixmill {
namespace fast {

namespace {
uint32_t Be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
}  // namespace

bool CollectIdat(const uint8_t* bytes, size_t length, size_t first, IdatRun* run) {
  size_t offset = first;
  while (offset <= length && length - offset >= 12 &&
         std::memcmp(bytes + offset + 4, "IDAT", 4) == 0) {
    const uint32_t declared = Be32(bytes + offset);
    // Subtracting from the bytes left cannot wrap: with 40 left, at most 28 may be declared.
    if (declared > length - offset - 12) return false;
    // The CRC covers the type and the data.
    const uint32_t crc = libdeflate_crc32(0, bytes + offset + 4, 4 + size_t(declared));
    if (crc != Be32(bytes + offset + 8 + declared)) return false;
    // Empty chunks leave no span, so a run of only those succeeds with `parts` empty.
    if (declared > 0) run->parts.emplace_back(offset + 8, declared);
    run->total += declared;
    offset += 12 + size_t(declared);
  }
  run->end = offset;
  // False too when no IDAT starts at `first`.
  return offset != first;
}

}  // namespace fast
}  // namespace pixmill
