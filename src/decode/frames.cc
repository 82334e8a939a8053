#include "frames.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "../common/sizes.h"

namespace pixmill {
namespace frames {
namespace {

constexpr uint32_t kMaxU31 = 0x7fffffff;

inline uint32_t Be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline uint16_t Be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

inline void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

bool Is(const uint8_t* type, const char* name) { return std::memcmp(type, name, 4) == 0; }

std::string Num(uint64_t v) { return std::to_string(v); }

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

}  // namespace

void ScanAnimation(const uint8_t* bytes, size_t length, uint32_t canvasWidth, uint32_t canvasHeight,
                   bool wantFrames, uint64_t maxFrames, Animation* out, bool* tooManyFrames) {
  *out = Animation();
  *tooManyFrames = false;
  Animation& a = *out;
  auto fail = [&a](const std::string& why) {
    if (a.fault.empty()) a.fault = why;
  };
  uint32_t nextSequence = 0;
  uint64_t controls = 0;          // fcTL chunks taken
  bool seenIdat = false, idatEnded = false;
  bool currentAfterIdat = false;  // the last fcTL came after the image data
  bool currentHasData = true;     // and fdAT data has followed it

  // Takes an fcTL chunk (payload `data`, `n` bytes; its CRC checked); false
  // on a fault.
  auto takeControl = [&](uint32_t n, const uint8_t* data) -> bool {
    const uint64_t index = controls;
    if (n != 26) {
      fail("the fcTL chunk of frame " + Num(index) + " holds " + Num(n) + " bytes, not 26");
      return false;
    }
    const uint32_t sequence = Be32(data);
    if (sequence != nextSequence) {
      fail("the fcTL chunk of frame " + Num(index) + " has sequence number " + Num(sequence) + " where " +
           Num(nextSequence) + " was expected");
      return false;
    }
    ++nextSequence;
    FrameControl c;
    c.width = Be32(data + 4);
    c.height = Be32(data + 8);
    c.x = Be32(data + 12);
    c.y = Be32(data + 16);
    c.delayNum = Be16(data + 20);
    c.delayDen = Be16(data + 22);
    c.dispose = data[24];
    c.blend = data[25];
    if (controls >= a.declaredFrames) {
      fail("the file holds more fcTL chunks than the " + Num(a.declaredFrames) + " frames the acTL chunk declares");
    } else if (currentAfterIdat && !currentHasData) {
      fail("frame " + Num(index - 1) + " has no fdAT data");
    } else if (c.width == 0 || c.height == 0 || c.width > kMaxU31 || c.height > kMaxU31 ||
               uint64_t(c.x) + c.width > canvasWidth || uint64_t(c.y) + c.height > canvasHeight) {
      fail("frame " + Num(index) + "'s region (" + Num(c.width) + " x " + Num(c.height) + " at " + Num(c.x) +
           ", " + Num(c.y) + ") reaches outside the " + Num(canvasWidth) + " x " + Num(canvasHeight) + " canvas");
    } else if (c.dispose > kDisposePrevious) {
      fail("frame " + Num(index) + " has dispose_op " + Num(c.dispose) + ", not 0, 1 or 2");
    } else if (c.blend > kBlendOver) {
      fail("frame " + Num(index) + " has blend_op " + Num(c.blend) + ", not 0 or 1");
    } else if (!seenIdat && controls > 0) {
      fail("frame " + Num(index - 1) + " has no data: two fcTL chunks stand before the image data");
    } else if (!seenIdat && (c.x != 0 || c.y != 0 || c.width != canvasWidth || c.height != canvasHeight)) {
      fail("the default image's fcTL region (" + Num(c.width) + " x " + Num(c.height) + " at " + Num(c.x) +
           ", " + Num(c.y) + ") is not the whole " + Num(canvasWidth) + " x " + Num(canvasHeight) + " canvas");
    }
    if (!a.fault.empty()) return false;
    if (!seenIdat) a.defaultIsFrame = true;
    currentAfterIdat = seenIdat;
    currentHasData = !seenIdat;
    ++controls;
    if (wantFrames) {
      FrameEntry entry;
      entry.control = c;
      entry.defaultImage = !seenIdat;
      a.frames.push_back(std::move(entry));
    }
    return true;
  };
  // The IHDR's colour type is palette, and a tRNS before the PLTE made
  // libpng refuse every tRNS.
  const bool palette = length >= 33 && Is(bytes + 12, "IHDR") && bytes[25] == 3;
  bool trnsCancelled = false;
  // fcTL chunks met before the acTL.
  size_t pending[2] = {0, 0};
  int pendingCount = 0;

  size_t at = 8;
  while (at <= length && length - at >= 12 && a.fault.empty()) {
    const uint32_t n = Be32(bytes + at);
    if (n > length - at - 12) break;  // cut off: the frame count tells
    const uint8_t* type = bytes + at + 4;
    const uint8_t* data = bytes + at + 8;
    const size_t next = at + 12 + size_t(n);
    const bool idat = Is(type, "IDAT");
    if (seenIdat && !idat) idatEnded = true;

    const bool acTL = Is(type, "acTL"), fcTL = Is(type, "fcTL"), fdAT = Is(type, "fdAT");
    if ((acTL && !seenIdat) || ((fcTL || fdAT) && a.present)) {
      if (libdeflate_crc32(0, type, size_t(n) + 4) != Be32(data + n)) {
        a.present = true;
        fail(std::string("the ") + (acTL ? "acTL" : fcTL ? "fcTL" : "fdAT") + " chunk at byte " +
             Num(at) + " has a bad CRC");
        break;
      }
    }

    if (at == 8 && Is(type, "IHDR") && n == 13) {
      a.ihdr = at + 8;
    } else if (idat) {
      if (!idatEnded) {
        seenIdat = true;
        if (a.defaultIsFrame && wantFrames && !a.frames.empty()) {
          a.frames[0].parts.emplace_back(at + 8, n);
          a.frames[0].compressedBytes += n;
        }
      }
    } else if (!seenIdat && Is(type, "PLTE") && a.plte.second == 0) {
      a.plte = {at, 12 + size_t(n)};
      // libpng cancels a tRNS read before the PLTE (a later one is then a
      // duplicate it skips), except in a palette image, where it skipped
      // the early one as out of place and takes one after the PLTE.
      if (a.trns.second != 0) {
        a.trns = {0, 0};
        trnsCancelled = !palette;
      }
    } else if (!seenIdat && Is(type, "tRNS") && a.trns.second == 0 && !trnsCancelled &&
               !(palette && a.plte.second == 0)) {
      a.trns = {at, 12 + size_t(n)};
    } else if (Is(type, "IEND")) {
      break;
    } else if (acTL) {
      if (seenIdat) {
        // An acTL after the image data does not make the file animated; a
        // second one in an animated file is a fault.
        if (a.present) fail("the file holds more than one acTL chunk");
      } else if (a.present) {
        fail("the file holds more than one acTL chunk");
      } else {
        a.present = true;
        if (n != 8) {
          fail("the acTL chunk holds " + Num(n) + " bytes, not 8");
        } else {
          a.declaredFrames = Be32(data);
          a.plays = Be32(data + 4);
          if (a.declaredFrames == 0) {
            fail("the acTL chunk declares 0 frames");
          } else if (a.declaredFrames > kMaxU31) {
            fail("the acTL chunk declares " + Num(a.declaredFrames) + " frames, more than 2^31 - 1");
          } else if (a.declaredFrames > maxFrames) {
            *tooManyFrames = true;
            fail("the acTL chunk declares " + Num(a.declaredFrames) + " frames, more than maxFrames (" +
                 Num(maxFrames) + ")");
          }
        }
        for (int i = 0; i < pendingCount && a.fault.empty(); ++i) {
          const size_t p = pending[i];
          const uint32_t pn = Be32(bytes + p);
          if (libdeflate_crc32(0, bytes + p + 4, size_t(pn) + 4) != Be32(bytes + p + 8 + pn)) {
            fail("the fcTL chunk at byte " + Num(p) + " has a bad CRC");
          } else {
            takeControl(pn, bytes + p + 8);
          }
        }
        if (!a.fault.empty()) break;
      }
    } else if (fcTL && a.present) {
      if (!takeControl(n, data)) break;
    } else if (fcTL && !seenIdat) {
      // An fcTL may stand before the acTL; it counts once the acTL is read.
      // Two before the image data are a fault, so two are all it keeps.
      if (pendingCount < 2) pending[pendingCount++] = at;
    } else if (fdAT && a.present) {
      if (!seenIdat) {
        fail("an fdAT chunk stands before the image data");
      } else if (!currentAfterIdat) {
        fail("an fdAT chunk stands before the first fcTL chunk after the image data");
      } else if (n < 4) {
        fail("an fdAT chunk of frame " + Num(controls - 1) + " holds " + Num(n) + " bytes, too few for its sequence number");
      } else if (Be32(data) != nextSequence) {
        fail("an fdAT chunk of frame " + Num(controls - 1) + " has sequence number " + Num(Be32(data)) + " where " +
             Num(nextSequence) + " was expected");
      }
      if (!a.fault.empty()) break;
      ++nextSequence;
      currentHasData = true;
      if (wantFrames) {
        FrameEntry& entry = a.frames.back();
        entry.parts.emplace_back(at + 12, n - 4);
        entry.compressedBytes += n - 4;
      }
    }
    at = next;
  }
  if (!a.present || !a.fault.empty()) return;
  if (controls < a.declaredFrames) {
    fail("the acTL chunk declares " + Num(a.declaredFrames) + " frames; the file holds " + Num(controls));
  } else if (currentAfterIdat && !currentHasData) {
    fail("frame " + Num(controls - 1) + " has no fdAT data");
  }
}

void FramePng(const uint8_t* bytes, const Animation& animation, const FrameEntry& frame,
              std::vector<uint8_t>* out) {
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // The default image's IDAT chunks are copied whole, their CRCs with them,
  // so that the frame decodes exactly as the file's own image data does; an
  // fdAT frame's payloads (their CRCs checked by the scan) become one IDAT.
  const size_t data = frame.defaultImage ? size_t(frame.compressedBytes) + 12 * frame.parts.size()
                                         : 12 + size_t(frame.compressedBytes);
  const size_t size = 8 + 25 + animation.plte.second + animation.trns.second + data + 12;
  out->resize(size);
  uint8_t* p = out->data();
  std::memcpy(p, kSignature, 8);
  p += 8;
  PutBe32(p, 13);
  std::memcpy(p + 4, "IHDR", 4);
  std::memcpy(p + 8, bytes + animation.ihdr, 13);
  PutBe32(p + 8, frame.control.width);
  PutBe32(p + 12, frame.control.height);
  PutBe32(p + 21, libdeflate_crc32(0, p + 4, 17));
  p += 25;
  for (const auto& span : {animation.plte, animation.trns}) {
    if (span.second == 0) continue;
    std::memcpy(p, bytes + span.first, span.second);
    p += span.second;
  }
  if (frame.defaultImage) {
    for (const auto& part : frame.parts) {
      std::memcpy(p, bytes + part.first - 8, part.second + 12);
      p += part.second + 12;
    }
  } else {
    PutBe32(p, static_cast<uint32_t>(frame.compressedBytes));
    std::memcpy(p + 4, "IDAT", 4);
    uint32_t crc = libdeflate_crc32(0, p + 4, 4);
    p += 8;
    for (const auto& part : frame.parts) {
      std::memcpy(p, bytes + part.first, part.second);
      // libdeflate_crc32 starts again from 0 when given a null buffer.
      if (part.second > 0) crc = libdeflate_crc32(crc, p, part.second);
      p += part.second;
    }
    PutBe32(p, crc);
    p += 4;
  }
  static const uint8_t kIend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82};
  std::memcpy(p, kIend, 12);
}

namespace {

// One pixel of `over` composited onto `under`, straight alpha, to nearest.
template <typename T, uint64_t kMax>
inline void Over(const T* s, T* d) {
  const uint64_t sa = s[3];
  if (sa == kMax) {
    std::memcpy(d, s, 4 * sizeof(T));
    return;
  }
  // A clear source leaves the canvas as it was, colour included.
  if (sa == 0) return;
  const uint64_t da = d[3];
  if (da == 0) {
    std::memcpy(d, s, 4 * sizeof(T));
    return;
  }
  // Alpha scaled by kMax: oa = sa + da (1 - sa).
  const uint64_t u = sa * kMax, v = da * (kMax - sa), oa = u + v;
  for (int c = 0; c < 3; ++c) d[c] = static_cast<T>((s[c] * u + d[c] * v + oa / 2) / oa);
  d[3] = static_cast<T>((oa + kMax / 2) / kMax);
}

}  // namespace

void DrawFrame(uint8_t* canvas, uint32_t canvasWidth, const uint8_t* region,
               const FrameControl& c, bool sixteen) {
  const size_t pixel = sixteen ? 8 : 4;
  const size_t rowBytes = size_t(c.width) * pixel;
  for (uint32_t r = 0; r < c.height; ++r) {
    uint8_t* d = canvas + ((uint64_t(c.y) + r) * canvasWidth + c.x) * pixel;
    const uint8_t* s = region + uint64_t(r) * rowBytes;
    if (c.blend == kBlendSource) {
      std::memcpy(d, s, rowBytes);
    } else if (sixteen) {
      for (uint32_t i = 0; i < c.width; ++i) {
        uint16_t sp[4], dp[4];
        std::memcpy(sp, s + 8 * i, 8);
        std::memcpy(dp, d + 8 * i, 8);
        Over<uint16_t, 65535>(sp, dp);
        std::memcpy(d + 8 * i, dp, 8);
      }
    } else {
      for (uint32_t i = 0; i < c.width; ++i) Over<uint8_t, 255>(s + 4 * i, d + 4 * i);
    }
  }
}

void ClearRegion(uint8_t* canvas, uint32_t canvasWidth, const FrameControl& c, bool sixteen) {
  const size_t pixel = sixteen ? 8 : 4;
  for (uint32_t r = 0; r < c.height; ++r) {
    std::memset(canvas + ((uint64_t(c.y) + r) * canvasWidth + c.x) * pixel, 0, size_t(c.width) * pixel);
  }
}

void CopyRegion(uint8_t* canvas, uint32_t canvasWidth, uint8_t* saved, const FrameControl& c,
                bool sixteen, bool restore) {
  const size_t pixel = sixteen ? 8 : 4;
  const size_t rowBytes = size_t(c.width) * pixel;
  for (uint32_t r = 0; r < c.height; ++r) {
    uint8_t* d = canvas + ((uint64_t(c.y) + r) * canvasWidth + c.x) * pixel;
    uint8_t* s = saved + uint64_t(r) * rowBytes;
    if (restore) std::memcpy(d, s, rowBytes);
    else std::memcpy(s, d, rowBytes);
  }
}

DecodedFrames::~DecodedFrames() {
  for (DecodedFrame& f : frames) std::free(f.pixels);
}

namespace {

// Adds `w` to `warnings` unless it is there or the list is full.
void AddWarning(std::vector<std::string>* warnings, const std::string& w) {
  if (warnings->size() >= DecodedPng::kMaxWarnings) return;
  for (const std::string& have : *warnings) {
    if (have == w) return;
  }
  warnings->push_back(w);
}

// Decodes frame `index`'s data as an image of its region into *image, as
// `request` says (`png` is scratch for the frame's file). An fdAT frame
// whose data libpng warns of (more than the region needs, a stream that runs
// on) is damaged as well as one that fails: only a default image's data is
// kept with a warning, as decode keeps it. Returns kOk, kDamaged with
// *fault, or kTooLarge.
FramesStatus DecodeFrameData(const uint8_t* bytes, const Animation& anim, size_t index, const DecodeRequest& request,
                             std::vector<uint8_t>* png, DecodedPng* image, std::string* fault) {
  const FrameEntry& entry = anim.frames[index];
  if (entry.compressedBytes > kMaxU31) {
    *fault = "frame " + Num(index) + " holds more compressed data than one chunk can";
    return FramesStatus::kDamaged;
  }
  FramePng(bytes, anim, entry, png);
  const DecodeStatus status = DecodePng(png->data(), png->size(), request, image);
  if (status == DecodeStatus::kTooLarge) return FramesStatus::kTooLarge;
  if (status != DecodeStatus::kOk) {
    *fault = "frame " + Num(index) + "'s image data does not decode" +
             (image->error.empty() ? std::string() : ": " + image->error);
    return FramesStatus::kDamaged;
  }
  if (entry.defaultImage) return FramesStatus::kOk;
  for (const std::string& w : image->warnings) {
    // The frame's file holds one IDAT chunk after the file's own PLTE and
    // tRNS: a warning about IDAT is about the fdAT data.
    if (w.compare(0, 5, "IDAT:") != 0) continue;
    const bool tooMuch = w.find("Too much") != std::string::npos || w.find("Extra compress") != std::string::npos;
    *fault = tooMuch ? "frame " + Num(index) + "'s fdAT data holds more than its " + Num(entry.control.width) +
                           " x " + Num(entry.control.height) + " region needs (" + w + ")"
                     : "frame " + Num(index) + "'s image data does not decode cleanly: " + w;
    return FramesStatus::kDamaged;
  }
  return FramesStatus::kOk;
}

FramesStatus DecodeAnimation(const uint8_t* bytes, const Animation& anim, const FramesRequest& request,
                             DecodedFrames* out) {
  const bool sixteen = request.format == OutputFormat::kRgba16;
  const uint64_t pixel = sixteen ? 8 : 4;
  const uint64_t canvasPixels = uint64_t(out->width) * out->height;
  // Every frame's pixels together, before anything is allocated.
  uint64_t total = 0;
  if (request.composite) {
    if (!MulSize(canvasPixels, anim.frames.size(), &total)) total = UINT64_MAX;
  } else {
    for (const FrameEntry& f : anim.frames) total += uint64_t(f.control.width) * f.control.height;
  }
  if (total > request.maxPixels) {
    out->pixels = total;
    return FramesStatus::kTooManyPixels;
  }
  uint64_t canvasBytes = 0;
  std::unique_ptr<uint8_t, FreeDeleter> canvas, saved;
  if (request.composite) {
    if (!MulSize(canvasPixels, pixel, &canvasBytes) || canvasBytes > kMaxResultBytes) {
      return FramesStatus::kTooLarge;
    }
    canvas.reset(static_cast<uint8_t*>(std::calloc(canvasBytes > 0 ? canvasBytes : 1, 1)));
    saved.reset(static_cast<uint8_t*>(std::malloc(canvasBytes > 0 ? canvasBytes : 1)));
    if (!canvas || !saved) return FramesStatus::kTooLarge;
  }
  out->frames.reserve(anim.frames.size());
  std::vector<uint8_t> png;
  DecodeRequest r;
  r.format = request.format;
  r.maxMetadataBytes = request.maxMetadataBytes;
  r.fast = request.fast;
  for (size_t i = 0; i < anim.frames.size(); ++i) {
    const FrameEntry& entry = anim.frames[i];
    DecodedPng image;
    const FramesStatus status = DecodeFrameData(bytes, anim, i, r, &png, &image, &out->fault);
    if (status != FramesStatus::kOk) return status;
    for (const std::string& w : image.warnings) AddWarning(&out->warnings, w);
    DecodedFrame frame;
    frame.control = entry.control;
    if (!request.composite) {
      frame.layout = image.output;
      frame.size = image.size;
      frame.pixels = image.ReleasePixels();
      out->frames.push_back(frame);
      continue;
    }
    FrameControl c = entry.control;
    // A first frame's dispose previous acts as background.
    const uint8_t dispose = i == 0 && c.dispose == kDisposePrevious ? uint8_t(kDisposeBackground) : c.dispose;
    if (dispose == kDisposePrevious) CopyRegion(canvas.get(), out->width, saved.get(), c, sixteen, false);
    DrawFrame(canvas.get(), out->width, image.pixels, c, sixteen);
    frame.pixels = static_cast<uint8_t*>(std::malloc(canvasBytes > 0 ? canvasBytes : 1));
    if (frame.pixels == nullptr) return FramesStatus::kTooLarge;
    std::memcpy(frame.pixels, canvas.get(), canvasBytes);
    frame.size = canvasBytes;
    frame.layout = OutputLayout(out->head.source, request.format);
    out->frames.push_back(frame);
    if (dispose == kDisposeBackground) ClearRegion(canvas.get(), out->width, c, sixteen);
    if (dispose == kDisposePrevious) CopyRegion(canvas.get(), out->width, saved.get(), c, sixteen, true);
  }
  return FramesStatus::kOk;
}

}  // namespace

// How much frame data a decode checks (see CheckFrameData).
constexpr uint64_t kCheckedCanvases = 16;
constexpr uint64_t kCheckedPixels = uint64_t(64) << 20;

bool CheckFrameData(const uint8_t* bytes, const DecodeRequest& request, Animation* animation) {
  if (!animation->sound()) return true;
  DecodeRequest r;
  r.format = OutputFormat::kRaw;
  r.maxMetadataBytes = request.maxMetadataBytes;
  r.fast = request.fast;
  std::vector<uint8_t> png;
  // A file's frame data can inflate to a thousand times its size, so the
  // check is bounded: the frames are checked in order while the pixels of
  // the regions checked stay within kCheckedCanvases canvases (at least
  // kCheckedPixels pixels); the frames after that are judged by their chunks
  // alone, as readInfo judges them all. decodeFrames decodes every frame.
  uint64_t canvas = 0;
  for (const FrameEntry& f : animation->frames) {
    if (f.defaultImage) canvas = uint64_t(f.control.width) * f.control.height;
  }
  if (canvas == 0 && !animation->frames.empty()) {
    canvas = uint64_t(animation->frames[0].control.width) * animation->frames[0].control.height;
  }
  const uint64_t budget = std::max<uint64_t>(kCheckedPixels, canvas * kCheckedCanvases);
  uint64_t checked = 0;
  for (size_t i = 0; i < animation->frames.size(); ++i) {
    if (animation->frames[i].defaultImage) continue;
    checked += uint64_t(animation->frames[i].control.width) * animation->frames[i].control.height;
    if (checked > budget) break;
    DecodedPng image;
    std::string fault;
    const FramesStatus status = DecodeFrameData(bytes, *animation, i, r, &png, &image, &fault);
    if (status == FramesStatus::kTooLarge) return false;
    if (status != FramesStatus::kOk) {
      animation->fault = fault;
      return true;
    }
  }
  return true;
}

FramesStatus DecodeFrames(const uint8_t* bytes, size_t length, const FramesRequest& request,
                          DecodedFrames* out) {
  DecodeRequest head;
  head.headerOnly = true;
  head.maxMetadataBytes = request.maxMetadataBytes;
  head.fast = request.fast;
  out->headStatus = DecodePng(bytes, length, head, &out->head);
  if (out->headStatus != DecodeStatus::kOk) return FramesStatus::kDecodeFailed;
  out->width = out->head.source.width;
  out->height = out->head.source.height;
  const uint64_t canvasPixels = uint64_t(out->width) * out->height;
  if (canvasPixels > request.maxPixels) {
    out->pixels = canvasPixels;
    return FramesStatus::kTooManyPixels;
  }
  Animation anim;
  bool tooManyFrames = false;
  try {
    ScanAnimation(bytes, length, out->width, out->height, true, request.maxFrames, &anim, &tooManyFrames);
    if (tooManyFrames) {
      out->declared = anim.declaredFrames;
      return FramesStatus::kTooManyFrames;
    }
    if (anim.present && !anim.fault.empty()) {
      out->fault = anim.fault;
      return FramesStatus::kDamaged;
    }
    if (anim.present) {
      out->animated = true;
      out->plays = anim.plays;
      for (const std::string& w : out->head.warnings) AddWarning(&out->warnings, w);
      return DecodeAnimation(bytes, anim, request, out);
    }
    // A still image is one frame, shown once.
    DecodeRequest whole;
    whole.format = request.format;
    whole.maxPixels = request.maxPixels;
    whole.maxMetadataBytes = request.maxMetadataBytes;
    whole.fast = request.fast;
    out->head.Reset();
    out->headStatus = DecodePng(bytes, length, whole, &out->head);
    if (out->headStatus != DecodeStatus::kOk) return FramesStatus::kDecodeFailed;
    out->plays = 1;
    out->warnings = out->head.warnings;
    DecodedFrame frame;
    frame.control.width = out->width;
    frame.control.height = out->height;
    frame.layout = out->head.output;
    frame.size = out->head.size;
    frame.pixels = out->head.ReleasePixels();
    out->frames.push_back(frame);
    return FramesStatus::kOk;
  } catch (const std::bad_alloc&) {
    return FramesStatus::kTooLarge;
  }
}

}  // namespace frames
}  // namespace pixmill
