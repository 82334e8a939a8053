#include "napi_binding.h"

#include "../common/result_blocks.h"
#include "../common/thread_pool.h"

#include <cstdlib>
#include <cstring>

namespace pixmill {

namespace {

// The longest string the engine makes ((1 << 29) - 24 UTF-16 units on 64-bit
// V8); longer text becomes the empty string before the engine is asked.
constexpr size_t kMaxStringLength = (size_t(1) << 29) - 24;

// Results up to this size are copied into a new Buffer rather than adopted.
constexpr size_t kCopiedResultMax = 32 * 1024;

bool IsObjectLike(napi_env env, napi_value value) {
  napi_valuetype type;
  if (value == nullptr || napi_typeof(env, value, &type) != napi_ok) return false;
  return type == napi_object || type == napi_function;
}

bool IsNumber(napi_env env, napi_value value) {
  napi_valuetype type;
  return value != nullptr && napi_typeof(env, value, &type) == napi_ok && type == napi_number;
}

size_t ElementSize(napi_typedarray_type type) {
  switch (type) {
    case napi_int8_array:
    case napi_uint8_array:
    case napi_uint8_clamped_array:
      return 1;
    case napi_int16_array:
    case napi_uint16_array:
      return 2;
    case napi_int32_array:
    case napi_uint32_array:
    case napi_float32_array:
      return 4;
    case napi_float64_array:
    case napi_bigint64_array:
    case napi_biguint64_array:
      return 8;
#ifdef NODE_API_HAS_FLOAT16_ARRAY
    case napi_float16_array:
      return 2;
#endif
    default:
      // A kind of view newer than these headers: its length in bytes is
      // unknown, so it is no view here.
      return 0;
  }
}

// The ArrayBuffer (or SharedArrayBuffer) under a view, or null.
napi_value BufferOf(napi_env env, napi_value value) {
  bool is = false;
  napi_value buffer = nullptr;
  if (napi_is_typedarray(env, value, &is) == napi_ok && is) {
    napi_typedarray_type type;
    size_t length, offset;
    void* data;
    if (napi_get_typedarray_info(env, value, &type, &length, &data, &buffer, &offset) != napi_ok) return nullptr;
  } else if (napi_is_dataview(env, value, &is) == napi_ok && is) {
    size_t length, offset;
    void* data;
    if (napi_get_dataview_info(env, value, &length, &data, &buffer, &offset) != napi_ok) return nullptr;
  }
  return buffer;
}

}  // namespace

bool CanRunScript(napi_env env) {
  // napi_coerce_to_number checks, as every call that may run script does,
  // that the environment can still run it; on a number it runs none.
  napi_value zero, number;
  if (napi_create_double(env, 0, &zero) != napi_ok) return false;
  return napi_coerce_to_number(env, zero, &number) == napi_ok;
}

Args::Args(napi_env env, napi_callback_info info) : env_(env) {
  if (napi_get_cb_info(env, info, &argc_, argv_, nullptr, &data_) != napi_ok) {
    argc_ = 0;
    terminated_ = true;
  }
  // Slots past those passed read as undefined (napi_get_cb_info fills them).
  if (terminated_) {
    napi_value undefined = nullptr;
    napi_get_undefined(env, &undefined);
    for (size_t i = 0; i < kMaxArgs; ++i) argv_[i] = undefined;
  }
}

void Args::Keep() {
  // A termination (Worker.terminate(), a vm timeout) is no ordinary
  // exception: the runtime goes on unwinding the script when the handler
  // returns, as long as nothing is thrown in its place, and the handler does
  // nothing more once Terminated() is true. The engine hands a termination
  // over as null, and an environment that is being stopped refuses script.
  if (terminated_) return;
  bool pending = false;
  napi_value exception = nullptr;
  if (napi_is_exception_pending(env_, &pending) != napi_ok || !pending ||
      napi_get_and_clear_last_exception(env_, &exception) != napi_ok || !CanRunScript(env_)) {
    terminated_ = true;
    return;
  }
  napi_valuetype type = napi_undefined;
  if (exception != nullptr) napi_typeof(env_, exception, &type);
  if (type == napi_null) {
    // The engine hands a termination over as null (script that throws null
    // itself is taken for one too): nothing more runs, nothing is thrown.
    terminated_ = true;
    return;
  }
  if (threw_) return;
  threw_ = true;
  exception_ = exception;
}

uint32_t Args::Uint32Of(napi_value value, uint32_t fallback) {
  if (terminated_) return fallback;
  uint32_t result = 0;
  if (IsNumber(env_, value)) {
    napi_get_value_uint32(env_, value, &result);
    return result;
  }
  napi_value number;
  if (napi_coerce_to_number(env_, value, &number) != napi_ok) {
    Keep();
    return fallback;
  }
  napi_get_value_uint32(env_, number, &result);
  return result;
}

bool Args::ToDouble(napi_value value, double* out) {
  if (terminated_) return false;
  if (IsNumber(env_, value)) return napi_get_value_double(env_, value, out) == napi_ok;
  napi_value number;
  if (napi_coerce_to_number(env_, value, &number) != napi_ok) {
    Keep();
    return false;
  }
  return napi_get_value_double(env_, number, out) == napi_ok;
}

double Args::NumberOf(napi_value value, double fallback) {
  if (terminated_ || value == nullptr) return fallback;
  napi_valuetype type;
  if (napi_typeof(env_, value, &type) != napi_ok || type == napi_undefined) return fallback;
  double result;
  return ToDouble(value, &result) ? result : fallback;
}

double Args::Number(int i, double fallback) {
  double result;
  return ToDouble(argv_[i], &result) ? result : fallback;
}

uint64_t Args::Count(int i, uint64_t fallback) {
  double value;
  if (!ToDouble(argv_[i], &value)) return fallback;
  if (!(value > 0)) return 0;
  if (value >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(value);
}

bool Args::BoolOf(napi_value value) {
  bool result = false;
  if (napi_get_value_bool(env_, value, &result) == napi_ok) return result;
  napi_value boolean;
  if (napi_coerce_to_bool(env_, value, &boolean) != napi_ok) return false;
  napi_get_value_bool(env_, boolean, &result);
  return result;
}

uint32_t Args::LengthOf(napi_value array) {
  uint32_t length = 0;
  if (napi_get_array_length(env_, array, &length) != napi_ok) return 0;
  return length;
}

bool Args::Uint32Array(napi_value array, std::vector<uint32_t>& out) {
  out.clear();
  if (terminated_) return false;
  for (uint32_t k = 0; k < LengthOf(array); ++k) {
    napi_value entry;
    if (napi_get_element(env_, array, k, &entry) != napi_ok) {
      Keep();
      return false;
    }
    out.push_back(Uint32Of(entry, 0));
    if (terminated_) return false;
  }
  return true;
}

napi_value Args::Get(napi_value object, const char* key) {
  if (terminated_) return nullptr;
  if (!IsObjectLike(env_, object)) return Undefined(env_);
  napi_value value;
  if (napi_get_named_property(env_, object, key, &value) != napi_ok) {
    Keep();
    return nullptr;
  }
  return value;
}

napi_value Args::At(napi_value array, uint32_t i) {
  if (terminated_) return nullptr;
  napi_value value;
  if (napi_get_element(env_, array, i, &value) != napi_ok) {
    Keep();
    return nullptr;
  }
  return value;
}

bool Args::BytesOf(napi_value value, std::string* out) {
  out->clear();
  if (value == nullptr) return false;
  const ByteView view = ViewOf(env_, value);
  if (!view.valid) return false;
  out->assign(reinterpret_cast<const char*>(view.data), view.length);
  return true;
}

bool Args::RethrowPending() {
  if (terminated_) return true;
  if (!threw_) return false;
  napi_throw(env_, exception_);
  return true;
}

ByteView ViewOf(napi_env env, napi_value value) {
  // Asked as a typed array first, then as a DataView; a call on a value of
  // another kind fails without an exception. No ArrayBuffer handle is asked
  // for, so a view over memory the engine keeps inline stays as it is.
  ByteView view;
  if (value == nullptr) return view;
  napi_typedarray_type type;
  size_t length = 0;
  void* data = nullptr;
  if (napi_get_typedarray_info(env, value, &type, &length, &data, nullptr, nullptr) == napi_ok) {
    const size_t size = ElementSize(type);
    if (size == 0) return view;
    view.data = static_cast<uint8_t*>(data);
    view.length = data == nullptr ? 0 : length * size;
    view.valid = true;
  } else if (napi_get_dataview_info(env, value, &length, &data, nullptr, nullptr) == napi_ok) {
    view.data = static_cast<uint8_t*>(data);
    view.length = data == nullptr ? 0 : length;
    view.valid = true;
  }
  return view;
}

napi_value Undefined(napi_env env) {
  napi_value value = nullptr;
  napi_get_undefined(env, &value);
  return value;
}

napi_value Null(napi_env env) {
  napi_value value = nullptr;
  napi_get_null(env, &value);
  return value;
}

napi_value Number(napi_env env, double number) {
  napi_value value = nullptr;
  napi_create_double(env, number, &value);
  return value;
}

napi_value Boolean(napi_env env, bool flag) {
  napi_value value = nullptr;
  napi_get_boolean(env, flag, &value);
  return value;
}

namespace {

napi_value EmptyString(napi_env env) {
  napi_value value = nullptr;
  napi_create_string_latin1(env, "", 0, &value);
  return value;
}

// After a string the engine refused: nothing of it may stay pending.
napi_value Refused(napi_env env) {
  bool pending = false;
  napi_value ignored;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_get_and_clear_last_exception(env, &ignored);
  }
  return EmptyString(env);
}

}  // namespace

napi_value String(napi_env env, const char* utf8) {
  napi_value value = nullptr;
  napi_create_string_utf8(env, utf8, NAPI_AUTO_LENGTH, &value);
  return value;
}

napi_value Utf8(napi_env env, const std::string& bytes) {
  napi_value value = nullptr;
  if (bytes.size() > kMaxStringLength ||
      napi_create_string_utf8(env, bytes.data(), bytes.size(), &value) != napi_ok) {
    return Refused(env);
  }
  return value;
}

napi_value Latin1(napi_env env, const std::string& bytes) {
  napi_value value = nullptr;
  if (bytes.size() > kMaxStringLength ||
      napi_create_string_latin1(env, bytes.data(), bytes.size(), &value) != napi_ok) {
    return Refused(env);
  }
  return value;
}

napi_value NewObject(napi_env env) {
  napi_value value = nullptr;
  napi_create_object(env, &value);
  return value;
}

napi_value NewArray(napi_env env, size_t length) {
  napi_value value = nullptr;
  if (length == 0) {
    napi_create_array(env, &value);
  } else {
    napi_create_array_with_length(env, length, &value);
  }
  return value;
}

void Put(napi_env env, napi_value object, const char* key, napi_value value) {
  if (object == nullptr || value == nullptr) return;
  napi_set_named_property(env, object, key, value);
}

void PutNumber(napi_env env, napi_value object, const char* key, double value) {
  Put(env, object, key, Number(env, value));
}

void SetAt(napi_env env, napi_value array, uint32_t index, napi_value value) {
  if (array == nullptr || value == nullptr) return;
  napi_set_element(env, array, index, value);
}

bool IsFunction(napi_env env, napi_value value) {
  napi_valuetype type;
  return value != nullptr && napi_typeof(env, value, &type) == napi_ok && type == napi_function;
}

bool IsArray(napi_env env, napi_value value) {
  bool is = false;
  return value != nullptr && napi_is_array(env, value, &is) == napi_ok && is;
}

napi_value CopyBuffer(napi_env env, const void* data, size_t size) {
  napi_value value = nullptr;
  void* copy;
  napi_create_buffer_copy(env, size, size > 0 ? data : "", &copy, &value);
  return value;
}

namespace {

// A result Buffer's finaliser: the block goes back to the result pool. It
// touches no script value, and the runtime runs it before the module is
// unloaded (at the latest while the environment is torn down).
void GiveBack(napi_env /*env*/, void* data, void* /*hint*/) { GiveResultBlock(data); }

}  // namespace

napi_value AdoptBuffer(napi_env env, uint8_t* data, size_t size) {
  napi_value value = nullptr;
  if (size <= kCopiedResultMax) {
    // A small result is cheaper copied into a Buffer of the runtime's own
    // than adopted (an external Buffer carries a finaliser, a weak handle
    // and a cleanup hook); its block goes back at once.
    void* copy;
    if (napi_create_buffer_copy(env, size, size > 0 ? data : reinterpret_cast<const uint8_t*>(""), &copy, &value) != napi_ok) {
      value = nullptr;
    }
    GiveResultBlock(data);
    return value;
  }
  if (napi_create_external_buffer(env, size, data, GiveBack, nullptr, &value) != napi_ok) {
    GiveResultBlock(data);
    return nullptr;
  }
  return value;
}

namespace {

using ErrorMaker = napi_status (*)(napi_env, napi_value, napi_value, napi_value*);

napi_value Made(napi_env env, ErrorMaker make, const char* message) {
  napi_value text = String(env, message), error = nullptr;
  if (text == nullptr || make(env, nullptr, text, &error) != napi_ok) return nullptr;
  return error;
}

}  // namespace

napi_value MakeError(napi_env env, const char* message) { return Made(env, napi_create_error, message); }
napi_value MakeTypeError(napi_env env, const char* message) { return Made(env, napi_create_type_error, message); }
napi_value MakeRangeError(napi_env env, const char* message) { return Made(env, napi_create_range_error, message); }

napi_value ThrowError(napi_env env, const char* message) {
  napi_throw_error(env, nullptr, message);
  return nullptr;
}

napi_value ThrowTypeError(napi_env env, const char* message) {
  napi_throw_type_error(env, nullptr, message);
  return nullptr;
}

napi_value ThrowRangeError(napi_env env, const char* message) {
  napi_throw_range_error(env, nullptr, message);
  return nullptr;
}

napi_value Throw(napi_env env, napi_value error) {
  if (error != nullptr) napi_throw(env, error);
  return nullptr;
}

bool HeldBytes::Take(napi_env /*env*/, napi_value /*value*/, const ByteView& view) {
  Release();
  if (!view.valid) return true;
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
  data_ = nullptr;
  length_ = 0;
}

void HeldTarget::Take(napi_env env, napi_value value, const ByteView& view) {
  Release();
  if (!view.valid || view.length == 0) return;
  napi_value buffer = BufferOf(env, value);
  bool plain = true;
  if (buffer == nullptr || napi_is_arraybuffer(env, buffer, &plain) != napi_ok) return;
  // napi_is_arraybuffer is false for a SharedArrayBuffer.
  if (plain) return;
  data_ = view.data;
  length_ = view.length;
}

void SetFunction(napi_env env, napi_value exports, const char* name, napi_callback handler, void* data) {
  napi_value function;
  if (napi_create_function(env, name, NAPI_AUTO_LENGTH, handler, data, &function) != napi_ok) return;
  napi_set_named_property(env, exports, name, function);
}

namespace {

// The script thread's side of the thread-safe function: runs every
// completion waiting. An exception a callback throws is reported as uncaught
// before the next completion runs.
void RunCompletions(napi_env env, napi_value /*js*/, void* context, void* /*data*/) {
  JobTracker* tracker = static_cast<JobTracker*>(context);
  if (env == nullptr) return;  // the function is being released
  std::vector<JobTracker::Completion> ready;
  {
    std::lock_guard<std::mutex> held(tracker->lock);
    ready.swap(tracker->completions);
  }
  for (const JobTracker::Completion& c : ready) {
    c.handle(env, c.status, c.data);
    bool pending = false;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
      napi_value error;
      if (napi_get_and_clear_last_exception(env, &error) == napi_ok) napi_fatal_exception(env, error);
    }
  }
}

}  // namespace

