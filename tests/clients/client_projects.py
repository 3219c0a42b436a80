"""A project installed by a real package manager, with pelx link as its hook.

The packages are small ones made here and served by a registry of this
module's own on the loopback address, so that every client installs, adds,
removes and updates them as it would from the npm registry, and nothing is
downloaded. The clients are the pinned ones (tests/packages/clients.txt and
npm in tests/packages/packages.txt), from the user's cache, where `make deps`
put them; each runs in a clean environment (no CI, a HOME of its own) with
the pelx under test first on the PATH.

Run as a program, it installs every layout's project for the Wine tests,
each into DIR/LAYOUT, and prints a line for each: the layout, and
"isolated" where a package's dependencies sit beside it in a store rather
than in the node_modules above it, or else "hoisted":
    client_projects.py prepare DIR --pelx PELX --work WORK
"""

import argparse
import concurrent.futures
import base64
import hashlib
import http.server
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import threading
from pathlib import Path

here = Path(__file__).resolve().parent
checkout = here.parent.parent
pin_files = [checkout / 'tests' / 'packages' / 'packages.txt', checkout / 'tests' / 'packages' / 'clients.txt']


def node_script(text):
    return ('#!/usr/bin/env node\n' + text).encode(), 0o755


# Each package: name, version, its bins, its dependencies and its files.
# greet needs words, which sits beside it only in a hoisted tree; cow gives
# two commands, as cowsay does; native's command is a Linux program, as
# esbuild's is in a tree prepared on Linux, which pelx cannot link; he comes
# with an add; greet 1.1.0 is published before the update, and drops
# greet-old for greet-new.
greet_cli = node_script("console.log(require('words').hello, process.argv.slice(2).join(' '));\n")
packages = [
    ('words', '1.0.0', {}, {}, {'index.js': (b"exports.hello = 'hello';\n", 0o644)}),
    ('greet', '1.0.0', {'greet': 'cli.js', 'greet-old': 'old.js'}, {'words': '^1.0.0'},
     {'cli.js': greet_cli, 'old.js': node_script("console.log('greet-old', process.argv.slice(2).join(' '));\n")}),
    ('greet', '1.1.0', {'greet': 'cli.js', 'greet-new': 'new.js'}, {'words': '^1.0.0'},
     {'cli.js': greet_cli, 'new.js': node_script("console.log('greet-new', process.argv.slice(2).join(' '));\n")}),
    ('cow', '1.0.0', {'cow': 'cow.js', 'cowthink': 'think.js'}, {},
     {'cow.js': node_script("console.log('moo', process.argv.slice(2).join(' '));\n"),
      'think.js': node_script("console.log('hmm', process.argv.slice(2).join(' '));\n")}),
    ('native', '1.0.0', {'native': 'bin/native'}, {}, {'bin/native': (Path('/usr/bin/true').read_bytes(), 0o755)}),
    ('he', '1.0.0', {'he': 'bin/he'}, {}, {'bin/he': node_script("console.log('he', process.argv.slice(2).join(' '));\n")}),
]
unlinkable_command = 'native'
project_dependencies = {'greet': '^1.0.0', 'cow': '1.0.0', 'native': '1.0.0'}
published_later = ('greet', '1.1.0')


def tarball_of(name, version, bins, dependencies, files):
    manifest = {'name': name, 'version': version, 'bin': bins, 'dependencies': dependencies}
    data = io.BytesIO()
    with tarfile.open(fileobj=data, mode='w:gz') as tar:
        for path, (content, mode) in {'package.json': (json.dumps(manifest).encode(), 0o644), **files}.items():
            entry = tarfile.TarInfo('package/' + path)
            entry.size, entry.mode, entry.mtime = len(content), mode, 1700000000
            tar.addfile(entry, io.BytesIO(content))
    return manifest, data.getvalue()


