/*
 * Adds to a decode's result what a separate scan of the file's bytes finds: the animation, the
 * colour chunks and, on request, the chunks left to the caller. The work is split by thread:
 * ScanExtras touches no script value, so a pool thread can run it, and PutExtras turns its
 * findings into properties on the script thread. ScanExtras needs a decode that succeeded, for the
 * image size; PutExtras needs the object from MakeDecodeResult, whose warnings it extends.
 */
#include "extras_result.h"

#include <new>
#include <string>


namespace pixmill {
namespace {

napi_value Pair(napi_env env, double a, double b) {
  napi_value pair = NewArray(env, 2);
  SetAt(env, pair, 0, Number(env, a));
  SetAt(env, pair, 1, Number(env, b));
  return pair;
}

// Any value other than the first two reads as after the image data.
const char* PlaceName(int where) {
  return where == kBeforePlte ? "before-plte" : where == kBeforeIdat ? "before-idat" : "after-idat";
}

// Chromaticities are stored in units of 0.00002, luminances in 0.0001 cd/m2.
double Chromaticity(uint16_t v) { return v / 50000.0; }
// A stored 10000000 is 1000 cd/m2 and a stored 50 is 0.005; the double divisor keeps the fraction.
double Luminance(uint32_t v) { return v / 10000.0; }

}  // namespace

// Memory failure leaves as std::bad_alloc, which the caller must catch; the decode entries report
// it as kTooLarge.
void ScanExtras(const uint8_t* bytes, size_t length, const DecodedPng& decoded, const DecodeRequest& request,
                bool wantChunks, DecodeExtras* out) {
  bool tooMany = false;
  // A decode checks that every frame's data decodes; readInfo, which reads
  // no image data, goes by the chunks alone.
  const bool checkData = !request.headerOnly;
  frames::ScanAnimation(bytes, length, decoded.source.width, decoded.source.height, checkData, UINT64_MAX,
                        &out->animation, &tooMany);
  // A false return is passed on as running out of memory, so callers have one failure to handle.
  // The check works on the scanned animation, so it must come before the frame list is cleared.
  if (checkData && !frames::CheckFrameData(bytes, request, &out->animation)) throw std::bad_alloc();
  // PutExtras does not read the frame list itself, so it need not wait with a queued job for its
  // callback. clear() alone keeps the capacity; shrink_to_fit asks for it back.
  out->animation.frames.clear();
  out->animation.frames.shrink_to_fit();
  ScanChunks(bytes, length, wantChunks, request.maxMetadataBytes, &out->chunks);
  // Kept so that PutExtras can tell an empty list from one nobody asked for.
  out->wantChunks = wantChunks;
}

void PutExtras(napi_env env, napi_value result, const DecodeExtras& extras) {
  const frames::Animation& animation = extras.animation;
  if (animation.sound()) {
    napi_value summary = NewObject(env);
    PutNumber(env, summary, "frames", animation.declaredFrames);
    PutNumber(env, summary, "plays", animation.plays);
    Put(env, result, "animation", summary);
  } else {
    // Null both when the file has no animation and when it has a faulty one; the warning added at
    // the end tells the two apart.
    Put(env, result, "animation", Null(env));
  }

  const ColourChunks& c = extras.chunks.colour;
  if (c.hasCicp) {
    napi_value cicp = NewObject(env);
    PutNumber(env, cicp, "colourPrimaries", c.cicp[0]);
    PutNumber(env, cicp, "transferFunction", c.cicp[1]);
    PutNumber(env, cicp, "matrixCoefficients", c.cicp[2]);
    Put(env, cicp, "videoFullRange", Boolean(env, c.cicp[3] != 0));
    Put(env, result, "cicp", cicp);
  } else {
    Put(env, result, "cicp", Undefined(env));
  }
  if (c.hasMdcv) {
    napi_value mdcv = NewObject(env);
    napi_value primaries = NewArray(env, 3);
    for (int i = 0; i < 3; ++i) {
      // The primaries lie flat as x, y pairs: i = 1 reads elements 2 and 3. A stored 34000 becomes
      // 0.68.
      SetAt(env, primaries, i, Pair(env, Chromaticity(c.primaries[2 * i]), Chromaticity(c.primaries[2 * i + 1])));
    }
    Put(env, mdcv, "primaries", primaries);
    Put(env, mdcv, "whitePoint", Pair(env, Chromaticity(c.whitePoint[0]), Chromaticity(c.whitePoint[1])));
    PutNumber(env, mdcv, "maxLuminance", Luminance(c.maxLuminance));
    PutNumber(env, mdcv, "minLuminance", Luminance(c.minLuminance));
    Put(env, result, "masteringDisplay", mdcv);
  } else {
    Put(env, result, "masteringDisplay", Undefined(env));
  }
  if (c.hasClli) {
    napi_value clli = NewObject(env);
    PutNumber(env, clli, "maxCLL", Luminance(c.maxCll));
    PutNumber(env, clli, "maxFALL", Luminance(c.maxFall));
    Put(env, result, "contentLightLevel", clli);
  } else {
    Put(env, result, "contentLightLevel", Undefined(env));
  }

  // Without the request the property is missing; with it, a file that has no such chunks gives an
  // empty array.
  if (extras.wantChunks) {
    const std::vector<CallerChunk>& chunks = extras.chunks.chunks;
    napi_value list = NewArray(env, chunks.size());
    for (size_t i = 0; i < chunks.size(); ++i) {
      napi_value entry = NewObject(env);
      Put(env, entry, "type", Utf8(env, chunks[i].type));
      Put(env, entry, "data", CopyBuffer(env, chunks[i].data.data(), chunks[i].data.size()));
      Put(env, entry, "where", String(env, PlaceName(chunks[i].where)));
      SetAt(env, list, static_cast<uint32_t>(i), entry);
    }
    Put(env, result, "chunks", list);
  }

  napi_value warnings = nullptr;
  // With no result object or no warnings array, the warnings are dropped and the properties set so
  // far stay.
  if (result == nullptr || napi_get_named_property(env, result, "warnings", &warnings) != napi_ok ||
      !IsArray(env, warnings)) {
    return;
  }
  uint32_t length = 0;
  napi_get_array_length(env, warnings, &length);
  // `length` is the next free index: after two libpng warnings the first one here goes to index 2.
  for (const std::string& w : extras.chunks.warnings) SetAt(env, warnings, length++, Utf8(env, w));
  if (animation.present && !animation.sound()) {
    const std::string message = "The animation was dropped: " + animation.fault;
    SetAt(env, warnings, length++, Utf8(env, message));
  }
}

}  // namespace pixmill
