'use strict';
// The npm package as packed: its launcher, bin/pelx.js, around a pelx of the
// test's own and around the real one, and its API over a small tree.

const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const { once } = require('node:events');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { version, scratch, unpack, write, addPackage } = require('./package_fixture.js');

// A stand-in for pelx that tells what it was given: its arguments and its
// standard input on standard output, a line on standard error; then it ends
// as its first argument says.
const standIn = `#!${process.execPath}
const words = process.argv.slice(2);
if (words[0] === 'wait') {
  process.stdout.write(String(process.pid));
  setTimeout(() => {}, 60000);
  return;
}
const input = require('fs').readFileSync(0, 'utf8');
process.stdout.write(JSON.stringify({ words, input }));
process.stderr.write('stand-in error line\\n');
if (words[0] === 'signal') process.kill(process.pid, words[1]);
else process.exitCode = Number(words[0]);
`;

function launcherAroundStandIn(t) {
  const packageDir = unpack(scratch(t));
  write(path.join(packageDir, 'native', 'linux-x64', 'pelx'), standIn, 0o755);
  return path.join(packageDir, 'bin', 'pelx.js');
}

test('the launcher passes the arguments, handles, exit status and signal death of pelx', (t) => {
  const launcher = launcherAroundStandIn(t);
  const rows = [
    { name: 'success', words: ['0', 'link'], status: 0 },
    { name: 'refusals', words: ['1'], status: 1 },
    { name: 'a status pelx never gives', words: ['77'], status: 77 },
    { name: 'the highest status', words: ['255'], status: 255 },
    {
      name: 'words with spaces, quotes, an empty one and beyond ASCII',
      words: ['2', 'a b', '"q"', '', 'été 中文 😀', '--arch', '$HOME', '*'],
      status: 2,
    },
  ];
  for (const row of rows) {
    const run = spawnSync(process.execPath, [launcher, ...row.words],
      { input: `input of ${row.name}`, encoding: 'utf8' });
    assert.deepEqual(JSON.parse(run.stdout), { words: row.words, input: `input of ${row.name}` }, row.name);
    assert.equal(run.stderr, 'stand-in error line\n', row.name);
    assert.equal(run.status, row.status, row.name);
  }
  for (const signal of ['SIGTERM', 'SIGKILL', 'SIGINT']) {
    const run = spawnSync(process.execPath, [launcher, 'signal', signal], { encoding: 'utf8' });
    assert.equal(run.signal, signal, `pelx ended by ${signal}`);
    assert.equal(run.status, null);
  }
});

test('a signal sent to the launcher alone is passed on to pelx', async (t) => {
  const launcher = launcherAroundStandIn(t);
  for (const signal of ['SIGTERM', 'SIGHUP']) {
    const child = spawn(process.execPath, [launcher, 'wait'], { stdio: ['ignore', 'pipe', 'inherit'] });
    const [pid] = await once(child.stdout, 'data');  // pelx runs
    child.kill(signal);
    const [status, ended] = await once(child, 'exit');
    assert.deepEqual([status, ended], [null, signal], `${signal} to the launcher`);
    // pelx ended by it, and the launcher only after: pelx is gone.
    let alive = true;
    try {
      process.kill(Number(pid), 0);
      process.kill(Number(pid), 'SIGKILL');
    } catch {
      alive = false;
    }
    assert.equal(alive, false, `pelx still ran after ${signal} to the launcher`);
  }
});

test('the launcher runs the packed pelx for Linux', (t) => {
  const packageDir = unpack(scratch(t));
  const launcher = path.join(packageDir, 'bin', 'pelx.js');
  // One version: the package's is the release's, which pelx names.
  assert.equal(JSON.parse(fs.readFileSync(path.join(packageDir, 'package.json'), 'utf8')).version, version);
  const shown = spawnSync(process.execPath, [launcher, '--version'], { encoding: 'utf8' });
  assert.match(shown.stdout, new RegExp(`^pelx ${version.replace(/\./g, '\\.')}\n`));
  assert.equal(shown.status, 0);
  const unknown = spawnSync(process.execPath, [launcher, 'lnk'], { encoding: 'utf8' });
  assert.match(unknown.stderr, /^pelx: unknown command 'lnk'/);
  assert.equal(unknown.status, 2);
});

