// The band-wise scale: input rows in order, in bands of any height, output
// rows out as soon as the rows they need have come. A filtering kernel's
// output row needs only the vertical kernel's support of input rows, so the
// scaler keeps a ring of about that many horizontally filtered rows (the way
// libvips's reduce does) and never the image. It runs the passes of
// scale.h in ScaleRows's order, so its bytes are ScaleRows's bytes for the
// same plan, however the input is cut into bands.
//
// Plain C++ over bytes, no script types. One object is used by one thread
// at a time; it owns its ring and scratch rows.
#ifndef PIXMILL_OPS_SCALE_BANDS_H_
#define PIXMILL_OPS_SCALE_BANDS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "scale.h"

namespace pixmill {

// The most bytes of ring a band scaler takes; a plan that needs more is
// refused (by Open), and the caller scales the whole image instead.
constexpr uint64_t kMaxBandRingBytes = 64ull << 20;

class BandScaler {
 public:
  BandScaler() = default;
  BandScaler(const BandScaler&) = delete;
  BandScaler& operator=(const BandScaler&) = delete;

  // Takes the plan. False when its ring would pass kMaxBandRingBytes.
  // Throws std::bad_alloc.
  bool Open(ScalePlan&& plan);

  // The bytes the ring and scratch rows would take for `plan`.
  static uint64_t RingBytes(const ScalePlan& plan);

  // Takes the next `count` whole input rows at `rows` (the caller checks
  // that they fit in the image) and appends every output row they finish to
  // `out`. Throws std::bad_alloc (the scaler is then unusable).
  void Feed(const uint8_t* rows, uint32_t count, std::vector<uint8_t>* out);

  uint32_t rowsIn() const { return rowsIn_; }
  uint32_t rowsOut() const { return rowsOut_; }
  const ScalePlan& plan() const { return plan_; }
  uint64_t MemoryInUse() const {
    return sizeof(*this) + (ring_.size() + source_.size() + acc_.size()) * sizeof(float) + total_.size() * sizeof(double);
  }

 private:
  bool Filtering() const;
  void TakeRow(const uint8_t* row, std::vector<uint8_t>* out);

  ScalePlan plan_;
  uint32_t slots_ = 0;
  // The last input row output rows [0, y] need (a window's first row can go
  // back by a tap where a zero weight was trimmed, so this is a running maximum).
  std::vector<uint32_t> ready_;
  std::vector<float> ring_, source_, acc_;
  std::vector<double> total_;  // the blocks' sums, for a column of more taps than one block
  uint32_t rowsIn_ = 0, rowsOut_ = 0;
};

}  // namespace pixmill

#endif  // PIXMILL_OPS_SCALE_BANDS_H_
