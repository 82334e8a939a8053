// The second module's entries for the incremental decoder behind
// createDecoder: open a decoder, feed it bytes on the worker pool, end it.
// The script side (lib/streams.js) keeps one feed in flight per decoder.
#include "../module/binding.h"
#include "../module/extra_members.h"
#include "decode_result.h"
#include "stream_decoder.h"

namespace pixmill {
namespace {

v8::Local<v8::String> Key(const char* name) { return Nan::New(name).ToLocalChecked(); }

JobTracker* TrackerOf(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  return static_cast<JobTracker*>(info.Data().As<v8::External>()->Value());
}

class DecoderState : public StreamState {
 public:
  DecoderState(const DecodeRequest& request, uint32_t bandRows)
      : decoder(request, bandRows), maxPixels(request.maxPixels), format(request.format) {}
  uint64_t MemoryInUse() const override { return sizeof(*this) + decoder.MemoryInUse(); }
  Kind kind() const override { return kDecoder; }

  StreamDecoder decoder;
  uint64_t maxPixels;
  OutputFormat format;
  bool infoSent = false;
  bool endSent = false;
};

DecoderState* DecoderOf(JobTracker* tracker, uint64_t id) {
  StreamState* state = FindStream(tracker, id);
  if (state == nullptr || state->doomed || state->kind() != StreamState::kDecoder) return nullptr;
  return static_cast<DecoderState*>(state);
}

// What readInfo gives (the file's own layout at the top), with the output
// format and layout of the bands.
v8::Local<v8::Object> InfoObject(DecoderState& state) {
  DecodedPng& result = state.decoder.result();
  const RowLayout output = result.output;
  result.output = result.source;
  v8::Local<v8::Object> info = MakeDecodeResult(result, state.format, true);
  result.output = output;
  Nan::Set(info, Key("output"), MakeLayout(output));
  return info;
}

// The outcome of a feed or of the end, on the script thread: { bands,
// info (the first time the header is known), metadata (once, at the end),
// error (once the stream has failed), rows }.
v8::Local<v8::Object> Outcome(DecoderState& state, size_t used) {
  StreamDecoder& decoder = state.decoder;
  v8::Local<v8::Object> outcome = Nan::New<v8::Object>();
  Nan::Set(outcome, Key("used"), Nan::New<v8::Number>(static_cast<double>(used)));
  if (decoder.headerRead() && !state.infoSent) {
    state.infoSent = true;
    Nan::Set(outcome, Key("info"), InfoObject(state));
  }
  std::vector<DecodedBand> bands = decoder.TakeBands();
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
  Nan::Set(outcome, Key("rows"), Nan::New<v8::Number>(decoder.rowsDone()));
  if (decoder.status() != DecodeStatus::kOk) {
    v8::Local<v8::Value> error =
        decoder.notPng() ? Nan::TypeError(kInvalidPngBuffer)
                         : MakeDecodeError(decoder.status(), decoder.result(), state.maxPixels);
    Nan::Set(outcome, Key("error"), error);
  } else if (decoder.ended() && !state.endSent) {
    state.endSent = true;
    v8::Local<v8::Object> metadata = InfoObject(state);
    Nan::Set(metadata, Key("complete"), Nan::New<v8::Boolean>(decoder.result().complete));
    Nan::Set(outcome, Key("metadata"), metadata);
  }
  Nan::Set(outcome, Key("ended"), Nan::New<v8::Boolean>(decoder.ended() || decoder.status() != DecodeStatus::kOk));
  Nan::Set(outcome, Key("more"), Nan::New<v8::Boolean>(decoder.more()));
  state.Account();
  return outcome;
}

// One feed on the worker pool: the decoder reads the held chunk from
// `offset` until it is read or bands of `readyLimit` bytes wait. Created and
// destroyed on the script thread; Execute alone runs on a pool thread and
// touches no script value.
class FeedJob : public PoolJob {
 public:
  FeedJob(Nan::Callback* done, JobTracker* tracker, uint64_t id, DecoderState* state,
          v8::Local<v8::Value> chunk, const ByteView& view, size_t offset, size_t readyLimit)
      : PoolJob(done, tracker), streamId_(id), state_(state), offset_(offset), readyLimit_(readyLimit) {
    SaveToPersistent("chunk", chunk);
    held_ = chunk_.Take(chunk, view);
    ++state_->busy;
  }
  ~FeedJob() override { Release(); }

