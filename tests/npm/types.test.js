'use strict';
// The npm package's sources (tools/npm, which make dist packs as they are)
// held to the pelx of the build, which CTest names in PEL_PELX: a change to
// pelx's document or exit statuses fails `make unit`, not only a release.

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { scratch, write, addPackage } = require('./package_fixture.js');

const packageDir = path.join(__dirname, '..', '..', 'tools', 'npm');
const pelx = process.env.PEL_PELX;
assert.ok(pelx && fs.existsSync(pelx), `PEL_PELX (${pelx}) names no pelx; make unit builds one`);

// What index.d.ts declares is what pelx gives: the exit statuses of the one
// table pelx's help prints, and the names of the document's fields and
// outcomes, read from a document of a run whose records have every field.
test('index.d.ts and the package\'s exit statuses are those of pelx', async (t) => {
  const directory = scratch(t);
  const types = fs.readFileSync(path.join(packageDir, 'index.d.ts'), 'utf8');
  const fieldsOf = (name) => {
    const body = types.match(new RegExp(`interface ${name} (?:extends \\w+ )?\\{([^}]*)\\}`))[1];
    return [...body.matchAll(/^\s+(\w+)\??:/gm)].map((m) => m[1]);
  };
  const outcomes = [...types.match(/type LinkOutcome =([^;]*);/)[1].matchAll(/"(\w+)"/g)].map((m) => m[1]);
  const resolvedStatuses = types.match(/exit_status: ([\d |]+);/)[1].split('|').map(Number);

  const help = spawnSync(pelx, ['--help'], { encoding: 'utf8' }).stdout;
  const table = help.slice(help.indexOf('Exit status:'));
  const helpStatuses = [...table.matchAll(/^  (\d)  /gm)].map((m) => Number(m[1]));
  const { exitStatus } = require(path.join(packageDir, 'lib', 'pelx.js'));
  assert.deepEqual(Object.values(exitStatus), helpStatuses);
  assert.deepEqual(resolvedStatuses, [exitStatus.done, exitStatus.rejected]);

  const nodeModules = path.join(directory, 'node_modules');
  addPackage(nodeModules, 'tools', { hello: 'hello.js' });
  // A build of pelx alone carries no shim image; the run writes none.
  const shim = path.join(directory, 'shim.exe');
  write(shim, 'MZ');
  const run = spawnSync(pelx, ['link', '--json', '--dry-run', '--shim', shim, nodeModules], { encoding: 'utf8' });
  assert.equal(run.status, exitStatus.done, run.stderr);
  const document = JSON.parse(run.stdout);
  // nothing_to_link is the API's own, where the package has no pelx.
  assert.deepEqual(Object.keys(document), fieldsOf('LinkResult').filter((field) => field !== 'nothing_to_link'));
  assert.deepEqual(Object.keys(document.commands[0]), fieldsOf('LinkedCommand'));
  assert.deepEqual(Object.keys(document.counts), outcomes);
  assert.ok(outcomes.includes(document.commands[0].outcome));
  await assert.rejects(require(packageDir).link(nodeModules, { unknown: true }),
    { message: `pel-shim link: unknown option 'unknown'; the options are ${fieldsOf('LinkOptions').join(', ')}` });
});