// A hook shared by a team runs on every member's machine: there, link has
// nothing to do and ends 0, through the launcher and through the API alike;
// any other command is a clear failure.
test('on a platform without pelx, link has nothing to do and every other command fails', (t) => {
  const directory = scratch(t);
  const packageDir = unpack(directory);
  const platforms = [['darwin', 'arm64'], ['linux', 'ia32'], ['win32', 'ia32'], ['freebsd', 'x64']];
  const rows = [
    { words: ['link'], link: true },
    { words: ['link', '--prune', '--json'], link: true },
    { words: ['--version'], link: false },
    { words: ['help', 'link'], link: false },
    { words: ['show', 'a.pelx'], link: false },
  ];
  for (const [platform, arch] of platforms) {
    const pretend = path.join(directory, `pretend-${platform}-${arch}.js`);
    write(pretend, `Object.defineProperty(process, 'platform', { value: '${platform}' });\n` +
      `Object.defineProperty(process, 'arch', { value: '${arch}' });\n` +
      `require('os').machine = () => '${arch}';\n`);
    for (const row of rows) {
      const name = `${platform} ${arch}: ${row.words.join(' ')}`;
      const run = spawnSync(process.execPath, ['--require', pretend, path.join(packageDir, 'bin', 'pelx.js'), ...row.words],
        { encoding: 'utf8' });
      assert.equal(run.stdout, '', name);
      assert.equal(run.stderr, row.link
        ? `pelx link: nothing to link on ${platform} on ${arch}: this package has no pelx here, ` +
          'and the shims are made where it has one (Windows, Linux x86-64 and ARM64)\n'
        : `pelx: this package has no pelx for ${platform} on ${arch}; ` +
          'it runs on Windows (x64 and ARM64) and on Linux (x86-64 and ARM64)\n', name);
      assert.equal(run.status, row.link ? 0 : 2, name);
    }
    const api = spawnSync(process.execPath, ['--require', pretend, '-e',
      `require(${JSON.stringify(packageDir)}).link('node_modules', { prune: true })` +
      '.then((document) => console.log(JSON.stringify(document)))'], { cwd: directory, encoding: 'utf8' });
    assert.equal(api.status, 0, api.stderr);
    const document = JSON.parse(api.stdout);
    assert.deepEqual([document.commands, document.exit_status, document.counts.linked, document.nothing_to_link],
      [[], 0, 0, `nothing to link on ${platform} on ${arch}: this package has no pelx here, ` +
        'and the shims are made where it has one (Windows, Linux x86-64 and ARM64)'], `${platform} ${arch}: link()`);
  }
  assert.equal(fs.existsSync(path.join(directory, 'node_modules')), false, 'link() wrote node_modules');
});

