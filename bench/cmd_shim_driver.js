'use strict'
// The peer's side of the link benchmark: writes cmd-shim's shims for every
// command that pelx link writes for the same tree, into a .bin of its own.
//
//   node cmd_shim_driver.js CMD_SHIM_DIR COMMANDS NODE_MODULES BIN
//
// COMMANDS holds one command a line, its name and its target (relative to
// NODE_MODULES, '/' between parts) split by a tab. The shims are written by
// a few workers at once, each awaiting cmd-shim's promise before it takes the
// next command: all 3,000 started together run out of open files under Wine
// (EMFILE), and Node.js does its file work on four threads in any case. It
// prints how many commands it wrote.

const fs = require('fs')
const path = require('path')

const workers = 32

const [cmdShimDir, commandsFile, nodeModules, bin] = process.argv.slice(2)
const cmdShim = require(cmdShimDir)
const commands = fs.readFileSync(commandsFile, 'utf8').split('\n').filter(line => line !== '')
  .map(line => line.split('\t'))

let next = 0
async function worker () {
  while (next < commands.length) {
    const [name, target] = commands[next++]
    await cmdShim(path.join(nodeModules, ...target.split('/')), path.join(bin, name))
  }
}

Promise.all(Array.from({ length: workers }, worker))
  .then(() => process.stdout.write(`cmd-shim wrote ${commands.length} commands\n`),
    error => {
      process.stderr.write(`cmd_shim_driver: ${error.stack || error}\n`)
      process.exitCode = 1
    })
