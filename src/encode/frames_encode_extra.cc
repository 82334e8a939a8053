// The second module's animation-writing entries: encodeFramesPlan and its
// pool twin over PlanFrames, and assembleFrames over AssembleApng. The
// script layer (lib/encode-frames.js) encodes the planned frames between the
// two with encodePlan / encodePlanAsync, the latter all at once on the pool.
#include "../module/extra_members.h"
#include "../module/napi_binding.h"
#include "frames_encode.h"

#include <memory>
#include <new>
#include <string>
#include <vector>

namespace pixmill {
namespace {

double NumberOf(Args& in, napi_value object, const char* key) { return in.NumberOf(in.Get(object, key), 0); }

uint32_t U32(double v) { return v >= 0 && v <= 4294967295.0 ? static_cast<uint32_t>(v) : 0; }

// Arguments 0 to 4: frames [{ data, x, y, width, height, dispose, blend }],
// canvas width and height, channels (3 or 4), optimise. The views are taken
// after every conversion. False when reading threw (the call then ends in it).
bool ReadAnimation(Args& in, AnimationIn* out, std::vector<napi_value>* buffers) {
  napi_env env = in.env();
  out->width = in.Uint32(1);
  out->height = in.Uint32(2);
  out->channels = in.Uint32(3) == 3 ? 3 : 4;
  out->optimise = in.Bool(4);
  if (IsArray(env, in[0])) {
    napi_value list = in[0];
    for (uint32_t i = 0; i < in.LengthOf(list) && !in.Terminated(); ++i) {
      napi_value entry = in.At(list, i);
      if (entry == nullptr) break;
      FrameIn frame;
      frame.x = U32(NumberOf(in, entry, "x"));
      frame.y = U32(NumberOf(in, entry, "y"));
      frame.width = U32(NumberOf(in, entry, "width"));
      frame.height = U32(NumberOf(in, entry, "height"));
      frame.dispose = static_cast<uint8_t>(U32(NumberOf(in, entry, "dispose")) % 3);
      frame.blend = static_cast<uint8_t>(U32(NumberOf(in, entry, "blend")) % 2);
      napi_value data = in.Get(entry, "data");
      if (data == nullptr) break;
      out->frames.push_back(frame);
      buffers->push_back(data);
    }
  }
  if (in.RethrowPending()) return false;
  for (size_t i = 0; i < buffers->size(); ++i) {
    const ByteView view = ViewOf(env, (*buffers)[i]);
    out->frames[i].pixels = view.data;
    out->frames[i].length = view.length;
  }
  return true;
}

napi_value MakePlanResult(napi_env env, FramesLayout& layout, std::vector<FrameOut>& frames) {
  napi_value result = NewObject(env);
  PutNumber(env, result, "colorType", layout.colorType);
  std::vector<uint8_t> palette;
  for (const png_color& c : layout.palette) {
    palette.push_back(c.red);
    palette.push_back(c.green);
    palette.push_back(c.blue);
  }
  Put(env, result, "palette", CopyBuffer(env, palette.data(), palette.size()));
  Put(env, result, "paletteAlphas", CopyBuffer(env, layout.paletteAlphas.data(), layout.paletteAlphas.size()));
  if (layout.hasKey) {
    napi_value key = NewArray(env);
    if (layout.colorType == PNG_COLOR_TYPE_GRAY) {
      SetAt(env, key, 0, Number(env, layout.key.gray));
    } else {
      SetAt(env, key, 0, Number(env, layout.key.red));
      SetAt(env, key, 1, Number(env, layout.key.green));
      SetAt(env, key, 2, Number(env, layout.key.blue));
    }
    Put(env, result, "key", key);
  }
  napi_value list = NewArray(env, frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    FrameOut& f = frames[i];
    napi_value frame = NewObject(env);
    PutNumber(env, frame, "x", f.x);
    PutNumber(env, frame, "y", f.y);
    PutNumber(env, frame, "width", f.width);
    PutNumber(env, frame, "height", f.height);
    PutNumber(env, frame, "dispose", f.dispose);
    PutNumber(env, frame, "blend", f.blend);
    Put(env, frame, "data", CopyBuffer(env, f.rows.data(), f.rows.size()));
    std::vector<uint8_t>().swap(f.rows);
    SetAt(env, list, uint32_t(i), frame);
  }
  Put(env, result, "frames", list);
  return result;
}

// PlanFrames on the worker pool over frame buffers held for it. Created and
// destroyed on the script thread; Execute alone runs on a pool thread.
class FramesPlanJob : public PoolJob {
 public:
  FramesPlanJob(napi_env env, napi_value done, JobTracker* tracker, AnimationIn&& in,
                const std::vector<napi_value>& buffers)
      : PoolJob(env, done, tracker), in_(std::move(in)) {
    for (size_t i = 0; i < buffers.size(); ++i) {
      const ByteView view = ViewOf(env, buffers[i]);
      held_.emplace_back(new HeldBytes());
      if (!view.valid) continue;
      if (!held_.back()->Take(env, buffers[i], view)) ok_ = false;
      in_.frames[i].pixels = held_.back()->data();
      in_.frames[i].length = held_.back()->length();
    }
  }

