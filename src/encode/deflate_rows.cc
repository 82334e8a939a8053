// The rows deflater: a deflate written for PNG's filtered rows, which the
// encoder's level 1 takes. The method is the one published for fpnge (a
// fast PNG encoder; its author's description, not its code): filtered rows
// of real images are mostly small values and runs, so instead of searching
// for matches the deflater looks at two places only, the byte before
// (runs: distance 1) and the byte one row before (the row above: distance
// row bytes + 1, the filter byte counted), takes a run of at least four
// equal bytes there as a match, greedily, and codes everything else as
// literals. One dynamic Huffman block holds the whole input, its codes built
// from a histogram of the same parse on a sample of the rows (every symbol
// counted once more, so that each has a code). The scan for the next match
// has an AVX2 build (deflate_rows_x86.cc) and a scalar twin, chosen once at
// first use (PIXMILL_SIMD=scalar keeps the scalar one); both find the same
// positions, so the streams are the same bytes.
//
// Streams: a whole zlib stream, or one strip of a stream (a non-final block
// ending with a sync flush, or the final one); a strip's matches may reach
// into the bytes before it (its dictionary), which the stream's reader holds
// in its window. Re-entrant: no state outside the call.
#include "deflate_rows.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "deflater.h"

namespace pixmill {

size_t RowsScanScalar(const uint8_t* buf, size_t p, size_t end, size_t limit, size_t lo, size_t distance) {
  for (size_t q = p; q < end; ++q) {
    if (q + kRowsMinMatch > limit) return end;
    if (q >= lo + 1 && buf[q] == buf[q - 1] && buf[q + 1] == buf[q] && buf[q + 2] == buf[q] &&
        buf[q + 3] == buf[q]) {
      return q;
    }
    if (distance > 1 && q >= lo + distance && std::memcmp(buf + q, buf + q - distance, kRowsMinMatch) == 0) return q;
  }
  return end;
}

namespace {

constexpr size_t kMaxMatch = 258;
constexpr size_t kWindow = 32768;
constexpr int kLitLenSymbols = 286;
constexpr int kEndOfBlock = 256;

struct ScanChoice {
  RowsScanFn scan;
  const char* level;
};

ScanChoice ChooseScan() {
  const char* cap = std::getenv("PIXMILL_SIMD");
  const bool scalarOnly = cap != nullptr && std::strcmp(cap, "scalar") == 0;
  RowsScanFn avx2 = scalarOnly ? nullptr : RowsScanAvx2();
  if (avx2 != nullptr) return {avx2, "avx2"};
  return {RowsScanScalar, "scalar"};
}

const ScanChoice& Scan() {
  static const ScanChoice choice = ChooseScan();
  return choice;
}

// Deflate's length symbols (257 to 285) and extra bits for lengths 3 to 258.
struct LengthCodes {
  uint16_t symbol[kMaxMatch + 1];
  uint8_t extraBits[kMaxMatch + 1];
  uint16_t extra[kMaxMatch + 1];
  LengthCodes() {
    static const uint16_t kBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                       31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static const uint8_t kExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    for (int s = 0; s < 29; ++s) {
      const int top = s == 28 ? 258 : kBase[s] + (1 << kExtra[s]) - 1;
      for (int len = kBase[s]; len <= top && len <= 258; ++len) {
        // 258 has a symbol of its own (285), not 284's last extra value.
        if (len == 258 && s != 28) continue;
        symbol[len] = uint16_t(257 + s);
        extraBits[len] = kExtra[s];
        extra[len] = uint16_t(len - kBase[s]);
      }
    }
  }
};
const LengthCodes kLengths;

// Deflate's distance symbol and extra bits of a distance 1 to 32768.
void DistanceCode(size_t distance, int* symbol, int* extraBits, uint32_t* extra) {
  if (distance <= 4) {
    *symbol = int(distance - 1);
    *extraBits = 0;
    *extra = 0;
    return;
  }
  const size_t d = distance - 1;
  const int top = 31 - __builtin_clz(uint32_t(d));  // d >= 4: top >= 2
  const int second = int((d >> (top - 1)) & 1);
  *symbol = 2 * top + second;
  *extraBits = top - 1;
  *extra = uint32_t(d & ((1u << (top - 1)) - 1));
}

// Code lengths of at most `limit` bits for `n` symbols with counts `freq`
// (symbols of count 0 get none): Huffman's, with the counts halved until
// the longest code fits.
void BuildLengths(const uint32_t* freq, int n, int limit, uint8_t* lengths) {
  std::vector<uint64_t> f(freq, freq + n);
  for (;;) {
    // Nodes: leaves 0..n-1, inner nodes after; two sorted queues.
    std::vector<int> leaves;
    for (int i = 0; i < n; ++i) {
      if (f[i] > 0) leaves.push_back(i);
    }
    std::fill(lengths, lengths + n, 0);
    if (leaves.empty()) return;
    if (leaves.size() == 1) {
      lengths[leaves[0]] = 1;
      return;
    }
    std::stable_sort(leaves.begin(), leaves.end(), [&](int a, int b) { return f[a] < f[b]; });
    const size_t m = leaves.size();
    std::vector<uint64_t> weight(2 * m);
    std::vector<int> parent(2 * m, -1);
    for (size_t i = 0; i < m; ++i) weight[i] = f[leaves[i]];
    size_t leaf = 0, inner = m, made = m;
    auto take = [&]() -> size_t {
      if (leaf < m && (inner >= made || weight[leaf] <= weight[inner])) return leaf++;
      return inner++;
    };
    while (made < 2 * m - 1) {
      const size_t a = take(), b = take();
      weight[made] = weight[a] + weight[b];
      parent[a] = parent[b] = int(made);
      ++made;
    }
    std::vector<int> depth(2 * m, 0);
    int longest = 0;
    for (size_t i = made - 1; i-- > 0;) {
      depth[i] = depth[parent[i]] + 1;
      if (i < m) longest = std::max(longest, depth[i]);
    }
    if (longest <= limit) {
      for (size_t i = 0; i < m; ++i) lengths[leaves[i]] = uint8_t(depth[i]);
      return;
    }
    for (uint64_t& x : f) {
      if (x > 0) x = (x >> 1) | 1;
    }
  }
}

// Canonical codes of `lengths`, bit-reversed for deflate's bit order.
void BuildCodes(const uint8_t* lengths, int n, uint16_t* codes) {
  int count[16] = {0};
  for (int i = 0; i < n; ++i) count[lengths[i]]++;
  count[0] = 0;
  int next[16] = {0};
  int code = 0;
  for (int bits = 1; bits < 16; ++bits) {
    code = (code + count[bits - 1]) << 1;
    next[bits] = code;
  }
  for (int i = 0; i < n; ++i) {
    const int len = lengths[i];
    if (len == 0) {
      codes[i] = 0;
      continue;
    }
    int c = next[len]++, r = 0;
    for (int b = 0; b < len; ++b) r |= ((c >> b) & 1) << (len - 1 - b);
    codes[i] = uint16_t(r);
  }
}

// Bits into a buffer, least significant first. Every Put leaves at most 7
// bits waiting; the writer stores 8 bytes at a time, so the buffer has 8
// bytes of room past the last byte it keeps.
struct BitWriter {
  uint8_t* out;
  uint64_t bits = 0;
  unsigned count = 0;

