/*
 * Copies what libpng has parsed from a PNG into plain C++ values that no longer depend on libpng's
 * structures. ReadLayout takes the header; ReadMetadata takes the other values and ends with the
 * three helpers that ReadTrailingMetadata runs alone, so a call after the image data refreshes
 * text, time and eXIf and leaves the rest as it was. Strings and vectors are emptied when their
 * chunk is absent, while the time, gamma, background and similar plain values keep their old
 * contents, so readers must test the matching has flag first.
 */
#include "metadata.h"

namespace pixmill {

// The codes are sums of bits: 1 for palette, 2 for colour, 4 for alpha, so 6 is RGB with alpha.
// Codes 1 and 5 are not valid in PNG and fall to the default.
const char* ColorTypeName(int colorType) {
  switch (colorType) {
    case 0: return "gray-scale";
    case 2: return "rgb";
    case 3: return "palette";
    case 4: return "gray-scale-alpha";
    case 6: return "rgba";
    default: return "unknown";
  }
}

const char* InterlaceName(int interlace) {
  switch (interlace) {
    case 0: return "none";
    case 1: return "adam7";
    default: return "unknown";
  }
}

// rowBytes counts a row packed into whole bytes: 10 pixels of one channel at 1 bit give 2.
RowLayout ReadLayout(png_structp read, png_infop info) {
  RowLayout layout;
  layout.width = png_get_image_width(read, info);
  layout.height = png_get_image_height(read, info);
  layout.bitDepth = png_get_bit_depth(read, info);
  layout.colorType = png_get_color_type(read, info);
  layout.channels = png_get_channels(read, info);
  layout.rowBytes = png_get_rowbytes(read, info);
  layout.interlace = png_get_interlace_type(read, info);
  return layout;
}

namespace {

void ReadText(png_structp read, png_infop info, PngMetadata* out) {
  // Emptied first, so a repeated call replaces the list instead of doubling it; entries that
  // `info` does not hold are dropped, not merged.
  out->text.clear();
  png_textp text = nullptr;
  int count = 0;
  png_get_text(read, info, &text, &count);
  // libpng leaves the pointer untouched when it holds no text, so null means an empty list.
  if (text == nullptr) return;
  out->text.reserve(count);
  for (int i = 0; i < count; ++i) {
    const png_text& t = text[i];
    TextEntry entry;
    entry.compression = t.compression;
    if (t.key != nullptr) entry.keyword = t.key;
    if (t.text != nullptr) {
      // libpng keeps the length of iTXt text in itxt_length and sets text_length to 0 there.
      // international() reads entry.compression, which therefore has to be set before this line.
      const size_t length = entry.international() ? t.itxt_length : t.text_length;
      entry.text.assign(t.text, length);
    }
    if (entry.international()) {
      if (t.lang != nullptr) entry.language = t.lang;
      if (t.lang_key != nullptr) entry.translatedKeyword = t.lang_key;
    }
    out->text.push_back(std::move(entry));
  }
}

void ReadTime(png_structp read, png_infop info, PngMetadata* out) {
  png_timep time = nullptr;
  out->hasTime = png_get_tIME(read, info, &time) != 0 && time != nullptr;
  if (out->hasTime) out->time = *time;
}

void ReadExif(png_structp read, png_infop info, PngMetadata* out) {
  png_bytep exif = nullptr;
  png_uint_32 length = 0;
  out->hasExif = png_get_eXIf_1(read, info, &length, &exif) != 0 && exif != nullptr;
  if (out->hasExif) out->exif.assign(exif, exif + length);
  else out->exif.clear();
}

}  // namespace

void ReadMetadata(png_structp read, png_infop info, PngMetadata* out) {
  out->offsetX = png_get_x_offset_pixels(read, info);
  out->offsetY = png_get_y_offset_pixels(read, info);
  out->pixelsPerMeterX = png_get_x_pixels_per_meter(read, info);
  out->pixelsPerMeterY = png_get_y_pixels_per_meter(read, info);

  png_color_16p background = nullptr;
  out->hasBackground = png_get_bKGD(read, info, &background) != 0 && background != nullptr;
  if (out->hasBackground) out->background = *background;

  png_colorp palette = nullptr;
  int paletteCount = 0;
  out->hasPalette = png_get_PLTE(read, info, &palette, &paletteCount) != 0 && palette != nullptr;
  out->palette.clear();
  if (out->hasPalette) out->palette.assign(palette, palette + paletteCount);

  out->hasGamma = png_get_gAMA(read, info, &out->gamma) != 0;

  png_charp iccName = nullptr;
  int iccCompression = 0;
  png_bytep icc = nullptr;
  png_uint_32 iccLength = 0;
  out->hasIcc = png_get_iCCP(read, info, &iccName, &iccCompression, &icc, &iccLength) != 0 &&
                icc != nullptr;
  out->iccName.clear();
  out->iccProfile.clear();
  if (out->hasIcc) {
    if (iccName != nullptr) out->iccName = iccName;
    out->iccProfile.assign(icc, icc + iccLength);
  }

  int intent = 0;
  // 0 is a valid rendering intent, so absence needs a value outside 0 to 3.
  out->srgbIntent = png_get_sRGB(read, info, &intent) != 0 ? intent : -1;

  // From the stored integers (times 100000), so that 31270 reads as 0.3127.
  png_fixed_point f[8] = {};
  out->hasChromaticities =
      png_get_cHRM_fixed(read, info, &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6], &f[7]) != 0;
  // Runs without the chunk too: f is then all zeros, which replace any earlier values.
  for (int i = 0; i < 8; ++i) out->chromaticities[i] = f[i] / 100000.0;

  png_color_8p sbit = nullptr;
  out->hasSignificantBits = png_get_sBIT(read, info, &sbit) != 0 && sbit != nullptr;
  if (out->hasSignificantBits) out->significantBits = *sbit;

  png_bytep alphas = nullptr;
  int alphaCount = 0;
  png_color_16p key = nullptr;
  // libpng cancels a tRNS chunk that came before PLTE (it sets the count to
  // 0 and keeps the chunk's flag) and then applies none: it is reported only
  // when libpng uses it.
  out->hasTransparency = png_get_tRNS(read, info, &alphas, &alphaCount, &key) != 0 && alphaCount > 0;
  out->paletteAlphas.clear();
  if (out->hasTransparency) {
    // The colour type decides which form of tRNS applies. A palette image has one alpha per
    // leading entry, possibly fewer than the palette: 2 alphas for 4 colours give a vector of 2,
    // and PNG treats the other entries as opaque.
    if (png_get_color_type(read, info) == PNG_COLOR_TYPE_PALETTE) {
      if (alphas != nullptr) out->paletteAlphas.assign(alphas, alphas + alphaCount);
    } else if (key != nullptr) {
      out->transparentColor = *key;
    }
  }

  ReadText(read, info, out);
  ReadTime(read, info, out);
  ReadExif(read, info, out);
}

void ReadTrailingMetadata(png_structp read, png_infop info, PngMetadata* out) {
  ReadText(read, info, out);
  ReadTime(read, info, out);
  ReadExif(read, info, out);
}

}  // namespace pixmill
