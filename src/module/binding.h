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
#include <vector>

#include "sizes.h"

namespace pixmill {

// Reads one call's arguments. A conversion that throws (a Symbol, a throwing
// valueOf) yields its default and the handler goes on; the first such
// exception is kept and, unless the handler throws an error of its own,
// RethrowPending ends the call in it. Each conversion runs with no exception
// pending, so later conversions behave alike on every runtime.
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

  // Throws the kept exception, if there is one; returns whether it did.
  bool RethrowPending();

 private:
  void Keep(const Nan::TryCatch& caught);

  const Nan::FunctionCallbackInfo<v8::Value>& info_;
  v8::Local<v8::Value> exception_;
  bool threw_ = false;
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
// the memory and the runtime frees it.
v8::Local<v8::Object> AdoptBuffer(uint8_t* data, size_t size);

}  // namespace pixmill

#endif  // PIXMILL_MODULE_BINDING_H_