// The environment is going away: the tasks no thread has taken are taken
// back and the running ones waited for (no pool thread touches the tracker
// after this), every job is deleted unanswered, no callback reaches script
// from here on, and the streams' state is freed (their memory is not
// reported back).
void TearDownJobs(JobTracker* tracker) {
  if (tracker->tearingDown) return;
  tracker->tearingDown = true;
  std::vector<void*> taken = ThreadPool::Instance().Abandon(tracker);
  // What was taken back comes back as cancelled, and what finished waits
  // in the list: each is ended here, as a torn-down job.
  for (void* data : taken) {
    // The data of a task is its job (PoolJob::RunWork) or one of its strips.
    JobTracker::Completion c{nullptr, data, napi_cancelled};
    std::lock_guard<std::mutex> held(tracker->lock);
    for (const auto& entry : tracker->jobs) {
      if (entry.second == data) c.handle = PoolJob::WorkDone;
    }
    if (c.handle == nullptr) c.handle = StripPoolJob::RequestDone;
    tracker->completions.push_back(c);
  }
  std::vector<JobTracker::Completion> ready;
  {
    std::lock_guard<std::mutex> held(tracker->lock);
    ready.swap(tracker->completions);
  }
  for (const JobTracker::Completion& c : ready) c.handle(tracker->env, c.status, c.data);
  // The runtime closes the thread-safe function with the environment.
  tracker->done = nullptr;
  ThreadPool::Instance().RemoveUser();
  for (auto it = tracker->streams.begin(); it != tracker->streams.end();) {
    // A stream a job still has is freed when that job comes back.
    if (it->second->busy > 0) {
      it->second->doomed = true;
      ++it;
    } else {
      delete it->second;
      it = tracker->streams.erase(it);
    }
  }
}

