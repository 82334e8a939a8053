// The image data of a full decode that libpng does not read: stepped over
// for readInfo, or read by the fast path (fast/fast_decode.h), with the
// chunk-header arithmetic that stands in for libpng's own reading of the
// IDAT chunks (its length warnings, the memory its tail would take).
#include "image_data.h"

#include <cstring>
#include <string>
#include <vector>

#include "../common/result_blocks.h"
#include "fast/fast_decode.h"

namespace pixmill {
namespace {

uint32_t Be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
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
    // The head session hides these from libpng.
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

}  // namespace

size_t StepOverImageData(const uint8_t* bytes, const AfterHead& after, const DecodeRequest& request,
                         DecodedPng* out) {
  const size_t idatEnd = IdatRunEnd(bytes, after.usable, after.firstIdat);
  IdatLengthWarnings(bytes, after.firstIdat, idatEnd, out->source, request.maxMetadataBytes, &out->warnings);
  return idatEnd;
}

bool ReadImageDataFast(const uint8_t* bytes, const AfterHead& after, const DecodeRequest& request,
                       uint64_t size, DecodedPng* out, size_t* idatEnd) {
  const RowLayout& source = out->source;
  if (!fast::Takes(source) || !after.atIdat) return false;
  // The tail session is given what one pass would have left; where the
  // chunks after the image data could come near that, libpng reads the
  // file alone.
  const size_t runEnd = IdatRunEnd(bytes, after.usable, after.firstIdat);
  if (TailAllocationBound(bytes, after.usable, runEnd, request.maxMetadataBytes) + kRowStageReserve >
      after.budgetLeft) {
    return false;
  }
  uint8_t* pixels = fast::DecodeImageData(bytes, after.usable, after.firstIdat, source, out->metadata,
                                          request.format, out->output, idatEnd);
  if (pixels == nullptr) return false;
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
  IdatLengthWarnings(bytes, after.firstIdat, *idatEnd, source, request.maxMetadataBytes, &out->warnings);
  return true;
}

}  // namespace pixmill
