// Argument readers and result makers shared by every script-facing handler.
//
// All of these run on the script thread only. They follow one set of rules so
// that each handler reads as its argument table: unsigned numbers convert
// leniently (ToUint32) and fall back to a default only when the conversion
// itself throws, booleans use ToBoolean, and buffers are taken as typed-array
// views without copying.
#ifndef PIXMILL_MODULE_BINDING_H_
#define PIXMILL_MODULE_BINDING_H_

#include <nan.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "../common/sizes.h"

namespace pixmill {

// Reads one call's arguments. A conversion that throws (a Symbol, a throwing
// valueOf) yields its default and the handler goes on; the first such
// exception is kept and, unless the handler throws an error of its own,
// RethrowPending ends the call in it. Each conversion runs with no exception
// pending, so later conversions behave alike on every runtime.
//
// A termination caught in a conversion (Worker.terminate(), a vm timeout) is
// neither kept nor thrown again as a value (V8 hands it over as null): the
// runtime goes on terminating once the handler returns. From then on
// Terminated() is true, every further read yields its default without
// running script, and the handler must return without doing anything more.
class Args {
 public:
  explicit Args(const Nan::FunctionCallbackInfo<v8::Value>& info) : info_(info) {}

  v8::Local<v8::Value> operator[](int i) const { return info_[i]; }

  // Argument i by ToUint32; `fallback` only when the conversion throws.
  uint32_t Uint32(int i, uint32_t fallback = 0);

  // Argument i by ToNumber; `fallback` only when the conversion throws.
  double Number(int i, double fallback = 0);

  // Argument i as a count: a number from 0 up, NaN and negative numbers 0,
  // anything from 2^64 up (Infinity included) UINT64_MAX.
  uint64_t Count(int i, uint64_t fallback = 0);

  // Argument i by ToBoolean, which cannot throw.
  bool Bool(int i);

  // The entries of `array` in index order, the length read again before each
  // entry, each by ToUint32 with default 0. Returns false when reading an
  // element threw; the handler then stops and calls RethrowPending.
  bool Uint32Array(v8::Local<v8::Array> array, std::vector<uint32_t>& out);

  // Property `key` of `object` (undefined when `object` is no object); an
  // empty handle when the read threw, which is kept as above.
  v8::Local<v8::Value> Get(v8::Local<v8::Value> object, const char* key);

  // `value` by ToNumber; `fallback` when it is undefined or the conversion throws.
  double NumberOf(v8::Local<v8::Value> value, double fallback = 0);

  // The bytes of a typed-array view, copied into `out`; false (and `out`
  // empty) for any other value.
  static bool BytesOf(v8::Local<v8::Value> value, std::string* out);

  // Throws the kept exception, if there is one; returns whether the call now
  // ends in an exception (a kept one or a termination).
  bool RethrowPending();

  // Whether the script is being terminated; the handler returns at once.
  bool Terminated() const { return terminated_; }

 private:
  void Keep(v8::TryCatch& caught);

  const Nan::FunctionCallbackInfo<v8::Value>& info_;
  v8::Local<v8::Value> exception_;
  bool threw_ = false;
  bool terminated_ = false;
};

// The bytes of a Buffer or other typed-array view, read in place. `valid` is
// false (and the view empty) for any value that is not a view, so that no
// handler ever hands such a value to the runtime's buffer accessors, which
// would stop the process.
struct ByteView {
  uint8_t* data = nullptr;
  size_t length = 0;
  bool valid = false;
};
ByteView ViewOf(v8::Local<v8::Value> value);

// Adopts `size` bytes taken from malloc into a new Buffer without copying.
// The caller has checked size <= kMaxResultBytes. From here the Buffer owns
// the memory; its finaliser gives it to the result pool (result_blocks.h).
v8::Local<v8::Object> AdoptBuffer(uint8_t* data, size_t size);

// The input bytes of a job that runs off the script thread, held so that
// nothing script does while the job runs can take them away. An ordinary
// ArrayBuffer's memory is kept by holding its backing store (a transfer or
// detach leaves the store alive); a resizable, growable or shared one is
// copied, since script can give its pages back or write them from another
// thread. Made and released on the script thread; data() is read on the pool.
class HeldBytes {
 public:
  HeldBytes() = default;
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;
  ~HeldBytes() { Release(); }

  // Holds the bytes `view` (taken from `value`) describes; an invalid view
  // holds nothing. False when a needed copy found no memory.
  bool Take(v8::Local<v8::Value> value, const ByteView& view);
  void Release();

  const uint8_t* data() const { return data_; }
  size_t length() const { return length_; }

 private:
  std::shared_ptr<v8::BackingStore> backing_;
  uint8_t* copy_ = nullptr;  // from malloc, when the bytes had to be copied
  const uint8_t* data_ = nullptr;
  size_t length_ = 0;
};

// The caller's output block of a job that runs off the script thread (the
// `into` of an asynchronous decode). An ordinary or shared ArrayBuffer's
// memory is kept by holding its backing store, and the job writes into it in
// place: neither can give its pages back while the store is held. A
// resizable one can, so it is not held (direct() is false) and the job writes
// into a block of its own, which the script side copies over when the job is
// done. Made and released on the script thread; data() is written on the pool.
class HeldTarget {
 public:
  HeldTarget() = default;
  HeldTarget(const HeldTarget&) = delete;
  HeldTarget& operator=(const HeldTarget&) = delete;

  // Holds the bytes `view` (taken from `value`) describes, if it may.
  void Take(v8::Local<v8::Value> value, const ByteView& view);
  void Release() { backing_.reset(); data_ = nullptr; length_ = 0; }

