// The level table: what each encode level (0 to 9) means, on one thread and
// on several, measured on the benchmark's photographs and screenshot (see
// the README's table). igzip is the fastest by far but its files are 15 to
// 100 % larger than zlib's there, so it has level 1 alone; libdeflate makes
// files as small as zlib's in a half to a third of the time, and at 12 the
// smallest; zlib keeps level 0 (stored blocks), where nothing beats it.
// Level 6, the default, keeps every file within 1.05 times zlib's level 6.
// Every deflater here has strips, so several threads use the same column.
#include "deflater.h"

namespace pixmill {
namespace {

constexpr DeflaterId kZ = DeflaterId::kZlib, kL = DeflaterId::kLibdeflate, kI = DeflaterId::kIsal;

const LevelChoice kTable[10] = {
    {kZ, 0, kZ, 0},    // 0: stored blocks
    {kI, 1, kI, 1},    // 1: the fastest
    {kL, 1, kL, 1},    // 2
    {kL, 2, kL, 2},    // 3
    {kL, 4, kL, 4},    // 4
    {kL, 6, kL, 6},    // 5
    {kL, 7, kL, 7},    // 6: the default
    {kL, 8, kL, 8},    // 7
    {kL, 9, kL, 9},    // 8
    {kL, 12, kL, 12},  // 9: the smallest files
};

// igzip's level for an encode level when 'isal' is asked for by name.
const int kIsalLevels[10] = {0, 1, 1, 2, 2, 2, 3, 3, 3, 3};

const Deflater& DeflaterOf(DeflaterId id) {
  switch (id) {
    case DeflaterId::kLibdeflate: return LibdeflateDeflater();
    case DeflaterId::kIsal: return IsalDeflater();
    default: return ZlibDeflater();
  }
}

}  // namespace

const LevelChoice& LevelTable(int level) { return kTable[level < 0 ? 6 : level > 9 ? 9 : level]; }

DeflateRoute RouteOf(const EncodePlan& plan, uint32_t threads) {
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
      const LevelChoice& c = kTable[level];
      id = several ? c.severalThreads : c.oneThread;
      libraryLevel = several ? c.severalThreadsLevel : c.oneThreadLevel;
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
