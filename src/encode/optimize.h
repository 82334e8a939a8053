// Lossless optimisation: a PNG in, the smallest encoding of the same pixels
// that the budget finds out. Plain C++ over bytes, no script types.
//
// The work runs in four steps, cheapest first. Prepare decodes the file (the
// full decoder), reads its chunks, and works out the exact reductions (16 to
// 8 bits, an opaque alpha dropped, gray, a palette, the smallest depth, a
// tRNS colour key, palette orders); each reduced form is a candidate. Trials
// filter every candidate with each filter choice of the budget and deflate
// it fast. The best few trials are deflated hard (libdeflate 12, zopfli at
// the highest effort). Finish writes the winner, decodes it again and
// compares every pixel with the input, and keeps the input (or the input's
// own image data under the kept chunks) when nothing is smaller.
//
// Threads: Prepare, ChooseFinals and Finish run on one thread, one after the
// other. RunTrials and RunFinals may run on several threads at once: each
// call takes work from a shared counter until none is left, and writes only
// that work's own slot. Every RunTrials call must have returned before
// ChooseFinals, every RunFinals call before Finish.
#ifndef PIXMILL_ENCODE_OPTIMIZE_H_
#define PIXMILL_ENCODE_OPTIMIZE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "encoder.h"

namespace pixmill {

enum class StripMode : int {
  kNone = 0,  // keep every chunk that can be kept
  kSafe = 1,  // keep only what changes how the image is shown
  kAll = 2,   // keep no ancillary chunk but tRNS
};

struct OptimizeOptions {
  int effort = 4;  // 0 to 9
  StripMode strip = StripMode::kNone;
  bool keepInterlace = false;
  uint64_t maxPixels = UINT64_MAX;
  // The threads the caller runs RunFinals on: with more than one, a large
  // image's final deflate is cut into strips of rows deflated at once (the
  // file then differs from the one-thread file by a few bytes).
  uint32_t threads = 1;
};

enum class OptimizeStatus {
  kOk,
  kDecodeFailed,   // the file did not decode; `error` says why
  kTooManyPixels,  // width x height above maxPixels
  kAnimated,       // an animated PNG (refused)
  kTooLarge,       // a result above the size limit, or no memory
};

extern const char kOptimizeAnimated[];
extern const char kOptimizeNoMemory[];

struct OptimizeResult {
  OptimizeStatus status = OptimizeStatus::kOk;
  std::string error;   // for every status but kOk
  PngBytes png;        // the file (for kOk)
  bool kept = false;   // the file is the input, byte for byte
  uint64_t pixels = 0; // for kTooManyPixels: width x height
  // What won, for the tests and the benchmarks: "input", "input-data" (the
  // input's image data under the kept chunks), else the colour type, depth,
  // filter choice and deflater, such as "3/4 none libdeflate-12".
  std::string winner;
};

// The filter choices, as the trials name them.
enum class FilterChoice : int {
  kNone = 0, kSub, kUp, kAverage, kPaeth,  // one filter for every row
  kAdaptive,   // libpng's: the least sum of absolute values, per row
  kEntropy,    // the least Shannon entropy of the filtered bytes, per row
  kBrute,      // the least deflated size of the row after the rows before it, per row
};

class Optimizer {
 public:
  explicit Optimizer(const OptimizeOptions& options);
  ~Optimizer();
  Optimizer(const Optimizer&) = delete;
  Optimizer& operator=(const Optimizer&) = delete;

  // Reads `length` bytes at `png` once (a copy is kept). False when there is
  // nothing to try (a failure, or an image the trials cannot improve); Finish
  // then gives the outcome.
  bool Prepare(const uint8_t* png, size_t length);
  size_t TrialCount() const;
  void RunTrials();
  // Picks the trials to deflate hard; false when there are none.
  bool ChooseFinals();
  size_t FinalCount() const;
  void RunFinals();
  OptimizeResult Finish();

  struct State;

 private:
  std::unique_ptr<State> s_;
};

// Every step on the calling thread.
OptimizeResult Optimize(const uint8_t* png, size_t length, const OptimizeOptions& options);

}  // namespace pixmill

#endif  // PIXMILL_ENCODE_OPTIMIZE_H_
