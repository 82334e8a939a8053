// The orchestration of one full decode: the stages in their order and the
// limits checked between them. The libpng sessions are libpng_sessions.cc's,
// the image data read without libpng image_data.cc's; one decode calls into
// each of them at most twice (see DecodeInSession).
#include "decoder.h"

#include <new>
#include <vector>

#include "../common/result_blocks.h"
#include "../common/sizes.h"
#include "image_data.h"
#include "libpng_sessions.h"

namespace pixmill {
namespace {

// One decode, in the first libpng session `s`: the head; then the image
// data by the fast path and the chunks after it in a second session, or,
// when the fast path does not take the file, the rows and the chunks after
// them by libpng in the first. The fast path reads nothing through libpng
// and changes nothing of `out` when it gives up, so libpng then goes on
// from where the head left it, just as a read by libpng alone from the
// start of the buffer would; no third outcome can show.
DecodeStatus DecodeInSession(FullSession& s, std::vector<SkippedChunk>* skips, const uint8_t* bytes,
                             size_t length, const DecodeRequest& request, DecodedPng* out) {
  AfterHead after;
  const DecodeStatus head = ReadHeadSession(s, skips, bytes, length, request, out, &after);
  if (head != DecodeStatus::kOk) return head;
  if (request.headerOnly) {
    // readInfo: the IDAT chunks stepped over by their headers, then the tail.
    if (after.atIdat) {
      const size_t idatEnd = StepOverImageData(bytes, after, request, out);
      ReadTailSession(bytes, after, idatEnd, request, skips, out);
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

  size_t idatEnd = 0;
  if (request.fast && ReadImageDataFast(bytes, after, request, size, out, &idatEnd)) {
    ReadTailSession(bytes, after, idatEnd, request, skips, out);
    return DecodeStatus::kOk;
  }
  return ReadRowsSession(s, request, size, out);
}

}  // namespace

DecodeStatus DecodePng(const uint8_t* bytes, size_t length, const DecodeRequest& request,
                       DecodedPng* out) {
  FullSession s;
  FullSessionOwner owner{s};
  std::vector<SkippedChunk> skips;
  DecodeStatus status;
  try {
    status = DecodeInSession(s, &skips, bytes, length, request, out);
  } catch (const std::bad_alloc&) {
    status = DecodeStatus::kTooLarge;
  }
  if (status != DecodeStatus::kOk) out->DropPixels();
  return status;
}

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

}  // namespace pixmill
