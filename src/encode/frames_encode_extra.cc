// The second module's animation-writing entries: encodeFramesPlan and its
// pool twin over PlanFrames, and assembleFrames over AssembleApng. The
// script layer (lib/encode-frames.js) encodes the planned frames between the
// two with encodePlan / encodePlanAsync, the latter all at once on the pool.
#include "../module/binding.h"
#include "../module/extra_members.h"
#include "frames_encode.h"

#include <memory>
#include <new>
#include <string>
#include <vector>

namespace pixmill {
namespace {

v8::Local<v8::String> Key(const char* name) { return Nan::New(name).ToLocalChecked(); }

double NumberOf(Args& in, v8::Local<v8::Value> object, const char* key) {
  return in.NumberOf(in.Get(object, key), 0);
}

uint32_t U32(double v) { return v >= 0 && v <= 4294967295.0 ? static_cast<uint32_t>(v) : 0; }

// Arguments 0 to 4: frames [{ data, x, y, width, height, dispose, blend }],
// canvas width and height, channels (3 or 4), optimise. The views are taken
// after every conversion. False when reading threw (the call then ends in it).
bool ReadAnimation(Args& in, const Nan::FunctionCallbackInfo<v8::Value>& info, AnimationIn* out,
                   std::vector<v8::Local<v8::Value>>* buffers) {
  out->width = in.Uint32(1);
  out->height = in.Uint32(2);
  out->channels = in.Uint32(3) == 3 ? 3 : 4;
  out->optimise = in.Bool(4);
  if (info[0]->IsArray()) {
    v8::Local<v8::Array> list = info[0].As<v8::Array>();
    for (uint32_t i = 0; i < list->Length() && !in.Terminated(); ++i) {
      v8::Local<v8::Value> entry;
      if (!Nan::Get(list, i).ToLocal(&entry)) break;
      FrameIn frame;
      frame.x = U32(NumberOf(in, entry, "x"));
      frame.y = U32(NumberOf(in, entry, "y"));
      frame.width = U32(NumberOf(in, entry, "width"));
      frame.height = U32(NumberOf(in, entry, "height"));
      frame.dispose = static_cast<uint8_t>(U32(NumberOf(in, entry, "dispose")) % 3);
      frame.blend = static_cast<uint8_t>(U32(NumberOf(in, entry, "blend")) % 2);
      v8::Local<v8::Value> data = in.Get(entry, "data");
      if (data.IsEmpty()) break;
      out->frames.push_back(frame);
      buffers->push_back(data);
    }
  }
  if (in.RethrowPending()) return false;
  for (size_t i = 0; i < buffers->size(); ++i) {
    const ByteView view = ViewOf((*buffers)[i]);
    out->frames[i].pixels = view.data;
    out->frames[i].length = view.length;
  }
  return true;
}

v8::Local<v8::Object> MakePlanResult(FramesLayout& layout, std::vector<FrameOut>& frames) {
  v8::Local<v8::Object> result = Nan::New<v8::Object>();
  Nan::Set(result, Key("colorType"), Nan::New<v8::Number>(layout.colorType));
  std::vector<uint8_t> palette;
  for (const png_color& c : layout.palette) {
    palette.push_back(c.red);
    palette.push_back(c.green);
    palette.push_back(c.blue);
  }
  Nan::Set(result, Key("palette"),
           Nan::CopyBuffer(reinterpret_cast<const char*>(palette.data()), uint32_t(palette.size())).ToLocalChecked());
  Nan::Set(result, Key("paletteAlphas"),
           Nan::CopyBuffer(reinterpret_cast<const char*>(layout.paletteAlphas.data()),
                           uint32_t(layout.paletteAlphas.size())).ToLocalChecked());
  if (layout.hasKey) {
    v8::Local<v8::Array> key = Nan::New<v8::Array>();
    if (layout.colorType == PNG_COLOR_TYPE_GRAY) {
      Nan::Set(key, 0, Nan::New<v8::Number>(layout.key.gray));
    } else {
      Nan::Set(key, 0, Nan::New<v8::Number>(layout.key.red));
      Nan::Set(key, 1, Nan::New<v8::Number>(layout.key.green));
      Nan::Set(key, 2, Nan::New<v8::Number>(layout.key.blue));
    }
    Nan::Set(result, Key("key"), key);
  }
  v8::Local<v8::Array> list = Nan::New<v8::Array>(static_cast<int>(frames.size()));
  for (size_t i = 0; i < frames.size(); ++i) {
    FrameOut& f = frames[i];
    v8::Local<v8::Object> frame = Nan::New<v8::Object>();
    Nan::Set(frame, Key("x"), Nan::New<v8::Number>(f.x));
    Nan::Set(frame, Key("y"), Nan::New<v8::Number>(f.y));
    Nan::Set(frame, Key("width"), Nan::New<v8::Number>(f.width));
    Nan::Set(frame, Key("height"), Nan::New<v8::Number>(f.height));
    Nan::Set(frame, Key("dispose"), Nan::New<v8::Number>(f.dispose));
    Nan::Set(frame, Key("blend"), Nan::New<v8::Number>(f.blend));
    Nan::Set(frame, Key("data"),
             Nan::CopyBuffer(reinterpret_cast<const char*>(f.rows.data()), uint32_t(f.rows.size())).ToLocalChecked());
    std::vector<uint8_t>().swap(f.rows);
    Nan::Set(list, uint32_t(i), frame);
  }
  Nan::Set(result, Key("frames"), list);
  return result;
}

// PlanFrames on the worker pool over frame buffers held for it. Created and
// destroyed on the script thread; Execute alone runs on a pool thread.
class FramesPlanJob : public PoolJob {
 public:
  FramesPlanJob(Nan::Callback* done, JobTracker* tracker, AnimationIn&& in,
                const std::vector<v8::Local<v8::Value>>& buffers)
      : PoolJob(done, tracker), in_(std::move(in)) {
    for (size_t i = 0; i < buffers.size(); ++i) {
      const ByteView view = ViewOf(buffers[i]);
      held_.emplace_back(new HeldBytes());
      if (!view.valid) continue;
      SaveToPersistent(static_cast<uint32_t>(i), buffers[i]);
      if (!held_.back()->Take(buffers[i], view)) ok_ = false;
      in_.frames[i].pixels = held_.back()->data();
      in_.frames[i].length = held_.back()->length();
    }
  }

