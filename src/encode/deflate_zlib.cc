// zlib behind the deflater interface: the whole-buffer deflate, and the
// strips with deflateSetDictionary and Z_SYNC_FLUSH.
#include <zlib.h>

#include <algorithm>

#include "deflater.h"

namespace pixmill {
namespace {

// Runs `z` (already initialised) over `in` to the end with `flush`,
// appending to `out`. zlib counts in 32 bits, so the input goes in pieces.
bool Run(z_stream* z, const uint8_t* in, size_t length, int flush, std::vector<uint8_t>* out) {
  const size_t start = out->size();
  out->resize(start + deflateBound(z, static_cast<uLong>(std::min<size_t>(length, 1u << 30))) + 64);
  size_t used = start;
  size_t at = 0;
  for (;;) {
    const size_t piece = std::min<size_t>(length - at, 1u << 30);
    const bool end = at + piece == length;
    z->next_in = const_cast<Bytef*>(in + at);
    z->avail_in = static_cast<uInt>(piece);
    for (;;) {
      if (used == out->size()) out->resize(out->size() + std::max<size_t>(out->size() / 2, 65536));
      const size_t room = std::min<size_t>(out->size() - used, 1u << 30);
      z->next_out = out->data() + used;
      z->avail_out = static_cast<uInt>(room);
      const int status = deflate(z, end ? flush : Z_NO_FLUSH);
      used += room - z->avail_out;
      if (status == Z_STREAM_END) break;
      if (status != Z_OK && status != Z_BUF_ERROR) return false;
      // Done with this piece once zlib took it all and had room left over
      // (a finish ends only with Z_STREAM_END).
      if (z->avail_in == 0 && z->avail_out > 0 && !(end && flush == Z_FINISH)) break;
    }
    at += piece;
    if (end) break;
  }
  out->resize(used);
  return true;
}

struct Stream {
  z_stream z{};
  bool open = false;
  ~Stream() {
    if (open) deflateEnd(&z);
  }
};

bool Whole(int level, int strategy, size_t, const uint8_t* in, size_t length, std::vector<uint8_t>* out) {
  Stream s;
  if (deflateInit2(&s.z, level, Z_DEFLATED, 15, 8, strategy >= 0 ? strategy : Z_DEFAULT_STRATEGY) != Z_OK) return false;
  s.open = true;
  return Run(&s.z, in, length, Z_FINISH, out);
}

bool Strip(int level, int strategy, size_t, const uint8_t* dictionary, size_t dictionaryLength, const uint8_t* in,
           size_t length, bool last, std::vector<uint8_t>* out) {
  Stream s;
  if (deflateInit2(&s.z, level, Z_DEFLATED, -15, 8, strategy >= 0 ? strategy : Z_DEFAULT_STRATEGY) != Z_OK) return false;
  s.open = true;
  if (dictionaryLength > 0 &&
      deflateSetDictionary(&s.z, dictionary, static_cast<uInt>(dictionaryLength)) != Z_OK) {
    return false;
  }
  return Run(&s.z, in, length, last ? Z_FINISH : Z_SYNC_FLUSH, out);
}

}  // namespace

const Deflater& ZlibDeflater() {
  static const Deflater d{DeflaterId::kZlib, "zlib", true, true, true, Whole, Strip, nullptr, nullptr, nullptr};
  return d;
}

}  // namespace pixmill
