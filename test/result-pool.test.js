'use strict';
// Result blocks are reused after their Buffers are collected: nothing of an
// earlier result may show in a later one, and workers share the pool safely.
const test = require('node:test');
const assert = require('node:assert');
const path = require('path');
const { Worker } = require('worker_threads');
const pixmill = require('..');
const { buildPng, referenceDecode } = require('./helpers/png');

const ROOT = path.join(__dirname, '..');

test('a reused block carries nothing of the result before it into packed rows', async () => {
  // 256 KiB of 0xff rows, then 1-bit rows of the same byte count with 7 unused bits at each row's end.
  const bright = buildPng({ width: 256, height: 256, colorType: 6, rows: Array.from({ length: 256 }, () => Buffer.alloc(1024, 0xff)) }).png;
  const width = 2041;
  const height = 1024;
  const rows = Array.from({ length: height }, (_, y) => Buffer.alloc(256, y & 1 ? 0xaa : 0x55).fill(0x54, 255));
  for (const interlace of [0, 1]) {
    const packed = buildPng({ width, height, bitDepth: 1, colorType: 0, rows, interlace }).png;
    // The reference keeps the file's unused bits; the decoder gives them as zero.
    const expected = Buffer.from(referenceDecode(packed).data);
    for (let y = 0; y < height; y++) expected[y * 256 + 255] &= 0x80;
    for (let round = 0; round < 3; round++) {
      pixmill.decode(bright);
      pixmill.decode(bright, { format: 'rgba8' });
      global.gc();
      await new Promise((resolve) => setImmediate(resolve));
      assert.deepStrictEqual(pixmill.decode(packed).data, expected, `decode, interlace ${interlace}`);
      global.gc();
      const bands = [];
      const decoder = pixmill.createDecoder({ rows: 1024 });
      decoder.on('data', (b) => bands.push(b.data));
      await new Promise((resolve, reject) => { decoder.on('end', resolve); decoder.on('error', reject); decoder.end(packed); });
      assert.deepStrictEqual(Buffer.concat(bands), expected, `createDecoder, interlace ${interlace}`);
    }
  }
});

test('the pool under workers: decodes in four workers and the main thread, results dropped and kept, workers ended mid-job', async () => {
  const width = 600;
  const height = 400;
  const rows = Array.from({ length: height }, (_, y) => Buffer.from(Array.from({ length: width * 4 }, (_, x) => (x * 3 + y * 5) & 255)));
  const png = buildPng({ width, height, colorType: 6, rows, level: 1 }).png;
  const expected = Buffer.concat(rows);
  const source = `
    const { parentPort, workerData } = require('worker_threads');
    const pixmill = require(${JSON.stringify(ROOT)});
    (async () => {
      const kept = [];
      for (let i = 0; i < 30; i++) {
        const sync = pixmill.decode(workerData, { format: i % 2 ? 'rgba8' : 'raw' });
        const later = await pixmill.decodeAsync(workerData);
        if (i % 5 === 0) kept.push(sync.data);
        if (!sync.data.equals(later.data)) throw new Error('differ');
      }
      parentPort.postMessage(kept.map((d) => d.toString('base64')).join(','));
    })();
  `;
  const workers = Array.from({ length: 4 }, () => new Worker(source, { eval: true, workerData: png }));
  const results = workers.map((w) => new Promise((resolve, reject) => { w.on('message', resolve); w.on('error', reject); }));
  // One more worker is ended while its decodes are in flight.
  const doomed = new Worker(source, { eval: true, workerData: png });
  doomed.on('error', () => {});
  for (let i = 0; i < 20; i++) assert.deepStrictEqual((await pixmill.decodeAsync(png)).data, expected);
  await doomed.terminate();
  for (const message of await Promise.all(results)) {
    for (const part of message.split(',')) assert.deepStrictEqual(Buffer.from(part, 'base64'), expected);
  }
  await Promise.all(workers.map((w) => w.terminate()));
  global.gc();
  assert.deepStrictEqual(pixmill.decode(png).data, expected);
});
