// Palette quantisation, written for this library.
//
// Colour space. Distances are measured between premultiplied colours in
// sRGB's own encoding: (r a, g a, b a, A) with a = A / 255, each channel
// weighted alike. The sRGB transfer curve spaces its values close to evenly
// in perceived lightness (it is a perceptual encoding, unlike linear light),
// so equal steps in the encoded values look about equally large; weighting
// the primaries by the eye's sensitivity (green most, blue least) was tried
// and lost 0.4 dB of PSNR on photographs for no visible gain. Premultiplying
// makes colours that differ only under low alpha close, as they look, and
// every fully transparent pixel the same point; one palette entry is kept
// for it whenever the image has one, so transparency is exact.
//
// Method. An image with no more distinct colours than asked gets them all,
// exactly, with no dithering. Otherwise:
// 1. Histogram: the distinct colours and their counts, with low bits merged
//    (each bucket keeps the mean of its pixels) until there are at most
//    2^17 buckets, in one pass. Opaque pixels never share a bucket with
//    translucent ones.
// 2. Median cut: starting from one box of all buckets, the box with the
//    largest weighted squared error is split at the weighted median of its
//    widest axis (found by selection, not sorting), until there are as many
//    boxes as colours. Each box's mean
//    is a starting palette entry.
// 3. K-means: rounds of moving each entry to the mean of the buckets nearest
//    to it, which lowers the squared error each round, until a round gains
//    less than a ten-thousandth (or 40 rounds).
// 4. Swaps (see Swap): k-means never moves an entry out of its own cell, so
//    a small cluster of distinct colours far from every entry (a logo, a
//    marker on a photograph) would stay merged into a large neighbour and
//    be lost. The bucket that adds most to the error gets an entry of its
//    own when that takes off more error than the cheapest entry's removal
//    adds; k-means settles the palette after each swap. The same squared
//    error decides as everywhere else, so a rare colour is kept exactly when
//    it matters more to the image than a shade of its common colours.
// 5. Alpha: an entry most of whose pixels are opaque is made opaque, and
//    dithering never makes an opaque pixel translucent (it takes the entry
//    nearest its own colour instead): an opaque pixel drawn translucent lets
//    the background through.
// 6. Remapping: each pixel takes its nearest entry. With dither > 0, 7/8 of
//    the error is diffused Floyd-Steinberg fashion (serpentine rows), capped,
//    and scaled by `dither` and by the pixel's activity (the largest byte
//    difference from its four neighbours): a pixel of a flat area (activity
//    0) takes the entry nearest its own colour and sends no error, so flat
//    areas stay flat; smooth gradients (activity up to 2), where banding
//    would show, diffuse all of it; busier pixels less and less, down to a
//    tenth from activity 12, since their own detail and noise hide the
//    steps between entries and diffused error would only add noise. An
//    opaque pixel takes no alpha error, a fully transparent one no error.
//
// Nearest-entry search: the entries sorted by the sum of their coordinates
// (a projection that never exceeds the distance), a first guess (the entry
// found for the previous pixel), accepted at once when it lies within half
// the distance to the guess's own nearest neighbour, else a scan outward
// from the query's projection that stops when the projection alone exceeds
// the best distance found.
#include "quantize.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <numeric>

#include "../common/sizes.h"

