'use strict';
// The PNG service of service.js, streamed: the upload is decoded as it
// arrives, framed band by band and encoded into the response as the bands
// come, so that a request holds a few bands of rows and never its image. The
// cost: a fault found after the first bytes of the answer went out (damaged
// image data) can only cut the response off, where service.js answers 400.
//   node examples/service-stream.js [port]
//   curl --data-binary @in.png http://127.0.0.1:8080/ > framed.png
const http = require('http');
const { once } = require('events');
const { pipeline } = require('stream/promises');
const { Transform } = require('stream');
const pixmill = require('..'); // require('pixmill') in a project of your own

// A streamed request holds a few bands (about 1 MiB each) at a time, so many
// more of them may be in work than of whole images.
const MAX_IN_WORK = 64;
const stats = { inWork: 0, cancelled: 0 };
const BORDER = 10;

// `count` rows of `width` opaque black RGBA pixels.
function black(width, count) {
  const rows = Buffer.alloc(width * count * 4);
  for (let i = 3; i < rows.length; i += 4) rows[i] = 255;
  return rows;
}

// Frames each band: BORDER black pixels before and after every row, BORDER
// black rows above the first band and below the last.
function framer(width) {
  const outWidth = width + 2 * BORDER;
  return new Transform({
    objectMode: true,
    transform(band, _, done) {
      if (band.y === 0) this.push(black(outWidth, BORDER));
      const out = black(outWidth, band.height);
      for (let r = 0; r < band.height; r++) {
        band.data.copy(out, (r * outWidth + BORDER) * 4, r * width * 4, (r + 1) * width * 4);
      }
      done(null, out);
    },
    flush(done) {
      done(null, black(outWidth, BORDER));
    },
  });
}

async function frame(req, res) {
  if (stats.inWork >= MAX_IN_WORK) {
    res.writeHead(503, { 'retry-after': '1' }).end();
    return;
  }
  stats.inWork++;
  // As in service.js: the response closes before it has finished only when
  // the connection went away; then the streams are destroyed, which frees
  // their native memory and cancels their queued jobs.
  const controller = new AbortController();
  res.on('close', () => {
    if (!res.writableFinished) controller.abort();
  });
  const decoder = pixmill.createDecoder({ format: 'rgba8', maxPixels: 25e6, signal: controller.signal });
  try {
    req.on('error', (err) => decoder.destroy(err));
    req.pipe(decoder);
    // No PNG, or too many pixels: rejects before anything is answered.
    const [info] = await once(decoder, 'info');
    const encoder = pixmill.createEncoder({
      width: info.width + 2 * BORDER, height: info.height + 2 * BORDER, format: 'rgba8', signal: controller.signal,
    });
    res.setHeader('content-type', 'image/png');
    await pipeline(decoder, framer(info.width), encoder, res);
  } catch (err) {
    decoder.destroy();
    if (controller.signal.aborted) {
      stats.cancelled++;
      return;
    }
    if (res.headersSent) {
      // Damaged image data found after the answer began: cut it off.
      res.destroy(err);
      return;
    }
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
