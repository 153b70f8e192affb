#!/usr/bin/env python3
"""The package-order check: every project include names a declared dependency, and every
declared dependency points down the floors written in docs/architecture.md.

The package helper writes a manifest (one JSON object a line: name, dir, deps, test_deps) at
configure time; this script reads it, the floor table and every source file of every package,
and fails with one line per fault:

  - a file includes a header of a package that its package does not list in DEPS (library
    files) or in DEPS / TEST_DEPS (test files and test-support headers);
  - a package lists a dependency on a higher floor than its own, or a test-floor package
    (tarvex/testing) as a library dependency;
  - the DEPS lists form a cycle;
  - a package matches no row of the floor table;
  - a file declares names in a namespace other than its package's folder path (or one nested
    in it as internal, testing or detail); forward declarations of other packages' names are
    fine, and tarvex/common is the bare `tarvex` namespace of the vocabulary every file uses.

  check_deps.py --manifest FILE --floors docs/architecture.md --source-dir DIR [--stamp FILE]
"""

import argparse
import fnmatch
import json
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".inc")
# Rows of the floor table: "| 3 | adapter | `tarvex/adapter` ... |". The first cell is the floor
# number (or "test"), the last cell lists the folders (exact, or with * for any path below).
FLOOR_ROW = re.compile(r"^\|\s*(\d+|test)\s*\|(.*)\|\s*$")
TEST_FLOOR = 1 << 30


# Namespaces: a package's namespace is its folder path ("tarvex/common/tls" is
# tarvex::common::tls); below it only internal, testing and detail namespaces of its own.
NESTED_OK = ("internal", "testing", "detail")
# The root vocabulary (errors, Result/Status, Context, addresses) is the bare root namespace.
ROOT_NAMESPACE_PACKAGES = {"tarvex/common", "t/base"}
FORWARD_DECL = re.compile(
    r"^(?:(?:template\s*<[^;{}]*>\s*)?(?:class|struct|union|enum(?:\s+(?:class|struct))?)\s+"
    r"\w+(?:\s*:\s*[\w:\s]+)?\s*;\s*)*$")


def strip_comments_and_literals(text):
    text = re.sub(r'R"(\w*)\(.*?\)\1"', '""', text, flags=re.S)
    out, i, n = [], 0, len(text)
    while i < n:
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            seg = text[i:n if j < 0 else j + 2]
            out.append("\n" * seg.count("\n"))
            i = n if j < 0 else j + 2
        elif text[i] in "\"'" and not (text[i] == "'" and i > 0 and text[i - 1].isalnum()):
            q, j = text[i], i + 1
            while j < n and text[j] != q and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(q + q)
            i = j + 1
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


HEADER = re.compile(r"\b(?:inline\s+)?namespace\s+((?:\w+\s*::\s*)*\w+)?\s*\{|[{}]")


def namespace_blocks(code):
    """Yields (full name, line, body text) of every named namespace block."""
    stack = []   # (full name or None for other braces / '' for anonymous, start, line)
    for m in HEADER.finditer(code):
        tok = m.group(0)
        if tok == "}":
            if stack:
                name, start, line = stack.pop()
                if name:
                    yield name, line, code[start:m.start()]
            continue
        if tok == "{":
            stack.append((None, m.end(), 0))
            continue
        enclosing = next((s[0] for s in reversed(stack) if s[0] is not None), "")
        written = re.sub(r"\s+", "", m.group(1) or "")
        if not written:
            stack.append(("", m.end(), 0))   # anonymous: lookup-transparent, never drift
            continue
        full = enclosing + "::" + written if enclosing else written
        stack.append((full, m.end(), code.count("\n", 0, m.start()) + 1))


def only_forward_declarations(body):
    inner = re.sub(r"\bnamespace\s+\w*\s*\{[^{}]*\}", " ", body)
    return bool(FORWARD_DECL.match(inner.strip()))


def namespace_allowed(name, target, package):
    if name == target:
        return True
    if name.startswith(target + "::"):
        return name[len(target) + 2:].split("::")[0] in NESTED_OK
    if name == package.split("/")[0] and package in ROOT_NAMESPACE_PACKAGES:
        return True
    return False



def is_test_file(path):
    base = os.path.basename(path)
    parts = path.split("/")
    return (base.endswith("_test.cpp") or "test_support" in base or "testdata" in parts
            or base.startswith("testing"))


def read_manifest(path):
    packages = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line:
                p = json.loads(line)
                packages[p["name"]] = p
    return packages


def read_floors(path):
    """[(pattern, floor number, floor label)] in table order."""
    rows = []
    in_table = False
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("#"):
                in_table = line.strip().lower().startswith("## package floors")
                continue
            if not in_table:
                continue
            m = FLOOR_ROW.match(line.strip())
            if not m:
                continue
            floor = TEST_FLOOR if m.group(1) == "test" else int(m.group(1))
            cells = [c.strip() for c in m.group(2).split("|")]
            for pattern in re.findall(r"`([^`]+)`", cells[-1]):
                rows.append((pattern.rstrip("/"), floor, m.group(1)))
    return rows


