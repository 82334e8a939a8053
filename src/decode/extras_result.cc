#include "extras_result.h"

#include <new>
#include <string>

#include "../module/binding.h"

namespace pixmill {
namespace {

// Property names and fixed values as internalized strings: the engine then
// neither decodes them as UTF-8 nor looks them up again when they are set.
v8::Local<v8::String> Key(const char* name) {
  return v8::String::NewFromOneByte(v8::Isolate::GetCurrent(), reinterpret_cast<const uint8_t*>(name),
                                    v8::NewStringType::kInternalized)
      .ToLocalChecked();
}

void PutNumber(v8::Local<v8::Object> object, const char* name, double value) {
  Nan::Set(object, Key(name), Nan::New<v8::Number>(value));
}

v8::Local<v8::Array> Pair(double a, double b) {
  v8::Local<v8::Array> pair = Nan::New<v8::Array>(2);
  Nan::Set(pair, 0, Nan::New<v8::Number>(a));
  Nan::Set(pair, 1, Nan::New<v8::Number>(b));
  return pair;
}

const char* PlaceName(int where) {
  return where == kBeforePlte ? "before-plte" : where == kBeforeIdat ? "before-idat" : "after-idat";
}

// Chromaticities are stored in units of 0.00002, luminances in 0.0001 cd/m2.
double Chromaticity(uint16_t v) { return v / 50000.0; }
double Luminance(uint32_t v) { return v / 10000.0; }

}  // namespace

void ScanExtras(const uint8_t* bytes, size_t length, const DecodedPng& decoded, const DecodeRequest& request,
                bool wantChunks, DecodeExtras* out) {
  bool tooMany = false;
  // A decode checks that every frame's data decodes; readInfo, which reads
  // no image data, goes by the chunks alone.
  const bool checkData = !request.headerOnly;
  frames::ScanAnimation(bytes, length, decoded.source.width, decoded.source.height, checkData, UINT64_MAX,
                        &out->animation, &tooMany);
  if (checkData && !frames::CheckFrameData(bytes, request, &out->animation)) throw std::bad_alloc();
  out->animation.frames.clear();
  out->animation.frames.shrink_to_fit();
  ScanChunks(bytes, length, wantChunks, request.maxMetadataBytes, &out->chunks);
  out->wantChunks = wantChunks;
}

void PutExtras(v8::Local<v8::Object> result, const DecodeExtras& extras) {
  const frames::Animation& animation = extras.animation;
  if (animation.sound()) {
    v8::Local<v8::Object> summary = Nan::New<v8::Object>();
    PutNumber(summary, "frames", animation.declaredFrames);
    PutNumber(summary, "plays", animation.plays);
    Nan::Set(result, Key("animation"), summary);
  } else {
    Nan::Set(result, Key("animation"), Nan::Null());
  }

  const ColourChunks& c = extras.chunks.colour;
  if (c.hasCicp) {
    v8::Local<v8::Object> cicp = Nan::New<v8::Object>();
    PutNumber(cicp, "colourPrimaries", c.cicp[0]);
    PutNumber(cicp, "transferFunction", c.cicp[1]);
    PutNumber(cicp, "matrixCoefficients", c.cicp[2]);
    Nan::Set(cicp, Key("videoFullRange"), Nan::New<v8::Boolean>(c.cicp[3] != 0));
    Nan::Set(result, Key("cicp"), cicp);
  } else {
    Nan::Set(result, Key("cicp"), Nan::Undefined());
  }
  if (c.hasMdcv) {
    v8::Local<v8::Object> mdcv = Nan::New<v8::Object>();
    v8::Local<v8::Array> primaries = Nan::New<v8::Array>(3);
    for (int i = 0; i < 3; ++i) {
      Nan::Set(primaries, i, Pair(Chromaticity(c.primaries[2 * i]), Chromaticity(c.primaries[2 * i + 1])));
    }
    Nan::Set(mdcv, Key("primaries"), primaries);
    Nan::Set(mdcv, Key("whitePoint"), Pair(Chromaticity(c.whitePoint[0]), Chromaticity(c.whitePoint[1])));
    PutNumber(mdcv, "maxLuminance", Luminance(c.maxLuminance));
    PutNumber(mdcv, "minLuminance", Luminance(c.minLuminance));
    Nan::Set(result, Key("masteringDisplay"), mdcv);
  } else {
    Nan::Set(result, Key("masteringDisplay"), Nan::Undefined());
  }
  if (c.hasClli) {
    v8::Local<v8::Object> clli = Nan::New<v8::Object>();
    PutNumber(clli, "maxCLL", Luminance(c.maxCll));
    PutNumber(clli, "maxFALL", Luminance(c.maxFall));
    Nan::Set(result, Key("contentLightLevel"), clli);
  } else {
    Nan::Set(result, Key("contentLightLevel"), Nan::Undefined());
  }

  if (extras.wantChunks) {
    const std::vector<CallerChunk>& chunks = extras.chunks.chunks;
    v8::Local<v8::Array> list = Nan::New<v8::Array>(static_cast<int>(chunks.size()));
    for (size_t i = 0; i < chunks.size(); ++i) {
      v8::Local<v8::Object> entry = Nan::New<v8::Object>();
      Nan::Set(entry, Key("type"), Nan::New(chunks[i].type).ToLocalChecked());
      Nan::Set(entry, Key("data"),
               Nan::CopyBuffer(reinterpret_cast<const char*>(chunks[i].data.data()),
                               static_cast<uint32_t>(chunks[i].data.size()))
                   .ToLocalChecked());
      Nan::Set(entry, Key("where"), Key(PlaceName(chunks[i].where)));
      Nan::Set(list, static_cast<uint32_t>(i), entry);
    }
    Nan::Set(result, Key("chunks"), list);
  }

  v8::Local<v8::Value> warnings;
  if (!Nan::Get(result, Key("warnings")).ToLocal(&warnings) || !warnings->IsArray()) return;
  v8::Local<v8::Array> list = warnings.As<v8::Array>();
  for (const std::string& w : extras.chunks.warnings) {
    Nan::Set(list, list->Length(), Nan::New(w).ToLocalChecked());
  }
  if (animation.present && !animation.sound()) {
    const std::string message = "The animation was dropped: " + animation.fault;
    Nan::Set(list, list->Length(), Nan::New(message).ToLocalChecked());
  }
}

}  // namespace pixmill
