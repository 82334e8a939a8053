#include "stream_decoder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "../module/result_blocks.h"
#include "../module/sizes.h"
#include "signature.h"

namespace pixmill {

// libpng's progressive reader is given the input in slices, and a Feed call
// stops between two slices. Deflate inflates at most 1032 times, so a slice
// of a 1024th of the room left under the caller's limit (at least kMinSlice
// bytes, at most kMaxSlice) overshoots the limit by at most about 512 KiB.
constexpr size_t kMinSlice = 512;
constexpr size_t kMaxSlice = 64 * 1024;

size_t SliceFor(uint64_t readyBytes, uint64_t readyLimit) {
  const uint64_t room = readyLimit > readyBytes ? (readyLimit - readyBytes) / 1024 : 0;
  return room < kMinSlice ? kMinSlice : room > kMaxSlice ? kMaxSlice : static_cast<size_t>(room);
}

// The message a stream cut off before its end gets, as a decode of the same
// bytes reports a read past the end of its buffer.
const char kCutOff[] = "Read past the end of the PNG buffer";

// The chunk type IDAT as png_get_io_chunk_type gives it.
constexpr png_uint_32 kIdatType = 0x49444154;

struct StreamDecoder::Session {
  png_structp read = nullptr;
  png_infop info = nullptr;
  HeapBudget budget;
  DecodeRequest request;
  uint32_t bandRows = 1;
  DecodedPng result;  // without pixels
  DecodeStatus status = DecodeStatus::kOk;
  bool notPng = false;
  uint8_t signature[8] = {};
  size_t signatureBytes = 0;

  bool headerRead = false;
  bool imageDone = false;
  bool ended = false;
  bool interlaced = false;
  DecodeStatus failure = DecodeStatus::kError;  // what a long jump means, unless the tail failed
  char error[256] = {};

  uint64_t rowBytes = 0;
  uint32_t height = 0;
  uint32_t rowsDone = 0;

  // Non-interlaced: the band being filled, rows [bandFirst, bandFirst + bandHeight).
  uint8_t* band = nullptr;
  uint32_t bandFirst = 0;
  uint32_t bandHeight = 0;
  uint32_t bandFilled = 0;
  // Interlaced: the whole image, combined pass by pass.
  uint8_t* image = nullptr;
  uint64_t imageSize = 0;

