// The second module's optimize and optimizeAsync over the optimiser core
// (optimize.h). The options come checked from lib/optimize.js.
#include "../module/binding.h"
#include "../module/extra_members.h"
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

v8::Local<v8::Value> ErrorOf(const OptimizeResult& r) {
  const char* message = r.error.c_str();
  return r.status == OptimizeStatus::kTooManyPixels ? Nan::RangeError(message) : Nan::Error(message);
}

// One optimisation on the pool. With one thread the job runs every step in
// Execute; with more, the trials and the final deflates fan out as strips
// (each strip takes work from the optimiser's counters), and the job itself
// runs Finish. Execute and RunStrip run on pool threads and touch no script
// value; the rest runs on the script thread.
class OptimizeJob : public StripPoolJob {
 public:
  OptimizeJob(Nan::Callback* done, JobTracker* tracker, const OptimizeOptions& options, uint32_t threads,
              v8::Local<v8::Value> buffer)
      : StripPoolJob(done, tracker), optimizer_(WithThreads(options, threads)), threads_(std::max<uint32_t>(threads, 1)) {
    const ByteView view = ViewOf(buffer);
    if (view.valid) SaveToPersistent("png", buffer);
    held_ = input_.Take(buffer, view);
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
    Nan::HandleScope scope;
    v8::Local<v8::Value> argv[2] = {Nan::Null(), Nan::Null()};
    if (result_.status != OptimizeStatus::kOk) {
      argv[0] = ErrorOf(result_);
    } else {
      const size_t size = result_.png.size();
      argv[1] = AdoptBuffer(result_.png.Release(), size);
    }
    callback->Call(2, argv, async_resource);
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
NAN_METHOD(OptimizeSync) {
  Args in(info);
  const OptimizeOptions options = ReadOptions(in);
  if (in.RethrowPending()) return;
  const ByteView png = ViewOf(info[0]);
  OptimizeResult r;
  try {
    r = Optimize(png.data, png.length, options);
  } catch (const std::bad_alloc&) {
    return Nan::ThrowError(kOptimizeNoMemory);
  }
  if (r.status != OptimizeStatus::kOk) return Nan::ThrowError(ErrorOf(r));
  const size_t size = r.png.size();
  info.GetReturnValue().Set(AdoptBuffer(r.png.Release(), size));
}

// optimizeAsync(png, effort, strip, keepInterlace, maxPixels, threads, done):
// queues the job and returns its id; `done` receives (error) or (null, png).
NAN_METHOD(OptimizeAsync) {
  Args in(info);
  const OptimizeOptions options = ReadOptions(in);
  const uint32_t threads = in.Uint32(5);
  if (in.RethrowPending()) return;
  if (!info[6]->IsFunction()) return Nan::ThrowTypeError("Callback must be a function.");
  JobTracker* tracker = static_cast<JobTracker*>(info.Data().As<v8::External>()->Value());
  OptimizeJob* job = new OptimizeJob(new Nan::Callback(info[6].As<v8::Function>()), tracker, options,
                                     threads, info[0]);
  info.GetReturnValue().Set(Nan::New<v8::Number>(static_cast<double>(job->id())));
  job->Start();
}

}  // namespace pixmill