  // At most 56 bits at once (count <= 7 before).
  inline void Put(uint64_t value, unsigned n) {
    bits |= value << count;
    count += n;
    std::memcpy(out, &bits, 8);
    out += count >> 3;
    bits >>= count & 56;
    count &= 7;
  }
  void Align() {
    if (count > 0) Put(0, 8 - count);
  }
};

// What one image (or strip) deflates with: the codes and the distance of
// the row above.
struct Codes {
  uint16_t litCode[kLitLenSymbols];
  uint8_t litLen[kLitLenSymbols];
  // Each byte's literal code in the low 16 bits, its length above.
  uint32_t literal[256];
  size_t distance;  // row bytes + 1, or 0 when beyond the window
  // The two distance codes: distance 1 (symbol 0) and `distance`.
  int farSymbol = 1, farExtraBits = 0;
  uint32_t farExtra = 0;
  // The distance code of symbol 0 is '0' and the far one's '1' (both 1 bit).
};

// Counts the parse's symbols.
struct CountSink {
  uint32_t* freq;
  void Literals(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) freq[p[i]]++;
  }
  void Match(size_t length, bool) { freq[kLengths.symbol[length]]++; }
};

// Writes the parse's symbols.
struct CodeSink {
  const Codes* codes;
  BitWriter* w;
  // Where the output must stop (null: the buffer holds RawBound); once a
  // write would pass it, nothing more is written.
  const uint8_t* limit = nullptr;
  bool overflow = false;

  void Literals(const uint8_t* p, size_t n) {
    if (limit == nullptr) return Piece(p, n);
    // At most 15 bits a literal: pieces that surely fit, until none does.
    for (size_t at = 0; at < n;) {
      const size_t room = overflow ? 0 : size_t(limit - w->out);
      if (room < 66) {
        overflow = true;
        return;
      }
      const size_t m = std::min<size_t>({n - at, (room - 64) / 2, 4096});
      Piece(p + at, m);
      at += m;
    }
  }

