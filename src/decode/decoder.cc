#include "decoder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "../common/result_blocks.h"
#include "../common/sizes.h"
#include "fast/fast_decode.h"

#include <libdeflate.h>

namespace pixmill {
namespace {

// A chunk that libpng is not shown: a tEXt, iTXt or eXIf longer than the
// caller's metadata limit, which libpng would only warn of and keep.
struct SkippedChunk {
  size_t start;  // offset of its length field in the caller's buffer
  uint32_t length;  // its declared data length
  char type[5];
};

// The chunks to hide from libpng, in file order, and the next one to look for.
struct ChunkSkips {
  const std::vector<SkippedChunk>* chunks = nullptr;
  uint64_t limit = 0;  // the caller's chunk limit, for the warning
  size_t next = 0;

  // Called with the offset (in the caller's buffer) of libpng's next read:
  // when a hidden chunk starts there, warns of it through libpng's warning
  // handler and moves the offset past it.
  void Pass(png_structp png, size_t* offset) {
    if (chunks == nullptr) return;
    while (next < chunks->size() && (*chunks)[next].start < *offset) ++next;
    while (next < chunks->size() && (*chunks)[next].start == *offset) {
      const SkippedChunk& chunk = (*chunks)[next];
      char message[128];
      std::snprintf(message, sizeof message,
                    "%s: chunk of %u bytes is longer than maxMetadataBytes (%llu); skipped", chunk.type,
                    static_cast<unsigned>(chunk.length), static_cast<unsigned long long>(limit));
      png_warning(png, message);
      *offset = chunk.start + 12 + size_t(chunk.length);
      ++next;
    }
  }
};

// libpng's read source over the caller's buffer for the length of one decode.
struct MemoryReader {
  const uint8_t* bytes;
  size_t length;
  size_t offset;  // next byte to hand out; offset <= length always holds
  ChunkSkips skips;
};

void ReadFromMemory(png_structp png, png_bytep out, size_t count) {
  MemoryReader* reader = static_cast<MemoryReader*>(png_get_io_ptr(png));
  reader->skips.Pass(png, &reader->offset);
  if (count > reader->length - reader->offset) {
    png_error(png, "Read past the end of the PNG buffer");
  }
  std::memcpy(out, reader->bytes + reader->offset, count);
  reader->offset += count;
}

// Chunks that no image property reports. libpng would allocate a chunk's
// declared length for several of these before finding the data missing, so a
// tiny file could make it take a gigabyte; they are skipped unread instead.
const png_byte kSkippedChunks[] =
    "tEXt\0zTXt\0iTXt\0sPLT\0sCAL\0pCAL\0eXIf\0hIST\0sBIT\0sTER";
constexpr int kSkippedChunkCount = 10;

// Arms libpng's recovery point and runs every libpng call of the read. Owns
// nothing with a destructor: what it allocates is reachable from `state`, and
// the caller frees it whatever this returns.
DecodeStatus ReadImage(PngReadState& state, MemoryReader* reader) {
  if (setjmp(png_jmpbuf(state.read))) return DecodeStatus::kError;

  png_set_keep_unknown_chunks(state.read, PNG_HANDLE_CHUNK_NEVER,
                              kSkippedChunks, kSkippedChunkCount);
  png_set_read_fn(state.read, reader, ReadFromMemory);
  png_set_sig_bytes(state.read, 8);
  png_read_info(state.read, state.info);

  png_uint_32 height = png_get_image_height(state.read, state.info);
  size_t rowBytes = png_get_rowbytes(state.read, state.info);
  uint64_t size;
  if (!MulSize(height, rowBytes, &size) || size > kMaxResultBytes) {
    return DecodeStatus::kTooLarge;
  }
  // Zero-filled, so that the unused low bits at the end of packed rows, which
  // libpng never writes, carry no stale heap memory into script.
  state.rows = static_cast<png_bytep*>(std::calloc(height, sizeof(png_bytep)));
  state.pixels = static_cast<uint8_t*>(std::calloc(size, 1));
  if (state.rows == nullptr || state.pixels == nullptr) {
    return DecodeStatus::kTooLarge;
  }
  state.size = size;
  for (png_uint_32 r = 0; r < height; ++r) {
    state.rows[r] = state.pixels + static_cast<size_t>(r) * rowBytes;
  }
  png_read_image(state.read, state.rows);
  return DecodeStatus::kOk;
}

// ---------------------------------------------------------------------------
// The full decode.

}  // namespace

// Chunks no result reports; skipped unread, as above.
const png_byte kUnreportedChunks[] = "sPLT\0sCAL\0pCAL\0hIST\0sTER";
const int kUnreportedChunkCount = 5;

namespace {

// Each block carries its size in front, so that the free can count it.
constexpr size_t kBlockHeader = 16;

}  // namespace

png_voidp BudgetMalloc(png_structp png, png_alloc_size_t size) {
  HeapBudget* budget = static_cast<HeapBudget*>(png_get_mem_ptr(png));
  if (size > budget->limit || budget->used > budget->limit - size ||
      size > SIZE_MAX - kBlockHeader) {
    return nullptr;
  }
  void* block = std::malloc(size + kBlockHeader);
  if (block == nullptr) return nullptr;
  *static_cast<uint64_t*>(block) = size;
  budget->used += size;
  return static_cast<uint8_t*>(block) + kBlockHeader;
}

void BudgetFree(png_structp png, png_voidp pointer) {
  if (pointer == nullptr) return;
  uint8_t* block = static_cast<uint8_t*>(pointer) - kBlockHeader;
  HeapBudget* budget = static_cast<HeapBudget*>(png_get_mem_ptr(png));
  budget->used -= *reinterpret_cast<uint64_t*>(block);
  std::free(block);
}

namespace {

uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t SaturatingMul(uint64_t a, uint64_t b) {
  uint64_t product;
  return MulSize(a, b, &product) ? product : UINT64_MAX;
}

// Everything one full decode makes. Plain data: libpng's callbacks reach it
// through their pointers, and FullSessionOwner frees it on every path.
struct FullSession {
  png_structp read = nullptr;
  png_infop info = nullptr;
  MemoryReader reader{nullptr, 0, 0, {}};
  HeapBudget budget;
  DecodedPng* out = nullptr;
  png_bytep* rows = nullptr;  // from malloc
  char error[256] = {};
};

struct FullSessionOwner {
  FullSession& session;
  ~FullSessionOwner() {
    std::free(session.rows);
    DestroyReadStructs(&session.read, &session.info);
  }
};

// libpng's error handler: keeps the message and jumps to the armed setjmp.
void CollectError(png_structp png, png_const_charp message) {
  FullSession* session = static_cast<FullSession*>(png_get_error_ptr(png));
  std::snprintf(session->error, sizeof session->error, "%s", message);
  png_longjmp(png, 1);
}

// libpng's warning handler: keeps the first kMaxWarnings messages. No
// exception may leave it, so a failed allocation drops the message.
void CollectWarning(png_structp png, png_const_charp message) {
  FullSession* session = static_cast<FullSession*>(png_get_error_ptr(png));
  std::vector<std::string>& warnings = session->out->warnings;
  if (warnings.size() >= DecodedPng::kMaxWarnings) return;
  try {
    warnings.emplace_back(message);
  } catch (...) {
  }
}

uint32_t Be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// The end of the usable input: the start of the first chunk that declares
// more bytes than the buffer holds after it. libpng is given only what comes
// before, so such a chunk fails as a cut-off file would, without libpng
// first allocating its declared length. Also lists, in `skips`, the tEXt,
// iTXt and eXIf chunks before that end that are longer than `chunkLimit`
// (0: no limit, as for libpng).
size_t ScanChunks(const uint8_t* bytes, size_t length, uint64_t chunkLimit,
                  std::vector<SkippedChunk>* skips) {
  size_t offset = 8;
  while (length >= offset && length - offset >= 12) {
    const uint8_t* head = bytes + offset;
    const uint64_t declared = Be32(head);
    if (declared > length - offset - 12) return offset;
    const bool end = std::memcmp(head + 4, "IEND", 4) == 0;
    if (chunkLimit > 0 && declared > chunkLimit &&
        (std::memcmp(head + 4, "tEXt", 4) == 0 || std::memcmp(head + 4, "iTXt", 4) == 0 ||
         std::memcmp(head + 4, "eXIf", 4) == 0)) {
      SkippedChunk skip = {offset, static_cast<uint32_t>(declared), {}};
      std::memcpy(skip.type, head + 4, 4);
      skips->push_back(skip);
    }
    offset += 12 + static_cast<size_t>(declared);
    if (end) break;
  }
  return length;
}

// The offset of the first chunk after the run of IDAT chunks that starts at
// `first`, found from the chunk headers alone (no CRC is checked, nothing is
// inflated); the run ends early at a chunk that runs past `length`.
size_t IdatRunEnd(const uint8_t* bytes, size_t length, size_t first) {
  size_t offset = first;
  while (offset <= length && length - offset >= 12 && std::memcmp(bytes + offset + 4, "IDAT", 4) == 0) {
    const uint32_t declared = Be32(bytes + offset);
    if (declared > length - offset - 12) break;
    offset += 12 + size_t(declared);
  }
  return offset;
}

// libpng's chunk-length check for the IDAT chunks of the run after the first
// (png_read_info has checked that one): each longer than the larger of the
// caller's chunk limit and the most that the image's rows could deflate to
// is "chunk data is too large", a warning. The same arithmetic as libpng's.
void IdatLengthWarnings(const uint8_t* bytes, size_t firstIdat, size_t idatEnd, const RowLayout& source,
                        uint64_t chunkLimit, std::vector<std::string>* warnings) {
  uint64_t limit = PNG_UINT_31_MAX;
  if (chunkLimit > 0 && chunkLimit < limit) limit = chunkLimit;
  const uint64_t rowFactor = uint64_t(source.width) * source.channels * (source.bitDepth > 8 ? 2 : 1) + 1 +
                             (source.interlace != 0 ? 6 : 0);
  uint64_t idatLimit = source.height > PNG_UINT_32_MAX / rowFactor ? PNG_UINT_31_MAX : source.height * rowFactor;
  const uint64_t factor = rowFactor > 32566 ? 32566 : rowFactor;
  idatLimit += 6 + 5 * (idatLimit / factor + 1);
  if (idatLimit > PNG_UINT_31_MAX) idatLimit = PNG_UINT_31_MAX;
  if (limit < idatLimit) limit = idatLimit;
  size_t offset = firstIdat + 12 + size_t(Be32(bytes + firstIdat));
  while (offset < idatEnd) {
    const uint32_t declared = Be32(bytes + offset);
    if (declared > limit && warnings->size() < DecodedPng::kMaxWarnings) {
      warnings->emplace_back("IDAT: chunk data is too large");
    }
    offset += 12 + size_t(declared);
  }
}

// An upper bound on what libpng allocates while it reads the chunks from
// `start` to the end of the file: each chunk's read buffer, and for the text
// and eXIf chunks the copies kept (a compressed one inflated to at most the
// chunk limit or deflate's largest expansion), the text table and zlib's
// state and window.
uint64_t TailAllocationBound(const uint8_t* bytes, size_t length, size_t start, uint64_t chunkLimit) {
  uint64_t bound = 2 * (kChunkCacheMax + 8) * sizeof(png_text) + (192 << 10);
  size_t offset = start;
  while (length >= offset && length - offset >= 12) {
    const uint8_t* head = bytes + offset;
    const uint64_t declared = Be32(head);
    if (declared > length - offset - 12) break;
    offset += 12 + static_cast<size_t>(declared);
    const bool text = std::memcmp(head + 4, "tEXt", 4) == 0 || std::memcmp(head + 4, "iTXt", 4) == 0 ||
                      std::memcmp(head + 4, "eXIf", 4) == 0;
    // ScanChunks hides these from libpng.
    if (text && chunkLimit > 0 && declared > chunkLimit) continue;
    bound += declared + 256;
    if (std::memcmp(head + 4, "zTXt", 4) == 0 || std::memcmp(head + 4, "iTXt", 4) == 0) {
      uint64_t inflated = declared * 1032 + 1024;
      if (chunkLimit > 0 && inflated > chunkLimit) inflated = chunkLimit;
      bound += 2 * (inflated + declared) + 64;
    } else if (std::memcmp(head + 4, "tEXt", 4) == 0 || std::memcmp(head + 4, "eXIf", 4) == 0) {
      bound += declared + 64;
    }
    if (std::memcmp(head + 4, "IEND", 4) == 0) break;
  }
  return bound;
}

// Each of the three stages arms its own recovery point and holds nothing
// with a destructor; what they make is reachable from the session.
bool ReadHead(FullSession& s, uint64_t chunkLimit, void* source, png_rw_ptr readFn,
              png_uint_32 cacheMax) {
  if (setjmp(png_jmpbuf(s.read))) return false;
  png_set_keep_unknown_chunks(s.read, PNG_HANDLE_CHUNK_NEVER, kUnreportedChunks,
                              kUnreportedChunkCount);
  png_set_read_fn(s.read, source, readFn);
  png_set_sig_bytes(s.read, 8);
  png_set_chunk_malloc_max(s.read, static_cast<png_alloc_size_t>(
                                       chunkLimit < PNG_SIZE_MAX ? chunkLimit : PNG_SIZE_MAX));
  png_set_chunk_cache_max(s.read, cacheMax);
  png_read_info(s.read, s.info);
  return true;
}

bool ReadRows(FullSession& s, OutputFormat format, uint64_t rowBytes) {
  if (setjmp(png_jmpbuf(s.read))) return false;
  SetFormatTransforms(s.read, s.info, format);
  png_set_interlace_handling(s.read);
  png_read_update_info(s.read, s.info);
  if (png_get_rowbytes(s.read, s.info) != rowBytes) {
    png_error(s.read, "Converted rows differ from the expected layout");
  }
  png_read_image(s.read, s.rows);
  return true;
}

bool ReadTail(FullSession& s) {
  if (setjmp(png_jmpbuf(s.read))) return false;
  png_read_end(s.read, s.info);
  return true;
}

// libpng's read source over two spans in turn, for the tail session below:
// a prefix made for it, then the caller's buffer from `resume` on.
struct SpanReader {
  const uint8_t* span[2];
  size_t length[2];
  size_t index;   // the span being read
  size_t offset;  // within it; offset <= length[index] always holds
  size_t resume;  // the offset of the second span in the caller's buffer
  ChunkSkips skips;
};

void ReadFromSpans(png_structp png, png_bytep out, size_t count) {
  SpanReader* reader = static_cast<SpanReader*>(png_get_io_ptr(png));
  if (reader->index == 1) {
    size_t at = reader->resume + reader->offset;
    reader->skips.Pass(png, &at);
    reader->offset = at - reader->resume;
  }
  while (count > 0) {
    if (reader->index >= 2) png_error(png, "Read past the end of the PNG buffer");
    const size_t left = reader->length[reader->index] - reader->offset;
    const size_t n = count < left ? count : left;
    if (n > 0) std::memcpy(out, reader->span[reader->index] + reader->offset, n);
    out += n;
    count -= n;
    reader->offset += n;
    if (reader->offset == reader->length[reader->index]) {
      ++reader->index;
      reader->offset = 0;
    }
  }
}

// What one libpng pass would still allow when it reaches the chunks after
// the image data: the chunk cache left (libpng counts every text chunk it
// met, kept or not) and the memory left of the decode's budget.
struct TailAllowance {
  png_uint_32 cacheLeft;
  uint64_t budgetLeft;
};

// The tail session's last stage: the before-image-data tIME and eXIf set
// again (so that a second one after the image data is refused as libpng's
// single pass refuses it), then png_read_end with the memory the single
// pass would have left on top of what this session has taken for itself.
bool ReadTailMirrored(FullSession& s, const PngMetadata& before, uint64_t budgetLeft) {
  if (setjmp(png_jmpbuf(s.read))) return false;
  if (before.hasTime) png_set_tIME(s.read, s.info, &before.time);
  if (before.hasExif) {
    png_set_eXIf_1(s.read, s.info, static_cast<png_uint_32>(before.exif.size()),
                   const_cast<png_bytep>(before.exif.data()));
  }
  // libpng claims its inflate stream when it starts reading rows; the empty
  // stream then ends at once and png_read_end goes on to the chunks after it.
  png_start_read_image(s.read);
  s.budget.limit = SaturatingAdd(s.budget.used, budgetLeft);
  png_read_end(s.read, s.info);
  return true;
}

void PutBe32(std::vector<uint8_t>& out, uint32_t v) {
  const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  out.insert(out.end(), b, b + 4);
}

// After the image data has been read (by the fast path) or stepped over
// (by readInfo), libpng reads what follows it in a second session: over the
// signature, IHDR and PLTE of the file, an IDAT holding an empty zlib
// stream, and then the file from the first chunk after the image data, with
// the allowances of the first session carried over. Only what png_read_end
// reports is kept: the chunks' values, their warnings, and a fault
// (complete false).
void ReadTailAfterImageData(const uint8_t* bytes, size_t usable, size_t firstIdat, size_t idatEnd,
                            const DecodeRequest& request, const TailAllowance& allowance,
                            const std::vector<SkippedChunk>* skips, DecodedPng* out) {
  const uint64_t width = out->source.width;
  // The signature, then the file's IHDR and PLTE: libpng has accepted the
  // chunks before the image data, so the first of each is the one it used.
  std::vector<uint8_t> prefix(bytes, bytes + 8);
  bool haveHeader = false, havePalette = false;
  for (size_t at = 8; at + 12 <= firstIdat;) {
    const uint32_t n = Be32(bytes + at);
    if (n > firstIdat - at - 12) break;
    const bool header = !haveHeader && std::memcmp(bytes + at + 4, "IHDR", 4) == 0;
    const bool palette = haveHeader && !havePalette && std::memcmp(bytes + at + 4, "PLTE", 4) == 0;
    if (header || palette) prefix.insert(prefix.end(), bytes + at, bytes + at + 12 + n);
    haveHeader = haveHeader || header;
    havePalette = havePalette || palette;
    at += 12 + size_t(n);
  }
  static const uint8_t kEmptyIdat[] = {'I', 'D', 'A', 'T', 0x78, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01};
  PutBe32(prefix, 8);
  prefix.insert(prefix.end(), kEmptyIdat, kEmptyIdat + sizeof kEmptyIdat);
  PutBe32(prefix, libdeflate_crc32(0, kEmptyIdat, sizeof kEmptyIdat));

  FullSession s;
  FullSessionOwner owner{s};
  s.out = out;
  // This session's own structures and row buffers; ReadTailMirrored then
  // leaves it the first session's remaining memory on top of them.
  s.budget.limit = SaturatingAdd(SaturatingAdd(allowance.budgetLeft, 4 << 20),
                                 SaturatingMul(4, SaturatingAdd(SaturatingMul(width, 8), 256)));
  SpanReader reader = {{prefix.data(), bytes + idatEnd}, {prefix.size(), usable - idatEnd}, 0, 8, idatEnd, {}};
  reader.skips.chunks = skips;
  reader.skips.limit = request.maxMetadataBytes;
  const size_t warningsBefore = out->warnings.size();
  s.read = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &s, CollectError, CollectWarning,
                                    &s.budget, BudgetMalloc, BudgetFree);
  if (s.read != nullptr) s.info = png_create_info_struct(s.read);
  if (s.info == nullptr ||
      !ReadHead(s, request.maxMetadataBytes, &reader, ReadFromSpans, allowance.cacheLeft)) {
    out->complete = false;
    out->error = s.read == nullptr || s.info == nullptr ? "Out of memory" : s.error;
    return;
  }
  out->warnings.resize(warningsBefore);
  if (!ReadTailMirrored(s, out->metadata, allowance.budgetLeft)) {
    out->complete = false;
    out->error = s.error;
  }
  PngMetadata tail;
  ReadTrailingMetadata(s.read, s.info, &tail);
  out->metadata.text.insert(out->metadata.text.end(), tail.text.begin(), tail.text.end());
  out->metadata.hasTime = tail.hasTime;
  out->metadata.time = tail.time;
  out->metadata.hasExif = tail.hasExif;
  out->metadata.exif = std::move(tail.exif);
}

// Memory the rows of a single libpng pass take beyond its row allowance:
// zlib's inflate state and window, and the read buffer grown to an IDAT piece.
constexpr uint64_t kRowStageReserve = 256 << 10;

DecodeStatus DecodeInSession(FullSession& s, const DecodeRequest& request, DecodedPng* out,
                             bool fast, bool* fellBack) {
  if (!ReadHead(s, request.maxMetadataBytes, &s.reader, ReadFromMemory, kChunkCacheMax)) {
    out->error = s.error;
    return DecodeStatus::kError;
  }
  out->source = ReadLayout(s.read, s.info);
  ReadMetadata(s.read, s.info, &out->metadata);
  out->output = out->source;

  // png_read_info has just read the first IDAT chunk's length and type.
  const uint8_t* bytes = s.reader.bytes;
  const size_t firstIdat = s.reader.offset >= 8 ? s.reader.offset - 8 : 0;
  const bool atIdat = firstIdat >= 8 && std::memcmp(bytes + firstIdat + 4, "IDAT", 4) == 0;
  const TailAllowance allowance = {
      png_get_chunk_cache_max(s.read),
      s.budget.limit > s.budget.used ? s.budget.limit - s.budget.used : 0};
  if (request.headerOnly) {
    // readInfo: the IDAT chunks stepped over by their headers, then the tail.
    if (atIdat) {
      const size_t idatEnd = IdatRunEnd(bytes, s.reader.length, firstIdat);
      IdatLengthWarnings(bytes, firstIdat, idatEnd, out->source, request.maxMetadataBytes, &out->warnings);
      ReadTailAfterImageData(bytes, s.reader.length, firstIdat, idatEnd, request, allowance,
                             s.reader.skips.chunks, out);
    }
    return DecodeStatus::kOk;
  }

  const RowLayout& source = out->source;
  if (static_cast<uint64_t>(source.width) * source.height > request.maxPixels) {
    return DecodeStatus::kTooManyPixels;
  }
  out->output = OutputLayout(source, request.format);
  uint64_t size;
  if (!MulSize(out->output.rowBytes, source.height, &size) || size > kMaxResultBytes) {
    return DecodeStatus::kTooLarge;
  }
  if (request.into != nullptr && size > request.intoLength) return DecodeStatus::kIntoTooSmall;

  if (fast && fast::Takes(source)) {
    size_t idatEnd = 0;
    uint8_t* pixels = nullptr;
    // The tail session is given what one pass would have left; where the
    // chunks after the image data could come near that, whether one of them
    // is kept would hang on the exact memory of libpng's row stage, so libpng
    // reads the file alone.
    if (atIdat && TailAllocationBound(bytes, s.reader.length, IdatRunEnd(bytes, s.reader.length, firstIdat),
                                      request.maxMetadataBytes) +
                          kRowStageReserve <=
                      allowance.budgetLeft) {
      pixels = fast::DecodeImageData(bytes, s.reader.length, firstIdat, source,
                                     out->metadata, request.format, out->output, &idatEnd);
    }
    if (pixels == nullptr) {
      *fellBack = true;
      return DecodeStatus::kError;
    }
    if (request.into != nullptr) {
      // The fast path makes its rows in a block of its own; they move into
      // the caller's block once they are whole.
      std::memcpy(request.into, pixels, size);
      GiveResultBlock(pixels);
      pixels = request.into;
      out->borrowed = true;
    }
    out->pixels = pixels;
    out->size = size;
    out->fastPath = true;
    IdatLengthWarnings(bytes, firstIdat, idatEnd, source, request.maxMetadataBytes, &out->warnings);
    ReadTailAfterImageData(bytes, s.reader.length, firstIdat, idatEnd, request, allowance,
                           s.reader.skips.chunks, out);
    return DecodeStatus::kOk;
  }

  s.rows = static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * (source.height + 1)));
  // Zero-filled, so that the unused low bits at the end of packed rows carry
  // no stale heap memory into script.
  if (request.into != nullptr) {
    // Only packed rows leave bits that libpng never writes.
    if (out->output.bitDepth < 8) std::memset(request.into, 0, size);
    out->pixels = request.into;
    out->borrowed = true;
  } else {
    // A reused block: only packed rows leave bits that libpng never writes.
    out->pixels = TakeResultBlock(size > 0 ? size : 1);
    if (out->pixels != nullptr && out->output.bitDepth < 8) std::memset(out->pixels, 0, size);
  }
  if (s.rows == nullptr || out->pixels == nullptr) return DecodeStatus::kTooLarge;
  out->size = size;
  for (uint32_t r = 0; r < source.height; ++r) {
    s.rows[r] = out->pixels + static_cast<size_t>(r) * out->output.rowBytes;
  }
  // libpng's row buffers: a row at the widest pixel of any transform (8
  // bytes), twice, with room for its filter byte and alignment.
  s.budget.limit = SaturatingAdd(s.budget.limit, SaturatingMul(4, SaturatingAdd(SaturatingMul(source.width, 8), 256)));

  if (!ReadRows(s, request.format, out->output.rowBytes)) {
    out->error = s.error;
    return DecodeStatus::kError;
  }
  if (request.format == OutputFormat::kBgraPremultiplied) {
    PremultiplyRows(out->pixels, static_cast<uint64_t>(source.width) * source.height);
  }
  if (!ReadTail(s)) {
    out->complete = false;
    out->error = s.error;
  }
  ReadTrailingMetadata(s.read, s.info, &out->metadata);
  return DecodeStatus::kOk;
}

}  // namespace