namespace pixmill {
namespace {

constexpr float kWeight[4] = {1.0f, 1.0f, 1.0f, 1.0f};
constexpr uint32_t kMaxBuckets = 1u << 17;
// K-means rounds at most, after the median cut and after each swap.
constexpr int kRounds = 40;
constexpr int kSettleRounds = 3;
// Swaps of an entry to a badly served colour (see Swap).
constexpr int kSwaps = 8;
// Dithering by neighbourhood activity (see DitherShare): full up to kSmooth,
// falling to kBusyShare at kBusy.
constexpr int kSmooth = 2;
constexpr int kBusy = 12;
constexpr float kBusyShare = 0.1f;
// The share of each pixel's error that is diffused at all: somewhat less
// than all of it, so that error does not build up into noise where no entry
// lies near (the palette's edges, translucent colours).
constexpr float kDamping = 0.875f;
// A pixel's error counts as far from the palette above kFar times the
// palette's root mean squared error (and above kFarFloor).
constexpr float kFar = 2.5f;
constexpr float kFarFloor = 8.0f;

using Vec = float[4];

inline float Dist(const float* a, const float* b) {
  const float d0 = a[0] - b[0], d1 = a[1] - b[1], d2 = a[2] - b[2], d3 = a[3] - b[3];
  return d0 * d0 + d1 * d1 + d2 * d2 + d3 * d3;
}

inline void ToSpace(float r, float g, float b, float a, float* v) {
  const float f = a / 255.0f;
  v[0] = kWeight[0] * r * f;
  v[1] = kWeight[1] * g * f;
  v[2] = kWeight[2] * b * f;
  v[3] = kWeight[3] * a;
}

inline uint8_t Byte(float v) { return v <= 0 ? 0 : v >= 255 ? 255 : uint8_t(v + 0.5f); }

// Back to straight RGBA bytes.
inline void FromSpace(const float* v, uint8_t* rgba) {
  const float a = v[3] / kWeight[3];
  rgba[3] = Byte(a);
  if (rgba[3] == 0) {
    rgba[0] = rgba[1] = rgba[2] = 0;
    return;
  }
  const float f = 255.0f / std::max(a, 0.5f);
  for (int c = 0; c < 3; ++c) rgba[c] = Byte(v[c] / kWeight[c] * f);
}

// An open-addressing map from 32-bit keys to 32-bit values.
class ColourMap {
 public:
  explicit ColourMap(uint32_t capacityLog2)
      : mask_((1u << capacityLog2) - 1), slots_(size_t(mask_) + 1, kEmpty) {}
  // The value for `key`, inserting `fresh` when absent; *added tells which.
  uint32_t Find(uint32_t key, uint32_t fresh, bool* added) {
    uint32_t h = (key * 0x9E3779B1u) >> 7;
    for (;; ++h) {
      uint64_t& s = slots_[h & mask_];
      if (s == kEmpty) {
        s = (uint64_t(key) << 32) | fresh;
        *added = true;
        return fresh;
      }
      if (uint32_t(s >> 32) == key) {
        *added = false;
        return uint32_t(s);
      }
    }
  }
  // Sets the value of `key`, which is in the map.
  void Put(uint32_t key, uint32_t value) {
    for (uint32_t h = (key * 0x9E3779B1u) >> 7;; ++h) {
      uint64_t& s = slots_[h & mask_];
      if (uint32_t(s >> 32) == key) {
        s = (uint64_t(key) << 32) | value;
        return;
      }
    }
  }
  void Clear() { std::fill(slots_.begin(), slots_.end(), kEmpty); }

 private:
  static constexpr uint64_t kEmpty = ~uint64_t(0);
  uint32_t mask_;
  std::vector<uint64_t> slots_;
};

inline uint32_t KeyOf(const uint8_t* p, uint32_t channels) {
  const uint8_t a = channels == 4 ? p[3] : 255;
  if (a == 0) return 0;
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | a;
}

struct Bucket {
  double sum[4] = {0, 0, 0, 0};  // straight RGBA sums
  double count = 0;
  Vec v;                         // the mean in the working space
  uint32_t key = 0;              // the colour key the bucket's pixels share
};

// The nearest-entry search over a fixed palette (see the header comment).
class Nearest {
 public:
  explicit Nearest(const std::vector<std::array<float, 4>>* pal) : pal_(*pal) {
    const size_t n = pal_.size();
    order_.resize(n);
    std::iota(order_.begin(), order_.end(), 0);
    proj_.resize(n);
    std::vector<float> key(n);
    for (size_t i = 0; i < n; ++i) key[i] = Proj(pal_[i].data());
    std::sort(order_.begin(), order_.end(), [&](uint32_t a, uint32_t b) { return key[a] < key[b]; });
    for (size_t i = 0; i < n; ++i) proj_[i] = key[order_[i]];
    half_.assign(n, 0);
    for (size_t i = 0; i < n; ++i) {
      float best = INFINITY;
      for (size_t j = 0; j < n; ++j) {
        if (j != i) best = std::min(best, Dist(pal_[i].data(), pal_[j].data()));
      }
      half_[i] = best / 4;  // (distance / 2) squared
    }
  }

