#include "../module/binding.h"
#include "../module/members.h"
#include "op_args.h"
#include "pixels.h"

namespace pixmill {

// __native_copy(source, target, W, H, TW, unused, SX, SY, BW, BH, TX, TY):
// copies the BW x BH block at (SX, SY) of the source to (TX, TY) of the
// target, in place, clipped to the source and to the whole rows the target
// holds. B comes from the source alone, L / (W H).
NAN_METHOD(Copy) {
  Args in(info);
  const uint32_t width = in.Uint32(2);
  const uint32_t height = in.Uint32(3);
  const uint32_t targetWidth = in.Uint32(4);
  Block block;
  block.sourceX = in.Uint32(6);
  block.sourceY = in.Uint32(7);
  block.width = in.Uint32(8);
  block.height = in.Uint32(9);
  block.targetX = in.Uint32(10);
  block.targetY = in.Uint32(11);
  if (in.Terminated()) return;

  const ByteView source = ViewOf(info[0]);
  const ByteView target = ViewOf(info[1]);
  if (!source.valid || !target.valid) return Nan::ThrowError(kInvalidPixelBuffer);

  const uint64_t pixels = static_cast<uint64_t>(width) * height;
  if (pixels == 0) {  // no pixels to take from such a source
    in.RethrowPending();
    return;
  }
  const uint64_t pixelSize = source.length / pixels;
  // A target row too long for 64 bits is longer than any buffer: no row fits.
  uint64_t targetStride = 0;
  const uint64_t targetHeight =
      !MulSize(targetWidth, pixelSize, &targetStride) || targetStride == 0
          ? 0
          : target.length / targetStride;
  CopyBlock({source.data, width, height}, {target.data, targetWidth, targetHeight},
            pixelSize, block);
  in.RethrowPending();
}

}  // namespace pixmill
