// Image scaling: a raw image of 1 to 4 channels of 8- or 16-bit samples to a
// new size through one separable kernel. Plain C++ over bytes, no script
// types; every routine here may run on any thread.
//
// The filtering kernels (box, linear, cubic, lanczos3) work in 32-bit floats
// on premultiplied alpha, one pass per axis: each input row is converted
// (premultiplied when the layout has a straight alpha channel), filtered
// horizontally into a small ring of rows, and each output row is the
// weighted sum of the ring rows it needs, converted back (unpremultiplied,
// rounded half up, clamped). The weights of each output column and row are
// computed once, in double precision, normalised to sum 1 and stored as
// floats. The sums run in floats over blocks of kScaleBlock taps and in
// double over the blocks, so that a constant image scales to itself at any
// ratio. Every output sample is a fixed sequence of float and double
// operations (no fused multiply-add), so the bytes are the same however the
// rows are cut into strips and whichever SIMD level runs them. 'nearest' copies whole pixels and never converts.
#ifndef PIXMILL_OPS_SCALE_H_
#define PIXMILL_OPS_SCALE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pixmill {

enum class ScaleKernel { kNearest, kBox, kLinear, kCubic, kLanczos3 };

// How the samples of a pixel are laid out.
struct ScaleLayout {
  uint32_t channels = 4;     // 1 to 4
  uint32_t sampleBytes = 1;  // 1 or 2
  int alpha = -1;            // the alpha channel's index, or -1 for none
  bool premultiplied = false;  // colours already premultiplied by alpha
  bool hostOrder = false;    // 2-byte samples in host order, else most significant byte first
};

// The weights of one axis: output sample i is the sum over k < taps of
// weights[i * taps + k] times input sample first[i] + k. Every output has
// the same number of taps (unused ones weigh 0) and first[i] + taps never
// passes the input's size, so routines read no further than the input row.
struct ScaleAxis {
  uint32_t inSize = 0, outSize = 0, taps = 0;
  std::vector<uint32_t> first;
  std::vector<float> weights;
};

struct ScalePlan {
  ScaleLayout layout;
  ScaleKernel kernel = ScaleKernel::kLanczos3;
  uint32_t inWidth = 0, inHeight = 0, outWidth = 0, outHeight = 0;
  uint32_t work = 4;  // floats a pixel in the working rows: 4 for 3 and 4 channels
  ScaleAxis horizontal, vertical;
  std::vector<uint32_t> nearestX, nearestY;  // source index of each output column and row
};

// Fills `plan` for scaling an inWidth x inHeight image to outWidth x
// outHeight (every size from 1). The tables are sized by the output and by
// the input's sides, never by their product. Throws std::bad_alloc.
void PlanScale(const ScaleLayout& layout, ScaleKernel kernel, uint32_t inWidth, uint32_t inHeight,
               uint32_t outWidth, uint32_t outHeight, ScalePlan* plan);

// Bytes of one input or output row.
inline uint64_t ScaleRowBytes(const ScalePlan& plan, uint32_t width) {
  return uint64_t(width) * plan.layout.channels * plan.layout.sampleBytes;
}

// Writes output rows [firstRow, endRow) of the scaled image into `out`
// (which holds all outHeight rows) from `in` (all inHeight rows). Calls on
// disjoint row ranges may run at once. Returns false when its working rows
// found no memory, with those output rows left unwritten.
bool ScaleRows(const ScalePlan& plan, const uint8_t* in, uint8_t* out, uint32_t firstRow,
               uint32_t endRow);

// The passes every filtering scale is made of, in the order ScaleRows runs
// them (the band-wise scale in scale_bands.h runs the same ones, so both give
// the same bytes). Not for 'nearest' or an unchanged size.
//
// Input row `row` converted to floats (premultiplied where the layout has a
// straight alpha) and filtered horizontally into `slot` (outWidth * work
// floats); `source` is scratch of inWidth * work floats.
void ScaleRowHorizontal(const ScalePlan& plan, const uint8_t* row, float* source, float* slot);
// acc = weight * slot when `start`, else acc + weight * slot (outWidth * work floats).
void ScaleRowAccumulate(const ScalePlan& plan, float* acc, const float* slot, float weight, bool start);
// total = acc (when not `add`) or total + acc, in double (outWidth * work
// values): the vertical pass's sum of blocks of kScaleBlock taps.
void ScaleRowAddBlock(const ScalePlan& plan, double* total, const float* acc, bool add);
// One output row from its accumulated floats.
void ScaleRowFinish(const ScalePlan& plan, const float* acc, uint8_t* row);

struct ScaleStrip {
  uint32_t first, end;  // output rows [first, end)
};

// At most `threads` strips of output rows, each worth about a quarter of a
// megapixel of output at least, so small images take one.
std::vector<ScaleStrip> PlanScaleStrips(const ScalePlan& plan, uint32_t threads);

// Taps are summed in floats in blocks of this many, and the blocks' sums in
// double: a float sum over many thousand taps drifts by whole units (a
// constant row of a million pixels would not scale to itself), one over a
// block stays within a few float roundings. An axis of at most this many
// taps is one block.
constexpr uint32_t kScaleBlock = 32;

// The float routines the filtering kernels run, one set per SIMD level, chosen
// once at first use from the CPU's features. PIXMILL_SIMD caps the level as
// for the decoder's unfiltering; any cap below avx2 gives the scalar set (on
// 64-bit ARM, whose one level is neon, only scalar does). Every set computes
// bit-identical results.
struct ScaleRoutines {
  const char* level;
  // out[i] (4 floats) = sum over k of w[i * taps + k] * in[first[i] + k] (4 floats),
  // each block of kScaleBlock taps summed in floats in order of k, the
  // blocks' sums added in double in order, the total rounded to float.
  void (*horizontal4)(const float* in, float* out, uint32_t outWidth, const uint32_t* first,
                      const float* weights, uint32_t taps);
  // acc[i] = w * row[i] when `start`, else acc[i] + w * row[i], for i < n.
  void (*accumulate)(float* acc, const float* row, float w, size_t n, bool start);
  // 8-bit straight RGBA (alpha last) to premultiplied floats and back, as
  // RowToFloats and FloatsToRow in scale.cc do for every layout.
  void (*rgba8ToFloats)(const uint8_t* in, float* out, uint32_t width);
  void (*floatsToRgba8)(const float* in, uint8_t* out, uint32_t width);
};

// The scalar twins of the RGBA conversions, for the SIMD files' tails.
void Rgba8ToFloatsScalar(const uint8_t* in, float* out, uint32_t width);
void FloatsToRgba8Scalar(const float* in, uint8_t* out, uint32_t width);

const ScaleRoutines& ScaleRoutinesInUse();
const ScaleRoutines& ScalarScaleRoutines();
// The AVX2 set where the build and the CPU have it, else null.
const ScaleRoutines* Avx2ScaleRoutines();
// The NEON set on 64-bit ARM, else null.
const ScaleRoutines* NeonScaleRoutines();

}  // namespace pixmill

#endif  // PIXMILL_OPS_SCALE_H_
