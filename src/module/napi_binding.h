// Argument readers, result makers and pool jobs of the second module, over
// Node-API (the C interface in node_api.h), so that one binary serves every
// runtime that implements Node-API version 8.
//
// All of these run on the script thread only, except where a comment says
// a pool thread. They follow the rules of the first module's binding: unsigned
// numbers convert leniently (ToUint32) and fall back to a default only when
// the conversion itself throws, booleans use ToBoolean, and buffers are taken
// as typed-array views without copying.
#ifndef PIXMILL_MODULE_NAPI_BINDING_H_
#define PIXMILL_MODULE_NAPI_BINDING_H_

#include <node_api.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "../common/sizes.h"

namespace pixmill {

// The signature of every handler: it returns its result, or null (undefined)
// when it threw or has nothing to return.
#define PIXMILL_METHOD(name) napi_value name(napi_env env, napi_callback_info info)

// Reads one call's arguments. A conversion that throws (a Symbol, a throwing
// valueOf) yields its default and the handler goes on; the first such
// exception is kept and, unless the handler throws an error of its own,
// RethrowPending ends the call in it. Each conversion runs with no exception
// pending, so later conversions behave alike on every runtime.
//
// A termination caught in a conversion (Worker.terminate(), a vm timeout) is
// neither kept nor thrown again: the runtime goes on terminating once the
// handler returns. From then on Terminated() is true, every further read
// yields its default without running script, and the handler must return
// without doing anything more.
class Args {
 public:
  static constexpr size_t kMaxArgs = 13;

  Args(napi_env env, napi_callback_info info);

  napi_env env() const { return env_; }
  // Argument i (undefined beyond those passed); i < kMaxArgs.
  napi_value operator[](int i) const { return argv_[i]; }
  size_t Length() const { return argc_; }
  // The function's data, given when it was made (SetFunction).
  void* Data() const { return data_; }

  // Argument i by ToUint32; `fallback` only when the conversion throws.
  uint32_t Uint32(int i, uint32_t fallback = 0) { return Uint32Of(argv_[i], fallback); }
  uint32_t Uint32Of(napi_value value, uint32_t fallback = 0);

  // Argument i by ToNumber; `fallback` only when the conversion throws.
  double Number(int i, double fallback = 0);

  // Argument i as a count: a number from 0 up, NaN and negative numbers 0,
  // anything from 2^64 up (Infinity included) UINT64_MAX.
  uint64_t Count(int i, uint64_t fallback = 0);

  // Argument i by ToBoolean, which cannot throw.
  bool Bool(int i) { return BoolOf(argv_[i]); }
  bool BoolOf(napi_value value);

  // The entries of `array` in index order, the length read again before each
  // entry, each by ToUint32 with default 0. Returns false when reading an
  // element threw; the handler then stops and calls RethrowPending.
  bool Uint32Array(napi_value array, std::vector<uint32_t>& out);

  // Property `key` of `object` (undefined when `object` is no object); null
  // when the read threw, which is kept as above.
  napi_value Get(napi_value object, const char* key);
  // Element i of `array`; null when the read threw, which is kept.
  napi_value At(napi_value array, uint32_t i);
  // The length of an array (0 for anything else).
  uint32_t LengthOf(napi_value array);

  // `value` by ToNumber; `fallback` when it is undefined or null (a read
  // that threw) or the conversion throws.
  double NumberOf(napi_value value, double fallback = 0);

  // The bytes of a typed-array view, copied into `out`; false (and `out`
  // empty) for any other value.
  bool BytesOf(napi_value value, std::string* out);

  // Throws the kept exception, if there is one; returns whether the call now
  // ends in an exception (a kept one or a termination).
  bool RethrowPending();

  // Whether the script is being terminated; the handler returns at once.
  bool Terminated() const { return terminated_; }

 private:
  // After a call that failed: keeps its exception, or notes a termination.
  void Keep();
  // `value` by ToNumber; false when the conversion threw (or the script is
  // terminating).
  bool ToDouble(napi_value value, double* out);

