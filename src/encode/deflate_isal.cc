// ISA-L's igzip behind the deflater interface: levels 0 to 3, no
// strategies. A strip is primed with isal_deflate_set_dict and ends with
// SYNC_FLUSH, as zlib's does, so igzip serves the strip scheme too.
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <memory>

#include "deflater.h"

namespace pixmill {
namespace {

// The level buffer igzip needs for each level (none for level 0).
size_t LevelBufferSize(int level) {
  switch (level) {
    case 1: return ISAL_DEF_LVL1_DEFAULT;
    case 2: return ISAL_DEF_LVL2_DEFAULT;
    case 3: return ISAL_DEF_LVL3_DEFAULT;
    default: return 0;
  }
}

// One stream and its level buffer, on the heap (the stream holds a 64 KiB
// window of its own; pool threads have small stacks).
struct Stream {
  isal_zstream z;
  std::unique_ptr<uint8_t[]> levelBuffer;
};

std::unique_ptr<Stream> Open(int level, uint16_t wrapper) {
  if (level < ISAL_DEF_MIN_LEVEL || level > ISAL_DEF_MAX_LEVEL) return nullptr;
  std::unique_ptr<Stream> s(new Stream);
  isal_deflate_init(&s->z);
  s->z.level = static_cast<uint32_t>(level);
  const size_t size = LevelBufferSize(level);
  if (size > 0) {
    s->levelBuffer.reset(new uint8_t[size]);
    s->z.level_buf = s->levelBuffer.get();
    s->z.level_buf_size = static_cast<uint32_t>(size);
  }
  s->z.gzip_flag = wrapper;
  return s;
}

// Runs the stream over `in` to its end: with `finish` the stream is closed,
// else it ends with a sync flush. igzip counts in 32 bits, so the input goes
// in pieces.
bool Run(isal_zstream* z, const uint8_t* in, size_t length, bool finish, std::vector<uint8_t>* out) {
  const size_t start = out->size();
  out->resize(start + length / 2 + 65536);
  size_t used = start;
  size_t at = 0;
  for (;;) {
    const size_t piece = std::min<size_t>(length - at, 1u << 30);
    const bool end = at + piece == length;
    z->next_in = const_cast<uint8_t*>(in + at);
    z->avail_in = static_cast<uint32_t>(piece);
    z->end_of_stream = end && finish ? 1 : 0;
    z->flush = end && !finish ? SYNC_FLUSH : NO_FLUSH;
    for (;;) {
      if (used == out->size()) out->resize(out->size() + std::max<size_t>(out->size() / 2, 65536));
      const size_t room = std::min<size_t>(out->size() - used, 1u << 30);
      z->next_out = out->data() + used;
      z->avail_out = static_cast<uint32_t>(room);
      if (isal_deflate(z) != COMP_OK) return false;
      used += room - z->avail_out;
      if (z->avail_out == 0) continue;  // more output may be waiting
      if (z->end_of_stream ? z->internal_state.state == ZSTATE_END : z->avail_in == 0) break;
    }
    at += piece;
    if (end) break;
  }
  out->resize(used);
  return true;
}

bool Whole(int level, int, size_t, const uint8_t* in, size_t length, std::vector<uint8_t>* out) {
  std::unique_ptr<Stream> s = Open(level, IGZIP_ZLIB);
  return s && Run(&s->z, in, length, true, out);
}

bool Strip(int level, int, size_t, const uint8_t* dictionary, size_t dictionaryLength, const uint8_t* in,
           size_t length, bool last, std::vector<uint8_t>* out) {
  std::unique_ptr<Stream> s = Open(level, IGZIP_DEFLATE);
  if (!s) return false;
  if (dictionaryLength > 0 &&
      isal_deflate_set_dict(&s->z, const_cast<uint8_t*>(dictionary), static_cast<uint32_t>(dictionaryLength)) != COMP_OK) {
    return false;
  }
  return Run(&s->z, in, length, last, out);
}

// The whole stream into out[0, capacity): 0 when it did not fit.
size_t WholeInto(int level, size_t, const uint8_t* in, size_t length, uint8_t* out, size_t capacity) {
  std::unique_ptr<Stream> s = Open(level, IGZIP_ZLIB);
  if (!s || capacity > 0xffffffffu) return 0;
  isal_zstream* z = &s->z;
  z->next_out = out;
  z->avail_out = static_cast<uint32_t>(capacity);
  for (size_t at = 0;;) {
    const size_t piece = std::min<size_t>(length - at, 1u << 30);
    const bool end = at + piece == length;
    z->next_in = const_cast<uint8_t*>(in + at);
    z->avail_in = static_cast<uint32_t>(piece);
    z->end_of_stream = end ? 1 : 0;
    z->flush = NO_FLUSH;
    if (isal_deflate(z) != COMP_OK) return 0;
    if (z->avail_in != 0 || (end && z->internal_state.state != ZSTATE_END)) return 0;  // out of room
    at += piece;
    if (end) break;
  }
  return capacity - z->avail_out;
}

// igzip writes stored blocks where its codes would be longer: the input,
// five bytes a 64 KiB block, the zlib wrapper, and room for its last codes.
size_t Bound(int, size_t length) { return length + length / 8 + 65536; }

}  // namespace

const Deflater& IsalDeflater() {
  static const Deflater d{DeflaterId::kIsal, "isal", false, true, true, Whole, Strip, WholeInto, Bound, nullptr};
  return d;
}

}  // namespace pixmill
