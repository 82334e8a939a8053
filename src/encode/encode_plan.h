// Everything an encode may be asked for beyond 8-bit RGB or RGBA: every
// colour type and depth, the input layout, interlace, filters, zlib level
// and strategy, and the metadata chunks. Plain C++, no script types; the
// binding fills it from checked options, and each field is checked again by
// the encoder (or by libpng) before anything is written.
#ifndef PIXMILL_ENCODE_ENCODE_PLAN_H_
#define PIXMILL_ENCODE_ENCODE_PLAN_H_

#include <png.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pixmill {

enum class InputLayout : int {
  kRows = 0,                // the PNG's own rows at its depth (16-bit big-endian)
  kHostOrder16 = 1,         // 16-bit samples in host byte order
  kBgraPremultiplied = 2,   // B, G, R, A premultiplied (8-bit RGBA output)
};

struct TextChunk {
  std::string keyword;  // Latin-1 bytes
  std::string text;     // Latin-1 bytes (tEXt, zTXt) or UTF-8 (iTXt)
  int compression = -1; // libpng's: -1 tEXt, 0 zTXt, 1 iTXt, 2 compressed iTXt
  std::string language;
  std::string translatedKeyword;  // UTF-8
};

// A chunk written as given: the caller's own, or one libpng does not know
// (cICP, mDCV, cLLI, acTL, fcTL, fdAT). `where` is 0 before PLTE, 1 between
// PLTE and the image data, 2 after the image data.
struct RawChunk {
  char type[5] = {};
  std::vector<uint8_t> data;
  int where = 0;
};

struct EncodePlan {
  uint32_t width = 0, height = 0;
  int bitDepth = 8;
  int colorType = PNG_COLOR_TYPE_RGB_ALPHA;
  int interlace = PNG_INTERLACE_NONE;
  InputLayout layout = InputLayout::kRows;
  int level = 6;
  int strategy = -1;  // zlib's; -1 leaves libpng's choice
  int filters = -1;   // libpng's PNG_FILTER_* mask; -1 leaves libpng's default
  // Which deflater (DeflaterId in deflater.h): -1 the one the level table
  // gives `level`, 0 zlib (through libpng on one thread), 1 libdeflate,
  // 2 igzip (ISA-L). Whatever the deflater, the filtered rows are libpng's.
  int deflater = 0;

  std::vector<png_color> palette;
  std::vector<uint8_t> paletteAlphas;  // tRNS of a palette image
  bool hasKey = false;
  png_color_16 key{};                  // tRNS of a gray or RGB image
  bool hasGamma = false;
  png_fixed_point gamma = 0;           // times 100000
  bool hasChromaticities = false;
  png_fixed_point chromaticities[8] = {};
  int srgbIntent = -1;
  bool hasIcc = false;
  std::string iccName;
  std::vector<uint8_t> iccProfile;
  bool hasSignificantBits = false;
  png_color_8 significantBits{};
  bool hasBackground = false;
  png_color_16 background{};
  bool hasDensity = false;
  uint32_t pixelsPerMeterX = 0, pixelsPerMeterY = 0;
  bool hasOffset = false;
  int32_t offsetX = 0, offsetY = 0;
  bool hasTime = false;
  png_time time{};
  std::vector<TextChunk> text;
  bool hasExif = false;
  std::vector<uint8_t> exif;
  std::vector<RawChunk> chunks;  // in the order written at each place
};

// Samples a pixel of a PNG colour type code holds (1 for an unknown code).
inline int Channels(int colorType) {
  switch (colorType) {
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    default: return 1;
  }
}

// Bytes in one input row of `plan`, in 64 bits. Every input layout has the
// size of the PNG's own row (host-order 16-bit RGBA and premultiplied BGRA
// are as long as the RGBA they become).
uint64_t InputRowBytes(const EncodePlan& plan);

}  // namespace pixmill

#endif  // PIXMILL_ENCODE_ENCODE_PLAN_H_
