// The band-wise scale; see scale_bands.h. Input row r of a filtering plan
// goes, once filtered, to ring slot r % slots. Output row y reads rows
// [first[y], first[y] + taps) and is made, in order, once row ready[y] (the
// running maximum of the windows' last rows) has come. first[] may step back
// by a trimmed tap, so the ring spans, for every y, ready[y] back to the
// lowest first row of any output from y on: no row an output still needs is
// overwritten before it is made.
#include "scale_bands.h"

#include <algorithm>
#include <cstring>

namespace pixmill {

bool BandScaler::Filtering() const {
  return plan_.kernel != ScaleKernel::kNearest &&
         !(plan_.inWidth == plan_.outWidth && plan_.inHeight == plan_.outHeight);
}

namespace {

// The rows the ring needs for `axis`, and each output row's ready row.
uint32_t RingSlots(const ScaleAxis& axis, std::vector<uint32_t>* ready) {
  const uint32_t n = axis.outSize, taps = axis.taps;
  std::vector<uint32_t> lowest(n);
  uint32_t low = UINT32_MAX;
  for (uint32_t y = n; y-- > 0;) lowest[y] = low = std::min(low, axis.first[y]);
  uint32_t slots = taps, end = 0;
  if (ready) ready->assign(n, 0);
  for (uint32_t y = 0; y < n; ++y) {
    end = std::max(end, axis.first[y] + taps - 1);
    if (ready) (*ready)[y] = end;
    slots = std::max(slots, end - lowest[y] + 1);
  }
  return slots;
}

}  // namespace

uint64_t BandScaler::RingBytes(const ScalePlan& plan) {
  if (plan.kernel == ScaleKernel::kNearest) return 0;
  const uint64_t ringRow = uint64_t(plan.outWidth) * plan.work;
  const uint64_t total = plan.vertical.taps >= kScaleBlock ? ringRow * sizeof(double) : 0;
  return (uint64_t(RingSlots(plan.vertical, nullptr)) * ringRow + ringRow + uint64_t(plan.inWidth) * plan.work) * sizeof(float) + total;
}

bool BandScaler::Open(ScalePlan&& plan) {
  plan_ = std::move(plan);
  rowsIn_ = rowsOut_ = 0;
  if (!Filtering()) return true;
  if (RingBytes(plan_) > kMaxBandRingBytes) return false;
  const uint64_t ringRow = uint64_t(plan_.outWidth) * plan_.work;
  slots_ = RingSlots(plan_.vertical, &ready_);
  ring_.assign(uint64_t(slots_) * ringRow, 0.0f);
  acc_.assign(ringRow, 0.0f);
  source_.assign(uint64_t(plan_.inWidth) * plan_.work, 0.0f);
  total_.assign(plan_.vertical.taps >= kScaleBlock ? ringRow : 0, 0.0);
  return true;
}

void BandScaler::TakeRow(const uint8_t* row, std::vector<uint8_t>* out) {
  const uint32_t r = rowsIn_++;
  const uint64_t outRow = ScaleRowBytes(plan_, plan_.outWidth);
  if (plan_.kernel == ScaleKernel::kNearest) {
    // Every output row whose source row this is, columns mapped as ScaleRows maps them.
    const uint64_t px = uint64_t(plan_.layout.channels) * plan_.layout.sampleBytes;
    while (rowsOut_ < plan_.outHeight && plan_.nearestY[rowsOut_] == r) {
      const size_t at = out->size();
      out->resize(at + outRow);
      uint8_t* dst = out->data() + at;
      for (uint32_t x = 0; x < plan_.outWidth; ++x) std::memcpy(dst + x * px, row + plan_.nearestX[x] * px, px);
      ++rowsOut_;
    }
    return;
  }
  if (!Filtering()) {
    out->insert(out->end(), row, row + outRow);
    ++rowsOut_;
    return;
  }
  const ScaleAxis& v = plan_.vertical;
  if (rowsOut_ >= plan_.outHeight) return;  // rows past the last output's support
  const uint64_t ringRow = uint64_t(plan_.outWidth) * plan_.work;
  ScaleRowHorizontal(plan_, row, source_.data(), ring_.data() + uint64_t(r % slots_) * ringRow);
  while (rowsOut_ < plan_.outHeight && ready_[rowsOut_] <= r) {
    const uint32_t y = rowsOut_++;
    // Summed as the whole-image scale (ScaleRows) sums: blocks of
    // kScaleBlock taps in floats, the blocks' sums in double.
    bool start = true;
    uint32_t inBlock = 0;
    bool totalled = false;
    for (uint32_t k = 0; k < v.taps; ++k) {
      const float w = v.weights[uint64_t(y) * v.taps + k];
      if (w == 0.0f) continue;
      const uint32_t source = v.first[y] + k;
      ScaleRowAccumulate(plan_, acc_.data(), ring_.data() + uint64_t(source % slots_) * ringRow, w, start);
      start = false;
      if (++inBlock == kScaleBlock) {
        ScaleRowAddBlock(plan_, total_.data(), acc_.data(), totalled);
        totalled = true;
        inBlock = 0;
        start = true;
      }
    }
    if (totalled) {
      if (inBlock > 0) ScaleRowAddBlock(plan_, total_.data(), acc_.data(), true);
      for (uint64_t i = 0; i < ringRow; ++i) acc_[i] = float(total_[i]);
    }
    const size_t at = out->size();
    out->resize(at + outRow);
    ScaleRowFinish(plan_, acc_.data(), out->data() + at);
  }
}

void BandScaler::Feed(const uint8_t* rows, uint32_t count, std::vector<uint8_t>* out) {
  const uint64_t inRow = ScaleRowBytes(plan_, plan_.inWidth);
  for (uint32_t i = 0; i < count && rowsIn_ < plan_.inHeight; ++i) TakeRow(rows + i * inRow, out);
}

}  // namespace pixmill
