// The handlers behind the second module's members. Each runs on the script
// thread of the environment that loaded the module.
#ifndef PIXMILL_MODULE_EXTRA_MEMBERS_H_
#define PIXMILL_MODULE_EXTRA_MEMBERS_H_

#include "napi_binding.h"

namespace pixmill {

PIXMILL_METHOD(DecodeFull);
PIXMILL_METHOD(DecodeFullAsync);
PIXMILL_METHOD(ReadInfo);
PIXMILL_METHOD(EncodeQuiet);
PIXMILL_METHOD(EncodeQuietAsync);
PIXMILL_METHOD(EncodePlanSync);
PIXMILL_METHOD(EncodePlanAsync);
PIXMILL_METHOD(EncodeStripsAsync);
PIXMILL_METHOD(CheckPlan);
PIXMILL_METHOD(ScaleSync);
PIXMILL_METHOD(ScaleAsync);
PIXMILL_METHOD(QuantizeSync);
PIXMILL_METHOD(ScaleLevel);
PIXMILL_METHOD(DecodeFramesSync);
PIXMILL_METHOD(DecodeFramesAsync);
PIXMILL_METHOD(EncodeFramesPlanSync);
PIXMILL_METHOD(EncodeFramesPlanAsync);
PIXMILL_METHOD(AssembleFrames);
PIXMILL_METHOD(IsPngExtra);
PIXMILL_METHOD(FillExtra);
PIXMILL_METHOD(ResizeExtra);
PIXMILL_METHOD(CopyExtra);
PIXMILL_METHOD(OptimizeSync);
PIXMILL_METHOD(TransformSync);
PIXMILL_METHOD(CompositeSync);

// The members below carry the environment's JobTracker as their data.
PIXMILL_METHOD(CancelJob);
PIXMILL_METHOD(QuantizeAsync);
PIXMILL_METHOD(OptimizeAsync);
PIXMILL_METHOD(DecoderOpen);
PIXMILL_METHOD(DecoderFeed);
PIXMILL_METHOD(DecoderEnd);
PIXMILL_METHOD(StreamFree);
PIXMILL_METHOD(StreamMemory);
PIXMILL_METHOD(EncoderOpen);
PIXMILL_METHOD(EncoderWork);
PIXMILL_METHOD(EncoderRows);
PIXMILL_METHOD(EncoderTail);
PIXMILL_METHOD(TransformAsync);
PIXMILL_METHOD(CompositeAsync);
PIXMILL_METHOD(ScalerOpen);
PIXMILL_METHOD(ScalerFeed);
PIXMILL_METHOD(ScalerFeedBands);
PIXMILL_METHOD(FastDecoderOpen);
PIXMILL_METHOD(FastDecoderFeed);
PIXMILL_METHOD(FastDecoderEnd);

}  // namespace pixmill

#endif  // PIXMILL_MODULE_EXTRA_MEMBERS_H_
