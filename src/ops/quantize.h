// Palette quantisation: 8-bit RGB or RGBA pixels to at most `colors`
// palette entries with alpha, as packed palette rows. Plain C++ over bytes,
// no script types; runs on any thread. The method is described in
// quantize.cc.
#ifndef PIXMILL_OPS_QUANTIZE_H_
#define PIXMILL_OPS_QUANTIZE_H_

#include <cstdint>
#include <vector>

namespace pixmill {

struct QuantizedImage {
  std::vector<uint8_t> palette;  // 4 bytes an entry: red, green, blue, alpha
  uint32_t bitDepth = 8;         // 1, 2, 4 or 8: the least that holds every index
  uint64_t rowBytes = 0;
  std::vector<uint8_t> rows;     // height rows of rowBytes, indices packed most significant bits first
  bool exact = false;            // every pixel kept its colour (the image had few enough)
};

// Quantises `width` x `height` pixels of `channels` (3 or 4) bytes at
// `pixels` to at most `colors` (2 to 256) entries, with error diffusion of
// strength `dither` (0 to 1). Entries with alpha below 255 come first, so
// the alphas that need writing are a prefix. Every fully transparent pixel
// becomes one entry (0, 0, 0, 0). Returns false when no memory was found.
bool Quantize(const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t channels,
              uint32_t colors, float dither, QuantizedImage* out);

// The layout of the samples QuantizeSamples reads.
enum class QuantizeSamplesLayout : uint32_t {
  k8 = 0,             // bytes
  k16BigEndian = 1,   // 16-bit, most significant byte first (as PNG stores them)
  k16HostOrder = 2,   // 16-bit in the machine's byte order
};

// Quantize over 8- or 16-bit samples: 16-bit ones are first rounded to the
// nearest 8-bit value (v / 257) in a block of its own. Returns false when no
// memory was found.
bool QuantizeSamples(const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t channels,
                     QuantizeSamplesLayout layout, uint32_t colors, float dither, QuantizedImage* out);

}  // namespace pixmill

#endif  // PIXMILL_OPS_QUANTIZE_H_
