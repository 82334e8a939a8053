// The image data of a PNG in the caller's buffer: the run of IDAT chunks that
// starts at the first one, each CRC checked. Plain C++ over bytes.
#ifndef PIXMILL_DECODE_FAST_IDAT_H_
#define PIXMILL_DECODE_FAST_IDAT_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pixmill {
namespace fast {

struct IdatRun {
  // The payloads, in order, as spans of the buffer.
  std::vector<std::pair<size_t, size_t>> parts;  // offset, length
  uint64_t total = 0;                            // bytes of all payloads
  size_t end = 0;  // offset of the first chunk after the run
};

// Walks consecutive IDAT chunks from `first` (the offset of the first one's
// length field) within [bytes, bytes + length). False when a chunk runs past
// the end or a CRC does not match.
bool CollectIdat(const uint8_t* bytes, size_t length, size_t first, IdatRun* run);

}  // namespace fast
}  // namespace pixmill

#endif  // PIXMILL_DECODE_FAST_IDAT_H_