namespace {

// The environment's cleanup hook (registered after the thread-safe function
// was made, so that it runs before the runtime closes that function).
void TearDown(void* arg) { TearDownJobs(static_cast<JobTracker*>(arg)); }

// The instance data's finaliser, the last the module hears of the
// environment; a job still out (none should be) would free the tracker when
// it is deleted.
void TrackerGone(napi_env env, void* data, void* /*hint*/) {
  JobTracker* tracker = static_cast<JobTracker*>(data);
  napi_remove_env_cleanup_hook(env, TearDown, tracker);
  TearDownJobs(tracker);
  if (tracker->inFlight == 0) {
    delete tracker;
  } else {
    tracker->orphaned = true;
  }
}

napi_value JobName(napi_env env) { return String(env, "pixmill"); }

}  // namespace

namespace {

// Whether the runtime is Deno (process.versions.deno is set).
bool IsDeno(napi_env env) {
  napi_value global, process, versions;
  bool has = false;
  return napi_get_global(env, &global) == napi_ok && napi_get_named_property(env, global, "process", &process) == napi_ok &&
         IsObjectLike(env, process) && napi_get_named_property(env, process, "versions", &versions) == napi_ok &&
         IsObjectLike(env, versions) && napi_has_named_property(env, versions, "deno", &has) == napi_ok && has;
}

}  // namespace

