// A PNG-aware mutator for libFuzzer (LLVMFuzzerCustomMutator). The system
// libpng carries no coverage instrumentation, so the fuzzer gets no feedback
// from inside it; mutating whole chunks (and fixing their CRCs) is what lets
// inputs reach libpng's deeper paths instead of dying at the first CRC check.
//
// The fuzz input is `prefix` option bytes followed by a PNG without its
// signature: a sequence of chunks, each length, type, data and CRC. An input
// that does not parse as chunks is mutated bytewise (LLVMFuzzerMutate) and
// usually becomes chunks again through the template insertion below.
#ifndef PIXMILL_FUZZ_PNG_MUTATOR_H_
#define PIXMILL_FUZZ_PNG_MUTATOR_H_

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace pngmut {

struct Chunk {
  std::string type;  // four bytes
  std::vector<uint8_t> data;
  bool badCrc = false;
  bool badLength = false;  // write a length that disagrees with the data
  uint32_t length = 0;     // the length written when badLength is set
};

inline uint32_t Be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

inline void PutBe32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(v >> 24);
  out.push_back(v >> 16);
  out.push_back(v >> 8);
  out.push_back(v);
}

// Parses chunks; false when the bytes are not a whole chunk sequence.
inline bool Parse(const uint8_t* data, size_t size, std::vector<Chunk>* chunks) {
  size_t offset = 0;
  while (offset < size) {
    if (size - offset < 12) return false;
    const uint32_t length = Be32(data + offset);
    if (length > size - offset - 12) return false;
    Chunk chunk;
    chunk.type.assign(reinterpret_cast<const char*>(data + offset + 4), 4);
    chunk.data.assign(data + offset + 8, data + offset + 8 + length);
    chunks->push_back(std::move(chunk));
    offset += 12 + length;
  }
  return !chunks->empty();
}

inline std::vector<uint8_t> Serialize(const std::vector<Chunk>& chunks) {
  std::vector<uint8_t> out;
  for (const Chunk& chunk : chunks) {
    PutBe32(out, chunk.badLength ? chunk.length : static_cast<uint32_t>(chunk.data.size()));
    const size_t typeAt = out.size();
    out.insert(out.end(), chunk.type.begin(), chunk.type.end());
    out.insert(out.end(), chunk.data.begin(), chunk.data.end());
    uLong crc = crc32(0, out.data() + typeAt, static_cast<uInt>(4 + chunk.data.size()));
    if (chunk.badCrc) crc ^= 1;
    PutBe32(out, static_cast<uint32_t>(crc));
  }
  return out;
}

inline std::vector<uint8_t> Deflate(const std::vector<uint8_t>& in, int level) {
  uLongf bound = compressBound(in.size());
  std::vector<uint8_t> out(bound);
  if (compress2(out.data(), &bound, in.data(), in.size(), level) != Z_OK) return {};
  out.resize(bound);
  return out;
}

// Inflates at most `limit` bytes; what a broken stream gave up to its fault.
inline std::vector<uint8_t> Inflate(const uint8_t* in, size_t size, size_t limit) {
  std::vector<uint8_t> out;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return out;
  z.next_in = const_cast<uint8_t*>(in);
  z.avail_in = static_cast<uInt>(size);
  uint8_t buffer[16384];
  int status = Z_OK;
  while (status == Z_OK && out.size() < limit) {
    z.next_out = buffer;
    z.avail_out = sizeof buffer;
    status = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
    if (z.avail_out == sizeof buffer && status == Z_OK) break;
  }
  inflateEnd(&z);
  return out;
}

const char* const kTypes[] = {"IHDR", "PLTE", "IDAT", "IEND", "tRNS", "gAMA", "cHRM", "sRGB",
                              "iCCP", "sBIT", "bKGD", "pHYs", "oFFs", "tIME", "tEXt", "zTXt",
                              "iTXt", "eXIf", "hIST", "sPLT", "sCAL", "pCAL", "sTER", "vpAg",
                              "acTL", "fcTL", "fdAT", "caBX"};
