#include "../module/binding.h"
#include "../module/members.h"
#include "op_args.h"
#include "pixel_args.h"
#include "pixels.h"

namespace pixmill {

// __native_fill(buffer, W, H, X, Y, RW, RH, colour, depth): paints the RW x RH
// rectangle at (X, Y), clipped to the image, in place.
NAN_METHOD(Fill) {
  Args in(info);
  const FillArgs a = ReadFillArgs(in);
  if (in.Terminated()) return;

  CheckedPixels image;
  if (!CheckPixelArgs(info, 0, 7, a.width, a.height, a.depth, &image)) return;

  std::vector<uint8_t> pixel;
  if (!ReadColourPixel(in, image.colour, SampleBytes(a.depth), image.pixelSize, &pixel)) return;
  if (!SameView(info[0], image.view)) return Nan::ThrowError(kInvalidPixelBuffer);

  FillRect({image.view.data, a.width, a.height}, image.pixelSize, a.x, a.y, a.rectWidth,
           a.rectHeight, pixel.data());
  in.RethrowPending();
}

}  // namespace pixmill