class Registry:
    """The packages above as a registry serves them: a packument at /NAME, a
    tarball at /NAME/-/NAME-VERSION.tgz, on 127.0.0.1 and a free port."""

    def __init__(self):
        self.tarballs = {(p[0], p[1]): tarball_of(*p) for p in packages}
        self.published = set(self.tarballs) - {published_later}
        registry = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *arguments):
                pass

            def do_GET(self):
                body = registry.answer(self.path.split('?')[0].lstrip('/'))
                self.send_response(200 if body is not None else 404)
                self.send_header('Content-Length', str(len(body or b'')))
                # A client must ask again after a publication.
                self.send_header('Cache-Control', 'no-cache')
                self.end_headers()
                self.wfile.write(body or b'')

        self.server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
        self.url = 'http://127.0.0.1:%d/' % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def answer(self, path):
        if '/-/' in path:
            name, file = path.split('/-/', 1)
            version = file[len(name) + 1:-len('.tgz')]
            return self.tarballs[(name, version)][1] if (name, version) in self.published else None
        versions = sorted(v for (n, v) in self.published if n == path)
        if not versions:
            return None
        document = {'name': path, 'dist-tags': {'latest': versions[-1]}, 'versions': {},
                    'time': {'created': '2026-01-01T00:00:00.000Z', 'modified': '2026-01-01T00:00:00.000Z'}}
        for version in versions:
            manifest, data = self.tarballs[(path, version)]
            document['versions'][version] = dict(manifest, dist={
                'tarball': '%s%s/-/%s-%s.tgz' % (self.url, path, path, version),
                'shasum': hashlib.sha1(data).hexdigest(),
                'integrity': 'sha512-' + base64.b64encode(hashlib.sha512(data).digest()).decode()})
            document['time'][version] = '2026-01-01T00:00:00.000Z'
        return json.dumps(document).encode()

    def publish_later_version(self):
        self.published.add(published_later)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


# The five operations, in the order a project lives them.
operations = ['install', 'add', 'remove', 'update', 'clean install']

# Each layout: its client, the files that set the client up (with {registry}
# and {state} filled in), the hook, each operation's arguments, whether the
# tree is isolated (a package's dependencies sit beside it in a store, not in
# the node_modules above it) and whether the client makes no .bin of its own;
# and where the client runs no hook, what it leaves ('previous': the shims of
# the step before stay; 'none': the client deletes every file it did not
# make in .bin) and what the user runs then.
hook_line = 'pelx link --prune'


def arguments(add, remove, update, clean_install):
    return {'install': ['install'], 'add': [add, 'he'], 'remove': [remove, 'cow'],
            'update': [update, 'greet'], 'clean install': clean_install}


pnpm_settings = ('registry={registry}\nstore-dir={state}/pnpm-store\ncache-dir={state}/pnpm-cache\n'
                 'update-notifier=false\n')
pnpm_arguments = arguments('add', 'remove', 'update', ['install', '--frozen-lockfile'])
# With its isolated linker, pnpm runs the project's postinstall on pnpm
# install alone; add, remove and update resolve the tree again, which calls
# the afterAllResolved hook of .pnpmfile.cjs: the one of docs/linking.md, its
# one js block, runs the postinstall once pnpm is done.
pnpmfile = re.search(r'^```js\n(.*?)^```$', (checkout / 'docs' / 'linking.md').read_text(), re.M | re.S).group(1)


def yarn4_files(linker):
    return {'.yarnrc.yml': 'nodeLinker: %s\nnpmRegistryServer: "{registry}"\nunsafeHttpWhitelist: ["127.0.0.1"]\n'
                           'enableTelemetry: false\nenableGlobalCache: false\nenableImmutableInstalls: false\n'
                           'globalFolder: "{state}/yarn4-global"\n' % linker,
            # Without a lockfile of its own, yarn 4 would look for a project
            # in the directories above.
            'yarn.lock': ''}


yarn4_arguments = arguments('add', 'remove', 'up', ['install', '--immutable'])