constexpr size_t kTypeCount = sizeof kTypes / sizeof kTypes[0];

// Where compressed data starts in the chunks that hold some: after the
// keyword's NUL and the method byte (zTXt, iCCP), after iTXt's two NULs and
// flags, or at once (IDAT). -1 for other chunks.
inline long CompressedStart(const Chunk& chunk) {
  const std::vector<uint8_t>& d = chunk.data;
  if (chunk.type == "IDAT") return 0;
  if (chunk.type == "fdAT") return d.size() >= 4 ? 4 : -1;
  if (chunk.type == "zTXt" || chunk.type == "iCCP") {
    for (size_t i = 0; i < d.size(); ++i) if (d[i] == 0) return i + 2 <= d.size() ? long(i + 2) : -1;
    return -1;
  }
  if (chunk.type == "iTXt") {
    // keyword NUL, compression flag, method, language NUL, translated NUL
    size_t i = 0;
    while (i < d.size() && d[i] != 0) ++i;
    if (i + 3 > d.size() || d[i + 1] == 0) return -1;  // not compressed
    i += 3;
    for (int field = 0; field < 2; ++field) {
      while (i < d.size() && d[i] != 0) ++i;
      if (i >= d.size()) return -1;
      ++i;
    }
    return long(i);
  }
  return -1;
}

// A plausible new chunk of `type`.
inline Chunk Template(std::mt19937& rng, const std::string& type) {
  Chunk c;
  c.type = type;
  auto bytes = [&](size_t n) { std::vector<uint8_t> v(n); for (auto& b : v) b = rng(); return v; };
  auto text = [&](const char* s) { return std::vector<uint8_t>(s, s + std::strlen(s)); };
  std::vector<uint8_t>& d = c.data;
  if (type == "tEXt") { d = text("Comment"); d.push_back(0); auto t = text("hello"); d.insert(d.end(), t.begin(), t.end()); }
  else if (type == "zTXt" || type == "iCCP") {
    d = text(type == "zTXt" ? "Comment" : "ICC");
    d.push_back(0);
    d.push_back(0);
    std::vector<uint8_t> payload = bytes(rng() % 300);
    if (type == "iCCP" && payload.size() >= 132) {
      payload[0] = 0; payload[1] = 0; payload[2] = payload.size() >> 8; payload[3] = payload.size();
      std::memcpy(&payload[36], "acsp", 4);
      std::memcpy(&payload[12], "mntrRGB XYZ ", 12);
    }
    auto z = Deflate(payload, rng() % 10);
    d.insert(d.end(), z.begin(), z.end());
  } else if (type == "iTXt") {
    d = text("Key");
    d.push_back(0);
    const bool compressed = rng() & 1;
    d.push_back(compressed);
    d.push_back(0);
    auto lang = text("en");
    d.insert(d.end(), lang.begin(), lang.end());
    d.push_back(0);
    d.push_back(0);
    std::vector<uint8_t> body = text("\xe2\x98\x83 text");
    if (compressed) body = Deflate(body, 6);
    d.insert(d.end(), body.begin(), body.end());
  } else if (type == "sRGB") d = {static_cast<uint8_t>(rng() % 5)};
  else if (type == "gAMA") d = bytes(4);
  else if (type == "cHRM") d = bytes(32);
  else if (type == "sBIT") d = bytes(1 + rng() % 4);
  else if (type == "bKGD" || type == "tRNS") d = bytes(rng() % 8);
  else if (type == "pHYs") d = bytes(9);
  else if (type == "oFFs") d = bytes(9);
  else if (type == "tIME") d = {7, 0xe6, 1, 2, 3, 4, 5};
  else if (type == "eXIf") { d = text(rng() & 1 ? "MM\x00*" : "II*"); auto more = bytes(rng() % 40); d.insert(d.end(), more.begin(), more.end()); }
  else if (type == "PLTE") d = bytes(3 * (1 + rng() % 256));
  else if (type == "IDAT") d = Deflate(bytes(rng() % 512), rng() % 10);
  else if (type == "acTL") {
    // A few frames, or now and then a count no file can hold.
    const uint32_t counts[] = {1, 2, 3, 4, 0, 0x7fffffff, 0x80000000u};
    PutBe32(d, counts[rng() % (rng() % 4 == 0 ? 7 : 4)]);
    PutBe32(d, rng() % 3);
  } else if (type == "fcTL") {
    PutBe32(d, rng() % 8);                        // sequence number
    PutBe32(d, 1 + rng() % 16);                   // width
    PutBe32(d, 1 + rng() % 16);                   // height
    PutBe32(d, rng() % 8);                        // x
    PutBe32(d, rng() % 8);                        // y
    const uint8_t delays[4] = {0, uint8_t(rng() % 4), 0, uint8_t(rng() % 101)};
    d.insert(d.end(), delays, delays + 4);
    d.push_back(rng() % 3);                       // dispose
    d.push_back(rng() % 2);                       // blend
  } else if (type == "fdAT") {
    PutBe32(d, rng() % 8);
    auto z = Deflate(bytes(rng() % 512), rng() % 10);
    d.insert(d.end(), z.begin(), z.end());
  }
  else d = bytes(rng() % 32);
  return c;
}