  void Piece(const uint8_t* p, size_t n) {
    const uint32_t* literal = codes->literal;
    size_t i = 0;
    // Four literals a Put where their codes fit in 56 bits (nearly always),
    // else two and two (at most 30 bits each).
    for (; i + 4 <= n; i += 4) {
      const uint32_t a = literal[p[i]], b = literal[p[i + 1]], c = literal[p[i + 2]], d = literal[p[i + 3]];
      const unsigned la = a >> 16, lb = b >> 16, lc = c >> 16, ld = d >> 16;
      const uint64_t ab = (a & 0xffff) | (uint64_t(b & 0xffff) << la);
      const uint64_t cd = (c & 0xffff) | (uint64_t(d & 0xffff) << lc);
      const unsigned lab = la + lb, lcd = lc + ld;
      if (lab + lcd <= 56) {
        w->Put(ab | (cd << lab), lab + lcd);
      } else {
        w->Put(ab, lab);
        w->Put(cd, lcd);
      }
    }
    for (; i < n; ++i) w->Put(literal[p[i]] & 0xffff, literal[p[i]] >> 16);
  }
  void Match(size_t length, bool far) {
    if (overflow || (limit != nullptr && size_t(limit - w->out) < 64)) {
      overflow = true;
      return;
    }
    const int s = kLengths.symbol[length];
    uint64_t v = codes->litCode[s];
    unsigned n = codes->litLen[s];
    v |= uint64_t(kLengths.extra[length]) << n;
    n += kLengths.extraBits[length];
    // The distance code: one bit, then the far distance's extra bits.
    if (far) {
      v |= uint64_t(1) << n;
      n += 1;
      v |= uint64_t(codes->farExtra) << n;
      n += codes->farExtraBits;
    } else {
      n += 1;
    }
    w->Put(v, n);  // at most 15 + 5 + 1 + 13 bits
  }
};

size_t RunLength(const uint8_t* buf, size_t p, size_t from, size_t limit) {
  const size_t most = std::min(kMaxMatch, limit - p);
  size_t n = 0;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // Eight bytes at a time; a byte compared with one it overlaps (distance
  // under 8) is read as the source holds it, which the copy repeats.
  while (n + 8 <= most) {
    uint64_t a, b;
    std::memcpy(&a, buf + p + n, 8);
    std::memcpy(&b, buf + from + n, 8);
    const uint64_t x = a ^ b;
    if (x != 0) return n + (__builtin_ctzll(x) >> 3);
    n += 8;
  }
#endif
  while (n < most && buf[p + n] == buf[from + n]) ++n;
  return n;
}

// The greedy parse of positions [p, end) of buf (buf[lo, limit) readable,
// matches reaching back to lo and forward to limit): returns the position
// it stopped at (end, or past it after a match).
template <typename Sink>
size_t Parse(RowsScanFn scan, const uint8_t* buf, size_t p, size_t end, size_t limit, size_t lo,
             size_t distance, Sink& sink) {
  while (p < end) {
    const size_t q = scan(buf, p, end, limit, lo, distance);
    if (q > p) sink.Literals(buf + p, q - p);
    p = q;
    if (p >= end) break;
    const size_t r1 = p >= lo + 1 ? RunLength(buf, p, p - 1, limit) : 0;
    const size_t rd = distance > 1 && p >= lo + distance ? RunLength(buf, p, p - distance, limit) : 0;
    const bool far = rd > r1;
    const size_t length = far ? rd : r1;
    sink.Match(length, far);
    p += length;
  }
  return p;
}

// The whole parse of `in` (n bytes, rows of `row` bytes), whose bytes
// before it are the last `dictionaryLength` bytes at `dictionary`: the
// first row against a copy that holds the dictionary's tail, the rest in
// place.
template <typename Sink>
void ParseAll(RowsScanFn scan, const uint8_t* dictionary, size_t dictionaryLength, const uint8_t* in, size_t n,
              size_t row, size_t distance, Sink& sink) {
  const size_t back = std::min(dictionaryLength, distance > 1 ? distance : 1);
  const size_t head = std::min(n, row);
  std::vector<uint8_t> start(back + std::min(n, head + kMaxMatch));
  if (back > 0) std::memcpy(start.data(), dictionary + dictionaryLength - back, back);
  if (n > 0) std::memcpy(start.data() + back, in, start.size() - back);
  const size_t stopped = Parse(scan, start.data(), back, back + head, start.size(), 0, distance, sink);
  Parse(scan, in, stopped - back, n, n, 0, distance, sink);
}

// The codes for `in` from a sample of its rows: every 32nd row (at least
// 64 rows where there are as many; all rows of a small input), parsed as the
// whole is.
// Returns an estimate of the deflate data's bytes: the sample's bits
// (matches counted with their longest extra bits) scaled to the whole, with
// a tenth to spare.
size_t MakeCodes(RowsScanFn scan, const uint8_t* in, size_t n, size_t row, Codes* codes) {
  codes->distance = row <= kWindow ? row : 0;
  uint32_t freq[kLitLenSymbols];
  for (int i = 0; i < kLitLenSymbols; ++i) freq[i] = 1;
  CountSink count{freq};
  const size_t rows = row > 0 ? (n + row - 1) / row : 0;
  const size_t step = std::max<size_t>(1, std::min<size_t>(32, rows / 64));
  uint64_t sampled = 0;
  for (size_t r = 0; r < rows; r += step) {
    const size_t a = r * row, b = std::min(n, a + row);
    sampled += b - a;
    Parse(scan, in, a, b, n, 0, codes->distance, count);
  }
  BuildLengths(freq, kLitLenSymbols, 15, codes->litLen);
  BuildCodes(codes->litLen, kLitLenSymbols, codes->litCode);
  for (int i = 0; i < 256; ++i) codes->literal[i] = codes->litCode[i] | (uint32_t(codes->litLen[i]) << 16);
  if (codes->distance > 1) {
    DistanceCode(codes->distance, &codes->farSymbol, &codes->farExtraBits, &codes->farExtra);
  }
  double bits = 0;
  for (int i = 0; i < kLitLenSymbols; ++i) bits += double(freq[i] - 1) * (codes->litLen[i] + (i > kEndOfBlock ? 19 : 0));
  const double scale = sampled > 0 ? double(n) / double(sampled) : 1;
  return size_t(bits / 8 * scale * 1.1) + 4096;
}

// The dynamic block header for `codes`: HLIT, HDIST, HCLEN, the code length
// code and the run-length coded lengths.
void WriteHeader(const Codes& codes, bool final, BitWriter* w) {
  // Distance lengths: symbol 0 and the far symbol, one bit each (a second
  // symbol of 1 bit keeps the code complete when there is no far distance).
  const int farSymbol = codes.distance > 1 ? codes.farSymbol : 1;
  const int distances = farSymbol + 1;
  uint8_t all[kLitLenSymbols + 30];
  std::memcpy(all, codes.litLen, kLitLenSymbols);
  std::memset(all + kLitLenSymbols, 0, 30);
  all[kLitLenSymbols] = 1;
  all[kLitLenSymbols + farSymbol] = 1;
  const int total = kLitLenSymbols + distances;
  // Run-length coding of the lengths: 16 repeats the last 3 to 6 times,
  // 17 zeros 3 to 10 times, 18 zeros 11 to 138 times.
  struct Item {
    uint8_t symbol, extra;
  };
  std::vector<Item> items;
  for (int i = 0; i < total;) {
    const uint8_t v = all[i];
    int run = 1;
    while (i + run < total && all[i + run] == v) ++run;
    int left = run;
    if (v == 0) {
      while (left >= 11) {
        const int k = std::min(left, 138);
        items.push_back({18, uint8_t(k - 11)});
        left -= k;
      }
      if (left >= 3) {
        items.push_back({17, uint8_t(left - 3)});
        left = 0;
      }
    } else {
      items.push_back({v, 0});
      --left;
      while (left >= 3) {
        const int k = std::min(left, 6);
        items.push_back({16, uint8_t(k - 3)});
        left -= k;
      }
    }
    for (; left > 0; --left) items.push_back({v, 0});
    i += run;
  }
  uint32_t freq[19] = {0};
  for (const Item& it : items) freq[it.symbol]++;
  // At least two code length symbols, so that their code is complete.
  int used = 0;
  for (uint32_t f : freq) used += f > 0;
  if (used < 2) freq[freq[0] > 0 ? 1 : 0]++;
  uint8_t clLen[19];
  uint16_t clCode[19];
  BuildLengths(freq, 19, 7, clLen);
  BuildCodes(clLen, 19, clCode);
  static const uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  int hclen = 19;
  while (hclen > 4 && clLen[kOrder[hclen - 1]] == 0) --hclen;
  w->Put((final ? 1 : 0) | (2 << 1), 3);
  w->Put(uint64_t(kLitLenSymbols - 257) | (uint64_t(distances - 1) << 5) | (uint64_t(hclen - 4) << 10), 14);
  for (int i = 0; i < hclen; ++i) w->Put(clLen[kOrder[i]], 3);
  for (const Item& it : items) {
    w->Put(clCode[it.symbol], clLen[it.symbol]);
    if (it.symbol == 16) w->Put(it.extra, 2);
    if (it.symbol == 17) w->Put(it.extra, 3);
    if (it.symbol == 18) w->Put(it.extra, 7);
  }
}

// Room that always holds the deflate data of n bytes: no code is longer
// than 15 bits, a literal is one byte and a match of four or more at most
// 34 bits; the header, the end, the flush and the writer's 8 spare bytes.
size_t RawBound(size_t n) { return n + n - n / 16 + 1024; }

// The raw deflate data of `in` (one block; final, or not final and then a
// sync flush) to out[0, capacity), where capacity 0 stands for RawBound(n):
// its length, or 0 when it did not fit.
size_t DeflateTo(const uint8_t* dictionary, size_t dictionaryLength, const uint8_t* in, size_t n, size_t row,
                 bool final, uint8_t* out, size_t capacity = 0) {
  if (capacity != 0 && capacity < 2048) return 0;
  RowsScanFn scan = Scan().scan;
  Codes codes;
  MakeCodes(scan, in, n, row, &codes);
  BitWriter w{out};
  WriteHeader(codes, final, &w);  // at most 400 bytes
  CodeSink sink{&codes, &w};
  // Room for the end of the block, the flush and the writer's spare bytes.
  if (capacity != 0) sink.limit = out + capacity - 32;
  ParseAll(scan, dictionary, dictionaryLength, in, n, row, codes.distance, sink);
  if (sink.overflow) return 0;
  w.Put(codes.litCode[kEndOfBlock], codes.litLen[kEndOfBlock]);
  if (!final) {
    // Sync flush: an empty stored block, byte-aligned.
    w.Put(0, 3);
    w.Align();
    w.Put(0xffff0000u, 32);
  }
  w.Align();
  return size_t(w.out - out);
}

bool Whole(int, int, size_t row, const uint8_t* in, size_t length, std::vector<uint8_t>* out) {
  const size_t start = out->size();
  out->resize(start + RawBound(length) + 6);
  uint8_t* p = out->data() + start;
  p[0] = 0x78;
  p[1] = 0x01;
  const size_t m = DeflateTo(nullptr, 0, in, length, row, true, p + 2);
  const uint32_t adler = libdeflate_adler32(1, in, length);
  const uint8_t trailer[4] = {uint8_t(adler >> 24), uint8_t(adler >> 16), uint8_t(adler >> 8), uint8_t(adler)};
  std::memcpy(p + 2 + m, trailer, 4);
  out->resize(start + 2 + m + 4);
  return true;
}

size_t Bound(int, size_t length) { return RawBound(length) + 6; }

// The stream's size as the sample predicts it, with room to spare: what the
// file's block is made for, so that the result pool's blocks (the size of
// earlier files) serve it; a stream that outgrows it is made again.
size_t Estimate(int, size_t row, const uint8_t* in, size_t length) {
  Codes codes;
  return std::min(RawBound(length), MakeCodes(Scan().scan, in, length, row, &codes)) + 6;
}

size_t WholeInto(int, size_t row, const uint8_t* in, size_t length, uint8_t* out, size_t capacity) {
  if (capacity < 16) return 0;
  out[0] = 0x78;
  out[1] = 0x01;
  const size_t m = DeflateTo(nullptr, 0, in, length, row, true, out + 2, capacity - 6);
  if (m == 0) return 0;
  const uint32_t adler = libdeflate_adler32(1, in, length);
  const uint8_t trailer[4] = {uint8_t(adler >> 24), uint8_t(adler >> 16), uint8_t(adler >> 8), uint8_t(adler)};
  std::memcpy(out + 2 + m, trailer, 4);
  return 2 + m + 4;
}

bool Strip(int, int, size_t row, const uint8_t* dictionary, size_t dictionaryLength, const uint8_t* in, size_t length,
           bool last, std::vector<uint8_t>* out) {
  // Deflated into a block that is not cleared (the bound is twice the
  // input), then only the bytes made are appended.
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[RawBound(length)]);
  if (!block) return false;
  const size_t m = DeflateTo(dictionary, dictionaryLength, in, length, row, last, block.get());
  out->insert(out->end(), block.get(), block.get() + m);
  return true;
}

}  // namespace

const char* RowsScanLevel() { return Scan().level; }

const Deflater& RowsDeflater() {
  static const Deflater d{DeflaterId::kRows, "rows", false, true, true, Whole, Strip, WholeInto, Bound, Estimate};
  return d;
}

}  // namespace pixmill