  uint32_t Find(const float* x, uint32_t guess) const {
    float best = Dist(x, pal_[guess].data());
    if (best <= half_[guess]) return guess;
    uint32_t found = guess;
    const float px = Proj(x);
    const size_t n = proj_.size();
    size_t hi = size_t(std::lower_bound(proj_.begin(), proj_.end(), px) - proj_.begin());
    size_t lo = hi;  // scan [.., lo) downward and [hi, ..) upward
    while (lo > 0 || hi < n) {
      if (hi < n) {
        const float d = proj_[hi] - px;
        if (d * d >= best) {
          hi = n;
        } else {
          const uint32_t j = order_[hi++];
          const float e = Dist(x, pal_[j].data());
          if (e < best || (e == best && j < found)) best = e, found = j;
        }
      }
      if (lo > 0) {
        const float d = px - proj_[lo - 1];
        if (d * d >= best) {
          lo = 0;
        } else {
          const uint32_t j = order_[--lo];
          const float e = Dist(x, pal_[j].data());
          if (e < best || (e == best && j < found)) best = e, found = j;
        }
      }
    }
    return found;
  }

 private:
  // The sum of the coordinates over 2: the projection on a unit vector.
  static float Proj(const float* v) { return (v[0] + v[1] + v[2] + v[3]) * 0.5f; }