// ---------------------------------------------------------------------------
// Raw deflate blocks: the image data written again symbol by symbol, in
// fixed or dynamic blocks, now and then with what zlib refuses (the reserved
// literal/length symbols 286 and 287, the reserved distances 30 and 31, more
// than 286 or 30 codes, a code-length repeat past their count, the unused
// codeword of a one-bit distance code, a match with no distance code). The
// Adler-32 is that of what the blocks give when the refused symbols are read
// the lenient way (286 and 287 as length 258, 30 and 31 as distances from
// 32769 and 49153 with 13 extra bits, the unused codeword as the used one),
// so that only the refusal, not the check value, tells the decoders apart.

class BitWriter {
 public:
  void Bits(uint32_t value, unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      acc_ |= ((value >> i) & 1u) << count_;
      if (++count_ == 8) Flush();
    }
  }
  void Code(uint32_t code, unsigned length) {
    for (unsigned i = length; i-- > 0;) Bits((code >> i) & 1u, 1);
  }
  std::vector<uint8_t> Finish() {
    if (count_ > 0) Flush();
    return bytes_;
  }

 private:
  void Flush() {
    bytes_.push_back(static_cast<uint8_t>(acc_));
    acc_ = 0;
    count_ = 0;
  }
  std::vector<uint8_t> bytes_;
  uint32_t acc_ = 0;
  unsigned count_ = 0;
};

// Canonical codes: {code, length} for each symbol, length 0 for none.
inline std::vector<std::pair<uint32_t, unsigned>> Canonical(const std::vector<uint8_t>& lengths) {
  unsigned count[16] = {}, next[16] = {};
  for (uint8_t l : lengths) if (l) count[l]++;
  for (unsigned l = 2; l < 16; ++l) next[l] = (next[l - 1] + count[l - 1]) << 1;
  std::vector<std::pair<uint32_t, unsigned>> codes(lengths.size());
  for (size_t s = 0; s < lengths.size(); ++s) {
    if (lengths[s]) codes[s] = {next[lengths[s]]++, lengths[s]};
  }
  return codes;
}

// Every one of n symbols coded: 8 and 9 bits for 257 to 512, 4 and 5 for 16 to 32.
inline std::vector<uint8_t> EverySymbol(unsigned n) {
  const unsigned shortLength = n > 32 ? 8 : 4, base = n > 32 ? 512 : 32;
  std::vector<uint8_t> lengths(n, static_cast<uint8_t>(shortLength + 1));
  for (unsigned i = 0; i < base - n; ++i) lengths[i] = static_cast<uint8_t>(shortLength);
  return lengths;
}

constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint32_t kDistBase[32] = {1,    2,    3,    4,    5,    7,     9,     13,    17,   25,   33,
                                    49,   65,   97,   129,  193,  257,   385,   513,   769,  1025, 1537,
                                    2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr uint8_t kDistExtra[32] = {0, 0, 0, 0, 1, 1, 2, 2, 3,  3,  4,  4,  5,  5,  6,  6,
                                    7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 13, 13};

enum class Deviation { kNone, kLitLen286, kLitLen287, kDist30, kDist31, kTooManyLit, kTooManyDist,
                       kOverlongRepeat, kOneBitUnused, kEmptyDistance, kCount };

// A zlib stream for `plain` in one block (fixed or dynamic) with at most
// one deviation; `produced` receives what the lenient reading gives.
inline std::vector<uint8_t> RawBlocks(std::mt19937& rng, const std::vector<uint8_t>& plain,
                                      std::vector<uint8_t>* produced) {
  const unsigned pick = rng() % (2 * static_cast<unsigned>(Deviation::kCount));
  const Deviation dev = pick < static_cast<unsigned>(Deviation::kCount) ? static_cast<Deviation>(pick) : Deviation::kNone;
  const bool reserved = dev == Deviation::kLitLen286 || dev == Deviation::kLitLen287 || dev == Deviation::kDist30 ||
                        dev == Deviation::kDist31;
  const bool fixed = reserved ? rng() % 2 == 0 : dev == Deviation::kNone ? rng() % 3 == 0 : false;
  // The codes: fixed, or dynamic with every symbol coded (more than zlib
  // allows where the deviation needs it), a one-bit or empty distance code,
  // or a distance code of 16 symbols followed by a run of zero lengths.
  std::vector<uint8_t> litLengths, distLengths;
  unsigned maxDistSymbol = 29;
  if (fixed) {
    litLengths.resize(288);
    for (unsigned s = 0; s < 288; ++s) litLengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    distLengths.assign(32, 5);
  } else {
    const bool bigLit = dev == Deviation::kTooManyLit || dev == Deviation::kLitLen286 || dev == Deviation::kLitLen287;
    const bool bigDist = dev == Deviation::kTooManyDist || dev == Deviation::kDist30 || dev == Deviation::kDist31;
    litLengths = EverySymbol(bigLit ? 287 + rng() % 2 : 286);
    if (dev == Deviation::kOneBitUnused) {
      distLengths = {1};
      maxDistSymbol = 0;
    } else if (dev == Deviation::kEmptyDistance) {
      distLengths = {0};
      maxDistSymbol = 0;
    } else if (dev == Deviation::kOverlongRepeat || rng() % 4 == 0) {
      distLengths = EverySymbol(16);
      distLengths.resize(30, 0);
      maxDistSymbol = 15;
    } else {
      distLengths = EverySymbol(bigDist ? 31 + rng() % 2 : 30);
    }
  }
  const auto lit = Canonical(litLengths);
  const auto dist = Canonical(distLengths);

  BitWriter w;
  w.Bits(0x78, 8);
  w.Bits(0x01, 8);
  w.Bits(1, 1);
  w.Bits(fixed ? 1 : 2, 2);
  if (!fixed) {
    w.Bits(static_cast<uint32_t>(litLengths.size() - 257), 5);
    w.Bits(static_cast<uint32_t>(distLengths.size() - 1), 5);
    w.Bits(19 - 4, 4);
    // A complete precode: symbols 0 to 12 in 4 bits, 13 to 18 in 5.
    std::vector<uint8_t> pre(19);
    for (unsigned s = 0; s < 19; ++s) pre[s] = s <= 12 ? 4 : 5;
    const uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    for (uint8_t s : order) w.Bits(pre[s], 3);
    const auto preCodes = Canonical(pre);
    std::vector<uint8_t> all = litLengths;
    all.insert(all.end(), distLengths.begin(), distLengths.end());
    for (size_t i = 0; i < all.size();) {
      size_t run = 1;
      while (i + run < all.size() && all[i + run] == all[i] && run < 138) ++run;
      if (all[i] == 0 && run >= 3) {
        const bool last = i + run == all.size();
        // The last run of zeros, made to run past the end.
        const size_t extra = last && dev == Deviation::kOverlongRepeat ? 1 + rng() % 8 : 0;
        const size_t n = run + extra > 138 ? run : run + extra;
        if (n >= 11) {
          w.Code(preCodes[18].first, preCodes[18].second);
          w.Bits(static_cast<uint32_t>(n - 11), 7);
        } else {
          w.Code(preCodes[17].first, preCodes[17].second);
          w.Bits(static_cast<uint32_t>(n - 3), 3);
        }
      } else {
        run = 1;
        w.Code(preCodes[all[i]].first, preCodes[all[i]].second);
      }
      i += run;
    }
  }

  auto putLit = [&](unsigned symbol) { w.Code(lit[symbol].first, lit[symbol].second); };
  auto putDist = [&](unsigned symbol) {
    if (dev == Deviation::kEmptyDistance) {
      w.Bits(0, 1);
    } else if (dev == Deviation::kOneBitUnused) {
      w.Bits(1, 1);
    } else {
      w.Code(dist[symbol].first, dist[symbol].second);
    }
  };
  produced->clear();
  produced->reserve(plain.size());
  // Where the deviation goes: a position in the data, if it fits there.
  const size_t at = plain.empty() ? 0 : rng() % plain.size();
  bool deviated = false;
  size_t pos = 0;
  while (pos < plain.size()) {
    const size_t room = plain.size() - pos;
    if (!deviated && pos >= at && dev != Deviation::kNone) {
      const unsigned reservedLit = dev == Deviation::kLitLen286 ? 286 : dev == Deviation::kLitLen287 ? 287 : 0;
      const unsigned reservedDist = dev == Deviation::kDist30 ? 30 : dev == Deviation::kDist31 ? 31 : 0;
      if (reservedLit != 0 && reservedLit < litLengths.size() && pos >= 1 && room >= 258) {
        putLit(reservedLit);
        putDist(0);
        for (int k = 0; k < 258; ++k) produced->push_back((*produced)[produced->size() - 1]);
        pos += 258;
        deviated = true;
        continue;
      }
      if (reservedDist != 0 && reservedDist < distLengths.size() && pos >= kDistBase[reservedDist] && room >= 3) {
        putLit(257);
        w.Code(dist[reservedDist].first, dist[reservedDist].second);
        w.Bits(0, 13);
        for (int k = 0; k < 3; ++k) produced->push_back((*produced)[produced->size() - kDistBase[reservedDist]]);
        pos += 3;
        deviated = true;
        continue;
      }
      if ((dev == Deviation::kOneBitUnused || dev == Deviation::kEmptyDistance) && pos >= 1 && room >= 3) {
        putLit(257);
        putDist(0);
        for (int k = 0; k < 3; ++k) produced->push_back((*produced)[produced->size() - 1]);
        pos += 3;
        deviated = true;
        continue;
      }
    }
    // A match at one of a few distances where one is at least 3 long.
    size_t bestLength = 0, bestDistance = 0;
    if (maxDistSymbol > 0 || (dev != Deviation::kOneBitUnused && dev != Deviation::kEmptyDistance)) {
      const size_t limit = maxDistSymbol == 15 ? 256 : 32768;
      const size_t candidates[4] = {1, 2 + rng() % 7, 1 + rng() % (pos < limit ? (pos > 0 ? pos : 1) : limit),
                                    1 + rng() % 300};
      for (size_t d : candidates) {
        if (d > pos || d > limit) continue;
        // The bytes a match copies: what was produced before, then its own.
        size_t n = 0;
        while (n < 258 && n < room && (n < d ? (*produced)[pos - d + n] : plain[pos - d + n]) == plain[pos + n]) ++n;
        if (n > bestLength) {
          bestLength = n;
          bestDistance = d;
        }
      }
    }
    if (bestLength >= 3 && rng() % 8 != 0) {
      unsigned ls = 28;
      while (kLengthBase[ls] > bestLength) --ls;
      if (bestLength == 258) ls = 28;
      putLit(257 + ls);
      w.Bits(static_cast<uint32_t>(bestLength - kLengthBase[ls]), kLengthExtra[ls]);
      unsigned ds = 29;
      while (kDistBase[ds] > bestDistance) --ds;
      putDist(ds);
      if (dev != Deviation::kEmptyDistance && dev != Deviation::kOneBitUnused) {
        w.Bits(static_cast<uint32_t>(bestDistance - kDistBase[ds]), kDistExtra[ds]);
      }
      for (size_t k = 0; k < bestLength; ++k) produced->push_back((*produced)[produced->size() - bestDistance]);
      pos += bestLength;
    } else {
      putLit(plain[pos]);
      produced->push_back(plain[pos]);
      ++pos;
    }
  }
  putLit(256);
  std::vector<uint8_t> out = w.Finish();
  const uLong check = adler32(adler32(0, nullptr, 0), produced->data(), static_cast<uInt>(produced->size()));
  PutBe32(out, static_cast<uint32_t>(check));
  return out;
}

// Replaces the image data with RawBlocks of what it inflates to, in one to
// three IDAT chunks where the first one stood.
inline bool RewriteImageData(std::mt19937& rng, std::vector<Chunk>& chunks) {
  std::vector<uint8_t> stream;
  size_t first = chunks.size();
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (chunks[i].type != "IDAT") continue;
    if (first == chunks.size()) first = i;
    stream.insert(stream.end(), chunks[i].data.begin(), chunks[i].data.end());
  }
  if (first == chunks.size()) return false;
  const std::vector<uint8_t> plain = Inflate(stream.data(), stream.size(), 1 << 16);
  if (plain.empty()) return false;
  std::vector<uint8_t> produced;
  const std::vector<uint8_t> z = RawBlocks(rng, plain, &produced);
  chunks.erase(std::remove_if(chunks.begin(), chunks.end(), [](const Chunk& c) { return c.type == "IDAT"; }),
               chunks.end());
  const size_t parts = 1 + rng() % 3;
  std::vector<Chunk> idats;
  for (size_t k = 0, from = 0; k < parts; ++k) {
    const size_t to = k + 1 == parts ? z.size() : from + (z.size() - from) / (parts - k);
    Chunk c;
    c.type = "IDAT";
    c.data.assign(z.begin() + from, z.begin() + to);
    idats.push_back(c);
    from = to;
  }
  chunks.insert(chunks.begin() + (first < chunks.size() ? first : chunks.size()), idats.begin(), idats.end());
  return true;
}

