#include "fast_decode.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "../../common/result_blocks.h"
#include "../../common/sizes.h"
#include "idat.h"
#include "inflate.h"
#include "unfilter.h"

namespace pixmill {
namespace fast {
namespace {

// Blocks go back to the result pool, which reuses the large ones.
struct FreeDeleter {
  void operator()(void* p) const { GiveResultBlock(p); }
};
using Block = std::unique_ptr<uint8_t, FreeDeleter>;

struct TablesDeleter {
  void operator()(InflateTables* t) const { FreeInflateTables(t); }
};

// The Adam7 passes: first column and row, and the steps between them.
constexpr uint32_t kX0[7] = {0, 4, 0, 2, 0, 1, 0};
constexpr uint32_t kY0[7] = {0, 0, 4, 0, 2, 0, 1};
constexpr uint32_t kDx[7] = {8, 8, 4, 4, 2, 2, 1};
constexpr uint32_t kDy[7] = {8, 8, 8, 4, 4, 2, 2};

uint32_t PassSize(uint32_t size, uint32_t start, uint32_t step) {
  return size > start ? (size - start + step - 1) / step : 0;
}

// libpng's png_set_scale_16: the nearest 8-bit value to v * 255 / 65535.
inline uint8_t Scale16(uint8_t high, uint8_t low) {
  int32_t v = high;
  v += ((static_cast<int32_t>(low) - v + 128) * 65535) >> 24;
  return static_cast<uint8_t>(v);
}

// How one row of source pixels becomes one row of output pixels.
class RowConverter {
 public:
  RowConverter(const RowLayout& source, const PngMetadata& m, OutputFormat format)
      : type_(source.colorType), channels_(source.channels), sixteen_(source.bitDepth == 16), format_(format) {
    if (type_ == 3) {
      paletteSize_ = m.palette.size();
      // libpng keeps a 256-entry palette, zero past the file's entries, and
      // alpha 255 past tRNS's.
      for (size_t i = 0; i < 256; ++i) {
        uint8_t* e = lut_[i];
        if (i < m.palette.size()) {
          e[0] = m.palette[i].red;
          e[1] = m.palette[i].green;
          e[2] = m.palette[i].blue;
        } else {
          e[0] = e[1] = e[2] = 0;
        }
        e[3] = i < m.paletteAlphas.size() ? m.paletteAlphas[i] : 255;
      }
    } else if (m.hasTransparency && (type_ == 0 || type_ == 2)) {
      keyed_ = true;
      // libpng compares 8-bit samples with the key's low byte.
      const png_color_16& k = m.transparentColor;
      const uint16_t mask = sixteen_ ? 0xffff : 0xff;
      key_[0] = type_ == 0 ? (k.gray & mask) : (k.red & mask);
      key_[1] = k.green & mask;
      key_[2] = k.blue & mask;
    }
  }

  size_t OutputPixelBytes() const {
    switch (format_) {
      case OutputFormat::kRgb8: return 3;
      case OutputFormat::kRgba16: return 8;
      default: return 4;
    }
  }

  // Converts `count` pixels; false for a palette index past the palette
  // (libpng warns of it, so that file is libpng's).
  bool Convert(const uint8_t* src, uint8_t* dst, size_t count) const {
    if (type_ == 3) {
      for (size_t i = 0; i < count; ++i) {
        if (src[i] >= paletteSize_) return false;
      }
    }
    if (!sixteen_ && !keyed_ && Fast8(src, dst, count)) return true;
    if (!sixteen_ && keyed_ && Keyed8(src, dst, count)) return true;
    for (size_t i = 0; i < count; ++i) Pixel(src, dst, i);
    return true;
  }

 private:
  // The common 8-bit cases without a key colour.
  bool Fast8(const uint8_t* src, uint8_t* dst, size_t count) const {
    if (format_ == OutputFormat::kRgba8) {
      switch (type_) {
        case 6: std::memcpy(dst, src, count * 4); return true;
        case 2:
          for (size_t i = 0; i < count; ++i, src += 3, dst += 4) {
            dst[0] = src[0]; dst[1] = src[1]; dst[2] = src[2]; dst[3] = 255;
          }
          return true;
        case 3:
          for (size_t i = 0; i < count; ++i, dst += 4) std::memcpy(dst, lut_[src[i]], 4);
          return true;
        case 0:
          for (size_t i = 0; i < count; ++i, dst += 4) {
            dst[0] = dst[1] = dst[2] = src[i]; dst[3] = 255;
          }
          return true;
        default: return false;
      }
    }
    if (format_ == OutputFormat::kRgb8) {
      switch (type_) {
        case 2: std::memcpy(dst, src, count * 3); return true;
        case 6:
          for (size_t i = 0; i < count; ++i, src += 4, dst += 3) {
            dst[0] = src[0]; dst[1] = src[1]; dst[2] = src[2];
          }
          return true;
        case 3:
          for (size_t i = 0; i < count; ++i, dst += 3) std::memcpy(dst, lut_[src[i]], 3);
          return true;
        default: return false;
      }
    }
    return false;
  }

