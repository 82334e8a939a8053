#include "decode_result.h"

#include <string>

#include "../module/binding.h"
#include "metadata.h"

namespace pixmill {

const char kInvalidPngBuffer[] = "Invalid PNG buffer.";

namespace {

// Property names and fixed values as internalized strings: the engine then
// neither decodes them as UTF-8 nor looks them up again when they are set.
v8::Local<v8::String> Key(const char* name) {
  return v8::String::NewFromOneByte(v8::Isolate::GetCurrent(), reinterpret_cast<const uint8_t*>(name),
                                    v8::NewStringType::kInternalized)
      .ToLocalChecked();
}

void Put(v8::Local<v8::Object> object, const char* name, v8::Local<v8::Value> value) {
  Nan::Set(object, Key(name), value);
}

void PutNumber(v8::Local<v8::Object> object, const char* name, double value) {
  Put(object, name, Nan::New<v8::Number>(value));
}

// Text the file holds as Latin-1 bytes, and text it holds as UTF-8 bytes
// (invalid sequences become U+FFFD). A string too long for the engine
// becomes the empty string rather than an abort.
v8::Local<v8::String> Latin1(const std::string& bytes) {
  v8::Local<v8::String> out;
  if (bytes.size() > static_cast<size_t>(v8::String::kMaxLength) ||
      !v8::String::NewFromOneByte(v8::Isolate::GetCurrent(),
                                  reinterpret_cast<const uint8_t*>(bytes.data()),
                                  v8::NewStringType::kNormal, static_cast<int>(bytes.size()))
           .ToLocal(&out)) {
    return Nan::EmptyString();
  }
  return out;
}

v8::Local<v8::String> Utf8(const std::string& bytes) {
  v8::Local<v8::String> out;
  if (bytes.size() > static_cast<size_t>(v8::String::kMaxLength) ||
      !v8::String::NewFromUtf8(v8::Isolate::GetCurrent(), bytes.data(),
                               v8::NewStringType::kNormal, static_cast<int>(bytes.size()))
           .ToLocal(&out)) {
    return Nan::EmptyString();
  }
  return out;
}

v8::Local<v8::Value> Bytes(const std::vector<uint8_t>& bytes) {
  return Nan::CopyBuffer(reinterpret_cast<const char*>(bytes.data()),
                         static_cast<uint32_t>(bytes.size()))
      .ToLocalChecked();
}

// A colour value laid out by colour type: { gray } or { red, green, blue },
// or { index } for a palette image.
v8::Local<v8::Object> ColourObject(int colorType, const png_color_16& colour) {
  v8::Local<v8::Object> result = Nan::New<v8::Object>();
  switch (colorType) {
    case PNG_COLOR_TYPE_GRAY:
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      PutNumber(result, "gray", colour.gray);
      break;
    case PNG_COLOR_TYPE_RGB:
    case PNG_COLOR_TYPE_RGB_ALPHA:
      PutNumber(result, "red", colour.red);
      PutNumber(result, "green", colour.green);
      PutNumber(result, "blue", colour.blue);
      break;
    case PNG_COLOR_TYPE_PALETTE:
      PutNumber(result, "index", colour.index);
      break;
    default:
      break;
  }
  return result;
}

v8::Local<v8::Object> Layout(const RowLayout& layout) {
  v8::Local<v8::Object> result = Nan::New<v8::Object>();
  PutNumber(result, "bitDepth", layout.bitDepth);
  PutNumber(result, "channels", layout.channels);
  Put(result, "colorType", Key(ColorTypeName(layout.colorType)));
  PutNumber(result, "rowBytes", static_cast<double>(layout.rowBytes));
  return result;
}

const char* IntentName(int intent) {
  switch (intent) {
    case 0: return "perceptual";
    case 1: return "relative-colorimetric";
    case 2: return "saturation";
    case 3: return "absolute-colorimetric";
    default: return "unknown";
  }
}

void PutMetadata(v8::Local<v8::Object> result, const RowLayout& source, const PngMetadata& m) {
  v8::Local<v8::Value> undefined = Nan::Undefined();
  PutNumber(result, "offsetX", m.offsetX);
  PutNumber(result, "offsetY", m.offsetY);
  PutNumber(result, "pixelsPerMeterX", m.pixelsPerMeterX);
  PutNumber(result, "pixelsPerMeterY", m.pixelsPerMeterY);

  if (m.hasTime) {
    v8::Local<v8::Object> time = Nan::New<v8::Object>();
    PutNumber(time, "year", m.time.year);
    PutNumber(time, "month", m.time.month);
    PutNumber(time, "day", m.time.day);
    PutNumber(time, "hour", m.time.hour);
    PutNumber(time, "minute", m.time.minute);
    PutNumber(time, "second", m.time.second);
    Put(result, "time", time);
  } else {
    Put(result, "time", undefined);
  }
  Put(result, "backgroundColor",
      m.hasBackground ? v8::Local<v8::Value>(ColourObject(source.colorType, m.background)) : undefined);
  if (m.hasPalette) {
    v8::Local<v8::Array> palette = Nan::New<v8::Array>(static_cast<int>(m.palette.size()));
    for (size_t i = 0; i < m.palette.size(); ++i) {
      v8::Local<v8::Object> entry = Nan::New<v8::Object>();
      PutNumber(entry, "red", m.palette[i].red);
      PutNumber(entry, "green", m.palette[i].green);
      PutNumber(entry, "blue", m.palette[i].blue);
      Nan::Set(palette, static_cast<uint32_t>(i), entry);
    }
    Put(result, "palette", palette);
  } else {
    Put(result, "palette", undefined);
  }
  Put(result, "gamma", m.hasGamma ? v8::Local<v8::Value>(Nan::New<v8::Number>(m.gamma)) : undefined);

  v8::Local<v8::Array> text = Nan::New<v8::Array>(static_cast<int>(m.text.size()));
  for (size_t i = 0; i < m.text.size(); ++i) {
    const TextEntry& t = m.text[i];
    v8::Local<v8::Object> entry = Nan::New<v8::Object>();
    Put(entry, "keyword", Latin1(t.keyword));
    Put(entry, "text", t.international() ? Utf8(t.text) : Latin1(t.text));
    Put(entry, "compressed", Nan::New<v8::Boolean>(t.compression == 0 || t.compression == 2));
    Put(entry, "language", t.international() ? v8::Local<v8::Value>(Latin1(t.language)) : undefined);
    Put(entry, "translatedKeyword",
        t.international() ? v8::Local<v8::Value>(Utf8(t.translatedKeyword)) : undefined);
    Nan::Set(text, static_cast<uint32_t>(i), entry);
  }
  Put(result, "text", text);

  if (m.hasIcc) {
    v8::Local<v8::Object> icc = Nan::New<v8::Object>();
    Put(icc, "name", Latin1(m.iccName));
    Put(icc, "data", Bytes(m.iccProfile));
    Put(result, "iccProfile", icc);
  } else {
    Put(result, "iccProfile", undefined);
  }
  Put(result, "srgbIntent",
      m.srgbIntent >= 0 ? v8::Local<v8::Value>(Key(IntentName(m.srgbIntent))) : undefined);
  if (m.hasChromaticities) {
    static const char* const kNames[8] = {"whiteX", "whiteY", "redX",  "redY",
                                          "greenX", "greenY", "blueX", "blueY"};
    v8::Local<v8::Object> chrm = Nan::New<v8::Object>();
    for (int i = 0; i < 8; ++i) PutNumber(chrm, kNames[i], m.chromaticities[i]);
    Put(result, "chromaticities", chrm);
  } else {
    Put(result, "chromaticities", undefined);
  }
  if (m.hasSignificantBits) {
    v8::Local<v8::Object> sbit = Nan::New<v8::Object>();
    const png_color_8& b = m.significantBits;
    if (source.colorType & PNG_COLOR_MASK_COLOR) {
      PutNumber(sbit, "red", b.red);
      PutNumber(sbit, "green", b.green);
      PutNumber(sbit, "blue", b.blue);
    } else {
      PutNumber(sbit, "gray", b.gray);
    }
    if (source.colorType & PNG_COLOR_MASK_ALPHA) PutNumber(sbit, "alpha", b.alpha);
    Put(result, "significantBits", sbit);
  } else {
    Put(result, "significantBits", undefined);
  }
  if (m.hasTransparency) {
    v8::Local<v8::Object> trns;
    if (source.colorType == PNG_COLOR_TYPE_PALETTE) {
      trns = Nan::New<v8::Object>();
      v8::Local<v8::Array> alphas = Nan::New<v8::Array>(static_cast<int>(m.paletteAlphas.size()));
      for (size_t i = 0; i < m.paletteAlphas.size(); ++i) {
        Nan::Set(alphas, static_cast<uint32_t>(i), Nan::New<v8::Number>(m.paletteAlphas[i]));
      }
      Put(trns, "alphas", alphas);
    } else {
      trns = ColourObject(source.colorType, m.transparentColor);
    }
    Put(result, "transparency", trns);
  } else {
    Put(result, "transparency", undefined);
  }
  Put(result, "exif", m.hasExif ? Bytes(m.exif) : undefined);
}

}  // namespace

const char* FormatName(OutputFormat format) {
  switch (format) {
    case OutputFormat::kRaw: return "raw";
    case OutputFormat::kRgba8: return "rgba8";
    case OutputFormat::kRgb8: return "rgb8";
    case OutputFormat::kRgba16: return "rgba16";
    case OutputFormat::kBgraPremultiplied: return "bgra-premultiplied";
  }
  return "raw";
}

v8::Local<v8::Object> MakeDecodeResult(DecodedPng& decoded, OutputFormat format,
                                       bool headerOnly) {
  v8::Local<v8::Object> result = Nan::New<v8::Object>();
  const RowLayout& out = decoded.output;
  if (!headerOnly) Put(result, "format", Key(FormatName(format)));
  PutNumber(result, "width", out.width);
  PutNumber(result, "height", out.height);
  PutNumber(result, "bitDepth", out.bitDepth);
  PutNumber(result, "channels", out.channels);
  Put(result, "colorType", Key(ColorTypeName(out.colorType)));
  Put(result, "interlaceType", Key(InterlaceName(decoded.source.interlace)));
  PutNumber(result, "rowBytes", static_cast<double>(out.rowBytes));
  PutMetadata(result, decoded.source, decoded.metadata);
  Put(result, "source", Layout(decoded.source));
  if (!headerOnly) {
    // The Buffer owns the pixel block from here and frees it when collected;
    // rows in the caller's block get their view from the script side.
    const size_t size = decoded.size;
    const bool borrowed = decoded.borrowed;
    uint8_t* pixels = decoded.ReleasePixels();
    Put(result, "data", borrowed ? v8::Local<v8::Value>(Nan::Undefined())
                                 : v8::Local<v8::Value>(AdoptBuffer(pixels, size)));
    Put(result, "complete", Nan::New<v8::Boolean>(decoded.complete));
    Put(result, "decoder", Key(decoded.fastPath ? "fast" : "libpng"));
  }
  v8::Local<v8::Array> warnings = Nan::New<v8::Array>(static_cast<int>(decoded.warnings.size()));
  for (size_t i = 0; i < decoded.warnings.size(); ++i) {
    Nan::Set(warnings, static_cast<uint32_t>(i), Latin1(decoded.warnings[i]));
  }
  Put(result, "warnings", warnings);
  if (!decoded.complete) Put(result, "tailError", Latin1(decoded.error));
  return result;
}

v8::Local<v8::Object> MakeLayout(const RowLayout& layout) { return Layout(layout); }

v8::Local<v8::Value> MakeDecodeError(DecodeStatus status, const DecodedPng& decoded,
                                     uint64_t maxPixels) {
  if (status == DecodeStatus::kTooManyPixels) {
    const uint64_t pixels = static_cast<uint64_t>(decoded.source.width) * decoded.source.height;
    const std::string message =
        "The image has " + std::to_string(decoded.source.width) + " x " +
        std::to_string(decoded.source.height) + " = " + std::to_string(pixels) +
        " pixels, more than options.maxPixels (" + std::to_string(maxPixels) + ")";
    return Nan::RangeError(message.c_str());
  }
  if (status == DecodeStatus::kIntoTooSmall) {
    const RowLayout& out = decoded.output;
    const std::string message =
        "options.into holds too few bytes: the " + std::to_string(out.width) + " x " +
        std::to_string(out.height) + " rows of " + std::to_string(out.rowBytes) +
        " bytes need " + std::to_string(static_cast<uint64_t>(out.rowBytes) * out.height);
    return Nan::RangeError(message.c_str());
  }
  const char* message = "Error decoding PNG buffer.";
  switch (status) {
    case DecodeStatus::kReadStructFailed: message = "Could not create PNG read struct."; break;
    case DecodeStatus::kInfoStructFailed: message = "Could not create PNG info struct."; break;
    case DecodeStatus::kTooLarge: message = "PNG image is too large to decode."; break;
    default: break;
  }
  v8::Local<v8::Value> error = Nan::TypeError(message);
  if (!decoded.error.empty() && error->IsObject()) {
    Nan::DefineOwnProperty(error.As<v8::Object>(), Key("cause"), Latin1(decoded.error),
                           v8::DontEnum);
  }
  return error;
}

}  // namespace pixmill
