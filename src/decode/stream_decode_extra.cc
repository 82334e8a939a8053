// The second module's entries for the incremental decoder behind
// createDecoder: open a decoder, feed it bytes on the worker pool, end it.
// The script side (lib/streams.js) keeps one feed in flight per decoder.
#include "../module/extra_members.h"
#include "../module/napi_binding.h"
#include "decode_result.h"
#include "stream_decoder.h"

namespace pixmill {
namespace {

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
napi_value InfoObject(napi_env env, DecoderState& state) {
  DecodedPng& result = state.decoder.result();
  const RowLayout output = result.output;
  result.output = result.source;
  napi_value info = MakeDecodeResult(env, result, state.format, true);
  result.output = output;
  Put(env, info, "output", MakeLayout(env, output));
  return info;
}

// The outcome of a feed or of the end, on the script thread: { bands,
// info (the first time the header is known), metadata (once, at the end),
// error (once the stream has failed), rows }.
napi_value Outcome(napi_env env, DecoderState& state, size_t used) {
  StreamDecoder& decoder = state.decoder;
  napi_value outcome = NewObject(env);
  PutNumber(env, outcome, "used", static_cast<double>(used));
  if (decoder.headerRead() && !state.infoSent) {
    state.infoSent = true;
    Put(env, outcome, "info", InfoObject(env, state));
  }
  Put(env, outcome, "bands", MakeBands(env, decoder.TakeBands()));
  PutNumber(env, outcome, "rows", decoder.rowsDone());
  if (decoder.status() != DecodeStatus::kOk) {
    napi_value error = decoder.notPng() ? MakeTypeError(env, kInvalidPngBuffer)
                                        : MakeDecodeError(env, decoder.status(), decoder.result(), state.maxPixels);
    Put(env, outcome, "error", error);
  } else if (decoder.ended() && !state.endSent) {
    state.endSent = true;
    napi_value metadata = InfoObject(env, state);
    Put(env, metadata, "complete", Boolean(env, decoder.result().complete));
    Put(env, outcome, "metadata", metadata);
  }
  Put(env, outcome, "ended", Boolean(env, decoder.ended() || decoder.status() != DecodeStatus::kOk));
  Put(env, outcome, "more", Boolean(env, decoder.more()));
  state.Account();
  return outcome;
}

// One feed on the worker pool: the decoder reads the held chunk from
// `offset` until it is read or bands of `readyLimit` bytes wait. Created and
// destroyed on the script thread; Execute alone runs on a pool thread and
// touches no script value.
class FeedJob : public StreamJob<DecoderState> {
 public:
  FeedJob(napi_env env, napi_value done, JobTracker* tracker, uint64_t id, DecoderState* state, napi_value chunk,
          const ByteView& view, size_t offset, size_t readyLimit)
      : StreamJob(env, done, tracker, id, state), offset_(offset), readyLimit_(readyLimit) {
    held_ = chunk_.Take(env, chunk, view);
  }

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
    if (EndIfFreed()) return;
    napi_value argv[] = {Null(env_), Outcome(env_, *state_, used_)};
    // The decoder is free for the next feed, which the callback may start.
    Release();
    Callback(2, argv);
  }

 private:
  HeldBytes chunk_;
  bool held_ = true;
  size_t offset_;
  size_t readyLimit_;
  size_t used_ = 0;
};

}  // namespace

// decoderOpen(format, maxPixels, maxMetadataBytes, bandRows): a new
// incremental decoder's id.
PIXMILL_METHOD(DecoderOpen) {
  Args in(env, info);
  DecodeRequest request;
  const uint32_t format = in.Uint32(0);
  request.format = format < kOutputFormatCount ? static_cast<OutputFormat>(format) : OutputFormat::kRaw;
  request.maxPixels = in.Count(1, UINT64_MAX);
  request.maxMetadataBytes = in.Count(2, kDefaultMetadataLimit);
  const uint32_t bandRows = in.Uint32(3, 1);
  if (in.RethrowPending()) return nullptr;
  DecoderState* state = new DecoderState(request, bandRows);
  return Number(env, static_cast<double>(AddStream(static_cast<JobTracker*>(in.Data()), state)));
}

// decoderFeed(id, chunk, offset, readyLimit, done): reads chunk from
// `offset` on the pool and returns the job's id; `done` receives (null,
// outcome) or (error) (a decoder that is gone or busy), or nothing when the
// decoder was freed meanwhile.
PIXMILL_METHOD(DecoderFeed) {
  Args in(env, info);
  const uint64_t id = in.Count(0);
  const uint64_t offset = in.Count(2);
  const uint64_t readyLimit = in.Count(3, 1);
  if (in.RethrowPending()) return nullptr;
  if (!IsFunction(env, in[4])) return ThrowTypeError(env, "Callback must be a function.");
  JobTracker* tracker = static_cast<JobTracker*>(in.Data());
  DecoderState* state = DecoderOf(tracker, id);
  if (state == nullptr || state->busy) return ThrowError(env, "The decoder is closed or busy.");
  const ByteView view = ViewOf(env, in[1]);
  if (!view.valid) return ThrowTypeError(env, "The chunk must be a Buffer, TypedArray or DataView.");
  FeedJob* job = new FeedJob(env, in[4], tracker, id, state, in[1], view, static_cast<size_t>(offset),
                             static_cast<size_t>(readyLimit));
  napi_value jobId = Number(env, static_cast<double>(job->id()));
  job->Queue();
  return jobId;
}

// decoderEnd(id): the input has ended; the outcome as a feed gives it.
PIXMILL_METHOD(DecoderEnd) {
  Args in(env, info);
  const uint64_t id = in.Count(0);
  if (in.RethrowPending()) return nullptr;
  DecoderState* state = DecoderOf(static_cast<JobTracker*>(in.Data()), id);
  if (state == nullptr || state->busy) return ThrowError(env, "The decoder is closed or busy.");
  state->decoder.Finish();
  return Outcome(env, *state, 0);
}

// streamFree(id): frees a decoder's or encoder's native state now, or when
// its job in flight returns. Unknown ids are ignored.
PIXMILL_METHOD(StreamFree) {
  Args in(env, info);
  const uint64_t id = in.Count(0);
  if (in.RethrowPending()) return nullptr;
  FreeStream(static_cast<JobTracker*>(in.Data()), id);
  return nullptr;
}

// streamMemory(): the bytes the open decoders and encoders of this
// environment hold, as they last reported them.
PIXMILL_METHOD(StreamMemory) {
  Args in(env, info);
  return Number(env, static_cast<double>(static_cast<JobTracker*>(in.Data())->streamBytes));
}

}  // namespace pixmill
