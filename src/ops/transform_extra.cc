// The second module's entries for rotate, flip, flop, composite and the
// band-wise scale, over the cores in transform.cc, composite.cc and
// scale_bands.cc. lib/transform.js and lib/pipeline.js check every option
// and name it in their errors; the handlers here check again only what
// keeps memory safe, and refuse anything else with one plain message.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "../module/extra_members.h"
#include "../module/napi_binding.h"
#include "../common/result_blocks.h"
#include "../common/sizes.h"
#include "composite.h"
#include "scale_bands.h"
#include "transform.h"
#include "../decode/stream_decoder.h"

namespace pixmill {

// In stream_fast_extra.cc: the bands waiting in a fast decoder.
bool TakeFastDecoderBands(JobTracker* tracker, uint64_t id, std::vector<DecodedBand>* bands);

namespace {

const char kTransformArguments[] = "Invalid transform arguments.";
const char kCompositeArguments[] = "Invalid composite arguments.";
const char kScalerArguments[] = "Invalid scaler arguments.";
const char kOutOfMemory[] = "Out of memory.";

JobTracker* TrackerOf(Args& in) { return static_cast<JobTracker*>(in.Data()); }

// A pixel job's bytes: the input held, the output from malloc, adopted by
// the result Buffer.
struct TransformArgs {
  ByteView pixels;
  uint32_t width = 0, height = 0, bits = 0;
  Transform kind = Transform::kRotate90;
  uint64_t outBytes = 0;
};

// (pixels, width, height, bitsPerPixel, kind): kind 0 to 4 as Transform.
bool ReadTransformArgs(Args& in, TransformArgs* a) {
  a->width = in.Uint32(1);
  a->height = in.Uint32(2);
  a->bits = in.Uint32(3);
  const uint32_t kind = in.Uint32(4);
  if (in.RethrowPending()) return false;
  a->pixels = ViewOf(in.env(), in[0]);
  uint32_t ow = 0, oh = 0;
  a->kind = static_cast<Transform>(kind <= 4 ? kind : 0);
  TransformedSize(a->kind, a->width, a->height, &ow, &oh);
  uint64_t needed = 0;
  const bool ok = a->pixels.valid && kind <= 4 && a->width > 0 && a->height > 0 && TransformableBits(a->bits) &&
                  MulSize(RowBytesOf(a->width, a->bits), a->height, &needed) && needed <= a->pixels.length &&
                  MulSize(RowBytesOf(ow, a->bits), oh, &a->outBytes) && a->outBytes <= kMaxResultBytes;
  if (!ok) ThrowTypeError(in.env(), kTransformArguments);
  return ok;
}

struct CompositeArgs {
  ByteView target, source;
  uint32_t width = 0, height = 0, sourceWidth = 0, sourceHeight = 0;
  int64_t left = 0, top = 0;
  CompositeLayout layout;
  uint64_t bytes = 0;
};

// (target, width, height, source, sourceWidth, sourceHeight, left, top,
// channels, sampleBytes, flags): flags bit 0 premultiplied, bit 1 host order.
bool ReadCompositeArgs(Args& in, CompositeArgs* a) {
  a->width = in.Uint32(1);
  a->height = in.Uint32(2);
  a->sourceWidth = in.Uint32(4);
  a->sourceHeight = in.Uint32(5);
  const double left = in.Number(6), top = in.Number(7);
  const uint32_t channels = in.Uint32(8), sampleBytes = in.Uint32(9), flags = in.Uint32(10);
  if (in.RethrowPending()) return false;
  a->target = ViewOf(in.env(), in[0]);
  a->source = ViewOf(in.env(), in[3]);
  constexpr double kReach = 4294967296.0;
  uint64_t sourceBytes = 0;
  const bool ok = a->target.valid && a->source.valid && (channels == 2 || channels == 4) &&
                  (sampleBytes == 1 || sampleBytes == 2) && a->width > 0 && a->height > 0 && a->sourceWidth > 0 &&
                  a->sourceHeight > 0 && left > -kReach && left < kReach && top > -kReach && top < kReach &&
                  MulSize(a->width, a->height, channels * sampleBytes, &a->bytes) && a->bytes <= a->target.length &&
                  a->bytes <= kMaxResultBytes &&
                  MulSize(a->sourceWidth, a->sourceHeight, channels * sampleBytes, &sourceBytes) &&
                  sourceBytes <= a->source.length;
  if (!ok) {
    ThrowTypeError(in.env(), kCompositeArguments);
    return false;
  }
  a->left = int64_t(left);
  a->top = int64_t(top);
  a->layout.channels = channels;
  a->layout.sampleBytes = sampleBytes;
  a->layout.premultiplied = (flags & 1) != 0;
  a->layout.hostOrder = (flags & 2) != 0;
  return true;
}

// One transform or composite on pixmill's threads. Created and destroyed on
// the script thread; Execute runs on a pool thread and touches no script
// value: it reads the held copies of the inputs and writes its own block.
class PixelJob : public PoolJob {
 public:
  PixelJob(napi_env env, napi_value done, JobTracker* tracker, uint64_t outBytes)
      : PoolJob(env, done, tracker), outBytes_(outBytes) {
    out_ = static_cast<uint8_t*>(std::malloc(outBytes_ > 0 ? outBytes_ : 1));
  }
  ~PixelJob() override { std::free(out_); }

