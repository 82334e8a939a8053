'use strict';
// A deflate stream writer for the tests: blocks of any type written symbol by
// symbol, so that a test can build the streams a compressor never makes
// (reserved symbols, too many codes, code-length repeats that overrun the
// table) and wrap them in a zlib stream with a matching Adler-32.

// Writes bits least significant first, as deflate packs them.
class BitWriter {
  constructor() {
    this.bytes = [];
    this.acc = 0;
    this.count = 0;
  }

  bits(value, n) {
    for (let i = 0; i < n; i++) {
      this.acc |= ((value >>> i) & 1) << this.count;
      if (++this.count === 8) this.flush();
    }
    return this;
  }

  // A Huffman code: its bits go out most significant first.
  code(code, length) {
    for (let i = length - 1; i >= 0; i--) this.bits((code >>> i) & 1, 1);
    return this;
  }

  flush() {
    this.bytes.push(this.acc);
    this.acc = 0;
    this.count = 0;
  }

  align() {
    if (this.count > 0) this.flush();
    return this;
  }

  buffer() {
    return Buffer.from(this.bytes.concat(this.count > 0 ? [this.acc] : []));
  }
}

// The canonical codes of a list of code lengths (0 for an unused symbol).
function canonical(lengths) {
  const count = new Array(16).fill(0);
  for (const l of lengths) if (l) count[l]++;
  const next = new Array(16).fill(0);
  // code(1) = 0; code(l) = (code(l - 1) + count(l - 1)) << 1.
  for (let l = 2; l < 16; l++) next[l] = (next[l - 1] + count[l - 1]) << 1;
  return lengths.map((l) => (l ? [next[l]++, l] : null));
}

const FIXED_LITLEN = Array.from({ length: 288 }, (_, s) => (s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8));
const FIXED_DIST = new Array(32).fill(5);

// A complete code in which every one of n symbols has a length: 8 and 9 bits
// for 257 to 512 symbols, 4 and 5 bits for 16 to 32.
function everySymbol(n) {
  const [short, base] = n > 32 ? [8, 512] : [4, 32];
  const a = base - n;
  return Array.from({ length: n }, (_, i) => (i < a ? short : short + 1));
}

const LENGTH_BASE = [3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83, 99, 115,
  131, 163, 195, 227, 258];
const LENGTH_EXTRA = [0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0];
const DIST_BASE = [1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257, 385, 513, 769, 1025, 1537,
  2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577];
const DIST_EXTRA = [0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13];

// Tokens of a block: { literal }, { length, distance } (as symbols with
// their extra bits), a raw symbol: { litlen: symbol, extra: [value, bits] },
// { dist: symbol, extra: [value, bits] }, or raw bits: { bits: [value, n] }.
// The end of block is written last.
function writeSymbols(w, litlen, dist, tokens) {
  const put = (codes, symbol) => {
    if (!codes[symbol]) throw new Error(`symbol ${symbol} has no code`);
    w.code(codes[symbol][0], codes[symbol][1]);
  };
  for (const t of tokens) {
    if (t.literal !== undefined) {
      put(litlen, t.literal);
    } else if (t.length !== undefined) {
      let s = LENGTH_BASE.length - 1;
      while (LENGTH_BASE[s] > t.length) s--;
      if (t.length === 258) s = 28;
      put(litlen, 257 + s);
      w.bits(t.length - LENGTH_BASE[s], LENGTH_EXTRA[s]);
      let d = DIST_BASE.length - 1;
      while (DIST_BASE[d] > t.distance) d--;
      put(dist, d);
      w.bits(t.distance - DIST_BASE[d], DIST_EXTRA[d]);
    } else if (t.bits !== undefined) {
      w.bits(t.bits[0], t.bits[1]);
    } else if (t.litlen !== undefined) {
      put(litlen, t.litlen);
      if (t.extra) w.bits(t.extra[0], t.extra[1]);
    } else {
      put(dist, t.dist);
      if (t.extra) w.bits(t.extra[0], t.extra[1]);
    }
  }
  put(litlen, 256);
}

function fixedBlock(w, tokens, final = true) {
  w.bits(final ? 1 : 0, 1).bits(1, 2);
  writeSymbols(w, canonical(FIXED_LITLEN), canonical(FIXED_DIST), tokens);
}

const PRECODE_ORDER = [16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15];
// A complete precode over all nineteen symbols: 0 to 12 in 4 bits, 13 to 18 in 5.
const PRECODE = Array.from({ length: 19 }, (_, s) => (s <= 12 ? 4 : 5));

// The code lengths as precode tokens: plain lengths, with runs of zeros as
// 17 / 18; `repeats` replaces that list when a test writes its own.
function lengthTokens(lengths) {
  const tokens = [];
  for (let i = 0; i < lengths.length;) {
    let run = 1;
    while (i + run < lengths.length && lengths[i + run] === lengths[i] && run < 138) run++;
    if (lengths[i] === 0 && run >= 11) {
      tokens.push([18, run - 11, 7]);
    } else if (lengths[i] === 0 && run >= 3) {
      tokens.push([17, run - 3, 3]);
    } else {
      run = 1;
      tokens.push([lengths[i]]);
    }
    i += run;
  }
  return tokens;
}

// A dynamic block. `litlen` and `dist` are the code lengths (their counts are
// HLIT and HDIST, which may exceed what zlib allows); `header.hlit` /
// `header.hdist` override the declared counts and `header.lengthTokens` the
// precode tokens (e.g. a repeat running past the end).
function dynamicBlock(w, litlen, dist, tokens, { final = true, hlit, hdist, lengthTokens: given } = {}) {
  const nlit = hlit ?? litlen.length;
  const ndist = hdist ?? dist.length;
  w.bits(final ? 1 : 0, 1).bits(2, 2);
  w.bits(nlit - 257, 5).bits(ndist - 1, 5).bits(19 - 4, 4);
  for (const s of PRECODE_ORDER) w.bits(PRECODE[s], 3);
  const pre = canonical(PRECODE);
  for (const [symbol, extra, bits] of given ?? lengthTokens(litlen.concat(dist))) {
    w.code(pre[symbol][0], pre[symbol][1]);
    if (bits) w.bits(extra, bits);
  }
  writeSymbols(w, canonical(litlen), canonical(dist), tokens);
}

function adler32(data) {
  let a = 1, b = 0;
  for (const byte of data) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  return ((b << 16) | a) >>> 0;
}

// A zlib stream around the blocks that `write(w)` puts down, with the
// Adler-32 of `output`: what the blocks inflate to by the reading the test
// wants to check (so that a decoder that takes the blocks finds the check
// value right).
function zlibStream(write, output) {
  const w = new BitWriter();
  w.bits(0x78, 8).bits(0x01, 8);
  write(w);
  w.align();
  const check = Buffer.alloc(4);
  check.writeUInt32BE(adler32(output));
  return Buffer.concat([w.buffer(), check]);
}

module.exports = {
  BitWriter, canonical, everySymbol, fixedBlock, dynamicBlock, lengthTokens, zlibStream, adler32,
  FIXED_LITLEN, FIXED_DIST,
};
