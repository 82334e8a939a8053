// What decode, decodeAsync and readInfo results carry beyond libpng's
// metadata: the animation's summary, the colour chunks cICP, mDCV and cLLI,
// and on request the chunks pixmill does not interpret.
#ifndef PIXMILL_DECODE_EXTRAS_RESULT_H_
#define PIXMILL_DECODE_EXTRAS_RESULT_H_

#include "../module/napi_binding.h"
#include "chunks.h"
#include "decoder.h"
#include "frames.h"

namespace pixmill {

struct DecodeExtras {
  frames::Animation animation;
  ChunkScan chunks;
  bool wantChunks = false;
};

// Reads the extras of `bytes` for a decode of them as `request` says
// (`decoded` gives the canvas). For a decode of the rows (not headerOnly)
// every fdAT frame's data is decoded too, with the request's decoder, and an
// animation whose frame data does not decode is dropped. Any thread; may
// throw std::bad_alloc.
void ScanExtras(const uint8_t* bytes, size_t length, const DecodedPng& decoded, const DecodeRequest& request,
                bool wantChunks, DecodeExtras* out);

// Sets result.animation ({ frames, plays } for a sound animation, else null),
// result.cicp, result.masteringDisplay and result.contentLightLevel
// (undefined when absent), and with wantChunks result.chunks; appends the
// scan's warnings to result.warnings, and for a damaged animation one saying
// why it was dropped. Script thread only.
void PutExtras(napi_env env, napi_value result, const DecodeExtras& extras);

}  // namespace pixmill

#endif  // PIXMILL_DECODE_EXTRAS_RESULT_H_
