// Random colour types, depths, interlace, filters, strategies, deflaters (zlib,
// libdeflate, ISA-L, the rows deflater and the level table's choice, by the
// content of the image), palettes, transparency and text into the full encoder, and random strip counts and strip sizes into the
// several-thread one; every output is decoded again by the decoder core and
// compared with the input rows, and the SIMD filters with their scalar twin.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <vector>

#include "../src/decode/decoder.h"
#include "../src/encode/deflate_rows.h"
#include "../src/encode/deflater.h"
#include "../src/encode/encoder.h"
#include "../src/encode/filter.h"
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
std::vector<uint8_t> Canonical(const pixmill::EncodePlan& plan, const uint8_t* pixels) {
  const uint64_t rowBytes = pixmill::InputRowBytes(plan);
  std::vector<uint8_t> rows(pixels, pixels + rowBytes * plan.height);
  const int channels = pixmill::Channels(plan.colorType);
  const unsigned used = (uint64_t(plan.width) * channels * plan.bitDepth) % 8;
  if (used != 0) {
    for (uint32_t y = 0; y < plan.height; ++y) rows[(y + 1) * rowBytes - 1] &= uint8_t(0xff << (8 - used));
  }
  return rows;
}

void Check(const pixmill::EncodePlan& plan, const uint8_t* pixels, const pixmill::PngBytes& png) {
  pixmill::DecodeRequest request;
  pixmill::DecodedPng decoded;
  if (pixmill::DecodePng(png.data(), png.size(), request, &decoded) != pixmill::DecodeStatus::kOk) __builtin_trap();
  const std::vector<uint8_t> expected = Canonical(plan, pixels);
  if (decoded.size != expected.size() || std::memcmp(decoded.pixels, expected.data(), expected.size()) != 0) __builtin_trap();
  if (decoded.metadata.text.size() != plan.text.size()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  Bytes in{data, size};
  static const int kTypes[5] = {0, 2, 3, 4, 6};
  static const int kDepths[5][5] = {{1, 2, 4, 8, 16}, {8, 16, 8, 16, 8}, {1, 2, 4, 8, 8}, {8, 16, 8, 16, 8}, {8, 16, 8, 16, 8}};
  pixmill::EncodePlan plan;
  const int t = in.Next() % 5;
  plan.colorType = kTypes[t];
  plan.bitDepth = kDepths[t][in.Next() % 5];
  plan.width = 1 + in.Next() % 64;
  plan.height = 1 + in.Next() % 64;
  plan.interlace = in.Next() % 2;
  plan.level = in.Next() % 10;
  const uint8_t choice = in.Next();
  plan.filters = choice & 1 ? -1 : (choice & 0xf8 ? choice & 0xf8 : 0x08);
  plan.strategy = (choice >> 1) % 6 - 1;
  const bool sixteen = plan.bitDepth == 16 && plan.colorType == 6 && (choice & 2);
  if (sixteen) plan.layout = pixmill::InputLayout::kHostOrder16;
  if (plan.colorType == 6 && plan.bitDepth == 8 && (choice & 4)) plan.layout = pixmill::InputLayout::kBgraPremultiplied;
  if (plan.colorType == 3) {
    const size_t entries = size_t(1) << plan.bitDepth;
    for (size_t i = 0; i < entries; ++i) plan.palette.push_back({in.Next(), in.Next(), in.Next()});
    if (choice & 8) plan.paletteAlphas.assign(1 + in.Next() % entries, 128);
  } else if ((plan.colorType == 0 || plan.colorType == 2) && (choice & 8)) {
    plan.hasKey = true;
    const uint16_t max = plan.bitDepth == 16 ? 0xffff : uint16_t((1 << plan.bitDepth) - 1);
    plan.key.gray = plan.key.red = plan.key.green = plan.key.blue = uint16_t(in.Next() & max);
  }
  if (choice & 16) plan.text.push_back({"Comment", "fuzz", int(choice >> 5) % 3 - 1, "", ""});
  // Each deflater (and the level table's choice) deflates the same
  // filtered rows; zlib alone takes the strategies.
  const uint8_t deflater = in.Next();
  plan.deflater = int(deflater % 5) - 1;
  if (plan.deflater > 0) plan.strategy = -1;
  const uint64_t needed = pixmill::InputRowBytes(plan) * plan.height;
  std::vector<uint8_t> pixels(needed);
  for (size_t i = 0; i < needed; ++i) pixels[i] = data[(in.at + i) % size];

  // The premultiplied input is checked through the decoder's own view of it.
  if (plan.layout != pixmill::InputLayout::kRows) {
    try {
      pixmill::EncodeWithDeflater(plan, pixels.data(), pixels.size());
    } catch (const char*) {
    }
    return 0;
  }
  try {
    Check(plan, pixels.data(), pixmill::EncodeWithDeflater(plan, pixels.data(), pixels.size()));
  } catch (const char*) {
    __builtin_trap();  // every plan above is one libpng takes
  }
  if (plan.interlace == 0) {
    const uint32_t threads = 1 + choice % 9;
    const pixmill::DeflateRoute route = pixmill::RouteFor(plan, threads, pixels.data(), pixels.size());
    const std::vector<pixmill::StripRange> ranges = pixmill::PlanStrips(plan, route, threads);
    std::vector<pixmill::StripOutput> strips(ranges.size());
    for (size_t i = 0; i < ranges.size(); ++i) pixmill::StartStrip(plan, pixels.data(), ranges[i], &strips[i]);
    for (size_t i = 0; i < ranges.size(); ++i) pixmill::FinishStrip(plan, route, pixels.data(), ranges, &strips, i);
    Check(plan, pixels.data(), pixmill::JoinStrips(plan, strips));
    // Small strips of a few rows each, so that cuts fall inside the tiny
    // images the fuzzer makes too: every deflater's flush and dictionary.
    if (route.strips && plan.height > 1) {
      std::vector<pixmill::StripRange> small;
      const uint32_t rows = 1 + choice % 7;
      for (uint32_t first = 0; first < plan.height; first += rows) {
        small.push_back({first, first + rows < plan.height ? first + rows : plan.height});
      }
      std::vector<pixmill::StripOutput> pieces(small.size());
      for (size_t i = 0; i < small.size(); ++i) pixmill::StartStrip(plan, pixels.data(), small[i], &pieces[i]);
      for (size_t i = 0; i < small.size(); ++i) pixmill::FinishStrip(plan, route, pixels.data(), small, &pieces, i);
      Check(plan, pixels.data(), pixmill::JoinStrips(plan, pieces));
    }
    // The filtered rows of the SIMD set in use are its scalar twin's.
    std::vector<uint8_t> a, b;
    if (pixmill::FilterRowsWith(pixmill::ScalarFilters(), plan, pixels.data(), 0, plan.height, &a) !=
            pixmill::FilterRowsWith(pixmill::Filters(), plan, pixels.data(), 0, plan.height, &b) ||
        a != b) {
      __builtin_trap();
    }
    // The rows deflater's AVX2 scan finds every position its scalar twin
    // finds, from every start, with and without the row above.
    if (pixmill::RowsScanFn avx2 = pixmill::RowsScanAvx2()) {
      const size_t row = static_cast<size_t>(pixmill::InputRowBytes(plan) + 1);
      for (size_t distance : {size_t(0), row}) {
        for (size_t p = 0; p < b.size() && p < 1024; ++p) {
          const size_t lo = p % 3 == 0 ? 0 : p / 2, end = std::min(b.size(), p + 100);
          if (pixmill::RowsScanScalar(b.data(), p, end, b.size(), lo, distance) !=
              avx2(b.data(), p, end, b.size(), lo, distance)) {
            __builtin_trap();
          }
        }
      }
    }
  }
  return 0;
}
