// The optimiser (see optimize.h). The decoded image is held in one canonical
// form, RGBA at 8 bits (when every sample fits) or 16 bits in host order;
// each candidate is that image written in one colour type and depth that
// holds it exactly, so the decoder gives back the same canonical pixels. The
// file is written here chunk by chunk: the kept chunks are copied as the
// input has them, and IHDR, PLTE, tRNS, bKGD and sBIT are written for the
// candidate's colour type.
#include "optimize.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "../decode/decoder.h"
#include "../common/sizes.h"
#include "deflater.h"
#include "filter.h"
#include "strips.h"

namespace pixmill {

const char kOptimizeAnimated[] =
    "optimize does not take animated PNGs (acTL): their frames would not be optimised.";
const char kOptimizeNoMemory[] = "Out of memory while optimising the PNG.";

namespace {

constexpr uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
// The largest filtered image zopfli is given: it needs several times its
// input in memory and ends the process when an allocation fails.
constexpr uint64_t kZopfliMaxBytes = 24u << 20;
// The trials of an image of more filtered bytes than kTrialLarge are
// deflated at a level 4 below the budget's (at least 1): the whole image at a
// low level ranks the filters better than a sample at a higher one, and in
// less time. Those of an image of at most kTrialFinal bytes are deflated at
// the final level (a fast level's ranking is a poor guide for them).
constexpr size_t kTrialLarge = 8u << 20;
constexpr size_t kTrialFinal = 256u << 10;

uint32_t Be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
bool TypeIs(const char* type, const char* name) { return std::memcmp(type, name, 4) == 0; }
bool TypeIn(const char* type, const char* const* names) {
  for (; *names != nullptr; ++names) {
    if (TypeIs(type, *names)) return true;
  }
  return false;
}

// Chunks this file knows the rules of; the others are kept only when they
// are safe to copy (a lower-case fourth letter).
const char* const kKnown[] = {"cHRM", "gAMA", "iCCP", "sBIT", "sRGB", "cICP", "mDCV", "cLLI", "bKGD",
                              "hIST", "pHYs", "sPLT", "tIME", "iTXt", "tEXt", "zTXt", "eXIf", "oFFs",
                              "pCAL", "sCAL", "sTER", "gIFg", "gIFx", nullptr};
// What 'safe' keeps: the chunks that change how the image is shown.
const char* const kShown[] = {"iCCP", "sRGB", "gAMA", "cHRM", "cICP", "mDCV", "cLLI", "pHYs", "eXIf",
                              "sTER", nullptr};
// Written for each candidate rather than copied.
const char* const kRewritten[] = {"IHDR", "PLTE", "IDAT", "IEND", "tRNS", "bKGD", "sBIT", "hIST", nullptr};

struct Chunk {
  char type[4];
  size_t offset;  // of the data, in the input copy
  uint32_t length;
  int place;  // 0 before PLTE (or before the image data without PLTE), 1 after PLTE, 2 after the image data
};

// The file as its chunks give it.
struct FileChunks {
  uint8_t ihdr[13] = {};
  bool hasIhdr = false;
  std::vector<uint8_t> plte, trns, bkgd, sbit, hist;
  bool hasPlte = false, hasTrns = false, hasBkgd = false, hasSbit = false, hasHist = false;
  bool animated = false, pcal = false;
  std::vector<uint8_t> idat;  // the image data, as one zlib stream
  std::vector<Chunk> others;  // every other ancillary chunk with a good CRC
};

void ReadChunks(const std::vector<uint8_t>& in, FileChunks* out) {
  size_t at = 8;
  int place = 0;
  while (in.size() - at >= 12) {
    const uint32_t length = Be32(&in[at]);
    if (length > 0x7fffffff || in.size() - at - 12 < length) break;
    const char* type = reinterpret_cast<const char*>(&in[at + 4]);
    const uint8_t* data = &in[at + 8];
    const uint32_t crc = static_cast<uint32_t>(crc32(crc32(0, &in[at + 4], 4), data, length));
    const bool good = crc == Be32(&in[at + 8 + length]);
    at += 12 + size_t(length);
    if (TypeIs(type, "IEND")) break;
    if (TypeIs(type, "IDAT")) {
      out->idat.insert(out->idat.end(), data, data + length);
      place = 2;
      continue;
    }
    if (!good) continue;
    auto take = [&](std::vector<uint8_t>* v, bool* has) {
      if (*has) return;
      v->assign(data, data + length);
      *has = true;
    };
    if (TypeIs(type, "IHDR")) {
      if (length == 13 && !out->hasIhdr) std::memcpy(out->ihdr, data, 13), out->hasIhdr = true;
    } else if (TypeIs(type, "PLTE")) {
      take(&out->plte, &out->hasPlte);
      if (place == 0) place = 1;
    } else if (TypeIs(type, "tRNS")) {
      // Before PLTE it is ignored (libpng drops it), and so it is here.
      if (out->ihdr[9] != 3 || out->hasPlte) take(&out->trns, &out->hasTrns);
    } else if (TypeIs(type, "bKGD")) {
      take(&out->bkgd, &out->hasBkgd);
    } else if (TypeIs(type, "sBIT")) {
      take(&out->sbit, &out->hasSbit);
    } else if (TypeIs(type, "hIST")) {
      take(&out->hist, &out->hasHist);
    } else if (TypeIs(type, "acTL") || TypeIs(type, "fcTL") || TypeIs(type, "fdAT")) {
      out->animated = true;
    } else if (!(type[0] & 0x20)) {
      continue;  // an unknown critical chunk: the decoder refuses the file anyway
    } else {
      Chunk c;
      std::memcpy(c.type, type, 4);
      c.offset = size_t(data - in.data());
      c.length = length;
      c.place = place;
      if (TypeIs(type, "pCAL")) out->pcal = true;
      out->others.push_back(c);
    }
  }
}

bool Keeps(StripMode strip, const char* type) {
  if (strip == StripMode::kAll) return false;
  if (strip == StripMode::kSafe) return TypeIn(type, kShown);
  return TypeIn(type, kKnown) || (type[3] & 0x20) != 0;
}

// One way to write the image: a colour type and depth that hold every
// canonical pixel exactly.
struct Candidate {
  int colorType = 6, bitDepth = 8;
  std::vector<uint32_t> palette;  // RGBA as loaded from memory, for type 3
  bool hasKey = false;
  uint16_t key[3] = {};           // the tRNS colour at the candidate's depth (gray in key[0])
  std::vector<uint8_t> rows;      // unfiltered rows, pass after pass
  struct Pass {
    uint32_t width, height;
    uint64_t rowBytes;
    size_t offset;
    uint32_t x0, y0, dx, dy;  // where its pixels stand in the image
  };
  std::vector<Pass> passes;
  unsigned bpp = 4;               // the filters' bytes per pixel
  std::string name;
};

struct Trial {
  size_t candidate = 0;
  FilterChoice filter = FilterChoice::kNone;
  std::vector<uint8_t> types;  // each row's filter type, as chosen
  uint64_t size = UINT64_MAX;
  uint64_t filteredBytes = 0;
  // A small image's trial is deflated at the final level at once: its stream.
  std::vector<uint8_t> stream;
  bool final = false;
};

struct Final {
  size_t trial = 0;
  const Deflater* deflater = nullptr;
  int level = 0;
  std::vector<uint8_t> stream;  // a zlib stream, or a strip's raw deflate data
  bool ok = false;
  // A strip of one final deflate: filtered bytes [begin, end), strip `piece`
  // of `pieces`; its Adler-32.
  size_t piece = 0, pieces = 1;
  uint64_t begin = 0, end = 0;
  uint32_t adler = 1;
};

// A final cut into strips of at least this many filtered bytes.
constexpr uint64_t kFinalStrip = 2u << 20;

struct Budget {
  std::vector<FilterChoice> filters;  // empty: the one heuristic choice
  int forms;                          // candidates tried (best first)
  int paletteOrders;
  int trialLevel;                     // 0: no trials (one choice only)
  int finals;                         // trials deflated hard
  int finalLevel;
  bool zopfli;
};

Budget BudgetOf(int effort) {
  using F = FilterChoice;
  const std::vector<F> few = {F::kNone, F::kAdaptive};
  const std::vector<F> some = {F::kNone, F::kAdaptive, F::kEntropy};
  const std::vector<F> many = {F::kNone, F::kSub, F::kUp, F::kPaeth, F::kAdaptive, F::kEntropy};
  const std::vector<F> every = {F::kNone, F::kSub, F::kUp, F::kAverage, F::kPaeth, F::kAdaptive, F::kEntropy};
  std::vector<F> brute = every;
  brute.push_back(F::kBrute);
  switch (effort) {
    case 0: return {{}, 1, 1, 0, 1, 8, false};
    case 1: return {few, 1, 1, 3, 1, 9, false};
    case 2: return {some, 2, 1, 4, 1, 10, false};
    case 3: return {many, 2, 1, 5, 1, 10, false};
    case 4: return {every, 2, 2, 5, 1, 10, false};
    case 5: return {every, 2, 2, 5, 1, 11, false};
    case 6: return {every, 2, 3, 6, 1, 12, false};
    case 7: return {brute, 2, 3, 6, 2, 12, false};
    case 8: return {brute, 2, 3, 7, 3, 12, false};
    default: return {brute, 2, 3, 7, 3, 12, true};
  }
}

// A small open-addressed set of RGBA colours (8 bits each, as loaded from
// memory), which stops counting past 256 + 1.
class ColourSet {
 public:
  ColourSet() : slots_(1024, 0), used_(1024, 0), index_(1024, 0) {}
  // The slot of `c`, added when new; -1 when full (more than 257 colours).
  int Add(uint32_t c) {
    size_t h = (c * 2654435761u) >> 22;
    for (;;) {
      if (!used_[h]) {
        if (colours.size() > 256) return -1;
        used_[h] = 1, slots_[h] = c, index_[h] = uint16_t(colours.size());
        colours.push_back(c);
        counts.push_back(0);
        return int(h);
      }
      if (slots_[h] == c) return int(h);
      h = (h + 1) & 1023;
    }
  }
  int Find(uint32_t c) const {
    size_t h = (c * 2654435761u) >> 22;
    for (;;) {
      if (!used_[h]) return -1;
      if (slots_[h] == c) return index_[h];
      h = (h + 1) & 1023;
    }
  }
  void Count(int slot) { ++counts[index_[slot]]; }
  std::vector<uint32_t> colours;
  std::vector<uint64_t> counts;