def bun_files(linker):
    return {'bunfig.toml': '[install]\nregistry = "{registry}"\nlinker = "%s"\n' % linker}


bun_arguments = arguments('add', 'remove', 'update', ['install', '--frozen-lockfile'])
layouts = {
    'npm': dict(
        client='npm', hook='dependencies',
        files={'.npmrc': 'registry={registry}\ncache={state}/npm-cache\naudit=false\nfund=false\nupdate-notifier=false\n'},
        arguments=arguments('install', 'uninstall', 'update', ['ci'])),
    'pnpm': dict(
        client='pnpm', hook='postinstall', isolated=True,
        files={'.npmrc': pnpm_settings, '.pnpmfile.cjs': pnpmfile}, arguments=pnpm_arguments),
    'pnpm-postinstall-only': dict(
        client='pnpm', hook='postinstall', isolated=True, files={'.npmrc': pnpm_settings}, arguments=pnpm_arguments,
        no_hook={'add': 'previous', 'remove': 'previous', 'update': 'previous'}, then=['install']),
    'pnpm-hoisted': dict(
        client='pnpm', hook='postinstall',
        files={'.npmrc': pnpm_settings + 'node-linker=hoisted\n'}, arguments=pnpm_arguments),
    'yarn1': dict(
        client='yarn1', hook='postinstall',
        files={'.yarnrc': 'registry "{registry}"\ncache-folder "{state}/yarn1-cache"\ndisable-self-update-check true\n'},
        arguments=arguments('add', 'remove', 'upgrade', ['install', '--frozen-lockfile']),
        no_hook={'remove': 'none', 'update': 'none'}, then=['install']),
    'yarn4': dict(client='yarn4', hook='postinstall', files=yarn4_files('node-modules'), arguments=yarn4_arguments),
    'yarn4-pnpm': dict(client='yarn4', hook='postinstall', isolated=True, makes_no_bin=True,
                       files=yarn4_files('pnpm'), arguments=yarn4_arguments),
    'bun': dict(client='bun', hook='postinstall', files=bun_files('hoisted'), arguments=bun_arguments),
    'bun-isolated': dict(client='bun', hook='postinstall', isolated=True, files=bun_files('isolated'),
                         arguments=bun_arguments),
}

# What a checkout lacks and a clean install therefore starts without: the
# tree, and yarn 4's record of what it built, without which it runs the
# project's postinstall again.
not_in_a_checkout = ['node_modules', '.yarn/install-state.gz']

# Each client: its pinned package and how it is started, relative to the
# package's directory (node for the JavaScript clients). None is put on the
# PATH of the project (the machine's own npm may be there): a hook must not
# need its client on it, and the .pnpmfile.cjs runs the pnpm that reads it,
# which no pnpm on the PATH shows.
clients = {
    'npm': ('npm', ['node', 'bin/npm-cli.js']),
    'pnpm': ('pnpm', ['node', 'bin/pnpm.cjs']),
    'yarn1': ('yarn', ['node', 'bin/yarn.js']),
    'yarn4': ('@yarnpkg/cli-dist', ['node', 'bin/yarn.js']),
    'bun': ('@oven/bun-linux-x64', ['bin/bun']),
}


def pins():
    found = {}
    for pin_file in pin_files:
        for line in pin_file.read_text().splitlines():
            if line and not line.startswith('#'):
                name, version, _ = line.split()
                found[name] = version
    return found


def packages_dir():
    return subprocess.run([checkout / 'scripts' / 'fetch-packages', '--dir'], check=True,
                          capture_output=True, text=True).stdout.strip()


