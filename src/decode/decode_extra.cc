// The second module's decoding entries: decode, decodeAsync and readInfo
// over the full decoder core.
#include "../module/extra_members.h"
#include "../module/napi_binding.h"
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
  DecodeWorker(napi_env env, napi_value done, JobTracker* tracker, const DecodeRequest& request,
               bool wantChunks, napi_value buffer, const ByteView& view, napi_value into)
      : PoolJob(env, done, tracker), request_(request), wantChunks_(wantChunks) {
    held_ = input_.Take(env, buffer, view);
    // The rows go into the caller's block in place when it can be held;
    // otherwise into a fresh block, which the script side copies over.
    const ByteView target = ViewOf(env, into);
    if (target.valid) {
      SaveToPersistent(into);
      into_.Take(env, into, target);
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
    if (status_ != DecodeStatus::kOk) {
      napi_value argv[] = {MakeDecodeError(env_, status_, result_, request_.maxPixels)};
      Callback(1, argv);
      return;
    }
    napi_value result = MakeDecodeResult(env_, result_, request_.format, false);
    PutExtras(env_, result, extras_);
    napi_value argv[] = {Null(env_), result};
    Callback(2, argv);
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
// view) and returns the result, or throws.
napi_value DecodeNow(Args& in, const DecodeRequest& base, bool wantChunks) {
  napi_env env = in.env();
  const ByteView input = ViewOf(env, in[0]);
  if (!input.valid || !HasPngSignature(input.data, input.length)) return ThrowTypeError(env, kInvalidPngBuffer);
  const ByteView into = ViewOf(env, in[6]);
  DecodeRequest request = base;
  if (into.valid && !request.headerOnly) {
    request.into = into.data;
    request.intoLength = into.length;
  }
  DecodedPng decoded;
  const DecodeStatus status = DecodePng(input.data, input.length, request, &decoded);
  if (status != DecodeStatus::kOk) return Throw(env, MakeDecodeError(env, status, decoded, request.maxPixels));
  DecodeExtras extras;
  if (!Extras(input.data, input.length, decoded, request, wantChunks, &extras)) {
    return Throw(env, MakeDecodeError(env, DecodeStatus::kTooLarge, decoded, request.maxPixels));
  }
  napi_value result = MakeDecodeResult(env, decoded, request.format, request.headerOnly);
  PutExtras(env, result, extras);
  return result;
}

}  // namespace

// decode(buffer, format, maxPixels, maxMetadataBytes, libpngOnly, chunks, into): the
// result object, or a TypeError (RangeError for the pixel limit and a short
// `into`) with the decoder's message. With `into` (a view) the rows are
// written there and the result's data is undefined: the script side makes
// the view.
PIXMILL_METHOD(DecodeFull) {
  Args in(env, info);
  const DecodeRequest request = ReadRequest(in);
  const bool wantChunks = in.Bool(5);
  if (in.RethrowPending()) return nullptr;
  return DecodeNow(in, request, wantChunks);
}

// decodeAsync(buffer, format, maxPixels, maxMetadataBytes, libpngOnly, done, chunks, into):
// queues the decode and returns its job id for cancel(); `done` later
// receives (error) or (null, result), or nothing when the job was cancelled.
// A buffer that is no PNG is refused by the call itself. With `into`, the
// result's data is undefined when the rows went there in place, else a
// fresh Buffer for the script side to copy over (an `into` that is not
// shared memory).
PIXMILL_METHOD(DecodeFullAsync) {
  Args in(env, info);
  const DecodeRequest request = ReadRequest(in);
  const bool wantChunks = in.Bool(6);
  if (in.RethrowPending()) return nullptr;
  if (!IsFunction(env, in[5])) return ThrowTypeError(env, "Callback must be a function.");
  const ByteView input = ViewOf(env, in[0]);
  if (!input.valid || !HasPngSignature(input.data, input.length)) return ThrowTypeError(env, kInvalidPngBuffer);
  JobTracker* tracker = static_cast<JobTracker*>(in.Data());
  DecodeWorker* job = new DecodeWorker(env, in[5], tracker, request, wantChunks, in[0], input, in[7]);
  napi_value id = Number(env, static_cast<double>(job->id()));
  job->Queue();
  return id;
}

// readInfo(buffer, maxMetadataBytes, chunks): the header and the metadata before the
// image data, without reading a row.
PIXMILL_METHOD(ReadInfo) {
  Args in(env, info);
  DecodeRequest request;
  request.headerOnly = true;
  request.maxMetadataBytes = in.Count(1, kDefaultMetadataLimit);
  const bool wantChunks = in.Bool(2);
  if (in.RethrowPending()) return nullptr;
  return DecodeNow(in, request, wantChunks);
}

// isPng(buffer): whether argument 0 is a view that begins with the PNG
// signature. A value that is not a view is no PNG.
PIXMILL_METHOD(IsPngExtra) {
  size_t argc = 1;
  napi_value argv[1];
  if (napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr) != napi_ok) return nullptr;
  const ByteView input = ViewOf(env, argv[0]);
  return Boolean(env, HasPngSignature(input.data, input.length));
}

// cancel(id): cancels the pool job of that id if no pool thread has taken it
// yet; returns whether the job will not run.
PIXMILL_METHOD(CancelJob) {
  Args in(env, info);
  const uint64_t id = in.Count(0);
  if (in.RethrowPending()) return nullptr;
  JobTracker* tracker = static_cast<JobTracker*>(in.Data());
  PoolJob* job = PoolJob::Find(tracker, id);
  return Boolean(env, job != nullptr && job->Cancel());
}

}  // namespace pixmill
