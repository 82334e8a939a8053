#include "../module/binding.h"
#include "../module/members.h"
#include "encode_args.h"
#include "encoder.h"

namespace pixmill {

// __native_encode(pixels, width, height, alpha, level, inputFormat): the PNG
// file as a new Buffer, or a TypeError with the encoder's message.
NAN_METHOD(Encode) {
  Args in(info);
  EncodeArgs args = ReadEncodeArgs(in);
  if (in.Terminated()) return;
  PngBytes png;
  try {
    png = EncodePng(args.pixels.data, args.pixels.length, args.width, args.height,
                    args.alpha, args.level, args.inputFormat);
  } catch (const char* message) {
    return Nan::ThrowTypeError(message);
  }
  const size_t size = png.size();
  info.GetReturnValue().Set(AdoptBuffer(png.Release(), size));
  in.RethrowPending();
}

}  // namespace pixmill
