#include "encoder.h"

#include <png.h>

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "../common/result_blocks.h"
#include "../common/sizes.h"

namespace pixmill {

const char kPixelsTooShort[] = "Pixel buffer is too small for the given width and height.";
const char kOutputTooLarge[] = "Encoded PNG is too large.";
const char kEncodeFailed[] = "Error encoding PNG.";
const char kInvalidIcc[] = "The ICC profile is not one libpng accepts.";
const char kRefusedGamma[] = "options.gamma is not a gamma libpng accepts (0.00016 to 6250).";
const char kRefusedChromaticities[] =
    "options.chromaticities describe no colour space libpng accepts: the white point must lie inside the "
    "triangle of the three primaries.";
const char kRefusedSrgb[] =
    "options.srgbIntent contradicts options.gamma or options.chromaticities: an sRGB image has sRGB's gamma "
    "(0.45455) and chromaticities.";

namespace {

const char kCreateWriteFailed[] = "Unable to initialize libpng for writing.";
const char kCreateInfoFailed[] = "Unable to initialize libpng info struct.";

// The quotient table of the premultiplied conversion: entry [a][c] is
// (c * 255 + a / 2) / a in its low 8 bits, and row 0 is all zero. Built once,
// before main, so worker threads only ever read it.
struct UnpremultiplyTable {
  uint8_t value[256][256];
  UnpremultiplyTable() {
    for (unsigned c = 0; c < 256; ++c) value[0][c] = 0;
    for (unsigned a = 1; a < 256; ++a) {
      for (unsigned c = 0; c < 256; ++c) {
        value[a][c] = static_cast<uint8_t>((c * 255 + a / 2) / a);
      }
    }
  }
};
const UnpremultiplyTable kUnpremultiply;

// Where libpng's output goes during one call.
struct Output {
  PngBytes bytes;
  bool tooLarge = false;
};

// Appends libpng's output. No C++ exception may cross libpng's frames, so a
// failed allocation (or a file beyond the result limit) becomes png_error.
void PngWriteCallback(png_structp png, png_bytep data, size_t length) {
  Output* out = static_cast<Output*>(png_get_io_ptr(png));
  if (length > kMaxResultBytes - out->bytes.size()) {
    out->tooLarge = true;
    png_error(png, "PNG output beyond the result limit");
  }
  if (!out->bytes.Append(data, length)) png_error(png, "Out of memory for PNG output");
}

// Returns at once; libpng then prints its message and long-jumps.
void PngErrorCallback(png_structp, png_const_charp) {}

// Long-jumps to the armed recovery point itself, so nothing is printed.
void QuietErrorCallback(png_structp png, png_const_charp) { png_longjmp(png, 1); }

void PngWarningCallback(png_structp, png_const_charp) {}

// Turns libpng's copy of one row of premultiplied B, G, R, A pixels into
// straight R, G, B, A.
void UnpremultiplyBgra(png_structp, png_row_infop rowInfo, png_bytep row) {
  const size_t rowBytes = rowInfo->rowbytes;
  for (size_t i = 0; i + 4 <= rowBytes; i += 4) {
    const uint8_t* q = kUnpremultiply.value[row[i + 3]];
    const uint8_t b = row[i];
    row[i] = q[row[i + 2]];
    row[i + 1] = q[row[i + 1]];
    row[i + 2] = q[b];
  }
}

// Everything one call makes, for its libpng session to fill in. Plain data:
// the caller frees it on every path.
struct WriteState {
  png_structp png = nullptr;
  png_infop info = nullptr;
  Output* output = nullptr;
  const uint8_t* pixels = nullptr;
  size_t stride = 0;
  png_bytepp rows = nullptr;  // from malloc, made once libpng accepted the header
};

// Arms the recovery point and makes every libpng call after the structures
// exist. Holds nothing with a destructor; returns false when libpng failed.
bool WriteImage(WriteState& s, uint32_t width, uint32_t height, int colorType,
                bool premultiplied, int32_t level) {
  if (setjmp(png_jmpbuf(s.png))) return false;
  png_set_write_fn(s.png, s.output, PngWriteCallback, nullptr);
  png_set_compression_level(s.png, level);
  png_set_IHDR(s.png, s.info, width, height, 8, colorType, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // libpng has checked the header, so height is within its limits here.
  s.rows = static_cast<png_bytepp>(std::malloc(sizeof(png_bytep) * height));
  if (s.rows == nullptr) png_error(s.png, "Out of memory for the row table");
  for (uint32_t i = 0; i < height; ++i) {
    s.rows[i] = const_cast<png_bytep>(s.pixels) + s.stride * i;
  }
  if (premultiplied) png_set_write_user_transform_fn(s.png, UnpremultiplyBgra);
  png_write_info(s.png, s.info);
  png_write_rows(s.png, s.rows, height);
  png_write_end(s.png, nullptr);
  return true;
}

// Releases the libpng structures of one call; safe when either is null.
struct WriteStructs {
  WriteState& state;
  ~WriteStructs() {
    std::free(state.rows);
    if (state.png == nullptr) return;
    if (state.info != nullptr) png_free_data(state.png, state.info, PNG_FREE_ALL, -1);
    png_destroy_write_struct(&state.png, state.info != nullptr ? &state.info : nullptr);
  }
};

// The chunks libpng writes as unknown ones, at their places; libpng copies
// them. Runs inside the caller's setjmp frame.
void SetRawChunks(WriteState& s, const EncodePlan& plan) {
  if (plan.chunks.empty()) return;
  // Unsafe-to-copy chunks are written only when asked for.
  png_set_keep_unknown_chunks(s.png, PNG_HANDLE_CHUNK_ALWAYS, nullptr, 0);
  static const png_byte kPlaces[3] = {PNG_HAVE_IHDR, PNG_HAVE_PLTE, PNG_AFTER_IDAT};
  for (const RawChunk& c : plan.chunks) {
    png_unknown_chunk chunk;
    std::memcpy(chunk.name, c.type, 5);
    chunk.data = const_cast<png_bytep>(c.data.data());
    chunk.size = c.data.size();
    chunk.location = kPlaces[c.where >= 0 && c.where <= 2 ? c.where : 0];
    png_set_unknown_chunks(s.png, s.info, &chunk, 1);
  }
}

bool HasChunksAfterImage(const EncodePlan& plan) {
  for (const RawChunk& c : plan.chunks) {
    if (c.where == 2) return true;
  }
  return false;
}

// The libpng calls that set the header and the chunks of `plan`; they run
// inside the caller's setjmp frame. While a call that libpng may refuse
// runs, *refused holds the message naming its option (libpng then fails, or
// drops the chunk, which fails here too).
void SetPlanChunks(WriteState& s, const EncodePlan& plan, std::vector<png_text>* texts,
                   const char** refused) {
  png_set_write_fn(s.png, s.output, PngWriteCallback, nullptr);
  png_set_compression_level(s.png, plan.level);
  if (plan.strategy >= 0) png_set_compression_strategy(s.png, plan.strategy);
  if (plan.filters >= 0) png_set_filter(s.png, PNG_FILTER_TYPE_BASE, plan.filters);
  png_set_IHDR(s.png, s.info, plan.width, plan.height, plan.bitDepth, plan.colorType,
               plan.interlace, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!plan.palette.empty()) {
    png_set_PLTE(s.png, s.info, plan.palette.data(), static_cast<int>(plan.palette.size()));
  }
  if (!plan.paletteAlphas.empty()) {
    png_set_tRNS(s.png, s.info, plan.paletteAlphas.data(),
                 static_cast<int>(plan.paletteAlphas.size()), nullptr);
  } else if (plan.hasKey) {
    png_color_16 key = plan.key;
    png_set_tRNS(s.png, s.info, nullptr, 0, &key);
  }
  if (plan.hasGamma) {
    *refused = kRefusedGamma;
    png_set_gAMA_fixed(s.png, s.info, plan.gamma);
    if (png_get_valid(s.png, s.info, PNG_INFO_gAMA) == 0) png_error(s.png, "gamma refused");
  }
  if (plan.hasChromaticities) {
    *refused = kRefusedChromaticities;
    const png_fixed_point* c = plan.chromaticities;
    png_set_cHRM_fixed(s.png, s.info, c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]);
    if (png_get_valid(s.png, s.info, PNG_INFO_cHRM) == 0) png_error(s.png, "chromaticities refused");
  }
  if (plan.srgbIntent >= 0) {
    *refused = kRefusedSrgb;
    png_set_sRGB(s.png, s.info, plan.srgbIntent);
    if (png_get_valid(s.png, s.info, PNG_INFO_sRGB) == 0) png_error(s.png, "sRGB refused");
  }
  *refused = nullptr;
  if (plan.hasIcc) {
    // libpng checks the profile's structure here (its length field against
    // its data, the header, the tag table, its colour space against the
    // colour type) and fails, or drops it, when it is broken. It would also
    // compare the profile with the sRGB profiles it knows and refuse the ones
    // it knows to be incorrect (Photoshop's old sRGB profile among them),
    // which its reader only warns about: the comparison is skipped, so that a
    // profile read from a file is written back as it was read, and nothing
    // is derived from it (no sRGB, gAMA or cHRM chunk the caller did not ask
    // for).
    png_set_option(s.png, PNG_SKIP_sRGB_CHECK_PROFILE, PNG_OPTION_ON);
    *refused = kInvalidIcc;
    png_set_iCCP(s.png, s.info, plan.iccName.c_str(), PNG_COMPRESSION_TYPE_BASE,
                 plan.iccProfile.data(), static_cast<png_uint_32>(plan.iccProfile.size()));
    if (png_get_valid(s.png, s.info, PNG_INFO_iCCP) == 0) png_error(s.png, "ICC profile refused");
    *refused = nullptr;
  }
  if (plan.hasSignificantBits) {
    png_color_8 sbit = plan.significantBits;
    png_set_sBIT(s.png, s.info, &sbit);
  }
  if (plan.hasBackground) {
    png_color_16 background = plan.background;
    png_set_bKGD(s.png, s.info, &background);
  }
  if (plan.hasDensity) {
    png_set_pHYs(s.png, s.info, plan.pixelsPerMeterX, plan.pixelsPerMeterY, PNG_RESOLUTION_METER);
  }
  if (plan.hasOffset) png_set_oFFs(s.png, s.info, plan.offsetX, plan.offsetY, PNG_OFFSET_PIXEL);
  if (plan.hasTime) {
    png_time time = plan.time;
    png_set_tIME(s.png, s.info, &time);
  }
  if (!texts->empty()) png_set_text(s.png, s.info, texts->data(), static_cast<int>(texts->size()));
  if (plan.hasExif) {
    png_set_eXIf_1(s.png, s.info, static_cast<png_uint_32>(plan.exif.size()),
                   const_cast<png_bytep>(plan.exif.data()));
  }
  SetRawChunks(s, plan);
}

// Every libpng call of an encode from a plan, after the structures exist.
// Holds nothing with a destructor; returns false when libpng failed.
bool WriteImagePlan(WriteState& s, const EncodePlan& plan, std::vector<png_text>* texts,
                    const char** refused) {
  if (setjmp(png_jmpbuf(s.png))) return false;
  SetPlanChunks(s, plan, texts, refused);
  s.rows = static_cast<png_bytepp>(std::malloc(sizeof(png_bytep) * plan.height));
  if (s.rows == nullptr) png_error(s.png, "Out of memory for the row table");
  for (uint32_t i = 0; i < plan.height; ++i) {
    s.rows[i] = const_cast<png_bytep>(s.pixels) + s.stride * i;
  }
  if (plan.layout == InputLayout::kBgraPremultiplied) {
    png_set_write_user_transform_fn(s.png, UnpremultiplyBgra);
  }
  png_write_info(s.png, s.info);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // After png_write_info: libpng swaps only once it knows the depth is 16.
  if (plan.layout == InputLayout::kHostOrder16) png_set_swap(s.png);
#endif
  png_write_image(s.png, s.rows);
  // With the info structure, png_write_end writes the unknown chunks placed
  // after the image data (and nothing png_write_info has written).
  png_write_end(s.png, HasChunksAfterImage(plan) ? s.info : nullptr);
  return true;
}

// Only the signature, IHDR and the chunks before the image data; with
// `write` false, nothing at all (the chunks are only set).
bool WriteHeadPlan(WriteState& s, const EncodePlan& plan, std::vector<png_text>* texts,
                   const char** refused, bool write) {
  if (setjmp(png_jmpbuf(s.png))) return false;
  SetPlanChunks(s, plan, texts, refused);
  if (write) png_write_info(s.png, s.info);
  return true;
}

}  // namespace

uint64_t InputRowBytes(const EncodePlan& plan) {
  return (static_cast<uint64_t>(plan.width) * Channels(plan.colorType) * plan.bitDepth + 7) / 8;
}

namespace {

// libpng's text table for `plan`; it points into plan's strings.
std::vector<png_text> TextTable(const EncodePlan& plan) {
  std::vector<png_text> texts(plan.text.size());
  for (size_t i = 0; i < plan.text.size(); ++i) {
    const TextChunk& t = plan.text[i];
    png_text& p = texts[i];
    p.compression = t.compression;
    p.key = const_cast<png_charp>(t.keyword.c_str());
    p.text = const_cast<png_charp>(t.text.c_str());
    p.text_length = t.compression < 1 ? t.text.size() : 0;
    p.itxt_length = t.compression >= 1 ? t.text.size() : 0;
    p.lang = t.compression >= 1 ? const_cast<png_charp>(t.language.c_str()) : nullptr;
    p.lang_key = t.compression >= 1 ? const_cast<png_charp>(t.translatedKeyword.c_str()) : nullptr;
  }
  return texts;
}

enum class Writes { kWhole, kHead, kNothing };

// One quiet libpng write session for `plan`: the whole file, the signature
// and every chunk before the image data, or nothing (the chunks only set).
PngBytes WritePlan(const EncodePlan& plan, const uint8_t* pixels, size_t stride, Writes writes) {
  std::vector<png_text> texts = TextTable(plan);
  Output output;
  WriteState state;
  WriteStructs release{state};
  state.output = &output;
  state.pixels = pixels;
  state.stride = stride;
  state.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, QuietErrorCallback,
                                      PngWarningCallback);
  if (state.png == nullptr) throw kCreateWriteFailed;
  state.info = png_create_info_struct(state.png);
  if (state.info == nullptr) throw kCreateInfoFailed;
  const char* refused = nullptr;
  const bool ok = writes == Writes::kWhole
                      ? WriteImagePlan(state, plan, &texts, &refused)
                      : WriteHeadPlan(state, plan, &texts, &refused, writes == Writes::kHead);
  if (!ok) throw refused != nullptr ? refused : output.tooLarge ? kOutputTooLarge : kEncodeFailed;
  if (writes == Writes::kWhole) output.bytes.ShrinkToFit();
  return std::move(output.bytes);
}

}  // namespace

