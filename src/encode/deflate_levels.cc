// The level table: what each encode level (0 to 9) means, measured on the
// benchmark's photographs, screenshot and icon (see the README's table).
// One thread and several take the same deflater, so that the file of
// several threads is the one-thread file up to the strip joins.
//
// Levels 2 to 6 depend on the image (ContentOf): on photograph-like rows,
// where libdeflate finds few matches and spends its time looking for them,
// igzip (ISA-L) deflates 4 to 7 times faster for files 11 to 13 % larger;
// on flat rows (screenshots, drawings) igzip's files are up to twice
// libdeflate's while libdeflate itself is fast there, and small images cost
// little whatever deflates them, so both keep libdeflate. Level 6 is the
// default. Level 1, the fastest, is our own deflater for filtered rows
// (deflate_rows.cc), level 9 (libdeflate 12) the smallest,
// level 0 stored blocks (zlib).
#include "deflater.h"

namespace pixmill {
namespace {

constexpr DeflaterId kZ = DeflaterId::kZlib, kL = DeflaterId::kLibdeflate, kI = DeflaterId::kIsal,
                     kR = DeflaterId::kRows;

// Small, flat and unknown images.
const LevelChoice kTable[10] = {
    {kZ, 0},   // 0: stored blocks
    {kR, 1},   // 1: the fastest (the rows deflater)
    {kL, 1},   // 2
    {kL, 2},   // 3
    {kL, 4},   // 4
    {kL, 6},   // 5
    {kL, 7},   // 6: the default
    {kL, 8},   // 7
    {kL, 9},   // 8
    {kL, 12},  // 9: the smallest files
};

// Levels 2 to 6 of photograph-like images.
const LevelChoice kPhoto[5] = {{kI, 1}, {kI, 1}, {kI, 2}, {kI, 2}, {kI, 3}};

// igzip's level for an encode level when 'isal' is asked for by name.
const int kIsalLevels[10] = {0, 1, 1, 2, 2, 2, 3, 3, 3, 3};

const Deflater& DeflaterOf(DeflaterId id) {
  switch (id) {
    case DeflaterId::kLibdeflate: return LibdeflateDeflater();
    case DeflaterId::kIsal: return IsalDeflater();
    case DeflaterId::kRows: return RowsDeflater();
    default: return ZlibDeflater();
  }
}

}  // namespace

ContentKind ContentOf(const uint8_t* sample, size_t sampleLength, uint64_t filteredBytes) {
  if (filteredBytes < kSmallImageBytes) return ContentKind::kSmall;
  size_t zeros = 0;
  for (size_t i = 0; i < sampleLength; ++i) zeros += sample[i] == 0;
  return zeros * 2 >= sampleLength ? ContentKind::kFlat : ContentKind::kPhoto;
}

LevelChoice LevelTable(int level, ContentKind kind) {
  level = level < 0 ? 6 : level > 9 ? 9 : level;
  if (kind == ContentKind::kPhoto && level >= 2 && level <= 6) return kPhoto[level - 2];
  return kTable[level];
}

DeflateRoute RouteOf(const EncodePlan& plan, uint32_t threads, ContentKind kind) {
  const int level = plan.level < 0 ? 6 : plan.level > 9 ? 9 : plan.level;
  // Interlaced images go through libpng, which deflates them with zlib.
  const bool several = threads > 1 && plan.interlace == PNG_INTERLACE_NONE;
  DeflaterId id = static_cast<DeflaterId>(plan.deflater);
  int libraryLevel = level;
  if (plan.interlace != PNG_INTERLACE_NONE) {
    id = DeflaterId::kZlib;
    libraryLevel = plan.level;
  } else if (id == DeflaterId::kByLevel) {
    // Only zlib has strategies; a strategy asked for chooses it.
    if (plan.strategy >= 0) {
      id = DeflaterId::kZlib;
    } else {
      const LevelChoice c = LevelTable(level, kind);
      id = c.id;
      libraryLevel = c.libraryLevel;
      // Unfiltered rows (palette and sub-byte images: quantize's results)
      // at level 9: libdeflate 11 makes files within 2.1 % of 12's in 0.71
      // to 0.84 of its time there.
      if (level == 9 && (plan.colorType == PNG_COLOR_TYPE_PALETTE || plan.bitDepth < 8)) libraryLevel = 11;
    }
  } else if (id == DeflaterId::kIsal) {
    libraryLevel = kIsalLevels[level];
  } else if (id == DeflaterId::kZlib) {
    libraryLevel = plan.level;
  }
  const Deflater& d = DeflaterOf(id);
  return {&d, libraryLevel, id == DeflaterId::kZlib && !several, several && d.strips};
}

}  // namespace pixmill
