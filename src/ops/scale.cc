// The scaling core: the weight tables, the row conversions, the two passes
// and the scalar routines. See scale.h for the method.
//
// Weights. With s = inSize / outSize, output sample i covers the input
// interval [i s, (i + 1) s). 'box' weighs each input sample by the length
// of its overlap with that interval (exact rational weights, so halving
// gives 1/2 and 1/2). The other kernels are evaluated at the distance of
// each input sample's centre from the interval's centre, stretched by s when
// shrinking so that the kernel stays a low-pass filter of the output's
// sampling rate: linear (support 1), cubic (Catmull-Rom, Keys a = -1/2,
// support 2) and lanczos3 (sinc(x) sinc(x / 3), support 3). Taps that fall
// outside the image weigh on the nearest edge sample (the edge is repeated).
// An axis whose size does not change takes each sample as it is, and an
// unchanged size is a copy of the input.
//
// Alpha. A straight alpha channel is multiplied in before filtering (each
// colour times a / max, so an opaque pixel keeps its values exactly) and
// divided out after, so a transparent pixel's colour, whatever it is, adds
// nothing to its neighbours. A pixel whose alpha rounds to 0 comes out all
// zeros. Premultiplied input stays premultiplied, each colour clamped to its
// alpha.
#include "scale.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace pixmill {
namespace {

constexpr double kPi = 3.14159265358979323846;
// The most working rows a strip keeps; past it, rows are filtered again when
// needed (only images thousands of times taller than their result get there).
constexpr uint64_t kMaxRingBytes = 64ull << 20;
constexpr uint64_t kMinStripPixels = 1ull << 16;

double Sinc(double x) {
  if (x == 0) return 1;
  x *= kPi;
  return std::sin(x) / x;
}

double Kernel(ScaleKernel kernel, double x) {
  x = std::fabs(x);
  switch (kernel) {
    case ScaleKernel::kLinear:
      return x < 1 ? 1 - x : 0;
    case ScaleKernel::kCubic:
      if (x < 1) return (1.5 * x - 2.5) * x * x + 1;
      if (x < 2) return ((-0.5 * x + 2.5) * x - 4) * x + 2;
      return 0;
    case ScaleKernel::kLanczos3:
      return x < 3 ? Sinc(x) * Sinc(x / 3) : 0;
    default:
      return 0;
  }
}

double Support(ScaleKernel kernel) {
  switch (kernel) {
    case ScaleKernel::kLinear: return 1;
    case ScaleKernel::kCubic: return 2;
    default: return 3;
  }
}

// The weights of output sample i in double precision: w[k] for input index
// *first + k, trimmed of zero weights at both ends.
void WeightsOf(ScaleKernel kernel, uint32_t in, uint32_t out, uint32_t i, uint32_t* first, std::vector<double>* w) {
  w->clear();
  if (in == out) {
    *first = i;
    w->push_back(1);
    return;
  }
  const int64_t last = int64_t(in) - 1;
  int64_t lo, hi;
  const double scale = double(in) / double(out);
  const double stretch = std::max(scale, 1.0);
  const double centre = (i + 0.5) * scale;
  if (kernel == ScaleKernel::kBox) {
    lo = int64_t((uint64_t(i) * in) / out);
    hi = int64_t((uint64_t(i + 1) * in + out - 1) / out) - 1;
  } else {
    const double support = Support(kernel) * stretch;
    lo = int64_t(std::floor(centre - support - 0.5));
    hi = int64_t(std::ceil(centre + support + 0.5));
  }
  const int64_t from = std::min(std::max<int64_t>(lo, 0), last), to = std::min(std::max<int64_t>(hi, 0), last);
  w->assign(size_t(to - from + 1), 0.0);
  for (int64_t k = lo; k <= hi; ++k) {
    double weight;
    if (kernel == ScaleKernel::kBox) {
      // In units of 1 / out: the interval is [i in, (i + 1) in), sample k is
      // [k out, (k + 1) out).
      const uint64_t a = std::max(uint64_t(i) * in, uint64_t(k) * out);
      const uint64_t b = std::min(uint64_t(i + 1) * in, uint64_t(k + 1) * out);
      weight = b > a ? double(b - a) / double(in) : 0;
    } else {
      weight = Kernel(kernel, (k + 0.5 - centre) / stretch);
    }
    (*w)[size_t(std::min(std::max<int64_t>(k, 0), last) - from)] += weight;
  }
  size_t head = 0, tail = w->size();
  while (head + 1 < tail && (*w)[head] == 0) ++head;
  while (tail > head + 1 && (*w)[tail - 1] == 0) --tail;
  w->erase(w->begin() + tail, w->end());
  w->erase(w->begin(), w->begin() + head);
  *first = uint32_t(from + head);
  double sum = 0;
  for (double v : *w) sum += v;
  for (double& v : *w) v /= sum;
}

void PlanAxis(ScaleKernel kernel, uint32_t in, uint32_t out, ScaleAxis* axis) {
  axis->inSize = in;
  axis->outSize = out;
  std::vector<double> w;
  uint32_t taps = 1, first = 0;
  for (uint32_t i = 0; i < out; ++i) {
    WeightsOf(kernel, in, out, i, &first, &w);
    taps = std::max(taps, uint32_t(w.size()));
  }
  axis->taps = taps;
  axis->first.assign(out, 0);
  axis->weights.assign(uint64_t(out) * taps, 0.0f);
  for (uint32_t i = 0; i < out; ++i) {
    WeightsOf(kernel, in, out, i, &first, &w);
    const uint32_t start = std::min(first, in - taps);
    axis->first[i] = start;
    for (size_t k = 0; k < w.size(); ++k) axis->weights[uint64_t(i) * taps + (first - start) + k] = float(w[k]);
  }
}

// Source index of each output sample for 'nearest': the sample under the
// output sample's centre, floor((i + 1/2) in / out).
std::vector<uint32_t> NearestMap(uint32_t in, uint32_t out) {
  std::vector<uint32_t> map(out);
  for (uint32_t i = 0; i < out; ++i) {
    map[i] = uint32_t(std::min<uint64_t>((uint64_t(2 * uint64_t(i) + 1) * in) / (2 * uint64_t(out)), in - 1));
  }
  return map;
}

inline bool HostIsLittle() {
  const uint16_t one = 1;
  uint8_t first;
  std::memcpy(&first, &one, 1);
  return first == 1;
}

inline uint32_t ReadSample(const uint8_t* p, const ScaleLayout& l, bool swap) {
  if (l.sampleBytes == 1) return *p;
  uint16_t v;
  std::memcpy(&v, p, 2);
  return swap ? uint16_t((v >> 8) | (v << 8)) : v;
}

inline void WriteSample(uint8_t* p, uint32_t v, const ScaleLayout& l, bool swap) {
  if (l.sampleBytes == 1) {
    *p = uint8_t(v);
    return;
  }
  uint16_t s = uint16_t(v);
  if (swap) s = uint16_t((s >> 8) | (s << 8));
  std::memcpy(p, &s, 2);
}

// Whether 2-byte samples need their bytes swapped to read as numbers here.
inline bool SwapOf(const ScaleLayout& l) {
  return l.sampleBytes == 2 && (l.hostOrder ? false : HostIsLittle());
}

inline bool IsRgba8(const ScaleLayout& l) {
  return l.channels == 4 && l.sampleBytes == 1 && l.alpha == 3 && !l.premultiplied;
}

// One input row as `work` floats a pixel, premultiplied when the layout has
// straight alpha. `unit` holds a / max for every 8-bit alpha.
void RowToFloats(const ScalePlan& plan, const uint8_t* row, float* out, const float* unit) {
  const ScaleLayout& l = plan.layout;
  if (IsRgba8(l)) return ScaleRoutinesInUse().rgba8ToFloats(row, out, plan.inWidth);
  const bool swap = SwapOf(l);
  const uint32_t c = l.channels, sb = l.sampleBytes, work = plan.work;
  const float max = sb == 1 ? 255.0f : 65535.0f;
  const bool straight = l.alpha >= 0 && !l.premultiplied;
  if (sb == 1 && !straight && c == work) {
    for (uint64_t i = 0, n = uint64_t(plan.inWidth) * c; i < n; ++i) out[i] = float(row[i]);
    return;
  }
  for (uint32_t x = 0; x < plan.inWidth; ++x) {
    const uint8_t* p = row + uint64_t(x) * c * sb;
    float* o = out + uint64_t(x) * work;
    for (uint32_t k = 0; k < c; ++k) o[k] = float(ReadSample(p + k * sb, l, swap));
    for (uint32_t k = c; k < work; ++k) o[k] = 0.0f;
    if (straight) {
      const uint32_t a = ReadSample(p + l.alpha * sb, l, swap);
      const float f = sb == 1 ? unit[a] : float(a) / max;
      for (uint32_t k = 0; k < c; ++k) {
        if (int(k) != l.alpha) o[k] *= f;
      }
    }
  }
}

inline uint32_t Round(float v, float max) {
  if (!(v > 0.0f)) return 0;  // NaN cannot arise, but would read as 0
  if (v > max) v = max;
  return uint32_t(v + 0.5f);
}

// One output row from its `work` floats a pixel.
void FloatsToRow(const ScalePlan& plan, const float* acc, uint8_t* row) {
  const ScaleLayout& l = plan.layout;
  if (IsRgba8(l)) return ScaleRoutinesInUse().floatsToRgba8(acc, row, plan.outWidth);
  const bool swap = SwapOf(l);
  const uint32_t c = l.channels, sb = l.sampleBytes, work = plan.work;
  const float max = sb == 1 ? 255.0f : 65535.0f;
  for (uint32_t x = 0; x < plan.outWidth; ++x) {
    const float* v = acc + uint64_t(x) * work;
    uint8_t* p = row + uint64_t(x) * c * sb;
    if (l.alpha < 0) {
      for (uint32_t k = 0; k < c; ++k) WriteSample(p + k * sb, Round(v[k], max), l, swap);
      continue;
    }
    const uint32_t a = Round(v[l.alpha], max);
    if (l.premultiplied) {
      for (uint32_t k = 0; k < c; ++k) WriteSample(p + k * sb, std::min(Round(v[k], max), a), l, swap);
      continue;
    }
    if (a == 0) {
      for (uint32_t k = 0; k < c; ++k) WriteSample(p + k * sb, 0, l, swap);
      continue;
    }
    // a >= 1 means the filtered alpha is at least 1/2.
    const float factor = max / std::min(v[l.alpha], max);
    for (uint32_t k = 0; k < c; ++k) {
      WriteSample(p + k * sb, int(k) == l.alpha ? a : Round(v[k] * factor, max), l, swap);
    }
  }
}

// The horizontal pass for 1 and 2 floats a pixel (gray, gray-alpha), in
// blocks of kScaleBlock taps as Horizontal4Scalar.
void HorizontalNarrow(const float* in, float* out, uint32_t outWidth, const uint32_t* first,
                      const float* weights, uint32_t taps, uint32_t work) {
  for (uint32_t i = 0; i < outWidth; ++i) {
    const float* w = weights + uint64_t(i) * taps;
    const float* p = in + uint64_t(first[i]) * work;
    for (uint32_t c = 0; c < work; ++c) {
      double total = 0;
      for (uint32_t b = 0; b < taps; b += kScaleBlock) {
        const uint32_t end = std::min(taps, b + kScaleBlock);
        float s = w[b] * p[uint64_t(b) * work + c];
        for (uint32_t k = b + 1; k < end; ++k) s = s + w[k] * p[uint64_t(k) * work + c];
        total = b == 0 ? double(s) : total + double(s);
      }
      out[uint64_t(i) * work + c] = float(total);
    }
  }
}

void Horizontal4Scalar(const float* in, float* out, uint32_t outWidth, const uint32_t* first,
                       const float* weights, uint32_t taps) {
  for (uint32_t i = 0; i < outWidth; ++i) {
    const float* w = weights + uint64_t(i) * taps;
    const float* p = in + uint64_t(first[i]) * 4;
    double t0 = 0, t1 = 0, t2 = 0, t3 = 0;
    for (uint32_t b = 0; b < taps; b += kScaleBlock) {
      const uint32_t end = std::min(taps, b + kScaleBlock);
      const float* q = p + uint64_t(b) * 4;
      float s0 = w[b] * q[0], s1 = w[b] * q[1], s2 = w[b] * q[2], s3 = w[b] * q[3];
      for (uint32_t k = b + 1; k < end; ++k) {
        q = p + uint64_t(k) * 4;
        s0 = s0 + w[k] * q[0];
        s1 = s1 + w[k] * q[1];
        s2 = s2 + w[k] * q[2];
        s3 = s3 + w[k] * q[3];
      }
      if (b == 0) {
        t0 = s0, t1 = s1, t2 = s2, t3 = s3;
      } else {
        t0 = t0 + double(s0), t1 = t1 + double(s1), t2 = t2 + double(s2), t3 = t3 + double(s3);
      }
    }
    float* o = out + uint64_t(i) * 4;
    o[0] = float(t0);
    o[1] = float(t1);
    o[2] = float(t2);
    o[3] = float(t3);
  }
}

// total[i] = acc[i] (when not `add`) or total[i] + acc[i], in double: the
// vertical pass's sum of blocks, the same code for every SIMD level.
void AddBlock(double* total, const float* acc, uint64_t n, bool add) {
  if (add) {
    for (uint64_t i = 0; i < n; ++i) total[i] = total[i] + double(acc[i]);
  } else {
    for (uint64_t i = 0; i < n; ++i) total[i] = double(acc[i]);
  }
}

void AccumulateScalar(float* acc, const float* row, float w, size_t n, bool start) {
  if (start) {
    for (size_t i = 0; i < n; ++i) acc[i] = w * row[i];
  } else {
    for (size_t i = 0; i < n; ++i) acc[i] = acc[i] + w * row[i];
  }
}

}  // namespace