// Gives the fcTL and fdAT chunks the sequence numbers 0, 1, 2, ... in file
// order, so that an animation gets past its sequence check.
inline bool Renumber(std::vector<Chunk>& chunks) {
  uint32_t next = 0;
  bool any = false;
  for (Chunk& c : chunks) {
    if ((c.type != "fcTL" && c.type != "fdAT") || c.data.size() < 4) continue;
    c.data[0] = uint8_t(next >> 24);
    c.data[1] = uint8_t(next >> 16);
    c.data[2] = uint8_t(next >> 8);
    c.data[3] = uint8_t(next);
    ++next;
    any = true;
  }
  return any;
}

// Makes a still image animated: acTL and a whole-canvas fcTL before the
// image data, then a second frame that repeats the image data as fdAT
// chunks under a region of the canvas's size (valid frame data).
inline bool Animate(std::mt19937& rng, std::vector<Chunk>& chunks) {
  size_t header = chunks.size(), firstIdat = chunks.size();
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (chunks[i].type == "acTL") return false;
    if (chunks[i].type == "IHDR" && header == chunks.size()) header = i;
    if (chunks[i].type == "IDAT" && firstIdat == chunks.size()) firstIdat = i;
  }
  if (header == chunks.size() || firstIdat == chunks.size() || chunks[header].data.size() != 13) return false;
  const std::vector<uint8_t>& ihdr = chunks[header].data;
  size_t end = firstIdat;
  while (end < chunks.size() && chunks[end].type == "IDAT") ++end;
  std::vector<Chunk> frame;
  Chunk control;
  control.type = "fcTL";
  PutBe32(control.data, 0);
  control.data.insert(control.data.end(), ihdr.begin(), ihdr.begin() + 8);  // width, height
  PutBe32(control.data, 0);
  PutBe32(control.data, 0);
  const uint8_t rest[6] = {0, 1, 0, 10, uint8_t(rng() % 3), uint8_t(rng() % 2)};
  control.data.insert(control.data.end(), rest, rest + 6);
  Chunk second = control;
  frame.push_back(second);
  for (size_t i = firstIdat; i < end; ++i) {
    Chunk data;
    data.type = "fdAT";
    PutBe32(data.data, 0);
    data.data.insert(data.data.end(), chunks[i].data.begin(), chunks[i].data.end());
    frame.push_back(data);
  }
  chunks.insert(chunks.begin() + end, frame.begin(), frame.end());
  Chunk actl;
  actl.type = "acTL";
  PutBe32(actl.data, 2);
  PutBe32(actl.data, rng() % 3);
  chunks.insert(chunks.begin() + firstIdat, control);
  chunks.insert(chunks.begin() + firstIdat, actl);
  Renumber(chunks);
  return true;
}

