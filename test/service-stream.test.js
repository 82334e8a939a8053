'use strict';
// The streamed service example on 127.0.0.1: framed answers equal the whole
// image's framing; refusals before the answer; clients that go away give the
// streams' native memory back.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const http = require('http');
const path = require('path');
const pixmill = require('..');
const { extra } = require('../lib/load');
const service = require('../examples/service-stream');

const SUITE = path.join(__dirname, 'fixtures', 'pngsuite');

function post(port, body, { send = body.length } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method: 'POST', agent: false, headers: { 'content-length': body.length } }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks) }));
      res.on('error', reject);
    });
    req.on('error', reject);
    req.write(body.subarray(0, send));
    if (send === body.length) req.end();
    else resolve(req);
  });
}

async function until(what, check) {
  for (let i = 0; i < 500; i++) {
    if (check()) return;
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  assert.fail(`never reached ${what}: ${JSON.stringify({ ...service.stats, streamMemory: extra.streamMemory() })}`);
}

test('the streamed service example frames uploads band by band and gives its memory back', async () => {
  const server = http.createServer(service.frame);
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  try {
    for (const name of ['basn3p02.png', 'basi0g16.png', 'basn4a08.png', 'tbrn2c08.png', 'oi9n2c16.png']) {
      const file = fs.readFileSync(path.join(SUITE, name));
      const answer = await post(port, file);
      assert.strictEqual(answer.status, 200, name);
      const expected = pixmill.pad(pixmill.decode(file, { format: 'rgba8' }), { top: 10, right: 10, bottom: 10, left: 10, background: [0, 0, 0, 255] });
      const got = pixmill.decode(answer.body, { format: 'rgba8' });
      assert.deepStrictEqual([got.width, got.height], [expected.width, expected.height], name);
      assert.deepStrictEqual(got.data, expected.data, name);
    }
    const notPng = await post(port, Buffer.from('GIF89a, not a PNG'));
    assert.deepStrictEqual([notPng.status, String(notPng.body)], [400, 'Invalid PNG buffer: this is a GIF image, not a PNG (it begins 47 49 46 38)\n']);
    const huge = pixmill.encode(Buffer.alloc(6000 * 5000 * 3), { width: 6000, height: 5000, alpha: false, level: 1 });
    const tooMany = await post(port, huge);
    assert.strictEqual(tooMany.status, 413);
    assert.match(String(tooMany.body), /options\.maxPixels/);
    await until('rest', () => service.stats.inWork === 0 && extra.streamMemory() === 0);

    // A large upload cut halfway, and one whose client goes away while the
    // answer streams: both given up, their streams' memory released.
    const big = pixmill.encode(Buffer.alloc(3000 * 3000 * 4, 90), { width: 3000, height: 3000, level: 1 });
    const half = await post(port, big, { send: big.length >> 1 });
    await until('the half upload in work', () => service.stats.inWork === 1 && extra.streamMemory() > 0);
    half.destroy();
    await until('the cut upload given up', () => service.stats.inWork === 0 && service.stats.cancelled === 1 && extra.streamMemory() === 0);
    const reader = http.request({ host: '127.0.0.1', port, method: 'POST', agent: false }, (res) => {
      res.once('data', () => reader.destroy());
    });
    reader.on('error', () => {});
    reader.end(big);
    await until('the answer given up', () => service.stats.inWork === 0 && service.stats.cancelled === 2 && extra.streamMemory() === 0);
    const again = await post(port, fs.readFileSync(path.join(SUITE, 'basn6a16.png')));
    assert.strictEqual(again.status, 200);
  } finally {
    server.close();
  }
});

test("docs/services.md quotes the streamed service example", () => {
  const readme = fs.readFileSync(path.join(__dirname, '..', 'docs', 'services.md'), 'utf8');
  const at = readme.indexOf('`examples/service-stream.js` is the same service streamed');
  assert.ok(at > 0);
  const code = /```js\n([^]*?)```/.exec(readme.slice(at))[1];
  const file = fs.readFileSync(path.join(__dirname, '..', 'examples', 'service-stream.js'), 'utf8')
    .replace("require('..'); // require('pixmill') in a project of your own", "require('pixmill');");
  assert.ok(file.endsWith(code));
});
