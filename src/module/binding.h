// Argument readers and result makers shared by every handler of the
// seven-member module, and what its asynchronous encode needs (HeldBytes,
// JobTracker); the second module has its own in napi_binding.h.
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

  // Argument i by ToBoolean, which cannot throw.
  bool Bool(int i);

  // The entries of `array` in index order, the length read again before each
  // entry, each by ToUint32 with default 0. Returns false when reading an
  // element threw; the handler then stops and calls RethrowPending.
  bool Uint32Array(v8::Local<v8::Array> array, std::vector<uint32_t>& out);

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

// Sets exports[name] to a new function calling `handler`, whose template
// carries `data` (reachable as info.Data()).
void SetFunction(v8::Local<v8::Object> exports, const char* name,
                 Nan::FunctionCallback handler,
                 v8::Local<v8::Value> data = v8::Local<v8::Value>());

// Per-environment count of asynchronous encodes that are queued or running.
// A worker thread's environment may be torn down while they are in flight;
// its cleanup hook then runs the loop until every one has come back, so that
// none completes into a dead environment (it gets no callback: tearingDown)
// and the loop closes with no request left. Script thread only.
struct JobTracker {
  uv_loop_t* loop = nullptr;
  int inFlight = 0;
  bool tearingDown = false;
};

// A tracker for the calling environment, freed by its cleanup hook.
JobTracker* NewJobTracker();

}  // namespace pixmill

#endif  // PIXMILL_MODULE_BINDING_H_
