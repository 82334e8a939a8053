// The compositing of animation frames onto a canvas of RGBA pixels (8 or
// 16 bits): drawing a frame's region with its blend operation, and the
// clearing and saving of regions its dispose operation asks for. Plain
// pixel work; the decoding of the frames is frames.cc's.
#include "frames.h"

#include <cstring>

namespace pixmill {
namespace frames {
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

}  // namespace frames
}  // namespace pixmill
