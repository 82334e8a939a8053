/*
 * Steps through a PNG by its chunk length fields, remembering whether PLTE or IDAT has gone by,
 * and sorts what it meets into colour values, copied chunks and warnings. A chunk is first
 * filtered by type, then by CRC, and only then judged by place, repetition and length, so a
 * damaged one neither sets a value nor causes a warning.
 */
#include "chunks.h"

#include <libdeflate.h>

#include <cstring>

namespace pixmill {
namespace {

inline uint32_t Be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline uint16_t Be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

// The chunks pixmill interprets itself (or that make up the image).
const char* const kInterpreted[] = {"IHDR", "PLTE", "IDAT", "IEND", "tRNS", "gAMA", "cHRM", "sRGB",
                                    "iCCP", "sBIT", "bKGD", "pHYs", "oFFs", "tIME", "tEXt", "zTXt",
                                    "iTXt", "eXIf", "acTL", "fcTL", "fdAT", "cICP", "mDCV", "cLLI"};

bool Interpreted(const uint8_t* type) {
  for (const char* name : kInterpreted) {
    if (std::memcmp(type, name, 4) == 0) return true;
  }
  return false;
}

bool Letters(const uint8_t* type) {
  for (int i = 0; i < 4; ++i) {
    const uint8_t c = type[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

}  // namespace

void ScanChunks(const uint8_t* bytes, size_t length, bool wantChunks, uint64_t maxChunkBytes,
                ChunkScan* out) {
  *out = ChunkScan();
  ColourChunks& c = out->colour;
  int place = kBeforePlte;
  bool palette = false;
  size_t at = 8;
  // 12 bytes are the length, type and CRC of an empty chunk. The first test keeps the subtraction
  // from wrapping when the buffer is shorter than the signature.
  while (at <= length && length - at >= 12) {
    const uint32_t n = Be32(bytes + at);
    // A chunk that runs past the buffer ends the walk: with 40 bytes and at 8, n may be at most
    // 20.
    if (n > length - at - 12) break;
    const uint8_t* type = bytes + at + 4;
    const uint8_t* data = bytes + at + 8;
    at += 12 + size_t(n);
    if (std::memcmp(type, "IEND", 4) == 0) break;
    if (std::memcmp(type, "PLTE", 4) == 0) {
      // The place only moves forward, so a PLTE after IDAT does not set it back.
      if (place == kBeforePlte) place = kBeforeIdat;
      palette = true;
      continue;
    }
    if (std::memcmp(type, "IDAT", 4) == 0) {
      place = kAfterIdat;
      continue;
    }
    if (!Letters(type) || (type[0] & 0x20) == 0) continue;  // critical chunks are libpng's
    const bool cicp = std::memcmp(type, "cICP", 4) == 0, mdcv = std::memcmp(type, "mDCV", 4) == 0,
               clli = std::memcmp(type, "cLLI", 4) == 0;
    const bool interpreted = Interpreted(type);
    if (!cicp && !mdcv && !clli && (interpreted || !wantChunks)) continue;
    // The CRC covers the type and the data, hence n + 4 bytes from type. It comes after the
    // filter, so skipped chunks cost no checksum.
    if (libdeflate_crc32(0, type, size_t(n) + 4) != Be32(data + n)) continue;
    const std::string name(reinterpret_cast<const char*>(type), 4);
    if (cicp || mdcv || clli) {
      const bool placed = cicp || mdcv ? place == kBeforePlte : place != kAfterIdat;
      // The flags are set only on acceptance, so a chunk refused for its length does not make a
      // later good one a duplicate.
      const bool repeated = cicp ? c.hasCicp : mdcv ? c.hasMdcv : c.hasClli;
      const uint32_t size = cicp ? 4 : mdcv ? 24 : 8;
      if (!placed || repeated || n != size) {
        out->warnings.push_back(name + ": " + (!placed ? (cicp || mdcv ? "after PLTE or the image data"
                                                                        : "after the image data")
                                               : repeated ? "duplicate" : "invalid length") + ", ignored");
        continue;
      }
      if (cicp) {
        c.hasCicp = true;
        std::memcpy(c.cicp, data, 4);
      } else if (mdcv) {
        c.hasMdcv = true;
        // The 24 bytes are six 16-bit primaries at 0, two white point values at 12, and 32-bit
        // luminances at 16 and 20.
        for (int i = 0; i < 6; ++i) c.primaries[i] = Be16(data + 2 * i);
        c.whitePoint[0] = Be16(data + 12);
        c.whitePoint[1] = Be16(data + 14);
        c.maxLuminance = Be32(data + 16);
        c.minLuminance = Be32(data + 20);
      } else {
        c.hasClli = true;
        c.maxCll = Be32(data);
        c.maxFall = Be32(data + 4);
      }
      continue;
    }
    if (n > maxChunkBytes) {
      out->warnings.push_back(name + ": chunk of " + std::to_string(n) +
                              " bytes, above maxMetadataBytes, left out of the chunks");
      continue;
    }
    CallerChunk chunk;
    chunk.type = name;
    chunk.data.assign(data, data + n);
    chunk.where = place;
    out->chunks.push_back(std::move(chunk));
  }
  // In a file without PLTE, what stands before the image data is reported
  // as before it.
  if (!palette) {
    // Without PLTE the place goes straight from kBeforePlte to kAfterIdat, so the early chunks
    // still carry the first value here.
    for (CallerChunk& chunk : out->chunks) {
      if (chunk.where == kBeforePlte) chunk.where = kBeforeIdat;
    }
  }
}

}  // namespace pixmill
