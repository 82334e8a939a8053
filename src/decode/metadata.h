// What a PNG says about its image besides the pixels: the header, the
// fifteen properties of the raw decoder, and the metadata chunks (text, ICC
// profile, sRGB, cHRM, sBIT, tRNS, eXIf). Plain C++, no script types.
#ifndef PIXMILL_DECODE_METADATA_H_
#define PIXMILL_DECODE_METADATA_H_

#include <png.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pixmill {

// How rows are laid out: the file's own layout, or a converted one.
struct RowLayout {
  uint32_t width = 0;
  uint32_t height = 0;
  int bitDepth = 0;
  int colorType = 0;  // the PNG code: 0, 2, 3, 4 or 6
  int channels = 0;
  uint64_t rowBytes = 0;
  int interlace = 0;  // 0 none, 1 Adam7
};

// One tEXt, zTXt or iTXt chunk. Keyword and, for tEXt and zTXt, the text
// are Latin-1 bytes; iTXt's text and translated keyword are UTF-8 bytes, as
// the file holds them (not checked).
struct TextEntry {
  std::string keyword;
  std::string text;
  int compression = -1;  // libpng's: -1 tEXt, 0 zTXt, 1 iTXt, 2 compressed iTXt
  std::string language;
  std::string translatedKeyword;
  bool international() const { return compression >= 1; }
};

struct PngMetadata {
  // The fifteen properties' sources, with the raw decoder's conventions:
  // offsets in pixels and densities per metre, else 0.
  int32_t offsetX = 0, offsetY = 0;
  uint32_t pixelsPerMeterX = 0, pixelsPerMeterY = 0;
  bool hasTime = false;
  png_time time{};
  bool hasBackground = false;
  png_color_16 background{};
  std::vector<png_color> palette;
  bool hasPalette = false;
  bool hasGamma = false;
  double gamma = 0;

  std::vector<TextEntry> text;  // in file order
  bool hasIcc = false;
  std::string iccName;
  std::vector<uint8_t> iccProfile;  // decompressed
  int srgbIntent = -1;               // -1 when there is no sRGB chunk
  bool hasChromaticities = false;
  double chromaticities[8] = {};  // white x, y, red x, y, green x, y, blue x, y
  bool hasSignificantBits = false;
  png_color_8 significantBits{};
  bool hasTransparency = false;
  std::vector<uint8_t> paletteAlphas;  // tRNS of a palette image
  png_color_16 transparentColor{};     // tRNS of a gray or RGB image
  bool hasExif = false;
  std::vector<uint8_t> exif;
};

// The script names of a colour type code ("gray-scale", "rgb", "palette",
// "gray-scale-alpha", "rgba", else "unknown") and of an interlace method
// ("none", "adam7", else "unknown").
const char* ColorTypeName(int colorType);
const char* InterlaceName(int interlace);

// Reads the file's layout from libpng's info structure after png_read_info
// (before any transform has been applied to it).
RowLayout ReadLayout(png_structp read, png_infop info);

// Copies every chunk value that libpng holds in `info` into `out`, replacing
// what `out` held. Calls only libpng's png_get_* functions, which cannot long
// jump; may throw std::bad_alloc.
void ReadMetadata(png_structp read, png_infop info, PngMetadata* out);

// Copies again what may also stand after the image data: text, tIME, eXIf.
void ReadTrailingMetadata(png_structp read, png_infop info, PngMetadata* out);

}  // namespace pixmill

#endif  // PIXMILL_DECODE_METADATA_H_
