'use strict';
// The layers of the native sources, read from their #include lines and from
// the build files, as the compiler and the linker see them:
//   common (src/common: plain C++, neither script types nor PNG)
//   < cores (src/decode, src/encode, src/ops: the files of the pixmill_core
//     library, plain C++ over bytes)
//   < bindings (src/module, and the handlers beside the cores that the two
//     module targets compile).
// A header takes the layer of its own .cc beside it; one without a .cc takes
// the lowest layer of the files that include it, so a core cannot reach a
// binding through a header of its folder. The fuzz targets build on the cores
// and common alone, without Node.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');

const ROOT = path.join(__dirname, '..');
const SCRIPT_HEADER = /^(nan|node|node_api|node_buffer|node_object_wrap|js_native_api|js_native_api_types|napi|v8|uv)\.h$/;
const NODE_API_HEADER = /^(node_api|js_native_api|js_native_api_types|napi)\.h$/;
const NAN_HEADER = /^(nan|node|node_buffer|node_object_wrap|v8)\.h$/;
const PNG_HEADER = /^(png|pngconf|pnglibconf)\.h$/;
const CORE_FOLDERS = ['src/decode/', 'src/encode/', 'src/ops/'];
const RANK = { common: 0, core: 1, binding: 2 };

function sources(dir) {
  const out = [];
  for (const entry of fs.readdirSync(path.join(ROOT, dir), { withFileTypes: true })) {
    const rel = `${dir}/${entry.name}`;
    if (entry.isDirectory()) out.push(...sources(rel));
    else if (/\.(cc|h)$/.test(entry.name)) out.push(rel);
  }
  return out.sort();
}

// file -> { local: [repo paths], system: [names], missing: [names] }
function readIncludes(files) {
  const graph = new Map();
  for (const file of files) {
    const node = { local: [], system: [], missing: [] };
    for (const line of fs.readFileSync(path.join(ROOT, file), 'utf8').split('\n')) {
      const m = /^\s*#\s*include\s*([<"])([^">]+)[">]/.exec(line);
      if (!m) continue;
      if (m[1] === '<') {
        node.system.push(m[2]);
        continue;
      }
      const target = path.posix.normalize(path.posix.join(path.posix.dirname(file), m[2]));
      if (fs.existsSync(path.join(ROOT, target))) node.local.push(target);
      else node.missing.push(m[2]);
    }
    graph.set(file, node);
  }
  return graph;
}

