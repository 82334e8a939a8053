// The second module's pixel entries behind fill, resize, crop, pad and copy:
// the seven-member module's __native_fill, __native_resize and
// __native_copy on Node-API. The argument tables (pixel_args.h), the checks,
// their messages and the work (pixels.h) are the same code; only the reading
// of script values is this module's own.
#include <cstdlib>
#include <new>
#include <vector>

#include "../module/extra_members.h"
#include "../module/napi_binding.h"
#include "pixel_args.h"
#include "pixels.h"

namespace pixmill {
namespace {

// The pixel buffer and colour of fill and resize once they passed the checks.
struct CheckedPixels {
  ByteView view;
  napi_value colour = nullptr;
  uint64_t pixelSize = 0;
};

// Takes argument `bufferArg` as the pixel buffer and `colourArg` as the
// colour and runs CheckPixelValues on them. Returns false when it threw an
// Error.
bool CheckPixelArgs(Args& in, int bufferArg, int colourArg, uint32_t width, uint32_t height, uint32_t depth,
                    CheckedPixels* out) {
  napi_env env = in.env();
  out->view = ViewOf(env, in[bufferArg]);
  const bool isArray = IsArray(env, in[colourArg]);
  if (isArray) out->colour = in[colourArg];
  const char* refused = CheckPixelValues(out->view.valid, out->view.length, isArray,
                                         isArray ? in.LengthOf(out->colour) : 0, width, height, depth, &out->pixelSize);
  if (refused == nullptr) return true;
  ThrowError(env, refused);
  return false;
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
    const char* refused = ColourPixel(entries, sampleBytes, pixelSize, pixel);
    if (refused != nullptr) {
      ThrowError(in.env(), refused);
      return false;
    }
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
  const FillArgs a = ReadFillArgs(in);
  if (in.Terminated()) return nullptr;

  CheckedPixels image;
  if (!CheckPixelArgs(in, 0, 7, a.width, a.height, a.depth, &image)) return nullptr;

  std::vector<uint8_t> pixel;
  if (!ReadColourPixel(in, image.colour, SampleBytes(a.depth), image.pixelSize, &pixel)) return nullptr;
  if (!SameView(env, in[0], image.view)) return ThrowError(env, kInvalidPixelBuffer);

  FillRect({image.view.data, a.width, a.height}, image.pixelSize, a.x, a.y, a.rectWidth, a.rectHeight, pixel.data());
  in.RethrowPending();
  return nullptr;
}

// copy(source, target, W, H, TW, unused, SX, SY, BW, BH, TX, TY): copies the
// BW x BH block at (SX, SY) of the source to (TX, TY) of the target, in
// place, clipped to the source and to the whole rows the target holds.
PIXMILL_METHOD(CopyExtra) {
  Args in(env, info);
  const CopyArgs a = ReadCopyArgs(in);
  if (in.Terminated()) return nullptr;

  const ByteView source = ViewOf(env, in[0]);
  const ByteView target = ViewOf(env, in[1]);
  if (!source.valid || !target.valid) return ThrowError(env, kInvalidPixelBuffer);

  CopyBetween(source.data, source.length, target.data, target.length, a.width, a.height, a.targetWidth, a.block);
  in.RethrowPending();
  return nullptr;
}

// resize(source, W, H, NW, NH, TX, TY, SX, SY, BW, BH, colour, depth): a new
// NW x NH Buffer painted with `colour`, holding the block of BW x BH source
// pixels at (SX, SY) placed at (TX, TY), clipped to both images.
PIXMILL_METHOD(ResizeExtra) {
  Args in(env, info);
  const ResizeArgs a = ReadResizeArgs(in);
  if (in.Terminated()) return nullptr;

  CheckedPixels source;
  if (!CheckPixelArgs(in, 0, 11, a.width, a.height, a.depth, &source)) return nullptr;
  const uint64_t pixelSize = source.pixelSize;

  uint64_t size;
  if (!ResizedBytes(a.newWidth, a.newHeight, pixelSize, &size)) return ThrowError(env, kResizeTooLarge);
  uint8_t* pixels = static_cast<uint8_t*>(std::malloc(size > 0 ? size : 1));
  if (pixels == nullptr) return ThrowError(env, kResizeTooLarge);

  std::vector<uint8_t> background;
  if (!ReadColourPixel(in, source.colour, SampleBytes(a.depth), pixelSize, &background)) {
    std::free(pixels);
    return nullptr;
  }
  if (!SameView(env, in[0], source.view)) {
    std::free(pixels);
    return ThrowError(env, kInvalidPixelBuffer);
  }

  ResizeInto({source.view.data, a.width, a.height}, {pixels, a.newWidth, a.newHeight}, pixelSize, background.data(),
             a.block);
  // The Buffer owns the new image from here.
  napi_value result = AdoptBuffer(env, pixels, size);
  if (in.RethrowPending()) return nullptr;
  return result;
}

}  // namespace pixmill
