// Compositing with Porter and Duff's 'over': a source image laid on a
// target at (left, top), clipped to the target, in place. Both images have
// the same layout: 2 or 4 channels of 8- or 16-bit samples, alpha last.
// Plain C++ over bytes, no script types; any thread.
//
// With M the sample maximum, s and d the source's and target's alphas and
// rounding half up (x rounded is floor(x + 1/2)), each result is exact:
//   straight:       A = s M + d (M - s);  alpha = round(A / M);
//                   colour = round((cs s M + cd d (M - s)) / A), 0 when A is 0
//   premultiplied:  alpha = s + round(d (M - s) / M);
//                   colour = cs + round(cd (M - s) / M)
#ifndef PIXMILL_OPS_COMPOSITE_H_
#define PIXMILL_OPS_COMPOSITE_H_

#include <cstdint>

namespace pixmill {

struct CompositeLayout {
  uint32_t channels = 4;       // 2 or 4, alpha last
  uint32_t sampleBytes = 1;    // 1 or 2
  bool premultiplied = false;  // colours already multiplied by alpha
  bool hostOrder = false;      // 2-byte samples in host order, else most significant byte first
};

// Lays `source` (sourceWidth x sourceHeight) over `target` (width x
// height) with its top-left corner at (left, top), which may lie outside
// the target; only the overlap is read and written.
void CompositeOver(uint8_t* target, uint32_t width, uint32_t height, const uint8_t* source, uint32_t sourceWidth,
                   uint32_t sourceHeight, int64_t left, int64_t top, const CompositeLayout& layout);

}  // namespace pixmill

#endif  // PIXMILL_OPS_COMPOSITE_H_
