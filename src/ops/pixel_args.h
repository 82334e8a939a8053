// The number arguments of fill, resize and copy, read alike by both modules'
// handlers. `In` is either module's argument reader (anything with
// Uint32(index)); each number is converted in this order, which is the order
// in which script sees its valueOf calls. Plain C++, no script types.
#ifndef PIXMILL_OPS_PIXEL_ARGS_H_
#define PIXMILL_OPS_PIXEL_ARGS_H_

#include <cstdint>

#include "pixels.h"

namespace pixmill {

// fill(buffer, W, H, X, Y, RW, RH, colour, depth).
struct FillArgs {
  uint32_t width, height, x, y, rectWidth, rectHeight, depth;
};

template <class In>
FillArgs ReadFillArgs(In& in) {
  FillArgs a;
  a.width = in.Uint32(1);
  a.height = in.Uint32(2);
  a.x = in.Uint32(3);
  a.y = in.Uint32(4);
  a.rectWidth = in.Uint32(5);
  a.rectHeight = in.Uint32(6);
  a.depth = in.Uint32(8);
  return a;
}

// resize(source, W, H, NW, NH, TX, TY, SX, SY, BW, BH, colour, depth).
struct ResizeArgs {
  uint32_t width, height, newWidth, newHeight, depth;
  Block block;
};

template <class In>
ResizeArgs ReadResizeArgs(In& in) {
  ResizeArgs a;
  a.width = in.Uint32(1);
  a.height = in.Uint32(2);
  a.newWidth = in.Uint32(3);
  a.newHeight = in.Uint32(4);
  a.block.targetX = in.Uint32(5);
  a.block.targetY = in.Uint32(6);
  a.block.sourceX = in.Uint32(7);
  a.block.sourceY = in.Uint32(8);
  a.block.width = in.Uint32(9);
  a.block.height = in.Uint32(10);
  a.depth = in.Uint32(12);
  return a;
}

// copy(source, target, W, H, TW, unused, SX, SY, BW, BH, TX, TY).
struct CopyArgs {
  uint32_t width, height, targetWidth;
  Block block;
};

template <class In>
CopyArgs ReadCopyArgs(In& in) {
  CopyArgs a;
  a.width = in.Uint32(2);
  a.height = in.Uint32(3);
  a.targetWidth = in.Uint32(4);
  a.block.sourceX = in.Uint32(6);
  a.block.sourceY = in.Uint32(7);
  a.block.width = in.Uint32(8);
  a.block.height = in.Uint32(9);
  a.block.targetX = in.Uint32(10);
  a.block.targetY = in.Uint32(11);
  return a;
}

}  // namespace pixmill

#endif  // PIXMILL_OPS_PIXEL_ARGS_H_