  std::vector<DecodedBand> ready;
  uint64_t readyBytes = 0;
};

uint32_t AutoBandRows(uint64_t rowBytes) {
  if (rowBytes >= kAutoBandBytes) return 1;
  return static_cast<uint32_t>((kAutoBandBytes + rowBytes - 1) / rowBytes);
}

namespace {

using Session = StreamDecoder::Session;

Session* SessionOf(png_structp png) { return static_cast<Session*>(png_get_progressive_ptr(png)); }

void CollectError(png_structp png, png_const_charp message) {
  Session* s = static_cast<Session*>(png_get_error_ptr(png));
  std::snprintf(s->error, sizeof s->error, "%s", message);
  png_longjmp(png, 1);
}

void CollectWarning(png_structp png, png_const_charp message) {
  Session* s = static_cast<Session*>(png_get_error_ptr(png));
  std::vector<std::string>& warnings = s->result.warnings;
  if (warnings.size() >= DecodedPng::kMaxWarnings) return;
  try {
    warnings.emplace_back(message);
  } catch (...) {
  }
}

// Hands a finished band to the waiting list; its bytes then belong to it.
void Ready(Session& s, uint32_t y, uint32_t height, uint8_t* data, uint64_t size) {
  if (s.request.format == OutputFormat::kBgraPremultiplied) {
    PremultiplyRows(data, size / 4);
  }
  try {
    s.ready.push_back({y, height, data, static_cast<size_t>(size)});
  } catch (...) {
    GiveResultBlock(data);
    png_error(s.read, "Out of memory for the bands");
  }
  s.readyBytes += size;
}

// The header and the chunks before the image data have been read: the
// limits are checked, the transforms set and the row blocks sized, exactly
// as the full decode does between png_read_info and png_read_image.
void OnInfo(png_structp png, png_infop info) {
  Session& s = *SessionOf(png);
  // libpng calls again for an IDAT chunk it meets after the image data has
  // ended (which it reports as too many IDATs); the header was read once.
  if (s.headerRead) return;
  DecodedPng& out = s.result;
  out.source = ReadLayout(png, info);
  try {
    ReadMetadata(png, info, &out.metadata);
  } catch (...) {
    png_error(png, "Out of memory");
  }
  out.output = out.source;
  const RowLayout& source = out.source;
  if (static_cast<uint64_t>(source.width) * source.height > s.request.maxPixels) {
    s.failure = DecodeStatus::kTooManyPixels;
    png_error(png, "The image has more pixels than the limit");
  }
  out.output = OutputLayout(source, s.request.format);
  s.rowBytes = out.output.rowBytes;
  s.height = source.height;
  s.interlaced = source.interlace != PNG_INTERLACE_NONE;
  if (s.rowBytes > kMaxResultBytes) {
    s.failure = DecodeStatus::kTooLarge;
    png_error(png, "A row is larger than a result may be");
  }
  if (s.interlaced) {
    // No row of an Adam7 image is final before the last pass: the whole
    // image is held, within the result limit (and maxPixels).
    if (!MulSize(s.rowBytes, s.height, &s.imageSize) || s.imageSize > kMaxResultBytes) {
      s.failure = DecodeStatus::kTooLarge;
      png_error(png, "The interlaced image is larger than a result may be");
    }
    // Packed rows are zero-filled, so that their unused low bits carry no
    // stale memory into script.
    s.image = TakeResultBlock(s.imageSize > 0 ? s.imageSize : 1);
    if (s.image != nullptr && source.bitDepth < 8 && s.request.format == OutputFormat::kRaw) {
      std::memset(s.image, 0, s.imageSize);
    }
    if (s.image == nullptr) {
      s.failure = DecodeStatus::kTooLarge;
      png_error(png, "Out of memory for the image");
    }
  } else {
    if (s.bandRows == 0) s.bandRows = AutoBandRows(s.rowBytes);
    const uint64_t most = kMaxResultBytes / (s.rowBytes > 0 ? s.rowBytes : 1);
    if (s.bandRows > most) s.bandRows = static_cast<uint32_t>(most > 0 ? most : 1);
  }
  // libpng's row buffers, as the full decode allows them.
  const uint64_t rows = static_cast<uint64_t>(source.width) * 8 + 256;
  s.budget.limit += rows * 4;

  SetFormatTransforms(png, info, s.request.format);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != s.rowBytes) {
    png_error(png, "Converted rows differ from the expected layout");
  }
  s.headerRead = true;
}

void OnRow(png_structp png, png_bytep row, png_uint_32 rowNumber, int pass) {
  Session& s = *SessionOf(png);
  if (rowNumber >= s.height) png_error(png, "Row number past the image");
  if (s.interlaced) {
    if (row != nullptr) png_progressive_combine_row(png, s.image + rowNumber * s.rowBytes, row);
    // With interlace handling libpng calls once for every row of every pass
    // (with no row where the pass has none), and pass 6 is never skipped.
    if (pass == 6 && rowNumber + 1 == s.height) {
      uint8_t* image = s.image;
      s.image = nullptr;
      s.rowsDone = s.height;
      s.imageDone = true;
      Ready(s, 0, s.height, image, s.imageSize);
    }
    return;
  }
  if (row == nullptr || rowNumber != s.rowsDone) png_error(png, "Rows out of order");
  if (s.band == nullptr) {
    const uint32_t left = s.height - s.rowsDone;
    s.bandFirst = s.rowsDone;
    s.bandHeight = left < s.bandRows ? left : s.bandRows;
    s.bandFilled = 0;
    // Packed rows zero-filled, as above; combining keeps the bits past the
    // last pixel as they are.
    const uint64_t size = static_cast<uint64_t>(s.bandHeight) * s.rowBytes;
    s.band = TakeResultBlock(size > 0 ? size : 1);
    if (s.band != nullptr && s.result.output.bitDepth < 8) std::memset(s.band, 0, size);
    if (s.band == nullptr) {
      s.failure = DecodeStatus::kTooLarge;
      png_error(png, "Out of memory for a band");
    }
  }
  png_progressive_combine_row(png, s.band + static_cast<uint64_t>(s.bandFilled) * s.rowBytes, row);
  ++s.bandFilled;
  ++s.rowsDone;
  if (s.bandFilled == s.bandHeight) {
    uint8_t* band = s.band;
    s.band = nullptr;
    Ready(s, s.bandFirst, s.bandHeight, band, static_cast<uint64_t>(s.bandHeight) * s.rowBytes);
  }
  if (s.rowsDone == s.height) s.imageDone = true;
}

void OnEnd(png_structp png, png_infop info) {
  Session& s = *SessionOf(png);
  // IEND before the last row (the progressive reader lets a short zlib
  // stream through with warnings): the image data failed, as in a decode.
  if (!s.imageDone) png_error(png, "Not enough image data");
  try {
    ReadTrailingMetadata(png, info, &s.result.metadata);
  } catch (...) {
    png_error(png, "Out of memory");
  }
  s.ended = true;
}

// libpng's progressive reader has no eXIf handler of its own and passes the
// chunk on as unknown; this reads it as the sequential reader does: the same
// checks, the same benign errors, the value set on the info structure.
// Other ancillary chunks are dropped unread (1), as the sequential reader
// drops them; a critical one goes the default way (0), which fails.
int OnUnknownChunk(png_structp png, png_unknown_chunkp chunk) {
  if (std::memcmp(chunk->name, "eXIf", 4) != 0) return (chunk->name[0] & 0x20) != 0 ? 1 : 0;
  Session& s = *static_cast<Session*>(png_get_user_chunk_ptr(png));
  if (chunk->size < 2) {
    png_chunk_benign_error(png, "too short");
  } else if (png_get_valid(png, s.info, PNG_INFO_eXIf) != 0) {
    png_chunk_benign_error(png, "duplicate");
  } else if ((chunk->data[0] != 'M' && chunk->data[0] != 'I') || chunk->data[0] != chunk->data[1]) {
    png_chunk_benign_error(png, "incorrect byte-order specifier");
  } else {
    png_set_eXIf_1(png, s.info, static_cast<png_uint_32>(chunk->size), chunk->data);
  }
  return 1;
}

// Arms the recovery point for the set-up calls. Holds nothing with a destructor.
bool SetUp(Session& s) {
  if (setjmp(png_jmpbuf(s.read))) return false;
  png_set_keep_unknown_chunks(s.read, PNG_HANDLE_CHUNK_NEVER, kUnreportedChunks,
                              kUnreportedChunkCount);
  const uint64_t chunkLimit = s.request.maxMetadataBytes;
  png_set_chunk_malloc_max(s.read, static_cast<png_alloc_size_t>(
                                       chunkLimit < PNG_SIZE_MAX ? chunkLimit : PNG_SIZE_MAX));
  png_set_chunk_cache_max(s.read, kChunkCacheMax);
  png_set_progressive_read_fn(s.read, &s, OnInfo, OnRow, OnEnd);
  png_set_read_user_chunk_fn(s.read, &s, OnUnknownChunk);
  return true;
}

// Arms the recovery point for one png_process_data call; every libpng
// error of the read lands here. Holds nothing with a destructor.
bool Process(Session& s, const uint8_t* bytes, size_t length) {
  if (setjmp(png_jmpbuf(s.read))) return false;
  png_process_data(s.read, s.info, const_cast<png_bytep>(bytes), length);
  return true;
}

uint64_t SaturatingMul(uint64_t a, uint64_t b) {
  uint64_t product;
  return MulSize(a, b, &product) ? product : UINT64_MAX;
}

}  // namespace

