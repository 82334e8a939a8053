// The second module's encoding entries: encode and encodeAsync over the
// encoder core, quiet (nothing on standard error), the job cancellable.
#include "../module/extra_members.h"
#include "../module/napi_binding.h"
#include "encoder.h"
#include "encode_plan.h"
#include "plan_args.h"
#include "strips.h"

#include <new>
#include <vector>

namespace pixmill {
namespace {

const char kStripsInterlaced[] = "The strip encoder takes only non-interlaced images.";
const char kStripsEmpty[] = "The strip encoder takes images of at least one row and column.";

// An encode on the worker pool over pixels held for it (see HeldBytes); the
// completion gets (null, png) or the encoder's Error. Created and destroyed
// on the script thread; Execute alone runs on a pool thread and touches no
// script value.
class EncodeJob : public StripPoolJob {
 public:
  EncodeJob(napi_env env, napi_value done, JobTracker* tracker, napi_value buffer, const ByteView& view)
      : StripPoolJob(env, done, tracker) {
    held_ = pixels_.Take(env, buffer, view);
  }

  // Pool thread.
  void Execute() override {
    if (!held_) return SetErrorMessage(kEncodeFailed);
    Catching(kEncodeFailed, [this] { result_ = Encode(); });
  }

 protected:
  // The file, made on the pool thread; throws the encoder's messages.
  virtual PngBytes Encode() = 0;

  void HandleOKCallback() override {
    const size_t size = result_.size();
    napi_value argv[] = {Null(env_), AdoptBuffer(env_, result_.Release(), size)};
    Callback(2, argv);
  }

  HeldBytes pixels_;
  bool held_ = true;
  PngBytes result_;
};

// The six arguments of encode and encodeAsync.
struct EncodeArgs {
  ByteView pixels;  // an empty view when argument 0 is no typed-array view
  uint32_t width;
  uint32_t height;
  bool alpha;
  int32_t level;        // the unsigned argument taken bit for bit
  int32_t inputFormat;  // likewise
};

// Reads arguments 0 to 5 in position order: pixels, width, height, alpha,
// level (default 9 where its conversion throws), inputFormat (default 0).
// The view is taken after the conversions, which may run script code, so it
// describes the buffer as the encode will see it.
EncodeArgs ReadEncodeArgs(Args& in) {
  EncodeArgs args;
  args.width = in.Uint32(1);
  args.height = in.Uint32(2);
  args.alpha = in.Bool(3);
  args.level = static_cast<int32_t>(in.Uint32(4, 9));
  args.inputFormat = static_cast<int32_t>(in.Uint32(5));
  args.pixels = ViewOf(in.env(), in[0]);
  return args;
}

// Today's encode, quiet.
class QuietEncodeWorker : public EncodeJob {
 public:
  QuietEncodeWorker(napi_env env, napi_value done, JobTracker* tracker, const EncodeArgs& args, napi_value buffer)
      : EncodeJob(env, done, tracker, buffer, args.pixels), args_(args) {}

 protected:
  PngBytes Encode() override {
    return EncodePng(pixels_.data(), pixels_.length(), args_.width, args_.height, args_.alpha,
                     args_.level, args_.inputFormat, true);
  }

 private:
  EncodeArgs args_;
};

}  // namespace

namespace {

// An encode from a plan on the worker pool; the job owns its plan.
class PlanEncodeWorker : public EncodeJob {
 public:
  PlanEncodeWorker(napi_env env, napi_value done, JobTracker* tracker, EncodePlan&& plan, napi_value buffer,
                   const ByteView& view)
      : EncodeJob(env, done, tracker, buffer, view), plan_(std::move(plan)) {}

 protected:
  PngBytes Encode() override { return EncodeWithDeflater(plan_, pixels_.data(), pixels_.length()); }

 private:
  EncodePlan plan_;
};

// One encode on several pool threads, in the two passes of the strip scheme
// (see strips.h): each strip's first pass (a few rows) is a pool request of its own,
// all queued at once; when every one has come back (on the script thread),
// the second passes are queued the same way, and when the last of those has
// come back, the job itself is queued to join them into the file.
// Cancelling cancels the requests no thread has taken, and nothing further
// is then queued. A plan of one strip whose deflater is not zlib is the
// one-thread encode instead, as one job.
class StripEncodeJob : public EncodeJob {
 public:
  StripEncodeJob(napi_env env, napi_value done, JobTracker* tracker, EncodePlan&& plan, uint32_t threads,
                 napi_value buffer, const ByteView& view)
      : EncodeJob(env, done, tracker, buffer, view), plan_(std::move(plan)), route_(RouteFor(plan_, threads, pixels_.data(), pixels_.length())) {
    ranges_ = PlanStrips(plan_, route_, threads);
    // One strip of a deflater other than zlib is the one-thread file itself.
    if (ranges_.size() == 1 && route_.deflater->id != DeflaterId::kZlib) {
      route_ = RouteFor(plan_, 1, pixels_.data(), pixels_.length());
      whole_ = true;
    }
    outputs_.resize(ranges_.size());
  }

  // Script thread: queues the first passes (or, when the plan is not one the
  // strips can encode, or the input is short or could not be held, the join
  // alone, which then fails with the encoder's message).
  void Start() {
    uint64_t needed;
    if (!held_) {
      failure_ = kEncodeFailed;
    } else if (plan_.interlace != PNG_INTERLACE_NONE) {
      failure_ = kStripsInterlaced;
    } else if (plan_.width == 0 || plan_.height == 0 || ranges_.empty()) {
      failure_ = kStripsEmpty;
    } else if (!MulSize(InputRowBytes(plan_), plan_.height, &needed) || needed > pixels_.length()) {
      failure_ = kPixelsTooShort;
    }
    if (failure_ != nullptr || whole_) return QueueWhole();
    pass_ = Pass::kStart;
    QueueStrips(ranges_.size());
  }

