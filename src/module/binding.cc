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

double Args::Number(int i, double fallback) {
  if (terminated_) return fallback;
  v8::TryCatch caught(v8::Isolate::GetCurrent());
  Nan::Maybe<double> value = Nan::To<double>(info_[i]);
  if (value.IsNothing()) {
    Keep(caught);
    return fallback;
  }
  return value.FromJust();
}

uint64_t Args::Count(int i, uint64_t fallback) {
  if (terminated_) return fallback;
  v8::TryCatch caught(v8::Isolate::GetCurrent());
  Nan::Maybe<double> converted = Nan::To<double>(info_[i]);
  if (converted.IsNothing()) {
    Keep(caught);
    return fallback;
  }
  const double value = converted.FromJust();
  if (!(value > 0)) return 0;
  if (value >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(value);
}

v8::Local<v8::Value> Args::Get(v8::Local<v8::Value> object, const char* key) {
  if (terminated_) return v8::Local<v8::Value>();
  if (object.IsEmpty() || !object->IsObject()) return Nan::Undefined();
  v8::TryCatch caught(v8::Isolate::GetCurrent());
  v8::Local<v8::Value> value;
  if (!Nan::Get(object.As<v8::Object>(), Nan::New(key).ToLocalChecked()).ToLocal(&value)) {
    Keep(caught);
    return v8::Local<v8::Value>();
  }
  return value;
}

double Args::NumberOf(v8::Local<v8::Value> value, double fallback) {
  if (terminated_ || value.IsEmpty() || value->IsUndefined()) return fallback;
  v8::TryCatch caught(v8::Isolate::GetCurrent());
  Nan::Maybe<double> number = Nan::To<double>(value);
  if (number.IsNothing()) {
    Keep(caught);
    return fallback;
  }
  return number.FromJust();
}

bool Args::BytesOf(v8::Local<v8::Value> value, std::string* out) {
  out->clear();
  const ByteView view = ViewOf(value);
  if (!view.valid) return false;
  out->assign(reinterpret_cast<const char*>(view.data), view.length);
  return true;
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
// worker's addons. Both modules are therefore linked with -z nodelete
// (binding.gyp): dlclose leaves them mapped, so this code is there for as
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

void HeldTarget::Take(v8::Local<v8::Value> value, const ByteView& view) {
  Release();
  if (!view.valid || view.length == 0) return;
  std::shared_ptr<v8::BackingStore> backing =
      value.As<v8::ArrayBufferView>()->Buffer()->GetBackingStore();
#if V8_MAJOR_VERSION >= 11
  if (backing->IsResizableByUserJavaScript()) return;
#endif
  backing_ = std::move(backing);
  data_ = view.data;
  length_ = view.length;
}

namespace {

void DrainJobs(void* arg) {
  JobTracker* tracker = static_cast<JobTracker*>(arg);
  tracker->tearingDown = true;
  std::vector<PoolJob*> queued;
  for (const auto& entry : tracker->jobs) queued.push_back(entry.second);
  for (PoolJob* job : queued) job->Cancel();
  while (tracker->inFlight > 0) uv_run(tracker->loop, UV_RUN_ONCE);
  for (const auto& entry : tracker->streams) delete entry.second;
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

PoolJob::PoolJob(Nan::Callback* done, JobTracker* tracker)
    : Nan::AsyncWorker(done), tracker_(tracker), id_(tracker->nextId++) {
  tracker_->jobs[id_] = this;
  ++tracker_->inFlight;
}

PoolJob::~PoolJob() {
  tracker_->jobs.erase(id_);
  --tracker_->inFlight;
}

bool PoolJob::Cancel() {
  if (cancelled_) return true;
  if (uv_cancel(reinterpret_cast<uv_req_t*>(&request)) != 0) return false;
  cancelled_ = true;
  return true;
}

PoolJob* PoolJob::Find(JobTracker* tracker, uint64_t id) {
  auto found = tracker->jobs.find(id);
  return found == tracker->jobs.end() ? nullptr : found->second;
}

void PoolJob::WorkComplete() {
  // An environment being torn down gets no callback.
  if (tracker_->tearingDown) return;
  if (cancelled_) {
    Nan::HandleScope scope;
    callback->Call(0, nullptr, async_resource);
    return;
  }
  Nan::AsyncWorker::WorkComplete();
}

bool StripPoolJob::Cancel() {
  if (queuedWhole_ || strips_.empty()) return PoolJob::Cancel();
  bool none = true;
  for (Strip& strip : strips_) {
    if (!strip.done && uv_cancel(reinterpret_cast<uv_req_t*>(&strip.request)) != 0) none = false;
  }
  cancelled_ = true;
  return none;
}

void StripPoolJob::QueueStrips(size_t count) {
  // Every request of the last fan-out has come back, so the vector may be
  // reallocated.
  strips_.assign(count, Strip());
  pending_ = count;
  for (size_t i = 0; i < count; ++i) {
    strips_[i].job = this;
    strips_[i].index = i;
    strips_[i].request.data = &strips_[i];
    uv_queue_work(tracker_->loop, &strips_[i].request, RunRequest, RequestDone);
  }
}

void StripPoolJob::QueueWhole() {
  queuedWhole_ = true;
  Nan::AsyncQueueWorker(this);
}

void StripPoolJob::RunRequest(uv_work_t* request) {
  Strip* strip = static_cast<Strip*>(request->data);
  strip->job->RunStrip(strip->index);
}

void StripPoolJob::RequestDone(uv_work_t* request, int /*status*/) {
  // A request comes back with a nonzero status only when Cancel took it
  // back, and cancelled_ is then set.
  Strip* strip = static_cast<Strip*>(request->data);
  StripPoolJob* job = strip->job;
  strip->done = true;
  if (--job->pending_ > 0) return;
  if (job->tracker_->tearingDown) {
    delete job;
  } else if (job->cancelled_) {
    Nan::HandleScope scope;
    job->callback->Call(0, nullptr, job->async_resource);
    delete job;
  } else {
    job->StripsDone();
  }
}

StreamState::~StreamState() {
  if (reported_ == 0) return;
  // The environment's teardown frees streams too, when V8 may not be asked.
  if (!tracker_->tearingDown) Nan::AdjustExternalMemory(static_cast<int>(-reported_));
  tracker_->streamBytes -= reported_;
}

void StreamState::Account() {
  const uint64_t now = MemoryInUse();
  const int64_t current = now > INT32_MAX ? INT32_MAX : static_cast<int64_t>(now);
  if (current == reported_) return;
  Nan::AdjustExternalMemory(static_cast<int>(current - reported_));
  tracker_->streamBytes += current - reported_;
  reported_ = current;
}

uint64_t AddStream(JobTracker* tracker, StreamState* state) {
  const uint64_t id = tracker->nextId++;
  tracker->streams[id] = state;
  state->tracker_ = tracker;
  state->Account();
  return id;
}

StreamState* FindStream(JobTracker* tracker, uint64_t id) {
  auto found = tracker->streams.find(id);
  return found == tracker->streams.end() ? nullptr : found->second;
}

void FreeStream(JobTracker* tracker, uint64_t id) {
  StreamState* state = FindStream(tracker, id);
  if (state == nullptr) return;
  if (state->busy > 0) {
    state->doomed = true;
    return;
  }
  tracker->streams.erase(id);
  delete state;
}

bool StreamJobDone(JobTracker* tracker, uint64_t id) {
  StreamState* state = FindStream(tracker, id);
  if (state == nullptr) return true;
  if (state->busy > 0) --state->busy;
  if (!state->doomed || state->busy > 0) return false;
  tracker->streams.erase(id);
  delete state;
  return true;
}

}  // namespace pixmill
