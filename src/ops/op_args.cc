#include "op_args.h"

#include "pixels.h"

namespace pixmill {

const char kInvalidPixelBuffer[] = "Invalid pixel buffer.";
const char kColorNotArray[] = "Fill color must be an array.";

void ThrowPixelCheck(const char* message) { Nan::ThrowError(message); }

bool ReadColourPixel(Args& args, v8::Local<v8::Array> colour, uint64_t sampleBytes,
                     uint64_t pixelSize, std::vector<uint8_t>* pixel) {
  std::vector<uint32_t> entries;
  if (!args.Uint32Array(colour, entries)) {
    args.RethrowPending();
    return false;
  }
  if (sampleBytes == 0 || entries.size() * sampleBytes != pixelSize) {
    Nan::ThrowError(kColorMismatch);
    return false;
  }
  *pixel = LayColor(entries, sampleBytes, pixelSize);
  return true;
}

bool SameView(v8::Local<v8::Value> value, const ByteView& view) {
  ByteView now = ViewOf(value);
  return now.valid && now.data == view.data && now.length == view.length;
}

}  // namespace pixmill
