// Entry of the second module, pixmill_extra.node: the capabilities beyond the
// seven members, over the same cores, on Node-API. The runtime finds
// napi_register_module_v1 by name after loading the library; nothing
// registers itself at load time, so the entry runs once per environment (the
// main thread and each worker thread).
#include "extra_members.h"
#include "napi_binding.h"
#include "../common/thread_pool.h"

namespace pixmill {
namespace {

// concurrency([threads]): sets the number of pixmill's threads when given
// (1 to 1024; the script side checked it), and returns the number.
PIXMILL_METHOD(Concurrency) {
  Args in(env, info);
  napi_valuetype type = napi_undefined;
  napi_typeof(env, in[0], &type);
  if (type != napi_undefined) {
    const uint32_t threads = in.Uint32(0, 0);
    if (in.RethrowPending()) return nullptr;
    if (threads >= 1) ThreadPool::Instance().Resize(threads);
  }
  return Number(env, static_cast<double>(ThreadPool::Instance().threads()));
}

// idleThreads(): pixmill's threads neither running a job nor about to take a
// queued one, at this moment. The script side's 'auto' starts a further job
// of one request (a stream's strip, an animation's frame) only while this is
// above 0, so that a request takes extra threads only when they are free.
PIXMILL_METHOD(IdleThreads) {
  (void)info;
  return Number(env, static_cast<double>(ThreadPool::Instance().idle()));
}

napi_value InitExtra(napi_env env, napi_value exports) {
  // One tracker for every pool job of this module in this environment.
  JobTracker* jobs = NewJobTracker(env);
  SetFunction(env, exports, "decode", DecodeFull);
  SetFunction(env, exports, "decodeAsync", DecodeFullAsync, jobs);
  SetFunction(env, exports, "readInfo", ReadInfo);
  SetFunction(env, exports, "encode", EncodeQuiet);
  SetFunction(env, exports, "encodeAsync", EncodeQuietAsync, jobs);
  SetFunction(env, exports, "encodePlan", EncodePlanSync);
  SetFunction(env, exports, "encodePlanAsync", EncodePlanAsync, jobs);
  SetFunction(env, exports, "encodeStripsAsync", EncodeStripsAsync, jobs);
  SetFunction(env, exports, "checkPlan", CheckPlan);
  SetFunction(env, exports, "scale", ScaleSync);
  SetFunction(env, exports, "scaleAsync", ScaleAsync, jobs);
  SetFunction(env, exports, "quantize", QuantizeSync);
  SetFunction(env, exports, "quantizeAsync", QuantizeAsync, jobs);
  SetFunction(env, exports, "scaleLevel", ScaleLevel);
  SetFunction(env, exports, "decodeFrames", DecodeFramesSync);
  SetFunction(env, exports, "decodeFramesAsync", DecodeFramesAsync, jobs);
  SetFunction(env, exports, "encodeFramesPlan", EncodeFramesPlanSync);
  SetFunction(env, exports, "encodeFramesPlanAsync", EncodeFramesPlanAsync, jobs);
  SetFunction(env, exports, "assembleFrames", AssembleFrames);
  SetFunction(env, exports, "optimize", OptimizeSync);
  SetFunction(env, exports, "optimizeAsync", OptimizeAsync, jobs);
  SetFunction(env, exports, "cancel", CancelJob, jobs);
  SetFunction(env, exports, "decoderOpen", DecoderOpen, jobs);
  SetFunction(env, exports, "decoderFeed", DecoderFeed, jobs);
  SetFunction(env, exports, "decoderEnd", DecoderEnd, jobs);
  SetFunction(env, exports, "streamFree", StreamFree, jobs);
  SetFunction(env, exports, "streamMemory", StreamMemory, jobs);
  SetFunction(env, exports, "encoderOpen", EncoderOpen, jobs);
  SetFunction(env, exports, "encoderHead", EncoderWork, jobs);
  SetFunction(env, exports, "encoderStrip", EncoderWork, jobs);
  SetFunction(env, exports, "encoderRows", EncoderRows, jobs);
  SetFunction(env, exports, "encoderTail", EncoderTail, jobs);
  SetFunction(env, exports, "transform", TransformSync);
  SetFunction(env, exports, "transformAsync", TransformAsync, jobs);
  SetFunction(env, exports, "composite", CompositeSync);
  SetFunction(env, exports, "compositeAsync", CompositeAsync, jobs);
  SetFunction(env, exports, "scalerOpen", ScalerOpen, jobs);
  SetFunction(env, exports, "scalerFeed", ScalerFeed, jobs);
  SetFunction(env, exports, "scalerFeedBands", ScalerFeedBands, jobs);
  SetFunction(env, exports, "fastDecoderOpen", FastDecoderOpen, jobs);
  SetFunction(env, exports, "fastDecoderFeed", FastDecoderFeed, jobs);
  SetFunction(env, exports, "fastDecoderEnd", FastDecoderEnd, jobs);
  // The public API's signature test and pixel operations, so that it needs
  // no other module.
  SetFunction(env, exports, "isPng", IsPngExtra);
  SetFunction(env, exports, "fill", FillExtra);
  SetFunction(env, exports, "resize", ResizeExtra);
  SetFunction(env, exports, "copy", CopyExtra);
  SetFunction(env, exports, "concurrency", Concurrency);
  SetFunction(env, exports, "idleThreads", IdleThreads);
  return exports;
}

}  // namespace
}  // namespace pixmill

extern "C" __attribute__((visibility("default"))) napi_value napi_register_module_v1(napi_env env,
                                                                                     napi_value exports) {
  return pixmill::InitExtra(env, exports);
}
