'use strict';
// Which pelx this package runs here, and with which words: the one place that
// says so, for the launcher (bin/pelx.js) and the API (index.js).

const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const nativeDir = path.join(__dirname, '..', 'native');

// pelx.exe is an x64 program; Windows on ARM runs it under its emulation.
const programs = {
  'win32-x64': path.join(nativeDir, 'win32-x64', 'pelx.exe'),
  'win32-arm64': path.join(nativeDir, 'win32-x64', 'pelx.exe'),
  'linux-x64': path.join(nativeDir, 'linux-x64', 'pelx'),
  'linux-arm64': path.join(nativeDir, 'linux-arm64', 'pelx'),
};

// The machine, not the process: an x64 Node.js under emulation on Windows on
// ARM reports process.arch 'x64', and os.machine() tells the truth there.
function machineOf(platform, arch, machine) {
  if (platform === 'win32' && (arch === 'arm64' || machine === 'arm64')) return 'arm64';
  return arch;
}

// The pelx program for this platform, or null where this package has none.
function pelxProgram(platform = process.platform, arch = process.arch,
                     machine = typeof os.machine === 'function' ? os.machine() : arch) {
  return programs[`${platform}-${machineOf(platform, arch, machine)}`] || null;
}

// pelx's exit statuses, as `pelx --help` tables them; the package's test
// holds this to that table.
const exitStatus = { done: 0, rejected: 1, usage: 2 };

// The outcomes of `pelx link --json`, in the order of its counts; the tests
// hold this to pelx's document and to index.d.ts.
const linkOutcomes = ['linked', 'changed', 'unchanged', 'refused', 'skipped', 'conflict', 'pruned', 'failed',
  'absent'];

function unsupportedMessage(platform = process.platform, arch = process.arch) {
  return `pelx: this package has no pelx for ${platform} on ${arch}; ` +
    'it runs on Windows (x64 and ARM64) and on Linux (x86-64 and ARM64)';
}

// A hook shared by a team runs `pelx link` on every member's machine: where
// there is no pelx there are no Windows shims to make, which is no failure.
// The launcher's line and the API's nothing_to_link.
function nothingToLinkReason(platform = process.platform, arch = process.arch) {
  return `nothing to link on ${platform} on ${arch}: this package has no pelx ` +
    'here, and the shims are made where it has one (Windows, Linux x86-64 and ARM64)';
}

// The words for pelx: the user's, unchanged, save that `link` on Windows on
// ARM places the ARM64 shim unless the user chose an image (--arch or --shim).
function pelxWords(words, platform = process.platform, arch = process.arch,
                   machine = typeof os.machine === 'function' ? os.machine() : arch) {
  if (words[0] !== 'link' || platform !== 'win32' || machineOf(platform, arch, machine) !== 'arm64') {
    return words;
  }
  for (const word of words.slice(1)) {
    if (word === '--') break;  // the rest are directories, not options
    if (/^--(arch|shim)(=|$)/.test(word)) return words;
  }
  return ['link', '--arch', 'arm64', ...words.slice(1)];
}

// npm's global prefix as npm reports it: the last line it prints, as a
// notice may come before it (a wrapper's, an update's); null where npm
// cannot say.
function npmGlobalPrefix(platform = process.platform, environment = process.env) {
  // npm is npm.cmd on Windows, which only a shell starts.
  const run = platform === 'win32'
    ? spawnSync('npm prefix -g', { shell: true, encoding: 'utf8', windowsHide: true, env: environment })
    : spawnSync('npm', ['prefix', '-g'], { encoding: 'utf8', env: environment });
  const lines = run.status === 0 ? run.stdout.split('\n').map((line) => line.trim()) : [];
  const prefix = lines.filter((line) => line !== '').pop();
  return prefix === undefined ? null : prefix;
}

// `link --global` without PREFIX links npm's global prefix: pelx takes it
// from npm_config_global_prefix, which npm sets for what it runs; elsewhere
// (pelx installed globally and typed at a prompt) npm is asked for it here.
// Gives pelx's words, and the problem to report instead where npm's answer
// is no directory.
function withGlobalPrefix(words, environment = process.env, askNpm = npmGlobalPrefix) {
  if (words[0] !== 'link' || environment.npm_config_global_prefix) return { words, problem: null };
  for (let at = 1; at < words.length && words[at] !== '--'; at++) {
    if (words[at] !== '--global') continue;
    const next = words[at + 1];
    if (next !== undefined && !next.startsWith('-')) return { words, problem: null };  // PREFIX given
    const prefix = askNpm();
    // Without one, pelx says what to give.
    if (prefix === null) return { words, problem: null };
    if (fs.statSync(prefix, { throwIfNoEntry: false })?.isDirectory() !== true) {
      return {
        words,
        problem: `pelx link: npm's global prefix, the last line of \`npm prefix -g\`, is no directory: ` +
          `${JSON.stringify(prefix)}; give the prefix after --global`,
      };
    }
    return { words: [...words.slice(0, at + 1), prefix, ...words.slice(at + 1)], problem: null };
  }
  return { words, problem: null };
}

module.exports = {
  exitStatus, linkOutcomes, pelxProgram, pelxWords, unsupportedMessage, nothingToLinkReason, npmGlobalPrefix,
  withGlobalPrefix,
};
