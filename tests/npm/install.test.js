'use strict';
// The packed package as a user gets it: installed by the machine's npm into a
// fresh project from its tarball, offline, with a package of commands beside
// it; then `npx pelx link` as a user types it.

const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { tarball, version, scratch, write, addPackage } = require('./package_fixture.js');

// npm with a cache and configuration of its own in `directory`: nothing from
// this machine's, and no network.
function offlineNpm(directory) {
  const environment = {
    ...process.env,
    npm_config_cache: path.join(directory, 'npm-cache'),
    npm_config_userconfig: path.join(directory, 'npmrc'),
    npm_config_offline: 'true',
    npm_config_audit: 'false',
    npm_config_fund: 'false',
    npm_config_update_notifier: 'false',
  };
  write(environment.npm_config_userconfig, '');
  return [environment, (words, cwd) => spawnSync('npm', words, { cwd, env: environment, encoding: 'utf8' })];
}

test('installed offline from its tarball, npx pelx links the project', (t) => {
  const directory = scratch(t);
  const [npmEnvironment, npm] = offlineNpm(directory);

  // A package of commands, packed by npm too, to install beside pel-shim.
  const greeter = path.join(directory, 'greeter');
  addPackage(path.dirname(greeter), 'greeter', { greet: 'greet.js' });
  const packed = npm(['pack', '--silent', '--pack-destination', directory], greeter);
  assert.equal(packed.status, 0, packed.stderr);
  const project = path.join(directory, 'project');
  write(path.join(project, 'package.json'), JSON.stringify({ name: 'fresh', version: '1.0.0', private: true }));

  const installed = npm(['install', '--offline', '--save-dev', tarball,
    path.join(directory, 'greeter-1.0.0.tgz')], project);
  assert.equal(installed.status, 0, installed.stderr);
  const manifest = JSON.parse(fs.readFileSync(path.join(project, 'package.json'), 'utf8'));
  assert.match(manifest.devDependencies['pel-shim'], /pel-shim-.*\.tgz$/);
  const bin = path.join(project, 'node_modules', '.bin');

  const dry = spawnSync('npx', ['--offline', 'pelx', 'link', '--dry-run', '--json'], { cwd: project, env: npmEnvironment, encoding: 'utf8' });
  assert.equal(dry.status, 0, dry.stderr);
  const wouldLink = JSON.parse(dry.stdout);
  assert.deepEqual([wouldLink.dry_run, wouldLink.counts.linked], [true, 2]);
  assert.equal(fs.existsSync(path.join(bin, 'greet.exe')), false, 'a dry run wrote greet.exe');

  const npx = spawnSync('npx', ['--offline', 'pelx', 'link', '--json'], { cwd: project, env: npmEnvironment, encoding: 'utf8' });
  assert.equal(npx.status, 0, npx.stderr);
  const document = JSON.parse(npx.stdout);
  assert.deepEqual(document.commands.map((c) => [c.package, c.command, c.outcome, c.target]).sort(), [
    ['greeter', 'greet', 'linked', 'greeter\\greet.js'],
    ['pel-shim', 'pelx', 'linked', 'pel-shim\\bin\\pelx.js'],
  ]);
  // What was written is what pelx show reads back, beside npm's own links.
  const shown = JSON.parse(execFileSync('npx', ['--offline', 'pelx', 'show', '--json', path.join(bin, 'greet.pelx')],
    { cwd: project, env: npmEnvironment, encoding: 'utf8' }));
  assert.equal(shown.accepted, true);
  assert.equal(shown.target, 'greeter\\greet.js');
  assert.ok(fs.lstatSync(path.join(bin, 'greet')).isSymbolicLink(), "npm's own link is left as it was");
  const again = spawnSync('npx', ['--offline', 'pelx', '--version'], { cwd: project, env: npmEnvironment, encoding: 'utf8' });
  assert.match(again.stdout, new RegExp(`^pelx ${version.replace(/\./g, '\\.')}\n`));

  // pelx link --global typed at a prompt, not under npm: the launcher asks
  // npm for its global prefix, here the one npm_config_prefix sets.
  const prefix = path.join(directory, 'global-prefix');
  addPackage(path.join(prefix, 'node_modules'), 'greeter', { greet: 'greet.js' });
  const atPrompt = { ...npmEnvironment, npm_config_prefix: prefix };
  delete atPrompt.npm_config_global_prefix;
  const launcher = path.join(project, 'node_modules', 'pel-shim', 'bin', 'pelx.js');
  const global = spawnSync(process.execPath, [launcher, 'link', '--global', '--json'], { cwd: directory, env: atPrompt, encoding: 'utf8' });
  assert.equal(global.status, 0, global.stderr);
  assert.deepEqual(JSON.parse(global.stdout).commands.map((c) => [c.command, c.outcome, c.target]),
    [['greet', 'linked', 'global-prefix\\node_modules\\greeter\\greet.js']]);
  assert.ok(fs.statSync(path.join(prefix, 'greet.exe')).size > 0);
  assert.equal(fs.existsSync(path.join(prefix, 'node_modules', '.bin')), false);
});

// The README's first run for npm, the release's tarball in place of the
// name: the install, the hook set, and the one run of it that links what is
// installed already.
test('the README\'s first run links the project at once', (t) => {
  const directory = scratch(t);
  const [, npm] = offlineNpm(directory);
  const project = path.join(directory, 'project');
  write(path.join(project, 'package.json'), JSON.stringify({ name: 'fresh', version: '1.0.0', private: true }));
  for (const words of [['install', '--save-dev', tarball], ['pkg', 'set', 'scripts.dependencies=pelx link --prune'],
    ['run', 'dependencies']]) {
    const run = npm(words, project);
    assert.equal(run.status, 0, `npm ${words.join(' ')}: ${run.stderr}`);
  }
  const bin = path.join(project, 'node_modules', '.bin');
  assert.ok(fs.statSync(path.join(bin, 'pelx.exe')).size > 0, 'no pelx.exe after the first run');
  assert.ok(fs.statSync(path.join(bin, 'pelx.pelx')).size > 0, 'no pelx.pelx after the first run');
});