test('the words for pelx: the ARM64 shim on Windows on ARM unless the user chose one', (t) => {
  const { pelxWords, pelxProgram } = require(path.join(unpack(scratch(t)), 'lib', 'pelx.js'));
  const arm64Link = ['link', '--arch', 'arm64'];
  const rows = [
    { name: 'ARM64 Node.js', machine: ['win32', 'arm64', 'arm64'], words: ['link'], out: arm64Link },
    { name: 'x64 Node.js under emulation', machine: ['win32', 'x64', 'arm64'], words: ['link', 'nm'], out: [...arm64Link, 'nm'] },
    { name: 'the user chose --arch', machine: ['win32', 'arm64', 'arm64'], words: ['link', '--arch', 'x64'], out: ['link', '--arch', 'x64'] },
    { name: 'the user chose --arch=', machine: ['win32', 'arm64', 'arm64'], words: ['link', '--arch=x64'], out: ['link', '--arch=x64'] },
    { name: 'the user chose a --shim', machine: ['win32', 'arm64', 'arm64'], words: ['link', '--shim', 'f.exe'], out: ['link', '--shim', 'f.exe'] },
    { name: 'a directory named --arch after --', machine: ['win32', 'arm64', 'arm64'], words: ['link', '--', '--arch'], out: [...arm64Link, '--', '--arch'] },
    { name: 'another command', machine: ['win32', 'arm64', 'arm64'], words: ['show', 'a.pelx'], out: ['show', 'a.pelx'] },
    { name: 'Windows on x64', machine: ['win32', 'x64', 'x64'], words: ['link'], out: ['link'] },
    { name: 'Linux', machine: ['linux', 'x64', 'x86_64'], words: ['link'], out: ['link'] },
    { name: 'Linux on ARM64, whose trees are linked for x64 Windows', machine: ['linux', 'arm64', 'aarch64'], words: ['link'], out: ['link'] },
  ];
  for (const row of rows) assert.deepEqual(pelxWords(row.words, ...row.machine), row.out, row.name);
  assert.match(pelxProgram('win32', 'arm64', 'arm64'), /native[\\/]win32-x64[\\/]pelx\.exe$/);
  assert.equal(pelxProgram('win32', 'x64', 'arm64'), pelxProgram('win32', 'x64', 'x64'));
  assert.match(pelxProgram('linux', 'x64', 'x86_64'), /native[\\/]linux-x64[\\/]pelx$/);
  const arm64 = pelxProgram('linux', 'arm64', 'aarch64');
  assert.match(arm64, /native[\\/]linux-arm64[\\/]pelx$/);
  assert.ok(fs.statSync(arm64).mode & 0o111, 'the package holds no runnable pelx for Linux on ARM64');
  assert.equal(pelxProgram('darwin', 'x64', 'x86_64'), null);
});

test('link resolves to the document of pelx link --json', async (t) => {
  const directory = scratch(t);
  const { link } = require(unpack(directory));
  const nodeModules = path.join(directory, 'project', 'node_modules');
  addPackage(nodeModules, 'tools', { hello: 'hello.js' });
  const bin = path.join(nodeModules, '.bin');

  const dry = await link(nodeModules, { dryRun: true });
  assert.equal(dry.dry_run, true);
  assert.equal(dry.exit_status, 0);
  assert.deepEqual(dry.commands.map((c) => [c.package, c.command, c.outcome, c.target, c.interpreter]),
    [['tools', 'hello', 'linked', 'tools\\hello.js', 'node ']]);
  assert.equal(fs.existsSync(bin), false, 'a dry run wrote .bin');

  const linked = await link(nodeModules);
  assert.equal(linked.counts.linked, 1);
  assert.ok(fs.statSync(path.join(bin, 'hello.exe')).size > 0);
  assert.ok(fs.statSync(path.join(bin, 'hello.pelx')).size > 0);
  assert.equal((await link(nodeModules)).commands[0].outcome, 'unchanged');

  // Two commands share one image, unless each is to be a copy.
  const twoCommands = path.join(directory, 'two', 'node_modules');
  addPackage(twoCommands, 'pair', { one: 'one.js', two: 'two.js' });
  await link(twoCommands);
  assert.equal(fs.statSync(path.join(twoCommands, '.bin', 'one.exe')).nlink, 2);
  const copies = path.join(directory, 'copies', 'node_modules');
  addPackage(copies, 'pair', { one: 'one.js', two: 'two.js' });
  await link(copies, { copy: true });
  assert.equal(fs.statSync(path.join(copies, '.bin', 'one.exe')).nlink, 1);

  // A name Windows cannot have: done, with a refusal, which resolves too,
  // with the strict status where it is asked for.
  addPackage(nodeModules, 'evil', { con: 'con.js' });
  const refused = await link(nodeModules);
  assert.equal(refused.exit_status, 0);
  assert.match(refused.commands.find((c) => c.package === 'evil').reason, /CON is a reserved device name/);
  assert.equal((await link(nodeModules, { strict: true })).exit_status, 1);

  fs.rmSync(path.join(nodeModules, 'tools'), { recursive: true });
  const pruned = await link(nodeModules, { prune: true, recursive: true });
  assert.deepEqual(pruned.commands.filter((c) => c.outcome === 'pruned').map((c) => c.command), ['hello']);
  assert.equal(fs.existsSync(path.join(bin, 'hello.exe')), false);
});