// Every 8-bit alpha over 255, exactly as float(a) / 255.0f.
static const float* UnitAlphas() {
  static const struct Table {
    float v[256];
    Table() {
      for (int a = 0; a < 256; ++a) v[a] = float(a) / 255.0f;
    }
  } table;
  return table.v;
}

void Rgba8ToFloatsScalar(const uint8_t* in, float* out, uint32_t width) {
  const float* unit = UnitAlphas();
  for (uint32_t x = 0; x < width; ++x) {
    const uint8_t* p = in + uint64_t(x) * 4;
    float* o = out + uint64_t(x) * 4;
    const float f = unit[p[3]];
    o[0] = float(p[0]) * f;
    o[1] = float(p[1]) * f;
    o[2] = float(p[2]) * f;
    o[3] = float(p[3]);
  }
}

void FloatsToRgba8Scalar(const float* in, uint8_t* out, uint32_t width) {
  for (uint32_t x = 0; x < width; ++x) {
    const float* v = in + uint64_t(x) * 4;
    uint8_t* p = out + uint64_t(x) * 4;
    const uint32_t a = Round(v[3], 255.0f);
    if (a == 0) {
      p[0] = p[1] = p[2] = p[3] = 0;
      continue;
    }
    const float factor = 255.0f / std::min(v[3], 255.0f);
    p[0] = uint8_t(Round(v[0] * factor, 255.0f));
    p[1] = uint8_t(Round(v[1] * factor, 255.0f));
    p[2] = uint8_t(Round(v[2] * factor, 255.0f));
    p[3] = uint8_t(a);
  }
}