  napi_env env_;
  size_t argc_ = kMaxArgs;
  napi_value argv_[kMaxArgs];
  void* data_ = nullptr;
  napi_value exception_ = nullptr;
  bool threw_ = false;
  bool terminated_ = false;
};

// Whether script may run in `env` now: false while the environment is being
// torn down or terminated.
bool CanRunScript(napi_env env);

// The bytes of a Buffer or other typed-array view, read in place. `valid` is
// false (and the view empty) for any value that is not a view.
struct ByteView {
  uint8_t* data = nullptr;
  size_t length = 0;
  bool valid = false;
};
ByteView ViewOf(napi_env env, napi_value value);

// Value makers. Each gives null when the runtime refuses (the script is
// terminating); setting null or on null does nothing.
napi_value Undefined(napi_env env);
napi_value Null(napi_env env);
napi_value Number(napi_env env, double value);
napi_value Boolean(napi_env env, bool value);
// A string from UTF-8 bytes (invalid sequences become U+FFFD), from Latin-1
// bytes; one too long for the engine becomes the empty string.
napi_value String(napi_env env, const char* utf8);
napi_value Utf8(napi_env env, const std::string& bytes);
napi_value Latin1(napi_env env, const std::string& bytes);
napi_value NewObject(napi_env env);
napi_value NewArray(napi_env env, size_t length = 0);
void Put(napi_env env, napi_value object, const char* key, napi_value value);
void PutNumber(napi_env env, napi_value object, const char* key, double value);
void SetAt(napi_env env, napi_value array, uint32_t index, napi_value value);
bool IsFunction(napi_env env, napi_value value);
bool IsArray(napi_env env, napi_value value);
// A new Buffer holding a copy of `size` bytes.
napi_value CopyBuffer(napi_env env, const void* data, size_t size);

// Adopts `size` bytes taken from malloc into a new Buffer without copying.
// The caller has checked size <= kMaxResultBytes. From here the Buffer owns
// the memory; its finaliser gives it to the result pool (result_blocks.h).
// When no Buffer can be made the block goes back to the pool at once.
napi_value AdoptBuffer(napi_env env, uint8_t* data, size_t size);

// Errors: made, or thrown (the handler then returns null).
napi_value MakeError(napi_env env, const char* message);
napi_value MakeTypeError(napi_env env, const char* message);
napi_value MakeRangeError(napi_env env, const char* message);
napi_value ThrowError(napi_env env, const char* message);
napi_value ThrowTypeError(napi_env env, const char* message);
napi_value ThrowRangeError(napi_env env, const char* message);
napi_value Throw(napi_env env, napi_value error);

// The input bytes of a job that runs off the script thread, held so that
// nothing script does while the job runs can take them away. Node-API gives
// no hold on an ArrayBuffer's memory (script may transfer, detach or resize
// it and its pages be given back), so the job reads a copy made here.
// Made and released on the script thread; data() is read on the pool.
class HeldBytes {
 public:
  HeldBytes() = default;
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;
  ~HeldBytes() { Release(); }

  // Holds the bytes `view` describes; an invalid view holds nothing. False
  // when the copy found no memory.
  bool Take(napi_env env, napi_value value, const ByteView& view);
  void Release();

  const uint8_t* data() const { return data_; }
  size_t length() const { return length_; }

 private:
  uint8_t* copy_ = nullptr;  // from malloc
  const uint8_t* data_ = nullptr;
  size_t length_ = 0;
};

// The caller's output block of a job that runs off the script thread (the
// `into` of an asynchronous decode). Shared memory can neither be detached
// nor shrink, so the job writes into it in place (direct()); any other block
// can be taken away by script, so it is not held and the job writes into a
// block of its own, which the script side copies over when the job is done.
class HeldTarget {
 public:
  HeldTarget() = default;
  HeldTarget(const HeldTarget&) = delete;
  HeldTarget& operator=(const HeldTarget&) = delete;

  void Take(napi_env env, napi_value value, const ByteView& view);
  void Release() { data_ = nullptr; length_ = 0; }

  bool direct() const { return data_ != nullptr; }
  uint8_t* data() const { return data_; }
  size_t length() const { return length_; }

