// zopfli behind the deflater interface, for the optimiser's last step: far
// slower than libdeflate's highest level and a few per cent smaller. It
// deflates whole buffers only (no strips). Its `level` is the number of
// iterations. zopfli ends the process when an allocation fails, so the
// optimiser gives it bounded inputs only (see optimize.cc).
#include <zopfli/zopfli.h>

#include <cstdlib>

#include "deflater.h"

namespace pixmill {
namespace {

bool Whole(int level, int, size_t, const uint8_t* in, size_t length, std::vector<uint8_t>* out) {
  ZopfliOptions options;
  ZopfliInitOptions(&options);
  options.numiterations = level < 1 ? 1 : level;
  unsigned char* data = nullptr;
  size_t size = 0;
  ZopfliCompress(&options, ZOPFLI_FORMAT_ZLIB, in, length, &data, &size);
  if (data == nullptr) return false;
  bool ok = true;
  try {
    out->insert(out->end(), data, data + size);
  } catch (...) {
    ok = false;
  }
  std::free(data);
  return ok;
}

bool Strip(int, int, size_t, const uint8_t*, size_t, const uint8_t*, size_t, bool, std::vector<uint8_t>*) {
  return false;
}

}  // namespace

const Deflater& ZopfliDeflater() {
  static const Deflater kZopfli{DeflaterId::kZopfli, "zopfli", false, false, false, Whole, Strip, nullptr, nullptr, nullptr};
  return kZopfli;
}

}  // namespace pixmill
