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

// Argument i converted by ToUint32; `fallback` only when the conversion throws
// (the exception then stays pending for the caller).
uint32_t ArgUint32(const Nan::FunctionCallbackInfo<v8::Value>& info, int i,
                   uint32_t fallback = 0);

// Argument i converted by ToBoolean.
bool ArgBool(const Nan::FunctionCallbackInfo<v8::Value>& info, int i);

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

// Reads the entries of `array` in index order, re-reading its length before
// each entry, each converted by ToUint32 with default 0. Returns false when
// reading an element threw (the exception is pending).
bool ReadUint32Array(v8::Local<v8::Array> array, std::vector<uint32_t>& out);

// Adopts `size` bytes taken from malloc into a new Buffer without copying.
// The caller has checked size <= kMaxResultBytes. From here the Buffer owns
// the memory and the runtime frees it.
v8::Local<v8::Object> AdoptBuffer(uint8_t* data, size_t size);

// Copies `size` bytes into a new Buffer; the caller keeps its own memory.
// The caller has checked size <= kMaxResultBytes.
v8::Local<v8::Object> CopyToBuffer(const uint8_t* data, size_t size);

}  // namespace pixmill

#endif  // PIXMILL_MODULE_BINDING_H_