def client_program(client, work):
    """The words that start CLIENT, unpacked once into WORK/clients from its
    pinned tarball; the tests share WORK."""
    package, words = clients[client]
    version = pins()[package]
    directory = Path(work).resolve() / 'clients' / ('%s-%s' % (package.lstrip('@').replace('/', '-'), version))
    if not (directory / 'package.json').exists():
        tarball = Path(packages_dir()) / ('%s-%s.tgz' % (package.lstrip('@').replace('/', '-'), version))
        # Unpacked beside its place and renamed into it, so that a run that
        # ends midway leaves nothing taken for whole, and one that meets
        # another unpacking the same client keeps the first to finish.
        directory.parent.mkdir(parents=True, exist_ok=True)
        partial = Path(tempfile.mkdtemp(dir=directory.parent, prefix=directory.name + '.partial-'))
        subprocess.run(['tar', '-xzf', tarball, '-C', partial, '--strip-components=1'], check=True)
        try:
            partial.rename(directory)
        except OSError:
            shutil.rmtree(partial)
    return [shutil.which('node') if word == 'node' else str(directory / word) for word in words]


class Project:
    """LAYOUT's project in PROJECT, its client state beside it in STATE."""

    def __init__(self, layout, project, pelx, work, registry):
        self.layout = layouts[layout]
        self.project = Path(project).resolve()
        self.state = self.project.with_name(self.project.name + '-state')
        self.program = client_program(self.layout['client'], work)
        tools = self.state / 'tools'
        tools.mkdir(parents=True, exist_ok=True)
        if not (tools / 'pelx').exists():
            (tools / 'pelx').symlink_to(Path(pelx).resolve())
        self.environment = {
            'PATH': os.pathsep.join([str(tools), str(Path(shutil.which('node')).parent), '/usr/bin', '/bin']),
            'HOME': str(self.state / 'home'),
            'BUN_INSTALL_CACHE_DIR': str(self.state / 'bun-cache'),
            'LANG': 'C.UTF-8',
        }
        on_path = shutil.which('pnpm', path=self.environment['PATH'])
        if self.layout['client'] == 'pnpm' and on_path:
            raise RuntimeError('the .pnpmfile.cjs is to run without a pnpm on the PATH, and %s is there' % on_path)
        (self.state / 'home').mkdir(exist_ok=True)
        self.project.mkdir(parents=True, exist_ok=True)
        manifest = {'name': 'fixture', 'version': '1.0.0', 'private': True,
                    'dependencies': project_dependencies, 'scripts': {self.layout['hook']: hook_line}}
        (self.project / 'package.json').write_text(json.dumps(manifest, indent=2) + '\n')
        for name, text in self.layout['files'].items():
            (self.project / name).write_text(text.replace('{registry}', registry.url).replace('{state}', str(self.state)))

    def run(self, arguments):
        """Runs the client with ARGUMENTS in the project; its completed process."""
        return subprocess.run(self.program + arguments, cwd=self.project, env=self.environment,
                              capture_output=True, text=True, timeout=300)

    def operation(self, name):
        if name == 'clean install':
            for path in not_in_a_checkout:
                target = self.project / path
                shutil.rmtree(target) if target.is_dir() else target.unlink(missing_ok=True)
        return self.run(self.layout['arguments'][name])


def main():
    parser = argparse.ArgumentParser(description="installs every layout's project for the Wine tests")
    parser.add_argument('action', choices=['prepare'])
    parser.add_argument('directory')
    parser.add_argument('--pelx', required=True)
    parser.add_argument('--work', required=True)
    options = parser.parse_args()
    for client in sorted({layout['client'] for layout in layouts.values()}):
        client_program(client, options.work)

    def install(name):
        registry = Registry()
        try:
            return Project(name, Path(options.directory) / name, options.pelx, options.work, registry).operation('install')
        finally:
            registry.close()

    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        installs = dict(zip(layouts, pool.map(install, layouts)))
    for name, done in installs.items():
        if done.returncode != 0:
            sys.stderr.write('%s: install ended with %d:\n%s%s' % (name, done.returncode, done.stdout, done.stderr))
            return 1
        print(name, 'isolated' if layouts[name].get('isolated') else 'hoisted')
    return 0


if __name__ == '__main__':
    sys.exit(main())
