#include "../module/binding.h"
#include "../module/members.h"
#include "pixel_args.h"
#include "pixels.h"

namespace pixmill {

// __native_copy(source, target, W, H, TW, unused, SX, SY, BW, BH, TX, TY):
// copies the BW x BH block at (SX, SY) of the source to (TX, TY) of the
// target, in place, clipped to the source and to the whole rows the target
// holds. B comes from the source alone, L / (W H).
NAN_METHOD(Copy) {
  Args in(info);
  const CopyArgs a = ReadCopyArgs(in);
  if (in.Terminated()) return;

  const ByteView source = ViewOf(info[0]);
  const ByteView target = ViewOf(info[1]);
  if (!source.valid || !target.valid) return Nan::ThrowError(kInvalidPixelBuffer);

  CopyBetween(source.data, source.length, target.data, target.length, a.width, a.height,
              a.targetWidth, a.block);
  in.RethrowPending();
}

}  // namespace pixmill
