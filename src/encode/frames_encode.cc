/*
 * Turns animation frames into rows ready for encoding, and joins the encoded frames into one APNG.
 * PlanFrames unpacks the frames to 32-bit pixels, picks one layout for them all, since an APNG has
 * a single header and palette, and writes each frame's rows in it. When optimising, it also tries
 * the ways to draw each frame from the one before and keeps the one whose trial encoding is
 * smallest. AssembleApng then takes the separately encoded PNG files and rewraps the image data of
 * the later ones under running sequence numbers. Failures found here are thrown as const char*
 * messages.
 */
#include "frames_encode.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "../common/sizes.h"
#include "strips.h"

namespace pixmill {

const char kFramesTooShort[] = "A frame's pixel buffer is too small for its width and height.";
const char kFrameOutside[] = "A frame's region reaches outside the canvas.";

namespace {

// An RGBA pixel packed as r | g << 8 | b << 16 | a << 24. 0 is transparent
// black, which over blending also uses as "leave the canvas as it is".
using Px = uint32_t;
inline Px Pack(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  return Px(r) | (Px(g) << 8) | (Px(b) << 16) | (Px(a) << 24);
}
inline uint8_t Alpha(Px p) { return uint8_t(p >> 24); }

struct Rect {
  uint32_t x = 0, y = 0, w = 0, h = 0;
};

std::vector<Px> ToPixels(const FrameIn& f, unsigned channels) {
  const uint64_t count = uint64_t(f.width) * f.height;
  uint64_t needed;
  // width x height cannot overflow 64 bits, but times channels it can, so that product is checked
  // before it is held against the buffer's length.
  if (!MulSize(count, channels, &needed) || needed > f.length) throw kFramesTooShort;
  std::vector<Px> px(count);
  const uint8_t* s = f.pixels;
  for (uint64_t i = 0; i < count; ++i, s += channels) {
    px[i] = Pack(s[0], s[1], s[2], channels == 4 ? s[3] : 255);
  }
  return px;
}

// The smallest lossless layout for every pixel of every frame.
FramesLayout ChooseLayout(const std::vector<std::vector<Px>>& frames, bool wantClear) {
  bool opaque = true, gray = true;
  std::unordered_map<Px, int> colours;
  bool many = false;
  Px last = 0;
  bool haveLast = false;
  for (const auto& f : frames) {
    for (Px p : f) {
      // A repeat of the pixel before changes none of the flags and adds nothing to the map, so the
      // hash lookup is skipped for it.
      if (haveLast && p == last) continue;
      last = p;
      haveLast = true;
      opaque = opaque && Alpha(p) == 255;
      const uint8_t r = uint8_t(p), g = uint8_t(p >> 8), b = uint8_t(p >> 16);
      gray = gray && r == g && g == b;
      if (!many && colours.find(p) == colours.end()) {
        if (colours.size() == 256) {
          many = true;
        } else {
          colours.emplace(p, static_cast<int>(colours.size()));
        }
      }
    }
  }
  FramesLayout layout;
  // In order of bytes a pixel: gray and palette take one, gray with alpha two, RGB three, RGBA
  // four. Opaque gray goes before the palette because it needs no PLTE.
  if (gray && opaque) {
    layout.colorType = PNG_COLOR_TYPE_GRAY;
  } else if (!many) {
    layout.colorType = PNG_COLOR_TYPE_PALETTE;
  } else if (gray) {
    layout.colorType = PNG_COLOR_TYPE_GRAY_ALPHA;
  } else {
    layout.colorType = opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA;
  }

  if (layout.colorType == PNG_COLOR_TYPE_PALETTE) {
    // Entries in first-seen order, the translucent ones first so that tRNS
    // stays short; a transparent entry added for blending over when none is
    // there and there is room.
    std::vector<std::pair<int, Px>> order;
    // The map's order is arbitrary, so sorting by the stored first-seen number makes the palette
    // depend on the pixels alone.
    for (const auto& c : colours) order.emplace_back(c.second, c.first);
    std::sort(order.begin(), order.end());
    bool clear = false;
    for (const auto& c : order) clear = clear || Alpha(c.second) == 0;
    // With 255 opaque colours the added entry is the 256th; with 256 there is no room, CanClear is
    // then false and PlanFrames does not try over blending.
    if (wantClear && !clear && order.size() < 256) order.emplace_back(int(order.size()), Px(0));
    // False sorts before true, so entries with alpha below 255 lead, in first-seen order.
    // paletteAlphas lines up with the palette only because of this: tRNS covers the first entries
    // and the rest count as opaque.
    std::stable_sort(order.begin(), order.end(), [](const std::pair<int, Px>& a, const std::pair<int, Px>& b) {
      return (Alpha(a.second) == 255) < (Alpha(b.second) == 255);
    });
    for (const auto& c : order) {
      const Px p = c.second;
      layout.palette.push_back({uint8_t(p), uint8_t(p >> 8), uint8_t(p >> 16)});
      if (Alpha(p) != 255) layout.paletteAlphas.push_back(Alpha(p));
    }
  } else if (wantClear && layout.colorType == PNG_COLOR_TYPE_GRAY) {
    // A gray level no frame uses becomes the transparent key.
    bool used[256] = {};
    for (const auto& f : frames) {
      for (Px p : f) used[uint8_t(p)] = true;
    }
    for (int v = 0; v < 256; ++v) {
      if (!used[v]) {
        layout.hasKey = true;
        layout.key.gray = png_uint_16(v);
        break;
      }
    }
  } else if (wantClear && layout.colorType == PNG_COLOR_TYPE_RGB) {
    // Likewise a colour no frame uses.
    std::vector<uint64_t> used(uint64_t(1) << 18, 0);
    for (const auto& f : frames) {
      for (Px p : f) {
        const uint32_t rgb = p & 0xffffff;
        used[rgb >> 6] |= uint64_t(1) << (rgb & 63);
      }
    }
    for (size_t w = 0; w < used.size(); ++w) {
      // A full word must be passed over: its complement is 0, for which __builtin_ctzll is
      // undefined.
      if (used[w] == ~uint64_t(0)) continue;
      // The lowest clear bit is the free colour: with only bits 0 to 2 set in word 0, rgb is 3,
      // which is red 3, green 0, blue 0, as red is the low byte.
      const uint32_t rgb = uint32_t(w << 6) + uint32_t(__builtin_ctzll(~used[w]));
      layout.hasKey = true;
      layout.key.red = png_uint_16(rgb & 0xff);
      layout.key.green = png_uint_16((rgb >> 8) & 0xff);
      layout.key.blue = png_uint_16((rgb >> 16) & 0xff);
      break;
    }
  }
  return layout;
}

// Over blending needs a fully transparent pixel to leave the canvas alone, so it is open only to
// layouts that can express one.
bool CanClear(const FramesLayout& l) {
  if (l.colorType == PNG_COLOR_TYPE_RGB_ALPHA || l.colorType == PNG_COLOR_TYPE_GRAY_ALPHA) return true;
  if (l.colorType == PNG_COLOR_TYPE_PALETTE) {
    for (uint8_t a : l.paletteAlphas) {
      if (a == 0) return true;
    }
    return false;
  }
  return l.hasKey;
}

// Pixels to rows of the layout. 0 (transparent black) becomes the
// layout's transparent value where it has no exact entry.
class RowWriter {
 public:
  // layout_ is a reference, so the layout must outlive the writer and stay as it was when index_
  // was built.
  explicit RowWriter(const FramesLayout& layout) : layout_(layout) {
    for (size_t i = 0; i < layout.palette.size(); ++i) {
      const png_color& c = layout.palette[i];
      const uint8_t a = i < layout.paletteAlphas.size() ? layout.paletteAlphas[i] : 255;
      const Px p = Pack(c.red, c.green, c.blue, a);
      index_.emplace(p, uint8_t(i));
      if (a == 0 && clearIndex_ < 0) clearIndex_ = int(i);
    }
  }