 private:
  uint8_t* data_ = nullptr;
  size_t length_ = 0;
};

// Sets exports[name] to a new function calling `handler` with `data`.
void SetFunction(napi_env env, napi_value exports, const char* name, napi_callback handler,
                 void* data = nullptr);

class PoolJob;
class StreamState;
struct JobTracker;
void TearDownJobs(JobTracker* tracker);

// Per-environment state of the module: the jobs that are queued or running
// and the open streams. It is the environment's instance data. Jobs run on
// pixmill's own threads (thread_pool.h); a finished job is handed to the
// script thread through the environment's thread-safe function, which holds
// the event loop open while jobs are in flight and lets it go otherwise.
// When the environment is torn down (a Worker's end, the process's exit)
// the jobs no thread has taken are taken back, the running ones are waited
// for, no callback reaches script, and what is left is freed with it.
// Script thread only, but for `completions` (under `lock`).
struct JobTracker {
  napi_env env = nullptr;
  napi_threadsafe_function done = nullptr;
  // Whether each job gets an async context of its own (napi_async_init), in
  // which its callback runs, so that async_hooks see it as a 'pixmill'
  // resource. Off under Deno, whose napi_make_callback fails the process.
  bool asyncContexts = true;
  int inFlight = 0;
  bool tearingDown = false;
  bool orphaned = false;  // torn down with jobs in flight: the last one frees it
  uint64_t nextId = 1;
  std::unordered_map<uint64_t, PoolJob*> jobs;         // the cancellable jobs by id
  std::unordered_map<uint64_t, StreamState*> streams;  // the open streams' state by id
  int64_t streamBytes = 0;  // what the open streams last reported holding

  // Finished (or taken back) pool tasks, waiting for the script thread.
  struct Completion {
    void (*handle)(napi_env env, napi_status status, void* data);
    void* data;
    napi_status status;
  };
  std::mutex lock;
  std::vector<Completion> completions;
};

// The tracker of the calling environment, made once (instance data).
JobTracker* NewJobTracker(napi_env env);

// A job on pixmill's threads (thread_pool.h) that script can cancel by its
// id while no pool thread has taken it. A cancelled job never
// runs Execute; its completion function is called with no arguments, and
// everything it holds is freed when it is destroyed right after. Made and
// destroyed on the script thread.
class PoolJob {
 public:
  PoolJob(napi_env env, napi_value done, JobTracker* tracker);
  virtual ~PoolJob();
  PoolJob(const PoolJob&) = delete;
  PoolJob& operator=(const PoolJob&) = delete;

  uint64_t id() const { return id_; }

  // True when the job will not run (it had not started, or was cancelled
  // before); false when a pool thread has it or it is done.
  virtual bool Cancel();

  // The job of `id` that is still in flight, or null.
  static PoolJob* Find(JobTracker* tracker, uint64_t id);

  // Queues Execute on the pool; the completion runs on the script thread.
  void Queue();

  // Hands a finished or taken-back task to the script thread of `tracker`.
  // Any thread.
  static void Post(JobTracker* tracker, void (*handle)(napi_env, napi_status, void*), void* data,
                   napi_status status);

 protected:
  // Pool thread: the work; it touches no script value.
  virtual void Execute() = 0;
  // Script thread, after Execute: the outcome to script. By default done()
  // with no error, or done(Error(message)) after SetErrorMessage.
  virtual void HandleOKCallback();
  virtual void HandleErrorCallback();

  // Pool thread (Execute): the job failed with this message.
  void SetErrorMessage(const char* message);
  // Pool thread: runs `work`; a message it throws (a core's const char*)
  // becomes the job's error, anything else it throws `otherwise`.
  template <class Work>
  void Catching(const char* otherwise, Work&& work) {
    try {
      work();
    } catch (const char* message) {
      SetErrorMessage(message);
    } catch (...) {
      SetErrorMessage(otherwise);
    }
  }
  const char* ErrorMessage() const { return error_.c_str(); }
  // Keeps `value` (an object) alive until the job is destroyed.
  void SaveToPersistent(napi_value value);
  // Calls the completion function with `argc` arguments.
  void Callback(size_t argc, napi_value* argv);

  // The completion of a job that was cancelled, or whose environment is
  // going away: done() with no arguments (or nothing at all), then deleted.
  // Returns true when it took care of the job.
  bool EndUnrun(napi_status status);

  napi_env env_;
  JobTracker* tracker_;
  bool cancelled_ = false;

