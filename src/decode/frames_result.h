// The `animation` member of decode and readInfo results.
#ifndef PIXMILL_DECODE_FRAMES_RESULT_H_
#define PIXMILL_DECODE_FRAMES_RESULT_H_

#include <nan.h>

#include "decoder.h"
#include "frames.h"

namespace pixmill {

// Reads the animation's summary from `bytes` for a decode of them; any thread.
void ScanForSummary(const uint8_t* bytes, size_t length, const DecodedPng& decoded,
                    frames::Animation* animation);

// Sets result.animation to { frames, plays } for a sound animation, else to
// null; a damaged animation adds a warning to result.warnings saying why it
// was dropped. Script thread only.
void PutAnimation(v8::Local<v8::Object> result, const frames::Animation& animation);

}  // namespace pixmill

#endif  // PIXMILL_DECODE_FRAMES_RESULT_H_