  // Pool thread.
  void Execute() override {
    if (!held_) return SetErrorMessage("Out of memory");
    // The decoder stays busy until this job has returned.
    const size_t length = chunk_.length();
    if (offset_ > length) offset_ = length;
    used_ = offset_ + state_->decoder.Feed(chunk_.data() + offset_, length - offset_, readyLimit_);
  }

 protected:
  void HandleOKCallback() override {
    Nan::HandleScope scope;
    if (state_->doomed) {
      Release();
      callback->Call(0, nullptr, async_resource);
      return;
    }
    v8::Local<v8::Value> argv[] = {Nan::Null(), Outcome(*state_, used_)};
    // The decoder is free for the next feed, which the callback may start.
    Release();
    callback->Call(2, argv, async_resource);
  }

 private:
  // Hands the decoder back (freeing it if script freed it meanwhile); once.
  void Release() {
    if (state_ == nullptr) return;
    state_ = nullptr;
    StreamJobDone(tracker_, streamId_);
  }

  uint64_t streamId_;
  DecoderState* state_;
  HeldBytes chunk_;
  bool held_ = true;
  size_t offset_;
  size_t readyLimit_;
  size_t used_ = 0;
};

}  // namespace

// decoderOpen(format, maxPixels, maxMetadataBytes, bandRows): a new
// incremental decoder's id.
NAN_METHOD(DecoderOpen) {
  Args in(info);
  DecodeRequest request;
  const uint32_t format = in.Uint32(0);
  request.format = format < kOutputFormatCount ? static_cast<OutputFormat>(format) : OutputFormat::kRaw;
  request.maxPixels = in.Count(1, UINT64_MAX);
  request.maxMetadataBytes = in.Count(2, kDefaultMetadataLimit);
  const uint32_t bandRows = in.Uint32(3, 1);
  if (in.RethrowPending()) return;
  DecoderState* state = new DecoderState(request, bandRows);
  info.GetReturnValue().Set(Nan::New<v8::Number>(static_cast<double>(AddStream(TrackerOf(info), state))));
}

// decoderFeed(id, chunk, offset, readyLimit, done): reads chunk from
// `offset` on the pool and returns the job's id; `done` receives (null,
// outcome) or (error) (a decoder that is gone or busy), or nothing when the
// decoder was freed meanwhile.
NAN_METHOD(DecoderFeed) {
  Args in(info);
  const uint64_t id = in.Count(0);
  const uint64_t offset = in.Count(2);
  const uint64_t readyLimit = in.Count(3, 1);
  if (in.RethrowPending()) return;
  if (!info[4]->IsFunction()) return Nan::ThrowTypeError("Callback must be a function.");
  JobTracker* tracker = TrackerOf(info);
  DecoderState* state = DecoderOf(tracker, id);
  if (state == nullptr || state->busy) return Nan::ThrowError("The decoder is closed or busy.");
  const ByteView view = ViewOf(info[1]);
  if (!view.valid) return Nan::ThrowTypeError("The chunk must be a Buffer, TypedArray or DataView.");
  Nan::Callback* done = new Nan::Callback(info[4].As<v8::Function>());
  FeedJob* job = new FeedJob(done, tracker, id, state, info[1], view, static_cast<size_t>(offset),
                             static_cast<size_t>(readyLimit));
  info.GetReturnValue().Set(Nan::New<v8::Number>(static_cast<double>(job->id())));
  Nan::AsyncQueueWorker(job);
}

// decoderEnd(id): the input has ended; the outcome as a feed gives it.
NAN_METHOD(DecoderEnd) {
  Args in(info);
  const uint64_t id = in.Count(0);
  if (in.RethrowPending()) return;
  DecoderState* state = DecoderOf(TrackerOf(info), id);
  if (state == nullptr || state->busy) return Nan::ThrowError("The decoder is closed or busy.");
  state->decoder.Finish();
  info.GetReturnValue().Set(Outcome(*state, 0));
}

// streamFree(id): frees a decoder's or encoder's native state now, or when
// its job in flight returns. Unknown ids are ignored.
NAN_METHOD(StreamFree) {
  Args in(info);
  const uint64_t id = in.Count(0);
  if (in.RethrowPending()) return;
  FreeStream(TrackerOf(info), id);
}

// streamMemory(): the bytes the open decoders and encoders of this
// environment hold, as they last reported them.
NAN_METHOD(StreamMemory) {
  info.GetReturnValue().Set(Nan::New<v8::Number>(static_cast<double>(TrackerOf(info)->streamBytes)));
}

}  // namespace pixmill
