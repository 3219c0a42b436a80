#!/usr/bin/env python3
"""Holds the build's bin-metadata-vectors.json to the lists it comes from:
every field it has is one that docs/bin-metadata.md describes, and every
field described is there; every failure kind of src/report/failure.h is
either held by a case or named in the description that says why not; each
text agrees with its UTF-16LE bytes, and each case's outcome with its fields.
And each case is held to what pelx says of the same bytes, read from a file
as its users read one: `pelx explain --json` with the case's image path and
command line gives its outcome, failure, child's command line, pel retry
and broken rule, `pelx show --json` its decoding; so a fault of the
generator that changes a field (a file of exactly the read limit taken as
longer, say) fails here.

check_vectors.py VECTORS_JSON BIN_METADATA_MD FAILURE_H PELX"""

import json
import os
import re
import subprocess
import sys
import tempfile


def documented_fields(markdown):
    """The fields the tables of the vectors' section describe: those of the
    first column, and the fields inside them that the second names."""
    section = markdown.split("## The conformance vectors", 1)[1].split("\n## ", 1)[0]
    rows = [line.split("|") for line in section.splitlines() if line.startswith("| `")]
    named = lambda cell: set(re.findall(r"`([a-z_]+)`", cell))
    first = set().union(*(named(row[1]) for row in rows))
    return first, first.union(*(named(row[2]) for row in rows))


def fields_of(value, into):
    if isinstance(value, dict):
        for key, inner in value.items():
            into.add(key)
            fields_of(inner, into)
    elif isinstance(value, list):
        for inner in value:
            fields_of(inner, into)


def text_of_hex(hex_text):
    return bytes.fromhex(hex_text).decode("utf-16-le", errors="surrogatepass")


def as_pelx_shows(hex_text):
    """A text of the case as pelx's JSON gives it: a lone surrogate, which
    JSON text cannot carry, as U+FFFD."""
    if hex_text is None:
        return None
    return "".join("\ufffd" if 0xD800 <= ord(c) <= 0xDFFF else c for c in text_of_hex(hex_text))


def pelx_json(pelx, words):
    run = subprocess.run([pelx, *words], capture_output=True)
    if run.returncode not in (0, 1):
        raise RuntimeError(f"pelx {' '.join(words)} ended {run.returncode}: {run.stderr.decode()}")
    return json.loads(run.stdout)


def disagreements_with_pelx(case, pelx, directory):
    """What the case says and pelx does not, field by field. pelx takes its
    texts as UTF-8, so a lone surrogate of the image path or the command
    line reaches it as U+FFFD, which the fields it gives back hold as
    well."""
    path = os.path.join(directory, case["name"] + ".pelx")
    with open(path, "wb") as file:
        file.write(bytes.fromhex(case["file_hex"]))
    said = pelx_json(pelx, ["explain", "--json", "--image", as_pelx_shows(case["image_path_utf16le_hex"]),
                            "--command-line", as_pelx_shows(case["shim_command_line_utf16le_hex"]), path])
    failure = case["failure"]
    theirs = said["failure"]
    pairs = [
        ("outcome", case["outcome"], "launch" if said["command_line"] is not None else "failure"),
        ("child_command_line", as_pelx_shows(case["child_command_line_utf16le_hex"]), said["command_line"]),
        ("pel_retry", as_pelx_shows(case["pel_retry_utf16le_hex"]), said["pel_retry"]),
        ("failure", failure and {k: failure[k] for k in ("kind", "code", "stage", "operation", "report")},
         theirs and {k: theirs[k] for k in ("kind", "code", "stage", "operation", "report")}),
        ("rule", case["rule"], said["rule"]),
    ]
    decoded = case["decoded"]
    # The decoding does not depend on the path; show runs it from the
    # shortest. A run that stopped before the decoding has none to hold.
    if decoded or (failure and failure["operation"] == "decode_bin_metadata"):
        shown = pelx_json(pelx, ["show", "--json", path])
        if shown["target"] is None:
            pairs.append(("decoded", decoded, None))
        else:
            pairs.append(("decoded", decoded and {
                "target": as_pelx_shows(decoded["target_utf16le_hex"]),
                "interpreter": as_pelx_shows(decoded["interpreter_utf16le_hex"]),
                "flags": decoded["flags"], "flag_names": decoded["flag_names"]}, {
                "target": shown["target"] + ('"' if shown["closing_quote"] else ""),
                "interpreter": shown["interpreter"],
                "flags": int(shown["flags"], 16), "flag_names": shown["flag_names"]}))
    return [f"{field}: the vector says {ours!r:.300}, pelx {theirs!r:.300}"
            for field, ours, theirs in pairs if ours != theirs]


