// The decoding of an animation's frames: each frame's image data made
// into a PNG of its region and decoded by the full decoder (DecodePng, so
// the fast path and libpng's path both apply), the frames composited in
// turn (frames_compose.cc), and the bounded check of the frame data that a
// decode of the default image makes. The frame table is frames_table.cc's.
#include "frames.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "../common/sizes.h"

namespace pixmill {
namespace frames {
namespace {

inline void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

std::string Num(uint64_t v) { return std::to_string(v); }

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

}  // namespace

void FramePng(const uint8_t* bytes, const Animation& animation, const FrameEntry& frame,
              std::vector<uint8_t>* out) {
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // The default image's IDAT chunks are copied whole, their CRCs with them,
  // so that the frame decodes exactly as the file's own image data does; an
  // fdAT frame's payloads (their CRCs checked by the scan) become one IDAT.
  const size_t data = frame.defaultImage ? size_t(frame.compressedBytes) + 12 * frame.parts.size()
                                         : 12 + size_t(frame.compressedBytes);
  const size_t size = 8 + 25 + animation.plte.second + animation.trns.second + data + 12;
  out->resize(size);
  uint8_t* p = out->data();
  std::memcpy(p, kSignature, 8);
  p += 8;
  PutBe32(p, 13);
  std::memcpy(p + 4, "IHDR", 4);
  std::memcpy(p + 8, bytes + animation.ihdr, 13);
  PutBe32(p + 8, frame.control.width);
  PutBe32(p + 12, frame.control.height);
  PutBe32(p + 21, libdeflate_crc32(0, p + 4, 17));
  p += 25;
  for (const auto& span : {animation.plte, animation.trns}) {
    if (span.second == 0) continue;
    std::memcpy(p, bytes + span.first, span.second);
    p += span.second;
  }
  if (frame.defaultImage) {
    for (const auto& part : frame.parts) {
      std::memcpy(p, bytes + part.first - 8, part.second + 12);
      p += part.second + 12;
    }
  } else {
    PutBe32(p, static_cast<uint32_t>(frame.compressedBytes));
    std::memcpy(p + 4, "IDAT", 4);
    uint32_t crc = libdeflate_crc32(0, p + 4, 4);
    p += 8;
    for (const auto& part : frame.parts) {
      std::memcpy(p, bytes + part.first, part.second);
      // libdeflate_crc32 starts again from 0 when given a null buffer.
      if (part.second > 0) crc = libdeflate_crc32(crc, p, part.second);
      p += part.second;
    }
    PutBe32(p, crc);
    p += 4;
  }
  static const uint8_t kIend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82};
  std::memcpy(p, kIend, 12);
}

DecodedFrames::~DecodedFrames() {
  for (DecodedFrame& f : frames) std::free(f.pixels);
}

namespace {

// Adds `w` to `warnings` unless it is there or the list is full.
void AddWarning(std::vector<std::string>* warnings, const std::string& w) {
  if (warnings->size() >= DecodedPng::kMaxWarnings) return;
  for (const std::string& have : *warnings) {
    if (have == w) return;
  }
  warnings->push_back(w);
}

// Decodes frame `index`'s data as an image of its region into *image, as
// `request` says (`png` is scratch for the frame's file). An fdAT frame
// whose data libpng warns of (more than the region needs, a stream that runs
// on) is damaged as well as one that fails: only a default image's data is
// kept with a warning, as decode keeps it. Returns kOk, kDamaged with
// *fault, or kTooLarge.
FramesStatus DecodeFrameData(const uint8_t* bytes, const Animation& anim, size_t index, const DecodeRequest& request,
                             std::vector<uint8_t>* png, DecodedPng* image, std::string* fault) {
  const FrameEntry& entry = anim.frames[index];
  if (entry.compressedBytes > PNG_UINT_31_MAX) {
    *fault = "frame " + Num(index) + " holds more compressed data than one chunk can";
    return FramesStatus::kDamaged;
  }
  FramePng(bytes, anim, entry, png);
  const DecodeStatus status = DecodePng(png->data(), png->size(), request, image);
  if (status == DecodeStatus::kTooLarge) return FramesStatus::kTooLarge;
  if (status != DecodeStatus::kOk) {
    *fault = "frame " + Num(index) + "'s image data does not decode" +
             (image->error.empty() ? std::string() : ": " + image->error);
    return FramesStatus::kDamaged;
  }
  if (entry.defaultImage) return FramesStatus::kOk;
  for (const std::string& w : image->warnings) {
    // The frame's file holds one IDAT chunk after the file's own PLTE and
    // tRNS: a warning about IDAT is about the fdAT data.
    if (w.compare(0, 5, "IDAT:") != 0) continue;
    const bool tooMuch = w.find("Too much") != std::string::npos || w.find("Extra compress") != std::string::npos;
    *fault = tooMuch ? "frame " + Num(index) + "'s fdAT data holds more than its " + Num(entry.control.width) +
                           " x " + Num(entry.control.height) + " region needs (" + w + ")"
                     : "frame " + Num(index) + "'s image data does not decode cleanly: " + w;
    return FramesStatus::kDamaged;
  }
  return FramesStatus::kOk;
}

FramesStatus DecodeAnimation(const uint8_t* bytes, const Animation& anim, const FramesRequest& request,
                             DecodedFrames* out) {
  const bool sixteen = request.format == OutputFormat::kRgba16;
  const uint64_t pixel = sixteen ? 8 : 4;
  const uint64_t canvasPixels = uint64_t(out->width) * out->height;
  // Every frame's pixels together, before anything is allocated.
  uint64_t total = 0;
  if (request.composite) {
    if (!MulSize(canvasPixels, anim.frames.size(), &total)) total = UINT64_MAX;
  } else {
    for (const FrameEntry& f : anim.frames) total += uint64_t(f.control.width) * f.control.height;
  }
  if (total > request.maxPixels) {
    out->pixels = total;
    return FramesStatus::kTooManyPixels;
  }
  uint64_t canvasBytes = 0;
  std::unique_ptr<uint8_t, FreeDeleter> canvas, saved;
  if (request.composite) {
    if (!MulSize(canvasPixels, pixel, &canvasBytes) || canvasBytes > kMaxResultBytes) {
      return FramesStatus::kTooLarge;
    }
    canvas.reset(static_cast<uint8_t*>(std::calloc(canvasBytes > 0 ? canvasBytes : 1, 1)));
    saved.reset(static_cast<uint8_t*>(std::malloc(canvasBytes > 0 ? canvasBytes : 1)));
    if (!canvas || !saved) return FramesStatus::kTooLarge;
  }
  out->frames.reserve(anim.frames.size());
  std::vector<uint8_t> png;
  DecodeRequest r;
  r.format = request.format;
  r.maxMetadataBytes = request.maxMetadataBytes;
  r.fast = request.fast;
  for (size_t i = 0; i < anim.frames.size(); ++i) {
    const FrameEntry& entry = anim.frames[i];
    DecodedPng image;
    const FramesStatus status = DecodeFrameData(bytes, anim, i, r, &png, &image, &out->fault);
    if (status != FramesStatus::kOk) return status;
    for (const std::string& w : image.warnings) AddWarning(&out->warnings, w);
    DecodedFrame frame;
    frame.control = entry.control;
    if (!request.composite) {
      frame.layout = image.output;
      frame.size = image.size;
      frame.pixels = image.ReleasePixels();
      out->frames.push_back(frame);
      continue;
    }
    FrameControl c = entry.control;
    // A first frame's dispose previous acts as background.
    const uint8_t dispose = i == 0 && c.dispose == kDisposePrevious ? uint8_t(kDisposeBackground) : c.dispose;
    if (dispose == kDisposePrevious) CopyRegion(canvas.get(), out->width, saved.get(), c, sixteen, false);
    DrawFrame(canvas.get(), out->width, image.pixels, c, sixteen);
    frame.pixels = static_cast<uint8_t*>(std::malloc(canvasBytes > 0 ? canvasBytes : 1));
    if (frame.pixels == nullptr) return FramesStatus::kTooLarge;
    std::memcpy(frame.pixels, canvas.get(), canvasBytes);
    frame.size = canvasBytes;
    frame.layout = OutputLayout(out->head.source, request.format);
    out->frames.push_back(frame);
    if (dispose == kDisposeBackground) ClearRegion(canvas.get(), out->width, c, sixteen);
    if (dispose == kDisposePrevious) CopyRegion(canvas.get(), out->width, saved.get(), c, sixteen, true);
  }
  return FramesStatus::kOk;
}

}  // namespace

// How much frame data a decode checks (see CheckFrameData).
constexpr uint64_t kCheckedCanvases = 16;
constexpr uint64_t kCheckedPixels = uint64_t(64) << 20;

bool CheckFrameData(const uint8_t* bytes, const DecodeRequest& request, Animation* animation) {
  if (!animation->sound()) return true;
  DecodeRequest r;
  r.format = OutputFormat::kRaw;
  r.maxMetadataBytes = request.maxMetadataBytes;
  r.fast = request.fast;
  std::vector<uint8_t> png;
  // A file's frame data can inflate to a thousand times its size, so the
  // check is bounded: the frames are checked in order while the pixels of
  // the regions checked stay within kCheckedCanvases canvases (at least
  // kCheckedPixels pixels); the frames after that are judged by their chunks
  // alone, as readInfo judges them all. decodeFrames decodes every frame.
  uint64_t canvas = 0;
  for (const FrameEntry& f : animation->frames) {
    if (f.defaultImage) canvas = uint64_t(f.control.width) * f.control.height;
  }
  if (canvas == 0 && !animation->frames.empty()) {
    canvas = uint64_t(animation->frames[0].control.width) * animation->frames[0].control.height;
  }
  const uint64_t budget = std::max<uint64_t>(kCheckedPixels, canvas * kCheckedCanvases);
  uint64_t checked = 0;
  for (size_t i = 0; i < animation->frames.size(); ++i) {
    if (animation->frames[i].defaultImage) continue;
    checked += uint64_t(animation->frames[i].control.width) * animation->frames[i].control.height;
    if (checked > budget) break;
    DecodedPng image;
    std::string fault;
    const FramesStatus status = DecodeFrameData(bytes, *animation, i, r, &png, &image, &fault);
    if (status == FramesStatus::kTooLarge) return false;
    if (status != FramesStatus::kOk) {
      animation->fault = fault;
      return true;
    }
  }
  return true;
}

FramesStatus DecodeFrames(const uint8_t* bytes, size_t length, const FramesRequest& request,
                          DecodedFrames* out) {
  DecodeRequest head;
  head.headerOnly = true;
  head.maxMetadataBytes = request.maxMetadataBytes;
  head.fast = request.fast;
  out->headStatus = DecodePng(bytes, length, head, &out->head);
  if (out->headStatus != DecodeStatus::kOk) return FramesStatus::kDecodeFailed;
  out->width = out->head.source.width;
  out->height = out->head.source.height;
  const uint64_t canvasPixels = uint64_t(out->width) * out->height;
  if (canvasPixels > request.maxPixels) {
    out->pixels = canvasPixels;
    return FramesStatus::kTooManyPixels;
  }
  Animation anim;
  bool tooManyFrames = false;
  try {
    ScanAnimation(bytes, length, out->width, out->height, true, request.maxFrames, &anim, &tooManyFrames);
    if (tooManyFrames) {
      out->declared = anim.declaredFrames;
      return FramesStatus::kTooManyFrames;
    }
    if (anim.present && !anim.fault.empty()) {
      out->fault = anim.fault;
      return FramesStatus::kDamaged;
    }
    if (anim.present) {
      out->animated = true;
      out->plays = anim.plays;
      for (const std::string& w : out->head.warnings) AddWarning(&out->warnings, w);
      return DecodeAnimation(bytes, anim, request, out);
    }
    // A still image is one frame, shown once.
    DecodeRequest whole;
    whole.format = request.format;
    whole.maxPixels = request.maxPixels;
    whole.maxMetadataBytes = request.maxMetadataBytes;
    whole.fast = request.fast;
    out->head.Reset();
    out->headStatus = DecodePng(bytes, length, whole, &out->head);
    if (out->headStatus != DecodeStatus::kOk) return FramesStatus::kDecodeFailed;
    out->plays = 1;
    out->warnings = out->head.warnings;
    DecodedFrame frame;
    frame.control.width = out->width;
    frame.control.height = out->height;
    frame.layout = out->head.output;
    frame.size = out->head.size;
    frame.pixels = out->head.ReleasePixels();
    out->frames.push_back(frame);
    return FramesStatus::kOk;
  } catch (const std::bad_alloc&) {
    return FramesStatus::kTooLarge;
  }
}

}  // namespace frames
}  // namespace pixmill
