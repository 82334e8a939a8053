// The asynchronous encode: a job on the runtime's worker pool.
#include <memory>
#include <string>

#include "../module/binding.h"
#include "../module/members.h"
#include "encode_args.h"
#include "encoder.h"

namespace pixmill {
namespace {

// One encode. Created and destroyed on the script thread; Execute alone runs
// on a pool thread and touches no script value.
class EncodeWorker : public Nan::AsyncWorker {
 public:
  EncodeWorker(Nan::Callback* done, JobTracker* tracker, const EncodeArgs& args,
               v8::Local<v8::Value> buffer)
      : Nan::AsyncWorker(done), tracker_(tracker), args_(args) {
    // The job holds the pixel memory by itself until it is destroyed: a
    // Buffer the caller drops, or whose ArrayBuffer is transferred away,
    // stays readable by the pool thread, and a resizable or shared one is
    // read from a copy made here.
    if (args.pixels.valid) SaveToPersistent("pixels", buffer);
    held_ok_ = pixels_.Take(buffer, args.pixels);
    ++tracker_->inFlight;
  }

  ~EncodeWorker() override { --tracker_->inFlight; }

  // Pool thread.
  void Execute() override {
    if (!held_ok_) return SetErrorMessage(kEncodeFailed);
    try {
      result_ = EncodePng(pixels_.data(), pixels_.length(), args_.width,
                          args_.height, args_.alpha, args_.level, args_.inputFormat);
    } catch (const char* message) {
      SetErrorMessage(message);
    }
  }

  // Script thread. An environment being torn down gets no callback.
  void WorkComplete() override {
    if (tracker_->tearingDown) return;
    Nan::AsyncWorker::WorkComplete();
  }

 protected:
  void HandleOKCallback() override {
    Nan::HandleScope scope;
    const size_t size = result_.size();
    v8::Local<v8::Value> argv[] = {AdoptBuffer(result_.Release(), size)};
    callback->Call(1, argv, async_resource);
  }

 private:
  JobTracker* tracker_;
  EncodeArgs args_;
  HeldBytes pixels_;
  bool held_ok_ = true;
  PngBytes result_;
};

}  // namespace

v8::Local<v8::Value> EncodeAsyncData() {
  return Nan::New<v8::External>(NewJobTracker());
}

// __native_encode_async(pixels, width, height, alpha, level, inputFormat,
// done): queues the encode and returns undefined; `done` later receives the
// PNG Buffer or an Error.
NAN_METHOD(EncodeAsync) {
  Args in(info);
  EncodeArgs args = ReadEncodeArgs(in);
  if (in.Terminated()) return;
  if (!info[6]->IsFunction()) {
    return Nan::ThrowTypeError("Callback must be a function.");
  }
  JobTracker* tracker =
      static_cast<JobTracker*>(info.Data().As<v8::External>()->Value());
  Nan::Callback* done = new Nan::Callback(info[6].As<v8::Function>());
  Nan::AsyncQueueWorker(new EncodeWorker(done, tracker, args, info[0]));
  in.RethrowPending();
}

}  // namespace pixmill
