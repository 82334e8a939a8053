#include <cstdlib>

#include "../module/binding.h"
#include "../module/members.h"
#include "op_args.h"
#include "pixels.h"

namespace pixmill {

namespace {
const char kResizeTooLarge[] = "Resized image is too large.";
}  // namespace

// __native_resize(source, W, H, NW, NH, TX, TY, SX, SY, BW, BH, colour, depth):
// a new NW x NH Buffer painted with `colour`, holding the block of BW x BH
// source pixels at (SX, SY) placed at (TX, TY), clipped to both images.
NAN_METHOD(Resize) {
  Args in(info);
  const uint32_t width = in.Uint32(1);
  const uint32_t height = in.Uint32(2);
  const uint32_t newWidth = in.Uint32(3);
  const uint32_t newHeight = in.Uint32(4);
  Block block;
  block.targetX = in.Uint32(5);
  block.targetY = in.Uint32(6);
  block.sourceX = in.Uint32(7);
  block.sourceY = in.Uint32(8);
  block.width = in.Uint32(9);
  block.height = in.Uint32(10);
  const uint32_t depth = in.Uint32(12);
  if (in.Terminated()) return;

  CheckedPixels source;
  if (!CheckPixelArgs(info, 0, 11, width, height, depth, &source)) return;
  const uint64_t pixelSize = source.pixelSize;

  uint64_t size;
  if (!MulSize(newWidth, newHeight, pixelSize, &size) || size > kMaxResultBytes) {
    return Nan::ThrowError(kResizeTooLarge);
  }
  uint8_t* pixels = static_cast<uint8_t*>(std::malloc(size > 0 ? size : 1));
  if (pixels == nullptr) return Nan::ThrowError(kResizeTooLarge);

  std::vector<uint8_t> background;
  if (!ReadColourPixel(in, source.colour, SampleBytes(depth), pixelSize, &background)) {
    std::free(pixels);
    return;
  }
  if (!SameView(info[0], source.view)) {
    std::free(pixels);
    return Nan::ThrowError(kInvalidPixelBuffer);
  }

  PaintPixels(pixels, static_cast<uint64_t>(newWidth) * newHeight, background.data(),
              pixelSize);
  CopyBlock({source.view.data, width, height}, {pixels, newWidth, newHeight}, pixelSize, block);
  // The Buffer owns the new image from here.
  info.GetReturnValue().Set(AdoptBuffer(pixels, size));
  in.RethrowPending();
}

}  // namespace pixmill