namespace {

const ScaleRoutines kScalar = {"scalar", Horizontal4Scalar, AccumulateScalar, Rgba8ToFloatsScalar,
                               FloatsToRgba8Scalar};

const ScaleRoutines& Choose() {
  const char* cap = std::getenv("PIXMILL_SIMD");
  const bool allowed = cap == nullptr || std::strcmp(cap, "avx2") == 0;
  const ScaleRoutines* avx2 = allowed ? Avx2ScaleRoutines() : nullptr;
  const ScaleRoutines* neon = cap == nullptr || std::strcmp(cap, "scalar") != 0 ? NeonScaleRoutines() : nullptr;
  return avx2 != nullptr ? *avx2 : neon != nullptr ? *neon : kScalar;
}

void ScaleNearest(const ScalePlan& plan, const uint8_t* in, uint8_t* out, uint32_t firstRow, uint32_t endRow) {
  const uint64_t px = uint64_t(plan.layout.channels) * plan.layout.sampleBytes;
  const uint64_t inRow = ScaleRowBytes(plan, plan.inWidth), outRow = ScaleRowBytes(plan, plan.outWidth);
  for (uint32_t y = firstRow; y < endRow; ++y) {
    const uint8_t* src = in + plan.nearestY[y] * inRow;
    uint8_t* dst = out + y * outRow;
    if (y > firstRow && plan.nearestY[y] == plan.nearestY[y - 1]) {
      std::memcpy(dst, dst - outRow, outRow);
      continue;
    }
    for (uint32_t x = 0; x < plan.outWidth; ++x) std::memcpy(dst + x * px, src + plan.nearestX[x] * px, px);
  }
}

}  // namespace

