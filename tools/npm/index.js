'use strict';
// The API of pel-shim: pelx link from a script, its result as the one JSON
// document that `pelx link --json` prints.

const { spawn } = require('child_process');
const path = require('path');
const {
  exitStatus, linkOutcomes, pelxProgram, pelxWords, nothingToLinkReason,
} = require('./lib/pelx.js');

// The options, each the flag of pelx link that it sets.
const linkFlags = {
  prune: '--prune',
  recursive: '--recursive',
  dryRun: '--dry-run',
  copy: '--copy',
  strict: '--strict',
  keepPs1: '--keep-ps1',
};

function link(nodeModulesDir, options = {}) {
  return new Promise((resolve, reject) => {
    if (typeof nodeModulesDir !== 'string' || nodeModulesDir === '') {
      throw new TypeError('pel-shim link: nodeModulesDir must be the path of a node_modules directory');
    }
    if (options === null || typeof options !== 'object') {
      throw new TypeError('pel-shim link: options must be an object');
    }
    const words = ['link', '--json'];
    for (const [name, value] of Object.entries(options)) {
      if (!Object.hasOwn(linkFlags, name)) {
        throw new TypeError(`pel-shim link: unknown option '${name}'; the options are ` +
          Object.keys(linkFlags).join(', '));
      }
      if (typeof value !== 'boolean' && value !== undefined) {
        throw new TypeError(`pel-shim link: option '${name}' must be true or false`);
      }
      if (value) words.push(linkFlags[name]);
    }
    const directory = path.resolve(nodeModulesDir);
    const program = pelxProgram();
    // Where this package has no pelx, the launcher's `pelx link` ends 0 with
    // nothing linked; so does the API, with a document that says why.
    if (!program) {
      resolve({
        node_modules: directory, dry_run: options.dryRun === true, commands: [],
        counts: Object.fromEntries(linkOutcomes.map((outcome) => [outcome, 0])), seconds: 0,
        exit_status: exitStatus.done, nothing_to_link: nothingToLinkReason(),
      });
      return;
    }
    // An absolute path never starts with '-', so pelx cannot take the
    // directory for an option.
    words.push(directory);

    const child = spawn(program, pelxWords(words), { stdio: ['ignore', 'pipe', 'pipe'] });
    const out = [];
    const err = [];
    child.stdout.on('data', (chunk) => out.push(chunk));
    child.stderr.on('data', (chunk) => err.push(chunk));
    child.on('error', (error) => reject(new Error(`pel-shim link: cannot start ${program}: ${error.message}`)));
    child.on('close', (code, signal) => {
      const stderr = Buffer.concat(err).toString('utf8');
      let document = null;
      try {
        document = JSON.parse(Buffer.concat(out).toString('utf8'));
      } catch {
        // no document: the failure below says why
      }
      // Done, also with commands not linked, which the document lists: with
      // the strict status too, which the caller asked for.
      if ((code === exitStatus.done || code === exitStatus.rejected) && document !== null) {
        resolve(document);
        return;
      }
      const ending = signal ? `was ended by ${signal}` : `ended with exit status ${code}`;
      const error = new Error(stderr.trim() || `pelx link ${ending}`);
      error.exitStatus = code;
      error.signal = signal;
      error.stderr = stderr;
      error.document = document;
      reject(error);
    });
  });
}

module.exports = { link };
