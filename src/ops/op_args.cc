#include "op_args.h"

#include <new>

#include "pixels.h"

namespace pixmill {

bool CheckPixelArgs(const Nan::FunctionCallbackInfo<v8::Value>& info, int bufferArg,
                    int colourArg, uint32_t width, uint32_t height, uint32_t depth,
                    CheckedPixels* out) {
  out->view = ViewOf(info[bufferArg]);
  const bool isArray = info[colourArg]->IsArray();
  if (isArray) out->colour = info[colourArg].As<v8::Array>();
  const char* refused = CheckPixelValues(out->view.valid, out->view.length, isArray,
                                         isArray ? out->colour->Length() : 0, width, height,
                                         depth, &out->pixelSize);
  if (refused == nullptr) return true;
  Nan::ThrowError(refused);
  return false;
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
    const char* refused = ColourPixel(entries, sampleBytes, pixelSize, pixel);
    if (refused != nullptr) {
      Nan::ThrowError(refused);
      return false;
    }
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