test('link rejects with pelx\'s message when pelx fails', async (t) => {
  const directory = scratch(t);
  const { link } = require(unpack(directory));
  const missing = path.join(directory, 'no such node_modules');
  await assert.rejects(link(missing), (error) => {
    assert.equal(error.message, `pelx link: ${missing} is no directory`);
    assert.equal(error.exitStatus, 2);
    return true;
  });
  // A directory named like an option is still a directory.
  const optionLike = path.join(directory, '--prune');
  addPackage(optionLike, 'tools', { hi: 'hi.js' });
  const before = process.cwd();
  process.chdir(directory);
  t.after(() => process.chdir(before));
  assert.equal((await link('--prune', { dryRun: true })).commands[0].command, 'hi');
});

test('link refuses a bad argument before it runs pelx', async (t) => {
  const { link } = require(unpack(scratch(t)));
  const rows = [
    { name: 'no directory', call: () => link(), message: /nodeModulesDir must be the path/ },
    { name: 'an empty directory', call: () => link(''), message: /nodeModulesDir must be the path/ },
    { name: 'a number', call: () => link(42), message: /nodeModulesDir must be the path/ },
    { name: 'options not an object', call: () => link('nm', 'prune'), message: /options must be an object/ },
    { name: 'options null', call: () => link('nm', null), message: /options must be an object/ },
    { name: 'an unknown option', call: () => link('nm', { dryrun: true }), message: /unknown option 'dryrun'; the options are prune, recursive, dryRun, copy, strict, keepPs1$/ },
    { name: 'an option not a boolean', call: () => link('nm', { prune: 'yes' }), message: /option 'prune' must be true or false/ },
  ];
  for (const row of rows) {
    await assert.rejects(row.call(), (error) => {
      assert.ok(error instanceof TypeError, row.name);
      assert.match(error.message, row.message, row.name);
      return true;
    });
  }
});

// pelx link --global typed at a prompt, where npm prints a notice before its
// global prefix: the launcher links the prefix of npm's last line, and says
// so clearly where that line names no directory.
test('link --global at a prompt takes the prefix from npm\'s last line', (t) => {
  const directory = scratch(t);
  const launcher = path.join(unpack(directory), 'bin', 'pelx.js');
  const prefix = path.join(directory, 'global');
  addPackage(path.join(prefix, 'node_modules'), 'greeter', { greet: 'greet.js' });
  const rows = [
    { name: 'a notice, then the prefix', out: `npm notice: npm 99 is out\n${prefix}\n`, status: 0 },
    { name: 'a prefix that is not there', out: `${prefix}-gone\n`, status: 2 },
  ];
  for (const row of rows) {
    const bin = path.join(directory, `npm-${rows.indexOf(row)}`);
    write(path.join(bin, 'out'), row.out);
    write(path.join(bin, 'npm'), `#!/bin/sh\ncat '${path.join(bin, 'out')}'\n`, 0o755);
    const environment = { ...process.env, PATH: `${bin}${path.delimiter}${process.env.PATH}` };
    delete environment.npm_config_global_prefix;
    const run = spawnSync(process.execPath, [launcher, 'link', '--global', '--json'], { env: environment, encoding: 'utf8' });
    assert.equal(run.status, row.status, `${row.name}: ${run.stderr}`);
    if (row.status === 0) {
      assert.deepEqual(JSON.parse(run.stdout).commands.map((c) => [c.command, c.outcome]), [['greet', 'linked']], row.name);
      assert.ok(fs.statSync(path.join(prefix, 'greet.exe')).size > 0, row.name);
    } else {
      assert.equal(run.stdout, '', row.name);
      assert.equal(run.stderr, "pelx link: npm's global prefix, the last line of `npm prefix -g`, is no directory: " +
        `${JSON.stringify(`${prefix}-gone`)}; give the prefix after --global\n`, row.name);
    }
  }
});
