// The second module's decoding entries: decode, decodeAsync and readInfo
// over the full decoder core.
#include "../module/binding.h"
#include "../module/extra_members.h"
#include "decode_result.h"
#include "decoder.h"
#include "extras_result.h"
#include "signature.h"

#include <new>

namespace pixmill {
namespace {

// Arguments 1 to 5 of decode and decodeAsync: format code (an unknown code
// reads as raw), pixel limit and metadata limit, each a count (Args::Count),
// 1 for libpng alone (else the fast path with libpng behind it), and whether
// the result lists the chunks pixmill does not interpret.
DecodeRequest ReadRequest(Args& in) {
  DecodeRequest request;
  const uint32_t format = in.Uint32(1);
  request.format = format < kOutputFormatCount ? static_cast<OutputFormat>(format)
                                               : OutputFormat::kRaw;
  request.maxPixels = in.Count(2, UINT64_MAX);
  request.maxMetadataBytes = in.Count(3, kDefaultMetadataLimit);
  request.fast = in.Uint32(4) != 1;
  return request;
}

// Reads the extras of a decode that succeeded; false when memory ran out.
bool Extras(const uint8_t* bytes, size_t length, const DecodedPng& decoded, const DecodeRequest& request,
            bool wantChunks, DecodeExtras* out) {
  try {
    ScanExtras(bytes, length, decoded, request, wantChunks, out);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// One decode on the worker pool. Created and destroyed on the script thread;
// Execute alone runs on a pool thread and touches no script value.
class DecodeWorker : public PoolJob {
 public:
  DecodeWorker(Nan::Callback* done, JobTracker* tracker, const DecodeRequest& request,
               bool wantChunks, v8::Local<v8::Value> buffer, const ByteView& view,
               v8::Local<v8::Value> into)
      : PoolJob(done, tracker), request_(request), wantChunks_(wantChunks) {
    SaveToPersistent("input", buffer);
    held_ = input_.Take(buffer, view);
    // The rows go into the caller's block in place when it can be held;
    // otherwise into a fresh block, which the script side copies over.
    const ByteView target = ViewOf(into);
    if (target.valid) {
      SaveToPersistent("into", into);
      into_.Take(into, target);
      request_.into = into_.direct() ? into_.data() : nullptr;
      request_.intoLength = into_.length();
    }
  }

  // Pool thread.
  void Execute() override {
    if (!held_) {
      status_ = DecodeStatus::kTooLarge;
      return;
    }
    status_ = DecodePng(input_.data(), input_.length(), request_, &result_);
    if (status_ == DecodeStatus::kOk &&
        !Extras(input_.data(), input_.length(), result_, request_, wantChunks_, &extras_)) {
      status_ = DecodeStatus::kTooLarge;
    }
  }

 protected:
  // Both outcomes arrive here, as done(error) or done(null, result).
  void HandleOKCallback() override {
    Nan::HandleScope scope;
    if (status_ != DecodeStatus::kOk) {
      v8::Local<v8::Value> argv[] = {MakeDecodeError(status_, result_, request_.maxPixels)};
      callback->Call(1, argv, async_resource);
      return;
    }
    v8::Local<v8::Object> result = MakeDecodeResult(result_, request_.format, false);
    PutExtras(result, extras_);
    v8::Local<v8::Value> argv[] = {Nan::Null(), result};
    callback->Call(2, argv, async_resource);
  }

 private:
  DecodeRequest request_;
  bool wantChunks_;
  HeldBytes input_;
  HeldTarget into_;
  bool held_ = true;
  DecodeStatus status_ = DecodeStatus::kError;
  DecodedPng result_;
  DecodeExtras extras_;
};

// Decodes argument 0 during the call (into argument 6's block when it is a
// view) and sets the result, or throws.
void DecodeNow(const Nan::FunctionCallbackInfo<v8::Value>& info, const DecodeRequest& base,
               bool wantChunks) {
  const ByteView input = ViewOf(info[0]);
  if (!input.valid || !HasPngSignature(input.data, input.length)) {
    return Nan::ThrowTypeError(kInvalidPngBuffer);
  }
  const ByteView into = ViewOf(info[6]);
  DecodeRequest request = base;
  if (into.valid && !request.headerOnly) {
    request.into = into.data;
    request.intoLength = into.length;
  }
  DecodedPng decoded;
  const DecodeStatus status = DecodePng(input.data, input.length, request, &decoded);
  if (status != DecodeStatus::kOk) {
    return Nan::ThrowError(MakeDecodeError(status, decoded, request.maxPixels));
  }
  DecodeExtras extras;
  if (!Extras(input.data, input.length, decoded, request, wantChunks, &extras)) {
    return Nan::ThrowError(MakeDecodeError(DecodeStatus::kTooLarge, decoded, request.maxPixels));
  }
  v8::Local<v8::Object> result = MakeDecodeResult(decoded, request.format, request.headerOnly);
  PutExtras(result, extras);
  info.GetReturnValue().Set(result);
}

}  // namespace

// decode(buffer, format, maxPixels, maxMetadataBytes, libpngOnly, chunks, into): the
// result object, or a TypeError (RangeError for the pixel limit and a short
// `into`) with the decoder's message. With `into` (a view) the rows are
// written there and the result's data is undefined: the script side makes
// the view.
NAN_METHOD(DecodeFull) {
  Args in(info);
  const DecodeRequest request = ReadRequest(in);
  const bool wantChunks = in.Bool(5);
  if (in.RethrowPending()) return;
  DecodeNow(info, request, wantChunks);
}

// decodeAsync(buffer, format, maxPixels, maxMetadataBytes, libpngOnly, done, chunks, into):
// queues the decode and returns its job id for cancel(); `done` later
// receives (error) or (null, result), or nothing when the job was cancelled.
// A buffer that is no PNG is refused by the call itself. With `into`, the
// result's data is undefined when the rows went there in place, else a
// fresh Buffer for the script side to copy over (a resizable `into`).
NAN_METHOD(DecodeFullAsync) {
  Args in(info);
  const DecodeRequest request = ReadRequest(in);
  const bool wantChunks = in.Bool(6);
  if (in.RethrowPending()) return;
  if (!info[5]->IsFunction()) return Nan::ThrowTypeError("Callback must be a function.");
  const ByteView input = ViewOf(info[0]);
  if (!input.valid || !HasPngSignature(input.data, input.length)) {
    return Nan::ThrowTypeError(kInvalidPngBuffer);
  }
  JobTracker* tracker = static_cast<JobTracker*>(info.Data().As<v8::External>()->Value());
  Nan::Callback* done = new Nan::Callback(info[5].As<v8::Function>());
  DecodeWorker* job = new DecodeWorker(done, tracker, request, wantChunks, info[0], input, info[7]);
  info.GetReturnValue().Set(Nan::New<v8::Number>(static_cast<double>(job->id())));
  Nan::AsyncQueueWorker(job);
}

// readInfo(buffer, maxMetadataBytes, chunks): the header and the metadata before the
// image data, without reading a row.
NAN_METHOD(ReadInfo) {
  Args in(info);
  DecodeRequest request;
  request.headerOnly = true;
  request.maxMetadataBytes = in.Count(1, kDefaultMetadataLimit);
  const bool wantChunks = in.Bool(2);
  if (in.RethrowPending()) return;
  DecodeNow(info, request, wantChunks);
}

// cancel(id): cancels the pool job of that id if no pool thread has taken it
// yet; returns whether the job will not run.
NAN_METHOD(CancelJob) {
  Args in(info);
  const uint64_t id = in.Count(0);
  if (in.RethrowPending()) return;
  JobTracker* tracker = static_cast<JobTracker*>(info.Data().As<v8::External>()->Value());
  PoolJob* job = PoolJob::Find(tracker, id);
  info.GetReturnValue().Set(job != nullptr && job->Cancel());
}

}  // namespace pixmill