DecodedPng::~DecodedPng() { DropPixels(); }

void DecodedPng::DropPixels() {
  if (!borrowed) GiveResultBlock(pixels);
  pixels = nullptr;
  size = 0;
  borrowed = false;
}

uint8_t* DecodedPng::ReleasePixels() {
  uint8_t* released = pixels;
  pixels = nullptr;
  size = 0;
  borrowed = false;
  return released;
}

namespace {

// One decode from the start, on the fast path or with libpng alone.
DecodeStatus DecodeOnce(const uint8_t* bytes, size_t length, const DecodeRequest& request,
                        DecodedPng* out, bool fast, bool* fellBack) {
  FullSession s;
  FullSessionOwner owner{s};
  s.out = out;
  // Each skipped chunk is longer than the limit, so there are at most
  // length / maxMetadataBytes of them.
  std::vector<SkippedChunk> skips;
  size_t usable = length;
  try {
    if (length >= 8) usable = ScanChunks(bytes, length, request.maxMetadataBytes, &skips);
  } catch (const std::bad_alloc&) {
    return DecodeStatus::kTooLarge;
  }
  s.reader = {bytes, usable, length < 8 ? usable : 8, {&skips, request.maxMetadataBytes, 0}};
  // Before the header: the metadata chunks, four of the largest at once,
  // zlib's inflate state and window, and libpng's structures.
  s.budget.limit = SaturatingAdd(SaturatingMul(request.maxMetadataBytes, 4), 4 << 20);
  s.read = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &s, CollectError, CollectWarning,
                                    &s.budget, BudgetMalloc, BudgetFree);
  if (s.read == nullptr) return DecodeStatus::kReadStructFailed;
  s.info = png_create_info_struct(s.read);
  if (s.info == nullptr) return DecodeStatus::kInfoStructFailed;
  DecodeStatus status;
  try {
    status = DecodeInSession(s, request, out, fast, fellBack);
  } catch (const std::bad_alloc&) {
    status = DecodeStatus::kTooLarge;
  }
  if (status != DecodeStatus::kOk) out->DropPixels();
  return status;
}

}  // namespace

