#include "../module/binding.h"
#include "../module/members.h"
#include "op_args.h"
#include "pixels.h"

namespace pixmill {

// __native_fill(buffer, W, H, X, Y, RW, RH, colour, depth): paints the RW x RH
// rectangle at (X, Y), clipped to the image, in place.
NAN_METHOD(Fill) {
  Args in(info);
  const uint32_t width = in.Uint32(1);
  const uint32_t height = in.Uint32(2);
  const uint32_t x = in.Uint32(3);
  const uint32_t y = in.Uint32(4);
  const uint32_t rectWidth = in.Uint32(5);
  const uint32_t rectHeight = in.Uint32(6);
  const uint32_t depth = in.Uint32(8);

  const ByteView image = ViewOf(info[0]);
  if (!image.valid) return Nan::ThrowError(kInvalidPixelBuffer);
  if (!info[7]->IsArray()) return Nan::ThrowError(kColorNotArray);
  v8::Local<v8::Array> colour = info[7].As<v8::Array>();

  uint64_t pixelSize = 0;
  switch (CheckPixels(image.length, width, height, depth, colour->Length(), &pixelSize)) {
    case PixelCheck::kColorMismatch: return ThrowPixelCheck(kColorMismatch);
    case PixelCheck::kSizeMismatch: return ThrowPixelCheck(kSizeMismatch);
    case PixelCheck::kOk: break;
  }

  std::vector<uint8_t> pixel;
  if (!ReadColourPixel(in, colour, SampleBytes(depth), pixelSize, &pixel)) return;
  if (!SameView(info[0], image)) return Nan::ThrowError(kInvalidPixelBuffer);

  FillRect({image.data, width, height}, pixelSize, x, y, rectWidth, rectHeight,
           pixel.data());
  in.RethrowPending();
}

}  // namespace pixmill
