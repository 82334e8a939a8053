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
  if (in.Terminated()) return;

  CheckedPixels image;
  if (!CheckPixelArgs(info, 0, 7, width, height, depth, &image)) return;

  std::vector<uint8_t> pixel;
  if (!ReadColourPixel(in, image.colour, SampleBytes(depth), image.pixelSize, &pixel)) return;
  if (!SameView(info[0], image.view)) return Nan::ThrowError(kInvalidPixelBuffer);

  FillRect({image.view.data, width, height}, image.pixelSize, x, y, rectWidth, rectHeight,
           pixel.data());
  in.RethrowPending();
}

}  // namespace pixmill
