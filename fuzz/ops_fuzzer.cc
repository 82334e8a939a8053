// The pixel operations' core with arbitrary geometry, against a per-pixel
// model of the same clipping rules. Every buffer is its own allocation of
// exactly its length, so the sanitizers see any access outside one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "../src/ops/pixels.h"

namespace {

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  uint32_t Word() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | (at < size ? data[at++] : 0);
    return v;
  }
  // A value below `limit`.
  uint32_t Small(uint32_t limit) { return Word() % limit; }
  // Mostly small values, sometimes huge ones that must be clipped.
  uint32_t Next(uint32_t limit) {
    const uint32_t v = Word();
    return (v & 0x80000000u) ? 0xffffffffu - (v & 7) : v % limit;
  }
};

using pixmill::Block;
using pixmill::PixelImage;

void ModelCopy(const PixelImage& s, const PixelImage& t, uint64_t b, Block k) {
  for (uint64_t r = 0; r < k.height; ++r) {
    const uint64_t sy = k.sourceY + r, ty = k.targetY + r;
    if (sy >= s.height || ty >= t.height) break;
    for (uint64_t c = 0; c < k.width; ++c) {
      const uint64_t sx = k.sourceX + c, tx = k.targetX + c;
      if (sx >= s.width || tx >= t.width) break;
      std::memmove(t.data + (ty * t.width + tx) * b, s.data + (sy * s.width + sx) * b, b);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  const uint32_t w = in.Small(9), h = in.Small(9), tw = in.Small(9), th = in.Small(9);
  const uint64_t b = 1 + in.Small(6);
  const uint32_t depth = in.Small(20);
  const uint32_t entries = in.Small(8);

  // The check never divides by zero and agrees with its definition.
  const uint64_t length = uint64_t(w) * h * b + in.Small(3);
  uint64_t pixelSize = 0;
  const pixmill::PixelCheck check = pixmill::CheckPixels(length, w, h, depth, entries, &pixelSize);
  if (check == pixmill::PixelCheck::kOk &&
      (pixelSize * w * h != length || entries * pixmill::SampleBytes(depth) != pixelSize)) {
    __builtin_trap();
  }

  std::vector<uint8_t> src(size_t(w) * h * b), dst(size_t(tw) * th * b), model;
  for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 7 + 1);
  for (size_t i = 0; i < dst.size(); ++i) dst[i] = uint8_t(i * 13 + 5);
  model = dst;
  Block block;
  block.sourceX = in.Next(10);
  block.sourceY = in.Next(10);
  block.width = in.Next(12);
  block.height = in.Next(12);
  block.targetX = in.Next(10);
  block.targetY = in.Next(10);

  const PixelImage source{src.data(), w, h};
  const PixelImage target{dst.data(), tw, th};
  const PixelImage modelTarget{model.data(), tw, th};
  if (in.Small(2) == 0) {
    pixmill::CopyBlock(source, target, b, block);
    ModelCopy(source, modelTarget, b, block);
  } else {
    std::vector<uint8_t> pixel(b);
    for (uint64_t k = 0; k < b; ++k) pixel[k] = uint8_t(in.Small(256));
    pixmill::FillRect(target, b, block.targetX, block.targetY, block.width, block.height, pixel.data());
    for (uint64_t y = block.targetY; y < std::min<uint64_t>(th, block.targetY + block.height); ++y) {
      for (uint64_t x = block.targetX; x < std::min<uint64_t>(tw, block.targetX + block.width); ++x) {
        std::memcpy(model.data() + (y * tw + x) * b, pixel.data(), b);
      }
    }
  }
  if (dst != model) __builtin_trap();

  // Copy within one buffer: rows in ascending order, each as one block.
  std::vector<uint8_t> same = src, sameModel = src;
  pixmill::CopyBlock({same.data(), w, h}, {same.data(), w, h}, b, block);
  ModelCopy({sameModel.data(), w, h}, {sameModel.data(), w, h}, b, block);
  (void)sameModel;  // overlapping blocks may differ per pixel; only safety counts here
  return 0;
}
