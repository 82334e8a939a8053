// libdeflate behind the deflater interface. libdeflate deflates a whole
// buffer in one call and keeps no stream open, so it has neither a
// dictionary nor a flush: its strip is the one strip of a whole image.
#include <libdeflate.h>

#include <memory>

#include "deflater.h"

namespace pixmill {
namespace {

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorDeleter>;

// One call of `compress` (zlib-wrapped or raw) appending to `out`.
template <typename Bound, typename Compress>
bool Deflate(int level, const uint8_t* in, size_t length, std::vector<uint8_t>* out, Bound bound,
             Compress compress) {
  Compressor c(libdeflate_alloc_compressor(level));
  if (!c) return false;
  const size_t start = out->size();
  out->resize(start + bound(c.get(), length));
  const size_t size = compress(c.get(), in, length, out->data() + start, out->size() - start);
  if (size == 0) return false;
  out->resize(start + size);
  return true;
}

bool Whole(int level, int, const uint8_t* in, size_t length, std::vector<uint8_t>* out) {
  return Deflate(level, in, length, out, libdeflate_zlib_compress_bound, libdeflate_zlib_compress);
}

bool Strip(int level, int, const uint8_t*, size_t dictionaryLength, const uint8_t* in, size_t length,
           bool last, std::vector<uint8_t>* out) {
  if (dictionaryLength > 0 || !last) return false;
  return Deflate(level, in, length, out, libdeflate_deflate_compress_bound, libdeflate_deflate_compress);
}

}  // namespace

const Deflater& LibdeflateDeflater() {
  static const Deflater d{DeflaterId::kLibdeflate, "libdeflate", false, false, Whole, Strip};
  return d;
}

}  // namespace pixmill