  bool direct() const { return data_ != nullptr; }
  uint8_t* data() const { return data_; }
  size_t length() const { return length_; }

 private:
  std::shared_ptr<v8::BackingStore> backing_;
  uint8_t* data_ = nullptr;
  size_t length_ = 0;
};

// Sets exports[name] to a new function calling `handler`, whose template
// carries `data` (reachable as info.Data()).
void SetFunction(v8::Local<v8::Object> exports, const char* name,
                 Nan::FunctionCallback handler,
                 v8::Local<v8::Value> data = v8::Local<v8::Value>());

class PoolJob;
class StreamState;

// Per-environment count of jobs that are queued or running. A worker thread's
// environment may be torn down while jobs are in flight; its cleanup hook
// then cancels the jobs no pool thread has taken and runs the loop until every
// job has come back, so that no job completes into a dead environment and the
// loop closes with no request left. Script thread only.
struct JobTracker {
  uv_loop_t* loop = nullptr;
  int inFlight = 0;
  bool tearingDown = false;
  uint64_t nextId = 1;
  std::unordered_map<uint64_t, PoolJob*> jobs;  // the cancellable jobs by id
  std::unordered_map<uint64_t, StreamState*> streams;  // the open streams' state by id
  int64_t streamBytes = 0;  // what the open streams last reported holding
};

// A tracker for the calling environment, freed by its cleanup hook.
JobTracker* NewJobTracker();

// A job on the worker pool that script can cancel by its id while no pool
// thread has taken it. A cancelled job never runs Execute; its completion
// function is called with no arguments, and everything it holds is freed
// when it is destroyed right after. Made and destroyed on the script thread.
class PoolJob : public Nan::AsyncWorker {
 public:
  PoolJob(Nan::Callback* done, JobTracker* tracker);
  ~PoolJob() override;

  uint64_t id() const { return id_; }

  // True when the job will not run (it had not started, or was cancelled
  // before); false when a pool thread has it or it is done.
  virtual bool Cancel();

  // The job of `id` that is still in flight, or null.
  static PoolJob* Find(JobTracker* tracker, uint64_t id);

  void WorkComplete() override;

 protected:
  JobTracker* tracker_;
  bool cancelled_ = false;

 private:
  uint64_t id_;
};

// A pool job that first fans out into strips: QueueStrips(n) queues n pool
// requests, each running RunStrip(index) on a pool thread, and when the last
// has come back (run or cancelled) StripsDone() runs on the script thread,
// where the job queues another fan-out or itself (QueueWhole) to finish
// through the pool job's own path. Cancel takes back the strips no thread has
// taken and queues nothing further; a cancelled or torn-down job is then
// answered (or not) and deleted here. A job that queued itself, or never fanned
// out, is cancelled as any pool job is. Made and destroyed on the script
// thread.
class StripPoolJob : public PoolJob {
 public:
  StripPoolJob(Nan::Callback* done, JobTracker* tracker) : PoolJob(done, tracker) {}

  bool Cancel() override;

 protected:
  // Script thread.
  void QueueStrips(size_t count);
  void QueueWhole();

  // Pool thread: one strip's work; it touches no script value. A job that
  // never fans out has none.
  virtual void RunStrip(size_t /*index*/) {}
  // Script thread, after every strip of the last fan-out has come back and
  // the job was neither cancelled nor torn down. By default the job queues
  // itself.
  virtual void StripsDone() { QueueWhole(); }

 private:
  struct Strip {
    uv_work_t request;
    StripPoolJob* job = nullptr;
    size_t index = 0;
    bool done = false;
  };

  static void RunRequest(uv_work_t* request);
  static void RequestDone(uv_work_t* request, int status);

  std::vector<Strip> strips_;
  size_t pending_ = 0;
  bool queuedWhole_ = false;
};


// Native state that a script stream owns by its id: an incremental decoder
// or encoder kept between the stream's pool jobs, of which at most one uses
// it at a time (`busy`). FreeStream (the stream's destroy, or its
// finaliser) frees it at once when no job has it, else as soon as that job
// comes back; the environment's teardown frees what is left. Its memory is
// reported to V8 as external memory (which the collector weighs) and counted
// in the tracker's streamBytes (which script can read), brought up to date
// by Account().
// Made, accounted and freed on the script thread.
class StreamState {
 public:
  StreamState() = default;
  StreamState(const StreamState&) = delete;
  StreamState& operator=(const StreamState&) = delete;
  // Reports the memory as given back.
  virtual ~StreamState();
  virtual uint64_t MemoryInUse() const = 0;
  void Account();

  // Which kind of state this is (each kind's handlers pick their own).
  enum Kind { kDecoder = 1, kEncoder = 2, kScaler = 3, kFastDecoder = 4 };
  virtual Kind kind() const = 0;

  int busy = 0;         // the pool jobs that have it
  bool doomed = false;  // freed by script while busy: the last job's return frees it

 private:
  friend uint64_t AddStream(JobTracker* tracker, StreamState* state);
  JobTracker* tracker_ = nullptr;
  int64_t reported_ = 0;
};

// Registers `state` (the table owns it from here) and returns its id.
uint64_t AddStream(JobTracker* tracker, StreamState* state);
// The open stream of `id` (doomed ones included), or null.
StreamState* FindStream(JobTracker* tracker, uint64_t id);
// Frees the stream of `id` now, or marks it to be freed when its job returns.
void FreeStream(JobTracker* tracker, uint64_t id);
// A job's return: frees a doomed stream once no other job has it (and
// returns true), else counts the job off.
bool StreamJobDone(JobTracker* tracker, uint64_t id);

}  // namespace pixmill

#endif  // PIXMILL_MODULE_BINDING_H_
