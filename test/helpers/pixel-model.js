'use strict';
// A plain JavaScript model of the pixel operations, written from their
// description: the pixel size from the buffer length, the two checks, colour
// entries laid into samples most significant byte first, and every block
// clipped to the images it touches.
const toUint32 = (v) => {
  const n = Number(v);
  return Number.isFinite(n) ? Math.trunc(n) >>> 0 : 0;
};

const COLOR = "Fill color doesn't match expected color type.";
const SIZE = 'Width and height do not match buffer size.';

function check(length, w, h, depth, colourLength) {
  const p = w * h;
  if (p === 0) return { error: SIZE };
  const b = Math.floor(length / p);
  const s = Math.ceil(depth * 0.125);
  if (s === 0 || colourLength !== b / s) return { error: COLOR };
  if (length % p !== 0) return { error: SIZE };
  return { b, s };
}

function layColour(colour, s, b) {
  const pixel = Buffer.alloc(b);
  colour.forEach((entry, k) => {
    const v = toUint32(entry);
    for (let j = 0; j < s; j++) {
      const shift = 8 * (s - 1 - j);
      pixel[k * s + j] = shift < 32 ? Math.floor(v / 2 ** shift) & 0xff : 0;
    }
  });
  return pixel;
}

function copyRows(src, sw, sh, dst, dw, dh, b, sx, sy, bw, bh, tx, ty) {
  for (let r = 0; r < bh; r++) {
    const y = sy + r, ty2 = ty + r;
    if (y >= sh || ty2 >= dh) break;
    for (let c = 0; c < bw; c++) {
      const x = sx + c, tx2 = tx + c;
      if (x >= sw || tx2 >= dw) break;
      for (let k = 0; k < b; k++) dst[(ty2 * dw + tx2) * b + k] = src[(y * sw + x) * b + k];
    }
  }
}

function fill(buf, w, h, x, y, rw, rh, colour, depth) {
  const c = check(buf.length, w, h, depth, colour.length);
  if (c.error) return c;
  const out = Buffer.from(buf);
  const pixel = layColour(colour, c.s, c.b);
  for (let yy = y; yy < Math.min(y + rh, h); yy++) {
    for (let xx = x; xx < Math.min(x + rw, w); xx++) pixel.copy(out, (yy * w + xx) * c.b);
  }
  return { out };
}

function resize(src, w, h, nw, nh, tx, ty, sx, sy, bw, bh, colour, depth) {
  const c = check(src.length, w, h, depth, colour.length);
  if (c.error) return c;
  const pixel = layColour(colour, c.s, c.b);
  const out = Buffer.alloc(nw * nh * c.b);
  for (let i = 0; i < nw * nh; i++) pixel.copy(out, i * c.b);
  copyRows(src, w, h, out, nw, nh, c.b, sx, sy, bw, bh, tx, ty);
  return { out };
}

function copy(src, dst, w, h, tw, sx, sy, bw, bh, tx, ty) {
  const out = Buffer.from(dst);
  if (w * h === 0) return { out };
  const b = Math.floor(src.length / (w * h));
  const th = tw * b === 0 ? 0 : Math.floor(dst.length / (tw * b));
  copyRows(src, w, h, out, tw, th, b, sx, sy, bw, bh, tx, ty);
  return { out };
}

module.exports = { fill, resize, copy, COLOR, SIZE };
