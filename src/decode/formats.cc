#include "formats.h"

namespace pixmill {

void SetFormatTransforms(png_structp read, png_infop info, OutputFormat format) {
  if (format == OutputFormat::kRaw) return;
  // Palette to RGB, gray below 8 bits to 8, tRNS to an alpha channel.
  png_set_expand(read);
  png_set_gray_to_rgb(read);
  const bool sixteen = format == OutputFormat::kRgba16;
  if (sixteen) {
    png_set_expand_16(read);
  } else if (png_get_bit_depth(read, info) == 16) {
    // Exact rounding to nearest of v * 255 / 65535, not a cut to the high byte.
    png_set_scale_16(read);
  }
  if (format == OutputFormat::kRgb8) {
    png_set_strip_alpha(read);
  } else {
    png_set_add_alpha(read, sixteen ? 0xffff : 0xff, PNG_FILLER_AFTER);
  }
  if (format == OutputFormat::kBgraPremultiplied) png_set_bgr(read);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if (sixteen) png_set_swap(read);
#endif
}

RowLayout OutputLayout(const RowLayout& source, OutputFormat format) {
  if (format == OutputFormat::kRaw) return source;
  RowLayout out = source;
  out.interlace = source.interlace;
  out.bitDepth = format == OutputFormat::kRgba16 ? 16 : 8;
  out.channels = format == OutputFormat::kRgb8 ? 3 : 4;
  out.colorType = out.channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA;
  out.rowBytes = static_cast<uint64_t>(source.width) * out.channels * (out.bitDepth / 8);
  return out;
}

void PremultiplyRows(uint8_t* pixels, uint64_t pixelCount) {
  for (uint64_t i = 0; i < pixelCount; ++i) {
    uint8_t* p = pixels + 4 * i;
    const unsigned a = p[3];
    if (a == 255) continue;
    for (int c = 0; c < 3; ++c) {
      // round(x / 255) for x = c * a in 0 .. 65025.
      const unsigned x = p[c] * a + 128;
      p[c] = static_cast<uint8_t>((x + (x >> 8)) >> 8);
    }
  }
}

}  // namespace pixmill