  unsigned PixelBytes() const { return unsigned(pixmill::Channels(layout_.colorType)); }

  void Write(const Px* px, size_t count, uint8_t* out) const {
    for (size_t i = 0; i < count; ++i) {
      const Px p = px[i];
      const uint8_t r = uint8_t(p), g = uint8_t(p >> 8), b = uint8_t(p >> 16), a = Alpha(p);
      switch (layout_.colorType) {
        case PNG_COLOR_TYPE_RGB_ALPHA:
          out[0] = r; out[1] = g; out[2] = b; out[3] = a;
          out += 4;
          break;
        case PNG_COLOR_TYPE_RGB:
          // RGB is chosen only when every frame pixel is opaque, so alpha 0 here is a pixel from
          // OverPixels that leaves the canvas as it is, and the key stands for it.
          if (a == 0) {
            out[0] = uint8_t(layout_.key.red); out[1] = uint8_t(layout_.key.green); out[2] = uint8_t(layout_.key.blue);
          } else {
            out[0] = r; out[1] = g; out[2] = b;
          }
          out += 3;
          break;
        case PNG_COLOR_TYPE_GRAY_ALPHA:
          out[0] = r; out[1] = a;
          out += 2;
          break;
        case PNG_COLOR_TYPE_GRAY:
          *out++ = a == 0 ? uint8_t(layout_.key.gray) : r;
          break;
        default: {
          const auto found = index_.find(p);
          *out++ = found != index_.end() ? found->second : uint8_t(clearIndex_ < 0 ? 0 : clearIndex_);
          break;
        }
      }
    }
  }

