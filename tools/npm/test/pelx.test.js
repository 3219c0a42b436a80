'use strict';
// The package's own sources, as a JS engineer works on them in tools/npm
// (`npm test`): which pelx runs where, the words it is given, and what the
// manifest exposes. tests/npm holds the tests of the packed package, with
// the real pelx inside.

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');
const { linkOutcomes, npmGlobalPrefix, pelxProgram, withGlobalPrefix } = require('../lib/pelx.js');

const packageDir = path.join(__dirname, '..');
const manifest = JSON.parse(fs.readFileSync(path.join(packageDir, 'package.json'), 'utf8'));

// A file for `node --require` that makes the process a Mac's, of `arch`.
function pretendMac(directory, arch) {
  const pretend = path.join(directory, `darwin-${arch}.js`);
  fs.writeFileSync(pretend, "Object.defineProperty(process, 'platform', { value: 'darwin' });\n" +
    `Object.defineProperty(process, 'arch', { value: '${arch}' });\n` +
    `require('os').machine = () => '${arch === 'x64' ? 'x86_64' : arch}';\n`);
  return pretend;
}

const nothingToLink = (arch) => `nothing to link on darwin on ${arch}: this package has no pelx here, ` +
  'and the shims are made where it has one (Windows, Linux x86-64 and ARM64)';

test('each platform runs its own pelx, and one the package ships', () => {
  const rows = [
    { machine: ['win32', 'x64', 'x86_64'], program: 'native/win32-x64/pelx.exe' },
    { machine: ['win32', 'arm64', 'arm64'], program: 'native/win32-x64/pelx.exe' },
    { machine: ['linux', 'x64', 'x86_64'], program: 'native/linux-x64/pelx' },
    { machine: ['linux', 'arm64', 'aarch64'], program: 'native/linux-arm64/pelx' },
    { machine: ['darwin', 'arm64', 'arm64'], program: null },
    { machine: ['linux', 'ia32', 'i686'], program: null },
  ];
  for (const row of rows) {
    const program = pelxProgram(...row.machine);
    const relative = program && path.relative(packageDir, program).split(path.sep).join('/');
    assert.equal(relative, row.program, row.machine.join(' '));
    if (relative) assert.ok(manifest.files.includes(relative), `${relative} is not in package.json's files`);
  }
});

// A hook shared by a team runs on a Mac too: there the launcher finds no
// pelx, and `link` says in one line that there is nothing to link and ends
// 0, while every other command says the package has no pelx and ends 2.
test('on a Mac the launcher ends link with one line and 0, and every other command with 2', (t) => {
  const directory = fs.mkdtempSync(path.join(os.tmpdir(), 'pelx-launcher-'));
  t.after(() => fs.rmSync(directory, { recursive: true, force: true }));
  const rows = [
    { words: ['link'], link: true },
    { words: ['link', '--global', '--prune'], link: true },
    { words: ['link', 'node_modules', '--strict', '--json'], link: true },
    { words: [], link: false },
    { words: ['--version'], link: false },
    { words: ['write', 'a.pelx', '--target', 'x.js'], link: false },
  ];
  for (const arch of ['arm64', 'x64']) {
    const pretend = pretendMac(directory, arch);
    for (const row of rows) {
      const name = `darwin ${arch}: pelx ${row.words.join(' ')}`;
      const run = spawnSync(process.execPath, ['--require', pretend, path.join(packageDir, 'bin', 'pelx.js'), ...row.words],
        { cwd: directory, encoding: 'utf8', env: { ...process.env, npm_config_global_prefix: '' } });
      assert.equal(run.stdout, '', name);
      assert.equal(run.stderr, row.link
        ? `pelx link: ${nothingToLink(arch)}\n`
        : `pelx: this package has no pelx for darwin on ${arch}; ` +
          'it runs on Windows (x64 and ARM64) and on Linux (x86-64 and ARM64)\n', name);
      assert.equal(run.status, row.link ? 0 : 2, name);
    }
  }
  assert.deepEqual(fs.readdirSync(directory).sort(), ['darwin-arm64.js', 'darwin-x64.js'], 'link wrote something');
});