const ScaleRoutines& ScalarScaleRoutines() { return kScalar; }

const ScaleRoutines& ScaleRoutinesInUse() {
  static const ScaleRoutines& chosen = Choose();
  return chosen;
}

void PlanScale(const ScaleLayout& layout, ScaleKernel kernel, uint32_t inWidth, uint32_t inHeight,
               uint32_t outWidth, uint32_t outHeight, ScalePlan* plan) {
  plan->layout = layout;
  plan->kernel = kernel;
  plan->inWidth = inWidth;
  plan->inHeight = inHeight;
  plan->outWidth = outWidth;
  plan->outHeight = outHeight;
  plan->work = layout.channels >= 3 ? 4 : layout.channels;
  if (kernel == ScaleKernel::kNearest) {
    plan->nearestX = NearestMap(inWidth, outWidth);
    plan->nearestY = NearestMap(inHeight, outHeight);
    return;
  }
  PlanAxis(kernel, inWidth, outWidth, &plan->horizontal);
  PlanAxis(kernel, inHeight, outHeight, &plan->vertical);
}

void ScaleRowHorizontal(const ScalePlan& plan, const uint8_t* row, float* source, float* slot) {
  const ScaleAxis& h = plan.horizontal;
  RowToFloats(plan, row, source, UnitAlphas());
  if (plan.work == 4) {
    ScaleRoutinesInUse().horizontal4(source, slot, plan.outWidth, h.first.data(), h.weights.data(), h.taps);
  } else {
    HorizontalNarrow(source, slot, plan.outWidth, h.first.data(), h.weights.data(), h.taps, plan.work);
  }
}