  // The join, on a pool thread.
  PngBytes Encode() override {
    if (failure_ != nullptr) throw failure_;
    if (whole_) return EncodeRouted(plan_, route_, pixels_.data(), pixels_.length());
    return JoinStrips(plan_, outputs_);
  }

 private:
  enum class Pass { kStart, kFinish };

  // Pool thread: one pass of one strip.
  void RunStrip(size_t index) override {
    if (pass_ == Pass::kStart) {
      StartStrip(plan_, pixels_.data(), ranges_[index], &outputs_[index]);
    } else {
      FinishStrip(plan_, route_, pixels_.data(), ranges_, &outputs_, index);
    }
  }

  // Script thread: after the first passes the second, after those the join.
  void StripsDone() override {
    if (pass_ == Pass::kFinish) return QueueWhole();
    pass_ = Pass::kFinish;
    QueueStrips(ranges_.size());
  }

  EncodePlan plan_;
  DeflateRoute route_;
  std::vector<StripRange> ranges_;
  std::vector<StripOutput> outputs_;
  Pass pass_ = Pass::kStart;
  const char* failure_ = nullptr;
  bool whole_ = false;  // one pool thread encodes the whole file (one strip)
};

}  // namespace

// encodeStripsAsync(pixels, plan, threads, done): as encodePlanAsync, with
// the rows filtered and deflated in up to `threads` strips at once.
PIXMILL_METHOD(EncodeStripsAsync) {
  Args in(env, info);
  EncodePlan plan;
  if (!ReadPlanArg(in, 1, &plan)) return nullptr;
  const uint32_t threads = in.Uint32(2);
  if (in.RethrowPending()) return nullptr;
  if (!IsFunction(env, in[3])) return ThrowTypeError(env, "Callback must be a function.");
  JobTracker* tracker = static_cast<JobTracker*>(in.Data());
  StripEncodeJob* job =
      new StripEncodeJob(env, in[3], tracker, std::move(plan), threads, in[0], ViewOf(env, in[0]));
  napi_value id = Number(env, static_cast<double>(job->id()));
  job->Start();
  return id;
}

// checkPlan(plan): undefined when libpng takes the header and chunks of the
// plan, else the message of the encoder's refusal. Writes nothing.
PIXMILL_METHOD(CheckPlan) {
  Args in(env, info);
  EncodePlan plan;
  if (!ReadPlanArg(in, 0, &plan)) return nullptr;
  const char* refused = CheckPlanChunks(plan);
  return refused != nullptr ? String(env, refused) : nullptr;
}

// encodePlan(pixels, plan): the PNG as a new Buffer, or a TypeError with the
// encoder's message.
PIXMILL_METHOD(EncodePlanSync) {
  Args in(env, info);
  EncodePlan plan;
  if (!ReadPlanArg(in, 1, &plan)) return nullptr;
  const ByteView pixels = ViewOf(env, in[0]);
  PngBytes png;
  try {
    png = EncodeWithDeflater(plan, pixels.data, pixels.length);
  } catch (const char* message) {
    return ThrowTypeError(env, message);
  } catch (const std::bad_alloc&) {
    return ThrowTypeError(env, kEncodeFailed);
  }
  const size_t size = png.size();
  return AdoptBuffer(env, png.Release(), size);
}

// encodePlanAsync(pixels, plan, done): queues the encode and returns its job
// id; `done` receives (error) or (null, png), or nothing when cancelled.
PIXMILL_METHOD(EncodePlanAsync) {
  Args in(env, info);
  EncodePlan plan;
  if (!ReadPlanArg(in, 1, &plan)) return nullptr;
  if (!IsFunction(env, in[2])) return ThrowTypeError(env, "Callback must be a function.");
  JobTracker* tracker = static_cast<JobTracker*>(in.Data());
  PlanEncodeWorker* job = new PlanEncodeWorker(env, in[2], tracker, std::move(plan), in[0], ViewOf(env, in[0]));
  napi_value id = Number(env, static_cast<double>(job->id()));
  job->Queue();
  return id;
}

// encode(pixels, width, height, alpha, level, inputFormat): as the native
// member __native_encode, without libpng's line on standard error.
PIXMILL_METHOD(EncodeQuiet) {
  Args in(env, info);
  EncodeArgs args = ReadEncodeArgs(in);
  if (in.RethrowPending()) return nullptr;
  PngBytes png;
  try {
    png = EncodePng(args.pixels.data, args.pixels.length, args.width, args.height, args.alpha,
                    args.level, args.inputFormat, true);
  } catch (const char* message) {
    return ThrowTypeError(env, message);
  }
  const size_t size = png.size();
  return AdoptBuffer(env, png.Release(), size);
}

// encodeAsync(pixels, width, height, alpha, level, inputFormat, done):
// queues the encode and returns its job id for cancel(); `done` later
// receives (error) or (null, png), or nothing when the job was cancelled.
PIXMILL_METHOD(EncodeQuietAsync) {
  Args in(env, info);
  EncodeArgs args = ReadEncodeArgs(in);
  if (in.RethrowPending()) return nullptr;
  if (!IsFunction(env, in[6])) return ThrowTypeError(env, "Callback must be a function.");
  JobTracker* tracker = static_cast<JobTracker*>(in.Data());
  QuietEncodeWorker* job = new QuietEncodeWorker(env, in[6], tracker, args, in[0]);
  napi_value id = Number(env, static_cast<double>(job->id()));
  job->Queue();
  return id;
}

}  // namespace pixmill