StreamDecoder::StreamDecoder(const DecodeRequest& request, uint32_t bandRows) {
  s_ = new Session;
  Session& s = *s_;
  s.request = request;
  s.bandRows = bandRows;
  // Before the header: the metadata chunks, four of the largest at once,
  // zlib's inflate state and window, and libpng's structures, as the full
  // decode allows them.
  s.budget.limit = SaturatingMul(request.maxMetadataBytes, 4);
  s.budget.limit = s.budget.limit > UINT64_MAX - (4 << 20) ? UINT64_MAX : s.budget.limit + (4 << 20);
  s.read = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &s, CollectError, CollectWarning,
                                    &s.budget, BudgetMalloc, BudgetFree);
  if (s.read == nullptr) {
    s.status = DecodeStatus::kReadStructFailed;
    return;
  }
  s.info = png_create_info_struct(s.read);
  if (s.info == nullptr) {
    s.status = DecodeStatus::kInfoStructFailed;
    return;
  }
  if (!SetUp(s)) {
    s.status = DecodeStatus::kError;
    s.result.error = s.error;
  }
}

StreamDecoder::~StreamDecoder() {
  Session& s = *s_;
  GiveResultBlock(s.band);
  GiveResultBlock(s.image);
  for (DecodedBand& band : s.ready) GiveResultBlock(band.data);
  DestroyReadStructs(&s.read, &s.info);
  delete s_;
}