JobTracker* NewJobTracker(napi_env env) {
  JobTracker* tracker = new JobTracker;
  tracker->env = env;
  tracker->asyncContexts = !IsDeno(env);
  bool pending = false;
  napi_value ignored;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) napi_get_and_clear_last_exception(env, &ignored);
  if (napi_create_threadsafe_function(env, nullptr, nullptr, JobName(env), 0, 1, nullptr, nullptr, tracker,
                                      RunCompletions, &tracker->done) == napi_ok) {
    // Jobs in flight hold the loop open (PoolJob); none are yet.
    napi_unref_threadsafe_function(env, tracker->done);
  } else {
    tracker->done = nullptr;
  }
  ThreadPool::Instance().AddUser();
  napi_add_env_cleanup_hook(env, TearDown, tracker);
  napi_set_instance_data(env, tracker, TrackerGone, nullptr);
  return tracker;
}

void PoolJob::Post(JobTracker* tracker, void (*handle)(napi_env, napi_status, void*), void* data,
                   napi_status status) {
  {
    std::lock_guard<std::mutex> held(tracker->lock);
    tracker->completions.push_back({handle, data, status});
  }
  // A full or closing function drops nothing that matters: the list is
  // drained whole by the next call, or by the teardown.
  if (tracker->done != nullptr) napi_call_threadsafe_function(tracker->done, nullptr, napi_tsfn_nonblocking);
}

