#!/usr/bin/env python3
"""The conformance vectors against readers of the format and of the shim's
command line written here from their description alone (docs/bin-metadata.md
and the shim's rules), not from the shim's code: the reader as described
must give every case's outcome, decoding, child's command line, pel retry
and not_found kind; each reader that is wrong in one plausible way (a
misreading, below) must fail at least one case. A misreading that every
case lets pass is a gap in the vectors.

check_misreadings.py VECTORS_JSON"""

import json
import sys
import unicodedata

READ_LIMIT_BYTES = 65540
COMMAND_LINE_UNITS = 32768
MAGIC, MAGIC_MASK = 0xAB30, 0xFFF0
IS_RUNTIME, IS_NODE, HAS_INTERPRETER, NO_PREFIX = 0x1, 0x2, 0x4, 0x8
QUOTE, SPACE, TAB, BACKSLASH = ord('"'), ord(" "), ord("\t"), ord("\\")
METACHARACTERS = {ord(c) for c in "\n\r%&<>^|"}
EXTENSIONS = ('.cmd"', '.bat"')

# Each misreading: a reader wrong in one way, as a writer of another reader
# might get the description wrong.
MISREADINGS = {
    "length_low_half": "takes each 32-bit length from its low unit alone",
    "length_sum_wraps": "checks that the lengths and 14 add up to the size in 32-bit arithmetic, "
                        "instead of bounding the target by the file",
    "magic_by_and": "takes a last unit as bin metadata when its bits include the magic's",
    "size_before_magic": "refuses a file of one unit as too short before it looks for the magic",
    "magic_alone_is_empty_target": "takes a file of the flags alone as an empty target",
    "odd_size_of_whole_file": "refuses an odd size of the whole file, not of what is read",
    "no_read_limit": "decodes the whole file, past the 65,540 bytes the shim reads",
    "empty_target_refused": "requires the closing quote without an interpreter too",
    "utf8_texts": "holds the texts as UTF-8, a lone surrogate becoming U+FFFD",
    "tab_separates": "takes a tab as a separator after the program name, as a space",
    "quotes_toggle_always": "toggles the quoted stretch at every double quote, two in a row too",
    "quotes_ignored": "ends the program name at the first space, quoted or not",
    "tail_keeps_every_space": "forwards the whole run of spaces after the program name",
    "last_space_starts_tail": "takes a space that ends the command line as the start of a tail",
    "node_modules_by_name": "takes the last directory named node_modules, not the .bin's parent",
    "no_prefix_skips_directory": "looks for no node_modules directory with no_node_modules_prefix",
    "cmd_check_needs_interpreter": "checks the tail of a .cmd or .bat target only with an interpreter",
    "message_metacharacters_only": "refuses only the six metacharacters the message names, "
                                   "not a line feed or a carriage return",
    "extension_by_low_byte": "compares the extension by each unit's low byte",
    "extension_folds_unicode": "compares the extension by Unicode's compatibility caseless "
                               "matching (NFKC, case folding), which folds non-ASCII letters",
    "retry_replaces_interpreter": "retries with pel in place of the whole interpreter text",
    "retry_without_interpreter": "makes the pel retry for interpreter_is_node without has_interpreter",
    "runtime_before_node": "makes no pel retry where interpreter_is_runtime is set beside "
                           "interpreter_is_node",
}


class Refused(Exception):
    def __init__(self, kind):
        super().__init__(kind)
        self.kind = kind


def units_of_hex(hex_text):
    data = bytes.fromhex(hex_text)
    return [int.from_bytes(data[at:at + 2], "little") for at in range(0, len(data) - 1, 2)]


def length_at(units, at, wrong):
    return units[at] if "length_low_half" in wrong else units[at] | units[at + 1] << 16


