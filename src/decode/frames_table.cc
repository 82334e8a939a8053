// The frame table of an animated PNG: the walk over the chunks that reads
// acTL, fcTL and fdAT into an Animation, with every check that decides
// whether the animation is sound (CRCs, sequence numbers, regions, the
// frame count) and the spans of the chunks each frame's own PNG copies.
// Decoding the frames is frames.cc's; compositing them frames_compose.cc's.
#include "frames.h"

#include <libdeflate.h>

#include <cstring>
#include <string>

namespace pixmill {
namespace frames {
namespace {

constexpr uint32_t kMaxU31 = 0x7fffffff;

inline uint32_t Be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline uint16_t Be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

bool Is(const uint8_t* type, const char* name) { return std::memcmp(type, name, 4) == 0; }

std::string Num(uint64_t v) { return std::to_string(v); }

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

}  // namespace frames
}  // namespace pixmill