 private:
  std::vector<uint32_t> slots_;
  std::vector<uint8_t> used_;
  std::vector<uint16_t> index_;
};

inline uint32_t LoadRgba(const uint8_t* p) {
  uint32_t c;
  std::memcpy(&c, p, 4);
  return c;
}
inline uint8_t ByteOf(uint32_t c, int i) {
  uint8_t b[4];
  std::memcpy(b, &c, 4);
  return b[i];
}

}  // namespace

struct Optimizer::State {
  OptimizeOptions options;
  Budget budget;
  std::vector<uint8_t> input;
  FileChunks file;
  DecodedPng decoded;
  OutputFormat format = OutputFormat::kRgba8;
  // The canonical pixels: 8-bit RGBA (`px8`, 4 bytes a pixel) or, when
  // `sixteen`, host-order 16-bit RGBA (`px16`).
  bool sixteen = false;
  const uint8_t* px8 = nullptr;
  const uint16_t* px16 = nullptr;
  std::vector<uint8_t> narrowed;  // px8 when a 16-bit image had 8-bit samples only
  uint32_t width = 0, height = 0;
  int sourceColorType = 0, sourceDepth = 8;
  bool interlace = false;  // the candidates are interlaced

  bool keepBkgd = false, keepSbit = false, keepHist = false;
  uint16_t bkgd[3] = {};  // canonical background colour at 8 or 16 bits
  int sig[4] = {};        // canonical significant bits r, g, b, a (0 for alpha when absent)