  // Pool thread.
  void Execute() override {
    if (!ok_) return SetErrorMessage(kEncodeFailed);
    try {
      PlanFrames(in_, &layout_, &frames_);
    } catch (const char* message) {
      SetErrorMessage(message);
    } catch (...) {
      SetErrorMessage(kEncodeFailed);
    }
  }

 protected:
  void HandleOKCallback() override {
    Nan::HandleScope scope;
    v8::Local<v8::Value> argv[] = {Nan::Null(), MakePlanResult(layout_, frames_)};
    callback->Call(2, argv, async_resource);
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
NAN_METHOD(EncodeFramesPlanSync) {
  Args in(info);
  AnimationIn animation;
  std::vector<v8::Local<v8::Value>> buffers;
  try {
    if (!ReadAnimation(in, info, &animation, &buffers)) return;
    FramesLayout layout;
    std::vector<FrameOut> frames;
    PlanFrames(animation, &layout, &frames);
    info.GetReturnValue().Set(MakePlanResult(layout, frames));
  } catch (const char* message) {
    Nan::ThrowTypeError(message);
  } catch (const std::bad_alloc&) {
    Nan::ThrowTypeError(kEncodeFailed);
  }
}

// encodeFramesPlanAsync(frames, width, height, channels, optimise, done):
// queues the planning and returns its job id.
NAN_METHOD(EncodeFramesPlanAsync) {
  Args in(info);
  AnimationIn animation;
  std::vector<v8::Local<v8::Value>> buffers;
  try {
    if (!ReadAnimation(in, info, &animation, &buffers)) return;
  } catch (const std::bad_alloc&) {
    return Nan::ThrowTypeError(kEncodeFailed);
  }
  if (!info[5]->IsFunction()) return Nan::ThrowTypeError("Callback must be a function.");
  JobTracker* tracker = static_cast<JobTracker*>(info.Data().As<v8::External>()->Value());
  Nan::Callback* done = new Nan::Callback(info[5].As<v8::Function>());
  FramesPlanJob* job = new FramesPlanJob(done, tracker, std::move(animation), buffers);
  info.GetReturnValue().Set(Nan::New<v8::Number>(static_cast<double>(job->id())));
  Nan::AsyncQueueWorker(job);
}

// assembleFrames(first, others, controls): the animated PNG from frame 0's
// file (holding acTL and its fcTL) and the other frames' files; controls
// [{ x, y, width, height, dispose, blend, delayNum, delayDen }] for every
// frame. A new Buffer, or a TypeError with the encoder's message.
NAN_METHOD(AssembleFrames) {
  Args in(info);
  std::vector<FrameOut> frames;
  std::vector<FrameTiming> timings;
  std::vector<v8::Local<v8::Value>> others;
  if (info[2]->IsArray()) {
    v8::Local<v8::Array> list = info[2].As<v8::Array>();
    for (uint32_t i = 0; i < list->Length() && !in.Terminated(); ++i) {
      v8::Local<v8::Value> entry;
      if (!Nan::Get(list, i).ToLocal(&entry)) break;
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
  if (info[1]->IsArray()) {
    v8::Local<v8::Array> list = info[1].As<v8::Array>();
    for (uint32_t i = 0; i < list->Length() && !in.Terminated(); ++i) {
      v8::Local<v8::Value> entry;
      if (!Nan::Get(list, i).ToLocal(&entry)) break;
      others.push_back(entry);
    }
  }
  if (in.RethrowPending()) return;
  const ByteView first = ViewOf(info[0]);
  std::vector<std::pair<const uint8_t*, size_t>> spans;
  for (v8::Local<v8::Value> other : others) {
    const ByteView view = ViewOf(other);
    spans.emplace_back(view.data, view.length);
  }
  if (!first.valid || frames.size() != spans.size() + 1) return Nan::ThrowTypeError(kEncodeFailed);
  try {
    PngBytes png = AssembleApng(first.data, first.length, spans, frames, timings);
    const size_t size = png.size();
    info.GetReturnValue().Set(AdoptBuffer(png.Release(), size));
  } catch (const char* message) {
    Nan::ThrowTypeError(message);
  } catch (const std::bad_alloc&) {
    Nan::ThrowTypeError(kEncodeFailed);
  }
}

}  // namespace pixmill
