'use strict';
// Finds the two native modules: a source build in build/Release first (as
// node-gyp-build does), else the prebuilt binary for this runtime in
// prebuilds/<platform>-<arch>/, named <module>.abi<N>.node and matched with
// node-gyp-build's own rules. PIXMILL_PREBUILT=1 skips the source build
// (the tests run against the prebuilt binaries that way).
const fs = require('fs');
const path = require('path');
const gypBuild = require('node-gyp-build');

const ROOT = path.join(__dirname, '..');

function prebuilt(name) {
  const dir = path.join(ROOT, 'prebuilds');
  let tuples;
  try {
    tuples = fs.readdirSync(dir).map(gypBuild.parseTuple).filter(gypBuild.matchTuple(process.platform, process.arch));
  } catch {
    return null;
  }
  for (const tuple of tuples.sort(gypBuild.compareTuples)) {
    const files = fs.readdirSync(path.join(dir, tuple.name)).filter((f) => f.split('.')[0] === name);
    const winner = files.map(gypBuild.parseTags).filter(gypBuild.matchTags('node', process.versions.modules))
      .sort(gypBuild.compareTags('node'))[0];
    if (winner) return path.join(dir, tuple.name, winner.file);
  }
  return null;
}

function locate(name) {
  const built = path.join(ROOT, 'build', 'Release', `${name}.node`);
  if (process.env.PIXMILL_PREBUILT !== '1' && fs.existsSync(built)) return built;
  const found = prebuilt(name);
  if (found) return found;
  throw new Error(`pixmill has no native build of ${name} for Node.js ${process.version} (module ABI ${process.versions.modules}) on ` +
    `${process.platform}-${process.arch}: build it from source with \`npm_config_build_from_source=true npm rebuild pixmill\``);
}

const paths = { main: locate('pixmill'), extra: locate('pixmill_extra') };
paths.prebuilt = path.basename(path.dirname(paths.main)) !== 'Release';

module.exports = { paths, main: require(paths.main), extra: require(paths.extra) };
