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
  else d = bytes(rng() % 32);
  return c;
}

// One structural mutation of `chunks`; returns false if it did nothing.
inline bool MutateOnce(std::mt19937& rng, std::vector<Chunk>& chunks, size_t maxSize) {
  if (chunks.empty()) return false;
  const size_t i = rng() % chunks.size();
  Chunk& chunk = chunks[i];
  switch (rng() % 12) {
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