void StreamDecoder::Fail(DecodeStatus status) {
  Session& s = *s_;
  s.status = status;
  s.result.error = s.error;
  // The rows that were whole go out in a last, shorter band.
  if (s.band != nullptr && s.bandFilled > 0) {
    uint8_t* band = s.band;
    s.band = nullptr;
    const uint64_t size = static_cast<uint64_t>(s.bandFilled) * s.rowBytes;
    if (s.request.format == OutputFormat::kBgraPremultiplied) PremultiplyRows(band, size / 4);
    try {
      s.ready.push_back({s.bandFirst, s.bandFilled, band, static_cast<size_t>(size)});
      s.readyBytes += size;
    } catch (...) {
      GiveResultBlock(band);
    }
  }
}

size_t StreamDecoder::Feed(const uint8_t* bytes, size_t length, size_t readyLimit) {
  Session& s = *s_;
  if (s.status != DecodeStatus::kOk) return 0;
  if (s.ended) return length;
  size_t used = 0;
  if (s.signatureBytes < 8) {
    while (s.signatureBytes < 8 && used < length) s.signature[s.signatureBytes++] = bytes[used++];
    if (s.signatureBytes < 8) return used;
    if (!HasPngSignature(s.signature, 8)) {
      s.notPng = true;
      std::snprintf(s.error, sizeof s.error, "%s", "Not a PNG file");
      Fail(DecodeStatus::kError);
      return used;
    }
    if (!Process(s, s.signature, 8)) {
      Fail(s.failure);
      return used;
    }
  }
  while (used < length && !s.ended && s.readyBytes < readyLimit) {
    const size_t slice = SliceFor(s.readyBytes, readyLimit);
    const size_t n = length - used < slice ? length - used : slice;
    const bool ok = Process(s, bytes + used, n);
    used += n;
    if (ok) continue;
    // The image data ends with its last IDAT chunk (its CRC included), as
    // in a full decode; only a fault after it leaves the rows standing.
    if (s.imageDone && png_get_io_chunk_type(s.read) != kIdatType) {
      // A fault in the chunks after the image data: the rows are whole and
      // the metadata is what stood before the fault, as in a full decode.
      s.result.complete = false;
      s.result.error = s.error;
      try {
        ReadTrailingMetadata(s.read, s.info, &s.result.metadata);
      } catch (...) {
      }
      s.ended = true;
      return length;
    }
    Fail(s.failure);
    break;
  }
  if (s.ended) return length;
  return used;
}

void StreamDecoder::Finish() {
  Session& s = *s_;
  if (s.status != DecodeStatus::kOk || s.ended) return;
  if (s.signatureBytes < 8) {
    s.notPng = true;
    std::snprintf(s.error, sizeof s.error, "%s", "Not a PNG file");
    Fail(DecodeStatus::kError);
    return;
  }
  std::snprintf(s.error, sizeof s.error, "%s", kCutOff);
  if (!s.imageDone) {
    Fail(DecodeStatus::kError);
    return;
  }
  s.result.complete = false;
  s.result.error = kCutOff;
  try {
    ReadTrailingMetadata(s.read, s.info, &s.result.metadata);
  } catch (...) {
  }
  s.ended = true;
}

DecodeStatus StreamDecoder::status() const { return (*s_).status; }
bool StreamDecoder::notPng() const { return (*s_).notPng; }
bool StreamDecoder::headerRead() const { return s_->headerRead; }
bool StreamDecoder::imageDone() const { return s_->imageDone; }
bool StreamDecoder::ended() const { return s_->ended; }
uint32_t StreamDecoder::rowsDone() const { return s_->rowsDone; }
DecodedPng& StreamDecoder::result() { return (*s_).result; }

std::vector<DecodedBand> StreamDecoder::TakeBands() {
  std::vector<DecodedBand> taken;
  taken.swap(s_->ready);
  s_->readyBytes = 0;
  return taken;
}

uint64_t StreamDecoder::MemoryInUse() const {
  const Session& s = *s_;
  uint64_t bytes = s.budget.used + s.readyBytes;
  if (s.band != nullptr) bytes += static_cast<uint64_t>(s.bandHeight) * s.rowBytes;
  if (s.image != nullptr) bytes += s.imageSize;
  return bytes;
}

}  // namespace pixmill