PoolJob::PoolJob(napi_env env, napi_value done, JobTracker* tracker)
    : env_(env), tracker_(tracker), id_(tracker->nextId++) {
  napi_create_reference(env, done, 1, &callback_);
  napi_value resource = NewObject(env);
  if (!tracker->asyncContexts || resource == nullptr ||
      napi_async_init(env, resource, JobName(env), &context_) != napi_ok) {
    context_ = nullptr;
  }
  tracker_->jobs[id_] = this;
  if (tracker_->inFlight++ == 0 && tracker_->done != nullptr && !tracker_->tearingDown) {
    napi_ref_threadsafe_function(env, tracker_->done);
  }
}

PoolJob::~PoolJob() {
  if (callback_ != nullptr) napi_delete_reference(env_, callback_);
  for (napi_ref kept : kept_) napi_delete_reference(env_, kept);
  if (context_ != nullptr) napi_async_destroy(env_, context_);
  tracker_->jobs.erase(id_);
  if (--tracker_->inFlight == 0) {
    if (tracker_->orphaned) {
      delete tracker_;
    } else if (tracker_->done != nullptr && !tracker_->tearingDown) {
      napi_unref_threadsafe_function(env_, tracker_->done);
    }
  }
}

void PoolJob::Queue() {
  if (tracker_->tearingDown) {
    delete this;
    return;
  }
  queued_ = true;
  serial_ = ThreadPool::Instance().Submit(RunWork, WorkFinished, this, tracker_);
}

