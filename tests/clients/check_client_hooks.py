#!/usr/bin/env python3
"""Each client, in each of its layouts, installs, adds, removes, updates and
installs clean from its lockfile a project whose hook is the one the docs
give; after each, .bin must hold a right shim for every command of the tree
and none for a command that is gone, and the client must end 0 although one
command (a Linux program) cannot be linked. Where a client runs no hook, what
it leaves is checked, and then what the user runs.

    check_client_hooks.py --pelx PELX --shim-image pel-shim.exe --work DIR [LAYOUT...]

Prints the shims seen after each operation of each layout.
"""

import argparse
import concurrent.futures
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import client_projects as fixture

# After each operation: each command with its package and the file it runs.
greet_old = {'greet': ('greet', 'cli.js'), 'greet-old': ('greet', 'old.js')}
cow = {'cow': ('cow', 'cow.js'), 'cowthink': ('cow', 'think.js')}
he = {'he': ('he', 'bin/he')}
updated = {'greet': ('greet', 'cli.js'), 'greet-new': ('greet', 'new.js'), **he}
expected_after = {
    'install': {**greet_old, **cow},
    'add': {**greet_old, **cow, **he},
    'remove': {**greet_old, **he},
    'update': updated,
    'clean install': updated,
}
assert list(expected_after) == fixture.operations


def shims_in(bin_dir):
    return sorted(p.name[:-4] for p in bin_dir.glob('*.exe')) if bin_dir.is_dir() else []


def check_tree(project, expected, makes_no_bin, options, problems, where):
    """The shims of PROJECT's .bin against EXPECTED; each problem into PROBLEMS."""
    node_modules = project / 'node_modules'
    bin_dir = node_modules / '.bin'
    shims = shims_in(bin_dir)
    metadata = sorted(p.name[:-5] for p in bin_dir.glob('*.pelx')) if bin_dir.is_dir() else []
    if shims != sorted(expected) or metadata != sorted(expected):
        problems.append('%s: shims %s and bin metadata %s, expected %s' % (where, shims, metadata, sorted(expected)))
    image = Path(options.shim_image).read_bytes()
    for command, (package, file) in expected.items():
        if command not in shims:
            continue
        if (bin_dir / (command + '.exe')).read_bytes() != image:
            problems.append('%s: %s.exe is not the shim image' % (where, command))
        show = subprocess.run([options.pelx, 'show', '--json', str(bin_dir / (command + '.pelx'))],
                              capture_output=True, text=True)
        document = json.loads(show.stdout) if show.stdout else {}
        if show.returncode != 0 or not document.get('accepted'):
            problems.append('%s: pelx show %s.pelx: %s %s' % (where, command, show.stdout, show.stderr))
            continue
        target = os.path.realpath(node_modules / document['target'].replace('\\', '/'))
        if target != os.path.realpath(node_modules / package / file) or document['interpreter'] != 'node ':
            problems.append('%s: %s.pelx runs %r %s, expected node %s of %s' %
                            (where, command, document['interpreter'], target, file, package))
    # The client's own entries, where it makes them: each command it exposes
    # has its shim (some clients leave the entries of a command that is gone).
    own = {p.name for p in bin_dir.iterdir() if p.suffix not in ('.exe', '.pelx')} if bin_dir.is_dir() else set()
    exposed = set(expected) | {fixture.unlinkable_command}
    if (own and makes_no_bin) or (not makes_no_bin and not own.issuperset(exposed)):
        problems.append('%s: the client\'s own entries in .bin are %s' % (where, sorted(own)))
    return shims


def run_layout(name, options):
    layout = fixture.layouts[name]
    problems, rows = [], []
    makes_no_bin = layout.get('makes_no_bin', False)
    registry = fixture.Registry()
    try:
        project = fixture.Project(name, Path(options.work) / 'projects' / name, options.pelx, options.work, registry)
        previous = []
        for operation in fixture.operations:
            where = '%s %s' % (name, operation)
            if operation == 'update':
                registry.publish_later_version()
            done = project.operation(operation)
            if done.returncode != 0:
                problems.append('%s: the client ended with %d:\n%s%s' % (where, done.returncode, done.stdout, done.stderr))
                break
            left = layout.get('no_hook', {}).get(operation)
            if left is None:
                previous = check_tree(project.project, expected_after[operation], makes_no_bin, options, problems, where)
                rows.append((operation, previous, None, None))
                continue
            # No hook ran: the shims of the step before stay (those of a
            # command that is gone too), or the client removed them all.
            shims = shims_in(project.project / 'node_modules' / '.bin')
            if shims != (previous if left == 'previous' else []):
                problems.append('%s: with no hook the shims are %s' % (where, shims))
            then = ' '.join(layout['then'])
            done = project.run(layout['then'])
            if done.returncode != 0:
                problems.append('%s, then %s: ended with %d:\n%s%s' % (where, then, done.returncode, done.stdout, done.stderr))
                break
            previous = check_tree(project.project, expected_after[operation], makes_no_bin, options, problems, where + ', then ' + then)
            rows.append((operation, shims, then, previous))
    finally:
        registry.close()
    return name, rows, problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--pelx', required=True)
    parser.add_argument('--shim-image', required=True)
    parser.add_argument('--work', required=True)
    parser.add_argument('layouts', nargs='*', default=list(fixture.layouts))
    options = parser.parse_args()
    shutil.rmtree(Path(options.work) / 'projects', ignore_errors=True)
    # Each client once, before the layouts run side by side.
    for client in sorted({fixture.layouts[name]['client'] for name in options.layouts}):
        fixture.client_program(client, options.work)
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda name: run_layout(name, options), options.layouts))
    failed = 0
    for name, rows, problems in results:
        for operation, shims, then, shims_then in rows:
            line = '%-22s %-14s %s' % (name, operation, ' '.join(shims) or '(none)')
            print(line if then is None else '%s; after %s: %s' % (line, then, ' '.join(shims_then)))
        for problem in problems:
            print('FAILED ' + problem)
        failed += bool(problems)
    print('%d passed, %d failed' % (len(results) - failed, failed))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
