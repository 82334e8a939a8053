#include <vector>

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
  std::vector<uint8_t> png;
  try {
    png = EncodePng(args.pixels.data, args.pixels.length, args.width, args.height,
                    args.alpha, args.level, args.inputFormat);
  } catch (const char* message) {
    return Nan::ThrowTypeError(message);
  }
  info.GetReturnValue().Set(CopyToBuffer(png.data(), png.size()));
  in.RethrowPending();
}

}  // namespace pixmill