  const std::vector<std::array<float, 4>>& pal_;
  std::vector<uint32_t> order_;
  std::vector<float> proj_, half_;
};

struct Box {
  uint32_t begin, end;
  double error;  // weighted squared error about the mean
  int axis;      // the widest axis
};

Box Measure(const std::vector<Bucket>& b, const std::vector<uint32_t>& idx, uint32_t begin, uint32_t end) {
  double w = 0, s[4] = {0, 0, 0, 0}, q[4] = {0, 0, 0, 0};
  for (uint32_t i = begin; i < end; ++i) {
    const Bucket& e = b[idx[i]];
    w += e.count;
    for (int c = 0; c < 4; ++c) {
      s[c] += e.count * e.v[c];
      q[c] += e.count * double(e.v[c]) * e.v[c];
    }
  }
  Box box{begin, end, 0, 0};
  double widest = -1;
  for (int c = 0; c < 4; ++c) {
    const double var = q[c] - s[c] * s[c] / w;
    box.error += var;
    if (var > widest) widest = var, box.axis = c;
  }
  if (end - begin < 2) box.error = -1;  // cannot split
  return box;
}

// Orders idx[begin, end) along `axis` only as far as needed to find the
// bucket c at which the running weight, in that order, first reaches half
// the box's weight, by selection (each step partitions the part that holds
// it about its middle): the buckets before c lie below it, those after it
// above. Returns the cut after c, kept inside the box (begin < cut < end).
uint32_t WeightedMedianCut(const std::vector<Bucket>& b, std::vector<uint32_t>* idx, uint32_t begin, uint32_t end,
                           int axis) {
  auto below = [&](uint32_t x, uint32_t y) { return b[x].v[axis] < b[y].v[axis]; };
  double total = 0;
  for (uint32_t i = begin; i < end; ++i) total += b[(*idx)[i]].count;
  // c lies in [lo, hi); `before` is the weight of [begin, lo).
  uint32_t lo = begin, hi = end;
  double before = 0;
  while (hi - lo > 1) {
    const uint32_t mid = lo + (hi - lo) / 2;
    std::nth_element(idx->begin() + lo, idx->begin() + mid, idx->begin() + hi, below);
    double w = 0;
    for (uint32_t i = lo; i < mid; ++i) w += b[(*idx)[i]].count;
    if (before + w >= total / 2) {
      hi = mid;
    } else {
      before += w;
      lo = mid;
    }
  }
  return std::min(lo + 1, end - 1);
}

// Median cut of the buckets into at most `colors` entries (working space).
std::vector<std::array<float, 4>> MedianCut(const std::vector<Bucket>& b, uint32_t colors) {
  std::vector<uint32_t> idx(b.size());
  std::iota(idx.begin(), idx.end(), 0);
  std::vector<Box> boxes{Measure(b, idx, 0, uint32_t(b.size()))};
  while (boxes.size() < colors) {
    size_t pick = 0;
    for (size_t i = 1; i < boxes.size(); ++i) {
      if (boxes[i].error > boxes[pick].error) pick = i;
    }
    const Box box = boxes[pick];
    if (box.error <= 0) break;
    const uint32_t cut = WeightedMedianCut(b, &idx, box.begin, box.end, box.axis);
    boxes[pick] = Measure(b, idx, box.begin, cut);
    boxes.push_back(Measure(b, idx, cut, box.end));
  }
  std::vector<std::array<float, 4>> pal;
  for (const Box& box : boxes) {
    double w = 0, s[4] = {0, 0, 0, 0};
    for (uint32_t i = box.begin; i < box.end; ++i) {
      const Bucket& e = b[idx[i]];
      w += e.count;
      for (int c = 0; c < 4; ++c) s[c] += e.count * e.v[c];
    }
    pal.push_back({float(s[0] / w), float(s[1] / w), float(s[2] / w), float(s[3] / w)});
  }
  return pal;
}

using Palette = std::vector<std::array<float, 4>>;

inline bool Opaque(const float* v) { return v[3] >= 255.0f * kWeight[3] - 1e-3f; }

// K-means on the buckets (Lloyd's rounds: each bucket to its nearest entry,
// each entry to the mean of its buckets) until a round lowers the weighted
// squared error by less than a ten-thousandth, or `rounds`. With `snap`, one
// round in which an entry most of whose weight is opaque moves to the mean of
// its opaque buckets with alpha 255, so that the opaque pixels it serves have
// an opaque entry (see Remap). `last` holds each bucket's
// entry from the last round (its first guess for the next). Returns the
// weighted squared error of that round.
double KMeans(const std::vector<Bucket>& b, Palette* pal, std::vector<uint32_t>* last, int rounds, bool snap = false) {
  last->resize(b.size(), 0);
  double previous = INFINITY, error = 0;
  for (int round = 0; round < rounds; ++round) {
    Nearest find(pal);
    std::vector<std::array<double, 5>> all(pal->size(), {0, 0, 0, 0, 0}), opaque(pal->size(), {0, 0, 0, 0, 0});
    error = 0;
    for (size_t i = 0; i < b.size(); ++i) {
      const uint32_t j = find.Find(b[i].v, (*last)[i]);
      (*last)[i] = j;
      error += b[i].count * Dist(b[i].v, (*pal)[j].data());
      auto& sums = Opaque(b[i].v) ? opaque[j] : all[j];
      for (int c = 0; c < 4; ++c) sums[c] += b[i].count * b[i].v[c];
      sums[4] += b[i].count;
    }
    for (size_t j = 0; j < pal->size(); ++j) {
      const double w = all[j][4] + opaque[j][4];
      if (w == 0) continue;  // an unused entry stays where it is
      if (snap && opaque[j][4] >= all[j][4]) {
        for (int c = 0; c < 3; ++c) (*pal)[j][c] = float(opaque[j][c] / opaque[j][4]);
        (*pal)[j][3] = 255.0f * kWeight[3];
      } else {
        for (int c = 0; c < 4; ++c) (*pal)[j][c] = float((all[j][c] + opaque[j][c]) / w);
      }
    }
    if (snap) break;
    if (previous - error < previous * 1e-4) break;
    previous = error;
  }
  return error;
}

// Swaps that k-means cannot make: k-means only moves entries within their
// own cells, so a small cluster of distinct colours far from every entry (a
// logo, a marker) stays merged into a large neighbour. Each step takes the
// bucket that adds most to the error (weight times squared distance to its
// entry), estimates the error an entry placed at its colour would take off,
// and the error each entry's removal would add (its buckets moved to the
// entry nearest it: an overestimate), and moves the cheapest entry there when
// the gain is larger; a few k-means rounds then settle the palette. Each swap
// lowers the estimated error, so the steps end.
void Swap(const std::vector<Bucket>& b, Palette* pal, std::vector<uint32_t>* last, int steps) {
  const size_t n = pal->size();
  if (n < 2) return;
  for (int step = 0; step < steps; ++step) {
    std::vector<float> d(b.size());
    size_t worst = 0;
    double most = -1;
    for (size_t i = 0; i < b.size(); ++i) {
      d[i] = Dist(b[i].v, (*pal)[(*last)[i]].data());
      const double e = b[i].count * double(d[i]);
      if (e > most) most = e, worst = i;
    }
    if (most <= 0) return;
    const float* p = b[worst].v;
    double gain = 0;
    for (size_t i = 0; i < b.size(); ++i) {
      const float e = Dist(b[i].v, p);
      if (e < d[i]) gain += b[i].count * double(d[i] - e);
    }
    // Each entry's nearest other entry, and the cost of its removal.
    std::vector<uint32_t> next(n, 0);
    for (size_t j = 0; j < n; ++j) {
      float best = INFINITY;
      for (size_t k = 0; k < n; ++k) {
        if (k == j) continue;
        const float e = Dist((*pal)[j].data(), (*pal)[k].data());
        if (e < best) best = e, next[j] = uint32_t(k);
      }
    }
    std::vector<double> cost(n, 0);
    for (size_t i = 0; i < b.size(); ++i) {
      const uint32_t j = (*last)[i];
      cost[j] += b[i].count * double(Dist(b[i].v, (*pal)[next[j]].data()) - d[i]);
    }
    size_t cheapest = 0;
    for (size_t j = 1; j < n; ++j) {
      if (cost[j] < cost[cheapest]) cheapest = j;
    }
    if (!(cost[cheapest] < gain)) return;
    for (int c = 0; c < 4; ++c) (*pal)[cheapest][c] = p[c];
    KMeans(b, pal, last, kSettleRounds);
  }
}

void Pack(uint32_t width, uint32_t height, const std::vector<uint8_t>& index, QuantizedImage* out) {
  const uint32_t n = uint32_t(out->palette.size() / 4);
  out->bitDepth = n <= 2 ? 1 : n <= 4 ? 2 : n <= 16 ? 4 : 8;
  const uint32_t depth = out->bitDepth;
  out->rowBytes = (uint64_t(width) * depth + 7) / 8;
  out->rows.assign(out->rowBytes * height, 0);
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = out->rows.data() + y * out->rowBytes;
    const uint8_t* in = index.data() + uint64_t(y) * width;
    if (depth == 8) {
      std::memcpy(row, in, width);
      continue;
    }
    for (uint32_t x = 0; x < width; ++x) {
      const uint64_t bit = uint64_t(x) * depth;
      row[bit >> 3] = uint8_t(row[bit >> 3] | (in[x] << (8 - depth - (bit & 7))));
    }
  }
}

// Orders the palette (straight RGBA bytes) with the entries below alpha 255
// first, and renumbers `index` to match.
void Order(std::vector<uint8_t>* palette, std::vector<uint8_t>* index) {
  const uint32_t n = uint32_t(palette->size() / 4);
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  auto luma = [&](uint32_t i) {
    const uint8_t* p = palette->data() + 4 * i;
    return 299 * p[0] + 587 * p[1] + 114 * p[2];
  };
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    const uint8_t aa = (*palette)[4 * a + 3], ab = (*palette)[4 * b + 3];
    if ((aa == 255) != (ab == 255)) return aa < ab;
    if (aa != ab) return aa < ab;
    return luma(a) < luma(b);
  });
  std::vector<uint8_t> sorted(palette->size()), renumber(n);
  for (uint32_t i = 0; i < n; ++i) {
    std::memcpy(sorted.data() + 4 * i, palette->data() + 4 * order[i], 4);
    renumber[order[i]] = uint8_t(i);
  }
  palette->swap(sorted);
  for (uint8_t& v : *index) v = renumber[v];
}

