// Script-side pieces shared by the resize, copy and fill handlers. The
// checks themselves are plain C++ in pixels.h, and the argument tables in
// pixel_args.h, which the second module's handlers use too.
#ifndef PIXMILL_OPS_OP_ARGS_H_
#define PIXMILL_OPS_OP_ARGS_H_

#include <nan.h>

#include <cstdint>
#include <vector>

#include "../module/binding.h"

namespace pixmill {

// The pixel buffer and colour of fill and resize once they passed the checks.
struct CheckedPixels {
  ByteView view;
  v8::Local<v8::Array> colour;
  uint64_t pixelSize = 0;
};

// Takes argument `bufferArg` as the pixel buffer and `colourArg` as the
// colour and runs CheckPixelValues on them. Returns false when it threw an
// Error.
bool CheckPixelArgs(const Nan::FunctionCallbackInfo<v8::Value>& info, int bufferArg,
                    int colourArg, uint32_t width, uint32_t height, uint32_t depth,
                    CheckedPixels* out);

// Reads the colour entries (which may run script code) and lays them into one
// pixel of `pixelSize` bytes. Returns false, with the call's exception thrown,
// when an element read threw or when the array no longer has
// pixelSize / sampleBytes entries once read.
bool ReadColourPixel(Args& args, v8::Local<v8::Array> colour, uint64_t sampleBytes,
                     uint64_t pixelSize, std::vector<uint8_t>* pixel);

// True when `value` still describes the bytes `view` was taken from; script
// code run while reading the colour could have detached or resized them.
bool SameView(v8::Local<v8::Value> value, const ByteView& view);

}  // namespace pixmill

#endif  // PIXMILL_OPS_OP_ARGS_H_
