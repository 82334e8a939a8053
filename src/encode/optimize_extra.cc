// The second module's optimize and optimizeAsync over the optimiser core
// (optimize.h). The options come checked from lib/optimize.js.
#include "../module/extra_members.h"
#include "../module/napi_binding.h"
#include "optimize.h"

#include <algorithm>
#include <new>

namespace pixmill {
namespace {

// Arguments 1 to 4: effort, strip (0 none, 1 safe, 2 all), keep interlace, maxPixels.
OptimizeOptions ReadOptions(Args& in) {
  OptimizeOptions o;
  o.effort = static_cast<int>(std::min<uint32_t>(in.Uint32(1), 9));
  o.strip = static_cast<StripMode>(std::min<uint32_t>(in.Uint32(2), 2));
  o.keepInterlace = in.Bool(3);
  o.maxPixels = in.Count(4, UINT64_MAX);
  return o;
}

OptimizeOptions WithThreads(OptimizeOptions o, uint32_t threads) {
  o.threads = std::max<uint32_t>(threads, 1);
  return o;
}

napi_value ErrorOf(napi_env env, const OptimizeResult& r) {
  const char* message = r.error.c_str();
  return r.status == OptimizeStatus::kTooManyPixels ? MakeRangeError(env, message) : MakeError(env, message);
}

// One optimisation on pixmill's threads. With one thread the job runs every step in
// Execute; with more, the trials and the final deflates fan out as strips
// (each strip takes work from the optimiser's counters), and the job itself
// runs Finish. Execute and RunStrip run on pool threads and touch no script
// value; the rest runs on the script thread.
class OptimizeJob : public StripPoolJob {
 public:
  OptimizeJob(napi_env env, napi_value done, JobTracker* tracker, const OptimizeOptions& options, uint32_t threads,
              napi_value buffer)
      : StripPoolJob(env, done, tracker),
        optimizer_(WithThreads(options, threads)),
        threads_(std::max<uint32_t>(threads, 1)) {
    held_ = input_.Take(env, buffer, ViewOf(env, buffer));
  }

  void Start() {
    if (threads_ == 1 || !held_) return QueueWhole();
    step_ = Step::kPrepare;
    QueueStrips(1);
  }

  void Execute() override {
    if (!held_) return SetErrorMessage(kOptimizeNoMemory);
    if (step_ == Step::kWhole && optimizer_.Prepare(input_.data(), input_.length())) {
      optimizer_.RunTrials();
      if (optimizer_.ChooseFinals()) optimizer_.RunFinals();
    }
    result_ = optimizer_.Finish();
  }

 private:
  enum class Step { kWhole, kPrepare, kTrials, kFinals, kDone };

  void RunStrip(size_t) override {
    if (step_ == Step::kPrepare) prepared_ = optimizer_.Prepare(input_.data(), input_.length());
    if (step_ == Step::kTrials) optimizer_.RunTrials();
    if (step_ == Step::kFinals) optimizer_.RunFinals();
  }

  void StripsDone() override {
    size_t count = 0;
    if (step_ == Step::kPrepare && prepared_) step_ = Step::kTrials, count = optimizer_.TrialCount();
    else if (step_ == Step::kTrials && optimizer_.ChooseFinals()) step_ = Step::kFinals, count = optimizer_.FinalCount();
    else step_ = Step::kDone;
    if (step_ == Step::kDone) return QueueWhole();
    QueueStrips(std::min<size_t>(threads_, count));
  }

  void HandleOKCallback() override {
    napi_value argv[2] = {Null(env_), Null(env_)};
    if (result_.status != OptimizeStatus::kOk) {
      argv[0] = ErrorOf(env_, result_);
    } else {
      const size_t size = result_.png.size();
      argv[1] = AdoptBuffer(env_, result_.png.Release(), size);
    }
    Callback(2, argv);
  }

  Optimizer optimizer_;
  uint32_t threads_;
  HeldBytes input_;
  bool held_ = true, prepared_ = false;
  Step step_ = Step::kWhole;
  OptimizeResult result_;
};

}  // namespace

// optimize(png, effort, strip, keepInterlace, maxPixels): the optimised PNG
// as a new Buffer, or an Error (a RangeError above maxPixels).
PIXMILL_METHOD(OptimizeSync) {
  Args in(env, info);
  const OptimizeOptions options = ReadOptions(in);
  if (in.RethrowPending()) return nullptr;
  const ByteView png = ViewOf(env, in[0]);
  OptimizeResult r;
  try {
    r = Optimize(png.data, png.length, options);
  } catch (const std::bad_alloc&) {
    return ThrowError(env, kOptimizeNoMemory);
  }
  if (r.status != OptimizeStatus::kOk) return Throw(env, ErrorOf(env, r));
  const size_t size = r.png.size();
  return AdoptBuffer(env, r.png.Release(), size);
}

// optimizeAsync(png, effort, strip, keepInterlace, maxPixels, threads, done):
// queues the job and returns its id; `done` receives (error) or (null, png).
PIXMILL_METHOD(OptimizeAsync) {
  Args in(env, info);
  const OptimizeOptions options = ReadOptions(in);
  const uint32_t threads = in.Uint32(5);
  if (in.RethrowPending()) return nullptr;
  if (!IsFunction(env, in[6])) return ThrowTypeError(env, "Callback must be a function.");
  JobTracker* tracker = static_cast<JobTracker*>(in.Data());
  OptimizeJob* job = new OptimizeJob(env, in[6], tracker, options, threads, in[0]);
  napi_value id = Number(env, static_cast<double>(job->id()));
  job->Start();
  return id;
}

}  // namespace pixmill
