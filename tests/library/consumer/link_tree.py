#!/usr/bin/env python3
"""A Python caller of libpelshim through ctypes and the plain C face alone,
as link_tree.c is a C one: loads the shared library LIBRARY, encodes a file
and decodes it back, then links a node_modules tree (`tree DIR IMAGE`),
places the commands of its packages from the bin maps it is handed
(`packages DIR IMAGE MAPS`: a line for each command, its package, its name
and its path, split by tabs) or removes one command from a directory of
shims (`remove BIN NAME`), printing a line for each record as link_tree.c
does. IMAGE is a file, or "-" for the x64 image the library carries.

link_tree.py LIBRARY tree DIR IMAGE | LIBRARY packages DIR IMAGE MAPS | LIBRARY remove BIN NAME
"""

import ctypes
import sys
from ctypes import (CFUNCTYPE, POINTER, Structure, c_char_p, c_int, c_size_t, c_uint32,
                    c_ubyte, c_void_p)

# What the header defines, as it defines it.
PEL_SHIM_OK = 0
PEL_SHIM_MACHINE_X64 = 0
PEL_SHIM_FLAG_INTERPRETER_IS_NODE = 0x2


class Metadata(Structure):
    _fields_ = [('size', c_size_t), ('target', c_char_p), ('interpreter', c_char_p),
                ('flags', c_uint32)]


class Result(Structure):
    _fields_ = [('size', c_size_t), ('failed', c_int), ('failure_kind', c_int),
                ('operation', c_int), ('report', c_void_p), ('report_size', c_size_t),
                ('decoded', c_int), ('target', c_char_p), ('interpreter', c_char_p),
                ('flags', c_uint32), ('nt_path', c_char_p), ('argument_tail', c_char_p),
                ('node_modules_dir', c_char_p), ('command_line', c_char_p),
                ('pel_retry', c_char_p)]


class Record(Structure):
    _fields_ = [('size', c_size_t), ('node_modules', c_char_p), ('package', c_char_p),
                ('command', c_char_p), ('outcome', c_int), ('outcome_name', c_char_p),
                ('reason', c_char_p), ('target', c_char_p), ('interpreter', c_char_p),
                ('warnings', POINTER(c_char_p)), ('warning_count', c_size_t),
                ('removed', POINTER(c_char_p)), ('removed_count', c_size_t)]


class Bin(Structure):
    _fields_ = [('name', c_char_p), ('path', c_char_p)]


class Package(Structure):
    _fields_ = [('size', c_size_t), ('name', c_char_p), ('bins', POINTER(Bin)),
                ('bin_count', c_size_t), ('bin_directory', c_char_p)]


class LinkOptions(Structure):
    _fields_ = [('size', c_size_t), ('flags', c_uint32), ('machine', c_int),
                ('image', POINTER(c_ubyte)), ('image_size', c_size_t),
                ('global_prefix', c_char_p)]


RecordCallback = CFUNCTYPE(None, c_void_p, POINTER(Record))


def face_of(path):
    """The library's functions with the header's prototypes."""
    library = ctypes.CDLL(path)
    prototypes = {
        'pel_shim_abi_version': (c_int, []),
        'pel_shim_status_name': (c_char_p, [c_int]),
        'pel_shim_free': (None, [c_void_p]),
        'pel_shim_encode': (c_int, [POINTER(Metadata), POINTER(POINTER(c_ubyte)),
                                    POINTER(c_size_t), POINTER(c_void_p)]),
        'pel_shim_decode': (c_int, [POINTER(c_ubyte), c_size_t, POINTER(Result),
                                    POINTER(c_void_p)]),
        'pel_shim_result_free': (None, [POINTER(Result)]),
        'pel_shim_link_tree': (c_int, [c_char_p, POINTER(LinkOptions), RecordCallback, c_void_p,
                                       POINTER(c_void_p)]),
        'pel_shim_link_packages': (c_int, [c_char_p, POINTER(POINTER(Package)), c_size_t,
                                           POINTER(LinkOptions), RecordCallback, c_void_p,
                                           POINTER(c_void_p)]),
        'pel_shim_remove': (c_int, [c_char_p, c_char_p, POINTER(LinkOptions), RecordCallback,
                                    c_void_p, POINTER(c_void_p)]),
    }
    for name, (result, arguments) in prototypes.items():
        function = getattr(library, name)
        function.restype = result
        function.argtypes = arguments
    return library


