// The second module's animation entries: decodeFrames and decodeFramesAsync
// over the frames core, and the `animation` summary that decode, decodeAsync
// and readInfo results carry.
#include "../module/extra_members.h"
#include "../module/napi_binding.h"
#include "decode_result.h"
#include "frames.h"
#include "signature.h"

#include <string>

namespace pixmill {
namespace {

// Reads script arguments into a FramesRequest, runs the frame decoder on a PNG buffer, and turns
// the outcome into a script result or an error. The synchronous and the queued entry point share
// the argument reader and both builders, so they differ only in where the decode runs and how the
// outcome is delivered: returned or thrown, or passed to a callback. Pixel blocks belong to the
// DecodedFrames until the result is built, which moves them into Buffers, so a result can be built
// only once from each decode.
const char* DisposeName(uint8_t op) {
  return op == frames::kDisposeBackground ? "background" : op == frames::kDisposePrevious ? "previous" : "none";
}

// Arguments 1 to 6: format code, composite, maxPixels, maxFrames,
// maxMetadataBytes (counts, Args::Count), and 1 for libpng alone.
frames::FramesRequest ReadFramesRequest(Args& in) {
  frames::FramesRequest request;
  const uint32_t format = in.Uint32(1);
  // The range check comes before the cast, so an unknown code becomes rgba8 and not an invalid
  // enum value.
  request.format = format < kOutputFormatCount ? static_cast<OutputFormat>(format) : OutputFormat::kRgba8;
  request.composite = in.Bool(2);
  // Composited frames are RGBA at 8 or 16 bits.
  if (request.composite && request.format != OutputFormat::kRgba16) request.format = OutputFormat::kRgba8;
  // The second arguments repeat the defaults FramesRequest declares; keep the two in step.
  request.maxPixels = in.Count(3, UINT64_MAX);
  request.maxFrames = in.Count(4, 1000);
  request.maxMetadataBytes = in.Count(5, kDefaultMetadataLimit);
  request.fast = in.Uint32(6) != 1;
  return request;
}

// The result object; each frame's Buffer adopts its pixel block.
napi_value MakeFramesResult(napi_env env, frames::DecodedFrames& decoded, const frames::FramesRequest& request) {
  napi_value result = NewObject(env);
  PutNumber(env, result, "width", decoded.width);
  PutNumber(env, result, "height", decoded.height);
  PutNumber(env, result, "plays", decoded.plays);
  // The format after ReadFramesRequest's adjustment: a composited request for anything but rgba16
  // reports rgba8.
  Put(env, result, "format", String(env, FormatName(request.format)));
  napi_value list = NewArray(env, decoded.frames.size());
  for (size_t i = 0; i < decoded.frames.size(); ++i) {
    frames::DecodedFrame& f = decoded.frames[i];
    napi_value frame = NewObject(env);
    // The Buffer owns the pixel block from here.
    uint8_t* pixels = f.pixels;
    // Cleared so that ~DecodedFrames, which frees every block still listed, does not free memory
    // the Buffer now uses.
    f.pixels = nullptr;
    Put(env, frame, "data", AdoptBuffer(env, pixels, f.size));
    // A delay of 1 over 0 gives 1 * 1000 / 100 = 10 ms; a still image's 0 over 0 gives 0.
    PutNumber(env, frame, "delay", f.control.DelayMs());
    // These four describe the frame's region even when `data` is the whole canvas: a 10 x 10
    // region on a 100 x 50 canvas composited as rgba8 reports width 10 with 20000 bytes of data.
    PutNumber(env, frame, "x", f.control.x);
    PutNumber(env, frame, "y", f.control.y);
    PutNumber(env, frame, "width", f.control.width);
    PutNumber(env, frame, "height", f.control.height);
    // The file's own value: a first frame's "previous" is reported as such, though compositing
    // treats it as background.
    Put(env, frame, "dispose", String(env, DisposeName(f.control.dispose)));
    Put(env, frame, "blend", String(env, f.control.blend == frames::kBlendOver ? "over" : "source"));
    // Composited rows are the canvas width times 4 or 8 bytes with no padding, so only separate
    // regions need their row size stated.
    if (!request.composite) PutNumber(env, frame, "rowBytes", static_cast<double>(f.layout.rowBytes));
    SetAt(env, list, static_cast<uint32_t>(i), frame);
  }
  Put(env, result, "frames", list);
  napi_value warnings = NewArray(env, decoded.warnings.size());
  for (size_t i = 0; i < decoded.warnings.size(); ++i) {
    SetAt(env, warnings, static_cast<uint32_t>(i), Utf8(env, decoded.warnings[i]));
  }
  Put(env, result, "warnings", warnings);
  return result;
}

// Builds the error without throwing it, so that one caller can throw it and the other pass it to a
// callback. Each case reads the fields DecodeFrames fills for that status.
napi_value MakeFramesError(napi_env env, frames::FramesStatus status, const frames::DecodedFrames& decoded,
                           const frames::FramesRequest& request) {
  switch (status) {
    case frames::FramesStatus::kDecodeFailed:
      return MakeDecodeError(env, decoded.headStatus, decoded.head, request.maxPixels);
    case frames::FramesStatus::kTooManyPixels: {
      // The count is the canvas alone when that exceeds the limit, else all frames together: 30
      // composited frames of 100 x 100 make 300000.
      const std::string message = "The animation's frames hold " + std::to_string(decoded.pixels) +
                                  " pixels (" + std::to_string(decoded.width) + " x " +
                                  std::to_string(decoded.height) + " a canvas), more than options.maxPixels (" +
                                  std::to_string(request.maxPixels) + ")";
      return MakeRangeError(env, message.c_str());
    }
    case frames::FramesStatus::kTooManyFrames: {
      const std::string message = "The animation declares " + std::to_string(decoded.declared) +
                                  " frames, more than options.maxFrames (" + std::to_string(request.maxFrames) + ")";
      return MakeRangeError(env, message.c_str());
    }
    case frames::FramesStatus::kDamaged:
      return MakeTypeError(env, ("Damaged animation: " + decoded.fault + ".").c_str());
    // Callers handle kOk first, so this is kTooLarge, which covers failed allocations too.
    default:
      return MakeTypeError(env, "PNG image is too large to decode.");
  }
}

// decodeFrames on the worker pool. Created and destroyed on the script
// thread; Execute alone runs on a pool thread and touches no script value.
class FramesWorker : public PoolJob {
 public:
  FramesWorker(napi_env env, napi_value done, JobTracker* tracker, const frames::FramesRequest& request,
               napi_value buffer, const ByteView& view)
      : PoolJob(env, done, tracker), request_(request) {
    // A failed Take is remembered, and Execute then reports kTooLarge without reading input_.
    held_ = input_.Take(env, buffer, view);
  }