  // 8-bit gray or RGB with a tRNS key colour to RGBA: the samples, and
  // alpha 0 where they equal the key.
  bool Keyed8(const uint8_t* src, uint8_t* dst, size_t count) const {
    if (format_ != OutputFormat::kRgba8) return false;
    if (type_ == 2) {
      const uint8_t k0 = uint8_t(key_[0]), k1 = uint8_t(key_[1]), k2 = uint8_t(key_[2]);
      for (size_t i = 0; i < count; ++i, src += 3, dst += 4) {
        dst[0] = src[0]; dst[1] = src[1]; dst[2] = src[2];
        dst[3] = (src[0] == k0 && src[1] == k1 && src[2] == k2) ? 0 : 255;
      }
      return true;
    }
    if (type_ == 0) {
      const uint8_t k = uint8_t(key_[0]);
      for (size_t i = 0; i < count; ++i, dst += 4) {
        dst[0] = dst[1] = dst[2] = src[i];
        dst[3] = src[i] == k ? 0 : 255;
      }
      return true;
    }
    return false;
  }

  // One pixel, any case: the samples at the source depth, the key colour
  // turned into alpha at that depth, then scaled to the output depth.
  void Pixel(const uint8_t* src, uint8_t* dst, size_t i) const {
    uint8_t hi[4], lo[4];  // high and low byte of R, G, B, A at 16 bits
    const unsigned channels = channels_;
    if (type_ == 3) {
      const uint8_t* e = lut_[src[i]];
      for (int c = 0; c < 4; ++c) hi[c] = lo[c] = e[c];
      Emit(hi, lo, false, dst + i * OutputPixelBytes());
      return;
    }
    uint16_t s[4] = {0, 0, 0, 0};
    const uint8_t* p = src + i * channels * (sixteen_ ? 2 : 1);
    for (unsigned c = 0; c < channels; ++c) {
      s[c] = sixteen_ ? static_cast<uint16_t>((p[2 * c] << 8) | p[2 * c + 1]) : p[c];
    }
    uint16_t rgba[4];
    const uint16_t max = sixteen_ ? 0xffff : 0xff;
    if (type_ == 0 || type_ == 4) {
      rgba[0] = rgba[1] = rgba[2] = s[0];
      rgba[3] = type_ == 4 ? s[1] : (keyed_ && s[0] == key_[0]) ? 0 : max;
    } else {
      rgba[0] = s[0]; rgba[1] = s[1]; rgba[2] = s[2];
      rgba[3] = type_ == 6 ? s[3]
                : (keyed_ && s[0] == key_[0] && s[1] == key_[1] && s[2] == key_[2]) ? 0 : max;
    }
    for (int c = 0; c < 4; ++c) {
      hi[c] = sixteen_ ? static_cast<uint8_t>(rgba[c] >> 8) : static_cast<uint8_t>(rgba[c]);
      lo[c] = sixteen_ ? static_cast<uint8_t>(rgba[c]) : static_cast<uint8_t>(rgba[c]);
    }
    Emit(hi, lo, sixteen_, dst + i * OutputPixelBytes());
  }

  // Writes R, G, B, A given as high and low bytes (for 8-bit samples both
  // are the sample, which is v * 257 at 16 bits).
  void Emit(const uint8_t* hi, const uint8_t* lo, bool sixteen, uint8_t* out) const {
    uint8_t v8[4];
    for (int c = 0; c < 4; ++c) v8[c] = sixteen ? Scale16(hi[c], lo[c]) : hi[c];
    switch (format_) {
      case OutputFormat::kRgba8:
        std::memcpy(out, v8, 4);
        break;
      case OutputFormat::kRgb8:
        std::memcpy(out, v8, 3);
        break;
      case OutputFormat::kBgraPremultiplied:
        out[0] = v8[2]; out[1] = v8[1]; out[2] = v8[0]; out[3] = v8[3];
        break;
      case OutputFormat::kRgba16:
        for (int c = 0; c < 4; ++c) {
          const uint16_t v = static_cast<uint16_t>((hi[c] << 8) | lo[c]);
          std::memcpy(out + 2 * c, &v, 2);
        }
        break;
      case OutputFormat::kRaw:
        break;
    }
  }

