// Reading an encode plan from script values (see plan_args.h). Script
// thread only.
#include "plan_args.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "encoder.h"

namespace pixmill {
namespace {

// A number as an int in [lo, hi]: NaN reads as `lo`, others are clamped, so
// no double-to-int conversion is ever out of range.
int Clamp(double value, int lo, int hi) {
  // The test is negated because every comparison with NaN is false: written as `value < lo`, it
  // would let NaN through to the cast, whose result is undefined.
  if (!(value >= lo)) return lo;
  if (value > hi) return hi;
  // The cast drops the fraction, so 8.9 gives 8.
  return static_cast<int>(value);
}

}  // namespace

// The plan object the public API builds from checked options: numbers,
// arrays of numbers and Buffers only (see index.js). Anything else reads as
// absent or 0, and libpng checks every value again when it writes.
void ReadPlan(Args& in, napi_value object, EncodePlan* plan) {
  // The fallback passes through the clamp as well, so it has to lie within [lo, hi] to survive
  // unchanged.
  auto number = [&](const char* key, int fallback, int lo, int hi) {
    return Clamp(in.NumberOf(in.Get(object, key), fallback), lo, hi);
  };
  auto bytes = [&](napi_value holder, const char* key, std::string* out) {
    return in.BytesOf(in.Get(holder, key), out);
  };
  // Clearing first matters because one vector serves field after field: a value that is not an
  // array must not leave the previous field's numbers behind.
  auto numbers = [&](const char* key, std::vector<uint32_t>* out) {
    napi_value value = in.Get(object, key);
    out->clear();
    return IsArray(in.env(), value) && in.Uint32Array(value, *out);
  };
  // libpng refuses sizes above 1,000,000 itself; the clamp keeps the value.
  plan->width = static_cast<uint32_t>(number("width", 0, 0, 0x7fffffff));
  plan->height = static_cast<uint32_t>(number("height", 0, 0, 0x7fffffff));
  plan->bitDepth = number("bitDepth", 8, 0, 255);
  plan->colorType = number("colorType", 6, 0, 255);
  plan->interlace = number("interlace", 0, 0, 255);
  // After the clamp, 7 reads as 2 (kBgraPremultiplied) and -3 as 0 (kRows).
  const int layout = number("layout", 0, 0, 2);
  plan->layout = layout == 1 ? InputLayout::kHostOrder16
                 : layout == 2 ? InputLayout::kBgraPremultiplied : InputLayout::kRows;
  plan->level = number("level", 6, -1, 9);
  // Negative values leave the choice to the encoder: StripStrategy and StripFilters (strips.cc)
  // then pick from the colour type and bit depth.
  plan->strategy = number("strategy", -1, -1, 4);
  plan->filters = number("filters", -1, -1, 0xf8);
  // RouteFor samples the content only for a negative deflater; a plan without this key gets 0 and
  // so skips that.
  plan->deflater = number("deflater", 0, -1, 3);

  std::string raw;
  if (bytes(object, "palette", &raw)) {
    // Whole triples only, 256 at most: 8 bytes give two entries and the last two bytes are
    // dropped. Entries are appended, here as for text and chunks, so the plan must start out
    // empty.
    for (size_t i = 0; i + 3 <= raw.size() && i < 3 * 256; i += 3) {
      plan->palette.push_back({uint8_t(raw[i]), uint8_t(raw[i + 1]), uint8_t(raw[i + 2])});
    }
  }
  if (bytes(object, "paletteAlphas", &raw)) plan->paletteAlphas.assign(raw.begin(), raw.end());
  std::vector<uint32_t> v;
  if (numbers("key", &v) && !v.empty()) {
    plan->hasKey = true;
    if (v.size() == 1) plan->key.gray = static_cast<png_uint_16>(v[0]);
    if (v.size() >= 3) {
      plan->key.red = static_cast<png_uint_16>(v[0]);
      plan->key.green = static_cast<png_uint_16>(v[1]);
      plan->key.blue = static_cast<png_uint_16>(v[2]);
    }
  }
  // The number is taken unscaled. libpng's fixed point counts in 1/100,000, so a gamma of 0.45455
  // has to arrive as 45455.
  if (numbers("gamma", &v) && v.size() == 1) {
    plan->hasGamma = true;
    plan->gamma = static_cast<png_fixed_point>(v[0]);
  }
  if (numbers("chromaticities", &v) && v.size() == 8) {
    plan->hasChromaticities = true;
    for (int i = 0; i < 8; ++i) plan->chromaticities[i] = static_cast<png_fixed_point>(v[i]);
  }
  // 0 is a valid rendering intent, so absence needs a value outside 0 to 3.
  plan->srgbIntent = number("srgbIntent", -1, -1, 3);
  if (bytes(object, "iccProfile", &raw)) {
    plan->hasIcc = true;
    plan->iccProfile.assign(raw.begin(), raw.end());
    // The result is ignored: a profile without a name is still kept.
    bytes(object, "iccName", &plan->iccName);
  }
  if (numbers("significantBits", &v) && v.size() == 5) {
    plan->hasSignificantBits = true;
    plan->significantBits = {uint8_t(v[0]), uint8_t(v[1]), uint8_t(v[2]), uint8_t(v[3]), uint8_t(v[4])};
  }
  // Assigned by member name because the array has the palette index last, while libpng's struct
  // has it first.
  if (numbers("background", &v) && v.size() == 5) {
    plan->hasBackground = true;
    plan->background.red = static_cast<png_uint_16>(v[0]);
    plan->background.green = static_cast<png_uint_16>(v[1]);
    plan->background.blue = static_cast<png_uint_16>(v[2]);
    plan->background.gray = static_cast<png_uint_16>(v[3]);
    plan->background.index = static_cast<png_byte>(v[4]);
  }
  if (numbers("density", &v) && v.size() == 2) {
    plan->hasDensity = true;
    plan->pixelsPerMeterX = v[0];
    plan->pixelsPerMeterY = v[1];
  }
  if (numbers("offset", &v) && v.size() == 2) {
    plan->hasOffset = true;
    // The cast restores the sign of an offset carried as unsigned bits: 4294967291 becomes -5.
    plan->offsetX = static_cast<int32_t>(v[0]);
    plan->offsetY = static_cast<int32_t>(v[1]);
  }
  if (numbers("time", &v) && v.size() == 6) {
    plan->hasTime = true;
    plan->time = {static_cast<png_uint_16>(v[0]), uint8_t(v[1]), uint8_t(v[2]),
                  uint8_t(v[3]), uint8_t(v[4]), uint8_t(v[5])};
  }
  napi_value text = in.Get(object, "text");
  if (IsArray(in.env(), text)) {
    // The length is read again on each pass, since reading properties can run script that shortens
    // the array.
    for (uint32_t i = 0; i < in.LengthOf(text) && !in.Terminated(); ++i) {
      napi_value entry = in.At(text, i);
      if (entry == nullptr) break;
      TextChunk chunk;
      bytes(entry, "keyword", &chunk.keyword);
      bytes(entry, "text", &chunk.text);
      chunk.compression = Clamp(in.NumberOf(in.Get(entry, "compression"), -1), -1, 2);
      bytes(entry, "language", &chunk.language);
      bytes(entry, "translatedKeyword", &chunk.translatedKeyword);
      plan->text.push_back(std::move(chunk));
    }
  }
  if (bytes(object, "exif", &raw)) {
    plan->hasExif = true;
    plan->exif.assign(raw.begin(), raw.end());
  }
  // chunks: [{ type (4 bytes), data, where (0 to 2) }], checked by the
  // script layer; a type of any other length is skipped.
  napi_value chunks = in.Get(object, "chunks");
  if (IsArray(in.env(), chunks)) {
    for (uint32_t i = 0; i < in.LengthOf(chunks) && !in.Terminated(); ++i) {
      napi_value entry = in.At(chunks, i);
      if (entry == nullptr) break;
      std::string type, data;
      // Only this entry is dropped; the ones after it are still read.
      if (!bytes(entry, "type", &type) || type.size() != 4) continue;
      // `data` is new for each entry, so one without data gives an empty chunk, not the previous
      // entry's bytes.
      bytes(entry, "data", &data);
      RawChunk chunk;
      std::memcpy(chunk.type, type.data(), 4);
      chunk.data.assign(data.begin(), data.end());
      // 2 places the chunk after the image data, where AppendEnd writes it before IEND.
      chunk.where = Clamp(in.NumberOf(in.Get(entry, "where"), 0), 0, 2);
      plan->chunks.push_back(std::move(chunk));
    }
  }
}

bool ReadPlanArg(Args& in, int index, EncodePlan* plan) {
  try {
    ReadPlan(in, in[index], plan);
  } catch (const std::bad_alloc&) {
    ThrowTypeError(in.env(), kEncodeFailed);
    return false;
  }
  // ReadPlan returns nothing, so a conversion that threw shows up only here; the plan may then be
  // partly filled and must not be used.
  return !in.RethrowPending();
}

}  // namespace pixmill
