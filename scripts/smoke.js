'use strict';
// A smoke test of an installed package (CI runs it in a project that
// installed the packed tarball with no compiler reachable): decode in the new
// formats, encode on one and several threads, a pixel operation.
const pixmill = require('pixmill');

(async () => {
  const rgb = Buffer.alloc(64 * 48 * 3);
  for (let i = 0; i < rgb.length; i++) rgb[i] = (i * 7) & 0xff;
  const png = pixmill.encode(rgb, { width: 64, height: 48, alpha: false, text: [{ keyword: 'Note', text: 'smoke' }] });
  const rgba = pixmill.decode(png, { format: 'rgba8' });
  const deep = await pixmill.decodeAsync(png, { format: 'rgba16' });
  const framed = pixmill.pad(rgba, { top: 2, right: 2, bottom: 2, left: 2, background: [0, 0, 0, 255] });
  const again = await pixmill.encodeAsync(framed.data, { width: framed.width, height: framed.height, threads: 2 });
  const back = pixmill.decode(again);
  const checks = {
    prebuilt: pixmill.binaries.prebuilt,
    rgba: rgba.data[0] === rgb[0] && rgba.data[3] === 255,
    text: rgba.text[0].text === 'smoke',
    deep: deep.data.length === 64 * 48 * 8,
    framed: back.width === 68 && back.data.subarray(0, 4).equals(Buffer.from([0, 0, 0, 255])),
    info: pixmill.readInfo(png).height === 48,
  };
  console.log(`${process.version}: ${JSON.stringify(checks)}`);
  if (!Object.values(checks).every(Boolean)) process.exit(1);
})().catch((err) => {
  console.error(err);
  process.exit(1);
});