  // Script thread: holds an input; false when a needed copy found no memory.
  bool Hold(HeldBytes* bytes, napi_value value, const ByteView& view) { return bytes->Take(env_, value, view); }

  TransformArgs transform;
  CompositeArgs composite;
  bool isComposite = false;
  bool held = true;
  HeldBytes first, second;

  // Pool thread.
  void Execute() override {
    if (!held || out_ == nullptr) return SetErrorMessage(kOutOfMemory);
    if (!isComposite) {
      return TransformPixels(first.data(), transform.width, transform.height, transform.bits, transform.kind, out_);
    }
    const CompositeArgs& c = composite;
    std::memcpy(out_, first.data(), c.bytes);
    CompositeOver(out_, c.width, c.height, second.data(), c.sourceWidth, c.sourceHeight, c.left, c.top, c.layout);
  }

 protected:
  void HandleOKCallback() override {
    uint8_t* data = out_;
    out_ = nullptr;  // the Buffer owns the pixels from here
    napi_value argv[] = {Null(env_), AdoptBuffer(env_, data, static_cast<size_t>(outBytes_))};
    Callback(2, argv);
  }

 private:
  uint64_t outBytes_;
  uint8_t* out_ = nullptr;
};

bool CallbackAt(Args& in, int i) {
  if (IsFunction(in.env(), in[i])) return true;
  ThrowTypeError(in.env(), "Callback must be a function.");
  return false;
}

// ------------------------------------------------------------ band scaler

class ScalerState : public StreamState {
 public:
  uint64_t MemoryInUse() const override { return sizeof(*this) + scaler.MemoryInUse(); }
  Kind kind() const override { return kScaler; }
  BandScaler scaler;
};

ScalerState* ScalerOf(JobTracker* tracker, uint64_t id) {
  StreamState* state = FindStream(tracker, id);
  if (state == nullptr || state->doomed || state->kind() != StreamState::kScaler) return nullptr;
  return static_cast<ScalerState*>(state);
}

// One band through a scaler on pixmill's threads. Created and destroyed on the
// script thread; Execute alone runs on a pool thread and touches no script
// value, only the scaler (which no other job has meanwhile) and its rows.
class ScalerFeedJob : public StreamJob<ScalerState> {
 public:
  ScalerFeedJob(napi_env env, napi_value done, JobTracker* tracker, uint64_t id, ScalerState* state, napi_value rows,
                const ByteView& view, uint32_t count)
      : StreamJob(env, done, tracker, id, state), count_(count) {
    held_ = rows_.Take(env, rows, view);
  }
  // The bands of a fast decoder instead of a view of rows: the job owns them.
  ScalerFeedJob(napi_env env, napi_value done, JobTracker* tracker, uint64_t id, ScalerState* state,
                std::vector<DecodedBand>&& bands)
      : StreamJob(env, done, tracker, id, state), count_(0), bands_(std::move(bands)) {}
  ~ScalerFeedJob() override {
    for (DecodedBand& band : bands_) GiveResultBlock(band.data);
  }

