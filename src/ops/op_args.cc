#include "op_args.h"

#include <new>

#include "pixels.h"

namespace pixmill {

const char kInvalidPixelBuffer[] = "Invalid pixel buffer.";
const char kColorNotArray[] = "Fill color must be an array.";
const char kColorTooLarge[] = "Fill color is too large.";

bool CheckPixelArgs(const Nan::FunctionCallbackInfo<v8::Value>& info, int bufferArg,
                    int colourArg, uint32_t width, uint32_t height, uint32_t depth,
                    CheckedPixels* out) {
  out->view = ViewOf(info[bufferArg]);
  if (!out->view.valid) {
    Nan::ThrowError(kInvalidPixelBuffer);
    return false;
  }
  if (!info[colourArg]->IsArray()) {
    Nan::ThrowError(kColorNotArray);
    return false;
  }
  out->colour = info[colourArg].As<v8::Array>();
  switch (CheckPixels(out->view.length, width, height, depth, out->colour->Length(),
                      &out->pixelSize)) {
    case PixelCheck::kColorMismatch:
      Nan::ThrowError(kColorMismatch);
      return false;
    case PixelCheck::kSizeMismatch:
      Nan::ThrowError(kSizeMismatch);
      return false;
    case PixelCheck::kOk:
      break;
  }
  return true;
}

bool ReadColourPixel(Args& args, v8::Local<v8::Array> colour, uint64_t sampleBytes,
                     uint64_t pixelSize, std::vector<uint8_t>* pixel) {
  // A colour of millions of entries (a pixel size taken from a huge buffer)
  // may not fit in memory; that is refused, never let out as an exception.
  try {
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
  } catch (const std::bad_alloc&) {
    Nan::ThrowError(kColorTooLarge);
    return false;
  }
  return true;
}

bool SameView(v8::Local<v8::Value> value, const ByteView& view) {
  ByteView now = ViewOf(value);
  return now.valid && now.data == view.data && now.length == view.length;
}

}  // namespace pixmill
