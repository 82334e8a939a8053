// The six arguments shared by the synchronous and asynchronous encode.
#ifndef PIXMILL_ENCODE_ENCODE_ARGS_H_
#define PIXMILL_ENCODE_ENCODE_ARGS_H_

#include <nan.h>

#include <cstdint>

#include "../module/binding.h"

namespace pixmill {

struct EncodeArgs {
  ByteView pixels;  // an empty view when argument 0 is no typed-array view
  uint32_t width;
  uint32_t height;
  bool alpha;
  int32_t level;        // the unsigned argument taken bit for bit
  int32_t inputFormat;  // likewise
};

// Reads arguments 0 to 5 in position order: pixels, width, height, alpha,
// level (default 9 where its conversion throws), inputFormat (default 0).
// The view is taken after the conversions, which may run script code, so it
// describes the buffer as the encode will see it.
inline EncodeArgs ReadEncodeArgs(Args& info) {
  EncodeArgs args;
  args.width = info.Uint32(1);
  args.height = info.Uint32(2);
  args.alpha = info.Bool(3);
  args.level = static_cast<int32_t>(info.Uint32(4, 9));
  args.inputFormat = static_cast<int32_t>(info.Uint32(5));
  args.pixels = ViewOf(info[0]);
  return args;
}

}  // namespace pixmill

#endif  // PIXMILL_ENCODE_ENCODE_ARGS_H_