  // Pool thread.
  void Execute() override {
    if (!held_) return SetErrorMessage(kOutOfMemory);
    try {
      if (count_ > 0) state_->scaler.Feed(rows_.data(), count_, &out_);
      const ScalePlan& plan = state_->scaler.plan();
      for (DecodedBand& band : bands_) {
        // Whole rows that fit, as scalerFeed checks them.
        const uint64_t rowBytes = ScaleRowBytes(plan, plan.inWidth);
        const uint32_t rows = uint32_t(std::min<uint64_t>(band.size / rowBytes, plan.inHeight - state_->scaler.rowsIn()));
        state_->scaler.Feed(band.data, rows, &out_);
        // Back to the pool for the decoder's next band.
        GiveResultBlock(band.data);
        band.data = nullptr;
      }
    } catch (const std::bad_alloc&) {
      SetErrorMessage(kOutOfMemory);
    }
  }

 protected:
  void HandleOKCallback() override {
    if (EndIfFreed()) return;
    state_->Account();
    Release();
    uint8_t* data = static_cast<uint8_t*>(std::malloc(out_.empty() ? 1 : out_.size()));
    if (data == nullptr) {
      napi_value argv[] = {MakeError(env_, kOutOfMemory)};
      Callback(1, argv);
      return;
    }
    if (!out_.empty()) std::memcpy(data, out_.data(), out_.size());
    napi_value argv[] = {Null(env_), AdoptBuffer(env_, data, out_.size())};
    Callback(2, argv);
  }

  void HandleErrorCallback() override {
    Release();
    napi_value argv[] = {MakeError(env_, ErrorMessage())};
    Callback(1, argv);
  }

