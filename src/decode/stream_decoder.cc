// The incremental decoder's class: the pieces fed (the signature, the bytes
// held back while the read waits for the end of a chunk), and the outcome
// settled where a chunk ends, so that a stream cut inside a chunk ends as a
// decode of a file cut before it does. The read itself, on its fiber, is
// stream_read.cc's; the state both share is stream_session.h's.
#include "stream_decoder.h"

#include <cstdio>
#include <cstring>

#include "../common/result_blocks.h"
#include "signature.h"
#include "stream_session.h"

namespace pixmill {

StreamDecoder::StreamDecoder(const DecodeRequest& request, uint32_t bandRows) {
  s_ = new Session;
  s_->request = request;
  s_->bandRows = bandRows;
  OpenRead(*s_);
}

StreamDecoder::~StreamDecoder() {
  Session& s = *s_;
  CloseRead(s);
  GiveResultBlock(s.band);
  GiveResultBlock(s.image);
  for (DecodedBand& band : s.ready) GiveResultBlock(band.data);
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

// The fiber has finished. Its outcome stands once the chunk it stopped in
// has arrived whole; a stream that ends first was cut before that chunk.
void StreamDecoder::Settle() {
  Session& s = *s_;
  bool inChunk = s.pos != s.chunkEnd;
  // A decode's buffer that ends inside a chunk is cut where the chunk starts
  // once 12 of its bytes are there; with fewer, libpng has read what there
  // was, as here.
  if (s.inputEnded && inChunk && s.received - s.chunkStart < 12) inChunk = false;
  if (s.inputEnded && inChunk) {
    // Cut inside the chunk: what a decode of a file that ends where the
    // chunk starts gives.
    s.pending = false;
    if (s.result.warnings.size() > s.warningsAtChunk) s.result.warnings.resize(s.warningsAtChunk);
    std::snprintf(s.error, sizeof s.error, "%s", kCutOff);
    if (s.tailAtChunk) {
      s.result.complete = false;
      s.result.error = kCutOff;
      s.ended = true;
    } else {
      Fail(DecodeStatus::kError);
    }
    return;
  }
  if (inChunk) {
    s.pending = true;
    return;
  }
  s.pending = false;
  if (s.fiberStatus != DecodeStatus::kOk) {
    Fail(s.fiberStatus);
    return;
  }
  s.ended = true;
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
  }
  if (s.pending) {
    // The fiber's outcome waits for the rest of the chunk it stopped in.
    const uint64_t left = s.chunkEnd - s.pos;
    const size_t n = length - used < left ? length - used : static_cast<size_t>(left);
    s.pos += n;
    s.received += n;
    used += n;
    if (s.pos == s.chunkEnd) Settle();
    return s.ended ? length : used;
  }
  s.input = bytes + used;
  s.inputLength = length - used;
  s.inputUsed = 0;
  s.readyLimit = readyLimit;
  s.fiber.Resume();
  used += s.inputUsed;
  s.input = nullptr;
  s.inputLength = s.inputUsed = 0;
  if (s.fiber.Finished()) {
    Settle();
    if (s.pending) return used + Feed(bytes + used, length - used, readyLimit);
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
  s.inputEnded = true;
  if (!s.fiber.Finished()) {
    // The read goes on to its end: libpng's next read for bytes that will
    // not come fails as a read past the end of a decode's buffer.
    s.readyLimit = SIZE_MAX;
    s.fiber.Resume();
  }
  Settle();
}

bool StreamDecoder::more() const {
  const Session& s = *s_;
  return s.status == DecodeStatus::kOk && !s.fiber.Finished() && s.yieldedForBands;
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
  bytes += s.fiber.StackBytes();
  if (s.band != nullptr) bytes += static_cast<uint64_t>(s.bandHeight) * s.rowBytes;
  if (s.image != nullptr) bytes += s.imageSize;
  return bytes;
}

}  // namespace pixmill