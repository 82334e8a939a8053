'use strict';
// Finds the two native modules: a source build in build/Release first (as
// node-gyp-build does), else the prebuilt binary in
// prebuilds/<platform>-<arch>/, matched with node-gyp-build's own rules. The
// second module, which the public API runs on, is a Node-API module: one
// binary (pixmill_extra.napi.node) for every Node.js version and for every
// runtime that implements Node-API (Bun, Deno). The seven-member module is
// built on V8's C++ API for one Node.js module ABI (pixmill.abi<N>.node): it
// is found and loaded only when `pixmill.native` is first read, so that the
// public API loads where it cannot. PIXMILL_PREBUILT=1 skips the source build
// (the tests run against the prebuilt binaries that way).
const fs = require('fs');
const path = require('path');
const gypBuild = require('node-gyp-build');

const ROOT = path.join(__dirname, '..');

// The runtime when it is not Node.js itself, for the messages.
function otherRuntime() {
  if (process.versions.bun) return `Bun ${process.versions.bun}`;
  if (process.versions.deno) return `Deno ${process.versions.deno}`;
  return null;
}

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

function find(name) {
  const built = path.join(ROOT, 'build', 'Release', `${name}.node`);
  if (process.env.PIXMILL_PREBUILT !== '1' && fs.existsSync(built)) return built;
  return prebuilt(name);
}

function missing(name, what) {
  return new Error(`pixmill has no native build of ${name} (${what}) on ${process.platform}-${process.arch}: ` +
    'build it from source with `npm_config_build_from_source=true npm rebuild pixmill`');
}

const extraPath = find('pixmill_extra');
if (!extraPath) throw missing('pixmill_extra', 'Node-API');
// Under Node.js the seven-member module's file is known at load; elsewhere
// there is none to know.
const mainPath = otherRuntime() ? null : find('pixmill');

const paths = { main: mainPath, extra: extraPath };
paths.prebuilt = path.basename(path.dirname(extraPath)) !== 'Release';

let main = null;
// The seven-member module, loaded on first use. Where it cannot load (Bun,
// Deno, a Node.js version with no build of it), an object that stands for
// it: reading any member of it throws the Error that says why. (An ES module importing pixmill by name reads every export as
// it starts, so `native` itself must not throw there.)
function loadMain() {
  if (main) return main;
  const runtime = otherRuntime();
  if (runtime) {
    main = unavailable(`pixmill.native is the seven-member module built on V8's C++ API for Node.js, which ${runtime} ` +
      'cannot load (it runs Node-API modules only); the rest of the pixmill API works here');
    return main;
  }
  if (!mainPath) {
    main = unavailable(missing('pixmill', `Node.js ${process.version}, module ABI ${process.versions.modules}`).message);
    return main;
  }
  main = require(mainPath);
  return main;
}

function unavailable(message) {
  const refuse = () => { throw new Error(message); };
  return new Proxy(Object.create(null), {
    // Symbol-keyed reads (inspection, conversions) find nothing.
    get: (target, key) => (typeof key === 'symbol' ? undefined : refuse()),
    has: refuse,
    set: refuse,
    defineProperty: refuse,
    deleteProperty: refuse,
    ownKeys: () => [],
  });
}

module.exports = {
  paths,
  extra: require(extraPath),
  get main() {
    return loadMain();
  },
};
