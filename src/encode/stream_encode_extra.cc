// The second module's entries for the incremental encoder behind
// createEncoder: open an encoder for a plan, its head on the pool, rows
// copied in, each full strip deflated on the pool (several at once), the
// tail. The script side (lib/streams.js) pushes the bytes in strip order.
#include <new>

#include "../module/extra_members.h"
#include "../module/napi_binding.h"
#include "plan_args.h"
#include "stream_encoder.h"

namespace pixmill {
namespace {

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

// One piece of an encoder's work on the pool: the head (the job itself), or
// one strip's deflate (its one strip, answered when it is back). Created and
// destroyed on the script thread; Execute and RunStrip run on a pool thread
// and touch no script value and no encoder state but the head or the strip.
class EncoderJob : public StreamJob<EncoderState, StripPoolJob> {
 public:
  EncoderJob(napi_env env, napi_value done, JobTracker* tracker, uint64_t id, EncoderState* state,
             EncoderStrip* strip)
      : StreamJob(env, done, tracker, id, state), strip_(strip) {}

  // Script thread.
  void Start() {
    if (strip_ == nullptr) return QueueWhole();
    QueueStrips(1);
  }

  // Pool thread: the head.
  void Execute() override {
    Catching(kEncodeFailed, [this] { head_ = state_->encoder.Head(); });
  }

 protected:
  // Pool thread: the strip.
  void RunStrip(size_t /*index*/) override { state_->encoder.DeflateStrip(strip_); }
  // Script thread: the strip is deflated; nothing is left for the pool.
  void StripsDone() override { Answer(); }

  void HandleOKCallback() override {
    if (EndIfFreed()) return;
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
      napi_value argv[] = {MakeTypeError(env_, failure)};
      Callback(1, argv);
      return;
    }
    const size_t size = bytes.size();
    napi_value argv[] = {Null(env_), AdoptBuffer(env_, bytes.Release(), size)};
    Callback(2, argv);
  }

  void HandleErrorCallback() override {
    Release();
    napi_value argv[] = {MakeTypeError(env_, ErrorMessage())};
    Callback(1, argv);
  }

 private:
  EncoderStrip* strip_;
  PngBytes head_;
};

}  // namespace

// encoderOpen(plan): a new incremental encoder's id. The plan is checked by
// the script side to be non-interlaced; its deflater is the level table's
// for strips, or the one it names.
PIXMILL_METHOD(EncoderOpen) {
  Args in(env, info);
  EncodePlan plan;
  if (!ReadPlanArg(in, 0, &plan)) return nullptr;
  plan.interlace = 0;
  EncoderState* state = new EncoderState(plan);
  return Number(env, static_cast<double>(AddStream(static_cast<JobTracker*>(in.Data()), state)));
}

// encoderHead(id, done) and encoderStrip(id, index, done): the head, or the
// full strip of that index, made on the pool; `done` receives (null, bytes)
// or (error), or nothing when the encoder was freed meanwhile. Returns the
// job's id.
PIXMILL_METHOD(EncoderWork) {
  Args in(env, info);
  const uint64_t id = in.Count(0);
  const bool strip = in.Length() > 2;
  const uint64_t index = strip ? in.Count(1) : 0;
  if (in.RethrowPending()) return nullptr;
  napi_value callback = in[strip ? 2 : 1];
  if (!IsFunction(env, callback)) return ThrowTypeError(env, "Callback must be a function.");
  JobTracker* tracker = static_cast<JobTracker*>(in.Data());
  EncoderState* state = EncoderOf(tracker, id);
  if (state == nullptr) return ThrowError(env, "The encoder is closed.");
  EncoderStrip* work = nullptr;
  if (strip) {
    auto found = state->full.find(static_cast<uint32_t>(index));
    if (found == state->full.end()) return ThrowError(env, "No such full strip.");
    work = found->second;
    state->full.erase(found);
  }
  EncoderJob* job = new EncoderJob(env, callback, tracker, id, state, work);
  napi_value jobId = Number(env, static_cast<double>(job->id()));
  job->Start();
  return jobId;
}

// encoderRows(id, rows): copies the whole rows of a view in (the script side
// checked the count) and returns the indexes of the strips now full.
PIXMILL_METHOD(EncoderRows) {
  Args in(env, info);
  const uint64_t id = in.Count(0);
  if (in.RethrowPending()) return nullptr;
  EncoderState* state = EncoderOf(static_cast<JobTracker*>(in.Data()), id);
  if (state == nullptr) return ThrowError(env, "The encoder is closed.");
  const ByteView rows = ViewOf(env, in[1]);
  if (!rows.valid) return ThrowTypeError(env, "Rows must be a Buffer, TypedArray or DataView.");
  StreamEncoder& encoder = state->encoder;
  const uint64_t rowBytes = encoder.rowBytes();
  // Checked here too: Append takes whole rows that fit in the image only.
  if (rowBytes == 0 || rows.length % rowBytes != 0 ||
      rows.length / rowBytes > encoder.height() - encoder.rowsIn()) {
    return ThrowRangeError(env, "Rows must be whole rows that fit in the image.");
  }
  std::vector<EncoderStrip*> full;
  try {
    full = encoder.Append(rows.data, rows.length);
  } catch (const std::bad_alloc&) {
    return ThrowError(env, "Out of memory for the rows.");
  }
  napi_value indexes = NewArray(env, full.size());
  for (size_t i = 0; i < full.size(); ++i) {
    state->full[full[i]->index] = full[i];
    SetAt(env, indexes, static_cast<uint32_t>(i), Number(env, full[i]->index));
  }
  state->Account();
  return indexes;
}

// encoderTail(id): the last IDAT chunk (the Adler-32) and IEND, once every
// strip has been taken.
PIXMILL_METHOD(EncoderTail) {
  Args in(env, info);
  const uint64_t id = in.Count(0);
  if (in.RethrowPending()) return nullptr;
  EncoderState* state = EncoderOf(static_cast<JobTracker*>(in.Data()), id);
  if (state == nullptr) return ThrowError(env, "The encoder is closed.");
  PngBytes tail;
  try {
    tail = state->encoder.Tail();
  } catch (const char* message) {
    return ThrowTypeError(env, message);
  }
  const size_t size = tail.size();
  return AdoptBuffer(env, tail.Release(), size);
}

}  // namespace pixmill
