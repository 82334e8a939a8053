// Script values made from a full decode's outcome: the result object and the
// errors, the same for the synchronous and the asynchronous entries. Script
// thread only.
#ifndef PIXMILL_DECODE_DECODE_RESULT_H_
#define PIXMILL_DECODE_DECODE_RESULT_H_

#include "../module/napi_binding.h"
#include "decoder.h"
#include "stream_decoder.h"

namespace pixmill {

extern const char kInvalidPngBuffer[];

// The result object of a decode (with `data`, which adopts the pixel block:
// `decoded` no longer owns it afterwards) or, with `headerOnly`, of readInfo.
napi_value MakeDecodeResult(napi_env env, DecodedPng& decoded, OutputFormat format, bool headerOnly);

// The script name of an output format ("raw", "rgba8", ...).
const char* FormatName(OutputFormat format);

// { bitDepth, channels, colorType, rowBytes } of `layout`.
napi_value MakeLayout(napi_env env, const RowLayout& layout);

// The error for a failed decode: a TypeError with the decoder's message and
// libpng's own text as its `cause`, or for kTooManyPixels a RangeError that
// names options.maxPixels and the image's size.
napi_value MakeDecodeError(napi_env env, DecodeStatus status, const DecodedPng& decoded, uint64_t maxPixels);

// The bands of a stream decoder as [{ y, height, data }]; each Buffer owns
// its band's block from here.
napi_value MakeBands(napi_env env, const std::vector<DecodedBand>& bands);

}  // namespace pixmill

#endif  // PIXMILL_DECODE_DECODE_RESULT_H_
