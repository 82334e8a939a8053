/*
 * Turns the outcome of a full decode into script values: the result object, its layout objects,
 * the errors and a stream decoder's bands. MakeDecodeResult describes the output rows, lets
 * PutMetadata add the file's metadata, then hands over the pixel block and lists the warnings.
 * Metadata values are shaped by the source layout's colour type, since that is how the file stores
 * them, whatever format the rows were converted to. Optional metadata that is absent is set to
 * undefined, so its property still exists. The block changes owner here, so a DecodedPng gives its
 * pixels to one result only.
 */
#include "decode_result.h"

#include <string>

#include "metadata.h"

namespace pixmill {

// The extern declaration in decode_result.h gives this array external linkage; a const at
// namespace scope would otherwise be private to this file. The decode entries use it to refuse
// input before the decoder runs.
const char kInvalidPngBuffer[] = "Invalid PNG buffer.";

namespace {

// The metadata vectors stay with the DecodedPng and are freed with it, so their bytes are copied;
// only the pixel block is handed over.
napi_value Bytes(napi_env env, const std::vector<uint8_t>& bytes) {
  return CopyBuffer(env, bytes.data(), bytes.size());
}

// A colour value laid out by colour type: { gray } or { red, green, blue },
// or { index } for a palette image.
napi_value ColourObject(napi_env env, int colorType, const png_color_16& colour) {
  napi_value result = NewObject(env);
  switch (colorType) {
    case PNG_COLOR_TYPE_GRAY:
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      PutNumber(env, result, "gray", colour.gray);
      break;
    case PNG_COLOR_TYPE_RGB:
    case PNG_COLOR_TYPE_RGB_ALPHA:
      PutNumber(env, result, "red", colour.red);
      PutNumber(env, result, "green", colour.green);
      PutNumber(env, result, "blue", colour.blue);
      break;
    // Reached for a background colour only: PutMetadata handles a palette image's transparency
    // itself, as a list of alphas.
    case PNG_COLOR_TYPE_PALETTE:
      PutNumber(env, result, "index", colour.index);
      break;
    // An unknown colour type gives an empty object, not an error.
    default:
      break;
  }
  return result;
}

// rowBytes goes through double because script numbers are doubles, exact for whole numbers up to
// 2^53.
napi_value Layout(napi_env env, const RowLayout& layout) {
  napi_value result = NewObject(env);
  PutNumber(env, result, "bitDepth", layout.bitDepth);
  PutNumber(env, result, "channels", layout.channels);
  Put(env, result, "colorType", String(env, ColorTypeName(layout.colorType)));
  PutNumber(env, result, "rowBytes", static_cast<double>(layout.rowBytes));
  return result;
}

// The codes are the rendering intents of PNG's sRGB chunk. PutMetadata filters out negative
// values, so "unknown" stands for codes of 4 and above.
const char* IntentName(int intent) {
  switch (intent) {
    case 0: return "perceptual";
    case 1: return "relative-colorimetric";
    case 2: return "saturation";
    case 3: return "absolute-colorimetric";
    default: return "unknown";
  }
}

// `source` must be the file's own layout, not the output's. A palette file decoded to rgba8 still
// reports its background as { index }, because the stored value is an index and has no red, green
// or blue to show.
void PutMetadata(napi_env env, napi_value result, const RowLayout& source, const PngMetadata& m) {
  napi_value undefined = Undefined(env);
  // These four have no presence flag, so they are written as numbers in each result, never as
  // undefined.
  PutNumber(env, result, "offsetX", m.offsetX);
  PutNumber(env, result, "offsetY", m.offsetY);
  PutNumber(env, result, "pixelsPerMeterX", m.pixelsPerMeterX);
  PutNumber(env, result, "pixelsPerMeterY", m.pixelsPerMeterY);

  if (m.hasTime) {
    napi_value time = NewObject(env);
    PutNumber(env, time, "year", m.time.year);
    PutNumber(env, time, "month", m.time.month);
    PutNumber(env, time, "day", m.time.day);
    PutNumber(env, time, "hour", m.time.hour);
    PutNumber(env, time, "minute", m.time.minute);
    PutNumber(env, time, "second", m.time.second);
    Put(env, result, "time", time);
  } else {
    Put(env, result, "time", undefined);
  }
  Put(env, result, "backgroundColor",
      m.hasBackground ? ColourObject(env, source.colorType, m.background) : undefined);
  if (m.hasPalette) {
    napi_value palette = NewArray(env, m.palette.size());
    for (size_t i = 0; i < m.palette.size(); ++i) {
      napi_value entry = NewObject(env);
      PutNumber(env, entry, "red", m.palette[i].red);
      PutNumber(env, entry, "green", m.palette[i].green);
      PutNumber(env, entry, "blue", m.palette[i].blue);
      SetAt(env, palette, static_cast<uint32_t>(i), entry);
    }
    Put(env, result, "palette", palette);
  } else {
    Put(env, result, "palette", undefined);
  }
  Put(env, result, "gamma", m.hasGamma ? Number(env, m.gamma) : undefined);

  napi_value text = NewArray(env, m.text.size());
  for (size_t i = 0; i < m.text.size(); ++i) {
    const TextEntry& t = m.text[i];
    napi_value entry = NewObject(env);
    Put(env, entry, "keyword", Latin1(env, t.keyword));
    // PNG defines the text of tEXt and zTXt chunks as Latin-1 and that of iTXt as UTF-8. Keywords
    // are Latin-1 in all three, while the translated keyword is UTF-8; mixing them up would garble
    // accented letters.
    Put(env, entry, "text", t.international() ? Utf8(env, t.text) : Latin1(env, t.text));
    // libpng numbers the kinds -1 for tEXt, 0 for zTXt, 1 for plain iTXt and 2 for compressed
    // iTXt, so 0 and 2 are the compressed ones.
    Put(env, entry, "compressed", Boolean(env, t.compression == 0 || t.compression == 2));
    Put(env, entry, "language", t.international() ? Latin1(env, t.language) : undefined);
    Put(env, entry, "translatedKeyword", t.international() ? Utf8(env, t.translatedKeyword) : undefined);
    SetAt(env, text, static_cast<uint32_t>(i), entry);
  }
  Put(env, result, "text", text);

  if (m.hasIcc) {
    napi_value icc = NewObject(env);
    Put(env, icc, "name", Latin1(env, m.iccName));
    Put(env, icc, "data", Bytes(env, m.iccProfile));
    Put(env, result, "iccProfile", icc);
  } else {
    Put(env, result, "iccProfile", undefined);
  }
  // Zero is a real intent (perceptual), so absence is marked by a negative value and the test must
  // be >= 0, not a plain truth test.
  Put(env, result, "srgbIntent", m.srgbIntent >= 0 ? String(env, IntentName(m.srgbIntent)) : undefined);
  if (m.hasChromaticities) {
    // The names pair with m.chromaticities by position: white, red, green, blue, each x before y.
    // Reordering one without the other would mislabel the values.
    static const char* const kNames[8] = {"whiteX", "whiteY", "redX",  "redY",
                                          "greenX", "greenY", "blueX", "blueY"};
    napi_value chrm = NewObject(env);
    for (int i = 0; i < 8; ++i) PutNumber(env, chrm, kNames[i], m.chromaticities[i]);
    Put(env, result, "chromaticities", chrm);
  } else {
    Put(env, result, "chromaticities", undefined);
  }
  if (m.hasSignificantBits) {
    napi_value sbit = NewObject(env);
    const png_color_8& b = m.significantBits;
    // The colour bit is also set for palette images (type 3 = palette 1 + colour 2), so they
    // report red, green and blue. The alpha bit (4) is not part of type 3, so they get no alpha
    // here; gray with alpha (type 4) gets gray and alpha.
    if (source.colorType & PNG_COLOR_MASK_COLOR) {
      PutNumber(env, sbit, "red", b.red);
      PutNumber(env, sbit, "green", b.green);
      PutNumber(env, sbit, "blue", b.blue);
    } else {
      PutNumber(env, sbit, "gray", b.gray);
    }
    if (source.colorType & PNG_COLOR_MASK_ALPHA) PutNumber(env, sbit, "alpha", b.alpha);
    Put(env, result, "significantBits", sbit);
  } else {
    Put(env, result, "significantBits", undefined);
  }
  if (m.hasTransparency) {
    napi_value trns;
    // For a palette image the chunk holds one alpha per palette entry, from entry 0 on. The list
    // may be shorter than the palette, and PNG takes the entries past its end as opaque. Gray and
    // RGB images instead name the single colour that is transparent.
    if (source.colorType == PNG_COLOR_TYPE_PALETTE) {
      trns = NewObject(env);
      napi_value alphas = NewArray(env, m.paletteAlphas.size());
      for (size_t i = 0; i < m.paletteAlphas.size(); ++i) {
        SetAt(env, alphas, static_cast<uint32_t>(i), Number(env, m.paletteAlphas[i]));
      }
      Put(env, trns, "alphas", alphas);
    } else {
      trns = ColourObject(env, source.colorType, m.transparentColor);
    }
    Put(env, result, "transparency", trns);
  } else {
    Put(env, result, "transparency", undefined);
  }
  Put(env, result, "exif", m.hasExif ? Bytes(env, m.exif) : undefined);
}

}  // namespace

// The switch has no default, so a compiler that checks enum switches can point out a format added
// without a name. The final return covers a value outside the enumeration.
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

// With `headerOnly` there are no rows, so format, data, complete and decoder are left out
// altogether; warnings, and tailError after a damaged tail, can appear either way.
napi_value MakeDecodeResult(napi_env env, DecodedPng& decoded, OutputFormat format, bool headerOnly) {
  napi_value result = NewObject(env);
  const RowLayout& out = decoded.output;
  if (!headerOnly) Put(env, result, "format", String(env, FormatName(format)));
  PutNumber(env, result, "width", out.width);
  PutNumber(env, result, "height", out.height);
  PutNumber(env, result, "bitDepth", out.bitDepth);
  PutNumber(env, result, "channels", out.channels);
  Put(env, result, "colorType", String(env, ColorTypeName(out.colorType)));
  Put(env, result, "interlaceType", String(env, InterlaceName(decoded.source.interlace)));
  PutNumber(env, result, "rowBytes", static_cast<double>(out.rowBytes));
  PutMetadata(env, result, decoded.source, decoded.metadata);
  Put(env, result, "source", Layout(env, decoded.source));
  if (!headerOnly) {
    // The Buffer owns the pixel block from here and frees it when collected;
    // rows in the caller's block get their view from the script side.
    const size_t size = decoded.size;
    const bool borrowed = decoded.borrowed;
    // ReleasePixels resets size and borrowed, so both are read before it. Read afterwards, the
    // size would be 0 and a caller's block would look owned, and the Buffer would adopt memory
    // that is not its to free.
    uint8_t* pixels = decoded.ReleasePixels();
    Put(env, result, "data", borrowed ? Undefined(env) : AdoptBuffer(env, pixels, size));
    Put(env, result, "complete", Boolean(env, decoded.complete));
    Put(env, result, "decoder", String(env, decoded.fastPath ? "fast" : "libpng"));
  }
  // PutExtras later fetches this array by its property name and appends to it, so it is made even
  // when there are no warnings.
  napi_value warnings = NewArray(env, decoded.warnings.size());
  for (size_t i = 0; i < decoded.warnings.size(); ++i) {
    SetAt(env, warnings, static_cast<uint32_t>(i), Latin1(env, decoded.warnings[i]));
  }
  Put(env, result, "warnings", warnings);
  if (!decoded.complete) Put(env, result, "tailError", Latin1(env, decoded.error));
  return result;
}

napi_value MakeLayout(napi_env env, const RowLayout& layout) { return Layout(env, layout); }

// Only builds the error: DecodeNow throws it, while DecodeWorker passes it to the callback. The
// two range errors read the sizes that the decode filled in before it stopped.
napi_value MakeDecodeError(napi_env env, DecodeStatus status, const DecodedPng& decoded, uint64_t maxPixels) {
  if (status == DecodeStatus::kTooManyPixels) {
    // Widened before multiplying, as the product may not fit 32 bits: 100000 x 50000 is
    // 5000000000.
    const uint64_t pixels = static_cast<uint64_t>(decoded.source.width) * decoded.source.height;
    const std::string message =
        "The image has " + std::to_string(decoded.source.width) + " x " +
        std::to_string(decoded.source.height) + " = " + std::to_string(pixels) +
        " pixels, more than options.maxPixels (" + std::to_string(maxPixels) + ")";
    return MakeRangeError(env, message.c_str());
  }
  // The decode sets the output layout and checks its total size before it returns this status, so
  // the product below cannot overflow. Rows of 40 bytes at height 4 need 160.
  if (status == DecodeStatus::kIntoTooSmall) {
    const RowLayout& out = decoded.output;
    const std::string message =
        "options.into holds too few bytes: the " + std::to_string(out.width) + " x " +
        std::to_string(out.height) + " rows of " + std::to_string(out.rowBytes) +
        " bytes need " + std::to_string(static_cast<uint64_t>(out.rowBytes) * out.height);
    return MakeRangeError(env, message.c_str());
  }
  // Stands for kError and for any status the switch does not list.
  const char* message = "Error decoding PNG buffer.";
  switch (status) {
    case DecodeStatus::kReadStructFailed: message = "Could not create PNG read struct."; break;
    case DecodeStatus::kInfoStructFailed: message = "Could not create PNG info struct."; break;
    case DecodeStatus::kTooLarge: message = "PNG image is too large to decode."; break;
    default: break;
  }
  napi_value error = MakeTypeError(env, message);
  // With no text from libpng the error has no `cause` property at all.
  if (!decoded.error.empty() && error != nullptr) {
    // Not enumerable, as an Error's own properties are.
    napi_property_descriptor cause = {"cause", nullptr, nullptr, nullptr, nullptr, Latin1(env, decoded.error),
                                      static_cast<napi_property_attributes>(napi_writable | napi_configurable),
                                      nullptr};
    napi_define_properties(env, error, 1, &cause);
  }
  return error;
}

// The vector is const, so its pointers still stand after the call although the Buffers own the
// blocks; the caller must not free them or pass them here again.
napi_value MakeBands(napi_env env, const std::vector<DecodedBand>& bands) {
  napi_value list = NewArray(env, bands.size());
  for (size_t i = 0; i < bands.size(); ++i) {
    napi_value band = NewObject(env);
    PutNumber(env, band, "y", bands[i].y);
    PutNumber(env, band, "height", bands[i].height);
    Put(env, band, "data", AdoptBuffer(env, bands[i].data, bands[i].size));
    SetAt(env, list, static_cast<uint32_t>(i), band);
  }
  return list;
}

}  // namespace pixmill