 private:
  const FramesLayout& layout_;
  std::unordered_map<Px, uint8_t> index_;
  int clearIndex_ = -1;
};

// The rows of `rect` of a width-wide canvas of pixels.
std::vector<uint8_t> RowsOf(const RowWriter& writer, const Px* canvas, uint32_t width, const Rect& r) {
  const size_t rowBytes = size_t(r.w) * writer.PixelBytes();
  std::vector<uint8_t> rows(rowBytes * r.h);
  for (uint32_t y = 0; y < r.h; ++y) {
    writer.Write(canvas + (uint64_t(r.y) + y) * width + r.x, r.w, rows.data() + y * rowBytes);
  }
  return rows;
}

// The smallest rectangle holding every pixel where `a` and `b` differ; a
// single pixel when they are the same.
Rect Difference(const Px* a, const Px* b, uint32_t width, uint32_t height) {
  uint32_t x0 = width, y0 = height, x1 = 0, y1 = 0;
  for (uint32_t y = 0; y < height; ++y) {
    const Px* ra = a + uint64_t(y) * width;
    const Px* rb = b + uint64_t(y) * width;
    // The test also guarantees that the two scans below meet a differing pixel before they leave
    // the row.
    if (std::memcmp(ra, rb, size_t(width) * sizeof(Px)) == 0) continue;
    uint32_t l = 0, r = width;
    while (ra[l] == rb[l]) ++l;
    while (ra[r - 1] == rb[r - 1]) --r;
    // If row 2 differs at x 3 to 7 and row 5 at x 1, then x0 = 1, x1 = 8, y0 = 2 and y1 = 6, so
    // the result is {1, 2, 7, 4}.
    x0 = std::min(x0, l);
    x1 = std::max(x1, r);
    if (y0 == height) y0 = y;
    y1 = y + 1;
  }
  // An APNG frame may not have zero width or height, so equal canvases still get one pixel.
  if (y0 == height) return Rect{0, 0, 1, 1};
  return Rect{x0, y0, x1 - x0, y1 - y0};
}

// The pixels of `rect` that blend over `base` gives `target` from, 0 where
// the canvas is to stay; false when some pixel cannot be made that way (a
// translucent change over a pixel that is not transparent, or a coloured
// transparent pixel).
bool OverPixels(const Px* base, const Px* target, uint32_t width, const Rect& r, std::vector<Px>* out) {
  out->assign(size_t(r.w) * r.h, 0);
  for (uint32_t y = 0; y < r.h; ++y) {
    for (uint32_t x = 0; x < r.w; ++x) {
      const uint64_t at = (uint64_t(r.y) + y) * width + r.x + x;
      const Px b = base[at], t = target[at];
      Px& o = (*out)[size_t(y) * r.w + x];
      if (t == b && (Alpha(b) != 0 || b == 0)) {
        o = 0;
      } else if (Alpha(t) == 255 || (Alpha(b) == 0 && Alpha(t) != 0)) {
        // An opaque pixel replaces whatever is below, and over a fully transparent one the source
        // is taken unchanged. Alpha 128 over an opaque base would be mixed, so that case fails.
        o = t;
      } else {
        return false;
      }
    }
  }
  return true;
}

// A rough size of the region's compressed rows: one fast deflate.
uint64_t Estimate(const FramesLayout& layout, const Rect& r, const std::vector<uint8_t>& rows) {
  // A whole PNG is built, palette included, but only its size is used, to rank the candidates of
  // one frame.
  EncodePlan plan;
  plan.width = r.w;
  plan.height = r.h;
  plan.bitDepth = 8;
  plan.colorType = layout.colorType;
  plan.level = 1;
  plan.deflater = static_cast<int>(DeflaterId::kLibdeflate);
  plan.palette = layout.palette;
  plan.paletteAlphas = layout.paletteAlphas;
  plan.hasKey = layout.hasKey;
  plan.key = layout.key;
  return EncodeWithDeflater(plan, rows.data(), rows.size()).size();
}

void Clear(std::vector<Px>* canvas, uint32_t width, const Rect& r) {
  for (uint32_t y = 0; y < r.h; ++y) {
    std::fill_n(canvas->begin() + (uint64_t(r.y) + y) * width + r.x, r.w, Px(0));
  }
}

}  // namespace

void PlanFrames(const AnimationIn& in, FramesLayout* layout, std::vector<FrameOut>* out) {
  std::vector<std::vector<Px>> pixels;
  pixels.reserve(in.frames.size());
  for (const FrameIn& f : in.frames) {
    // The sums are made in 64 bits, since x + width could wrap in 32 and pass the test. A frame
    // with no pixels is refused as well, before its buffer is read.
    if (uint64_t(f.x) + f.width > in.width || uint64_t(f.y) + f.height > in.height || f.width == 0 ||
        f.height == 0) {
      throw kFrameOutside;
    }
    pixels.push_back(ToPixels(f, in.channels));
  }
  *layout = ChooseLayout(pixels, in.optimise && in.frames.size() > 1);
  const RowWriter writer(*layout);
  out->clear();
  out->resize(in.frames.size());
  if (!in.optimise) {
    for (size_t i = 0; i < in.frames.size(); ++i) {
      const FrameIn& f = in.frames[i];
      FrameOut& o = (*out)[i];
      o.x = f.x;
      o.y = f.y;
      o.width = f.width;
      o.height = f.height;
      o.dispose = f.dispose;
      o.blend = f.blend;
      o.rows = RowsOf(writer, pixels[i].data(), f.width, Rect{0, 0, f.width, f.height});
    }
    return;
  }

  // From here pixels[i] is read as a full W x H canvas, so every frame must cover it, and there
  // must be at least one. Frame 0 is written whole; each later frame becomes the region that turns
  // the canvas into its pixels.
  const uint32_t W = in.width, H = in.height;
  const bool clear = CanClear(*layout);
  (*out)[0].width = W;
  (*out)[0].height = H;
  (*out)[0].rows = RowsOf(writer, pixels[0].data(), W, Rect{0, 0, W, H});
  // What the canvas held before frame i - 1 was drawn.
  std::vector<Px> before(uint64_t(W) * H, 0);
  std::vector<Px> cleared, over;
  for (size_t i = 1; i < pixels.size(); ++i) {
    FrameOut& last = (*out)[i - 1];
    const Rect lastRect{last.x, last.y, last.width, last.height};
    cleared = pixels[i - 1];
    Clear(&cleared, W, lastRect);
    // The bases by the dispose operation of frame i - 1 (previous on the
    // first frame is background, so it is not tried there).
    const std::vector<Px>* bases[3] = {&pixels[i - 1], &cleared, i - 1 > 0 ? &before : nullptr};
    uint64_t best = UINT64_MAX;
    int bestDispose = 0;
    FrameOut choice;
    // d is the APNG dispose operation (0 none, 1 background, 2 previous) and blend the blend
    // operation (0 source, 1 over), so up to six candidates are encoded for a frame.
    for (int d = 0; d < 3; ++d) {
      if (bases[d] == nullptr) continue;
      const Px* base = bases[d]->data();
      const Rect r = Difference(base, pixels[i].data(), W, H);
      for (int blend = 0; blend < 2; ++blend) {
        std::vector<uint8_t> rows;
        if (blend == 0) {
          rows = RowsOf(writer, pixels[i].data(), W, r);
        } else {
          // over holds just the region, so its stride is r.w and its origin 0.
          if (!clear || !OverPixels(base, pixels[i].data(), W, r, &over)) continue;
          rows = RowsOf(writer, over.data(), r.w, Rect{0, 0, r.w, r.h});
        }
        const uint64_t size = Estimate(*layout, r, rows);
        // Strictly less, so a tie keeps the earlier candidate. Source blending on bases[0] is
        // tried for every frame, so choice is always filled.
        if (size < best) {
          best = size;
          bestDispose = d;
          choice.x = r.x;
          choice.y = r.y;
          choice.width = r.w;
          choice.height = r.h;
          choice.blend = uint8_t(blend);
          choice.rows = std::move(rows);
        }
      }
    }
    // The operation belongs to the frame before, so it is settled only now; the last frame keeps
    // the FrameOut default.
    last.dispose = uint8_t(bestDispose);
    // before must now be the canvas that frame i is drawn on. After none or background that is the
    // chosen base; after previous the canvas went back to before itself, which is thus already
    // right.
    if (bestDispose != 2) before = *bases[bestDispose];
    (*out)[i] = std::move(choice);
  }
}

namespace {

void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

uint32_t Be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// head lets the fdAT sequence number go in front of the image data without copying both into one
// buffer.
void AppendChunk(PngBytes* png, const char* type, const uint8_t* head, size_t headLength,
                 const uint8_t* data, size_t length) {
  const uint64_t total = uint64_t(headLength) + length;
  // The 12 bytes are the length, type and CRC fields, four each. Testing first keeps a chunk that
  // is too large from being added in part.
  if (png->size() + total + 12 > kMaxResultBytes) throw static_cast<const char*>(kOutputTooLarge);
  uint8_t prefix[8];
  PutBe32(prefix, static_cast<uint32_t>(total));
  std::memcpy(prefix + 4, type, 4);
  // The CRC covers the type and the data but not the length, hence the start at prefix + 4.
  uint32_t crc = libdeflate_crc32(0, prefix + 4, 4);
  // libdeflate_crc32 starts again from 0 when given a null buffer.
  if (headLength > 0) crc = libdeflate_crc32(crc, head, headLength);
  if (length > 0) crc = libdeflate_crc32(crc, data, length);
  uint8_t tail[4];
  PutBe32(tail, crc);
  if (!png->Append(prefix, 8) || (headLength > 0 && !png->Append(head, headLength)) ||
      (length > 0 && !png->Append(data, length)) || !png->Append(tail, 4)) {
    throw static_cast<const char*>(kEncodeFailed);
  }
}

}  // namespace

std::vector<uint8_t> ActlData(uint32_t frames, uint32_t plays) {
  std::vector<uint8_t> d(8);
  PutBe32(d.data(), frames);
  PutBe32(d.data() + 4, plays);
  return d;
}

std::vector<uint8_t> FctlData(uint32_t sequence, const FrameOut& f, const FrameTiming& t) {
  std::vector<uint8_t> d(26);
  PutBe32(d.data(), sequence);
  PutBe32(d.data() + 4, f.width);
  PutBe32(d.data() + 8, f.height);
  PutBe32(d.data() + 12, f.x);
  PutBe32(d.data() + 16, f.y);
  // The delay is a fraction of a second, 16 bits a part with the high byte first: 300 is stored as
  // 1, 44.
  d[20] = uint8_t(t.delayNum >> 8);
  d[21] = uint8_t(t.delayNum);
  d[22] = uint8_t(t.delayDen >> 8);
  d[23] = uint8_t(t.delayDen);
  d[24] = f.dispose;
  d[25] = f.blend;
  return d;
}

PngBytes AssembleApng(const uint8_t* first, size_t firstLength,
                      const std::vector<std::pair<const uint8_t*, size_t>>& others,
                      const std::vector<FrameOut>& frames, const std::vector<FrameTiming>& timings) {
  // Frame 0's file without its IEND (the last 12 bytes).
  if (firstLength < 8 + 12 || std::memcmp(first + firstLength - 8, "IEND", 4) != 0) {
    throw static_cast<const char*>(kEncodeFailed);
  }
  PngBytes png;
  if (!png.Append(first, firstLength - 12)) throw static_cast<const char*>(kEncodeFailed);
  // Number 0 is left to frame 0's fcTL, which first must already hold along with acTL. fcTL and
  // fdAT share one count: a second frame with two IDAT chunks takes 1, 2 and 3, and the next fcTL
  // 4.
  uint32_t sequence = 1;
  for (size_t i = 0; i < others.size(); ++i) {
    const std::vector<uint8_t> fctl = FctlData(sequence++, frames[i + 1], timings[i + 1]);
    AppendChunk(&png, "fcTL", nullptr, 0, fctl.data(), fctl.size());
    const uint8_t* bytes = others[i].first;
    const size_t length = others[i].second;
    bool any = false;
    // The walk starts past the 8-byte signature. 12 is the least size of a chunk, and the bound
    // also keeps the subtraction below from wrapping.
    for (size_t at = 8; at + 12 <= length;) {
      const uint32_t n = Be32(bytes + at);
      if (n > length - at - 12) break;
      if (std::memcmp(bytes + at + 4, "IDAT", 4) == 0) {
        uint8_t seq[4];
        PutBe32(seq, sequence++);
        // Only image data is carried over, so the other files must share frame 0's colour type and
        // palette, as the single layout of PlanFrames has it.
        AppendChunk(&png, "fdAT", seq, 4, bytes + at + 8, n);
        any = true;
      }
      at += 12 + size_t(n);
    }
    if (!any) throw static_cast<const char*>(kEncodeFailed);
  }
  static const uint8_t kIend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82};
  if (!png.Append(kIend, 12)) throw static_cast<const char*>(kEncodeFailed);
  png.ShrinkToFit();
  return png;
}

}  // namespace pixmill