def check_metadata(face):
    """Encodes a file and decodes it back: the same fields."""
    metadata = Metadata(ctypes.sizeof(Metadata), b'tool\\cli.js', b'node',
                        PEL_SHIM_FLAG_INTERPRETER_IS_NODE)
    data, size, message = POINTER(c_ubyte)(), c_size_t(), c_void_p()
    status = face.pel_shim_encode(ctypes.byref(metadata), ctypes.byref(data), ctypes.byref(size),
                                  ctypes.byref(message))
    if status != PEL_SHIM_OK:
        sys.exit('link_tree.py: encode gave %s' % face.pel_shim_status_name(status).decode())
    result = Result()
    result.size = ctypes.sizeof(Result)
    status = face.pel_shim_decode(data, size, ctypes.byref(result), None)
    fields = (result.decoded, result.target, result.interpreter)
    face.pel_shim_result_free(ctypes.byref(result))
    face.pel_shim_free(data)
    if status != PEL_SHIM_OK or fields != (1, b'tool\\cli.js', b'node'):
        sys.exit('link_tree.py: decode gave %r' % (fields,))


def read_maps(path):
    """The packages of the bin maps, in the order of their first lines."""
    packages = {}
    with open(path, 'rb') as maps:
        for line in maps.read().splitlines():
            package, command, bin_path = line.split(b'\t')
            packages.setdefault(package, []).append((command, bin_path))
    return packages


def main():
    if not ((len(sys.argv) == 5 and sys.argv[2] in ('tree', 'remove')) or
            (len(sys.argv) == 6 and sys.argv[2] == 'packages')):
        sys.exit('usage: link_tree.py LIBRARY tree DIR IMAGE | LIBRARY packages DIR IMAGE MAPS'
                 ' | LIBRARY remove BIN NAME')
    face = face_of(sys.argv[1])
    if face.pel_shim_abi_version() != 1:
        sys.exit('link_tree.py: the library is of another ABI version')
    check_metadata(face)

    lines = []

    def on_record(_context, pointer):
        record = pointer.contents
        command = record.command.decode() if record.command else '-'
        reason = ': ' + record.reason.decode() if record.reason else ''
        lines.append('%s %s%s' % (record.outcome_name.decode(), command, reason))

    callback = RecordCallback(on_record)
    message = c_void_p()
    directory = sys.argv[3].encode()
    options = LinkOptions()
    options.size = ctypes.sizeof(LinkOptions)
    options.machine = PEL_SHIM_MACHINE_X64
    if sys.argv[2] != 'remove' and sys.argv[4] != '-':
        with open(sys.argv[4], 'rb') as image_file:
            image = image_file.read()
        options.image = (c_ubyte * len(image)).from_buffer_copy(image)
        options.image_size = len(image)

    if sys.argv[2] == 'remove':
        # The defaults: a removal needs no options.
        status = face.pel_shim_remove(directory, sys.argv[4].encode(), None, callback, None,
                                      ctypes.byref(message))
    elif sys.argv[2] == 'tree':
        status = face.pel_shim_link_tree(directory, ctypes.byref(options), callback, None,
                                         ctypes.byref(message))
    else:
        given = []
        for name, bins in read_maps(sys.argv[5]).items():
            array = (Bin * len(bins))(*[Bin(command, path) for command, path in bins])
            given.append(Package(ctypes.sizeof(Package), name, array, len(bins), None))
        pointers = (POINTER(Package) * len(given))(*[ctypes.pointer(p) for p in given])
        status = face.pel_shim_link_packages(directory, pointers, len(given),
                                             ctypes.byref(options), callback, None,
                                             ctypes.byref(message))
    for line in lines:
        print(line)
    print('status %s, %d records' % (face.pel_shim_status_name(status).decode(), len(lines)))
    if message.value:
        print('message %s' % ctypes.string_at(message.value).decode())
    face.pel_shim_free(message)
    return 0 if status == PEL_SHIM_OK else 1


if __name__ == '__main__':
    sys.exit(main())