// The exact path: the distinct colours, when there are at most `colors`.
bool Exact(const uint8_t* pixels, uint64_t count, uint32_t channels, uint32_t colors,
           std::vector<uint8_t>* palette, std::vector<uint8_t>* index) {
  ColourMap map(10);
  uint32_t n = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const uint32_t key = KeyOf(pixels + i * channels, channels);
    bool added;
    const uint32_t j = map.Find(key, n, &added);
    if (added) {
      if (++n > colors) return false;
      const uint8_t rgba[4] = {uint8_t(key >> 24), uint8_t(key >> 16), uint8_t(key >> 8), uint8_t(key)};
      palette->insert(palette->end(), rgba, rgba + 4);
    }
    (*index)[i] = uint8_t(j);
  }
  return true;
}

// The buckets of the pixels' colours in one pass: whenever a new colour
// would make more than kMaxBuckets buckets, one more low bit of each channel
// is merged and the buckets so far are merged to match (their sums add up),
// so the result is the histogram of the whole image at the first merge depth
// at which it fits. Opaque pixels keep their own buckets (alpha 255 is never
// merged with 254), so that a bucket's mean is opaque exactly when its pixels
// are.
std::vector<Bucket> Histogram(const uint8_t* pixels, uint64_t count, uint32_t channels, bool* transparent) {
  ColourMap map(19);
  std::vector<Bucket> buckets;
  uint32_t mask = ~0u;
  auto bucketKey = [&](uint32_t key) { return (key & mask) | ((key & 0xff) == 0xff ? 0xff : 0); };
  *transparent = false;
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* p = pixels + i * channels;
    const uint32_t key = KeyOf(p, channels);
    if (key == 0) {
      *transparent = true;
      continue;
    }
    bool added;
    uint32_t j = map.Find(bucketKey(key), uint32_t(buckets.size()), &added);
    while (added && buckets.size() == kMaxBuckets) {
      const uint32_t m = (mask & 0xff) << 1 & 0xff;
      mask = (m << 24) | (m << 16) | (m << 8) | m;
      map.Clear();
      std::vector<Bucket> merged;
      for (const Bucket& e : buckets) {
        bool fresh;
        const uint32_t k = map.Find(bucketKey(e.key), uint32_t(merged.size()), &fresh);
        if (fresh) {
          merged.emplace_back();
          merged.back().key = bucketKey(e.key);
        }
        Bucket& to = merged[k];
        for (int c = 0; c < 4; ++c) to.sum[c] += e.sum[c];
        to.count += e.count;
      }
      buckets.swap(merged);
      j = map.Find(bucketKey(key), uint32_t(buckets.size()), &added);
    }
    if (added) {
      buckets.emplace_back();
      buckets.back().key = bucketKey(key);
    }
    Bucket& e = buckets[j];
    e.sum[0] += p[0];
    e.sum[1] += p[1];
    e.sum[2] += p[2];
    e.sum[3] += channels == 4 ? p[3] : 255;
    e.count += 1;
  }
  for (Bucket& e : buckets) {
    ToSpace(float(e.sum[0] / e.count), float(e.sum[1] / e.count), float(e.sum[2] / e.count),
            float(e.sum[3] / e.count), e.v);
  }
  return buckets;
}

