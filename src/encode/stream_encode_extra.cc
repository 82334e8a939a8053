// The second module's entries for the incremental encoder behind
// createEncoder: open an encoder for a plan, its head on the pool, rows
// copied in, each full strip deflated on the pool (several at once), the
// tail. The script side (lib/streams.js) pushes the bytes in strip order.
#include <new>

#include "../module/binding.h"
#include "../module/extra_members.h"
#include "plan_args.h"
#include "stream_encoder.h"

namespace pixmill {
namespace {

JobTracker* TrackerOf(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  return static_cast<JobTracker*>(info.Data().As<v8::External>()->Value());
}

class EncoderState : public StreamState {
 public:
  explicit EncoderState(const EncodePlan& plan) : encoder(plan) {}
  uint64_t MemoryInUse() const override { return sizeof(*this) + encoder.MemoryInUse(); }
  Kind kind() const override { return kEncoder; }

  StreamEncoder encoder;
  std::map<uint32_t, EncoderStrip*> full;  // full strips by index, not yet queued
};

EncoderState* EncoderOf(JobTracker* tracker, uint64_t id) {
  StreamState* state = FindStream(tracker, id);
  if (state == nullptr || state->doomed || state->kind() != StreamState::kEncoder) return nullptr;
  return static_cast<EncoderState*>(state);
}

// One piece of an encoder's work on the pool: the head, or one strip.
// Created and destroyed on the script thread; Execute alone runs on a pool
// thread, touches no script value and no encoder state but its strip.
class EncoderJob : public PoolJob {
 public:
  EncoderJob(Nan::Callback* done, JobTracker* tracker, uint64_t id, EncoderState* state,
             EncoderStrip* strip)
      : PoolJob(done, tracker), streamId_(id), state_(state), strip_(strip) {
    ++state_->busy;
  }
  ~EncoderJob() override { Release(); }

  // Pool thread.
  void Execute() override {
    if (strip_ != nullptr) return state_->encoder.DeflateStrip(strip_);
    try {
      head_ = state_->encoder.Head();
    } catch (const char* message) {
      SetErrorMessage(message);
    } catch (...) {
      SetErrorMessage(kEncodeFailed);
    }
  }

 protected:
  void HandleOKCallback() override {
    Nan::HandleScope scope;
    if (state_->doomed) {
      Release();
      callback->Call(0, nullptr, async_resource);
      return;
    }
    PngBytes bytes;
    const char* failure = nullptr;
    if (strip_ == nullptr) {
      bytes = std::move(head_);
    } else {
      try {
        bytes = state_->encoder.Take(strip_);
      } catch (const char* message) {
        failure = message;
      }
    }
    state_->Account();
    Release();
    if (failure != nullptr) {
      v8::Local<v8::Value> argv[] = {Nan::TypeError(failure)};
      callback->Call(1, argv, async_resource);
      return;
    }
    const size_t size = bytes.size();
    v8::Local<v8::Value> argv[] = {Nan::Null(), AdoptBuffer(bytes.Release(), size)};
    callback->Call(2, argv, async_resource);
  }

  void HandleErrorCallback() override {
    Nan::HandleScope scope;
    Release();
    v8::Local<v8::Value> argv[] = {Nan::TypeError(ErrorMessage())};
    callback->Call(1, argv, async_resource);
  }

 private:
  void Release() {
    if (state_ == nullptr) return;
    state_ = nullptr;
    StreamJobDone(tracker_, streamId_);
  }