bool PoolJob::Cancel() {
  if (cancelled_) return true;
  if (!queued_ || !ThreadPool::Instance().Cancel(serial_)) return false;
  cancelled_ = true;
  Post(tracker_, WorkDone, this, napi_cancelled);
  return true;
}

PoolJob* PoolJob::Find(JobTracker* tracker, uint64_t id) {
  auto found = tracker->jobs.find(id);
  return found == tracker->jobs.end() ? nullptr : found->second;
}

void PoolJob::SetErrorMessage(const char* message) {
  error_ = message;
  failed_ = true;
}

void PoolJob::SaveToPersistent(napi_value value) {
  if (!IsObjectLike(env_, value)) return;
  napi_ref ref;
  if (napi_create_reference(env_, value, 1, &ref) == napi_ok) kept_.push_back(ref);
}

void PoolJob::Callback(size_t argc, napi_value* argv) {
  napi_value function, global;
  if (callback_ == nullptr || napi_get_reference_value(env_, callback_, &function) != napi_ok ||
      function == nullptr || napi_get_global(env_, &global) != napi_ok) {
    return;
  }
  // An exception the callback throws stays pending: it is reported as
  // uncaught once the completion returns.
  if (context_ != nullptr) {
    napi_make_callback(env_, context_, global, function, argc, argv, nullptr);
  } else {
    napi_call_function(env_, global, function, argc, argv, nullptr);
  }
}

