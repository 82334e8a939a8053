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

  const ByteView source = ViewOf(info[0]);
  if (!source.valid) return Nan::ThrowError(kInvalidPixelBuffer);
  if (!info[11]->IsArray()) return Nan::ThrowError(kColorNotArray);
  v8::Local<v8::Array> colour = info[11].As<v8::Array>();

  uint64_t pixelSize = 0;
  switch (CheckPixels(source.length, width, height, depth, colour->Length(), &pixelSize)) {
    case PixelCheck::kColorMismatch: return ThrowPixelCheck(kColorMismatch);
    case PixelCheck::kSizeMismatch: return ThrowPixelCheck(kSizeMismatch);
    case PixelCheck::kOk: break;
  }

  uint64_t size;
  if (!MulSize(newWidth, newHeight, pixelSize, &size) || size > kMaxResultBytes) {
    return Nan::ThrowError(kResizeTooLarge);
  }
  uint8_t* pixels = static_cast<uint8_t*>(std::malloc(size > 0 ? size : 1));
  if (pixels == nullptr) return Nan::ThrowError(kResizeTooLarge);

  std::vector<uint8_t> background;
  if (!ReadColourPixel(in, colour, SampleBytes(depth), pixelSize, &background)) {
    std::free(pixels);
    return;
  }
  if (!SameView(info[0], source)) {
    std::free(pixels);
    return Nan::ThrowError(kInvalidPixelBuffer);
  }

  PaintPixels(pixels, static_cast<uint64_t>(newWidth) * newHeight, background.data(),
              pixelSize);
  CopyBlock({source.data, width, height}, {pixels, newWidth, newHeight}, pixelSize, block);
  // The Buffer owns the new image from here.
  info.GetReturnValue().Set(AdoptBuffer(pixels, size));
  in.RethrowPending();
}

}  // namespace pixmill