 private:
  HeldBytes rows_;
  bool held_ = true;
  uint32_t count_;
  std::vector<DecodedBand> bands_;
  std::vector<uint8_t> out_;
};

}  // namespace

// transform(pixels, width, height, bitsPerPixel, kind): the moved pixels as
// a new Buffer, on the calling thread.
PIXMILL_METHOD(TransformSync) {
  Args in(env, info);
  TransformArgs a;
  if (!ReadTransformArgs(in, &a)) return nullptr;
  uint8_t* out = static_cast<uint8_t*>(std::malloc(a.outBytes > 0 ? a.outBytes : 1));
  if (out == nullptr) return ThrowError(env, kOutOfMemory);
  TransformPixels(a.pixels.data, a.width, a.height, a.bits, a.kind, out);
  return AdoptBuffer(env, out, static_cast<size_t>(a.outBytes));
}

// transformAsync(...as transform..., done): on pixmill's threads; returns the job's
// id, and `done` receives (error) or (null, pixels), or nothing when cancelled.
PIXMILL_METHOD(TransformAsync) {
  Args in(env, info);
  TransformArgs a;
  if (!ReadTransformArgs(in, &a) || !CallbackAt(in, 5)) return nullptr;
  PixelJob* job = new PixelJob(env, in[5], TrackerOf(in), a.outBytes);
  job->transform = a;
  job->held = job->Hold(&job->first, in[0], a.pixels);
  napi_value id = Number(env, static_cast<double>(job->id()));
  job->Queue();
  return id;
}

// composite(target, width, height, source, sourceWidth, sourceHeight, left,
// top, channels, sampleBytes, flags): a copy of the target with the source
// laid over it, as a new Buffer, on the calling thread.
PIXMILL_METHOD(CompositeSync) {
  Args in(env, info);
  CompositeArgs a;
  if (!ReadCompositeArgs(in, &a)) return nullptr;
  uint8_t* out = static_cast<uint8_t*>(std::malloc(a.bytes > 0 ? a.bytes : 1));
  if (out == nullptr) return ThrowError(env, kOutOfMemory);
  std::memcpy(out, a.target.data, a.bytes);
  CompositeOver(out, a.width, a.height, a.source.data, a.sourceWidth, a.sourceHeight, a.left, a.top, a.layout);
  return AdoptBuffer(env, out, static_cast<size_t>(a.bytes));
}

// compositeAsync(...as composite..., done): on pixmill's threads, as
// transformAsync.
PIXMILL_METHOD(CompositeAsync) {
  Args in(env, info);
  CompositeArgs a;
  if (!ReadCompositeArgs(in, &a) || !CallbackAt(in, 11)) return nullptr;
  PixelJob* job = new PixelJob(env, in[11], TrackerOf(in), a.bytes);
  job->composite = a;
  job->isComposite = true;
  job->held = job->Hold(&job->first, in[0], a.target) && job->Hold(&job->second, in[3], a.source);
  napi_value id = Number(env, static_cast<double>(job->id()));
  job->Queue();
  return id;
}

// scalerOpen(channels, sampleBytes, alpha + 1, flags, width, height,
// outWidth, outHeight, kernel): a new band scaler's id (arguments as scale
// takes them), or -1 when its ring would be too large for bands.
PIXMILL_METHOD(ScalerOpen) {
  Args in(env, info);
  const uint32_t channels = in.Uint32(0), sampleBytes = in.Uint32(1), alpha = in.Uint32(2), flags = in.Uint32(3);
  const uint32_t width = in.Uint32(4), height = in.Uint32(5), outWidth = in.Uint32(6), outHeight = in.Uint32(7);
  const uint32_t kernel = in.Uint32(8);
  if (in.RethrowPending()) return nullptr;
  uint64_t outBytes = 0;
  if (channels < 1 || channels > 4 || (sampleBytes != 1 && sampleBytes != 2) || alpha > channels || kernel > 4 ||
      width == 0 || height == 0 || outWidth == 0 || outHeight == 0 || ((flags & 1) && alpha == 0) ||
      !MulSize(outWidth, outHeight, channels * sampleBytes, &outBytes)) {
    return ThrowTypeError(env, kScalerArguments);
  }
  ScaleLayout layout;
  layout.channels = channels;
  layout.sampleBytes = sampleBytes;
  layout.alpha = int(alpha) - 1;
  layout.premultiplied = (flags & 1) != 0;
  layout.hostOrder = (flags & 2) != 0;
  ScalerState* state = new ScalerState();
  try {
    ScalePlan plan;
    PlanScale(layout, static_cast<ScaleKernel>(kernel), width, height, outWidth, outHeight, &plan);
    if (!state->scaler.Open(std::move(plan))) {
      delete state;
      return Number(env, -1);
    }
  } catch (const std::bad_alloc&) {
    delete state;
    return ThrowError(env, kOutOfMemory);
  }
  return Number(env, static_cast<double>(AddStream(TrackerOf(in), state)));
}

// scalerFeed(id, rows, done): the next whole input rows through the scaler
// on pixmill's threads; returns the job's id, and `done` receives (null, the output
// rows they finished, maybe none) or (error), or nothing when the scaler
// was freed meanwhile. streamFree(id) frees it.
PIXMILL_METHOD(ScalerFeed) {
  Args in(env, info);
  const uint64_t id = in.Count(0);
  if (in.RethrowPending() || !CallbackAt(in, 2)) return nullptr;
  JobTracker* tracker = TrackerOf(in);
  ScalerState* state = ScalerOf(tracker, id);
  if (state == nullptr || state->busy) return ThrowError(env, "The scaler is closed or busy.");
  const ByteView rows = ViewOf(env, in[1]);
  if (!rows.valid) return ThrowTypeError(env, "Rows must be a Buffer, TypedArray or DataView.");
  const ScalePlan& plan = state->scaler.plan();
  const uint64_t rowBytes = ScaleRowBytes(plan, plan.inWidth);
  if (rows.length % rowBytes != 0 || rows.length / rowBytes > plan.inHeight - state->scaler.rowsIn()) {
    return ThrowRangeError(env, "Rows must be whole rows that fit in the image.");
  }
  ScalerFeedJob* job =
      new ScalerFeedJob(env, in[2], tracker, id, state, in[1], rows, static_cast<uint32_t>(rows.length / rowBytes));
  napi_value jobId = Number(env, static_cast<double>(job->id()));
  job->Queue();
  return jobId;
}

// scalerFeedBands(id, decoderId, done): the bands waiting in the fast
// decoder `decoderId` (which must not be busy) through the scaler on
// pixmill's threads, without passing through script; returns the job's id, and `done`
// receives what scalerFeed's does.
PIXMILL_METHOD(ScalerFeedBands) {
  Args in(env, info);
  const uint64_t id = in.Count(0), decoderId = in.Count(1);
  if (in.RethrowPending() || !CallbackAt(in, 2)) return nullptr;
  JobTracker* tracker = TrackerOf(in);
  ScalerState* state = ScalerOf(tracker, id);
  if (state == nullptr || state->busy) return ThrowError(env, "The scaler is closed or busy.");
  std::vector<DecodedBand> bands;
  if (!TakeFastDecoderBands(tracker, decoderId, &bands)) return ThrowError(env, "The decoder is closed or busy.");
  ScalerFeedJob* job = new ScalerFeedJob(env, in[2], tracker, id, state, std::move(bands));
  napi_value jobId = Number(env, static_cast<double>(job->id()));
  job->Queue();
  return jobId;
}

}  // namespace pixmill
