#!/usr/bin/env node
'use strict';
// pelx, started through npm's bin: runs this platform's pelx with the user's
// arguments, on the same standard handles, and ends as it ends.

const { spawn } = require('child_process');
const os = require('os');
const {
  exitStatus, pelxProgram, pelxWords, unsupportedMessage, nothingToLinkReason, withGlobalPrefix,
} = require('../lib/pelx.js');

const words = process.argv.slice(2);
const program = pelxProgram();
if (!program && words[0] === 'link') {
  process.stderr.write(`pelx link: ${nothingToLinkReason()}\n`);
  process.exit(exitStatus.done);
}
if (!program) {
  process.stderr.write(unsupportedMessage() + '\n');
  process.exit(exitStatus.usage);
}

const global = withGlobalPrefix(words);
if (global.problem) {
  process.stderr.write(global.problem + '\n');
  process.exit(exitStatus.usage);
}
const child = spawn(program, pelxWords(global.words), { stdio: 'inherit' });

// A Ctrl+C at a terminal reaches pelx itself, which is in the same process
// group; this process only waits for it. A signal sent to this process alone
// is passed on, so that pelx is not left running.
const forwarded = ['SIGINT', 'SIGTERM', 'SIGHUP', 'SIGBREAK'];
for (const signal of forwarded) {
  process.on(signal, () => {
    if (signal !== 'SIGINT' && child.exitCode === null) child.kill(signal);
  });
}

child.on('error', (error) => {
  process.stderr.write(`pelx: cannot start ${program}: ${error.message}\n`);
  process.exit(exitStatus.usage);
});

child.on('exit', (code, signal) => {
  if (signal === null) {
    process.exit(code);
  }
  // Ended by a signal: end by the same one, as a shell would see pelx end,
  // or with 128 + its number where the signal does not end this process.
  for (const forwardedSignal of forwarded) process.removeAllListeners(forwardedSignal);
  try {
    process.kill(process.pid, signal);
  } catch {
    // fall through to the exit status below
  }
  process.exit(128 + (os.constants.signals[signal] || 0));
});