PngBytes EncodePngPlan(const EncodePlan& plan, const uint8_t* pixels, size_t length) {
  const uint64_t stride = InputRowBytes(plan);
  uint64_t needed;
  if (!MulSize(stride, plan.height, &needed) || needed > length) throw kPixelsTooShort;
  return WritePlan(plan, pixels, static_cast<size_t>(stride), Writes::kWhole);
}

PngBytes EncodePlanHead(const EncodePlan& plan) { return WritePlan(plan, nullptr, 0, Writes::kHead); }

const char* CheckPlanChunks(const EncodePlan& plan) {
  try {
    WritePlan(plan, nullptr, 0, Writes::kNothing);
  } catch (const char* message) {
    return message;
  }
  return nullptr;
}

PngBytes::PngBytes(PngBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

PngBytes& PngBytes::operator=(PngBytes&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

PngBytes::~PngBytes() { std::free(data_); }

bool PngBytes::Append(const uint8_t* bytes, size_t length) {
  // The write callback has kept size_ + length within the result limit, so
  // neither the sum nor the doubled capacity can overflow.
  const size_t needed = size_ + length;
  if (needed > capacity_) {
    size_t capacity = capacity_ < 65536 ? 65536 : capacity_ * 2;
    if (capacity < needed) capacity = needed;
    void* grown = std::realloc(data_, capacity);
    if (grown == nullptr) return false;
    data_ = static_cast<uint8_t*>(grown);
    capacity_ = capacity;
  }
  if (length > 0) std::memcpy(data_ + size_, bytes, length);
  size_ = needed;
  return true;
}

uint8_t* PngBytes::Room(size_t length) {
  if (length > SIZE_MAX - size_) return nullptr;
  const size_t needed = size_ + length;
  if (needed > capacity_) {
    // Pages of a pooled block are mapped already; the bytes so far (the
    // head of a file) are few.
    uint8_t* block = TakeResultBlock(needed);
    if (block == nullptr) return nullptr;
    if (size_ > 0) std::memcpy(block, data_, size_);
    std::free(data_);
    data_ = block;
    capacity_ = needed;
  }
  return data_ + size_;
}

void PngBytes::ShrinkToFit() {
  if (data_ == nullptr || size_ == capacity_ || size_ == 0) return;
  void* shrunk = std::realloc(data_, size_);
  if (shrunk == nullptr) return;
  data_ = static_cast<uint8_t*>(shrunk);
  capacity_ = size_;
}

uint8_t* PngBytes::Release() {
  size_ = capacity_ = 0;
  return std::exchange(data_, nullptr);
}

uint8_t Unpremultiply(uint8_t colour, uint8_t alpha) {
  return kUnpremultiply.value[alpha][colour];
}

PngBytes EncodePng(const uint8_t* pixels, size_t length, uint32_t width,
                   uint32_t height, bool alpha, int32_t level,
                   int32_t inputFormat, bool quiet) {
  const int colorType = alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
  const uint64_t channels = alpha ? 4 : 3;
  uint64_t stride = channels * width;
  uint64_t needed;
  if (!MulSize(stride, height, &needed) || needed > length) throw kPixelsTooShort;

  Output output;
  WriteState state;
  WriteStructs release{state};
  state.output = &output;
  // Rows point into the caller's buffer; libpng copies each before filtering.
  state.pixels = pixels;
  state.stride = static_cast<size_t>(stride);
  state.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr,
                                      quiet ? QuietErrorCallback : PngErrorCallback,
                                      PngWarningCallback);
  if (state.png == nullptr) throw kCreateWriteFailed;
  state.info = png_create_info_struct(state.png);
  if (state.info == nullptr) throw kCreateInfoFailed;

  if (!WriteImage(state, width, height, colorType, alpha && inputFormat == 1, level)) {
    throw output.tooLarge ? kOutputTooLarge : kEncodeFailed;
  }
  output.bytes.ShrinkToFit();
  return std::move(output.bytes);
}

}  // namespace pixmill