 private:
  static void RunWork(void* data);
  static void WorkFinished(void* data);
  static void WorkDone(napi_env env, napi_status status, void* data);
  // The outcome to script (HandleOKCallback or HandleErrorCallback), then
  // the job is deleted.
  void Complete();

  napi_ref callback_ = nullptr;
  napi_async_context context_ = nullptr;
  std::vector<napi_ref> kept_;
  uint64_t serial_ = 0;  // the pool task's, while it is queued or running
  bool queued_ = false;
  std::string error_;
  bool failed_ = false;
  uint64_t id_;

  friend class StripPoolJob;
  friend void TearDownJobs(JobTracker* tracker);
};

// A pool job that first fans out into strips: QueueStrips(n) queues n pool
// requests, each running RunStrip(index) on a pool thread, and when the last
// has come back (run or cancelled) StripsDone() runs on the script thread,
// where the job queues another fan-out, or itself (QueueWhole) to finish
// through the pool job's own path, or answers there and then (Answer) when
// nothing is left to do on the pool. Every pool job that works in strips is
// one of these. Cancel takes back the strips no thread has
// taken and queues nothing further; a cancelled or torn-down job is then
// answered (or not) and deleted here. A job that queued itself, or never fanned
// out, is cancelled as any pool job is. Made and destroyed on the script
// thread.
class StripPoolJob : public PoolJob {
 public:
  StripPoolJob(napi_env env, napi_value done, JobTracker* tracker) : PoolJob(env, done, tracker) {}

  bool Cancel() override;

 protected:
  // Script thread.
  void QueueStrips(size_t count);
  void QueueWhole();
  // Script thread, from StripsDone: the outcome to script as after Execute
  // (an error set by a strip included); the job is deleted.
  void Answer();

  // Pool thread: one strip's work; it touches no script value. A job that
  // never fans out has none.
  virtual void RunStrip(size_t /*index*/) {}
  // Script thread, after every strip of the last fan-out has come back and
  // the job was neither cancelled nor torn down. By default the job queues
  // itself.
  virtual void StripsDone() { QueueWhole(); }

 private:
  struct Strip {
    uint64_t serial = 0;
    StripPoolJob* job = nullptr;
    size_t index = 0;
    bool done = false;
  };

  static void RunRequest(void* data);
  static void RequestFinished(void* data);
  static void RequestDone(napi_env env, napi_status status, void* data);

  std::vector<Strip> strips_;
  size_t pending_ = 0;
  bool queuedWhole_ = false;

  friend void TearDownJobs(JobTracker* tracker);
};

// Native state that a script stream owns by its id: an incremental decoder
// or encoder kept between the stream's pool jobs, of which at most one uses
// it at a time (`busy`). FreeStream (the stream's destroy, or its
// finaliser) frees it at once when no job has it, else as soon as that job
// comes back; the environment's teardown frees what is left. Its memory is
// reported to the engine as external memory (napi_adjust_external_memory,
// which the collector weighs) and counted in the tracker's streamBytes
// (which script can read), brought up to date by Account().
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

// A pool job on a stream's native state: from its making the state counts
// it among its busy jobs, until Release hands the state back (freeing it
// when script freed the stream meanwhile); the job's end releases it if
// nothing did before. `Job` is PoolJob or StripPoolJob. Made and destroyed
// on the script thread; the job's pool work may use state_ while it runs.
template <class State, class Job = PoolJob>
class StreamJob : public Job {
 public:
  StreamJob(napi_env env, napi_value done, JobTracker* tracker, uint64_t id, State* state)
      : Job(env, done, tracker), state_(state), streamId_(id) {
    ++state_->busy;
  }
  ~StreamJob() override { Release(); }

 protected:
  // Script thread, when the job is back: if script freed the stream while
  // the job was out, releases it and calls the completion function with no
  // arguments; true then, and the job answers nothing more.
  bool EndIfFreed() {
    if (!state_->doomed) return false;
    Release();
    this->Callback(0, nullptr);
    return true;
  }

  // Script thread: hands the state back; once.
  void Release() {
    if (state_ == nullptr) return;
    state_ = nullptr;
    StreamJobDone(this->tracker_, streamId_);
  }

  State* state_;  // null once released

 private:
  uint64_t streamId_;
};

}  // namespace pixmill

#endif  // PIXMILL_MODULE_NAPI_BINDING_H_
