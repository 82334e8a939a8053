// The incremental decoder's read, which runs on a fiber (../common/fiber.h):
// the full decode's libpng read with its stages, its
// message handlers and its read source over the pieces as they arrive (the
// chunk framing, the chunks hidden from libpng, the wait for input). The
// class's side, the pieces fed and the outcome settled, is stream_decoder.cc's.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "../common/result_blocks.h"
#include "../common/sizes.h"
#include "stream_session.h"

namespace pixmill {
namespace {

using Session = StreamDecoder::Session;

uint32_t Be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

uint64_t SaturatingMul(uint64_t a, uint64_t b) {
  uint64_t product;
  return MulSize(a, b, &product) ? product : UINT64_MAX;
}

}  // namespace

uint32_t AutoBandRows(uint64_t rowBytes) {
  if (rowBytes >= kAutoBandBytes) return 1;
  return static_cast<uint32_t>((kAutoBandBytes + rowBytes - 1) / rowBytes);
}

namespace {

// ---------------------------------------------------------------- libpng's callbacks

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

// Waits (on the fiber) until the Feed running has bytes left; false once the
// input has ended. Unwinds the read when the decoder is being freed.
bool HaveInput(Session& s) {
  while (s.inputUsed == s.inputLength) {
    if (s.inputEnded) return false;
    s.yieldedForBands = false;
    s.fiber.Suspend();
    if (s.abandon) png_error(s.read, "The decoder was freed");
  }
  return true;
}

// Takes up to `count` bytes of the input into `out` (or drops them, with
// `out` null); returns how many.
size_t TakeInput(Session& s, uint8_t* out, size_t count) {
  const size_t left = s.inputLength - s.inputUsed;
  const size_t n = count < left ? count : left;
  if (out != nullptr) std::memcpy(out, s.input + s.inputUsed, n);
  s.inputUsed += n;
  s.received += n;
  return n;
}

// The chunks a decode hides from libpng: a tEXt, iTXt or eXIf longer than
// the metadata limit is skipped with this warning.
bool Hidden(const Session& s, const uint8_t* header) {
  const uint64_t limit = s.request.maxMetadataBytes;
  if (limit == 0 || Be32(header) <= limit) return false;
  return std::memcmp(header + 4, "tEXt", 4) == 0 || std::memcmp(header + 4, "iTXt", 4) == 0 ||
         std::memcmp(header + 4, "eXIf", 4) == 0;
}

// At a chunk boundary: takes the next chunk's header from the input, starts
// the chunk, and passes over hidden chunks, as a decode's reader does when
// libpng's next read starts there.
void StartChunk(Session& s) {
  for (;;) {
    while (s.headerHave < 8) {
      if (!HaveInput(s)) png_error(s.read, kCutOff);
      s.headerHave += TakeInput(s, s.header + s.headerHave, 8 - s.headerHave);
    }
    const uint32_t length = Be32(s.header);
    if (length > PNG_UINT_31_MAX) {
      // No file a decode is given (under 2 GiB) holds such a chunk whole:
      // with 12 of its bytes there, a decode is cut where it starts; with
      // fewer, libpng reads its header and refuses the length.
      size_t more = 0;
      while (more < 4 && HaveInput(s)) more += TakeInput(s, nullptr, 4 - more);
      if (more == 4) png_error(s.read, kCutOff);
    }
    s.warningsAtChunk = s.result.warnings.size();
    s.tailAtChunk = s.inTail;
    s.chunkStart = s.pos;
    s.chunkEnd = s.pos + 12 + uint64_t(length);
    s.headerGiven = 0;
    if (!Hidden(s, s.header)) return;
    // A decode hides such a chunk only when 12 of its bytes are there; with
    // fewer, libpng reads what there is of it. So it is hidden once 12 have
    // arrived, and shown to libpng if the input ends before.
    while (s.headerHave < 12 && HaveInput(s)) {
      s.headerHave += TakeInput(s, s.header + s.headerHave, 12 - s.headerHave);
    }
    if (s.headerHave < 12) return;
    char type[5] = {};
    std::memcpy(type, s.header + 4, 4);
    char message[128];
    std::snprintf(message, sizeof message,
                  "%s: chunk of %u bytes is longer than maxMetadataBytes (%llu); skipped", type,
                  static_cast<unsigned>(length), static_cast<unsigned long long>(s.request.maxMetadataBytes));
    png_warning(s.read, message);
    s.pos += 12;
    s.headerHave = 0;
    while (s.pos < s.chunkEnd) {
      if (!HaveInput(s)) png_error(s.read, kCutOff);
      const uint64_t left = s.chunkEnd - s.pos;
      s.pos += TakeInput(s, nullptr, left < SIZE_MAX ? static_cast<size_t>(left) : SIZE_MAX);
    }
  }
}

// libpng's read source: the stream's bytes in order, the fiber waiting for
// those that have not arrived.
void ReadStream(png_structp png, png_bytep out, size_t count) {
  Session& s = *static_cast<Session*>(png_get_io_ptr(png));
  while (count > 0) {
    if (s.pos == s.chunkEnd && s.headerGiven == 0) StartChunk(s);
    size_t n;
    if (s.headerGiven < s.headerHave) {
      n = s.headerHave - s.headerGiven;
      if (n > count) n = count;
      std::memcpy(out, s.header + s.headerGiven, n);
      s.headerGiven += n;
      if (s.headerGiven == s.headerHave) s.headerHave = s.headerGiven = 0;
    } else {
      if (!HaveInput(s)) png_error(png, kCutOff);
      const uint64_t left = s.chunkEnd - s.pos;
      n = TakeInput(s, out, count < left ? count : static_cast<size_t>(left));
    }
    s.pos += n;
    out += n;
    count -= n;
  }
}

// ---------------------------------------------------------------- the read, on the fiber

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

// Each stage arms its own recovery point and holds nothing with a
// destructor; what they make is reachable from the session. They are the
// full decode's stages, with the rows read one at a time.
bool ReadHead(Session& s) {
  if (setjmp(png_jmpbuf(s.read))) return false;
  png_set_keep_unknown_chunks(s.read, PNG_HANDLE_CHUNK_NEVER, kUnreportedChunks,
                              kUnreportedChunkCount);
  png_set_read_fn(s.read, &s, ReadStream);
  png_set_sig_bytes(s.read, 8);
  const uint64_t chunkLimit = s.request.maxMetadataBytes;
  png_set_chunk_malloc_max(s.read, static_cast<png_alloc_size_t>(
                                       chunkLimit < PNG_SIZE_MAX ? chunkLimit : PNG_SIZE_MAX));
  png_set_chunk_cache_max(s.read, kChunkCacheMax);
  png_read_info(s.read, s.info);
  return true;
}

// One row into the band being filled (allocated here), or into the whole
// image of an interlaced file.
void ReadRow(Session& s, uint32_t y) {
  if (s.interlaced) {
    png_read_row(s.read, s.image + static_cast<uint64_t>(y) * s.rowBytes, nullptr);
    return;
  }
  if (s.band == nullptr) {
    const uint32_t left = s.height - s.rowsDone;
    s.bandFirst = s.rowsDone;
    s.bandHeight = left < s.bandRows ? left : s.bandRows;
    s.bandFilled = 0;
    // Packed rows zero-filled, so that their unused low bits carry no stale
    // memory into script.
    const uint64_t size = static_cast<uint64_t>(s.bandHeight) * s.rowBytes;
    s.band = TakeResultBlock(size > 0 ? size : 1);
    if (s.band == nullptr) png_error(s.read, "Out of memory for a band");
    if (s.result.output.bitDepth < 8) std::memset(s.band, 0, size);
  }
  png_read_row(s.read, s.band + static_cast<uint64_t>(s.bandFilled) * s.rowBytes, nullptr);
  ++s.bandFilled;
  ++s.rowsDone;
  if (s.bandFilled == s.bandHeight) {
    uint8_t* band = s.band;
    s.band = nullptr;
    Ready(s, s.bandFirst, s.bandHeight, band, static_cast<uint64_t>(s.bandHeight) * s.rowBytes);
  }
  if (s.rowsDone == s.height) s.imageDone = true;
}

bool ReadRows(Session& s) {
  if (setjmp(png_jmpbuf(s.read))) return false;
  SetFormatTransforms(s.read, s.info, s.request.format);
  const int passes = png_set_interlace_handling(s.read);
  png_read_update_info(s.read, s.info);
  if (png_get_rowbytes(s.read, s.info) != s.rowBytes) {
    png_error(s.read, "Converted rows differ from the expected layout");
  }
  for (int pass = 0; pass < passes; ++pass) {
    for (uint32_t y = 0; y < s.height; ++y) {
      ReadRow(s, y);
      if (s.readyBytes >= s.readyLimit) {
        s.yieldedForBands = true;
        s.fiber.Suspend();
        if (s.abandon) return false;
      }
    }
  }
  if (s.interlaced) {
    uint8_t* image = s.image;
    s.image = nullptr;
    s.rowsDone = s.height;
    s.imageDone = true;
    Ready(s, 0, s.height, image, s.imageSize);
  }
  return true;
}

bool ReadTail(Session& s) {
  if (setjmp(png_jmpbuf(s.read))) return false;
  png_read_end(s.read, s.info);
  return true;
}

// The header has been read: the limits are checked and the row blocks
// sized, as the full decode does between png_read_info and the rows.
DecodeStatus Prepare(Session& s) {
  DecodedPng& out = s.result;
  out.source = ReadLayout(s.read, s.info);
  try {
    ReadMetadata(s.read, s.info, &out.metadata);
  } catch (...) {
    return DecodeStatus::kTooLarge;
  }
  out.output = out.source;
  const RowLayout& source = out.source;
  if (static_cast<uint64_t>(source.width) * source.height > s.request.maxPixels) {
    return DecodeStatus::kTooManyPixels;
  }
  out.output = OutputLayout(source, s.request.format);
  s.rowBytes = out.output.rowBytes;
  s.height = source.height;
  s.interlaced = source.interlace != PNG_INTERLACE_NONE;
  if (s.rowBytes > kMaxResultBytes) return DecodeStatus::kTooLarge;
  if (s.interlaced) {
    // No row of an Adam7 image is final before the last pass: the whole
    // image is held, within the result limit (and maxPixels).
    if (!MulSize(s.rowBytes, s.height, &s.imageSize) || s.imageSize > kMaxResultBytes) {
      return DecodeStatus::kTooLarge;
    }
    s.image = TakeResultBlock(s.imageSize > 0 ? s.imageSize : 1);
    if (s.image == nullptr) return DecodeStatus::kTooLarge;
    if (out.output.bitDepth < 8) std::memset(s.image, 0, s.imageSize);
  } else {
    if (s.bandRows == 0) s.bandRows = AutoBandRows(s.rowBytes);
    const uint64_t most = kMaxResultBytes / (s.rowBytes > 0 ? s.rowBytes : 1);
    if (s.bandRows > most) s.bandRows = static_cast<uint32_t>(most > 0 ? most : 1);
  }
  // libpng's row buffers, as the full decode allows them.
  const uint64_t rows = static_cast<uint64_t>(source.width) * 8 + 256;
  s.budget.limit += rows * 4;
  s.headerRead = true;
  return DecodeStatus::kOk;
}

DecodeStatus Run(Session& s) {
  if (!ReadHead(s)) return DecodeStatus::kError;
  const DecodeStatus prepared = Prepare(s);
  if (prepared != DecodeStatus::kOk) return prepared;
  if (!ReadRows(s)) return DecodeStatus::kError;
  s.inTail = true;
  if (!ReadTail(s)) {
    s.result.complete = false;
    s.result.error = s.error;
  }
  try {
    ReadTrailingMetadata(s.read, s.info, &s.result.metadata);
  } catch (...) {
  }
  return DecodeStatus::kOk;
}

// The fiber's function: the read, from the first Feed or Finish that
// resumes it to its end.
void OnFiber(void* data) {
  Session& s = *static_cast<Session*>(data);
  s.fiberStatus = s.abandon ? DecodeStatus::kError : Run(s);
}

// Arms the recovery point for the set-up calls. Holds nothing with a destructor.
bool SetUp(Session& s) {
  if (setjmp(png_jmpbuf(s.read))) return false;
  png_set_keep_unknown_chunks(s.read, PNG_HANDLE_CHUNK_NEVER, kUnreportedChunks,
                              kUnreportedChunkCount);
  return true;
}

}  // namespace

void OpenRead(Session& s) {
  // Before the header: the metadata chunks, four of the largest at once,
  // zlib's inflate state and window, and libpng's structures, as the full
  // decode allows them.
  s.budget.limit = SaturatingMul(s.request.maxMetadataBytes, 4);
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
    return;
  }
  if (!s.fiber.Prepare(OnFiber, &s)) {
    s.status = DecodeStatus::kTooLarge;
    std::snprintf(s.error, sizeof s.error, "%s", "Out of memory for the decoder");
    s.result.error = s.error;
    return;
  }
}

void CloseRead(Session& s) {
  if (s.fiber.Started() && !s.fiber.Finished()) {
    s.abandon = true;
    s.fiber.Resume();
  }
  DestroyReadStructs(&s.read, &s.info);
}

}  // namespace pixmill
