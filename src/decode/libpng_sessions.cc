// The decode core's libpng work: the read sources over the caller's buffer,
// the message handlers and the memory budget of the full decode, its head,
// rows and tail stages and its second (tail) session; and the seven-member
// module's plain read (ReadPng), which shares the buffer reader. The
// orchestration of a decode, and the limits it checks between the stages,
// are decoder.cc's; the image data read without libpng is image_data.cc's.
#include "libpng_sessions.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "../common/result_blocks.h"
#include "../common/sizes.h"

#include <libdeflate.h>

namespace pixmill {

void ChunkSkips::Pass(png_structp png, size_t* offset) {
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

namespace {

void ReadFromMemory(png_structp png, png_bytep out, size_t count) {
  MemoryReader* reader = static_cast<MemoryReader*>(png_get_io_ptr(png));
  reader->skips.Pass(png, &reader->offset);
  if (count > reader->length - reader->offset) {
    png_error(png, "Read past the end of the PNG buffer");
  }
  std::memcpy(out, reader->bytes + reader->offset, count);
  reader->offset += count;
}

// ---------------------------------------------------------------------------
// The plain read.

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

}  // namespace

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

// ---------------------------------------------------------------------------
// What the full decode and the incremental decoder share.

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

// ---------------------------------------------------------------------------
// The full decode's sessions.

FullSessionOwner::~FullSessionOwner() {
  std::free(session.rows);
  DestroyReadStructs(&session.read, &session.info);
}

namespace {

uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t SaturatingMul(uint64_t a, uint64_t b) {
  uint64_t product;
  return MulSize(a, b, &product) ? product : UINT64_MAX;
}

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

// Each of the stages arms its own recovery point and holds nothing with a
// destructor; what they make is reachable from the session.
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

// libpng's read source over two spans in turn, for the tail session: a
// prefix made for it, then the caller's buffer from `resume` on.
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

// libpng's row buffers: a row at the widest pixel of any transform (8
// bytes), twice, with room for its filter byte and alignment.
uint64_t RowBuffersAllowance(uint64_t width) {
  return SaturatingMul(4, SaturatingAdd(SaturatingMul(width, 8), 256));
}

}  // namespace

DecodeStatus ReadHeadSession(FullSession& s, std::vector<SkippedChunk>* skips, const uint8_t* bytes,
                             size_t length, const DecodeRequest& request, DecodedPng* out,
                             AfterHead* after) {
  s.out = out;
  // Each skipped chunk is longer than the limit, so there are at most
  // length / maxMetadataBytes of them.
  size_t usable = length;
  if (length >= 8) usable = ScanChunks(bytes, length, request.maxMetadataBytes, skips);
  s.reader = {bytes, usable, length < 8 ? usable : 8, {skips, request.maxMetadataBytes, 0}};
  // Before the header: the metadata chunks, four of the largest at once,
  // zlib's inflate state and window, and libpng's structures.
  s.budget.limit = SaturatingAdd(SaturatingMul(request.maxMetadataBytes, 4), 4 << 20);
  s.read = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &s, CollectError, CollectWarning,
                                    &s.budget, BudgetMalloc, BudgetFree);
  if (s.read == nullptr) return DecodeStatus::kReadStructFailed;
  s.info = png_create_info_struct(s.read);
  if (s.info == nullptr) return DecodeStatus::kInfoStructFailed;

  if (!ReadHead(s, request.maxMetadataBytes, &s.reader, ReadFromMemory, kChunkCacheMax)) {
    out->error = s.error;
    return DecodeStatus::kError;
  }
  out->source = ReadLayout(s.read, s.info);
  ReadMetadata(s.read, s.info, &out->metadata);
  out->output = out->source;

  // png_read_info has just read the first IDAT chunk's length and type.
  after->usable = usable;
  after->firstIdat = s.reader.offset >= 8 ? s.reader.offset - 8 : 0;
  after->atIdat = after->firstIdat >= 8 && std::memcmp(bytes + after->firstIdat + 4, "IDAT", 4) == 0;
  after->cacheLeft = png_get_chunk_cache_max(s.read);
  after->budgetLeft = s.budget.limit > s.budget.used ? s.budget.limit - s.budget.used : 0;
  return DecodeStatus::kOk;
}

DecodeStatus ReadRowsSession(FullSession& s, const DecodeRequest& request, uint64_t size, DecodedPng* out) {
  const RowLayout& source = out->source;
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
  s.budget.limit = SaturatingAdd(s.budget.limit, RowBuffersAllowance(source.width));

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

// The tail session reads, over the signature, IHDR and PLTE of the file, an
// IDAT holding an empty zlib stream, and then the file from the first chunk
// after the image data, with the allowances of the first session carried
// over.
void ReadTailSession(const uint8_t* bytes, const AfterHead& after, size_t idatEnd, const DecodeRequest& request,
                     const std::vector<SkippedChunk>* skips, DecodedPng* out) {
  const size_t firstIdat = after.firstIdat;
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
  s.budget.limit = SaturatingAdd(SaturatingAdd(after.budgetLeft, 4 << 20), RowBuffersAllowance(out->source.width));
  SpanReader reader = {{prefix.data(), bytes + idatEnd}, {prefix.size(), after.usable - idatEnd}, 0, 8, idatEnd, {}};
  reader.skips.chunks = skips;
  reader.skips.limit = request.maxMetadataBytes;
  const size_t warningsBefore = out->warnings.size();
  s.read = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &s, CollectError, CollectWarning,
                                    &s.budget, BudgetMalloc, BudgetFree);
  if (s.read != nullptr) s.info = png_create_info_struct(s.read);
  if (s.info == nullptr ||
      !ReadHead(s, request.maxMetadataBytes, &reader, ReadFromSpans, after.cacheLeft)) {
    out->complete = false;
    out->error = s.read == nullptr || s.info == nullptr ? "Out of memory" : s.error;
    return;
  }
  out->warnings.resize(warningsBefore);
  if (!ReadTailMirrored(s, out->metadata, after.budgetLeft)) {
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

}  // namespace pixmill