// The largest difference of any byte of pixel (x, y) from the same byte of
// one of its four neighbours (those inside the image): 0 in a flat area.
inline int Activity(const uint8_t* px, uint32_t width, uint32_t height, uint32_t x, uint32_t y, uint32_t channels) {
  const uint64_t i = (uint64_t(y) * width + x) * channels;
  const uint64_t row = uint64_t(width) * channels;
  int most = 0;
  auto against = [&](uint64_t j) {
    for (uint32_t c = 0; c < channels; ++c) most = std::max(most, std::abs(int(px[i + c]) - int(px[j + c])));
  };
  if (x > 0) against(i - channels);
  if (x + 1 < width) against(i + channels);
  if (y > 0) against(i - row);
  if (y + 1 < height) against(i + row);
  return most;
}

// How much of the error a pixel of `activity` diffuses: none in flat areas,
// all of it in smooth ones, where banding would show, and less where the
// image's own detail and noise already hide the steps between entries.
inline float DitherShare(int activity) {
  if (activity == 0) return 0;
  if (activity <= kSmooth) return 1;
  if (activity >= kBusy) return kBusyShare;
  return 1 - (1 - kBusyShare) * float(activity - kSmooth) / float(kBusy - kSmooth);
}

// `typical` is the palette's mean squared error over the image's colours.
void Remap(const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t channels, float dither,
           const std::vector<std::array<float, 4>>& pal, int clear, float typical, std::vector<uint8_t>* index) {
  const float large = std::max(kFar * kFar * typical, kFarFloor * kFarFloor);
  Nearest find(&pal);
  uint32_t guess = 0;
  if (dither <= 0) {
    ColourMap cache(16);
    uint32_t cached = 0;
    for (uint64_t i = 0, n = uint64_t(width) * height; i < n; ++i) {
      const uint8_t* p = pixels + i * channels;
      bool added;
      const uint32_t key = KeyOf(p, channels);
      // The cache holds at most 2^15 colours and starts again when full.
      if (cached == (1u << 15)) cache.Clear(), cached = 0;
      uint32_t j = cache.Find(key, 0, &added);
      if (added) {
        Vec v;
        ToSpace(p[0], p[1], p[2], channels == 4 ? p[3] : 255, v);
        j = guess = find.Find(v, guess);
        cache.Put(key, j);
        ++cached;
      }
      (*index)[i] = uint8_t(j);
    }
    return;
  }
  // Two rows of diffused error, one pixel of margin at each end.
  std::vector<float> errors(2 * (uint64_t(width) + 2) * 4, 0.0f);
  float* cur = errors.data();
  float* next = errors.data() + (uint64_t(width) + 2) * 4;
  const float cap = 48.0f;
  float hi[4];
  for (int c = 0; c < 4; ++c) hi[c] = kWeight[c] * 255.0f;
  for (uint32_t y = 0; y < height; ++y) {
    const bool leftward = y & 1;
    std::fill(next, next + (uint64_t(width) + 2) * 4, 0.0f);
    for (uint32_t n = 0; n < width; ++n) {
      const uint32_t x = leftward ? width - 1 - n : n;
      const uint64_t i = uint64_t(y) * width + x;
      const uint8_t* p = pixels + i * channels;
      Vec v;
      const uint8_t alpha = channels == 4 ? p[3] : 255;
      // A fully transparent pixel is the clear entry, and takes and sends no error.
      if (alpha == 0 && clear >= 0) {
        (*index)[i] = uint8_t(clear);
        continue;
      }
      ToSpace(p[0], p[1], p[2], alpha, v);
      float* e = cur + (uint64_t(x) + 1) * 4;
      const float share = dither * kDamping * DitherShare(Activity(pixels, width, height, x, y, channels));
      if (share == 0) {
        (*index)[i] = uint8_t(guess = find.Find(v, guess));
        continue;
      }
      Vec q;
      for (int c = 0; c < 4; ++c) q[c] = std::min(std::max(v[c] + e[c], 0.0f), hi[c]);
      // An opaque pixel stays opaque: it takes no alpha error.
      if (alpha == 255) q[3] = v[3];
      uint32_t j = guess = find.Find(q, guess);
      // Diffused error never makes an opaque pixel translucent: it then
      // takes the entry nearest its own colour.
      if (alpha == 255 && pal[j][3] < 255.0f * kWeight[3]) j = find.Find(v, guess);
      (*index)[i] = uint8_t(j);
      const int step = leftward ? -4 : 4;
      // An error well above the palette's typical one (where no entry lies
      // near: the gamut's edges) is diffused at half strength, since
      // diffused in full it only spreads into noise.
      const float far = Dist(q, pal[j].data()) > large ? 0.5f : 1.0f;
      for (int c = 0; c < 4; ++c) {
        const float err = std::min(std::max((q[c] - pal[j][c]) * share * far, -cap), cap);
        e[step + c] += err * (7.0f / 16);
        next[(uint64_t(x) + 1) * 4 - step + c] += err * (3.0f / 16);
        next[(uint64_t(x) + 1) * 4 + c] += err * (5.0f / 16);
        next[(uint64_t(x) + 1) * 4 + step + c] += err * (1.0f / 16);
      }
    }
    std::swap(cur, next);
  }
}

}  // namespace

