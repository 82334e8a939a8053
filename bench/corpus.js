'use strict';
// Makes the benchmark corpus at run time: nothing large is committed. The
// images are written by pixmill's encoder (8-bit RGB and RGBA) and by the
// test suite's PNG builder (palette, 16-bit, Adam7), and cached in corpus/.
const fs = require('fs');
const path = require('path');
const pixmill = require('..');
const { buildPng } = require('../test/helpers/png');

const DIR = path.join(__dirname, 'corpus');

// A photograph-like RGB image: smooth large-scale shading, texture at several
// scales and a little sensor noise, so that it compresses like a photo.
function photo(width, height) {
  const px = Buffer.alloc(width * height * 3);
  let seed = 7;
  const noise = () => { seed = (seed * 1103515245 + 12345) >>> 0; return (seed >>> 24) / 255 - 0.5; };
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const u = x / width, v = y / height;
      const base = 0.5 + 0.25 * Math.sin(u * 6.1 + v * 2.3) + 0.15 * Math.cos(v * 9.7 - u * 3.1);
      const texture = 0.06 * Math.sin(x * 0.21 + Math.sin(y * 0.05) * 4) + 0.04 * Math.sin(y * 0.33 + x * 0.07);
      const i = (y * width + x) * 3;
      for (let c = 0; c < 3; c++) {
        const tint = [1.0, 0.85, 0.7][c] * (0.9 + 0.2 * Math.sin(u * 3 + c));
        const value = (base * tint + texture + noise() * 0.03) * 255;
        px[i + c] = value < 0 ? 0 : value > 255 ? 255 : value;
      }
    }
  }
  return px;
}

// A screenshot-like RGBA image: flat panels, hard edges, lines of "text".
function screenshot(width, height) {
  const px = Buffer.alloc(width * height * 4, 255);
  const image = { data: px, width, height };
  pixmill.fill(image, [240, 240, 240, 255], { x: 0, y: 0, width, height: 40 });
  pixmill.fill(image, [45, 45, 48, 255], { x: 0, y: 40, width: 260, height: height - 40 });
  let seed = 3;
  const rnd = (n) => { seed = (seed * 1103515245 + 12345) >>> 0; return (seed >>> 16) % n; };
  for (let y = 70; y < height - 20; y += 22) {
    let x = 300;
    while (x < width - 80) {
      const word = 12 + rnd(60);
      for (let g = 0; g < word; g += 7) {
        pixmill.fill(image, [20, 20, 20, 255], { x: x + g, y: y + rnd(4), width: 5, height: 9 + rnd(4) });
      }
      x += word + 8;
    }
    if (rnd(5) === 0) pixmill.fill(image, [30, 110, 220, 255], { x: 300, y: y - 4, width: 120, height: 20 });
  }
  for (let y = 60; y < height; y += 30) pixmill.fill(image, [200, 200, 200, 255], { x: 20, y, width: 220, height: 14 });
  return px;
}

function icon() {
  const px = Buffer.alloc(64 * 64 * 4);
  for (let y = 0; y < 64; y++) {
    for (let x = 0; x < 64; x++) {
      const d = Math.hypot(x - 31.5, y - 31.5);
      const a = d < 28 ? 255 : d < 30 ? Math.round((30 - d) * 127) : 0;
      px.set([40 + x * 3, 90 + y * 2, 200, a], (y * 64 + x) * 4);
    }
  }
  return px;
}

function toRgb(rgba) {
  const out = Buffer.alloc((rgba.length / 4) * 3);
  for (let i = 0, j = 0; i < rgba.length; i += 4, j += 3) { out[j] = rgba[i]; out[j + 1] = rgba[i + 1]; out[j + 2] = rgba[i + 2]; }
  return out;
}

function toRgba(rgb) {
  const out = Buffer.alloc((rgb.length / 3) * 4);
  for (let i = 0, j = 0; i < rgb.length; i += 3, j += 4) { out[j] = rgb[i]; out[j + 1] = rgb[i + 1]; out[j + 2] = rgb[i + 2]; out[j + 3] = 255; }
  return out;
}

function rowsOf(buf, rowBytes) {
  const rows = [];
  for (let o = 0; o < buf.length; o += rowBytes) rows.push(buf.subarray(o, o + rowBytes));
  return rows;
}

// { name: { file, width, height, kind, pixels? } }, made once and cached.
function corpus({ quick = false } = {}) {
  fs.mkdirSync(DIR, { recursive: true });
  const [pw, ph] = quick ? [1000, 600] : [3000, 2000];
  const out = {};
  const make = (name, build) => {
    const file = path.join(DIR, `${name}.png`);
    if (!fs.existsSync(file)) fs.writeFileSync(file, build());
    out[name] = pixmill.decode(fs.readFileSync(file));
    out[name].file = fs.readFileSync(file);
  };
  const photoPixels = photo(pw, ph);
  make(`photo-rgb-${pw}x${ph}`, () => pixmill.encode(photoPixels, { width: pw, height: ph, alpha: false, level: 6 }));
  make(`photo-rgba-${pw}x${ph}`, () => pixmill.encode(toRgba(photoPixels), { width: pw, height: ph, alpha: true, level: 6 }));
  const [sw, sh] = quick ? [800, 500] : [1920, 1080];
  const shot = screenshot(sw, sh);
  make(`screenshot-${sw}x${sh}`, () => pixmill.encode(shot, { width: sw, height: sh, alpha: true, level: 6 }));
  make('icon-64x64', () => pixmill.encode(icon(), { width: 64, height: 64, alpha: true, level: 6 }));
  // Palette: the screenshot's few colours as indices.
  make(`palette-${sw}x${sh}`, () => {
    const colours = new Map();
    const idx = Buffer.alloc(sw * sh);
    for (let i = 0; i < sw * sh; i++) {
      const key = shot.readUInt32BE(i * 4);
      if (!colours.has(key)) colours.set(key, colours.size);
      idx[i] = colours.get(key) & 0xff;
    }
    const plte = Buffer.alloc(colours.size * 3);
    [...colours.keys()].slice(0, 256).forEach((k, i) => { plte[i * 3] = k >>> 24; plte[i * 3 + 1] = (k >>> 16) & 255; plte[i * 3 + 2] = (k >>> 8) & 255; });
    const { chunk } = require('../test/helpers/png');
    return buildPng({ width: sw, height: sh, colorType: 3, rows: rowsOf(idx, sw), before: [chunk('PLTE', plte)] }).png;
  });
  const [dw, dh] = quick ? [600, 400] : [1500, 1000];
  const small = photo(dw, dh);
  make(`rgb16-${dw}x${dh}`, () => {
    const deep = Buffer.alloc(dw * dh * 6);
    for (let i = 0; i < small.length; i++) deep.writeUInt16BE(small[i] * 256 + ((i * 37) & 255), i * 2);
    return buildPng({ width: dw, height: dh, bitDepth: 16, colorType: 2, rows: rowsOf(deep, dw * 6) }).png;
  });
  make(`adam7-rgb-${dw}x${dh}`, () => buildPng({ width: dw, height: dh, colorType: 2, interlace: 1, rows: rowsOf(small, dw * 3) }).png);
  return { images: out, photoPixels, photoSize: [pw, ph], toRgb, toRgba };
}

module.exports = { corpus, photo, screenshot };