  // Pool thread.
  void Execute() override {
    if (!ok_) return SetErrorMessage(kEncodeFailed);
    Catching(kEncodeFailed, [this] { PlanFrames(in_, &layout_, &frames_); });
  }

 protected:
  void HandleOKCallback() override {
    napi_value argv[] = {Null(env_), MakePlanResult(env_, layout_, frames_)};
    Callback(2, argv);
  }

 private:
  AnimationIn in_;
  std::vector<std::unique_ptr<HeldBytes>> held_;
  bool ok_ = true;
  FramesLayout layout_;
  std::vector<FrameOut> frames_;
};

}  // namespace

// encodeFramesPlan(frames, width, height, channels, optimise): { colorType,
// palette, paletteAlphas, key, frames: [{ x, y, width, height, dispose,
// blend, data }] }, or a TypeError with the planner's message.
PIXMILL_METHOD(EncodeFramesPlanSync) {
  Args in(env, info);
  AnimationIn animation;
  std::vector<napi_value> buffers;
  try {
    if (!ReadAnimation(in, &animation, &buffers)) return nullptr;
    FramesLayout layout;
    std::vector<FrameOut> frames;
    PlanFrames(animation, &layout, &frames);
    return MakePlanResult(env, layout, frames);
  } catch (const char* message) {
    return ThrowTypeError(env, message);
  } catch (const std::bad_alloc&) {
    return ThrowTypeError(env, kEncodeFailed);
  }
}

// encodeFramesPlanAsync(frames, width, height, channels, optimise, done):
// queues the planning and returns its job id.
PIXMILL_METHOD(EncodeFramesPlanAsync) {
  Args in(env, info);
  AnimationIn animation;
  std::vector<napi_value> buffers;
  try {
    if (!ReadAnimation(in, &animation, &buffers)) return nullptr;
  } catch (const std::bad_alloc&) {
    return ThrowTypeError(env, kEncodeFailed);
  }
  if (!IsFunction(env, in[5])) return ThrowTypeError(env, "Callback must be a function.");
  JobTracker* tracker = static_cast<JobTracker*>(in.Data());
  FramesPlanJob* job = new FramesPlanJob(env, in[5], tracker, std::move(animation), buffers);
  napi_value id = Number(env, static_cast<double>(job->id()));
  job->Queue();
  return id;
}

// assembleFrames(first, others, controls): the animated PNG from frame 0's
// file (holding acTL and its fcTL) and the other frames' files; controls
// [{ x, y, width, height, dispose, blend, delayNum, delayDen }] for every
// frame. A new Buffer, or a TypeError with the encoder's message.
PIXMILL_METHOD(AssembleFrames) {
  Args in(env, info);
  std::vector<FrameOut> frames;
  std::vector<FrameTiming> timings;
  std::vector<napi_value> others;
  if (IsArray(env, in[2])) {
    napi_value list = in[2];
    for (uint32_t i = 0; i < in.LengthOf(list) && !in.Terminated(); ++i) {
      napi_value entry = in.At(list, i);
      if (entry == nullptr) break;
      FrameOut f;
      f.x = U32(NumberOf(in, entry, "x"));
      f.y = U32(NumberOf(in, entry, "y"));
      f.width = U32(NumberOf(in, entry, "width"));
      f.height = U32(NumberOf(in, entry, "height"));
      f.dispose = static_cast<uint8_t>(U32(NumberOf(in, entry, "dispose")) % 3);
      f.blend = static_cast<uint8_t>(U32(NumberOf(in, entry, "blend")) % 2);
      FrameTiming t;
      t.delayNum = static_cast<uint16_t>(U32(NumberOf(in, entry, "delayNum")));
      t.delayDen = static_cast<uint16_t>(U32(NumberOf(in, entry, "delayDen")));
      frames.push_back(f);
      timings.push_back(t);
    }
  }
  if (IsArray(env, in[1])) {
    napi_value list = in[1];
    for (uint32_t i = 0; i < in.LengthOf(list) && !in.Terminated(); ++i) {
      napi_value entry = in.At(list, i);
      if (entry == nullptr) break;
      others.push_back(entry);
    }
  }
  if (in.RethrowPending()) return nullptr;
  const ByteView first = ViewOf(env, in[0]);
  std::vector<std::pair<const uint8_t*, size_t>> spans;
  for (napi_value other : others) {
    const ByteView view = ViewOf(env, other);
    spans.emplace_back(view.data, view.length);
  }
  if (!first.valid || frames.size() != spans.size() + 1) return ThrowTypeError(env, kEncodeFailed);
  try {
    PngBytes png = AssembleApng(first.data, first.length, spans, frames, timings);
    const size_t size = png.size();
    return AdoptBuffer(env, png.Release(), size);
  } catch (const char* message) {
    return ThrowTypeError(env, message);
  } catch (const std::bad_alloc&) {
    return ThrowTypeError(env, kEncodeFailed);
  }
}

}  // namespace pixmill
