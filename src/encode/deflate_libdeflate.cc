// libdeflate behind the deflater interface. libdeflate deflates a whole
// buffer in one call and keeps no stream open, so it has no dictionary and
// no flush. A strip that is not the last is made a flushed one afterwards:
// zlib's inflate walks the strip's blocks (Z_BLOCK stops at each boundary)
// to find where the final block starts, that block's BFINAL bit is cleared,
// and an empty stored block is written after its end-of-block code, which is
// exactly what a sync flush ends with. Without a dictionary a strip finds no
// match in the strip before it, so strips cost a little size at each cut.
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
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

bool Whole(int level, int, size_t, const uint8_t* in, size_t length, std::vector<uint8_t>* out) {
  return Deflate(level, in, length, out, libdeflate_zlib_compress_bound, libdeflate_zlib_compress);
}

// The bit offsets, in `data`, of the final block's header and of the end of
// the stream (just past the final end-of-block code); false when `data` is
// not one whole raw deflate stream (or is beyond zlib's 32-bit count).
bool FinalBlock(const uint8_t* data, size_t length, uint64_t* header, uint64_t* end) {
  if (length > (1u << 31)) return false;
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  std::vector<uint8_t> sink(1 << 16);  // the inflated bytes are not kept
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(length);
  uint64_t boundary = 0;  // the stream starts at a block boundary
  bool ok = false;
  for (;;) {
    z.next_out = sink.data();
    z.avail_out = static_cast<uInt>(sink.size());
    const int status = inflate(&z, Z_BLOCK);
    // Z_BUF_ERROR with room to write means the stream ended early; a stream
    // end before the stop below would be one this file does not expect.
    if (status != Z_OK) break;
    // Bit 128: stopped after an end-of-block code, the bits not yet used in
    // the low six; bit 64: that block was the final one.
    if ((z.data_type & 128) == 0) continue;
    const uint64_t at = uint64_t(length - z.avail_in) * 8 - (z.data_type & 63);
    if ((z.data_type & 64) != 0) {
      *header = boundary;
      *end = at;
      ok = true;
      break;
    }
    boundary = at;
  }
  inflateEnd(&z);
  return ok;
}

bool Strip(int level, int, size_t, const uint8_t*, size_t, const uint8_t* in, size_t length, bool last,
           std::vector<uint8_t>* out) {
  const size_t start = out->size();
  if (!Deflate(level, in, length, out, libdeflate_deflate_compress_bound, libdeflate_deflate_compress)) return false;
  if (last) return true;
  uint64_t header, end;
  if (!FinalBlock(out->data() + start, out->size() - start, &header, &end)) return false;
  uint8_t* data = out->data() + start;
  data[header >> 3] = uint8_t(data[header >> 3] & ~(1u << (header & 7)));
  // After the end-of-block code: the three zero bits of a stored block's
  // header (not final), zero bits to the byte boundary, then LEN 0, NLEN.
  const size_t bytes = static_cast<size_t>((end + 3 + 7) / 8);
  if (end % 8 != 0) data[end >> 3] = uint8_t(data[end >> 3] & ((1u << (end % 8)) - 1));
  out->resize(start + bytes, 0);
  static const uint8_t kEmptyStored[4] = {0x00, 0x00, 0xff, 0xff};
  out->insert(out->end(), kEmptyStored, kEmptyStored + 4);
  return true;
}

size_t WholeInto(int level, size_t, const uint8_t* in, size_t length, uint8_t* out, size_t capacity) {
  Compressor c(libdeflate_alloc_compressor(level));
  if (!c) return 0;
  return libdeflate_zlib_compress(c.get(), in, length, out, capacity);
}

// libdeflate's own worst case (stored blocks of at least 5000 bytes, five
// bytes of header each, its output padding) with room to spare, and the
// zlib wrapper.
size_t Bound(int, size_t length) { return length + 5 * (length / 4096 + 1) + 64; }

}  // namespace

const Deflater& LibdeflateDeflater() {
  static const Deflater d{DeflaterId::kLibdeflate, "libdeflate", false, true, false, Whole, Strip, WholeInto, Bound, nullptr};
  return d;
}

}  // namespace pixmill