// One structural mutation of `chunks`; returns false if it did nothing.
inline bool MutateOnce(std::mt19937& rng, std::vector<Chunk>& chunks, size_t maxSize) {
  if (chunks.empty()) return false;
  const size_t i = rng() % chunks.size();
  Chunk& chunk = chunks[i];
  switch (rng() % 15) {
    case 13:  // make a still image animated, or renumber an animation's chunks
      return Animate(rng, chunks) || Renumber(chunks);
    case 14: {  // fcTL fields: the region, the delay and the operations
      for (Chunk& c : chunks) {
        if (c.type != "fcTL" || c.data.size() != 26 || rng() % 2) continue;
        const size_t field = 4 + 4 * (rng() % 4);
        const uint32_t v = rng() % 4 == 0 ? 0 : rng() % 20;
        c.data[field] = 0; c.data[field + 1] = 0; c.data[field + 2] = uint8_t(v >> 8); c.data[field + 3] = uint8_t(v);
        c.data[24] = rng() % 4;
        c.data[25] = rng() % 3;
        return true;
      }
      return false;
    }
    case 0:
    case 1: {  // mutate the bytes of one chunk's data
      const size_t size = chunk.data.size();
      chunk.data.resize(size * 2 + 64);
      chunk.data.resize(LLVMFuzzerMutate(chunk.data.data(), size, chunk.data.size()));
      return true;
    }
    case 2: {  // re-deflate the compressed data of one chunk after mutating it
      const long start = CompressedStart(chunk);
      if (start < 0 || size_t(start) > chunk.data.size()) return false;
      std::vector<uint8_t> plain =
          Inflate(chunk.data.data() + start, chunk.data.size() - start, 1 << 20);
      const size_t size = plain.size();
      plain.resize(size * 2 + 64);
      plain.resize(LLVMFuzzerMutate(plain.data(), size, plain.size()));
      std::vector<uint8_t> z = Deflate(plain, rng() % 10);
      chunk.data.resize(start);
      chunk.data.insert(chunk.data.end(), z.begin(), z.end());
      return true;
    }
    case 3:  // another type
      chunk.type = kTypes[rng() % kTypeCount];
      return true;
    case 4:  // swap two chunks
      std::swap(chunk, chunks[rng() % chunks.size()]);
      return true;
    case 5:  // duplicate one
      if (chunks.size() > 64) return false;
      chunks.insert(chunks.begin() + rng() % (chunks.size() + 1), chunk);
      return true;
    case 6:  // drop one
      chunks.erase(chunks.begin() + i);
      return true;
    case 7:
    case 8:  // insert a new chunk of a known type
      if (chunks.size() > 64) return false;
      chunks.insert(chunks.begin() + rng() % (chunks.size() + 1),
                    Template(rng, kTypes[rng() % kTypeCount]));
      return true;
    case 9:  // a wrong CRC or a wrong length, now and then
      if (rng() % 4 == 0) {
        chunk.badLength = true;
        const uint32_t choices[] = {0, 1, uint32_t(chunk.data.size() + 1), 0x7fffffff,
                                    0x80000000u, uint32_t(maxSize)};
        chunk.length = choices[rng() % 6];
      } else {
        chunk.badCrc = true;
      }
      return true;
    case 11:  // the image data as raw deflate blocks
      return RewriteImageData(rng, chunks);
    case 10: {  // IHDR fields: sizes, depths, colour types and interlace, valid or not
      for (Chunk& c : chunks) {
        if (c.type != "IHDR" || c.data.size() != 13) continue;
        const uint8_t depths[] = {1, 2, 4, 8, 16};
        const uint8_t types[] = {0, 2, 3, 4, 6};
        switch (rng() % 4) {
          case 0: c.data[8] = depths[rng() % 5]; break;
          case 1: c.data[9] = types[rng() % 5]; break;
          case 2: c.data[12] = rng() % 3; break;
          default:
            c.data[2] = 0; c.data[3] = rng() % 200;
            c.data[6] = 0; c.data[7] = rng() % 200;
        }
        return true;
      }
      return false;
    }
    default: {  // split an IDAT in two, or join two neighbours of one type
      if (chunk.type == "fdAT" && chunk.data.size() > 5) {
        // Split an fdAT in two; the sequence numbers are renumbered.
        const size_t cut = 5 + rng() % (chunk.data.size() - 5);
        Chunk tail = chunk;
        tail.data.erase(tail.data.begin() + 4, tail.data.begin() + cut);
        chunk.data.resize(cut);
        chunks.insert(chunks.begin() + i + 1, tail);
        Renumber(chunks);
        return true;
      }
      if (chunk.type == "IDAT" && chunk.data.size() > 1) {
        const size_t cut = 1 + rng() % (chunk.data.size() - 1);
        Chunk tail = chunk;
        tail.data.erase(tail.data.begin(), tail.data.begin() + cut);
        chunk.data.resize(cut);
        chunks.insert(chunks.begin() + i + 1, tail);
        return true;
      }
      if (i + 1 < chunks.size() && chunks[i + 1].type == chunk.type) {
        chunk.data.insert(chunk.data.end(), chunks[i + 1].data.begin(), chunks[i + 1].data.end());
        chunks.erase(chunks.begin() + i + 1);
        return true;
      }
      return false;
    }
  }
}