def floor_of(directory, rows):
    """The floor of the most specific matching row: an exact folder beats a pattern, a longer
    pattern beats a shorter one."""
    best = None
    for pattern, floor, _ in rows:
        if pattern == directory:
            rank = (1, len(pattern))
        elif "*" in pattern and fnmatch.fnmatchcase(directory, pattern):
            rank = (0, len(pattern))
        else:
            continue
        if best is None or rank > best[0]:
            best = (rank, floor)
    return None if best is None else best[1]


def owner_of(path, dirs):
    """The package whose folder is the longest prefix of `path`'s folder."""
    d = os.path.dirname(path)
    while d:
        if d in dirs:
            return dirs[d]
        d = os.path.dirname(d)
    return None


def find_cycle(packages):
    state = {}
    stack = []

    def visit(name):
        state[name] = 1
        stack.append(name)
        for dep in packages[name]["deps"]:
            if dep not in packages:
                continue
            if state.get(dep) == 1:
                return stack[stack.index(dep):] + [dep]
            if dep not in state:
                cycle = visit(dep)
                if cycle:
                    return cycle
        stack.pop()
        state[name] = 2
        return None

    for name in sorted(packages):
        if name not in state:
            cycle = visit(name)
            if cycle:
                return cycle
    return None


def check(packages, rows, source_dir):
    faults = []
    dirs = {p["dir"]: name for name, p in packages.items()}
    roots = {p["dir"].split("/")[0] for p in packages.values()}

    floors = {}
    for name, p in sorted(packages.items()):
        floor = floor_of(p["dir"], rows)
        if floor is None:
            faults.append(f"{p['dir']}: package {name} is on no floor of the package order")
        floors[name] = floor

    for name, p in sorted(packages.items()):
        if floors[name] is None:
            continue
        for dep in p["deps"]:
            if dep not in packages or floors[dep] is None:
                continue
            if floors[dep] == TEST_FLOOR and floors[name] != TEST_FLOOR:
                faults.append(f"{p['dir']}: {name} lists the test-only package {dep} in DEPS "
                              "(use TEST_DEPS)")
            elif floors[dep] > floors[name]:
                faults.append(f"{p['dir']}: {name} (floor {floors[name]}) depends on {dep} "
                              f"(floor {floors[dep]}), which is above it")

    cycle = find_cycle(packages)
    if cycle:
        faults.append("dependency cycle: " + " -> ".join(cycle))

    for name, p in sorted(packages.items()):
        pkg_dir = os.path.join(source_dir, p["dir"])
        allowed_lib = set(p["deps"]) | {name}
        allowed_test = allowed_lib | set(p["test_deps"])
        for dirpath, dirnames, filenames in os.walk(pkg_dir):
            dirnames.sort()
            rel_dir = os.path.relpath(dirpath, source_dir)
            if rel_dir != p["dir"] and rel_dir in dirs:
                dirnames[:] = []  # a package of its own
                continue
            for fn in sorted(filenames):
                if not fn.endswith(SOURCE_SUFFIXES):
                    continue
                rel = os.path.join(rel_dir, fn)
                try:
                    with open(os.path.join(source_dir, rel), encoding="utf-8",
                              errors="replace") as f:
                        text = f.read()
                except OSError as e:
                    faults.append(f"{rel}: cannot read: {e}")
                    continue
                # A "-" in a folder name (core/cmd/windows-helper) is "_" in its namespace.
                target_ns = p["dir"].replace("/", "::").replace("-", "_")
                code = strip_comments_and_literals(text)
                for ns, line, body in namespace_blocks(code):
                    root_ns = p["dir"].split("/")[0]
                    if not (ns == root_ns or ns.startswith(root_ns + "::")):
                        continue
                    if namespace_allowed(ns, target_ns, p["dir"]) or only_forward_declarations(body):
                        continue
                    faults.append(f"{rel}:{line}: namespace {ns} in package {name} "
                                  f"(expected {target_ns})")
                allowed = allowed_test if is_test_file(rel) else allowed_lib
                seen = set()
                for included in INCLUDE.findall(text):
                    if included.split("/")[0] not in roots:
                        continue
                    target = owner_of(included, dirs)
                    if target is None:
                        faults.append(f"{rel}: includes {included}, which is in no package")
                    elif target not in allowed and target not in seen:
                        seen.add(target)
                        kind = "DEPS or TEST_DEPS" if is_test_file(rel) else "DEPS"
                        faults.append(f"{rel}: includes {included} of {target}, which {name} "
                                      f"does not list in its {kind}")
    return faults


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--manifest", required=True)
    ap.add_argument("--floors", required=True)
    ap.add_argument("--source-dir", required=True)
    ap.add_argument("--stamp")
    args = ap.parse_args()

    packages = read_manifest(args.manifest)
    rows = read_floors(args.floors)
    if not rows:
        print(f"{args.floors}: no \"## Package floors\" table", file=sys.stderr)
        return 1
    faults = check(packages, rows, args.source_dir)
    if faults:
        for fault in faults:
            print(fault, file=sys.stderr)
        print(f"package order: {len(faults)} fault(s); see {args.floors}", file=sys.stderr)
        return 1
    if args.stamp:
        with open(args.stamp, "w", encoding="utf-8") as f:
            f.write("ok\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
