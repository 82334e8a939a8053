// Animated PNG writing: the frames' common layout (the smallest lossless
// colour type for all of them), each frame cropped to what changed with the
// dispose and blend operations that make the smallest file (as APNG
// assemblers choose them), and the file assembled from one PNG a frame.
// Plain C++ over bytes, no script types; the encodes between the planning
// and the assembly are ordinary plan encodes, which the pool runs at once.
#ifndef PIXMILL_ENCODE_FRAMES_ENCODE_H_
#define PIXMILL_ENCODE_FRAMES_ENCODE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "encode_plan.h"
#include "encoder.h"

namespace pixmill {

// One input frame: `pixels` holds width x height pixels of `channels` (3
// RGB, 4 RGBA) 8-bit samples, placed at (x, y) on the canvas. Borrowed.
struct FrameIn {
  const uint8_t* pixels = nullptr;
  size_t length = 0;
  uint32_t x = 0, y = 0, width = 0, height = 0;
  uint8_t dispose = 0, blend = 0;
};

struct AnimationIn {
  uint32_t width = 0, height = 0;  // the canvas
  unsigned channels = 4;
  // With `optimise` every frame is the whole canvas and the planner picks
  // the regions and operations; without, the frames are written as given.
  bool optimise = true;
  std::vector<FrameIn> frames;
};

// The layout every frame is written in: colour type (8 bits a sample),
// palette and tRNS.
struct FramesLayout {
  int colorType = 6;
  std::vector<png_color> palette;
  std::vector<uint8_t> paletteAlphas;
  bool hasKey = false;
  png_color_16 key{};
};

struct FrameOut {
  uint32_t x = 0, y = 0, width = 0, height = 0;
  uint8_t dispose = 0, blend = 0;
  std::vector<uint8_t> rows;  // height rows in the layout's colour type
};

extern const char kFramesTooShort[];
extern const char kFrameOutside[];

// Chooses the layout and, with `optimise`, each frame's region and
// operations, and lays out every frame's rows. Decoding the frames written
// as planned gives back every input frame exactly. Throws kFramesTooShort
// (a frame's buffer too small for its size), kFrameOutside (a region past
// the canvas), or std::bad_alloc.
void PlanFrames(const AnimationIn& in, FramesLayout* layout, std::vector<FrameOut>* out);

struct FrameTiming {
  uint16_t delayNum = 0, delayDen = 0;
};

// The acTL chunk's data (frame count, plays) and an fcTL chunk's data.
std::vector<uint8_t> ActlData(uint32_t frames, uint32_t plays);
std::vector<uint8_t> FctlData(uint32_t sequence, const FrameOut& frame, const FrameTiming& timing);

// The file: `first` (a PNG of frame 0 holding acTL and frame 0's fcTL before
// its image data) up to its IEND, then for each further frame its fcTL and
// the IDAT payloads of its PNG in `others` as fdAT chunks, then IEND.
// Throws kEncodeFailed for a PNG without IDAT, kOutputTooLarge above the
// result limit.
PngBytes AssembleApng(const uint8_t* first, size_t firstLength,
                      const std::vector<std::pair<const uint8_t*, size_t>>& others,
                      const std::vector<FrameOut>& frames, const std::vector<FrameTiming>& timings);

}  // namespace pixmill

#endif  // PIXMILL_ENCODE_FRAMES_ENCODE_H_
