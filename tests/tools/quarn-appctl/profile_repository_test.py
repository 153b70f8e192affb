#!/usr/bin/env python3
"""quarn-appctl's profile add-url, add-text, update and delete: the profile repository over the
core library, with subscriptions from nginx on 127.0.0.1. The rows are read from the data
folder's database, the files from its "configs" folder."""
import glob
import hashlib
import json
import os
import re
import sqlite3
import stat
import subprocess
import sys
import tempfile
import unittest

from nginx_peer import Nginx

APPCTL = sys.argv.pop(1)
CORE = sys.argv.pop(1)

UUID = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"
COMPENSATION = "subscription config compensation failed: primary="
CANCELLED = "HTTP request for getting profile content canceled by user."


def link(name, port=8388):
    return "ss://YWVzLTI1Ni1nY206cGFzcw@127.0.0.1:%d#%s\n" % (port, name)


# Files under /slow/ trickle out at 20 bytes a second, under /paced/ at 200.
LOCATIONS = """
    location /slow/ { limit_rate 20; }
    location /paced/ { limit_rate 200; }
"""


class ProfileRepositoryTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.nginx = Nginx(os.path.join(self.tmp.name, "peer"), LOCATIONS)
        self.addCleanup(self.nginx.stop)
        self.data = os.path.abspath(os.path.join(self.tmp.name, "data"))
        self.base = os.path.join(self.data, "QuarnVPN", "quarnvpn")
        self.configs = os.path.join(self.base, "configs")

    def appctl(self, *args, fail=None):
        env = dict(os.environ)
        env.pop("QUARN_TEST_FAIL", None)
        if fail:
            env["QUARN_TEST_FAIL"] = fail
        command = [APPCTL, "--data-dir", self.data, "profile"] + list(args)
        if args[0] != "delete":
            command += ["--core", CORE]
        return subprocess.run(command, capture_output=True, text=True, timeout=120, env=env)

    @staticmethod
    def json_lines(proc):
        # The core library prints its own lines on the standard output too.
        return [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("{")]

    def rows(self):
        path = os.path.join(self.base, "db.sqlite")
        if not os.path.exists(path):
            return []
        with sqlite3.connect(path) as db:
            db.row_factory = sqlite3.Row
            return [dict(row) for row in db.execute("select * from profile_entries order by id")]

    def files(self):
        return sorted(os.listdir(self.configs)) if os.path.isdir(self.configs) else []

    def config(self, profile_id):
        with open(os.path.join(self.configs, profile_id + ".json"), "rb") as f:
            return f.read()

    def outbound_names(self, profile_id):
        """The share links' names of a converted profile, in the order of its outbounds."""
        document = json.loads(self.config(profile_id))
        return [o["tag"].split(" § ")[0] for o in document["outbounds"]]

    def add(self, path):
        proc = self.appctl("add-url", self.nginx.url(path))
        self.assertEqual(proc.returncode, 0, proc.stderr)
        (line,) = self.json_lines(proc)
        return line["id"]

    def test_add_url_stores_one_row_and_its_converted_file(self):
        self.nginx.serve("sub.txt", link("A"))
        profile_id = self.add("/sub.txt")
        self.assertRegex(profile_id, "^%s$" % UUID)
        (row,) = self.rows()
        self.assertEqual(row["id"], profile_id)
        self.assertEqual(row["url"], self.nginx.url("/sub.txt"))
        self.assertEqual(row["name"], "sub")
        # No work file (.tmp.json, .staging.json, .backup.json) is left beside the profile.
        self.assertEqual(self.files(), [profile_id + ".json"])
        self.assertEqual(stat.S_IMODE(os.stat(self.configs).st_mode), 0o700)
        self.assertEqual(
            stat.S_IMODE(os.stat(os.path.join(self.configs, profile_id + ".json")).st_mode), 0o600)
        (outbound,) = json.loads(self.config(profile_id))["outbounds"]
        self.assertEqual((outbound["type"], outbound["server"], outbound["server_port"]),
                         ("shadowsocks", "127.0.0.1", 8388))

    def test_nested_bodies_keep_their_lines_order_when_the_first_is_slow(self):
        self.nginx.serve("slow/one.txt", link("one"))
        self.nginx.serve("two.txt", link("two"))
        self.nginx.serve("sub.txt", self.nginx.url("/slow/one.txt") + "\n" + link("mid") +
                         self.nginx.url("/two.txt") + "\n")
        profile_id = self.add("/sub.txt")
        self.assertEqual(self.outbound_names(profile_id), ["one", "mid", "two"])
        self.assertEqual(self.files(), [profile_id + ".json"])

    def test_nested_bodies_that_arrive_while_the_body_does_take_their_places(self):
        # The body comes in small pieces over about a second, its lines split between them, and
        # each nested body arrives before the body's next lines do.
        self.nginx.serve("one.txt", link("one"))
        self.nginx.serve("two.txt", link("two"))
        self.nginx.serve("paced/sub.txt", link("a") + self.nginx.url("/one.txt") + "\n" +
                         link("mid") + self.nginx.url("/two.txt") + "\n" + link("z"))
        profile_id = self.add("/paced/sub.txt")
        self.assertEqual(self.outbound_names(profile_id), ["a", "one", "mid", "two", "z"])
        self.assertEqual(self.files(), [profile_id + ".json"])

    def test_refused_adds_leave_no_row_and_no_file(self):
        cases = [
            # (name, body, option words, text on the standard error)
            ("no profile text", "just some words\n", [], "ProfileFailure.unexpected"),
            ("nested link-local address",
             "http://169.254.169.254/latest\n" + link("A"), [], "ProfileFailure"),
            ("cancelled download", None, ["--cancel-after", "300"], CANCELLED),
        ]
        self.nginx.serve("slow/long.txt", link("x" * 400))
        for name, body, words, expected in cases:
            with self.subTest(name):
                path = "/slow/long.txt"
                if body is not None:
                    path = "/%s.txt" % name.replace(" ", "-")
                    self.nginx.serve(path[1:], body)
                proc = self.appctl("add-url", self.nginx.url(path), *words)
                self.assertEqual(proc.returncode, 1, proc.stderr)
                self.assertIn(expected, proc.stderr)
                self.assertEqual(self.rows(), [])
                self.assertEqual(self.files(), [])

    def test_failed_publish_keeps_row_and_file(self):
        # (faults, whether the compensation failed: the backup kept, its line logged). A commit
        # that fails after the rename leaves the new file when the restore fails too.
        cases = [("copy", False), ("rename", False), ("commit", False),
                 ("rename,restore", True), ("commit,restore", True)]
        self.nginx.serve("sub.txt", link("A"))
        profile_id = self.add("/sub.txt")
        self.nginx.serve("sub.txt", link("B"))
        profile_file = os.path.join(self.configs, profile_id + ".json")
        before_rows, before = self.rows(), hashlib.sha256(self.config(profile_id)).hexdigest()
        for faults, kept in cases:
            with self.subTest(faults):
                proc = self.appctl("update", profile_id, fail=faults)
                self.assertEqual(proc.returncode, 1, proc.stderr)
                self.assertEqual(self.rows(), before_rows)
                backups = glob.glob(os.path.join(self.configs, "*.backup.json"))
                if kept:
                    (line,) = [l for l in proc.stderr.splitlines() if COMPENSATION in l]
                    (backup,) = backups
                    self.assertIn("retainedBackup=" + backup, line)
                    with open(backup, "rb") as f:
                        self.assertEqual(hashlib.sha256(f.read()).hexdigest(), before)
                    if faults.startswith("commit"):
                        self.assertEqual(self.outbound_names(profile_id), ["B"])
                    # What the user would do with the kept backup.
                    os.replace(backup, profile_file)
                else:
                    self.assertNotIn(COMPENSATION, proc.stderr)
                    self.assertEqual(backups, [])
                self.assertEqual(hashlib.sha256(self.config(profile_id)).hexdigest(), before)
                self.assertEqual(self.files(), [profile_id + ".json"])

    def test_updates_publish_the_new_body(self):
        self.nginx.serve("sub.txt", link("A"))
        profile_id = self.add("/sub.txt")
        (added,) = self.rows()
        self.nginx.serve("sub.txt", link("B", 8389))
        # One refresh, then two of the same profile started together.
        for ids in ([profile_id], [profile_id, profile_id]):
            with self.subTest(len(ids)):
                proc = self.appctl("update", *ids)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertEqual([l for l in proc.stdout.splitlines() if l.endswith(" ok")],
                                 [i + " ok" for i in ids])
                self.assertEqual(self.outbound_names(profile_id), ["B"])
                self.assertEqual(self.files(), [profile_id + ".json"])
                (row,) = self.rows()
                self.assertEqual((row["id"], row["url"]), (added["id"], added["url"]))

    def test_update_of_an_unknown_or_local_profile_is_refused(self):
        with open(os.path.join(self.tmp.name, "local.txt"), "w", encoding="utf-8") as f:
            f.write(link("L"))
        proc = self.appctl("add-text", os.path.join(self.tmp.name, "local.txt"))
        self.assertEqual(proc.returncode, 0, proc.stderr)
        (line,) = self.json_lines(proc)
        for profile_id in (line["id"], "no-such-id"):
            with self.subTest(profile_id):
                proc = self.appctl("update", profile_id)
                self.assertEqual(proc.returncode, 1, proc.stderr)
                self.assertIn("no remote profile " + profile_id, proc.stderr)

    def test_add_text_stores_a_local_profile(self):
        text = os.path.join(self.tmp.name, "local.txt")
        with open(text, "w", encoding="utf-8") as f:
            f.write(link("L"))
        proc = self.appctl("add-text", text)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        (line,) = self.json_lines(proc)
        (row,) = self.rows()
        self.assertEqual((row["id"], row["url"]), (line["id"], None))
        self.assertRegex(row["id"], "^%s$" % UUID)
        self.assertEqual(self.files(), [row["id"] + ".json"])
        self.assertEqual(self.outbound_names(row["id"]), ["L"])

    def test_delete_removes_the_row_and_fails_when_the_file_is_gone(self):
        # (whether the file is removed first, the exit code)
        for file_gone, code in ((False, 0), (True, 1)):
            with self.subTest(file_gone=file_gone):
                self.nginx.serve("sub.txt", link("A"))
                profile_id = self.add("/sub.txt")
                if file_gone:
                    os.remove(os.path.join(self.configs, profile_id + ".json"))
                proc = self.appctl("delete", profile_id)
                self.assertEqual(proc.returncode, code, proc.stderr)
                self.assertEqual(self.rows(), [])
                self.assertEqual(self.files(), [])


if __name__ == "__main__":
    unittest.main()
