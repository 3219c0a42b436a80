#!/usr/bin/env python3
"""Holds the build's bin-metadata-vectors.json to the lists it comes from:
every field it has is one that docs/bin-metadata.md describes, and every
field described is there; every failure kind of src/report/failure.h is
either held by a case or named in the description that says why not; each
text agrees with its UTF-16LE bytes, and each case's outcome with its fields.

check_vectors.py VECTORS_JSON BIN_METADATA_MD FAILURE_H"""

import json
import re
import sys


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


def main():
    vectors_path, markdown_path, failure_header = sys.argv[1:]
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

    for problem in problems:
        print(f"FAILED: {problem}", file=sys.stderr)
    if problems:
        return 1
    print(f"{len(names)} vectors, every field described, every failure kind held or explained")
    return 0


if __name__ == "__main__":
    sys.exit(main())