def decode(data, wrong):
    """(target, interpreter or None, flags) as the shim decodes the bytes it read."""
    read = data if "no_read_limit" in wrong else data[:READ_LIMIT_BYTES]
    odd = len(data if "odd_size_of_whole_file" in wrong else read) % 2
    units = [] if odd else [int.from_bytes(read[at:at + 2], "little") for at in range(0, len(read), 2)]
    n = len(units)
    if "size_before_magic" in wrong and n < 2:
        raise Refused("metadata_invalid" if n == 0 else "metadata_out_of_bounds")
    if n == 0:
        raise Refused("metadata_invalid")
    flags = units[-1]
    if ("magic_by_and" in wrong and flags & MAGIC != MAGIC) or (
            "magic_by_and" not in wrong and flags & MAGIC_MASK != MAGIC):
        raise Refused("metadata_invalid")
    if not flags & HAS_INTERPRETER:
        if n == 1:
            if "magic_alone_is_empty_target" in wrong:
                return [], None, flags
            raise Refused("metadata_out_of_bounds")
        return units[:n - 2], None, flags
    if n < 5:
        raise Refused("metadata_out_of_bounds")
    target_length = length_at(units, n - 5, wrong)
    interpreter_length = length_at(units, n - 3, wrong)
    if "length_sum_wraps" in wrong:
        if (target_length + interpreter_length + 14) & 0xFFFFFFFF != 2 * n or target_length % 2:
            raise Refused("metadata_out_of_bounds")
        first = target_length // 2 + 2
        return units[:first - 1], units[first:n - 5], flags
    first = target_length // 2 + 2
    if first > n - 5:
        raise Refused("metadata_out_of_bounds")
    count = n - 5 - first
    if count == 0 or target_length % 2 or interpreter_length != 2 * count:
        raise Refused("metadata_out_of_bounds")
    return units[:first - 1], units[first:n - 5], flags


def argument_tail(line, wrong):
    separators = (SPACE, TAB) if "tab_separates" in wrong else (SPACE,)
    at, quoted = 0, False
    while at < len(line):
        unit = line[at]
        if "quotes_ignored" not in wrong:
            if (quoted and unit == QUOTE and at + 1 < len(line) and line[at + 1] == QUOTE
                    and "quotes_toggle_always" not in wrong):
                at, quoted = at + 2, False
                continue
            if unit == QUOTE:
                at, quoted = at + 1, not quoted
                continue
        if not quoted and unit in separators:
            if at + 1 == len(line):
                return [SPACE] if "last_space_starts_tail" in wrong else []
            if line[at + 1] not in separators:
                return line[at:]
            if "tail_keeps_every_space" in wrong:
                return line[at:]
        at += 1
    return []


def node_modules_dir(image, wrong):
    if "node_modules_by_name" in wrong:
        name = [ord(c) for c in "\\node_modules\\"]
        for at in range(len(image) - len(name), -1, -1):
            if image[at:at + len(name)] == name:
                return image[:at + len(name)]
    own = max((at for at, unit in enumerate(image) if unit == BACKSLASH), default=None)
    parent = max((at for at, unit in enumerate(image[:own] if own else []) if unit == BACKSLASH),
                 default=None)
    if own is None or parent is None:
        raise Refused("node_modules_dir_not_found")
    return image[:parent + 1]


def matches(unit, character, wrong):
    """Only ASCII A to Z fold, and the whole unit is compared."""
    if "extension_by_low_byte" in wrong:
        unit &= 0xFF
    return (unit + 0x20 if ord("A") <= unit <= ord("Z") else unit) == ord(character)


def runs_through_cmd(target, wrong):
    if len(target) < 5:
        return False
    ending = target[-5:]
    if "extension_folds_unicode" in wrong:
        folded = unicodedata.normalize("NFKC", "".join(chr(unit) for unit in ending)).casefold()
        return folded in EXTENSIONS
    return any(all(matches(unit, c, wrong) for unit, c in zip(ending, pattern))
               for pattern in EXTENSIONS)


def as_utf8_holds(units):
    """The units through UTF-8 and back: a pair of surrogates stays, a lone
    one becomes U+FFFD."""
    data = b"".join(unit.to_bytes(2, "little") for unit in units)
    back = data.decode("utf-16-le", "replace").encode("utf-16-le")
    return [int.from_bytes(back[at:at + 2], "little") for at in range(0, len(back), 2)]


