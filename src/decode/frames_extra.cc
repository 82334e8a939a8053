// The second module's animation entries: decodeFrames and decodeFramesAsync
// over the frames core, and the `animation` summary that decode, decodeAsync
// and readInfo results carry.
#include "../module/binding.h"
#include "../module/extra_members.h"
#include "decode_result.h"
#include "frames.h"
#include "signature.h"

#include <string>

namespace pixmill {
namespace {

v8::Local<v8::String> Key(const char* name) { return Nan::New(name).ToLocalChecked(); }

void PutNumber(v8::Local<v8::Object> object, const char* name, double value) {
  Nan::Set(object, Key(name), Nan::New<v8::Number>(value));
}

const char* DisposeName(uint8_t op) {
  return op == frames::kDisposeBackground ? "background" : op == frames::kDisposePrevious ? "previous" : "none";
}

// Arguments 1 to 6: format code, composite, maxPixels, maxFrames,
// maxMetadataBytes (counts, Args::Count), and 1 for libpng alone.
frames::FramesRequest ReadFramesRequest(Args& in) {
  frames::FramesRequest request;
  const uint32_t format = in.Uint32(1);
  request.format = format < kOutputFormatCount ? static_cast<OutputFormat>(format) : OutputFormat::kRgba8;
  request.composite = in.Bool(2);
  // Composited frames are RGBA at 8 or 16 bits.
  if (request.composite && request.format != OutputFormat::kRgba16) request.format = OutputFormat::kRgba8;
  request.maxPixels = in.Count(3, UINT64_MAX);
  request.maxFrames = in.Count(4, 1000);
  request.maxMetadataBytes = in.Count(5, kDefaultMetadataLimit);
  request.fast = in.Uint32(6) != 1;
  return request;
}

// The result object; each frame's Buffer adopts its pixel block.
v8::Local<v8::Object> MakeFramesResult(frames::DecodedFrames& decoded, const frames::FramesRequest& request) {
  v8::Local<v8::Object> result = Nan::New<v8::Object>();
  PutNumber(result, "width", decoded.width);
  PutNumber(result, "height", decoded.height);
  PutNumber(result, "plays", decoded.plays);
  Nan::Set(result, Key("format"), Key(FormatName(request.format)));
  v8::Local<v8::Array> list = Nan::New<v8::Array>(static_cast<int>(decoded.frames.size()));
  for (size_t i = 0; i < decoded.frames.size(); ++i) {
    frames::DecodedFrame& f = decoded.frames[i];
    v8::Local<v8::Object> frame = Nan::New<v8::Object>();
    // The Buffer owns the pixel block from here.
    uint8_t* pixels = f.pixels;
    f.pixels = nullptr;
    Nan::Set(frame, Key("data"), AdoptBuffer(pixels, f.size));
    PutNumber(frame, "delay", f.control.DelayMs());
    PutNumber(frame, "x", f.control.x);
    PutNumber(frame, "y", f.control.y);
    PutNumber(frame, "width", f.control.width);
    PutNumber(frame, "height", f.control.height);
    Nan::Set(frame, Key("dispose"), Key(DisposeName(f.control.dispose)));
    Nan::Set(frame, Key("blend"), Key(f.control.blend == frames::kBlendOver ? "over" : "source"));
    if (!request.composite) PutNumber(frame, "rowBytes", static_cast<double>(f.layout.rowBytes));
    Nan::Set(list, static_cast<uint32_t>(i), frame);
  }
  Nan::Set(result, Key("frames"), list);
  v8::Local<v8::Array> warnings = Nan::New<v8::Array>(static_cast<int>(decoded.warnings.size()));
  for (size_t i = 0; i < decoded.warnings.size(); ++i) {
    Nan::Set(warnings, static_cast<uint32_t>(i), Nan::New(decoded.warnings[i]).ToLocalChecked());
  }
  Nan::Set(result, Key("warnings"), warnings);
  return result;
}

v8::Local<v8::Value> MakeFramesError(frames::FramesStatus status, const frames::DecodedFrames& decoded,
                                     const frames::FramesRequest& request) {
  switch (status) {
    case frames::FramesStatus::kDecodeFailed:
      return MakeDecodeError(decoded.headStatus, decoded.head, request.maxPixels);
    case frames::FramesStatus::kTooManyPixels: {
      const std::string message = "The animation's frames hold " + std::to_string(decoded.pixels) +
                                  " pixels (" + std::to_string(decoded.width) + " x " +
                                  std::to_string(decoded.height) + " a canvas), more than options.maxPixels (" +
                                  std::to_string(request.maxPixels) + ")";
      return Nan::RangeError(message.c_str());
    }
    case frames::FramesStatus::kTooManyFrames: {
      const std::string message = "The animation declares " + std::to_string(decoded.declared) +
                                  " frames, more than options.maxFrames (" + std::to_string(request.maxFrames) + ")";
      return Nan::RangeError(message.c_str());
    }
    case frames::FramesStatus::kDamaged:
      return Nan::TypeError(("Damaged animation: " + decoded.fault + ".").c_str());
    default:
      return Nan::TypeError("PNG image is too large to decode.");
  }
}

// decodeFrames on the worker pool. Created and destroyed on the script
// thread; Execute alone runs on a pool thread and touches no script value.
class FramesWorker : public PoolJob {
 public:
  FramesWorker(Nan::Callback* done, JobTracker* tracker, const frames::FramesRequest& request,
               v8::Local<v8::Value> buffer, const ByteView& view)
      : PoolJob(done, tracker), request_(request) {
    SaveToPersistent("input", buffer);
    held_ = input_.Take(buffer, view);
  }

