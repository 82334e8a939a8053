// The second module's entries for the fast incremental decoder
// (fast/stream_fast.h): open one, feed it bytes on the worker pool, end it.
// The script side (lib/pipeline.js) keeps one feed in flight per decoder and
// starts again with createDecoder when a feed answers that the fast path
// gave up.
#include "../module/binding.h"
#include "../module/extra_members.h"
#include "fast/stream_fast.h"

namespace pixmill {
namespace {

v8::Local<v8::String> Key(const char* name) { return Nan::New(name).ToLocalChecked(); }

JobTracker* TrackerOf(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  return static_cast<JobTracker*>(info.Data().As<v8::External>()->Value());
}

class FastDecoderState : public StreamState {
 public:
  FastDecoderState(OutputFormat format, uint64_t maxPixels, uint32_t bandRows) : decoder(format, maxPixels, bandRows) {}
  uint64_t MemoryInUse() const override { return sizeof(*this) + decoder.MemoryInUse(); }
  Kind kind() const override { return kFastDecoder; }
  fast::FastStreamDecoder decoder;
  bool infoSent = false;
};

FastDecoderState* StateOf(JobTracker* tracker, uint64_t id) {
  StreamState* state = FindStream(tracker, id);
  if (state == nullptr || state->doomed || state->kind() != StreamState::kFastDecoder) return nullptr;
  return static_cast<FastDecoderState*>(state);
}

// { ok, bands, waiting, info (once the header is read: { width, height }) }.
// With `keep`, the bands stay in the decoder (waiting counts them) for
// scalerFeedBands to take; `bands` is then empty.
v8::Local<v8::Object> Outcome(FastDecoderState& state, bool ok, bool keep) {
  v8::Local<v8::Object> outcome = Nan::New<v8::Object>();
  Nan::Set(outcome, Key("ok"), Nan::New<v8::Boolean>(ok));
  if (state.decoder.headerRead() && !state.infoSent) {
    state.infoSent = true;
    v8::Local<v8::Object> info = Nan::New<v8::Object>();
    Nan::Set(info, Key("width"), Nan::New<v8::Number>(state.decoder.width()));
    Nan::Set(info, Key("height"), Nan::New<v8::Number>(state.decoder.height()));
    Nan::Set(outcome, Key("info"), info);
  }
  std::vector<DecodedBand> bands;
  if (!keep) bands = state.decoder.TakeBands();
  Nan::Set(outcome, Key("waiting"), Nan::New<v8::Number>(static_cast<double>(state.decoder.bandsWaiting())));
  v8::Local<v8::Array> list = Nan::New<v8::Array>(static_cast<int>(bands.size()));
  for (size_t i = 0; i < bands.size(); ++i) {
    v8::Local<v8::Object> band = Nan::New<v8::Object>();
    Nan::Set(band, Key("y"), Nan::New<v8::Number>(bands[i].y));
    Nan::Set(band, Key("height"), Nan::New<v8::Number>(bands[i].height));
    // The Buffer owns the band's block from here.
    Nan::Set(band, Key("data"), AdoptBuffer(bands[i].data, bands[i].size));
    Nan::Set(list, static_cast<uint32_t>(i), band);
  }
  Nan::Set(outcome, Key("bands"), list);
  state.Account();
  return outcome;
}

// One feed on the pool. Created and destroyed on the script thread; Execute
// alone runs on a pool thread and touches no script value.
class FastFeedJob : public PoolJob {
 public:
  FastFeedJob(Nan::Callback* done, JobTracker* tracker, uint64_t id, FastDecoderState* state, v8::Local<v8::Value> chunk,
              const ByteView& view, bool keep)
      : PoolJob(done, tracker), streamId_(id), state_(state), keep_(keep) {
    SaveToPersistent("chunk", chunk);
    held_ = chunk_.Take(chunk, view);
    ++state_->busy;
  }
  ~FastFeedJob() override { Release(); }