def main():
    vectors_path, markdown_path, failure_header, pelx = sys.argv[1:]
    with open(vectors_path, encoding="ascii") as file:
        vectors = json.load(file)
    problems = []

    present = set()
    fields_of(vectors, present)
    # A text's field and its bytes' field are described as one.
    present = {re.sub(r"_utf16le_hex$", "", name) for name in present}
    with open(markdown_path, encoding="utf-8") as file:
        first_column, described = documented_fields(file.read())
    for name in sorted(present - described):
        problems.append(f"the field {name} is not described in {markdown_path}")
    for name in sorted(first_column - present):
        problems.append(f"{markdown_path} describes the field {name}, which no case has")

    with open(failure_header, encoding="ascii") as file:
        kinds = re.findall(r"KIND\((\w+),", file.read())
    held = {case["failure"]["kind"] for case in vectors["cases"] if case["failure"]}
    for kind in kinds:
        if kind not in held and kind not in vectors["description"]:
            problems.append(f"no case holds {kind}, and the description does not say why")

    names = [case["name"] for case in vectors["cases"]]
    if len(set(names)) != len(names):
        problems.append("two cases share a name")
    for case in vectors["cases"]:
        name = case["name"]
        for field, value in case.items():
            if field.endswith("_hex") and value is not None and value != value.lower():
                problems.append(f"{name}: {field} is not lowercase")
        texts = [(case, field) for field in case if field + "_utf16le_hex" in case]
        if case["decoded"]:
            texts += [(case["decoded"], field) for field in ("target", "interpreter")]
        for holder, field in texts:
            units = holder[field + "_utf16le_hex"]
            text = holder[field]
            if units is None:
                if text is not None:
                    problems.append(f"{name}: {field} has a text and no bytes")
                continue
            decoded = text_of_hex(units)
            lone = any(0xD800 <= ord(c) <= 0xDFFF for c in decoded)
            if text != (None if lone else decoded):
                problems.append(f"{name}: {field} does not match its UTF-16LE bytes")
        if case["file_size"] * 2 != len(case["file_hex"]):
            problems.append(f"{name}: file_size is not the size of file_hex")
        launched = case["outcome"] == "launch"
        if launched != (case["child_command_line_utf16le_hex"] is not None) or launched == (
            case["failure"] is not None
        ):
            problems.append(f"{name}: its outcome {case['outcome']} disagrees with its fields")
        if launched != (case["not_found"] is not None):
            problems.append(f"{name}: not_found is there where the case does not launch, or missing")
        for field in ("failure", "not_found"):
            failure = case[field]
            if failure and bytes.fromhex(failure["report_hex"]).decode("ascii") != failure["report"]:
                problems.append(f"{name}: the report of {field} does not match its bytes")

    with tempfile.TemporaryDirectory() as directory:
        for case in vectors["cases"]:
            for disagreement in disagreements_with_pelx(case, pelx, directory):
                problems.append(f"{case['name']}: {disagreement}")

    for problem in problems:
        print(f"FAILED: {problem}", file=sys.stderr)
    if problems:
        return 1
    print(f"{len(names)} vectors, every field described, every failure kind held or explained, "
          "each as pelx explain and pelx show say of its bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