  // Pool thread.
  void Execute() override {
    status_ = held_ ? frames::DecodeFrames(input_.data(), input_.length(), request_, &result_)
                    : frames::FramesStatus::kTooLarge;
  }

 protected:
  // Failed decodes arrive here as well, since Execute only stores the status.
  void HandleOKCallback() override {
    if (status_ != frames::FramesStatus::kOk) {
      napi_value argv[] = {MakeFramesError(env_, status_, result_, request_)};
      Callback(1, argv);
      return;
    }
    napi_value argv[] = {Null(env_), MakeFramesResult(env_, result_, request_)};
    Callback(2, argv);
  }

 private:
  frames::FramesRequest request_;
  HeldBytes input_;
  bool held_ = true;
  frames::FramesStatus status_ = frames::FramesStatus::kTooLarge;
  // Frames decoded before a later one fails stay here and are freed with the job.
  frames::DecodedFrames result_;
};

}  // namespace

// decodeFrames(buffer, format, composite, maxPixels, maxFrames, maxMetadataBytes, libpngOnly):
// { width, height, plays, format, frames, warnings }, or the error.
PIXMILL_METHOD(DecodeFramesSync) {
  Args in(env, info);
  const frames::FramesRequest request = ReadFramesRequest(in);
  if (in.RethrowPending()) return nullptr;
  const ByteView input = ViewOf(env, in[0]);
  // The chunk walk starts at byte 8 and takes the signature for granted, so it is checked first.
  if (!input.valid || !HasPngSignature(input.data, input.length)) return ThrowTypeError(env, kInvalidPngBuffer);
  frames::DecodedFrames decoded;
  const frames::FramesStatus status = frames::DecodeFrames(input.data, input.length, request, &decoded);
  if (status != frames::FramesStatus::kOk) return Throw(env, MakeFramesError(env, status, decoded, request));
  return MakeFramesResult(env, decoded, request);
}

// decodeFramesAsync(..., done): queues the decode and returns its job id.
PIXMILL_METHOD(DecodeFramesAsync) {
  Args in(env, info);
  const frames::FramesRequest request = ReadFramesRequest(in);
  if (in.RethrowPending()) return nullptr;
  if (!IsFunction(env, in[7])) return ThrowTypeError(env, "Callback must be a function.");
  const ByteView input = ViewOf(env, in[0]);
  if (!input.valid || !HasPngSignature(input.data, input.length)) return ThrowTypeError(env, kInvalidPngBuffer);
  // The function has to be registered with a JobTracker as its data, as the cast is unchecked.
  JobTracker* tracker = static_cast<JobTracker*>(in.Data());
  FramesWorker* job = new FramesWorker(env, in[7], tracker, request, in[0], input);
  // The id is read before queueing, so the job is not touched here once the pool has it.
  napi_value id = Number(env, static_cast<double>(job->id()));
  job->Queue();
  return id;
}

}  // namespace pixmill
