// Entry of the second module, pixmill_extra.node: the capabilities beyond the
// seven members, over the same cores and binding helpers. As in addon.cc,
// nothing registers itself at load time; the entry runs once per environment.
#include <nan.h>

#include "binding.h"
#include "extra_members.h"

namespace pixmill {
namespace {

void InitExtra(v8::Local<v8::Object> exports) {
  // One tracker for every pool job of this module in this environment.
  v8::Local<v8::Value> jobs = Nan::New<v8::External>(NewJobTracker());
  SetFunction(exports, "decode", DecodeFull);
  SetFunction(exports, "decodeAsync", DecodeFullAsync, jobs);
  SetFunction(exports, "readInfo", ReadInfo);
  SetFunction(exports, "encode", EncodeQuiet);
  SetFunction(exports, "encodeAsync", EncodeQuietAsync, jobs);
  SetFunction(exports, "encodePlan", EncodePlanSync);
  SetFunction(exports, "encodePlanAsync", EncodePlanAsync, jobs);
  SetFunction(exports, "encodeStripsAsync", EncodeStripsAsync, jobs);
  SetFunction(exports, "checkPlan", CheckPlan);
  SetFunction(exports, "scale", ScaleSync);
  SetFunction(exports, "scaleAsync", ScaleAsync, jobs);
  SetFunction(exports, "quantize", QuantizeSync);
  SetFunction(exports, "quantizeAsync", QuantizeAsync, jobs);
  SetFunction(exports, "scaleLevel", ScaleLevel);
  SetFunction(exports, "decodeFrames", DecodeFramesSync);
  SetFunction(exports, "decodeFramesAsync", DecodeFramesAsync, jobs);
  SetFunction(exports, "encodeFramesPlan", EncodeFramesPlanSync);
  SetFunction(exports, "encodeFramesPlanAsync", EncodeFramesPlanAsync, jobs);
  SetFunction(exports, "assembleFrames", AssembleFrames);
  SetFunction(exports, "optimize", OptimizeSync);
  SetFunction(exports, "optimizeAsync", OptimizeAsync, jobs);
  SetFunction(exports, "cancel", CancelJob, jobs);
  SetFunction(exports, "decoderOpen", DecoderOpen, jobs);
  SetFunction(exports, "decoderFeed", DecoderFeed, jobs);
  SetFunction(exports, "decoderEnd", DecoderEnd, jobs);
  SetFunction(exports, "streamFree", StreamFree, jobs);
  SetFunction(exports, "streamMemory", StreamMemory, jobs);
  SetFunction(exports, "encoderOpen", EncoderOpen, jobs);
  SetFunction(exports, "encoderHead", EncoderWork, jobs);
  SetFunction(exports, "encoderStrip", EncoderWork, jobs);
  SetFunction(exports, "encoderRows", EncoderRows, jobs);
  SetFunction(exports, "encoderTail", EncoderTail, jobs);
  SetFunction(exports, "transform", TransformSync);
  SetFunction(exports, "transformAsync", TransformAsync, jobs);
  SetFunction(exports, "composite", CompositeSync);
  SetFunction(exports, "compositeAsync", CompositeAsync, jobs);
  SetFunction(exports, "scalerOpen", ScalerOpen, jobs);
  SetFunction(exports, "scalerFeed", ScalerFeed, jobs);
  SetFunction(exports, "scalerFeedBands", ScalerFeedBands, jobs);
  SetFunction(exports, "fastDecoderOpen", FastDecoderOpen, jobs);
  SetFunction(exports, "fastDecoderFeed", FastDecoderFeed, jobs);
  SetFunction(exports, "fastDecoderEnd", FastDecoderEnd, jobs);
}

}  // namespace
}  // namespace pixmill

extern "C" NODE_MODULE_EXPORT void NODE_MODULE_INITIALIZER(
    v8::Local<v8::Object> exports, v8::Local<v8::Value> /*module*/,
    v8::Local<v8::Context> /*context*/) {
  Nan::HandleScope scope;
  pixmill::InitExtra(exports);
}