void DecodedPng::Reset() {
  DropPixels();
  source = RowLayout();
  output = RowLayout();
  metadata = PngMetadata();
  complete = true;
  warnings.clear();
  error.clear();
  fastPath = false;
}

DecodeStatus DecodePng(const uint8_t* bytes, size_t length, const DecodeRequest& request,
                       DecodedPng* out) {
  bool fellBack = false;
  const DecodeStatus status = DecodeOnce(bytes, length, request, out, request.fast, &fellBack);
  if (!fellBack) return status;
  // The fast path gave up: libpng decodes the buffer again from the start,
  // so that nothing of the first attempt shows.
  out->Reset();
  return DecodeOnce(bytes, length, request, out, false, &fellBack);
}

DecodeStatus CreateReadStructs(PngReadState& state) {
  state.read =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (state.read == nullptr) return DecodeStatus::kReadStructFailed;
  state.info = png_create_info_struct(state.read);
  if (state.info == nullptr) {
    DestroyReadStructs(&state.read, &state.info);
    return DecodeStatus::kInfoStructFailed;
  }
  return DecodeStatus::kOk;
}

DecodeStatus ReadPng(PngReadState& state, const uint8_t* bytes, size_t length) {
  MemoryReader reader = {bytes, length, 8, {}};
  if (length < 8) reader.offset = length;
  return ReadImage(state, &reader);
}

void FreeDecodedRows(PngReadState& state, bool keepPixels) {
  std::free(state.rows);
  state.rows = nullptr;
  if (!keepPixels) std::free(state.pixels);
  state.pixels = nullptr;
  state.size = 0;
}

void DestroyReadStructs(png_structp* read, png_infop* info) {
  if (*read != nullptr) {
    png_destroy_read_struct(read, *info != nullptr ? info : nullptr, nullptr);
  }
  *read = nullptr;
  *info = nullptr;
}

}  // namespace pixmill