  // Pool thread.
  void Execute() override {
    status_ = held_ ? frames::DecodeFrames(input_.data(), input_.length(), request_, &result_)
                    : frames::FramesStatus::kTooLarge;
  }

 protected:
  void HandleOKCallback() override {
    Nan::HandleScope scope;
    if (status_ != frames::FramesStatus::kOk) {
      v8::Local<v8::Value> argv[] = {MakeFramesError(status_, result_, request_)};
      callback->Call(1, argv, async_resource);
      return;
    }
    v8::Local<v8::Value> argv[] = {Nan::Null(), MakeFramesResult(result_, request_)};
    callback->Call(2, argv, async_resource);
  }

 private:
  frames::FramesRequest request_;
  HeldBytes input_;
  bool held_ = true;
  frames::FramesStatus status_ = frames::FramesStatus::kTooLarge;
  frames::DecodedFrames result_;
};

}  // namespace

// decodeFrames(buffer, format, composite, maxPixels, maxFrames, maxMetadataBytes, libpngOnly):
// { width, height, plays, format, frames, warnings }, or the error.
NAN_METHOD(DecodeFramesSync) {
  Args in(info);
  const frames::FramesRequest request = ReadFramesRequest(in);
  if (in.RethrowPending()) return;
  const ByteView input = ViewOf(info[0]);
  if (!input.valid || !HasPngSignature(input.data, input.length)) return Nan::ThrowTypeError(kInvalidPngBuffer);
  frames::DecodedFrames decoded;
  const frames::FramesStatus status = frames::DecodeFrames(input.data, input.length, request, &decoded);
  if (status != frames::FramesStatus::kOk) return Nan::ThrowError(MakeFramesError(status, decoded, request));
  info.GetReturnValue().Set(MakeFramesResult(decoded, request));
}

// decodeFramesAsync(..., done): queues the decode and returns its job id.
NAN_METHOD(DecodeFramesAsync) {
  Args in(info);
  const frames::FramesRequest request = ReadFramesRequest(in);
  if (in.RethrowPending()) return;
  if (!info[7]->IsFunction()) return Nan::ThrowTypeError("Callback must be a function.");
  const ByteView input = ViewOf(info[0]);
  if (!input.valid || !HasPngSignature(input.data, input.length)) return Nan::ThrowTypeError(kInvalidPngBuffer);
  JobTracker* tracker = static_cast<JobTracker*>(info.Data().As<v8::External>()->Value());
  Nan::Callback* done = new Nan::Callback(info[7].As<v8::Function>());
  FramesWorker* job = new FramesWorker(done, tracker, request, info[0], input);
  info.GetReturnValue().Set(Nan::New<v8::Number>(static_cast<double>(job->id())));
  Nan::AsyncQueueWorker(job);
}

}  // namespace pixmill
