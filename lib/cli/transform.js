'use strict';
// pixmill convert, scale and quantize: one image in, one image out, each a
// few calls of the public API (decode, the operation, encode).
const fsp = require('fs/promises');
const pixmill = require('../..');
const c = require('./common');

const OUTPUT = {
  'in-place': { type: 'boolean', short: 'i', help: 'replace each file' },
  out: { type: 'string', short: 'o', arg: 'DIR', help: 'write the results below DIR, keeping relative paths' },
  level: { type: 'string', short: 'l', arg: 'N', help: 'deflate level 0 to 9 (default 6)' },
};

const COLOR_TYPES = ['gray-scale', 'gray-scale-alpha', 'rgb', 'rgba', 'palette'];
const RAW_FORMATS = { rgba8: '.rgba', rgb8: '.rgb', rgba16: '.rgba16' };

// The rows of `image` (decoded to rgba8 or rgba16) at `colorType` and
// `bitDepth`, as encode takes them: gray from the Rec. 601 weights, rounded;
// depths below 8 rounded to the nearest level.
function rowsOf(image, colorType, bitDepth) {
  const { width, height } = image;
  const sixteen = image.bitDepth === 16;
  const src = sixteen ? new Uint16Array(image.data.buffer, image.data.byteOffset, image.data.length / 2) : image.data;
  const max = sixteen ? 65535 : 255;
  const channels = { 'gray-scale': 1, 'gray-scale-alpha': 2, rgb: 3, rgba: 4 }[colorType];
  const n = width * height;
  const wide = bitDepth === 16;
  const out = wide ? new Uint16Array(n * channels) : new Uint8Array(n * channels);
  const scale = (v) => (wide === sixteen ? v : wide ? v * 257 : Math.round(v / 257));
  for (let i = 0; i < n; i++) {
    const r = src[4 * i], g = src[4 * i + 1], b = src[4 * i + 2], a = src[4 * i + 3];
    const y = r === g && g === b ? r : Math.min(max, Math.round(0.299 * r + 0.587 * g + 0.114 * b));
    const px = colorType === 'gray-scale' ? [y] : colorType === 'gray-scale-alpha' ? [y, a] : colorType === 'rgb' ? [r, g, b] : [r, g, b, a];
    for (let k = 0; k < channels; k++) out[i * channels + k] = scale(px[k]);
  }
  if (bitDepth >= 8) return out;
  // Packed gray: the leftmost pixel in the high bits, each row on a byte.
  const levels = (1 << bitDepth) - 1;
  const rowBytes = Math.ceil((width * bitDepth) / 8);
  const packed = Buffer.alloc(rowBytes * height);
  for (let yy = 0; yy < height; yy++) {
    for (let x = 0; x < width; x++) {
      const v = Math.round((out[yy * width + x] * levels) / 255);
      const bit = x * bitDepth;
      packed[yy * rowBytes + (bit >> 3)] |= v << (8 - bitDepth - (bit & 7));
    }
  }
  return packed;
}