  // Pool thread.
  void Execute() override { ok_ = held_ && state_->decoder.Feed(chunk_.data(), chunk_.length()); }

 protected:
  void HandleOKCallback() override {
    Nan::HandleScope scope;
    if (state_->doomed) {
      Release();
      callback->Call(0, nullptr, async_resource);
      return;
    }
    v8::Local<v8::Value> argv[] = {Nan::Null(), Outcome(*state_, ok_, keep_)};
    Release();
    callback->Call(2, argv, async_resource);
  }

 private:
  void Release() {
    if (state_ == nullptr) return;
    state_ = nullptr;
    StreamJobDone(tracker_, streamId_);
  }

  uint64_t streamId_;
  FastDecoderState* state_;
  HeldBytes chunk_;
  bool held_ = true;
  bool ok_ = false;
  bool keep_;
};

}  // namespace

// fastDecoderOpen(format, maxPixels, bandRows): a new fast decoder's id.
NAN_METHOD(FastDecoderOpen) {
  Args in(info);
  const uint32_t format = in.Uint32(0);
  const uint64_t maxPixels = in.Count(1, UINT64_MAX);
  const uint32_t bandRows = in.Uint32(2);
  if (in.RethrowPending()) return;
  const OutputFormat chosen = format < kOutputFormatCount ? static_cast<OutputFormat>(format) : OutputFormat::kRaw;
  FastDecoderState* state = new FastDecoderState(chosen, maxPixels, bandRows);
  info.GetReturnValue().Set(Nan::New<v8::Number>(static_cast<double>(AddStream(TrackerOf(info), state))));
}

// fastDecoderFeed(id, chunk, done[, keep]): reads the chunk on the pool and
// returns the job's id; `done` receives (null, { ok, bands, waiting, info })
// (ok false: the fast path gave up), or nothing when the decoder was freed
// meanwhile.
NAN_METHOD(FastDecoderFeed) {
  Args in(info);
  const uint64_t id = in.Count(0);
  if (in.RethrowPending()) return;
  if (!info[2]->IsFunction()) return Nan::ThrowTypeError("Callback must be a function.");
  JobTracker* tracker = TrackerOf(info);
  FastDecoderState* state = StateOf(tracker, id);
  if (state == nullptr || state->busy) return Nan::ThrowError("The decoder is closed or busy.");
  const ByteView view = ViewOf(info[1]);
  if (!view.valid) return Nan::ThrowTypeError("The chunk must be a Buffer, TypedArray or DataView.");
  const bool keep = in.Bool(3);
  FastFeedJob* job = new FastFeedJob(new Nan::Callback(info[2].As<v8::Function>()), tracker, id, state, info[1], view, keep);
  info.GetReturnValue().Set(Nan::New<v8::Number>(static_cast<double>(job->id())));
  Nan::AsyncQueueWorker(job);
}

// fastDecoderEnd(id[, keep]): the input has ended; the outcome as a feed
// gives it, ok when the image and IEND were whole. streamFree(id) frees it.
NAN_METHOD(FastDecoderEnd) {
  Args in(info);
  const uint64_t id = in.Count(0);
  if (in.RethrowPending()) return;
  FastDecoderState* state = StateOf(TrackerOf(info), id);
  if (state == nullptr || state->busy) return Nan::ThrowError("The decoder is closed or busy.");
  info.GetReturnValue().Set(Outcome(*state, state->decoder.Finish(), in.Bool(1)));
}

// Script thread: the bands waiting in the fast decoder of `id` (not busy),
// which the caller owns from here. False for no such decoder.
bool TakeFastDecoderBands(JobTracker* tracker, uint64_t id, std::vector<DecodedBand>* bands) {
  FastDecoderState* state = StateOf(tracker, id);
  if (state == nullptr || state->busy) return false;
  *bands = state->decoder.TakeBands();
  state->Account();
  return true;
}

}  // namespace pixmill
