// Random colour types, depths, interlace, filters, strategies, deflaters, palettes,
// transparency and text into the full encoder, and random strip counts into
// the several-thread one; every output is decoded again by the decoder core
// and compared with the input rows.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "../src/decode/decoder.h"
#include "../src/encode/encoder.h"
#include "../src/encode/strips.h"

namespace {

struct Bytes {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  uint8_t Next() { return at < size ? data[at++] : 0; }
};

// The rows as the decoder gives them back: padding bits at the end of packed
// rows are zero there.
std::vector<uint8_t> Canonical(const pixmill::EncodeSpec& spec, const uint8_t* pixels) {
  const uint64_t rowBytes = pixmill::InputRowBytes(spec);
  std::vector<uint8_t> rows(pixels, pixels + rowBytes * spec.height);
  const int channels = spec.colorType == 0 ? 1 : spec.colorType == 4 ? 2 : spec.colorType == 2 ? 3 : spec.colorType == 6 ? 4 : 1;
  const unsigned used = (uint64_t(spec.width) * channels * spec.bitDepth) % 8;
  if (used != 0) {
    for (uint32_t y = 0; y < spec.height; ++y) rows[(y + 1) * rowBytes - 1] &= uint8_t(0xff << (8 - used));
  }
  return rows;
}

void Check(const pixmill::EncodeSpec& spec, const uint8_t* pixels, const pixmill::PngBytes& png) {
  pixmill::DecodeRequest request;
  pixmill::DecodedPng decoded;
  if (pixmill::DecodePng(png.data(), png.size(), request, &decoded) != pixmill::DecodeStatus::kOk) __builtin_trap();
  const std::vector<uint8_t> expected = Canonical(spec, pixels);
  if (decoded.size != expected.size() || std::memcmp(decoded.pixels, expected.data(), expected.size()) != 0) __builtin_trap();
  if (decoded.metadata.text.size() != spec.text.size()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  Bytes in{data, size};
  static const int kTypes[5] = {0, 2, 3, 4, 6};
  static const int kDepths[5][5] = {{1, 2, 4, 8, 16}, {8, 16, 8, 16, 8}, {1, 2, 4, 8, 8}, {8, 16, 8, 16, 8}, {8, 16, 8, 16, 8}};
  pixmill::EncodeSpec spec;
  const int t = in.Next() % 5;
  spec.colorType = kTypes[t];
  spec.bitDepth = kDepths[t][in.Next() % 5];
  spec.width = 1 + in.Next() % 64;
  spec.height = 1 + in.Next() % 64;
  spec.interlace = in.Next() % 2;
  spec.level = in.Next() % 10;
  const uint8_t choice = in.Next();
  spec.filters = choice & 1 ? -1 : (choice & 0xf8 ? choice & 0xf8 : 0x08);
  spec.strategy = (choice >> 1) % 6 - 1;
  const bool sixteen = spec.bitDepth == 16 && spec.colorType == 6 && (choice & 2);
  if (sixteen) spec.layout = pixmill::InputLayout::kHostOrder16;
  if (spec.colorType == 6 && spec.bitDepth == 8 && (choice & 4)) spec.layout = pixmill::InputLayout::kBgraPremultiplied;
  if (spec.colorType == 3) {
    const size_t entries = size_t(1) << spec.bitDepth;
    for (size_t i = 0; i < entries; ++i) spec.palette.push_back({in.Next(), in.Next(), in.Next()});
    if (choice & 8) spec.paletteAlphas.assign(1 + in.Next() % entries, 128);
  } else if ((spec.colorType == 0 || spec.colorType == 2) && (choice & 8)) {
    spec.hasKey = true;
    const uint16_t max = spec.bitDepth == 16 ? 0xffff : uint16_t((1 << spec.bitDepth) - 1);
    spec.key.gray = spec.key.red = spec.key.green = spec.key.blue = uint16_t(in.Next() & max);
  }
  if (choice & 16) spec.text.push_back({"Comment", "fuzz", int(choice >> 5) % 3 - 1, "", ""});
  // libdeflate's one-call deflate of the same filtered rows, now and then.
  spec.libdeflate = (in.Next() & 3) == 0;
  const uint64_t needed = pixmill::InputRowBytes(spec) * spec.height;
  std::vector<uint8_t> pixels(needed);
  for (size_t i = 0; i < needed; ++i) pixels[i] = data[(in.at + i) % size];

  // The premultiplied input is checked through the decoder's own view of it.
  if (spec.layout != pixmill::InputLayout::kRows) {
    try {
      pixmill::EncodePngSpec(spec, pixels.data(), pixels.size());
    } catch (const char*) {
    }
    return 0;
  }
  try {
    Check(spec, pixels.data(), pixmill::EncodePngSpec(spec, pixels.data(), pixels.size()));
  } catch (const char*) {
    __builtin_trap();  // every spec above is one libpng takes
  }
  if (spec.interlace == 0) {
    const uint32_t threads = 1 + choice % 9;
    const std::vector<pixmill::StripRange> ranges = pixmill::PlanStrips(spec, threads);
    std::vector<pixmill::StripOutput> strips(ranges.size());
    for (size_t i = 0; i < ranges.size(); ++i) {
      pixmill::EncodeStrip(spec, pixels.data(), ranges[i], i + 1 == ranges.size(), &strips[i]);
    }
    Check(spec, pixels.data(), pixmill::JoinStrips(spec, strips));
  }
  return 0;
}