void PoolJob::HandleOKCallback() { Callback(0, nullptr); }

void PoolJob::HandleErrorCallback() {
  napi_value argv[] = {MakeError(env_, ErrorMessage())};
  Callback(1, argv);
}

bool PoolJob::EndUnrun(napi_status status) {
  if (tracker_->tearingDown || !CanRunScript(env_)) {
    // An environment being torn down gets no callback.
    delete this;
    return true;
  }
  if (cancelled_ || status == napi_cancelled) {
    Callback(0, nullptr);
    delete this;
    return true;
  }
  return false;
}

void PoolJob::RunWork(void* data) { static_cast<PoolJob*>(data)->Execute(); }

void PoolJob::WorkFinished(void* data) {
  PoolJob* job = static_cast<PoolJob*>(data);
  Post(job->tracker_, WorkDone, job, napi_ok);
}

void PoolJob::WorkDone(napi_env /*env*/, napi_status status, void* data) {
  PoolJob* job = static_cast<PoolJob*>(data);
  if (job->EndUnrun(status)) return;
  job->Complete();
}

void PoolJob::Complete() {
  if (failed_) {
    HandleErrorCallback();
  } else {
    HandleOKCallback();
  }
  delete this;
}

bool StripPoolJob::Cancel() {
  if (queuedWhole_ || strips_.empty()) return PoolJob::Cancel();
  bool none = true;
  for (Strip& strip : strips_) {
    if (strip.done) continue;
    if (ThreadPool::Instance().Cancel(strip.serial)) {
      strip.done = true;
      Post(tracker_, RequestDone, &strip, napi_cancelled);
    } else {
      none = false;
    }
  }
  cancelled_ = true;
  return none;
}

void StripPoolJob::QueueStrips(size_t count) {
  // Every request of the last fan-out has come back, so the vector may be
  // reallocated.
  if (tracker_->tearingDown) {
    delete this;
    return;
  }
  strips_.assign(count, Strip());
  pending_ = count;
  for (size_t i = 0; i < count; ++i) {
    strips_[i].job = this;
    strips_[i].index = i;
  }
  for (Strip& strip : strips_) strip.serial = ThreadPool::Instance().Submit(RunRequest, RequestFinished, &strip, tracker_);
}

void StripPoolJob::QueueWhole() {
  queuedWhole_ = true;
  Queue();
}

void StripPoolJob::Answer() { Complete(); }

void StripPoolJob::RunRequest(void* data) {
  Strip* strip = static_cast<Strip*>(data);
  strip->job->RunStrip(strip->index);
}

void StripPoolJob::RequestFinished(void* data) {
  Strip* strip = static_cast<Strip*>(data);
  Post(strip->job->tracker_, RequestDone, strip, napi_ok);
}

void StripPoolJob::RequestDone(napi_env /*env*/, napi_status /*status*/, void* data) {
  // A request comes back cancelled only when Cancel took it back, and
  // cancelled_ is then set.
  Strip* strip = static_cast<Strip*>(data);
  StripPoolJob* job = strip->job;
  strip->done = true;
  if (--job->pending_ > 0) return;
  if (job->tracker_->tearingDown || !CanRunScript(job->env_)) {
    delete job;
  } else if (job->cancelled_) {
    job->Callback(0, nullptr);
    delete job;
  } else {
    job->StripsDone();
  }
}

StreamState::~StreamState() {
  if (reported_ == 0) return;
  // The environment's teardown frees streams too, when the engine may not be asked.
  if (!tracker_->tearingDown) {
    int64_t total;
    napi_adjust_external_memory(tracker_->env, -reported_, &total);
  }
  tracker_->streamBytes -= reported_;
}

void StreamState::Account() {
  const uint64_t now = MemoryInUse();
  const int64_t current = now > INT32_MAX ? INT32_MAX : static_cast<int64_t>(now);
  if (current == reported_) return;
  int64_t total;
  napi_adjust_external_memory(tracker_->env, current - reported_, &total);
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
