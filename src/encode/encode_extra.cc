// The second module's encoding entries: encode and encodeAsync over the
// encoder core, quiet (nothing on standard error), the job cancellable.
#include "../module/binding.h"
#include "../module/extra_members.h"
#include "encode_args.h"
#include "encoder.h"

namespace pixmill {
namespace {

// One encode on the worker pool. Created and destroyed on the script thread;
// Execute alone runs on a pool thread and touches no script value.
class QuietEncodeWorker : public PoolJob {
 public:
  QuietEncodeWorker(Nan::Callback* done, JobTracker* tracker, const EncodeArgs& args,
                    v8::Local<v8::Value> buffer)
      : PoolJob(done, tracker), args_(args) {
    if (args.pixels.valid) SaveToPersistent("pixels", buffer);
    held_ = pixels_.Take(buffer, args.pixels);
  }

  // Pool thread.
  void Execute() override {
    if (!held_) return SetErrorMessage(kEncodeFailed);
    try {
      result_ = EncodePng(pixels_.data(), pixels_.length(), args_.width, args_.height,
                          args_.alpha, args_.level, args_.inputFormat, true);
    } catch (const char* message) {
      SetErrorMessage(message);
    }
  }

 protected:
  void HandleOKCallback() override {
    Nan::HandleScope scope;
    const size_t size = result_.size();
    v8::Local<v8::Value> argv[] = {Nan::Null(), AdoptBuffer(result_.Release(), size)};
    callback->Call(2, argv, async_resource);
  }

 private:
  EncodeArgs args_;
  HeldBytes pixels_;
  bool held_ = true;
  PngBytes result_;
};

}  // namespace

// encode(pixels, width, height, alpha, level, inputFormat): as the native
// member __native_encode, without libpng's line on standard error.
NAN_METHOD(EncodeQuiet) {
  Args in(info);
  EncodeArgs args = ReadEncodeArgs(in);
  if (in.RethrowPending()) return;
  PngBytes png;
  try {
    png = EncodePng(args.pixels.data, args.pixels.length, args.width, args.height, args.alpha,
                    args.level, args.inputFormat, true);
  } catch (const char* message) {
    return Nan::ThrowTypeError(message);
  }
  const size_t size = png.size();
  info.GetReturnValue().Set(AdoptBuffer(png.Release(), size));
}

// encodeAsync(pixels, width, height, alpha, level, inputFormat, done):
// queues the encode and returns its job id for cancel(); `done` later
// receives (error) or (null, png), or nothing when the job was cancelled.
NAN_METHOD(EncodeQuietAsync) {
  Args in(info);
  EncodeArgs args = ReadEncodeArgs(in);
  if (in.RethrowPending()) return;
  if (!info[6]->IsFunction()) return Nan::ThrowTypeError("Callback must be a function.");
  JobTracker* tracker = static_cast<JobTracker*>(info.Data().As<v8::External>()->Value());
  Nan::Callback* done = new Nan::Callback(info[6].As<v8::Function>());
  QuietEncodeWorker* job = new QuietEncodeWorker(done, tracker, args, info[0]);
  info.GetReturnValue().Set(Nan::New<v8::Number>(static_cast<double>(job->id())));
  Nan::AsyncQueueWorker(job);
}

}  // namespace pixmill
