#include "binding.h"

#include "../common/result_blocks.h"

#include <cstdlib>
#include <cstring>

namespace pixmill {

void Args::Keep(v8::TryCatch& caught) {
  // A termination (Worker.terminate(), a vm timeout) is no ordinary
  // exception: the runtime goes on unwinding the script when the handler
  // returns, as long as nothing is thrown in its place, and the handler does
  // nothing more once Terminated() is true.
  if (caught.HasTerminated()) {
    terminated_ = true;
    return;
  }
  if (threw_) return;
  threw_ = true;
  exception_ = caught.Exception();
}

uint32_t Args::Uint32(int i, uint32_t fallback) {
  if (terminated_) return fallback;
  v8::TryCatch caught(v8::Isolate::GetCurrent());
  Nan::Maybe<uint32_t> value = Nan::To<uint32_t>(info_[i]);
  if (value.IsNothing()) {
    Keep(caught);
    return fallback;
  }
  return value.FromJust();
}

bool Args::Bool(int i) { return Nan::To<bool>(info_[i]).FromJust(); }

bool Args::Uint32Array(v8::Local<v8::Array> array, std::vector<uint32_t>& out) {
  out.clear();
  if (terminated_) return false;
  for (uint32_t k = 0; k < array->Length(); ++k) {
    v8::TryCatch caught(v8::Isolate::GetCurrent());
    v8::Local<v8::Value> entry;
    if (!Nan::Get(array, k).ToLocal(&entry)) {
      Keep(caught);
      return false;
    }
    Nan::Maybe<uint32_t> value = Nan::To<uint32_t>(entry);
    if (value.IsNothing()) {
      Keep(caught);
      if (terminated_) return false;
    }
    out.push_back(value.FromMaybe(0));
  }
  return true;
}

bool Args::RethrowPending() {
  if (terminated_) return true;
  if (!threw_) return false;
  Nan::ThrowError(exception_);
  return true;
}

ByteView ViewOf(v8::Local<v8::Value> value) {
  ByteView view;
  if (value.IsEmpty() || !value->IsArrayBufferView()) return view;
  view.data = reinterpret_cast<uint8_t*>(node::Buffer::Data(value));
  view.length = node::Buffer::Length(value);
  view.valid = true;
  return view;
}

namespace {

// A result Buffer's deleter, which V8 calls when the Buffer's memory is
// collected (on any thread): the block goes back to the result pool. Node's
// own free callbacks would wait for the event loop, so a loop of decodes
// that never yields would hold every result it dropped.
//
// This deleter, and the control block of the shared_ptr that AdoptBuffer
// makes of the backing store, are code of this module, and V8 runs them when
// it frees a worker's heap, which Node does after it has unloaded that
// worker's addons. This module is therefore linked with -z nodelete
// (binding.gyp): dlclose leaves it mapped, so this code is there for as
// long as any Buffer it made.
void GiveBack(void* data, size_t, void*) { GiveResultBlock(data); }

}  // namespace

v8::Local<v8::Object> AdoptBuffer(uint8_t* data, size_t size) {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  std::unique_ptr<v8::BackingStore> store = v8::ArrayBuffer::NewBackingStore(data, size, GiveBack, nullptr);
  v8::Local<v8::ArrayBuffer> buffer = v8::ArrayBuffer::New(isolate, std::move(store));
  return node::Buffer::New(isolate, buffer, 0, size).ToLocalChecked();
}

bool HeldBytes::Take(v8::Local<v8::Value> value, const ByteView& view) {
  Release();
  if (!view.valid) return true;
  std::shared_ptr<v8::BackingStore> backing =
      value.As<v8::ArrayBufferView>()->Buffer()->GetBackingStore();
  bool movable = backing->IsShared();
#if V8_MAJOR_VERSION >= 11
  movable = movable || backing->IsResizableByUserJavaScript();
#endif
  if (!movable) {
    backing_ = std::move(backing);
    data_ = view.data;
    length_ = view.length;
    return true;
  }
  // Script can shrink a resizable buffer (giving its pages back) or change a
  // shared one from another thread while the job runs: the job reads a copy.
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(view.length > 0 ? view.length : 1));
  if (copy == nullptr) return false;
  if (view.length > 0) std::memcpy(copy, view.data, view.length);
  copy_ = copy;
  data_ = copy;
  length_ = view.length;
  return true;
}

void HeldBytes::Release() {
  std::free(copy_);
  copy_ = nullptr;
  backing_.reset();
  data_ = nullptr;
  length_ = 0;
}

namespace {

void DrainJobs(void* arg) {
  JobTracker* tracker = static_cast<JobTracker*>(arg);
  tracker->tearingDown = true;
  while (tracker->inFlight > 0) uv_run(tracker->loop, UV_RUN_ONCE);
  delete tracker;
}

}  // namespace

void SetFunction(v8::Local<v8::Object> exports, const char* name,
                 Nan::FunctionCallback handler, v8::Local<v8::Value> data) {
  v8::Local<v8::FunctionTemplate> tpl = Nan::New<v8::FunctionTemplate>(handler, data);
  Nan::Set(exports, Nan::New(name).ToLocalChecked(), Nan::GetFunction(tpl).ToLocalChecked());
}

JobTracker* NewJobTracker() {
  JobTracker* tracker = new JobTracker;
  tracker->loop = Nan::GetCurrentEventLoop();
  node::AddEnvironmentCleanupHook(v8::Isolate::GetCurrent(), DrainJobs, tracker);
  return tracker;
}

}  // namespace pixmill
