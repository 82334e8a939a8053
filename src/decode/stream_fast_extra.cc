// The second module's entries for the fast incremental decoder
// (fast/stream_fast.h): open one, feed it bytes on pixmill's threads, end it.
// The script side (lib/pipeline.js) keeps one feed in flight per decoder and
// starts again with createDecoder when a feed answers that the fast path
// gave up.
#include "../module/extra_members.h"
#include "../module/napi_binding.h"
#include "decode_result.h"
#include "fast/stream_fast.h"

namespace pixmill {
namespace {

JobTracker* TrackerOf(Args& in) { return static_cast<JobTracker*>(in.Data()); }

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
napi_value Outcome(napi_env env, FastDecoderState& state, bool ok, bool keep) {
  napi_value outcome = NewObject(env);
  Put(env, outcome, "ok", Boolean(env, ok));
  if (state.decoder.headerRead() && !state.infoSent) {
    state.infoSent = true;
    napi_value info = NewObject(env);
    PutNumber(env, info, "width", state.decoder.width());
    PutNumber(env, info, "height", state.decoder.height());
    Put(env, outcome, "info", info);
  }
  std::vector<DecodedBand> bands;
  if (!keep) bands = state.decoder.TakeBands();
  PutNumber(env, outcome, "waiting", static_cast<double>(state.decoder.bandsWaiting()));
  Put(env, outcome, "bands", MakeBands(env, bands));
  state.Account();
  return outcome;
}

// One feed on pixmill's threads. Created and destroyed on the script thread; Execute
// alone runs on a pool thread and touches no script value.
class FastFeedJob : public StreamJob<FastDecoderState> {
 public:
  FastFeedJob(napi_env env, napi_value done, JobTracker* tracker, uint64_t id, FastDecoderState* state, napi_value chunk,
              const ByteView& view, bool keep)
      : StreamJob(env, done, tracker, id, state), keep_(keep) {
    held_ = chunk_.Take(env, chunk, view);
  }

  // Pool thread.
  void Execute() override { ok_ = held_ && state_->decoder.Feed(chunk_.data(), chunk_.length()); }

 protected:
  void HandleOKCallback() override {
    if (EndIfFreed()) return;
    napi_value argv[] = {Null(env_), Outcome(env_, *state_, ok_, keep_)};
    // The decoder is free for the next feed, which the callback may start.
    Release();
    Callback(2, argv);
  }

 private:
  HeldBytes chunk_;
  bool held_ = true;
  bool ok_ = false;
  bool keep_;
};

}  // namespace

// fastDecoderOpen(format, maxPixels, bandRows): a new fast decoder's id.
PIXMILL_METHOD(FastDecoderOpen) {
  Args in(env, info);
  const uint32_t format = in.Uint32(0);
  const uint64_t maxPixels = in.Count(1, UINT64_MAX);
  const uint32_t bandRows = in.Uint32(2);
  if (in.RethrowPending()) return nullptr;
  const OutputFormat chosen = format < kOutputFormatCount ? static_cast<OutputFormat>(format) : OutputFormat::kRaw;
  FastDecoderState* state = new FastDecoderState(chosen, maxPixels, bandRows);
  return Number(env, static_cast<double>(AddStream(TrackerOf(in), state)));
}

// fastDecoderFeed(id, chunk, done[, keep]): reads the chunk on pixmill's
// threads and
// returns the job's id; `done` receives (null, { ok, bands, waiting, info })
// (ok false: the fast path gave up), or nothing when the decoder was freed
// meanwhile.
PIXMILL_METHOD(FastDecoderFeed) {
  Args in(env, info);
  const uint64_t id = in.Count(0);
  if (in.RethrowPending()) return nullptr;
  if (!IsFunction(env, in[2])) return ThrowTypeError(env, "Callback must be a function.");
  JobTracker* tracker = TrackerOf(in);
  FastDecoderState* state = StateOf(tracker, id);
  if (state == nullptr || state->busy) return ThrowError(env, "The decoder is closed or busy.");
  const ByteView view = ViewOf(env, in[1]);
  if (!view.valid) return ThrowTypeError(env, "The chunk must be a Buffer, TypedArray or DataView.");
  const bool keep = in.Bool(3);
  FastFeedJob* job = new FastFeedJob(env, in[2], tracker, id, state, in[1], view, keep);
  napi_value jobId = Number(env, static_cast<double>(job->id()));
  job->Queue();
  return jobId;
}

// fastDecoderEnd(id[, keep]): the input has ended; the outcome as a feed
// gives it, ok when the image and IEND were whole. streamFree(id) frees it.
PIXMILL_METHOD(FastDecoderEnd) {
  Args in(env, info);
  const uint64_t id = in.Count(0);
  if (in.RethrowPending()) return nullptr;
  FastDecoderState* state = StateOf(TrackerOf(in), id);
  if (state == nullptr || state->busy) return ThrowError(env, "The decoder is closed or busy.");
  return Outcome(env, *state, state->decoder.Finish(), in.Bool(1));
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