  std::vector<Candidate> candidates;
  std::vector<Trial> trials;
  std::vector<Final> finals;
  std::atomic<size_t> nextTrial{0}, nextFinal{0};

  OptimizeStatus status = OptimizeStatus::kOk;
  std::string error;
  uint64_t pixels = 0;

  bool Fail(OptimizeStatus s, const std::string& message) {
    status = s;
    error = message;
    return false;
  }
  bool Decode();
  void ReadColourChunks();
  void Analyse();
  void AddCandidate(Candidate&& c);
  void BuildRows(Candidate* c);
  void MakeTrials();
  bool Filter(const Candidate& c, FilterChoice choice, const std::vector<uint8_t>* types,
              std::vector<uint8_t>* out, std::vector<uint8_t>* chosen) const;
  void RunTrial(Trial* t);
  void RunFinal(Final* f);
  bool Write(const Candidate* c, const std::vector<uint8_t>& stream, PngBytes* png) const;
  bool Same(const PngBytes& png) const;
};

bool Optimizer::State::Decode() {
  if (input.size() < 8 || std::memcmp(input.data(), kSignature, 8) != 0) {
    return Fail(OptimizeStatus::kDecodeFailed, "Not a PNG file: the signature is missing.");
  }
  ReadChunks(input, &file);
  if (!file.hasIhdr) return Fail(OptimizeStatus::kDecodeFailed, "Not a PNG file: IHDR is missing.");
  if (file.animated) return Fail(OptimizeStatus::kAnimated, kOptimizeAnimated);
  sourceDepth = file.ihdr[8];
  sourceColorType = file.ihdr[9];
  format = sourceDepth == 16 ? OutputFormat::kRgba16 : OutputFormat::kRgba8;
  DecodeRequest request;
  request.format = format;
  request.maxPixels = options.maxPixels;
  const DecodeStatus st = DecodePng(input.data(), input.size(), request, &decoded);
  if (st == DecodeStatus::kTooManyPixels) {
    pixels = uint64_t(decoded.source.width) * decoded.source.height;
    return Fail(OptimizeStatus::kTooManyPixels, "The image has more pixels than maxPixels allows.");
  }
  if (st == DecodeStatus::kTooLarge) return Fail(OptimizeStatus::kTooLarge, kOptimizeNoMemory);
  if (st != DecodeStatus::kOk) {
    return Fail(OptimizeStatus::kDecodeFailed, decoded.error.empty() ? "The PNG did not decode." : decoded.error);
  }
  width = decoded.output.width;
  height = decoded.output.height;
  interlace = options.keepInterlace && decoded.source.interlace != 0;
  sixteen = format == OutputFormat::kRgba16;
  if (sixteen) {
    px16 = reinterpret_cast<const uint16_t*>(decoded.pixels);
  } else {
    px8 = decoded.pixels;
  }
  return true;
}

// The background and significant bits of the input in the canonical form,
// when they are kept and make sense; a chunk that does not is dropped.
void Optimizer::State::ReadColourChunks() {
  const int ct = sourceColorType, depth = sourceDepth;
  if (file.hasBkgd && Keeps(options.strip, "bKGD")) {
    const std::vector<uint8_t>& b = file.bkgd;
    const uint32_t max = depth == 16 ? 65535 : (1u << depth) - 1;
    auto scale = [&](uint32_t v) -> uint16_t { return uint16_t(depth >= 8 ? v : v * 255 / max); };
    if (ct == 3 && b.size() == 1 && size_t(b[0]) * 3 + 3 <= file.plte.size()) {
      for (int i = 0; i < 3; ++i) bkgd[i] = file.plte[b[0] * 3 + i];
      keepBkgd = true;
    } else if ((ct == 0 || ct == 4) && b.size() == 2 && (uint32_t(b[0]) << 8 | b[1]) <= max) {
      bkgd[0] = bkgd[1] = bkgd[2] = scale(uint32_t(b[0]) << 8 | b[1]);
      keepBkgd = true;
    } else if ((ct == 2 || ct == 6) && b.size() == 6) {
      keepBkgd = true;
      for (int i = 0; i < 3; ++i) {
        const uint32_t v = uint32_t(b[2 * i]) << 8 | b[2 * i + 1];
        if (v > max) keepBkgd = false;
        bkgd[i] = uint16_t(v);
      }
    }
  }
  if (file.hasSbit && Keeps(options.strip, "sBIT")) {
    const std::vector<uint8_t>& s = file.sbit;
    const int limit = ct == 3 ? 8 : depth;
    const size_t want = ct == 0 ? 1 : ct == 4 ? 2 : ct == 6 ? 4 : 3;
    bool ok = s.size() == want;
    for (size_t i = 0; ok && i < s.size(); ++i) ok = s[i] >= 1 && s[i] <= limit;
    if (ok) {
      keepSbit = true;
      if (ct == 0 || ct == 4) sig[0] = sig[1] = sig[2] = s[0];
      else sig[0] = s[0], sig[1] = s[1], sig[2] = s[2];
      sig[3] = ct == 4 ? s[1] : ct == 6 ? s[3] : 0;
    }
  }
  keepHist = file.hasHist && Keeps(options.strip, "hIST");
}

void Optimizer::State::AddCandidate(Candidate&& c) {
  const int channels = Channels(c.colorType);
  c.bpp = std::max(1, channels * c.bitDepth / 8);
  candidates.push_back(std::move(c));
}

// Works out which colour types and depths hold the image exactly and makes
// the candidates, best first.
void Optimizer::State::Analyse() {
  const uint64_t count = uint64_t(width) * height;
  // A 16-bit image whose samples are all v * 257 is an 8-bit one.
  if (sixteen) {
    bool eight = !keepBkgd || (bkgd[0] % 257 == 0 && bkgd[1] % 257 == 0 && bkgd[2] % 257 == 0);
    for (uint64_t i = 0; eight && i < count * 4; ++i) eight = px16[i] % 257 == 0;
    if (eight) {
      narrowed.resize(count * 4);
      for (uint64_t i = 0; i < count * 4; ++i) narrowed[i] = uint8_t(px16[i] >> 8);
      for (uint16_t& v : bkgd) v = uint16_t(v >> 8);
      sixteen = false;
      px8 = narrowed.data();
    }
  }
  const uint32_t maxA = sixteen ? 65535 : 255;
  auto sample = [&](uint64_t i, int k) -> uint32_t { return sixteen ? px16[i * 4 + k] : px8[i * 4 + k]; };

  // One pass: opaque, gray, the colour key, the colours, the gray depth.
  bool opaque = true, gray = true, keyOk = true, haveKey = false;
  uint32_t key[3] = {};
  unsigned grayMod = 0;  // bit d set: some gray value is not a d-bit one
  ColourSet colours;
  bool fewColours = !sixteen;
  uint32_t last = 0;
  int lastSlot = -1;
  for (uint64_t i = 0; i < count; ++i) {
    const uint32_t r = sample(i, 0), g = sample(i, 1), b = sample(i, 2), a = sample(i, 3);
    if (a != maxA) opaque = false;
    if (r != g || g != b) gray = false;
    if (a == 0) {
      if (!haveKey) key[0] = r, key[1] = g, key[2] = b, haveKey = true;
      else if (r != key[0] || g != key[1] || b != key[2]) keyOk = false;
    } else if (a != maxA) {
      keyOk = false;
    }
    if (!sixteen) {
      if (r % 255) grayMod |= 2;
      if (r % 85) grayMod |= 4;
      if (r % 17) grayMod |= 16;
      if (fewColours) {
        const uint32_t c = LoadRgba(px8 + i * 4);
        if (c != last || lastSlot < 0) {
          lastSlot = colours.Add(c);
          last = c;
          if (lastSlot < 0) fewColours = false;
        }
        if (lastSlot >= 0) colours.Count(lastSlot);
      }
    }
  }
  if (opaque) keyOk = false;
  // The key colour must never stand in an opaque pixel.
  for (uint64_t i = 0; keyOk && i < count; ++i) {
    if (sample(i, 3) == maxA && sample(i, 0) == key[0] && sample(i, 1) == key[1] && sample(i, 2) == key[2]) {
      keyOk = false;
    }
  }
  // The background must be written in the candidate's terms too.
  bool grayBkgd = true;
  if (keepBkgd) {
    grayBkgd = bkgd[0] == bkgd[1] && bkgd[1] == bkgd[2];
    if (!sixteen) {
      const uint32_t v = bkgd[0];
      if (v % 255) grayMod |= 2;
      if (v % 85) grayMod |= 4;
      if (v % 17) grayMod |= 16;
    }
  }
  // An ICC profile kept says whether the image is gray or colour.
  bool iccGray = false, iccColour = false;
  if (decoded.metadata.hasIcc && decoded.metadata.iccProfile.size() >= 20 && Keeps(options.strip, "iCCP")) {
    const char* space = reinterpret_cast<const char*>(decoded.metadata.iccProfile.data() + 16);
    iccGray = TypeIs(space, "GRAY");
    iccColour = !iccGray;
  }
  const bool grayForm = gray && grayBkgd && !iccColour;
  const bool paletteForm = fewColours && !iccGray;
  const int depth = sixteen ? 16 : 8;

  // The form without a palette.
  Candidate plain;
  plain.bitDepth = depth;
  if (grayForm) {
    plain.colorType = opaque || keyOk ? 0 : 4;
    if (plain.colorType == 0 && !sixteen) {
      plain.bitDepth = !(grayMod & 2) ? 1 : !(grayMod & 4) ? 2 : !(grayMod & 16) ? 4 : 8;
    }
  } else {
    plain.colorType = opaque || keyOk ? 2 : 6;
  }
  if (keyOk) {
    plain.hasKey = true;
    const uint32_t div = plain.bitDepth >= 8 ? 1 : 255 / ((1u << plain.bitDepth) - 1);
    for (int k = 0; k < 3; ++k) plain.key[k] = uint16_t(key[k] / div);
  }

  std::vector<Candidate> palettes;
  if (paletteForm) {
    // The background's colour must be in the palette.
    if (keepBkgd) {
      bool found = false;
      for (uint32_t c : colours.colours) {
        found = found || (ByteOf(c, 0) == bkgd[0] && ByteOf(c, 1) == bkgd[1] && ByteOf(c, 2) == bkgd[2]);
      }
      if (!found) {
        const uint8_t rgba[4] = {uint8_t(bkgd[0]), uint8_t(bkgd[1]), uint8_t(bkgd[2]), 255};
        if (colours.Add(LoadRgba(rgba)) < 0) fewColours = false;
      }
    }
    if (fewColours && colours.colours.size() <= 256) {
      const size_t n = colours.colours.size();
      const int pdepth = n <= 2 ? 1 : n <= 4 ? 2 : n <= 16 ? 4 : 8;
      // Translucent entries first (a shorter tRNS), then by one order each.
      std::vector<size_t> order(n);
      for (size_t i = 0; i < n; ++i) order[i] = i;
      auto opaqueOf = [&](size_t i) { return ByteOf(colours.colours[i], 3) == 255; };
      auto luma = [&](size_t i) {
        const uint32_t c = colours.colours[i];
        return 299 * ByteOf(c, 0) + 587 * ByteOf(c, 1) + 114 * ByteOf(c, 2);
      };
      for (int o = 0; o < budget.paletteOrders && o < 3; ++o) {
        std::vector<size_t> sorted = order;
        std::stable_sort(sorted.begin(), sorted.end(), [&](size_t x, size_t y) {
          if (opaqueOf(x) != opaqueOf(y)) return !opaqueOf(x);
          if (o == 0) return colours.counts[x] > colours.counts[y];
          if (o == 1) return luma(x) < luma(y);
          return false;  // first seen first
        });
        Candidate p;
        p.colorType = 3;
        p.bitDepth = pdepth;
        for (size_t i : sorted) p.palette.push_back(colours.colours[i]);
        p.name = o == 0 ? "popularity" : o == 1 ? "luma" : "first-seen";
        palettes.push_back(std::move(p));
      }
    }
  }

  // Best first: a gray image of few bits beats a palette; otherwise the
  // palette beats the rest.
  std::vector<Candidate> forms;
  const bool grayFirst = plain.colorType == 0;
  if (grayFirst || palettes.empty()) forms.push_back(std::move(plain));
  for (Candidate& p : palettes) forms.push_back(std::move(p));
  if (!grayFirst && !palettes.empty()) forms.push_back(std::move(plain));
  // A budget of one form takes the best form's first order; of two, every
  // palette order and the form without a palette.
  for (size_t i = 0; i < forms.size(); ++i) {
    if (budget.forms == 1 && i > 0) break;
    AddCandidate(std::move(forms[i]));
  }
  for (Candidate& c : candidates) BuildRows(&c);
}

// Writes the candidate's unfiltered rows (every pass of an interlaced one).
void Optimizer::State::BuildRows(Candidate* c) {
  static const uint32_t kPasses[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                         {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  const int channels = Channels(c->colorType);
  const unsigned bits = unsigned(channels * c->bitDepth);
  uint64_t total = 0;
  const int passes = interlace ? 7 : 1;
  for (int p = 0; p < passes; ++p) {
    const uint32_t* q = interlace ? kPasses[p] : nullptr;
    const uint32_t w = q ? (width > q[0] ? (width - q[0] + q[2] - 1) / q[2] : 0) : width;
    const uint32_t h = q ? (height > q[1] ? (height - q[1] + q[3] - 1) / q[3] : 0) : height;
    if (w == 0 || h == 0) continue;
    const uint64_t rowBytes = (uint64_t(w) * bits + 7) / 8;
    c->passes.push_back({w, h, rowBytes, size_t(total), q ? q[0] : 0, q ? q[1] : 0, q ? q[2] : 1, q ? q[3] : 1});
    total += rowBytes * h;
  }
  if (total > kMaxResultBytes * 4ull) throw std::bad_alloc();
  c->rows.assign(size_t(total), 0);
  // The palette lookup: the colour set numbered in this candidate's order.
  ColourSet lookup;
  if (c->colorType == 3) {
    for (uint32_t colour : c->palette) lookup.Add(colour);
  }
  const int d = c->bitDepth;
  const uint32_t div = d >= 8 ? 1 : 255 / ((1u << d) - 1);
  for (const Candidate::Pass& pass : c->passes) {
    const uint32_t x0 = pass.x0, y0 = pass.y0, dx = pass.dx, dy = pass.dy;
    for (uint32_t y = 0; y < pass.height; ++y) {
      uint8_t* out = c->rows.data() + pass.offset + y * pass.rowBytes;
      const uint64_t rowStart = uint64_t(y0 + y * dy) * width;
      uint32_t lastColour = 0;
      int lastIndex = -1;
      for (uint32_t x = 0; x < pass.width; ++x) {
        const uint64_t i = rowStart + x0 + uint64_t(x) * dx;
        if (sixteen) {
          const uint16_t* s = px16 + i * 4;
          const int map[4][4] = {{0, -1}, {0, 1, 2, -1}, {0, 3, -1}, {0, 1, 2, 3}};
          const int* m = c->colorType == 0 ? map[0] : c->colorType == 2 ? map[1] : c->colorType == 4 ? map[2] : map[3];
          for (int k = 0; k < channels; ++k) {
            *out++ = uint8_t(s[m[k]] >> 8);
            *out++ = uint8_t(s[m[k]]);
          }
          continue;
        }
        const uint8_t* s = px8 + i * 4;
        uint32_t value;
        switch (c->colorType) {
          case 0: value = s[0] / div; break;
          case 3: {
            const uint32_t colour = LoadRgba(s);
            if (colour != lastColour || lastIndex < 0) lastIndex = lookup.Find(colour), lastColour = colour;
            value = uint32_t(lastIndex);
            break;
          }
          case 2: *out++ = s[0], *out++ = s[1], *out++ = s[2]; continue;
          case 4: *out++ = s[0], *out++ = s[3]; continue;
          default: std::memcpy(out, s, 4), out += 4; continue;
        }
        if (d == 8) {
          *out++ = uint8_t(value);
        } else {
          // Packed from the high bits; `out` stays at the row's start.
          const uint64_t bit = uint64_t(x) * d;
          out[bit / 8] |= uint8_t(value << (8 - d - bit % 8));
        }
      }
    }
  }
  if (c->name.empty()) {
    c->name = std::to_string(c->colorType) + "/" + std::to_string(c->bitDepth);
  } else {
    c->name = std::to_string(c->colorType) + "/" + std::to_string(c->bitDepth) + " " + c->name;
  }
}

void Optimizer::State::MakeTrials() {
  for (size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& c = candidates[i];
    std::vector<FilterChoice> filters = budget.filters;
    if (filters.empty()) {
      filters.push_back(c.colorType == 3 || c.bitDepth < 8 ? FilterChoice::kNone : FilterChoice::kAdaptive);
    }
    for (FilterChoice f : filters) {
      Trial t;
      t.candidate = i;
      t.filter = f;
      trials.push_back(std::move(t));
    }
  }
}

// Filters every row of `c` with `choice` (or, given `types`, with each row's
// type from it) into `out`, and records each row's type in `chosen`.
bool Optimizer::State::Filter(const Candidate& c, FilterChoice choice, const std::vector<uint8_t>* types,
                              std::vector<uint8_t>* out, std::vector<uint8_t>* chosen) const {
  const FilterSet& set = Filters();
  uint64_t total = 0;
  uint64_t maxRow = 0;
  for (const Candidate::Pass& p : c.passes) total += (p.rowBytes + 1) * p.height, maxRow = std::max(maxRow, p.rowBytes);
  if (total > kMaxResultBytes * 4ull) return false;
  out->resize(size_t(total));
  chosen->clear();
  std::vector<uint8_t> bufA(size_t(maxRow) + kFilterPad, 0), bufB(size_t(maxRow) + kFilterPad, 0);
  std::vector<uint8_t> trial, scratch;
  if (choice == FilterChoice::kEntropy || choice == FilterChoice::kBrute) trial.resize(5 * (size_t(maxRow) + 1));
  size_t at = 0;
  size_t row = 0;
  const Deflater& probe = LibdeflateDeflater();
  for (const Candidate::Pass& p : c.passes) {
    const size_t n = size_t(p.rowBytes);
    uint8_t* prev = bufA.data() + kFilterPad;
    uint8_t* cur = bufB.data() + kFilterPad;
    std::memset(prev, 0, n);
    for (uint32_t y = 0; y < p.height; ++y, ++row) {
      std::memcpy(cur, c.rows.data() + p.offset + size_t(y) * n, n);
      uint8_t* dst = out->data() + at;
      int type = 0;
      if (types != nullptr) {
        type = (*types)[row];
      } else if (choice <= FilterChoice::kPaeth) {
        type = int(choice);
      } else if (choice == FilterChoice::kAdaptive) {
        FilterPaddedRow(set, cur, prev, n, c.bpp, 0xf8, dst);
        type = dst[0];
      } else {
        // Every type written, the best by entropy or by deflated size.
        double best = 0;
        for (int k = 0; k < 5; ++k) {
          uint8_t* t = trial.data() + k * (n + 1);
          t[0] = uint8_t(k);
          set.write(k, cur, prev, n, c.bpp, t + 1);
          double cost;
          if (choice == FilterChoice::kEntropy) {
            uint32_t hist[256] = {};
            for (size_t j = 0; j <= n; ++j) ++hist[t[j]];
            cost = 0;
            for (uint32_t h : hist) {
              if (h) cost -= h * std::log2(double(h));
            }
          } else {
            // The row after up to 16 KiB of the rows before it.
            const size_t context = std::min<size_t>(at, 16384);
            scratch.assign(out->data() + at - context, out->data() + at);
            scratch.insert(scratch.end(), t, t + n + 1);
            std::vector<uint8_t> z;
            if (!probe.whole(2, -1, 0, scratch.data(), scratch.size(), &z)) return false;
            cost = double(z.size());
          }
          if (k == 0 || cost < best) best = cost, type = k;
        }
      }
      if (choice != FilterChoice::kAdaptive || types != nullptr) {
        dst[0] = uint8_t(type);
        set.write(type, cur, prev, n, c.bpp, dst + 1);
      }
      chosen->push_back(uint8_t(type));
      at += n + 1;
      std::swap(prev, cur);
    }
  }
  return true;
}

void Optimizer::State::RunTrial(Trial* t) {
  try {
    std::vector<uint8_t> filtered;
    if (!Filter(candidates[t->candidate], t->filter, nullptr, &filtered, &t->types)) return;
    t->filteredBytes = filtered.size();
    if (budget.trialLevel == 0) {
      t->size = 0;
      return;
    }
    const Candidate& c = candidates[t->candidate];
    std::vector<uint8_t> stream;
    const bool final = filtered.size() <= kTrialFinal;
    const int level = final ? budget.finalLevel
                      : filtered.size() > kTrialLarge ? std::max(1, budget.trialLevel - 4) : budget.trialLevel;
    if (LibdeflateDeflater().whole(level, -1, 0, filtered.data(), filtered.size(), &stream)) {
      // What the colour type costs besides the image data: PLTE and tRNS.
      size_t alphas = 0;
      for (size_t i = 0; i < c.palette.size(); ++i) {
        if (ByteOf(c.palette[i], 3) != 255) alphas = i + 1;
      }
      const uint64_t overhead = c.palette.empty() ? 0 : 12 + 3 * c.palette.size() + (alphas ? 12 + alphas : 0);
      t->size = stream.size() + overhead;
      if (final) t->stream = std::move(stream), t->final = true;
    }
  } catch (const std::bad_alloc&) {
    t->size = UINT64_MAX;
  }
}

void Optimizer::State::RunFinal(Final* f) {
  if (f->ok) return;  // deflated by its trial
  try {
    const Trial& t = trials[f->trial];
    std::vector<uint8_t> filtered, types;
    if (!Filter(candidates[t.candidate], t.filter, &t.types, &filtered, &types)) return;
    if (f->pieces == 1) {
      f->ok = f->deflater->whole(f->level, -1, 0, filtered.data(), filtered.size(), &f->stream);
      return;
    }
    const uint8_t* in = filtered.data() + f->begin;
    const size_t n = size_t(f->end - f->begin);
    f->adler = static_cast<uint32_t>(adler32(1, in, static_cast<uInt>(n)));
    f->ok = f->deflater->strip(f->level, -1, 0, nullptr, 0, in, n, f->piece + 1 == f->pieces, &f->stream);
  } catch (const std::bad_alloc&) {
    f->ok = false;
  }
}

// The file of candidate `c` (or, null, of the input's own image data) with
// the zlib stream `stream` and the kept chunks.
bool Optimizer::State::Write(const Candidate* c, const std::vector<uint8_t>& stream, PngBytes* png) const {
  if (!png->Append(kSignature, 8)) return false;
  uint8_t ihdr[13];
  std::memcpy(ihdr, file.ihdr, 13);
  if (c != nullptr) {
    ihdr[8] = uint8_t(c->bitDepth);
    ihdr[9] = uint8_t(c->colorType);
    ihdr[12] = interlace ? 1 : 0;
  }
  AppendChunk(*png, "IHDR", ihdr, 13);
  const int ct = c != nullptr ? c->colorType : sourceColorType;
  const int depth = c != nullptr ? c->bitDepth : sourceDepth;
  auto copy = [&](int place) {
    for (const Chunk& k : file.others) {
      if (k.place != place || !Keeps(options.strip, k.type)) continue;
      char type[5] = {k.type[0], k.type[1], k.type[2], k.type[3], 0};
      AppendChunk(*png, type, input.data() + k.offset, k.length);
    }
  };
  copy(0);
  // sBIT: before PLTE.
  if (c == nullptr) {
    if (file.hasSbit && Keeps(options.strip, "sBIT")) AppendChunk(*png, "sBIT", file.sbit.data(), file.sbit.size());
  } else if (keepSbit) {
    const int cap = ct == 3 ? 8 : depth;
    auto clamp = [&](int v) { return uint8_t(std::min(v, cap)); };
    const uint8_t grayBits = clamp(std::max(sig[0], std::max(sig[1], sig[2])));
    const uint8_t alphaBits = clamp(sig[3] != 0 ? sig[3] : cap);
    std::vector<uint8_t> s;
    if (ct == 0) s = {grayBits};
    else if (ct == 4) s = {grayBits, alphaBits};
    else if (ct == 6) s = {clamp(sig[0]), clamp(sig[1]), clamp(sig[2]), alphaBits};
    else s = {clamp(sig[0]), clamp(sig[1]), clamp(sig[2])};
    AppendChunk(*png, "sBIT", s.data(), s.size());
  }
  std::vector<uint8_t> plte, trns;
  if (c == nullptr) {
    plte = file.plte;
    trns = file.trns;
    // A colour image's suggested palette is kept by 'none' alone.
    if (ct != 3 && (ct == 0 || ct == 4 || options.strip != StripMode::kNone)) plte.clear();
  } else if (ct == 3) {
    size_t alphas = 0;
    for (size_t i = 0; i < c->palette.size(); ++i) {
      const uint32_t e = c->palette[i];
      plte.push_back(ByteOf(e, 0)), plte.push_back(ByteOf(e, 1)), plte.push_back(ByteOf(e, 2));
      if (ByteOf(e, 3) != 255) alphas = i + 1;
    }
    for (size_t i = 0; i < alphas; ++i) trns.push_back(ByteOf(c->palette[i], 3));
  } else {
    if ((ct == 2 || ct == 6) && file.hasPlte && sourceColorType != 3 && options.strip == StripMode::kNone) {
      plte = file.plte;
    }
    if (c->hasKey) {
      const int n = ct == 0 ? 1 : 3;
      for (int k = 0; k < n; ++k) trns.push_back(uint8_t(c->key[k] >> 8)), trns.push_back(uint8_t(c->key[k]));
    }
  }
  if (!plte.empty()) AppendChunk(*png, "PLTE", plte.data(), plte.size());
  if (!trns.empty()) AppendChunk(*png, "tRNS", trns.data(), trns.size());
  // bKGD, hIST: after PLTE.
  if (c == nullptr) {
    if (file.hasBkgd && Keeps(options.strip, "bKGD")) AppendChunk(*png, "bKGD", file.bkgd.data(), file.bkgd.size());
  } else if (keepBkgd) {
    std::vector<uint8_t> b;
    if (ct == 3) {
      for (size_t i = 0; i < c->palette.size() && b.empty(); ++i) {
        const uint32_t e = c->palette[i];
        if (ByteOf(e, 0) == bkgd[0] && ByteOf(e, 1) == bkgd[1] && ByteOf(e, 2) == bkgd[2]) b.push_back(uint8_t(i));
      }
    } else {
      const uint32_t div = depth >= 8 ? 1 : 255 / ((1u << depth) - 1);
      const int n = ct == 0 || ct == 4 ? 1 : 3;
      for (int k = 0; k < n; ++k) {
        const uint32_t v = bkgd[k] / div;
        b.push_back(uint8_t(v >> 8)), b.push_back(uint8_t(v));
      }
    }
    if (!b.empty()) AppendChunk(*png, "bKGD", b.data(), b.size());
  }
  if (keepHist && !plte.empty() && plte == file.plte && (c == nullptr || ct == 3)) {
    AppendChunk(*png, "hIST", file.hist.data(), file.hist.size());
  }
  copy(1);
  for (size_t at = 0; at < stream.size() || at == 0; at += size_t(1) << 30) {
    AppendChunk(*png, "IDAT", stream.data() + at, std::min(stream.size() - at, size_t(1) << 30));
    if (stream.empty()) break;
  }
  copy(2);
  AppendChunk(*png, "IEND", nullptr, 0);
  return true;
}

// Whether `png` decodes to exactly the input's pixels.
bool Optimizer::State::Same(const PngBytes& png) const {
  DecodeRequest request;
  request.format = format;
  DecodedPng again;
  if (DecodePng(png.data(), png.size(), request, &again) != DecodeStatus::kOk) return false;
  return again.size == decoded.size && again.output.width == width && again.output.height == height &&
         std::memcmp(again.pixels, decoded.pixels, decoded.size) == 0;
}

Optimizer::Optimizer(const OptimizeOptions& options) : s_(new State) {
  s_->options = options;
  s_->options.effort = std::max(0, std::min(9, options.effort));
  s_->budget = BudgetOf(s_->options.effort);
}

Optimizer::~Optimizer() = default;

bool Optimizer::Prepare(const uint8_t* png, size_t length) {
  State& s = *s_;
  try {
    s.input.assign(png, png + length);
    if (!s.Decode()) return false;
    s.ReadColourChunks();
    // pCAL maps the stored samples: kept, it keeps the image's own form.
    if (s.file.pcal && Keeps(s.options.strip, "pCAL")) return false;
    s.Analyse();
    s.MakeTrials();
  } catch (const std::bad_alloc&) {
    return s.Fail(OptimizeStatus::kTooLarge, kOptimizeNoMemory);
  }
  return !s.trials.empty();
}

size_t Optimizer::TrialCount() const { return s_->trials.size(); }
size_t Optimizer::FinalCount() const { return s_->finals.size(); }

void Optimizer::RunTrials() {
  for (;;) {
    const size_t i = s_->nextTrial.fetch_add(1);
    if (i >= s_->trials.size()) return;
    s_->RunTrial(&s_->trials[i]);
  }
}

bool Optimizer::ChooseFinals() {
  State& s = *s_;
  std::vector<size_t> order;
  for (size_t i = 0; i < s.trials.size(); ++i) {
    if (s.trials[i].size != UINT64_MAX) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return s.trials[a].size < s.trials[b].size; });
  if (order.size() > size_t(s.budget.finals)) order.resize(size_t(s.budget.finals));
  for (size_t i : order) {
    Final f;
    f.trial = i;
    f.deflater = &LibdeflateDeflater();
    f.level = s.budget.finalLevel;
    if (s.trials[i].final) f.stream = std::move(s.trials[i].stream), f.ok = true;
    // On several threads a large image's deflate is cut into strips of whole rows.
    const Trial& t = s.trials[i];
    const Candidate& c = s.candidates[t.candidate];
    const uint64_t rowSize = c.passes.front().rowBytes + 1;
    const uint64_t pieces = std::min<uint64_t>(s.options.threads, t.filteredBytes / kFinalStrip);
    if (!f.ok && c.passes.size() == 1 && pieces > 1 && t.filteredBytes <= 0xffffffffu) {
      const uint64_t rows = t.filteredBytes / rowSize;
      for (uint64_t k = 0; k < pieces; ++k) {
        Final part = f;
        part.piece = size_t(k);
        part.pieces = size_t(pieces);
        part.begin = rows * k / pieces * rowSize;
        part.end = rows * (k + 1) / pieces * rowSize;
        s.finals.push_back(std::move(part));
      }
      continue;
    }
    s.finals.push_back(std::move(f));
  }
  for (Trial& t : s.trials) std::vector<uint8_t>().swap(t.stream);
  if (s.budget.zopfli && !order.empty() && s.trials[order[0]].filteredBytes <= kZopfliMaxBytes) {
    const uint64_t n = s.trials[order[0]].filteredBytes;
    Final f;
    f.trial = order[0];
    f.deflater = &ZopfliDeflater();
    f.level = n <= (1u << 20) ? 15 : n <= (4u << 20) ? 6 : 2;
    s.finals.push_back(std::move(f));
  }
  // The trials' filtered rows are not needed any more; their choices are.
  return !s.finals.empty();
}

void Optimizer::RunFinals() {
  for (;;) {
    const size_t i = s_->nextFinal.fetch_add(1);
    if (i >= s_->finals.size()) return;
    s_->RunFinal(&s_->finals[i]);
  }
}

OptimizeResult Optimizer::Finish() {
  State& s = *s_;
  OptimizeResult r;
  if (s.status != OptimizeStatus::kOk) {
    r.status = s.status;
    r.error = s.error;
    r.pixels = s.pixels;
    return r;
  }
  try {
    // The input's own image data under the kept chunks: always a choice.
    PngBytes best;
    s.Write(nullptr, s.file.idat, &best);
    r.winner = "input-data";
    // The strips of a final joined into one zlib stream, as the strip
    // encoder joins them: a header, the strips, the combined Adler-32.
    for (size_t i = 0; i < s.finals.size(); ++i) {
      Final& head = s.finals[i];
      if (head.pieces == 1 || head.piece != 0) continue;
      bool ok = true;
      uLong adler = 1;
      std::vector<uint8_t> stream = {0x78, 0xda};
      for (size_t k = 0; k < head.pieces; ++k) {
        const Final& part = s.finals[i + k];
        ok = ok && part.ok;
        stream.insert(stream.end(), part.stream.begin(), part.stream.end());
        adler = adler32_combine(adler, part.adler, static_cast<z_off_t>(part.end - part.begin));
      }
      const uint8_t tail[4] = {uint8_t(adler >> 24), uint8_t(adler >> 16), uint8_t(adler >> 8), uint8_t(adler)};
      stream.insert(stream.end(), tail, tail + 4);
      for (size_t k = 1; k < head.pieces; ++k) s.finals[i + k].ok = false, std::vector<uint8_t>().swap(s.finals[i + k].stream);
      head.stream = std::move(stream);
      head.ok = ok;
      head.pieces = 1;
    }
    std::vector<const Final*> done;
    for (const Final& f : s.finals) {
      if (f.ok && f.pieces == 1) done.push_back(&f);
    }
    std::stable_sort(done.begin(), done.end(), [](const Final* a, const Final* b) { return a->stream.size() < b->stream.size(); });
    for (const Final* f : done) {
      const Trial& t = s.trials[f->trial];
      const Candidate& c = s.candidates[t.candidate];
      PngBytes png;
      s.Write(&c, f->stream, &png);
      if (png.size() >= best.size()) break;
      if (!s.Same(png)) continue;  // never a file of other pixels
      static const char* const kNames[] = {"none", "sub", "up", "average", "paeth", "adaptive", "entropy", "brute"};
      r.winner = c.name + " " + kNames[int(t.filter)] + " " + f->deflater->name + "-" + std::to_string(f->level);
      best = std::move(png);
      break;
    }
    // The input's own data under other chunks is checked too (a chunk the
    // decoder ignored where it stood may count where it is written now).
    if (r.winner == "input-data" && !s.Same(best)) {
      best = PngBytes();
      if (!best.Append(s.input.data(), s.input.size())) throw std::bad_alloc();
    }
    const bool anyStripped = s.options.strip != StripMode::kNone;
    if (best.size() >= s.input.size() && (!anyStripped || best.size() > s.input.size())) {
      PngBytes input;
      if (!input.Append(s.input.data(), s.input.size())) throw std::bad_alloc();
      r.png = std::move(input);
      r.kept = true;
      r.winner = "input";
    } else {
      best.ShrinkToFit();
      r.png = std::move(best);
    }
  } catch (const char* message) {
    r.status = OptimizeStatus::kTooLarge;
    r.error = message;
  } catch (const std::bad_alloc&) {
    r.status = OptimizeStatus::kTooLarge;
    r.error = kOptimizeNoMemory;
  }
  return r;
}

OptimizeResult Optimize(const uint8_t* png, size_t length, const OptimizeOptions& options) {
  Optimizer o(options);
  if (o.Prepare(png, length)) {
    o.RunTrials();
    if (o.ChooseFinals()) o.RunFinals();
  }
  return o.Finish();
}

}  // namespace pixmill
