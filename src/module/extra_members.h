// The handlers behind the second module's members. Each runs on the script
// thread of the environment that loaded the module.
#ifndef PIXMILL_MODULE_EXTRA_MEMBERS_H_
#define PIXMILL_MODULE_EXTRA_MEMBERS_H_

#include <nan.h>

namespace pixmill {

NAN_METHOD(DecodeFull);
NAN_METHOD(DecodeFullAsync);
NAN_METHOD(ReadInfo);
NAN_METHOD(EncodeQuiet);
NAN_METHOD(EncodeQuietAsync);
NAN_METHOD(EncodePlanSync);
NAN_METHOD(EncodePlanAsync);
NAN_METHOD(EncodeStripsAsync);
NAN_METHOD(CheckPlan);
NAN_METHOD(ScaleSync);
NAN_METHOD(ScaleAsync);
NAN_METHOD(QuantizeSync);
NAN_METHOD(QuantizeAsync);
NAN_METHOD(ScaleLevel);
NAN_METHOD(DecodeFramesSync);
NAN_METHOD(DecodeFramesAsync);
NAN_METHOD(EncodeFramesPlanSync);
NAN_METHOD(EncodeFramesPlanAsync);
NAN_METHOD(AssembleFrames);
NAN_METHOD(TransformSync);
NAN_METHOD(CompositeSync);
NAN_METHOD(OptimizeSync);

// The members below carry the environment's JobTracker as their data.
NAN_METHOD(CancelJob);
NAN_METHOD(OptimizeAsync);
NAN_METHOD(DecoderOpen);
NAN_METHOD(DecoderFeed);
NAN_METHOD(DecoderEnd);
NAN_METHOD(StreamFree);
NAN_METHOD(StreamMemory);
NAN_METHOD(EncoderOpen);
NAN_METHOD(EncoderWork);
NAN_METHOD(EncoderRows);
NAN_METHOD(EncoderTail);
NAN_METHOD(TransformAsync);
NAN_METHOD(CompositeAsync);
NAN_METHOD(ScalerOpen);
NAN_METHOD(ScalerFeed);
NAN_METHOD(ScalerFeedBands);
NAN_METHOD(FastDecoderOpen);
NAN_METHOD(FastDecoderFeed);
NAN_METHOD(FastDecoderEnd);

}  // namespace pixmill

#endif  // PIXMILL_MODULE_EXTRA_MEMBERS_H_
