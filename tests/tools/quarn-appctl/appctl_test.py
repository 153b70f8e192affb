#!/usr/bin/env python3
"""quarn-appctl against a fresh data folder: the settings JSON, setting options, overrides."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

APPCTL = sys.argv.pop(1)
QCORE_DEV = sys.argv.pop(1)

KEYS = [
    "region", "balancer-strategy", "block-ads", "use-xray-core-when-possible",
    "execute-config-as-is", "log-level", "resolve-destination", "ipv6-mode",
    "remote-dns-address", "remote-dns-domain-strategy", "direct-dns-address",
    "direct-dns-domain-strategy", "mixed-port", "tproxy-port", "direct-port", "redirect-port",
    "tun-implementation", "mtu", "strict-route", "connection-test-url", "url-test-interval",
    "enable-clash-api", "clash-api-port", "enable-tun", "set-system-proxy", "bypass-lan",
    "allow-connection-from-lan", "enable-fake-dns", "independent-dns-cache", "rules",
    "tls-tricks", "warp", "warp2", "force-hysteria2-obfs",
]


def merge(into, over):
    for key, value in over.items():
        if isinstance(into.get(key), dict) and isinstance(value, dict):
            merge(into[key], value)
        else:
            into[key] = value
    return into


class AppctlTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def run_ctl(self, *args, ok=True):
        proc = subprocess.run([APPCTL, "--data-dir", self.tmp.name, *args],
                              capture_output=True, text=True, timeout=30)
        if ok:
            self.assertEqual(proc.returncode, 0, proc.stderr)
        return proc

    def settings(self):
        return json.loads(self.run_ctl("options", "settings-json").stdout)

    def test_defaults(self):
        s = self.settings()
        self.assertEqual(list(s.keys()), KEYS)
        self.assertIs(s["set-system-proxy"], True)
        self.assertEqual(s["url-test-interval"], 600)
        self.assertEqual(s["tls-tricks"]["fragment-size"], "10-30")
        self.assertEqual(s["warp"], s["warp2"])

    def test_set_and_reset(self):
        cases = [
            # dotted key, value, accepted, JSON path, expected
            ("mixed-port", "2080", True, ["mixed-port"], 2080),
            ("mixed-port", "70000", False, ["mixed-port"], 2080),
            ("service-mode", "vpn", True, ["enable-tun"], True),
            ("warp.noise", "4-5", True, ["warp2", "noise"], "4-5"),
            ("warp.noise", "1-2-3", False, ["warp", "noise"], "4-5"),
            ("ipv6-mode", "disable", False, ["ipv6-mode"], "ipv4_only"),
            ("url-test-interval", "90", True, ["url-test-interval"], 90),
        ]
        for key, value, accepted, path, want in cases:
            with self.subTest(key=key, value=value):
                proc = self.run_ctl("options", "set", key, value, ok=False)
                self.assertEqual(proc.returncode == 0, accepted, proc.stderr)
                got = self.settings()
                for part in path:
                    got = got[part]
                self.assertEqual(got, want)
        self.run_ctl("options", "reset", "mixed-port")
        self.assertEqual(self.settings()["mixed-port"], 12334)
        self.assertNotEqual(self.run_ctl("options", "set", "no-such", "1", ok=False).returncode, 0)

    def test_override_agrees_with_a_deep_merge(self):
        base = self.settings()
        fixtures = [
            {"tls-tricks": {"enable-fragment": True}},
            {"mixed-port": 2080, "warp": {"clean-ip": "1.2.3.4"}, "rules": []},
            {"warp2": {"noise": "7"}, "log-level": "debug"},
        ]
        for over in fixtures:
            with self.subTest(override=over):
                got = json.loads(self.run_ctl("options", "override", json.dumps(over)).stdout)
                self.assertEqual(got, merge(json.loads(json.dumps(base)), over))
        for bad in ['{"warp":true}', '{"mixed-port":"x"}', '{"ipv6-mode":"disable"}']:
            with self.subTest(override=bad):
                proc = self.run_ctl("options", "override", bad, ok=False)
                self.assertNotEqual(proc.returncode, 0)
                self.assertIn("ConfigOptionFailure.unexpected(", proc.stderr)

    def test_core_reads_the_settings_json(self):
        self.run_ctl("options", "set", "mixed-port", "2080")
        self.run_ctl("options", "set", "tls-tricks.enable-fragment", "true")
        settings = self.run_ctl("options", "settings-json").stdout
        profile = os.path.join(self.tmp.name, "profile.json")
        with open(profile, "w", encoding="utf-8") as f:
            f.write("{}")
        proc = subprocess.run([QCORE_DEV, "build", "--settings", settings, "--profile", profile],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        built = json.loads(proc.stdout)
        self.assertIn(["mixed-in", 2080],
                      [[i["tag"], i.get("listen_port")] for i in built["inbounds"]])

    def test_profiles(self):
        self.run_ctl("profiles", "insert", "Home", "https://example.com/a", "--active")
        self.run_ctl("profiles", "insert", "Home", "https://example.com/b", "--active")
        self.run_ctl("profiles", "insert", "b", "https://example.com/c")
        rows = [json.loads(line) for line in
                self.run_ctl("profiles", "list").stdout.splitlines()]
        self.assertEqual(len(rows), 3)
        self.assertEqual([r["active"] for r in rows], [True, False, False])
        self.assertRegex(rows[0]["name"], r"^Home[0-8]+$")
        self.assertEqual([r["name"] for r in rows[1:]], ["Home", "b"])
        proc = self.run_ctl("profiles", "insert", "", "https://x", ok=False)
        self.assertNotEqual(proc.returncode, 0)


if __name__ == "__main__":
    unittest.main()
