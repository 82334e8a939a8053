// The second module's pixel entries behind fill, resize, crop, pad and copy:
// the same arguments, checks, messages and cores as the seven-member
// module's __native_fill, __native_resize and __native_copy, on Node-API.
#include <cstdlib>
#include <new>
#include <vector>

#include "../module/extra_members.h"
#include "../module/napi_binding.h"
#include "pixels.h"

namespace pixmill {
namespace {

const char kInvalidPixelBuffer[] = "Invalid pixel buffer.";
const char kColorNotArray[] = "Fill color must be an array.";
const char kColorTooLarge[] = "Fill color is too large.";
const char kResizeTooLarge[] = "Resized image is too large.";

// The pixel buffer and colour of fill and resize once they passed the checks.
struct CheckedPixels {
  ByteView view;
  napi_value colour = nullptr;
  uint64_t pixelSize = 0;
};

// Takes argument `bufferArg` as the pixel buffer and `colourArg` as the
// colour, refuses what is not a view or not an array, and runs the geometry
// and colour check. Returns false when it threw an Error.
bool CheckPixelArgs(Args& in, int bufferArg, int colourArg, uint32_t width, uint32_t height, uint32_t depth,
                    CheckedPixels* out) {
  napi_env env = in.env();
  out->view = ViewOf(env, in[bufferArg]);
  if (!out->view.valid) {
    ThrowError(env, kInvalidPixelBuffer);
    return false;
  }
  if (!IsArray(env, in[colourArg])) {
    ThrowError(env, kColorNotArray);
    return false;
  }
  out->colour = in[colourArg];
  switch (CheckPixels(out->view.length, width, height, depth, in.LengthOf(out->colour), &out->pixelSize)) {
    case PixelCheck::kColorMismatch:
      ThrowError(env, kColorMismatch);
      return false;
    case PixelCheck::kSizeMismatch:
      ThrowError(env, kSizeMismatch);
      return false;
    case PixelCheck::kOk:
      break;
  }
  return true;
}

// Reads the colour entries (which may run script code) and lays them into one
// pixel of `pixelSize` bytes. Returns false, with the call's exception thrown,
// when an element read threw or when the array no longer has
// pixelSize / sampleBytes entries once read.
bool ReadColourPixel(Args& in, napi_value colour, uint64_t sampleBytes, uint64_t pixelSize,
                     std::vector<uint8_t>* pixel) {
  // A colour of millions of entries (a pixel size taken from a huge buffer)
  // may not fit in memory; that is refused, never let out as an exception.
  try {
    std::vector<uint32_t> entries;
    if (!in.Uint32Array(colour, entries)) {
      in.RethrowPending();
      return false;
    }
    if (sampleBytes == 0 || entries.size() * sampleBytes != pixelSize) {
      ThrowError(in.env(), kColorMismatch);
      return false;
    }
    *pixel = LayColor(entries, sampleBytes, pixelSize);
  } catch (const std::bad_alloc&) {
    ThrowError(in.env(), kColorTooLarge);
    return false;
  }
  return true;
}

// True when `value` still describes the bytes `view` was taken from; script
// code run while reading the colour could have detached or resized them.
bool SameView(napi_env env, napi_value value, const ByteView& view) {
  const ByteView now = ViewOf(env, value);
  return now.valid && now.data == view.data && now.length == view.length;
}

}  // namespace

// fill(buffer, W, H, X, Y, RW, RH, colour, depth): paints the RW x RH
// rectangle at (X, Y), clipped to the image, in place.
PIXMILL_METHOD(FillExtra) {
  Args in(env, info);
  const uint32_t width = in.Uint32(1);
  const uint32_t height = in.Uint32(2);
  const uint32_t x = in.Uint32(3);
  const uint32_t y = in.Uint32(4);
  const uint32_t rectWidth = in.Uint32(5);
  const uint32_t rectHeight = in.Uint32(6);
  const uint32_t depth = in.Uint32(8);
  if (in.Terminated()) return nullptr;

  CheckedPixels image;
  if (!CheckPixelArgs(in, 0, 7, width, height, depth, &image)) return nullptr;

  std::vector<uint8_t> pixel;
  if (!ReadColourPixel(in, image.colour, SampleBytes(depth), image.pixelSize, &pixel)) return nullptr;
  if (!SameView(env, in[0], image.view)) return ThrowError(env, kInvalidPixelBuffer);

  FillRect({image.view.data, width, height}, image.pixelSize, x, y, rectWidth, rectHeight, pixel.data());
  in.RethrowPending();
  return nullptr;
}

// copy(source, target, W, H, TW, unused, SX, SY, BW, BH, TX, TY): copies the
// BW x BH block at (SX, SY) of the source to (TX, TY) of the target, in
// place, clipped to the source and to the whole rows the target holds.
PIXMILL_METHOD(CopyExtra) {
  Args in(env, info);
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
  if (in.Terminated()) return nullptr;

  const ByteView source = ViewOf(env, in[0]);
  const ByteView target = ViewOf(env, in[1]);
  if (!source.valid || !target.valid) return ThrowError(env, kInvalidPixelBuffer);

  const uint64_t pixels = static_cast<uint64_t>(width) * height;
  if (pixels == 0) {  // no pixels to take from such a source
    in.RethrowPending();
    return nullptr;
  }
  const uint64_t pixelSize = source.length / pixels;
  // A target row too long for 64 bits is longer than any buffer: no row fits.
  uint64_t targetStride = 0;
  const uint64_t targetHeight =
      !MulSize(targetWidth, pixelSize, &targetStride) || targetStride == 0 ? 0 : target.length / targetStride;
  CopyBlock({source.data, width, height}, {target.data, targetWidth, targetHeight}, pixelSize, block);
  in.RethrowPending();
  return nullptr;
}

// resize(source, W, H, NW, NH, TX, TY, SX, SY, BW, BH, colour, depth): a new
// NW x NH Buffer painted with `colour`, holding the block of BW x BH source
// pixels at (SX, SY) placed at (TX, TY), clipped to both images.
PIXMILL_METHOD(ResizeExtra) {
  Args in(env, info);
  const uint32_t width = in.Uint32(1);
  const uint32_t height = in.Uint32(2);
  const uint32_t newWidth = in.Uint32(3);
  const uint32_t newHeight = in.Uint32(4);
  Block block;
  block.targetX = in.Uint32(5);
  block.targetY = in.Uint32(6);
  block.sourceX = in.Uint32(7);
  block.sourceY = in.Uint32(8);
  block.width = in.Uint32(9);
  block.height = in.Uint32(10);
  const uint32_t depth = in.Uint32(12);
  if (in.Terminated()) return nullptr;

  CheckedPixels source;
  if (!CheckPixelArgs(in, 0, 11, width, height, depth, &source)) return nullptr;
  const uint64_t pixelSize = source.pixelSize;

  uint64_t size;
  if (!MulSize(newWidth, newHeight, pixelSize, &size) || size > kMaxResultBytes) {
    return ThrowError(env, kResizeTooLarge);
  }
  uint8_t* pixels = static_cast<uint8_t*>(std::malloc(size > 0 ? size : 1));
  if (pixels == nullptr) return ThrowError(env, kResizeTooLarge);

  std::vector<uint8_t> background;
  if (!ReadColourPixel(in, source.colour, SampleBytes(depth), pixelSize, &background)) {
    std::free(pixels);
    return nullptr;
  }
  if (!SameView(env, in[0], source.view)) {
    std::free(pixels);
    return ThrowError(env, kInvalidPixelBuffer);
  }

  PaintPixels(pixels, static_cast<uint64_t>(newWidth) * newHeight, background.data(), pixelSize);
  CopyBlock({source.view.data, width, height}, {pixels, newWidth, newHeight}, pixelSize, block);
  // The Buffer owns the new image from here.
  napi_value result = AdoptBuffer(env, pixels, size);
  if (in.RethrowPending()) return nullptr;
  return result;
}

}  // namespace pixmill