  int type_;
  unsigned channels_;  // samples a source pixel holds
  bool sixteen_;
  OutputFormat format_;
  size_t paletteSize_ = 0;
  uint8_t lut_[256][4] = {};
  bool keyed_ = false;
  uint16_t key_[3] = {0, 0, 0};
};

// The size of the inflated image data: a filter byte and the pixels of each
// row, pass by pass for Adam7. False when it does not fit in 64 bits.
bool FilteredSize(const RowLayout& s, unsigned bpp, uint64_t* out) {
  uint64_t total = 0;
  const int passes = s.interlace == 1 ? 7 : 1;
  for (int p = 0; p < passes; ++p) {
    const uint32_t w = passes == 1 ? s.width : PassSize(s.width, kX0[p], kDx[p]);
    const uint32_t h = passes == 1 ? s.height : PassSize(s.height, kY0[p], kDy[p]);
    if (w == 0 || h == 0) continue;
    uint64_t row, rows;
    if (!MulSize(w, bpp, &row) || !MulSize(row + 1, h, &rows)) return false;
    total += rows;
  }
  *out = total;
  return true;
}

// The zlib header checks libpng's inflate makes that InflateZlib leaves to
// its caller: a declared window below 32 KiB is only taken where no distance
// can reach past it (the whole output fits in the window).
bool HeaderAcceptable(const uint8_t* stream, size_t size, uint64_t output) {
  if (size < 2) return false;
  const unsigned cmf = stream[0], flg = stream[1];
  if ((cmf & 0x0f) != 8 || (cmf >> 4) > 7 || (flg & 0x20) != 0) return false;
  const uint64_t window = uint64_t(1) << ((cmf >> 4) + 8);
  return window >= 32768 || output <= window;
}

}  // namespace

bool Takes(const RowLayout& source) {
  return (source.bitDepth == 8 || source.bitDepth == 16) && source.interlace <= 1 &&
         source.width > 0 && source.height > 0;
}

uint8_t* DecodeImageData(const uint8_t* bytes, size_t length, size_t firstIdat,
                         const RowLayout& source, const PngMetadata& metadata,
                         OutputFormat format, const RowLayout& output, size_t* idatEnd) {
  if (!Takes(source)) return nullptr;
  IdatRun run;
  if (!CollectIdat(bytes, length, firstIdat, &run) || run.parts.empty()) return nullptr;
  const unsigned bpp = source.channels * source.bitDepth / 8;
  uint64_t filtered, outSize;
  if (!FilteredSize(source, bpp, &filtered) || filtered > SIZE_MAX - kSlack ||
      !MulSize(output.rowBytes, output.height, &outSize)) {
    return nullptr;
  }

  // The compressed stream: the one payload in place, or the payloads joined.
  Block joined;
  const uint8_t* stream = bytes + run.parts[0].first;
  if (run.parts.size() > 1) {
    if (run.total > SIZE_MAX) return nullptr;
    joined.reset(TakeResultBlock(run.total));
    if (!joined) return nullptr;
    size_t at = 0;
    for (const auto& part : run.parts) {
      std::memcpy(joined.get() + at, bytes + part.first, part.second);
      at += part.second;
    }
    stream = joined.get();
  }
  if (!HeaderAcceptable(stream, run.total, filtered)) return nullptr;

  std::unique_ptr<InflateTables, TablesDeleter> tables(NewInflateTables());
  if (!tables) return nullptr;
  // kSlack bytes after the rows, for the unfilter routines' wide reads.
  Block data(TakeResultBlock(filtered + kSlack));
  if (!data) return nullptr;
  std::memset(data.get() + filtered, 0, kSlack);
  if (!InflateZlib(tables.get(), stream, run.total, data.get(), filtered)) return nullptr;
  joined.reset();

  const UnfilterSet& unfilters = Unfilters();
  // In the raw path below, a row's wide reads run into the next row's bytes
  // or the slack; in the others, into the next scanline's filter byte.
  const uint64_t rowBytes = uint64_t(source.width) * bpp;

  // Raw rows of a plain image: unfiltered in place and moved down over the
  // filter bytes, in the inflated block itself.
  if (format == OutputFormat::kRaw && source.interlace == 0) {
    uint8_t* base = data.get();
    for (uint64_t r = 0; r < source.height;) {
      uint8_t* row = base + r * rowBytes;
      const uint8_t filter = base[r * (rowBytes + 1)];
      const uint8_t* prev = r == 0 ? nullptr : row - rowBytes;
      // The next row's filter byte, read before its row moves over it.
      if (r + 1 < source.height && PairsRows(unfilters, filter, base[(r + 1) * (rowBytes + 1)], prev)) {
        std::memmove(row, base + r * (rowBytes + 1) + 1, rowBytes);
        std::memmove(row + rowBytes, base + (r + 1) * (rowBytes + 1) + 1, rowBytes);
        UnfilterPair(unfilters, filter, row, row + rowBytes, prev, rowBytes, bpp);
        r += 2;
        continue;
      }
      std::memmove(row, base + r * (rowBytes + 1) + 1, rowBytes);
      if (!UnfilterRow(unfilters, filter, row, prev, rowBytes, bpp)) return nullptr;
      ++r;
    }
    if (source.colorType == 3) {
      for (uint64_t i = 0; i < outSize; ++i) {
        if (base[i] >= metadata.palette.size()) return nullptr;
      }
    }
    // The block keeps its filter bytes' length and slack past the rows
    // (height + kSlack bytes), so that the result pool can give it out
    // again for the next image of this size.
    *idatEnd = run.end;
    return data.release();
  }

  Block out(TakeResultBlock(outSize > 0 ? outSize : 1));
  if (!out) return nullptr;
  const RowConverter converter(source, metadata, format);
  const size_t opb = format == OutputFormat::kRaw ? bpp : converter.OutputPixelBytes();
  // One pass row converted before it is spread over the image.
  Block passRow;
  if (source.interlace == 1) {
    passRow.reset(static_cast<uint8_t*>(std::malloc(uint64_t(source.width) * opb)));
    if (!passRow) return nullptr;
  }

  uint8_t* in = data.get();
  const int passes = source.interlace == 1 ? 7 : 1;
  for (int p = 0; p < passes; ++p) {
    const uint32_t w = passes == 1 ? source.width : PassSize(source.width, kX0[p], kDx[p]);
    const uint32_t h = passes == 1 ? source.height : PassSize(source.height, kY0[p], kDy[p]);
    if (w == 0 || h == 0) continue;
    const uint64_t n = uint64_t(w) * bpp;
    const uint8_t* prev = nullptr;
    for (uint32_t r = 0; r < h;) {
      // One row, or two of one filter type together; then each made output.
      uint32_t count = 1;
      if (r + 1 < h && PairsRows(unfilters, in[0], in[n + 1], prev)) {
        UnfilterPair(unfilters, in[0], in + 1, in + n + 2, prev, n, bpp);
        count = 2;
      } else if (!UnfilterRow(unfilters, in[0], in + 1, prev, n, bpp)) {
        return nullptr;
      }
      for (uint32_t k = 0; k < count; ++k, ++r) {
        uint8_t* row = in + 1;
        prev = row;
        in += n + 1;
        if (passes == 1) {
          uint8_t* dst = out.get() + uint64_t(r) * output.rowBytes;
          if (format == OutputFormat::kRaw) {
            std::memcpy(dst, row, n);
          } else if (!converter.Convert(row, dst, w)) {
            return nullptr;
          }
          continue;
        }
        const uint8_t* pixels = row;
        if (format != OutputFormat::kRaw) {
          if (!converter.Convert(row, passRow.get(), w)) return nullptr;
          pixels = passRow.get();
        } else if (source.colorType == 3) {
          for (uint64_t i = 0; i < n; ++i) {
            if (row[i] >= metadata.palette.size()) return nullptr;
          }
        }
        const uint64_t y = kY0[p] + uint64_t(r) * kDy[p];
        uint8_t* line = out.get() + y * output.rowBytes;
        for (uint32_t x = 0; x < w; ++x) {
          std::memcpy(line + (kX0[p] + uint64_t(x) * kDx[p]) * opb, pixels + uint64_t(x) * opb, opb);
        }
      }
    }
  }
  if (format == OutputFormat::kBgraPremultiplied) {
    PremultiplyRows(out.get(), uint64_t(source.width) * source.height);
  }
  *idatEnd = run.end;
  return out.release();
}

}  // namespace fast
}  // namespace pixmill
