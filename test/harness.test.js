'use strict';
// The tests' own child processes: what they print is what the tests parse,
// however the suite is run.
const test = require('node:test');
const assert = require('node:assert');
const { runChild, callsInChild } = require('./helpers/native');
const { buildPng } = require('./helpers/png');

test('a child prints plain numbers when the suite runs under FORCE_COLOR, as in a terminal', () => {
  const saved = process.env.FORCE_COLOR;
  process.env.FORCE_COLOR = '1';
  try {
    const r = runChild('console.log(4, { n: 5 }); console.error(6);');
    assert.strictEqual(r.status, 0, r.stderr);
    assert.strictEqual(r.stdout, '4 { n: 5 }\n');
    assert.strictEqual(r.stderr, '6\n');
    assert.deepStrictEqual(callsInChild(() => 7, [null]).map((c) => c.value), [7]);
  } finally {
    if (saved === undefined) delete process.env.FORCE_COLOR;
    else process.env.FORCE_COLOR = saved;
  }
});

test('callsInChild gives each call its value or error and the stderr lines it caused', () => {
  const { png } = buildPng({ width: 2, height: 2 });
  const results = callsInChild((m, input) => {
    if (input === 'async') return new Promise((resolve) => setTimeout(() => resolve('later'), 5));
    if (input === undefined) return [undefined, Buffer.from('ab')];
    return new m.__native_PngImage(input).width;
  }, [png, png.subarray(0, 30), undefined, 'async', Buffer.alloc(0)]);
  assert.deepStrictEqual(results, [
    { value: 2, stderr: [] },
    { error: 'TypeError: Error decoding PNG buffer.', stderr: ['libpng error: Read past the end of the PNG buffer'] },
    { value: [undefined, Buffer.from('ab')], stderr: [] },
    { value: 'later', stderr: [] },
    { error: 'TypeError: Invalid PNG buffer.', stderr: [] },
  ]);
  assert.throws(() => callsInChild(() => process.exit(3), [null]), /status 3/);
});