const COMMANDS = {
  convert: {
    summary: 'Rewrites each PNG in another colour type, depth, level or interlace, or as raw pixels (--format).',
    options: {
      'color-type': { type: 'string', short: 'c', arg: 'TYPE', help: `${COLOR_TYPES.join(', ')} (default: the file's own)` },
      depth: { type: 'string', short: 'd', arg: 'BITS', help: '1, 2, 4, 8 or 16 (default: 8, or 16 for a 16-bit file)' },
      interlace: { type: 'string', arg: 'MODE', help: 'none (default) or adam7' },
      format: { type: 'string', short: 'f', arg: 'FORMAT', help: 'png (default), or raw pixels: rgba8, rgb8, rgba16 (host byte order)' },
      ...OUTPUT,
    },
    async apply(bytes, values) {
      const format = c.choice(values.format, 'format', ['png', ...Object.keys(RAW_FORMATS)], 'png');
      if (format !== 'png') return { data: pixmill.decode(bytes, { format }).data, ext: RAW_FORMATS[format] };
      const info = pixmill.readInfo(bytes);
      const colorType = c.choice(values['color-type'], 'color-type', COLOR_TYPES, info.colorType);
      const depth = c.integer(values.depth, 'depth', 1, 16, info.bitDepth === 16 && colorType !== 'palette' ? 16 : 8);
      const allowed = colorType === 'gray-scale' ? [1, 2, 4, 8, 16] : colorType === 'palette' ? [1, 2, 4, 8] : [8, 16];
      if (!allowed.includes(depth)) throw new c.UsageError(`--depth ${depth} does not go with ${colorType} (${allowed.join(', ')})`);
      const level = c.integer(values.level, 'level', 0, 9, 6);
      const interlaceType = c.choice(values.interlace, 'interlace', ['none', 'adam7'], 'none');
      const image = pixmill.decode(bytes, { format: depth === 16 ? 'rgba16' : 'rgba8' });
      if (colorType === 'palette') {
        const q = pixmill.quantize(image, { colors: Math.min(256, 2 ** depth) });
        return { data: pixmill.encode(q.data, { ...q, level, interlaceType, bitDepth: Math.max(q.bitDepth, depth) === depth ? depth : q.bitDepth }) };
      }
      const rows = rowsOf(image, colorType, depth);
      return { data: pixmill.encode(rows, { width: image.width, height: image.height, colorType, bitDepth: depth, level, interlaceType }) };
    },
  },
  scale: {
    summary: 'Scales each PNG to --width and/or --height (the other side keeps the aspect ratio).',
    options: {
      width: { type: 'string', short: 'W', arg: 'PX', help: 'the new width' },
      height: { type: 'string', short: 'H', arg: 'PX', help: 'the new height' },
      kernel: { type: 'string', short: 'k', arg: 'NAME', help: 'nearest, box, linear, cubic or lanczos3 (default: lanczos3)' },
      ...OUTPUT,
    },
    async apply(bytes, values) {
      const width = c.integer(values.width, 'width', 1, 1000000, undefined);
      const height = c.integer(values.height, 'height', 1, 1000000, undefined);
      if (width === undefined && height === undefined) throw new c.UsageError('give --width, --height or both');
      const kernel = c.choice(values.kernel, 'kernel', ['nearest', 'box', 'linear', 'cubic', 'lanczos3'], undefined);
      const image = await pixmill.decodeAsync(bytes, { format: pixmill.readInfo(bytes).bitDepth === 16 ? 'rgba16' : 'rgba8' });
      const scaled = await pixmill.scaleAsync(image, { width, height, kernel });
      return { data: await pixmill.encodeAsync(scaled.data, { width: scaled.width, height: scaled.height, format: scaled.format, level: c.integer(values.level, 'level', 0, 9, 6) }) };
    },
  },
  quantize: {
    summary: 'Reduces each PNG to a palette of at most --colors colours (lossy unless it has that few).',
    options: {
      colors: { type: 'string', short: 'n', arg: 'N', help: '2 to 256 (default 256)' },
      dither: { type: 'string', arg: 'AMOUNT', help: '0 (none) to 1 (full error diffusion, default)' },
      ...OUTPUT,
    },
    async apply(bytes, values) {
      const colors = c.integer(values.colors, 'colors', 2, 256, 256);
      const dither = values.dither === undefined ? 1 : Number(values.dither);
      if (!(dither >= 0 && dither <= 1)) throw new c.UsageError(`--dither must be from 0 to 1, not ${values.dither}`);
      const q = pixmill.quantize(pixmill.decode(bytes, { format: 'rgba8' }), { colors, dither });
      return { data: pixmill.encode(q.data, { ...q, level: c.integer(values.level, 'level', 0, 9, 9) }) };
    },
  },
};

function command(name) {
  const spec = COMMANDS[name];
  async function run(argv) {
    const { values, positionals } = c.parse(argv, spec.options);
    if (values.help) return process.stdout.write(c.usage(name, spec.summary, spec.options)), 0;
    c.checkOutput(values);
    if (positionals.length === 0) throw new c.UsageError('no input files');
    // Options are checked once before any file is read.
    const { files, missing } = c.expandInputs(positionals);
    for (const m of missing) process.stderr.write(`${m}: no such file\n`);
    const failed = await c.runFiles(files, c.jobsOf(values), async (entry) => {
      const input = await fsp.readFile(entry.file);
      const { data, ext } = await spec.apply(input, values);
      const target = c.targetOf(entry, values, ext);
      await c.writeAtomic(target, data);
      return { inBytes: input.length, outBytes: data.length, line: `${entry.file} -> ${target} (${data.length} bytes)` };
    }, { quiet: values.quiet, saved: false });
    return failed > 0 || missing.length > 0 ? 1 : 0;
  }
  return { run, OPTIONS: spec.options, SUMMARY: spec.summary };
}

module.exports = { convert: command('convert'), scale: command('scale'), quantize: command('quantize'), rowsOf };
