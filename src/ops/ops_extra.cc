// The second module's pixel entries: scale, scaleAsync, quantize and
// quantizeAsync over the cores in scale.cc and quantize.cc. lib/scale.js
// checks every option and names it in its errors; the handlers here check
// again only what keeps memory safe, and refuse anything else with one plain
// message.
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "../module/extra_members.h"
#include "../module/napi_binding.h"
#include "../common/sizes.h"
#include "quantize.h"
#include "scale.h"

namespace pixmill {
namespace {

const char kScaleArguments[] = "Invalid scale arguments.";
const char kScaleFailed[] = "Could not scale the image (out of memory).";
const char kQuantizeArguments[] = "Invalid quantize arguments.";
const char kQuantizeFailed[] = "Could not quantize the image (out of memory).";

// Arguments 0 to 9 of scale and scaleAsync, checked.
struct ScaleArgs {
  ByteView pixels;
  ScaleLayout layout;
  uint32_t inWidth = 0, inHeight = 0, outWidth = 0, outHeight = 0;
  ScaleKernel kernel = ScaleKernel::kLanczos3;
  uint64_t outBytes = 0;
};

// scale(pixels, width, height, channels, sampleBytes, alpha + 1, flags,
// outWidth, outHeight, kernel): flags bit 0 for premultiplied colours, bit 1
// for 2-byte samples in host order; kernel 0 to 4 as ScaleKernel. Returns
// false when the arguments are refused (a conversion threw, or they do not
// describe memory that is there).
bool ReadScaleArgs(Args& in, ScaleArgs* a) {
  a->inWidth = in.Uint32(1);
  a->inHeight = in.Uint32(2);
  const uint32_t channels = in.Uint32(3), sampleBytes = in.Uint32(4), alpha = in.Uint32(5);
  const uint32_t flags = in.Uint32(6);
  a->outWidth = in.Uint32(7);
  a->outHeight = in.Uint32(8);
  const uint32_t kernel = in.Uint32(9);
  if (in.RethrowPending()) return false;
  a->pixels = ViewOf(in.env(), in[0]);
  uint64_t needed, outBytes;
  const bool ok = a->pixels.valid && channels >= 1 && channels <= 4 && (sampleBytes == 1 || sampleBytes == 2) &&
                  alpha <= channels && kernel <= 4 && a->inWidth > 0 && a->inHeight > 0 && a->outWidth > 0 &&
                  a->outHeight > 0 && MulSize(a->inWidth, a->inHeight, channels * sampleBytes, &needed) &&
                  needed <= a->pixels.length &&
                  MulSize(a->outWidth, a->outHeight, channels * sampleBytes, &outBytes) && outBytes <= kMaxResultBytes &&
                  !((flags & 1) && alpha == 0);
  if (!ok) {
    ThrowTypeError(in.env(), kScaleArguments);
    return false;
  }
  a->layout.channels = channels;
  a->layout.sampleBytes = sampleBytes;
  a->layout.alpha = int(alpha) - 1;
  a->layout.premultiplied = (flags & 1) != 0;
  a->layout.hostOrder = (flags & 2) != 0;
  a->kernel = static_cast<ScaleKernel>(kernel);
  a->outBytes = outBytes;
  return true;
}

bool MakePlan(const ScaleArgs& a, ScalePlan* plan) {
  try {
    PlanScale(a.layout, a.kernel, a.inWidth, a.inHeight, a.outWidth, a.outHeight, plan);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// One scale on the worker pool: the output rows in strips, each strip a pool
// request of its own, queued at once. When the last has come back (on
// the script thread), the job itself is queued, to complete through the
// pool job's own path with (null, pixels) or an Error. With one strip the
// job's Execute scales the whole image. Created and destroyed on the script
// thread; Execute and the strips run on pool threads and touch no script
// value, each strip only its own rows of the output.
class ScaleJob : public StripPoolJob {
 public:
  ScaleJob(napi_env env, napi_value done, JobTracker* tracker, ScalePlan&& plan, uint64_t outBytes,
           uint32_t threads, napi_value buffer, const ByteView& view)
      : StripPoolJob(env, done, tracker), plan_(std::move(plan)), outBytes_(outBytes) {
    held_ = pixels_.Take(env, buffer, view);
    out_ = static_cast<uint8_t*>(std::malloc(outBytes_ > 0 ? outBytes_ : 1));
    ranges_ = PlanScaleStrips(plan_, threads);
    failed_.assign(ranges_.size(), 0);
  }

  ~ScaleJob() override { std::free(out_); }

  // Script thread.
  void Start() {
    if (!held_ || out_ == nullptr || ranges_.size() < 2) {
      whole_ = true;
      QueueWhole();
      return;
    }
    QueueStrips(ranges_.size());
  }

  // Pool thread.
  void Execute() override {
    if (!held_ || out_ == nullptr) return SetErrorMessage(kScaleFailed);
    if (whole_) {
      if (!ScaleRows(plan_, pixels_.data(), out_, 0, plan_.outHeight)) SetErrorMessage(kScaleFailed);
      return;
    }
    for (uint8_t failed : failed_) {
      if (failed) return SetErrorMessage(kScaleFailed);
    }
  }

 protected:
  void HandleOKCallback() override {
    uint8_t* data = out_;
    out_ = nullptr;  // the Buffer owns the pixels from here
    napi_value argv[] = {Null(env_), AdoptBuffer(env_, data, static_cast<size_t>(outBytes_))};
    Callback(2, argv);
  }

  // Pool thread: one strip's rows of the output, and nothing else.
  void RunStrip(size_t index) override {
    const ScaleStrip& range = ranges_[index];
    failed_[index] = !ScaleRows(plan_, pixels_.data(), out_, range.first, range.end);
  }

 private:
  ScalePlan plan_;
  uint64_t outBytes_;
  HeldBytes pixels_;
  bool held_ = true;
  uint8_t* out_ = nullptr;
  std::vector<ScaleStrip> ranges_;
  std::vector<uint8_t> failed_;  // one flag a strip, each written by its strip alone
  bool whole_ = false;
};

}  // namespace

// scale(pixels, ...; see ReadScaleArgs): the scaled pixels as a new Buffer,
// on the calling thread.
PIXMILL_METHOD(ScaleSync) {
  Args in(env, info);
  ScaleArgs a;
  if (!ReadScaleArgs(in, &a)) return nullptr;
  ScalePlan plan;
  if (!MakePlan(a, &plan)) return ThrowTypeError(env, kScaleFailed);
  uint8_t* out = static_cast<uint8_t*>(std::malloc(a.outBytes > 0 ? a.outBytes : 1));
  if (out == nullptr) return ThrowTypeError(env, kScaleFailed);
  if (!ScaleRows(plan, a.pixels.data, out, 0, a.outHeight)) {
    std::free(out);
    return ThrowTypeError(env, kScaleFailed);
  }
  return AdoptBuffer(env, out, static_cast<size_t>(a.outBytes));
}

// scaleAsync(pixels, ...as scale..., threads, done): queues the scale on up
// to `threads` pool threads and returns its job id; `done` receives (error)
// or (null, pixels), or nothing when cancelled.
PIXMILL_METHOD(ScaleAsync) {
  Args in(env, info);
  ScaleArgs a;
  if (!ReadScaleArgs(in, &a)) return nullptr;
  const uint32_t threads = in.Uint32(10);
  if (in.RethrowPending()) return nullptr;
  if (!IsFunction(env, in[11])) return ThrowTypeError(env, "Callback must be a function.");
  ScalePlan plan;
  if (!MakePlan(a, &plan)) return ThrowTypeError(env, kScaleFailed);
  JobTracker* tracker = static_cast<JobTracker*>(in.Data());
  ScaleJob* job = new ScaleJob(env, in[11], tracker, std::move(plan), a.outBytes, threads, in[0], a.pixels);
  napi_value id = Number(env, static_cast<double>(job->id()));
  job->Start();
  return id;
}

namespace {

// Arguments 0 to 6 of quantize and quantizeAsync, checked: pixels, width,
// height, channels (3 or 4), colors, dither, and the samples' layout (0 8-bit,
// 1 16-bit most significant byte first, 2 16-bit in host order). Returns
// false, with the error thrown, when they are refused.
struct QuantizeArgs {
  ByteView pixels;
  uint32_t width = 0, height = 0, channels = 0, colors = 0, samples = 0;
  float dither = 0;
};

bool ReadQuantizeArgs(Args& in, QuantizeArgs* a) {
  a->width = in.Uint32(1);
  a->height = in.Uint32(2);
  a->channels = in.Uint32(3);
  a->colors = in.Uint32(4);
  const double dither = in.Number(5);
  a->samples = in.Uint32(6);
  if (in.RethrowPending()) return false;
  a->pixels = ViewOf(in.env(), in[0]);
  uint64_t needed, count;
  if (!a->pixels.valid || (a->channels != 3 && a->channels != 4) || a->colors < 2 || a->colors > 256 ||
      !(dither >= 0 && dither <= 1) || a->samples > 2 || a->width == 0 || a->height == 0 ||
      !MulSize(a->width, a->height, a->channels * (a->samples ? 2 : 1), &needed) || needed > a->pixels.length ||
      !MulSize(a->width, a->height, &count) || count > kMaxResultBytes) {
    ThrowTypeError(in.env(), kQuantizeArguments);
    return false;
  }
  a->dither = float(dither);
  return true;
}

// Runs the core on the arguments' geometry; any thread.
bool RunQuantize(const QuantizeArgs& a, const uint8_t* pixels, QuantizedImage* q) {
  return QuantizeSamples(pixels, a.width, a.height, a.channels, static_cast<QuantizeSamplesLayout>(a.samples),
                         a.colors, a.dither, q);
}

// { data, palette, bitDepth, rowBytes, exact }: the packed rows and the
// palette as a Buffer of RGBA entries.
napi_value MakeQuantizeResult(napi_env env, const QuantizedImage& q) {
  napi_value result = NewObject(env);
  Put(env, result, "data", CopyBuffer(env, q.rows.data(), q.rows.size()));
  Put(env, result, "palette", CopyBuffer(env, q.palette.data(), q.palette.size()));
  PutNumber(env, result, "bitDepth", q.bitDepth);
  PutNumber(env, result, "rowBytes", static_cast<double>(q.rowBytes));
  Put(env, result, "exact", Boolean(env, q.exact));
  return result;
}

// One quantisation on pixmill's threads. Made and destroyed on the script
// thread; Execute alone runs on a pool thread and touches no script value.
class QuantizeJob : public PoolJob {
 public:
  QuantizeJob(napi_env env, napi_value done, JobTracker* tracker, const QuantizeArgs& args, napi_value buffer)
      : PoolJob(env, done, tracker), args_(args) {
    held_ = pixels_.Take(env, buffer, args.pixels);
  }

  // Pool thread.
  void Execute() override {
    if (!held_ || !RunQuantize(args_, pixels_.data(), &result_)) SetErrorMessage(kQuantizeFailed);
  }

 protected:
  void HandleOKCallback() override {
    napi_value argv[] = {Null(env_), MakeQuantizeResult(env_, result_)};
    Callback(2, argv);
  }

 private:
  QuantizeArgs args_;  // its view is read only through pixels_
  HeldBytes pixels_;
  bool held_ = true;
  QuantizedImage result_;
};

}  // namespace

// quantize(pixels, width, height, channels, colors, dither, samples; see
// ReadQuantizeArgs): the result object, on the calling thread.
PIXMILL_METHOD(QuantizeSync) {
  Args in(env, info);
  QuantizeArgs a;
  if (!ReadQuantizeArgs(in, &a)) return nullptr;
  QuantizedImage q;
  if (!RunQuantize(a, a.pixels.data, &q)) return ThrowTypeError(env, kQuantizeFailed);
  return MakeQuantizeResult(env, q);
}

// quantizeAsync(...as quantize..., done): queues the quantisation and returns
// its job id; `done` receives (error) or (null, result), or nothing when
// cancelled.
PIXMILL_METHOD(QuantizeAsync) {
  Args in(env, info);
  QuantizeArgs a;
  if (!ReadQuantizeArgs(in, &a)) return nullptr;
  if (!IsFunction(env, in[7])) return ThrowTypeError(env, "Callback must be a function.");
  JobTracker* tracker = static_cast<JobTracker*>(in.Data());
  QuantizeJob* job = new QuantizeJob(env, in[7], tracker, a, in[0]);
  napi_value id = Number(env, static_cast<double>(job->id()));
  job->Queue();
  return id;
}

// scaleLevel(): the SIMD level the scaling routines run at.
PIXMILL_METHOD(ScaleLevel) { return String(env, ScaleRoutinesInUse().level); }

}  // namespace pixmill