// binding.gyp without its comment lines is JSON; a target's sources include
// those of its conditions.
function gypSources(file) {
  const text = fs.readFileSync(path.join(ROOT, file), 'utf8').split('\n').filter((l) => !/^\s*#/.test(l)).join('\n');
  const collect = (value, out) => {
    if (Array.isArray(value)) value.forEach((v) => collect(v, out));
    else if (value && typeof value === 'object') {
      for (const [key, v] of Object.entries(value)) {
        if (key === 'sources') out.push(...v.map((s) => path.posix.normalize(path.posix.join(path.posix.dirname(file), s))));
        else collect(v, out);
      }
    }
    return out;
  };
  return new Map(JSON.parse(text).targets.map((t) => [t.target_name, collect(t, [])]));
}

const SRC = sources('src');
const FUZZ = sources('fuzz');
const BENCH = sources('bench/native');
const GRAPH = readIncludes([...SRC, ...FUZZ, ...BENCH]);
const TARGETS = gypSources('binding.gyp');
const MODULE_SOURCES = new Set([...TARGETS.get('pixmill'), ...TARGETS.get('pixmill_extra')]);

function closure(starts) {
  const seen = new Set();
  const todo = [...starts];
  while (todo.length) {
    const file = todo.pop();
    if (seen.has(file) || !GRAPH.has(file)) continue;
    seen.add(file);
    todo.push(...GRAPH.get(file).local);
  }
  return seen;
}

function layers() {
  const layer = new Map();
  const pending = [];
  for (const file of SRC) {
    if (file.startsWith('src/common/')) layer.set(file, 'common');
    else if (file.startsWith('src/module/')) layer.set(file, 'binding');
    else if (!CORE_FOLDERS.some((f) => file.startsWith(f))) layer.set(file, 'binding');
    else if (file.endsWith('.cc')) layer.set(file, MODULE_SOURCES.has(file) ? 'binding' : 'core');
    else pending.push(file);
  }
  const headerOnly = [];
  for (const header of pending) {
    const own = header.replace(/\.h$/, '.cc');
    if (SRC.includes(own)) layer.set(header, layer.get(own));
    else headerOnly.push(header);
  }
  // Lowest layer of the includers, repeated until nothing moves (headers
  // included only by other headers without a .cc).
  for (const header of headerOnly) layer.set(header, 'binding');
  for (let moved = true; moved;) {
    moved = false;
    for (const header of headerOnly) {
      let lowest = 'binding';
      let included = false;
      for (const [file, node] of GRAPH) {
        if (!node.local.includes(header)) continue;
        included = true;
        // The fuzz targets stand for cores; the benchmark addon is a binding.
        const l = file.startsWith('src/') ? layer.get(file) : file.startsWith('fuzz/') ? 'core' : 'binding';
        if (RANK[l] < RANK[lowest]) lowest = l;
      }
      if (!included) lowest = 'core';
      if (lowest !== layer.get(header)) {
        layer.set(header, lowest);
        moved = true;
      }
    }
  }
  return layer;
}

const LAYER = layers();
const layerOf = (file) => LAYER.get(file) || 'outside src';

// Each check returns the faults it finds, one line each.
const CHECKS = [
  ['every quoted include names a file of the tree', () =>
    [...GRAPH].flatMap(([file, node]) => node.missing.map((name) => `${file} includes "${name}"`))],

  ['no include cycle', () => {
    const faults = [];
    const state = new Map();  // 1 on the path, 2 done
    const visit = (file, trail) => {
      state.set(file, 1);
      for (const dep of GRAPH.get(file).local) {
        if (state.get(dep) === 1) faults.push([...trail.slice(trail.indexOf(dep)), dep].join(' -> '));
        else if (!state.has(dep) && GRAPH.has(dep)) visit(dep, [...trail, dep]);
      }
      state.set(file, 2);
    };
    for (const file of GRAPH.keys()) if (!state.has(file)) visit(file, [file]);
    return faults;
  }],

  ['no file includes one of a higher layer (common < cores < bindings)', () =>
    SRC.flatMap((file) => GRAPH.get(file).local
      .filter((dep) => !(RANK[layerOf(dep)] <= RANK[layerOf(file)]))
      .map((dep) => `${file} (${layerOf(file)}) includes ${dep} (${layerOf(dep)})`))],

  ['no core or common file includes one under src/module', () =>
    SRC.filter((file) => layerOf(file) !== 'binding').flatMap((file) =>
      GRAPH.get(file).local.filter((dep) => dep.startsWith('src/module/')).map((dep) => `${file} includes ${dep}`))],

  ['cores and common include no script header, common no PNG header either', () =>
    SRC.filter((file) => layerOf(file) !== 'binding').flatMap((file) =>
      GRAPH.get(file).system
        .filter((name) => SCRIPT_HEADER.test(name) || (layerOf(file) === 'common' && PNG_HEADER.test(name)))
        .map((name) => `${file} (${layerOf(file)}) includes <${name}>`))],

  ['the core library compiles no binding and reaches no script header', () => {
    const faults = TARGETS.get('pixmill_core').filter((f) => layerOf(f) === 'binding').map((f) => `pixmill_core compiles ${f}`);
    for (const file of closure(TARGETS.get('pixmill_core'))) {
      for (const name of GRAPH.get(file).system) if (SCRIPT_HEADER.test(name)) faults.push(`pixmill_core reaches <${name}> in ${file}`);
    }
    return faults;
  }],

  ['src/module holds binding code only: each of its sources reaches a script header', () =>
    SRC.filter((file) => file.startsWith('src/module/'))
      .filter((file) => ![...closure([file])].some((f) => GRAPH.get(f).system.some((name) => SCRIPT_HEADER.test(name))))
      .map((file) => `${file} knows no script type`)],

  ['the nan module knows nothing of Node-API, the Node-API module nothing of nan', () => {
    const faults = [];
    for (const [target, foreign] of [['pixmill', NODE_API_HEADER], ['pixmill_extra', NAN_HEADER]]) {
      for (const file of closure(TARGETS.get(target))) {
        for (const name of GRAPH.get(file).system) if (foreign.test(name)) faults.push(`${target} reaches <${name}> in ${file}`);
      }
    }
    return faults;
  }],

  ['the fuzz targets include cores, common and fuzz/ only, and reach no script header', () =>
    [...closure(FUZZ)].flatMap((file) => [
      ...(file.startsWith('src/') && layerOf(file) === 'binding' ? [`the fuzz targets reach ${file}`] : []),
      ...GRAPH.get(file).system.filter((name) => SCRIPT_HEADER.test(name)).map((name) => `the fuzz targets reach <${name}> in ${file}`),
    ])],

  ['the fuzz script and the native benchmark compile existing cores and common files', () => {
    const fuzzScript = fs.readFileSync(path.join(ROOT, 'scripts/fuzz.sh'), 'utf8').match(/\bsrc\/[\w/]+\.cc\b/g);
    assert.ok(fuzzScript.length > 10, 'scripts/fuzz.sh names the core sources');
    const bench = gypSources('bench/native/binding.gyp');
    const named = [...fuzzScript.map((f) => ['scripts/fuzz.sh', f]),
      ...[...bench.values()].flat().filter((f) => f.startsWith('src/')).map((f) => ['bench/native/binding.gyp', f])];
    return named.filter(([, f]) => !SRC.includes(f) || layerOf(f) === 'binding').map(([by, f]) => `${by} compiles ${f} (${SRC.includes(f) ? layerOf(f) : 'missing'})`);
  }],
];

for (const [name, check] of CHECKS) {
  test(`layout: ${name}`, () => {
    assert.deepStrictEqual(check(), []);
  });
}

test('layout: the layers are read as the build sees them', () => {
  // Spot checks that the classification itself holds: a broken reading
  // (every file a binding, say) would let the rules above pass vacuously.
  const expected = {
    'src/common/sizes.h': 'common', 'src/decode/decoder.cc': 'core', 'src/decode/decoder.h': 'core',
    'src/encode/encode_plan.h': 'core', 'src/encode/plan_args.h': 'binding', 'src/decode/decode_extra.cc': 'binding',
    'src/decode/png_image.h': 'binding', 'src/module/napi_binding.h': 'binding',
  };
  for (const [file, layer] of Object.entries(expected)) assert.strictEqual(layerOf(file), layer, file);
  const count = (l) => SRC.filter((f) => layerOf(f) === l).length;
  assert.ok(count('common') >= 4 && count('core') >= 40 && count('binding') >= 30, `${count('common')} ${count('core')} ${count('binding')}`);
});