// The mutator: the option bytes bytewise now and then, the chunks
// structurally (one to three mutations), else plain bytes.
inline size_t Mutate(uint8_t* data, size_t size, size_t maxSize, unsigned seed, size_t prefix) {
  std::mt19937 rng(seed);
  if (size < prefix) return LLVMFuzzerMutate(data, size, maxSize);
  if (prefix > 0 && rng() % 8 == 0) {
    data[rng() % prefix] = rng();
    return size;
  }
  std::vector<Chunk> chunks;
  if (!Parse(data + prefix, size - prefix, &chunks) || rng() % 16 == 0) {
    return LLVMFuzzerMutate(data, size, maxSize);
  }
  const int rounds = 1 + rng() % 3;
  for (int k = 0; k < rounds; ++k) MutateOnce(rng, chunks, maxSize);
  std::vector<uint8_t> out = Serialize(chunks);
  if (out.size() + prefix > maxSize) return LLVMFuzzerMutate(data, size, maxSize);
  if (!out.empty()) std::memcpy(data + prefix, out.data(), out.size());
  return prefix + out.size();
}

}  // namespace pngmut

// Installs the mutator for a target whose inputs start with `prefix` option
// bytes: PIXMILL_PNG_MUTATOR_FOR(1) at file scope.
#define PIXMILL_PNG_MUTATOR_FOR(prefix)                                                  \
  extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, \
                                            unsigned int seed) {                        \
    return pngmut::Mutate(data, size, maxSize, seed, prefix);                           \
  }

#endif  // PIXMILL_FUZZ_PNG_MUTATOR_H_