def run(case, wrong):
    """The reader's account of the case: the outcome, the decoding, the
    child's command line, the pel retry and the kind of a launch that finds
    nothing."""
    image = units_of_hex(case["image_path_utf16le_hex"])
    line = units_of_hex(case["shim_command_line_utf16le_hex"])
    account = {"decoded": None, "child": None, "retry": None, "not_found": None}
    try:
        tail = argument_tail(line, wrong)
        flags_of_file = None
        if "no_prefix_skips_directory" in wrong:
            try:
                flags_of_file = decode(bytes.fromhex(case["file_hex"]), wrong)[2]
            except Refused:
                pass
        directory = [] if flags_of_file and flags_of_file & NO_PREFIX else node_modules_dir(image, wrong)
        target, interpreter, flags = decode(bytes.fromhex(case["file_hex"]), wrong)
        if "utf8_texts" in wrong:
            target = as_utf8_holds(target)
            interpreter = interpreter and as_utf8_holds(interpreter)
        account["decoded"] = (target, interpreter, flags)
        if "empty_target_refused" in wrong and not (target and target[-1] == QUOTE):
            raise Refused("metadata_invalid")
        parts = (interpreter or []) + [QUOTE] + ([] if flags & NO_PREFIX else directory) + target + tail
        if len(parts) + 1 > COMMAND_LINE_UNITS:
            raise Refused("metadata_out_of_bounds")
        if flags & HAS_INTERPRETER and not (target and target[-1] == QUOTE):
            raise Refused("metadata_invalid")
        metacharacters = METACHARACTERS - ({ord("\n"), ord("\r")}
                                           if "message_metacharacters_only" in wrong else set())
        checked = flags & HAS_INTERPRETER or "cmd_check_needs_interpreter" not in wrong
        if checked and runs_through_cmd(target, wrong) and any(unit in metacharacters for unit in tail):
            raise Refused("unsafe_cmd_argument")
        account["child"] = parts
        retries = flags & IS_NODE and (flags & HAS_INTERPRETER or "retry_without_interpreter" in wrong)
        if "runtime_before_node" in wrong and flags & IS_RUNTIME:
            retries = False
        if retries and len(parts) + 1 >= 5:
            if "retry_replaces_interpreter" in wrong:
                account["retry"] = [ord(c) for c in "pel "] + parts[len(interpreter or []):]
            else:
                account["retry"] = [ord(c) for c in "pel"] + parts[4:]
        if not flags & HAS_INTERPRETER:
            account["not_found"] = "executable_not_found"
        elif account["retry"] is not None or flags & IS_RUNTIME:
            account["not_found"] = "runtime_not_installed"
        else:
            account["not_found"] = "interpreter_not_found"
        account["outcome"] = "launch"
    except Refused as refusal:
        account["outcome"] = refusal.kind
    return account


def expected(case):
    decoded = case["decoded"]
    units = lambda hex_text: None if hex_text is None else units_of_hex(hex_text)
    return {
        "outcome": "launch" if case["outcome"] == "launch" else case["failure"]["kind"],
        "decoded": decoded and (units(decoded["target_utf16le_hex"]),
                                units(decoded["interpreter_utf16le_hex"]), decoded["flags"]),
        "child": units(case["child_command_line_utf16le_hex"]),
        "retry": units(case["pel_retry_utf16le_hex"]),
        "not_found": case["not_found"] and case["not_found"]["kind"],
    }


def differences(case, wrong):
    ours, theirs = run(case, wrong), expected(case)
    # A run that fails before the decoding has none to compare.
    if theirs["decoded"] is None and ours["outcome"] != "launch":
        ours["decoded"] = None
    return [field for field in theirs if ours[field] != theirs[field]]


def main():
    with open(sys.argv[1], encoding="ascii") as file:
        cases = json.load(file)["cases"]
    problems = []
    for case in cases:
        fields = differences(case, set())
        if fields:
            problems.append(f"the reader as described disagrees with {case['name']} in "
                            f"{', '.join(fields)}: {run(case, set())}")
    for misreading, description in MISREADINGS.items():
        caught = [case["name"] for case in cases if differences(case, {misreading})]
        if caught:
            print(f"{misreading} ({description}): caught by {', '.join(caught)}")
        else:
            problems.append(f"no case catches the reader that {description} ({misreading})")
    for problem in problems:
        print(f"FAILED: {problem}", file=sys.stderr)
    if problems:
        return 1
    print(f"the reader as described gives all {len(cases)} cases; each of the "
          f"{len(MISREADINGS)} misreadings fails at least one")
    return 0


if __name__ == "__main__":
    sys.exit(main())
