#include "decoder.h"

#include <cstdlib>
#include <cstring>

#include "../module/sizes.h"

namespace pixmill {
namespace {

// libpng's read source over the caller's buffer for the length of one decode.
struct MemoryReader {
  const uint8_t* bytes;
  size_t length;
  size_t offset;  // next byte to hand out; offset <= length always holds
};

void ReadFromMemory(png_structp png, png_bytep out, size_t count) {
  MemoryReader* reader = static_cast<MemoryReader*>(png_get_io_ptr(png));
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
  MemoryReader reader = {bytes, length, 8};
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
