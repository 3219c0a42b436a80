'use strict'
// The peer's side of the link benchmark: writes cmd-shim's shims for every
// command of every package of a node_modules tree, into a .bin of its own,
// as a package manager's linker would drive it.
//
//   node cmd_shim_driver.js CMD_SHIM_DIR WORKERS NODE_MODULES BIN
//
// The packages are listed once (a scope's packages too; a name that starts
// with a dot is not a package); WORKERS workers then each take the next
// package, read its package.json and await cmd-shim's promise for each of
// its commands before they take the next one. How many workers drive it
// fastest differs by platform: `make bench BENCH_PARTS=peer-sweep-host,
// peer-sweep-wine` measures it (bench/link_bench.py's sweep), and the
// benchmark uses what it found. All 3,000 commands started together run out
// of open files under Wine (EMFILE). It prints how many commands it wrote.

const fs = require('fs')
const path = require('path')

const [cmdShimDir, workerText, nodeModules, bin] = process.argv.slice(2)
const cmdShim = require(cmdShimDir)
const workers = Number(workerText)
if (!Number.isInteger(workers) || workers < 1) {
  process.stderr.write(`cmd_shim_driver: WORKERS must be a whole number from 1, not ${workerText}\n`)
  process.exit(2)
}

function packagesIn (directory) {
  const found = []
  for (const entry of fs.readdirSync(directory, { withFileTypes: true })) {
    if (entry.name.startsWith('.') || !entry.isDirectory()) continue
    const place = path.join(directory, entry.name)
    if (entry.name.startsWith('@')) {
      found.push(...packagesIn(place))
    } else {
      found.push(place)
    }
  }
  return found
}

// The commands of a package: a string bin is named for the package, without
// its scope.
function commandsOf (manifest) {
  if (typeof manifest.bin === 'string') return [[manifest.name.split('/').pop(), manifest.bin]]
  return Object.entries(manifest.bin || {})
}

const packages = packagesIn(nodeModules)
let next = 0
let written = 0
async function worker () {
  while (next < packages.length) {
    const directory = packages[next++]
    const manifest = JSON.parse(await fs.promises.readFile(path.join(directory, 'package.json'), 'utf8'))
    for (const [name, target] of commandsOf(manifest)) {
      await cmdShim(path.join(directory, target), path.join(bin, name))
      written++
    }
  }
}

Promise.all(Array.from({ length: workers }, worker))
  .then(() => process.stdout.write(`cmd-shim wrote ${written} commands\n`),
    error => {
      process.stderr.write(`cmd_shim_driver: ${error.stack || error}\n`)
      process.exitCode = 1
    })
