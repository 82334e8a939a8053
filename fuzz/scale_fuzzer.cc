// The scaling and quantising cores on arbitrary small images: every layout
// and kernel, the rows in one call and cut into two strips (which must give
// the same bytes), then the same pixels quantised, with each index checked
// against the palette. Every buffer is its own allocation of exactly its
// length, so the sanitizers see any access outside one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../src/ops/quantize.h"
#include "../src/ops/scale.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9) return 0;
  const uint32_t inW = 1 + data[0] % 48, inH = 1 + data[1] % 48;
  const uint32_t outW = 1 + data[2] % 80, outH = 1 + data[3] % 80;
  pixmill::ScaleLayout layout;
  layout.channels = 1 + data[4] % 4;
  layout.sampleBytes = 1 + (data[4] >> 2) % 2;
  layout.alpha = (layout.channels == 2 || layout.channels == 4) && !(data[4] & 0x80) ? int(layout.channels) - 1 : -1;
  layout.premultiplied = layout.alpha >= 0 && (data[4] & 0x40);
  layout.hostOrder = data[4] & 0x20;
  const auto kernel = static_cast<pixmill::ScaleKernel>(data[5] % 5);
  const uint64_t px = uint64_t(layout.channels) * layout.sampleBytes;
  const uint64_t inBytes = inW * inH * px, outBytes = uint64_t(outW) * outH * px;
  uint8_t* in = static_cast<uint8_t*>(std::malloc(inBytes));
  for (uint64_t i = 0; i < inBytes; ++i) in[i] = data[8 + i % (size - 8)] ^ uint8_t(i * 31);
  pixmill::ScalePlan plan;
  pixmill::PlanScale(layout, kernel, inW, inH, outW, outH, &plan);
  uint8_t* whole = static_cast<uint8_t*>(std::malloc(outBytes));
  uint8_t* split = static_cast<uint8_t*>(std::malloc(outBytes));
  const uint32_t cut = data[6] % (outH + 1);
  if (!pixmill::ScaleRows(plan, in, whole, 0, outH) || !pixmill::ScaleRows(plan, in, split, cut, outH) ||
      !pixmill::ScaleRows(plan, in, split, 0, cut)) {
    std::abort();
  }
  if (std::memcmp(whole, split, outBytes) != 0) std::abort();
  std::free(whole);
  std::free(split);

  if (layout.sampleBytes == 1 && layout.channels >= 3) {
    pixmill::QuantizedImage q;
    const uint32_t colors = 2 + data[7] % 255;
    if (!pixmill::Quantize(in, inW, inH, layout.channels, colors, (data[6] & 3) / 3.0f, &q)) std::abort();
    const uint32_t entries = uint32_t(q.palette.size() / 4);
    if (entries < 1 || entries > colors || q.rows.size() != q.rowBytes * inH) std::abort();
    for (uint32_t y = 0; y < inH; ++y) {
      for (uint32_t x = 0; x < inW; ++x) {
        const uint64_t bit = uint64_t(x) * q.bitDepth;
        const uint32_t v = (q.rows[y * q.rowBytes + (bit >> 3)] >> (8 - q.bitDepth - (bit & 7))) & ((1u << q.bitDepth) - 1);
        if (v >= entries) std::abort();
      }
    }
  }
  std::free(in);
  return 0;
}
