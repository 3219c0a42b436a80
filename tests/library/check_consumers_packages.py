#!/usr/bin/env python3
"""The C and the Python callers of libpelshim (consumer/link_tree.c, built as
strict C11 against the installed header through pkg-config, and
consumer/link_tree.py through ctypes) on a tree of the real npm packages the
suite pins (tests/packages/packages.txt), laid out as npm lays them out: each
links the tree, and places its shims from the bin maps this test reads from
the packages' package.json files (which are moved away meanwhile, so that
the library cannot read them). Every .bin must be what `pelx link` writes for
the same tree: the same names, the same bytes, the same names of one file.
Then commands of those packages run under Wine, with the pinned Node.js for
Windows on the PATH, through each .bin's shims and through pelx's: the same
output and exit code each time.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

# Commands of the packages and what each prints, run through every .bin.
COMMANDS = [
    ['semver', '-r', '^1.0.0', '1.2.3', '0.9.0', '1.9.1'],
    ['tsc', '--version'],
]


def run(argv, **options):
    return subprocess.run(argv, check=True, capture_output=True, text=True, **options).stdout


def pins_of(path):
    """The pinned packages but npm, which installs them and is no part of the project."""
    pins = []
    for line in Path(path).read_text().splitlines():
        if line and not line.startswith('#'):
            name, version = line.split()[:2]
            if name != 'npm':
                pins.append((name, version))
    return pins


def lay_out(node_modules, pins, packages_dir):
    for name, version in pins:
        tarball = Path(packages_dir) / ('%s-%s.tgz' % (name.lstrip('@').replace('/', '-'), version))
        directory = node_modules / name
        directory.mkdir(parents=True)
        run(['tar', '-xzf', str(tarball), '-C', str(directory), '--strip-components=1'])


def bin_maps(node_modules, pins):
    """A line for each command of each package, as its package.json gives it:
    a `bin` that is one path is the command of the package's name without
    its scope."""
    lines = []
    for name, _ in pins:
        bins = json.loads((node_modules / name / 'package.json').read_text()).get('bin')
        if isinstance(bins, str):
            bins = {name.split('/')[-1]: bins}
        for command, path in (bins or {}).items():
            lines.append('%s\t%s\t%s\n' % (name, command, path))
    return ''.join(lines)


def bin_of(node_modules):
    """What a .bin holds: each name's bytes, and which names are one file."""
    files, names_of = {}, {}
    for entry in sorted((node_modules / '.bin').iterdir()):
        files[entry.name] = entry.read_bytes()
        names_of.setdefault(entry.stat().st_ino, []).append(entry.name)
    return files, sorted(names_of.values())


def wine_environment(prefix, node):
    environment = {name: value for name, value in os.environ.items()
                   if not name.startswith(('WINE', 'NODE_')) and name not in ('DISPLAY',
                                                                              'WAYLAND_DISPLAY')}
    environment.update(WINEPREFIX=prefix, WINEDEBUG='-all',
                       WINEPATH='Z:' + str(Path(node).parent).replace('/', '\\'))
    return environment


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    for option in ('build', 'pelx', 'sources', 'work', 'pins', 'packages-dir', 'node', 'wine64',
                   'wine-prefix'):
        parser.add_argument('--' + option, required=True)
    args = parser.parse_args()

    work = Path(args.work)
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    prefix = work / 'prefix'
    run(['cmake', '--install', args.build, '--prefix', str(prefix)])
    pc = next(prefix.rglob('pel-shim.pc'))
    libdir = pc.parent.parent
    environment = dict(os.environ, PKG_CONFIG_PATH=str(pc.parent))
    flags = run(['pkg-config', '--cflags', '--libs', 'pel-shim'], env=environment).split()
    c_consumer = work / 'link_tree'
    run(['cc', '-std=c11', '-Wall', '-Wextra', '-Werror', '-pedantic',
         str(Path(args.sources) / 'link_tree.c'), '-o', str(c_consumer), *flags,
         '-Wl,-rpath,' + str(libdir)])
    consumers = {
        'c': [str(c_consumer)],
        'python': [sys.executable, str(Path(args.sources) / 'link_tree.py'),
                   str(libdir / 'libpelshim.so.1')],
    }

    pins = pins_of(args.pins)
    by_pelx = work / 'by-pelx' / 'node_modules'
    lay_out(by_pelx, pins, args.packages_dir)
    maps = work / 'maps.txt'
    maps.write_text(bin_maps(by_pelx, pins))
    print('bin maps:\n' + maps.read_text(), end='')
    run([args.pelx, 'link', str(by_pelx)])
    expected = bin_of(by_pelx)
    print('pelx link: .bin of %d files, %d names of one image' % (
        len(expected[0]), max(len(names) for names in expected[1])))

    failures = []
    trees = {'pelx': by_pelx}
    for consumer, argv in consumers.items():
        for mode in ('tree', 'packages'):
            tag = '%s %s' % (consumer, mode)
            node_modules = work / ('%s-%s' % (consumer, mode)) / 'node_modules'
            lay_out(node_modules, pins, args.packages_dir)
            away = [node_modules / name / 'package.json' for name, _ in pins]
            if mode == 'packages':
                for path in away:
                    path.rename(path.with_suffix('.away'))
            linked = subprocess.run(argv + [mode, str(node_modules), '-'] +
                                    ([str(maps)] if mode == 'packages' else []),
                                    capture_output=True, text=True)
            if mode == 'packages':
                for path in away:
                    path.with_suffix('.away').rename(path)
            if linked.returncode != 0:
                failures.append('%s ended %d:\n%s%s' % (tag, linked.returncode, linked.stdout,
                                                         linked.stderr))
                continue
            if bin_of(node_modules) != expected:
                failures.append('%s: the .bin differs from pelx link\'s' % tag)
                continue
            print('%s: %s' % (tag, linked.stdout.splitlines()[-1]) +
                  '; the .bin as pelx link writes it')
            trees[tag] = node_modules

    # Each command through each .bin, under Wine: the same as through pelx's.
    environment = wine_environment(args.wine_prefix, args.node)
    for command in COMMANDS:
        results = {}
        for tag, node_modules in trees.items():
            shim = node_modules / '.bin' / (command[0] + '.exe')
            # Files, not pipes: Node.js under Wine cannot write to a pipe
            # it is handed ("Error: open EBADF").
            output, errors = node_modules.parent / 'stdout', node_modules.parent / 'stderr'
            with open(output, 'wb') as out, open(errors, 'wb') as err:
                ran = subprocess.run([args.wine64, str(shim)] + command[1:], env=environment,
                                     cwd=node_modules.parent, stdin=subprocess.DEVNULL,
                                     stdout=out, stderr=err, timeout=300)
            results[tag] = (ran.returncode, output.read_text(), errors.read_text())
        reference = results['pelx']
        print('%s under Wine through pelx\'s shim: exit %d, %r' % (
            ' '.join(command), reference[0], reference[1]))
        if reference[0] != 0 or not reference[1]:
            failures.append('%s through pelx\'s shim: %r' % (' '.join(command), reference))
        for tag, result in results.items():
            if result != reference:
                failures.append('%s through the shim of %s: %r, not %r' % (
                    ' '.join(command), tag, result, reference))
    for failure in failures:
        print(failure)
    if not failures:
        print('%d .bins as pelx link writes them, %d commands alike through each under Wine' % (
            len(trees) - 1, len(COMMANDS)))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
