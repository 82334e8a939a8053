#include <cstdlib>

#include "../module/binding.h"
#include "../module/members.h"
#include "op_args.h"
#include "pixel_args.h"
#include "pixels.h"

namespace pixmill {

// __native_resize(source, W, H, NW, NH, TX, TY, SX, SY, BW, BH, colour, depth):
// a new NW x NH Buffer painted with `colour`, holding the block of BW x BH
// source pixels at (SX, SY) placed at (TX, TY), clipped to both images.
NAN_METHOD(Resize) {
  Args in(info);
  const ResizeArgs a = ReadResizeArgs(in);
  if (in.Terminated()) return;

  CheckedPixels source;
  if (!CheckPixelArgs(info, 0, 11, a.width, a.height, a.depth, &source)) return;
  const uint64_t pixelSize = source.pixelSize;

  uint64_t size;
  if (!ResizedBytes(a.newWidth, a.newHeight, pixelSize, &size)) {
    return Nan::ThrowError(kResizeTooLarge);
  }
  uint8_t* pixels = static_cast<uint8_t*>(std::malloc(size > 0 ? size : 1));
  if (pixels == nullptr) return Nan::ThrowError(kResizeTooLarge);

  std::vector<uint8_t> background;
  if (!ReadColourPixel(in, source.colour, SampleBytes(a.depth), pixelSize, &background)) {
    std::free(pixels);
    return;
  }
  if (!SameView(info[0], source.view)) {
    std::free(pixels);
    return Nan::ThrowError(kInvalidPixelBuffer);
  }

  ResizeInto({source.view.data, a.width, a.height}, {pixels, a.newWidth, a.newHeight}, pixelSize,
             background.data(), a.block);
  // The Buffer owns the new image from here.
  info.GetReturnValue().Set(AdoptBuffer(pixels, size));
  in.RethrowPending();
}

}  // namespace pixmill