// The API as the hook: on a Mac link() resolves to a document of nothing
// linked that says why, with every field index.d.ts declares; a bad argument
// is still a TypeError there.
test('on a Mac link() resolves to a document of nothing linked that says why', (t) => {
  const directory = fs.mkdtempSync(path.join(os.tmpdir(), 'pelx-api-'));
  t.after(() => fs.rmSync(directory, { recursive: true, force: true }));
  const pretend = pretendMac(directory, 'arm64');
  // Each call's document, or its rejection's class and message, one JSON line each.
  const calls = [
    "link('node_modules')",
    "link('missing', { prune: true, dryRun: true, strict: true })",
    "link('node_modules', { dryRun: false, prune: true })",
    "link('node_modules', { dryrun: true })",
    'link()',
  ];
  const script = `const { link } = require(${JSON.stringify(packageDir)});\n(async () => {\n` +
    calls.map((call) => `  await ${call}.then((document) => console.log(JSON.stringify(document)),\n` +
      '    (error) => console.log(JSON.stringify({ rejected: error.constructor.name, message: error.message })));\n').join('') +
    '})();\n';
  const run = spawnSync(process.execPath, ['--require', pretend, '-e', script], { cwd: directory, encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  assert.equal(run.stderr, '');
  const [plain, dry, notDry, unknown, none] = run.stdout.trim().split('\n').map((line) => JSON.parse(line));
  const counts = Object.fromEntries(linkOutcomes.map((outcome) => [outcome, 0]));
  assert.deepEqual(plain, {
    node_modules: path.join(directory, 'node_modules'), dry_run: false, commands: [], counts, seconds: 0,
    exit_status: 0, nothing_to_link: nothingToLink('arm64'),
  });
  assert.deepEqual([dry.node_modules, dry.dry_run, dry.exit_status], [path.join(directory, 'missing'), true, 0]);
  // An option given as false is as one not given.
  assert.deepEqual(notDry, plain);
  assert.deepEqual(unknown, { rejected: 'TypeError', message: "pel-shim link: unknown option 'dryrun'; the options " +
    'are prune, recursive, dryRun, copy, strict, keepPs1' });
  assert.equal(none.rejected, 'TypeError');
  assert.deepEqual(fs.readdirSync(directory), ['darwin-arm64.js'], 'link wrote something');

  // What index.d.ts declares of the document and its outcomes.
  const types = fs.readFileSync(path.join(packageDir, 'index.d.ts'), 'utf8');
  const body = types.match(/interface LinkResult \{([^}]*)\}/)[1];
  assert.deepEqual(Object.keys(plain), [...body.matchAll(/^ {4}(\w+)\??:/gm)].map((m) => m[1]));
  assert.deepEqual(linkOutcomes, [...types.match(/type LinkOutcome =([^;]*);/)[1].matchAll(/"(\w+)"/g)].map((m) => m[1]));
});

test('link --global without PREFIX gets npm\'s global prefix, asked only when npm has not given it', (t) => {
  const directory = fs.mkdtempSync(path.join(os.tmpdir(), 'pelx-prefix-'));
  t.after(() => fs.rmSync(directory, { recursive: true, force: true }));
  const prefix = path.join(directory, 'npm');
  fs.mkdirSync(prefix);
  fs.writeFileSync(path.join(directory, 'a-file'), '');
  const asked = () => prefix;
  const noDirectory = (answer) => "pelx link: npm's global prefix, the last line of `npm prefix -g`, is no directory: " +
    `${JSON.stringify(answer)}; give the prefix after --global`;
  const rows = [
    { name: 'no PREFIX', words: ['link', '--global'], out: ['link', '--global', prefix] },
    { name: 'no PREFIX, then an option', words: ['link', '--global', '--prune'], out: ['link', '--global', prefix, '--prune'] },
    { name: 'a PREFIX', words: ['link', '--global', 'D:\\npm'], out: ['link', '--global', 'D:\\npm'] },
    { name: 'run by npm, which set the prefix', words: ['link', '--global'], environment: { npm_config_global_prefix: 'E:\\n' }, out: ['link', '--global'] },
    { name: 'npm cannot say: pelx tells what to give', words: ['link', '--global'], npm: () => null, out: ['link', '--global'] },
    { name: 'npm names a file', words: ['link', '--global'], npm: () => path.join(directory, 'a-file'), problem: noDirectory(path.join(directory, 'a-file')) },
    { name: 'npm names nothing there, with a notice in it', words: ['link', '--global'], npm: () => 'npm notice \x1b[2J/x', problem: noDirectory('npm notice \x1b[2J/x') },
    { name: 'no --global', words: ['link', '--prune'], out: ['link', '--prune'] },
    { name: 'a directory named --global after --', words: ['link', '--', '--global'], out: ['link', '--', '--global'] },
    { name: 'another command', words: ['show', '--global'], out: ['show', '--global'] },
  ];
  for (const row of rows) {
    let asks = 0;
    const npm = () => { asks += 1; return (row.npm || asked)(); };
    assert.deepEqual(withGlobalPrefix(row.words, row.environment || {}, npm),
      { words: row.out || row.words, problem: row.problem || null }, row.name);
    const expectedAsks = (row.out || []).length > row.words.length || row.npm ? 1 : 0;
    assert.equal(asks, expectedAsks, `${row.name}: npm asked ${asks} times`);
  }
  assert.match(noDirectory('npm notice \x1b[2J/x'), /"npm notice \\u001b\[2J\/x"/, 'the escape reaches the terminal raw');
});

// What npm prints for `npm prefix -g`, from an npm of the test's own first on
// the PATH: the prefix is its last line, whatever comes before it.
test('npm\'s global prefix is the last line npm prints', (t) => {
  const directory = fs.mkdtempSync(path.join(os.tmpdir(), 'pelx-npm-'));
  t.after(() => fs.rmSync(directory, { recursive: true, force: true }));
  const rows = [
    { name: 'the prefix alone', out: '/usr/local\n', prefix: '/usr/local' },
    { name: 'a notice before it', out: 'npm notice: a new version is out\n/opt/npm global\n', prefix: '/opt/npm global' },
    { name: 'CR LF and an empty line after it', out: 'Active code page: 65001\r\nC:\\Users\\me\\npm\r\n\r\n', prefix: 'C:\\Users\\me\\npm' },
    { name: 'nothing', out: '', prefix: null },
    { name: 'npm fails', out: '/usr/local\n', status: 1, prefix: null },
  ];
  for (const row of rows) {
    const bin = path.join(directory, row.name.replace(/\W/g, '-'));
    fs.mkdirSync(bin);
    fs.writeFileSync(path.join(bin, 'out'), row.out);
    fs.writeFileSync(path.join(bin, 'npm'), '#!/bin/sh\n[ "$*" = "prefix -g" ] || exit 9\n' +
      `cat '${path.join(bin, 'out')}'\nexit ${row.status || 0}\n`, { mode: 0o755 });
    const environment = { ...process.env, PATH: `${bin}${path.delimiter}/usr/bin${path.delimiter}/bin` };
    assert.equal(npmGlobalPrefix('linux', environment), row.prefix, row.name);
  }
});

test('the package exposes its API and manifest, and every file it lists is its own or one make dist adds', () => {
  const self = require.resolve('pel-shim', { paths: [packageDir] });
  assert.equal(self, path.join(packageDir, 'index.js'));
  assert.equal(require.resolve('pel-shim/package.json', { paths: [packageDir] }), path.join(packageDir, 'package.json'));
  assert.throws(() => require.resolve('pel-shim/lib/pelx.js', { paths: [packageDir] }), { code: 'ERR_PACKAGE_PATH_NOT_EXPORTED' });
  assert.equal(typeof require(self).link, 'function');
  for (const file of manifest.files) {
    if (file.startsWith('native/')) continue;
    assert.ok(fs.existsSync(path.join(packageDir, file)), `package.json lists ${file}, which is not there`);
  }
  assert.ok(fs.existsSync(path.join(packageDir, manifest.exports['.'].types)));
});
