#!/usr/bin/env python3
"""Tests of the package-order check on small trees made in a temporary folder."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_deps.py")

FLOORS = """# Order

## Package floors

| floor | name | folders |
|---|---|---|
| 0 | root | `t/base` |
| 1 | middle | `t/mid/*` |
| 2 | top | `t/top` |
| test | toolkit | `t/testing` |

## Another section

| 0 | not | `t/top` |
"""


def package(name, directory, deps=(), test_deps=()):
    return {"name": name, "dir": directory, "deps": list(deps), "test_deps": list(test_deps)}


# The tree every case starts from: base <- mid/a <- mid/b <- top, with a test toolkit.
BASE_PACKAGES = [
    package("base", "t/base"),
    package("a", "t/mid/a", ["base"]),
    package("b", "t/mid/b", ["a", "base"], ["testing"]),
    package("top", "t/top", ["b"]),
    package("testing", "t/testing", ["base"]),
]
BASE_FILES = {
    "t/base/error.h": "#pragma once\nnamespace t {\nclass Error;\n}  // namespace t\n",
    "t/mid/a/a.h": '#include "t/base/error.h"\n#include <vector>\n',
    "t/mid/a/internal/helper.cpp": ('#include "t/mid/a/a.h"\nnamespace t::mid::a::internal {\n'
                                    'namespace {\nint x;\n}\n}  // namespace t::mid::a::internal\n'),
    "t/mid/b/b.h": "namespace t::mid::a {\nclass A;\n}\nnamespace t::mid::b {\nA* Make();\n}\n",
    "t/mid/b/b.cpp": '#include "t/mid/a/a.h"\n#include "other/outside.h"\n',
    "t/mid/b/b_test.cpp": '#include "t/testing/temp_dir.h"\n#include "t/mid/b/b.h"\n',
    "t/top/top.cpp": '#include "t/mid/b/b.h"\n',
    "t/testing/temp_dir.h": '#include "t/base/error.h"\n',
}


class CheckTest(unittest.TestCase):
    def run_check(self, packages=None, files=None, extra_files=None, floors=FLOORS):
        files = dict(BASE_FILES if files is None else files)
        files.update(extra_files or {})
        with tempfile.TemporaryDirectory() as root:
            for rel, text in files.items():
                path = os.path.join(root, rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text)
            manifest = os.path.join(root, "manifest.jsonl")
            with open(manifest, "w", encoding="utf-8") as f:
                for p in BASE_PACKAGES if packages is None else packages:
                    f.write(json.dumps(p) + "\n")
            floors_file = os.path.join(root, "architecture.md")
            with open(floors_file, "w", encoding="utf-8") as f:
                f.write(floors)
            stamp = os.path.join(root, "stamp")
            r = subprocess.run([sys.executable, SCRIPT, "--manifest", manifest, "--floors",
                                floors_file, "--source-dir", root, "--stamp", stamp],
                               capture_output=True, text=True)
            return r.returncode, r.stderr, os.path.exists(stamp)

    def test_clean_tree_passes_and_writes_the_stamp(self):
        code, err, stamped = self.run_check()
        self.assertEqual((code, err), (0, ""))
        self.assertTrue(stamped)

    def test_faults(self):
        with_pkgs = lambda *changes: [dict(p, **changes[0][p["name"]]) if p["name"] in changes[0]
                                      else p for p in BASE_PACKAGES]
        cases = [
            ("undeclared include in a library file",
             dict(extra_files={"t/top/top.h": '#include "t/mid/a/a.h"\n'}),
             "t/top/top.h: includes t/mid/a/a.h of a, which top does not list in its DEPS"),
            ("a transitive dependency is not a declared one",
             dict(extra_files={"t/top/x.cpp": '#include "t/base/error.h"\n'}),
             "t/top/x.cpp: includes t/base/error.h of base, which top does not list"),
            ("a library file may not use the test dependencies",
             dict(extra_files={"t/mid/b/b.h": '#include "t/testing/temp_dir.h"\n'}),
             "t/mid/b/b.h: includes t/testing/temp_dir.h of testing, which b does not list in "
             "its DEPS"),
            ("a header of no package",
             dict(extra_files={"t/top/y.cpp": '#include "t/nowhere/z.h"\n'}),
             "t/top/y.cpp: includes t/nowhere/z.h, which is in no package"),
            ("a namespace that is not the folder path",
             dict(extra_files={"t/top/ns.h": "namespace t::mid {\nint Top();\n}\n"}),
             "t/top/ns.h:1: namespace t::mid in package top (expected t::top)"),
            ("a nested namespace that is none of internal, testing and detail",
             dict(extra_files={"t/top/ns.h": "namespace t::top::extra {\nint Top();\n}\n"}),
             "t/top/ns.h:1: namespace t::top::extra in package top (expected t::top)"),
            ("only the root package may use the bare root namespace",
             dict(extra_files={"t/top/ns.h": "namespace t {\nint Top();\n}\n"}),
             "t/top/ns.h:1: namespace t in package top (expected t::top)"),
            ("a dependency on a higher floor",
             dict(packages=with_pkgs({"a": {"deps": ["base", "top"]}})),
             "t/mid/a: a (floor 1) depends on top (floor 2), which is above it"),
            ("the test toolkit as a library dependency",
             dict(packages=with_pkgs({"top": {"deps": ["b", "testing"]}})),
             "t/top: top lists the test-only package testing in DEPS"),
            ("a cycle on one floor",
             dict(packages=with_pkgs({"a": {"deps": ["base", "b"]}})),
             "dependency cycle: a -> b -> a"),
            ("a package on no floor",
             dict(packages=BASE_PACKAGES + [package("stray", "t/stray", ["base"])]),
             "t/stray: package stray is on no floor"),
        ]
        for what, args, expected in cases:
            with self.subTest(what):
                code, err, stamped = self.run_check(**args)
                self.assertEqual(code, 1, err)
                self.assertIn(expected, err)
                self.assertFalse(stamped)

    def test_a_package_folder_inside_another_is_its_own(self):
        # t/mid/a/sub is a package of its own: its files are checked against its own DEPS, not a's.
        packages = BASE_PACKAGES + [package("sub", "t/mid/a/sub", ["base"])]
        code, err, _ = self.run_check(
            packages=packages, extra_files={"t/mid/a/sub/s.cpp": '#include "t/mid/a/a.h"\n'})
        self.assertEqual(code, 1)
        self.assertIn("t/mid/a/sub/s.cpp: includes t/mid/a/a.h of a, which sub does not list", err)
        self.assertNotIn("which a does not list", err)

    def test_a_dash_in_a_folder_name_is_an_underscore_in_its_namespace(self):
        packages = BASE_PACKAGES + [package("dashed", "t/mid/two-words", ["base"])]
        code, err, _ = self.run_check(packages=packages, extra_files={
            "t/mid/two-words/w.h": "namespace t::mid::two_words {\nint W();\n}\n"})
        self.assertEqual((code, err), (0, ""))

    def test_a_missing_floor_table_fails(self):
        code, err, _ = self.run_check(floors="# nothing here\n")
        self.assertEqual(code, 1)
        self.assertIn("no \"## Package floors\" table", err)


if __name__ == "__main__":
    unittest.main()
