#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# ARCHITECTURE.md stays true to the tree: every file or folder it links to or
# names in backticks exists, and every code identifier it names in backticks
# (a word, a Scope::member, a Test.Case, a PREFIX_* family) occurs as a whole
# word in the tree's sources, scripts and build files: not in its Markdown,
# so that no document vouches for a name, nor in this check. Backticked text
# of any other shape (commands, options, settings) is not checked. With
# --self-test it adds a bogus name of each kind to a scratch copy of the
# document and expects the check to find it. The document's table of the
# library's layers must also give each room the layer that
# tests/style/check_layers.sh gives it.
#   check_architecture_names.py SOURCE_DIR [--self-test]
import re
import sys
import tempfile
from pathlib import Path

DOCUMENT = "ARCHITECTURE.md"
# Words in backticks that name a convention, not a code identifier.
NOT_IDENTIFIERS = {"UpperCamelCase", "lowerCamelCase", "kUpperCamelCase", "gName", "snake_case"}
# What is not searched for names: version control, build and package output,
# the fuzzers' binary inputs.
SKIPPED_DIRS = {".git", "build", "dist", "__pycache__", "Testing", "corpus"}
FILE_SUFFIXES = {".h", ".c", ".cpp", ".py", ".sh", ".cmake", ".json", ".toml", ".txt", ".map", ".md", ".in", ".def"}
SEARCHED_SUFFIXES = FILE_SUFFIXES - {".md"} | {""}

CODE = re.compile(r"`([^`\n]+)`")
LINK = re.compile(r"\]\(([^)\s]+)\)")
IDENTIFIER = r"[A-Za-z_][A-Za-z0-9_]*"
SCOPED = re.compile(rf"{IDENTIFIER}(?:::{IDENTIFIER})*(?:\(\))?")
DOTTED = re.compile(rf"{IDENTIFIER}(?:\.{IDENTIFIER})+")
FAMILY = re.compile(rf"({IDENTIFIER})\*")
# A row of the document's layer table: "| 3 | [src/link/](src/link) | ...".
LAYER_ROW = re.compile(r"^\| (\d+) \| \[(?:src/)?([a-z]+)/\]", re.MULTILINE)
# The layer check's table: one quoted line of rooms per layer.
LAYER_TABLE = re.compile(r"^layers=\(\n(.*?)^\)", re.MULTILINE | re.DOTALL)


def tree_text(root):
    """The text of every source, script and build file, and every file's name."""
    texts, names = [], set()
    for path in root.rglob("*"):
        relative = path.relative_to(root)
        if any(part in SKIPPED_DIRS or part.endswith(".egg-info") for part in relative.parts):
            continue
        # Not this check, whose self-test spells out bogus names.
        if not path.is_file() or path.resolve() == Path(__file__).resolve():
            continue
        names.add(path.name)
        if path.suffix in SEARCHED_SUFFIXES:  # Makefile and scripts have none
            try:
                texts.append(path.read_text(encoding="utf-8"))
            except (UnicodeDecodeError, OSError):
                pass
    return "\n".join(texts), names


def is_file_like(token):
    return "/" in token or Path(token.replace("*", "x")).suffix in FILE_SUFFIXES


def file_exists(root, names, token):
    if "/" in token:
        return any(root.glob(token.rstrip("/"))) if "*" in token else (root / token).exists()
    pattern = re.compile(re.escape(token).replace(r"\*", ".*") + "$")
    return any(pattern.match(name) for name in names)


def layer_violations(root, document_text):
    table = LAYER_TABLE.search((root / "tests/style/check_layers.sh").read_text(encoding="utf-8"))
    checked = {}
    for layer, line in enumerate(re.findall(r'"([^"]*)"', table.group(1)) if table else []):
        for room in line.split():
            checked[room] = layer
    documented = {}
    for layer, room in LAYER_ROW.findall(document_text):
        documented.setdefault(room, set()).add(int(layer))
    found = []
    for room in sorted(set(checked) | set(documented)):
        if documented.get(room) != ({checked[room]} if room in checked else None):
            found.append(
                f"{DOCUMENT}: the layer table gives room {room} layer(s) {sorted(documented.get(room, []))}, "
                f"tests/style/check_layers.sh {checked.get(room, 'none')}"
            )
    return found


def violations(root, document_text):
    text, names = tree_text(root)
    words = set(re.findall(IDENTIFIER, text))
    found = []

    def word_missing(word):
        return word not in words and word not in NOT_IDENTIFIERS

    for target in LINK.findall(document_text):
        target = target.split("#")[0]
        if target and not re.match(r"[a-z]+:", target) and not (root / target).exists():
            found.append(f"{DOCUMENT}: links to {target}, which does not exist")
    for token in sorted(set(CODE.findall(document_text))):
        if is_file_like(token) and " " not in token:
            if not file_exists(root, names, token):
                found.append(f"{DOCUMENT}: names the file `{token}`, which does not exist")
        elif SCOPED.fullmatch(token):
            missing = [part for part in token.removesuffix("()").split("::") if word_missing(part)]
            if missing:
                found.append(f"{DOCUMENT}: names `{token}`, but {', '.join(missing)} occurs nowhere in the tree")
        elif DOTTED.fullmatch(token):
            missing = [part for part in token.split(".") if word_missing(part)]
            if missing:
                found.append(f"{DOCUMENT}: names `{token}`, but {', '.join(missing)} occurs nowhere in the tree")
        elif match := FAMILY.fullmatch(token):
            prefix = match.group(1)
            if not any(word.startswith(prefix) and word != prefix for word in words):
                found.append(f"{DOCUMENT}: names the family `{token}`, of which no name occurs in the tree")
    return found + layer_violations(root, document_text)


# One bogus name of each kind the check tells, and the words its report
# must carry.
SELF_TEST_CASES = [
    ("The ring's `discardEverything` empties it.", "discardEverything"),
    ("See `ReceiveRing::holdAll()`.", "holdAll"),
    ("The test `HandshakeLitmus.RingHoldForever`.", "RingHoldForever"),
    ("The codes `ZQX_*`.", "ZQX_*"),
    ("The file `src/receive/poll_loop.cpp`.", "src/receive/poll_loop.cpp"),
    ("The file `queue_worker.cpp`.", "queue_worker.cpp"),
    ("A [link](src/missing_room/).", "src/missing_room/"),
    ("| 4 | [src/receive/](src/receive) | a room in a layer the layer check does not give it |", "room receive"),
]


def self_test(root):
    document = (root / DOCUMENT).read_text(encoding="utf-8")
    before = set(violations(root, document))
    if before:
        print(f"self-test: {DOCUMENT} as it is already fails the check")
        return False
    failed = 0
    with tempfile.TemporaryDirectory() as scratch:
        copy = Path(scratch) / DOCUMENT
        for line, name in SELF_TEST_CASES:
            copy.write_text(document + "\n" + line + "\n", encoding="utf-8")
            found = violations(root, copy.read_text(encoding="utf-8"))
            if not any(name in v for v in found):
                print(f"self-test: {line!r} is not found")
                failed += 1
    print(f"self-test: {len(SELF_TEST_CASES) - failed} of {len(SELF_TEST_CASES)} bogus names found")
    return failed == 0


def main():
    root = Path(sys.argv[1]).resolve()
    if "--self-test" in sys.argv[2:]:
        return 0 if self_test(root) else 1
    found = violations(root, (root / DOCUMENT).read_text(encoding="utf-8"))
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