  uint64_t streamId_;
  EncoderState* state_;
  EncoderStrip* strip_;
  PngBytes head_;
};

}  // namespace

// encoderOpen(plan): a new incremental encoder's id. The plan is checked by
// the script side to be non-interlaced; its deflater is the level table's
// for strips, or the one it names.
NAN_METHOD(EncoderOpen) {
  Args in(info);
  EncodePlan plan;
  try {
    ReadPlan(in, info[0], &plan);
  } catch (const std::bad_alloc&) {
    return Nan::ThrowTypeError(kEncodeFailed);
  }
  if (in.RethrowPending()) return;
  plan.interlace = 0;
  EncoderState* state = new EncoderState(plan);
  info.GetReturnValue().Set(Nan::New<v8::Number>(static_cast<double>(AddStream(TrackerOf(info), state))));
}

// encoderHead(id, done) and encoderStrip(id, index, done): the head, or the
// full strip of that index, made on the pool; `done` receives (null, bytes)
// or (error), or nothing when the encoder was freed meanwhile. Returns the
// job's id.
NAN_METHOD(EncoderWork) {
  Args in(info);
  const uint64_t id = in.Count(0);
  const bool strip = info.Length() > 2;
  const uint64_t index = strip ? in.Count(1) : 0;
  if (in.RethrowPending()) return;
  v8::Local<v8::Value> callback = info[strip ? 2 : 1];
  if (!callback->IsFunction()) return Nan::ThrowTypeError("Callback must be a function.");
  JobTracker* tracker = TrackerOf(info);
  EncoderState* state = EncoderOf(tracker, id);
  if (state == nullptr) return Nan::ThrowError("The encoder is closed.");
  EncoderStrip* work = nullptr;
  if (strip) {
    auto found = state->full.find(static_cast<uint32_t>(index));
    if (found == state->full.end()) return Nan::ThrowError("No such full strip.");
    work = found->second;
    state->full.erase(found);
  }
  Nan::Callback* done = new Nan::Callback(callback.As<v8::Function>());
  EncoderJob* job = new EncoderJob(done, tracker, id, state, work);
  info.GetReturnValue().Set(Nan::New<v8::Number>(static_cast<double>(job->id())));
  Nan::AsyncQueueWorker(job);
}

// encoderRows(id, rows): copies the whole rows of a view in (the script side
// checked the count) and returns the indexes of the strips now full.
NAN_METHOD(EncoderRows) {
  Args in(info);
  const uint64_t id = in.Count(0);
  if (in.RethrowPending()) return;
  EncoderState* state = EncoderOf(TrackerOf(info), id);
  if (state == nullptr) return Nan::ThrowError("The encoder is closed.");
  const ByteView rows = ViewOf(info[1]);
  if (!rows.valid) return Nan::ThrowTypeError("Rows must be a Buffer, TypedArray or DataView.");
  StreamEncoder& encoder = state->encoder;
  const uint64_t rowBytes = encoder.rowBytes();
  // Checked here too: Append takes whole rows that fit in the image only.
  if (rowBytes == 0 || rows.length % rowBytes != 0 ||
      rows.length / rowBytes > encoder.height() - encoder.rowsIn()) {
    return Nan::ThrowRangeError("Rows must be whole rows that fit in the image.");
  }
  std::vector<EncoderStrip*> full;
  try {
    full = encoder.Append(rows.data, rows.length);
  } catch (const std::bad_alloc&) {
    return Nan::ThrowError("Out of memory for the rows.");
  }
  v8::Local<v8::Array> indexes = Nan::New<v8::Array>(static_cast<int>(full.size()));
  for (size_t i = 0; i < full.size(); ++i) {
    state->full[full[i]->index] = full[i];
    Nan::Set(indexes, static_cast<uint32_t>(i), Nan::New<v8::Number>(full[i]->index));
  }
  state->Account();
  info.GetReturnValue().Set(indexes);
}

// encoderTail(id): the last IDAT chunk (the Adler-32) and IEND, once every
// strip has been taken.
NAN_METHOD(EncoderTail) {
  Args in(info);
  const uint64_t id = in.Count(0);
  if (in.RethrowPending()) return;
  EncoderState* state = EncoderOf(TrackerOf(info), id);
  if (state == nullptr) return Nan::ThrowError("The encoder is closed.");
  PngBytes tail;
  try {
    tail = state->encoder.Tail();
  } catch (const char* message) {
    return Nan::ThrowTypeError(message);
  }
  const size_t size = tail.size();
  info.GetReturnValue().Set(AdoptBuffer(tail.Release(), size));
}

}  // namespace pixmill