void ScaleRowAccumulate(const ScalePlan& plan, float* acc, const float* slot, float weight, bool start) {
  ScaleRoutinesInUse().accumulate(acc, slot, weight, uint64_t(plan.outWidth) * plan.work, start);
}

void ScaleRowAddBlock(const ScalePlan& plan, double* total, const float* acc, bool add) {
  AddBlock(total, acc, uint64_t(plan.outWidth) * plan.work, add);
}

void ScaleRowFinish(const ScalePlan& plan, const float* acc, uint8_t* row) { FloatsToRow(plan, acc, row); }

bool ScaleRows(const ScalePlan& plan, const uint8_t* in, uint8_t* out, uint32_t firstRow, uint32_t endRow) {
  if (firstRow >= endRow) return true;
  if (plan.kernel == ScaleKernel::kNearest) {
    ScaleNearest(plan, in, out, firstRow, endRow);
    return true;
  }
  if (plan.inWidth == plan.outWidth && plan.inHeight == plan.outHeight) {
    // An unchanged size is a copy, whatever the kernel.
    const uint64_t row = ScaleRowBytes(plan, plan.outWidth);
    std::memcpy(out + firstRow * row, in + firstRow * row, (endRow - firstRow) * row);
    return true;
  }
  try {
    const uint32_t work = plan.work;
    const uint64_t inRow = ScaleRowBytes(plan, plan.inWidth), outRow = ScaleRowBytes(plan, plan.outWidth);
    const uint64_t ringRow = uint64_t(plan.outWidth) * work;
    const uint64_t slots = std::max<uint64_t>(1, std::min<uint64_t>(plan.vertical.taps, kMaxRingBytes / (ringRow * 4)));
    std::vector<float> source(uint64_t(plan.inWidth) * work), ring(slots * ringRow), acc(ringRow);
    // The sums of whole blocks of rows, for a column of more taps than one block.
    std::vector<double> total(plan.vertical.taps >= kScaleBlock ? ringRow : 0);
    std::vector<int64_t> tag(slots, -1);
    const ScaleAxis& v = plan.vertical;
    for (uint32_t y = firstRow; y < endRow; ++y) {
      bool start = true;
      uint32_t inBlock = 0;  // rows in `acc` since the last flush
      bool totalled = false;  // `total` holds blocks of this row
      for (uint32_t k = 0; k < v.taps; ++k) {
        const float w = v.weights[uint64_t(y) * v.taps + k];
        if (w == 0.0f) continue;
        const uint32_t r = v.first[y] + k;
        float* slot = ring.data() + (r % slots) * ringRow;
        if (tag[r % slots] != r) {
          ScaleRowHorizontal(plan, in + r * inRow, source.data(), slot);
          tag[r % slots] = r;
        }
        ScaleRowAccumulate(plan, acc.data(), slot, w, start);
        start = false;
        if (++inBlock == kScaleBlock) {
          AddBlock(total.data(), acc.data(), ringRow, totalled);
          totalled = true;
          inBlock = 0;
          start = true;
        }
      }
      if (totalled) {
        if (inBlock > 0) AddBlock(total.data(), acc.data(), ringRow, true);
        for (uint64_t i = 0; i < ringRow; ++i) acc[i] = float(total[i]);
      }
      ScaleRowFinish(plan, acc.data(), out + y * outRow);
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

std::vector<ScaleStrip> PlanScaleStrips(const ScalePlan& plan, uint32_t threads) {
  if (threads < 1) threads = 1;
  uint64_t rows = (kMinStripPixels + plan.outWidth - 1) / plan.outWidth;
  rows = std::max<uint64_t>(rows, (uint64_t(plan.outHeight) + threads - 1) / threads);
  std::vector<ScaleStrip> strips;
  for (uint64_t first = 0; first < plan.outHeight; first += rows) {
    strips.push_back({uint32_t(first), uint32_t(std::min<uint64_t>(plan.outHeight, first + rows))});
  }
  return strips;
}

}  // namespace pixmill
