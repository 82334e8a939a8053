'use strict';
// A PNG service: POST a PNG, get it back framed. Decoding and encoding run on
// libuv's worker pool, a pixel limit and a cap on the requests in work keep a
// burst in bounds, and a request whose client goes away cancels its jobs.
//   node examples/service.js [port]
//   curl --data-binary @in.png http://127.0.0.1:8080/ > framed.png
const http = require('http');
const pixmill = require('..'); // require('pixmill') in a project of your own

// Requests in work (above MAX_IN_WORK a request is answered 503 at once),
// and requests given up because their client went away.
const MAX_IN_WORK = 16;
const stats = { inWork: 0, cancelled: 0 };

async function readBody(req, limit) {
  const chunks = [];
  let size = 0;
  for await (const chunk of req) {
    size += chunk.length;
    if (size > limit) throw new RangeError(`the upload is larger than ${limit} bytes`);
    chunks.push(chunk);
  }
  return Buffer.concat(chunks);
}

async function frame(req, res) {
  if (stats.inWork >= MAX_IN_WORK) {
    res.writeHead(503, { 'retry-after': '1' }).end();
    return;
  }
  stats.inWork++;
  // The response closes before it has finished only when the connection
  // went away: then nobody waits for the answer, and the queued jobs are
  // cancelled. (The request's own 'close' fires as soon as its body is read.)
  const controller = new AbortController();
  res.on('close', () => {
    if (!res.writableFinished) controller.abort();
  });
  try {
    const body = await readBody(req, 64 << 20);
    const image = await pixmill.decodeAsync(body, { format: 'rgba8', maxPixels: 25e6, signal: controller.signal });
    const framed = pixmill.pad(image, { top: 10, right: 10, bottom: 10, left: 10, background: [0, 0, 0, 255] });
    const png = await pixmill.encodeAsync(framed.data, {
      width: framed.width, height: framed.height, format: 'rgba8', signal: controller.signal,
    });
    res.writeHead(200, { 'content-type': 'image/png' }).end(png);
  } catch (err) {
    if (controller.signal.aborted) {
      stats.cancelled++;
      return;
    }
    // A damaged file is a TypeError; too many pixels or bytes a RangeError.
    res.writeHead(err instanceof RangeError ? 413 : 400, { 'content-type': 'text/plain' }).end(`${err.message}\n`);
  } finally {
    stats.inWork--;
  }
}

module.exports = { frame, stats };
if (require.main === module) {
  const port = Number(process.argv[2] || 8080);
  http.createServer(frame).listen(port, '127.0.0.1', () => console.log(`listening on http://127.0.0.1:${port}/`));
}
