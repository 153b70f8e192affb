#!/usr/bin/env python3
"""quarn-appctl's option-set and per-app commands against a fresh data folder: export, import
and reset of the options, the per-app backup in its two forms, the desktop-entry applications."""
import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import unittest

APPCTL = sys.argv.pop(1)
XDG_FIXTURES = sys.argv.pop(1)


def paths(value, prefix=""):
    """Every leaf of a JSON object as (dotted path, value)."""
    if isinstance(value, dict):
        for key, inner in value.items():
            yield from paths(inner, prefix + "." + key)
    else:
        yield prefix, value


class DataFolderTest(unittest.TestCase):
    """A fresh data folder per test, and quarn-appctl run on it."""
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def ctl(self, *args, ok=True):
        proc = subprocess.run([APPCTL, "--data-dir", self.tmp.name, *args],
                              capture_output=True, text=True, timeout=60)
        if ok:
            self.assertEqual(proc.returncode, 0, proc.stderr)
        return proc


class OptionSetTest(DataFolderTest):
    def file(self, name):
        return os.path.join(self.tmp.name, name)

    def test_round_trip_changes_only_the_warp_detour_mode(self):
        self.ctl("options", "set", "warp.mode", "proxyOverWarp")
        self.ctl("options", "set", "remote-dns-address", "udp://9.9.9.9")
        a, b = self.file("a.json"), self.file("b.json")
        out = self.ctl("options", "export", "--all", "--file", a).stdout
        self.assertEqual(out, "JSON file created successfully\n")
        self.ctl("options", "reset")
        self.assertEqual(self.ctl("options", "import", a).stdout, "Imported successfully\n")
        self.ctl("options", "export", "--all", "--file", b)
        with open(a, encoding="utf-8") as fa, open(b, encoding="utf-8") as fb:
            left, right = dict(paths(json.load(fa))), dict(paths(json.load(fb)))
        self.assertEqual(sorted(k for k in left if left[k] != right[k]),
                         [".warp.mode", ".warp2.mode"])
        self.assertEqual(right[".remote-dns-address"], "udp://9.9.9.9")
        # An exported file holds credentials: owner-only.
        self.assertEqual(os.stat(a).st_mode & 0o077, 0)

    def test_key_counts_of_the_exports(self):
        anonymous = json.loads(self.ctl("options", "export").stdout)
        everything = json.loads(self.ctl("options", "export", "--all").stdout)
        self.assertEqual([len(anonymous["warp"]), len(anonymous["warp2"])], [8, 8])
        self.assertEqual([len(everything["warp"]), len(everything["warp2"])], [12, 12])

    def test_imports_and_refused_paths(self):
        cases = [
            # file content, exit status, printed toast, mixed port afterwards
            ('{"mixed-port":70000}', 0, "Imported successfully", 12334),
            ('{"mixed-port":2080}', 0, "Imported successfully", 2080),
            ("[1,2]", 1, "Failed to import", 2080),
            ("not json", 1, "Failed to import", 2080),
        ]
        for content, status, toast, port in cases:
            with self.subTest(content=content):
                path = self.file("in.json")
                with open(path, "w", encoding="utf-8") as f:
                    f.write(content)
                proc = self.ctl("options", "import", path, ok=False)
                self.assertEqual(proc.returncode, status, proc.stderr)
                self.assertEqual(proc.stdout, toast + "\n")
                settings = json.loads(self.ctl("options", "settings-json").stdout)
                self.assertEqual(settings["mixed-port"], port)
        proc = self.ctl("options", "import-text", "[1,2]", ok=False)
        self.assertEqual((proc.returncode, proc.stdout), (1, "Failed to import\n"))
        for name in ["options.JSON", "options.txt"]:
            with self.subTest(name=name):
                proc = self.ctl("options", "export", "--file", self.file(name), ok=False)
                self.assertEqual((proc.returncode, proc.stdout), (1, ""))
                self.assertFalse(os.path.exists(self.file(name)))


class PerAppTest(DataFolderTest):
    def rows(self):
        found = []
        for root, _, files in os.walk(self.tmp.name):
            found += [os.path.join(root, f) for f in files if f == "db.sqlite"]
        self.assertEqual(len(found), 1)
        with sqlite3.connect(found[0]) as db:
            return sorted(db.execute("SELECT mode, pkg_name, flags FROM app_proxy_entries"))

    def test_backup_forms(self):
        backup = {"include": {"selected": ["a", "both"], "deselected": ["both"]},
                  "exclude": {"selected": [], "deselected": ["x"]}}
        out = self.ctl("perapp", "import", json.dumps(backup)).stdout
        self.assertEqual(out, "Imported successfully\n")
        self.assertEqual(self.rows(), [("exclude", "x", 2), ("include", "a", 1),
                                       ("include", "both", 3)])
        path = os.path.join(self.tmp.name, "out.json")
        self.assertEqual(self.ctl("perapp", "export", "--file", path).stdout,
                         "JSON file created successfully\n")
        inner = subprocess.run(["jq", "-r", ".", path], capture_output=True, text=True,
                               check=True).stdout
        compact = subprocess.run(["jq", "-c", "."], input=inner, capture_output=True,
                                 text=True, check=True).stdout
        self.assertEqual(json.loads(compact), backup)
        self.assertEqual(list(json.loads(compact)), ["include", "exclude"])
        # The clipboard form saved as a file fails the file import; nothing changes.
        clip = os.path.join(self.tmp.name, "clip.json")
        with open(clip, "w", encoding="utf-8") as f:
            f.write(self.ctl("perapp", "export").stdout)
        proc = self.ctl("perapp", "import", "--file", clip, ok=False)
        self.assertEqual((proc.returncode, proc.stdout), (1, "Failed to import\n"))
        self.assertEqual(self.ctl("perapp", "import", "--file", path).stdout,
                         "Imported successfully\n")
        self.assertEqual(len(self.rows()), 3)

    def test_apps_of_the_desktop_entries(self):
        env = dict(os.environ, XDG_DATA_DIRS=XDG_FIXTURES,
                   XDG_DATA_HOME=os.path.join(self.tmp.name, "none"))
        proc = subprocess.run([APPCTL, "perapp", "apps"], capture_output=True, text=True,
                              timeout=60, env=env, check=True)
        apps = [json.loads(line) for line in proc.stdout.splitlines()]
        self.assertEqual([a["package"] for a in apps],
                         ["latin1.desktop", "firefox-esr.desktop", "kde-org.kde.konsole.desktop",
                          "org.gnome.Maps.desktop", "settings-daemon.desktop"])
        self.assertEqual([a["name"] for a in apps][1:],
                         ["Firefox ESR", "Konsole", "Maps", "Settings Daemon"])
        self.assertEqual([a["system"] for a in apps], [False, False, False, False, True])


if __name__ == "__main__":
    unittest.main()