bool Quantize(const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t channels,
              uint32_t colors, float dither, QuantizedImage* out) {
  try {
    const uint64_t count = uint64_t(width) * height;
    std::vector<uint8_t> index(count);
    out->palette.clear();
    out->exact = Exact(pixels, count, channels, colors, &out->palette, &index);
    if (!out->exact) {
      bool transparent = false;
      std::vector<Bucket> buckets = Histogram(pixels, count, channels, &transparent);
      const uint32_t room = colors - (transparent ? 1 : 0);
      std::vector<std::array<float, 4>> pal = MedianCut(buckets, room);
      std::vector<uint32_t> last;
      KMeans(buckets, &pal, &last, kRounds);
      Swap(buckets, &pal, &last, kSwaps);
      double weight = 0;
      for (const Bucket& e : buckets) weight += e.count;
      const double typical = KMeans(buckets, &pal, &last, 1, true) / std::max(weight, 1.0);
      // The entries as bytes, and the working values of those bytes.
      out->palette.assign(pal.size() * 4, 0);
      for (size_t j = 0; j < pal.size(); ++j) {
        FromSpace(pal[j].data(), out->palette.data() + 4 * j);
        const uint8_t* e = out->palette.data() + 4 * j;
        ToSpace(e[0], e[1], e[2], e[3], pal[j].data());
      }
      if (transparent) {
        pal.push_back({0, 0, 0, 0});
        out->palette.insert(out->palette.end(), 4, 0);
      }
      Remap(pixels, width, height, channels, dither, pal, transparent ? int(pal.size()) - 1 : -1, float(typical), &index);
      // Entries no pixel took are dropped.
      std::vector<uint32_t> used(pal.size(), 0);
      for (uint8_t v : index) used[v] = 1;
      std::vector<uint8_t> kept, renumber(pal.size());
      for (size_t j = 0; j < pal.size(); ++j) {
        if (!used[j]) continue;
        renumber[j] = uint8_t(kept.size() / 4);
        kept.insert(kept.end(), out->palette.begin() + 4 * j, out->palette.begin() + 4 * j + 4);
      }
      for (uint8_t& v : index) v = renumber[v];
      out->palette.swap(kept);
    }
    Order(&out->palette, &index);
    Pack(width, height, index, out);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool QuantizeSamples(const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t channels,
                     QuantizeSamplesLayout layout, uint32_t colors, float dither, QuantizedImage* out) {
  if (layout == QuantizeSamplesLayout::k8) return Quantize(pixels, width, height, channels, colors, dither, out);
  std::vector<uint8_t> narrow;
  try {
    narrow.resize(uint64_t(width) * height * channels);
  } catch (const std::bad_alloc&) {
    return false;
  }
  const bool big = layout == QuantizeSamplesLayout::k16BigEndian;
  for (uint64_t i = 0; i < narrow.size(); ++i) {
    uint16_t v;
    if (big) {
      v = uint16_t((pixels[2 * i] << 8) | pixels[2 * i + 1]);
    } else {
      std::memcpy(&v, pixels + 2 * i, 2);
    }
    narrow[i] = uint8_t((uint32_t(v) * 255 + 32895) >> 16);  // round(v / 257)
  }
  return Quantize(narrow.data(), width, height, channels, colors, dither, out);
}

}  // namespace pixmill
