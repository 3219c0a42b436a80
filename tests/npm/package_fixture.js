'use strict';
// What the package's tests share: the packed package, unpacked as npm would
// install it, and small node_modules trees made in the test.

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

// The packed package, which make dist packs and CTest names, checked where a
// test takes it: a test of the sources (types.test.js) shares the rest.
function packedTarball() {
  const tarball = process.env.PEL_SHIM_TARBALL;
  assert.ok(tarball && fs.existsSync(tarball),
    `PEL_SHIM_TARBALL (${tarball}) names no file; make dist packs the package`);
  return tarball;
}

function packedVersion() {
  const version = process.env.PEL_SHIM_VERSION;
  assert.ok(version, 'PEL_SHIM_VERSION is not set');
  return version;
}

function scratch(t) {
  const directory = fs.mkdtempSync(path.join(os.tmpdir(), 'pel-shim-npm-'));
  t.after(() => fs.rmSync(directory, { recursive: true, force: true }));
  return directory;
}

// The package's files, in `directory`/package.
function unpack(directory) {
  execFileSync('tar', ['-xzf', packedTarball(), '-C', directory]);
  return path.join(directory, 'package');
}

function write(file, text, mode = 0o644) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text, { mode });
}

// node_modules/NAME with a package.json whose bin is `bins` (command: file)
// and each file a node script.
function addPackage(nodeModules, name, bins) {
  write(path.join(nodeModules, name, 'package.json'), JSON.stringify({ name, version: '1.0.0', bin: bins }));
  for (const file of Object.values(bins)) {
    write(path.join(nodeModules, name, file), '#!/usr/bin/env node\nconsole.log(process.argv.slice(2));\n', 0o755);
  }
}

module.exports = {
  get tarball() { return packedTarball(); },
  get version() { return packedVersion(); },
  scratch, unpack, write, addPackage,
};
