#!/usr/bin/python3
"""qcore-dev build: settings text and profile file in, the engine configuration out, read by jq."""
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

TOOL = sys.argv.pop(1)


def build(settings=None, profile=None):
    args = [TOOL, "build"]
    if settings is not None:
        args += ["--settings", settings]
    with tempfile.TemporaryDirectory() as tmp:
        if profile is not None:
            path = os.path.join(tmp, "profile.json")
            with open(path, "w", encoding="utf-8") as f:
                json.dump(profile, f)
            args += ["--profile", path]
        return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def jq(program, text):
    out = subprocess.run(["jq", "-c", program], input=text, stdout=subprocess.PIPE, check=True)
    return json.loads(out.stdout)


class BuildTest(unittest.TestCase):
    def built(self, settings=None, profile=None):
        run = build(settings, profile)
        self.assertEqual(run.returncode, 0, run.stderr.decode())
        self.assertTrue(run.stdout.endswith(b"}\n"))
        return run.stdout

    def test_defaults(self):
        out = self.built("{}", {})
        self.assertEqual(jq("[.inbounds[]|[.tag,.listen,.listen_port]]", out),
                         [["mixed-in", "127.0.0.1", 12334], ["dns-in", "127.0.0.1", 16450]])
        api = jq(".experimental.clash_api", out)
        self.assertEqual(api["external_controller"], "127.0.0.1:16756")
        self.assertRegex(api["secret"], r"^[A-Za-z0-9_-]{16}$")
        self.assertNotEqual(jq(".experimental.clash_api.secret", self.built()), api["secret"])
        self.assertEqual(jq(".ntp.server_port", out), 123)
        self.assertEqual(jq(".route.final", out), "select")
        self.assertEqual(jq("[.dns.servers[].tag]|[first,last]", out), ["dns-remote", "dns-doq-fallback"])
        self.assertEqual(jq(".dns.static_ips|length", out), 11)

    def test_settings_errors(self):
        cases = [
            ('{"url-test-interval":"300"}', "^quarnvpn options: decode settings json:"),
            ('{"ipv6-mode":"ipv4"}', "unknown domain strategy: ipv4"),
            ('{"warp2":{"wireguard-config":"x"}}', "^quarnvpn options: decode warp2.wireguard-config: .+"),
        ]
        for settings, pattern in cases:
            with self.subTest(settings=settings):
                run = build(settings)
                self.assertEqual(run.returncode, 1)
                self.assertEqual(run.stdout, b"")
                self.assertRegex(run.stderr.decode(), re.compile(pattern, re.M))

    def test_profile_outbounds_and_escaping(self):
        profile = {"outbounds": [{"type": "direct", "tag": t} for t in ("A", "B §hide§", "a<b")]}
        out = self.built('{"enable-tun":true,"ipv6-mode":"ipv4_only"}', profile)
        self.assertIn(rb'"a\u003cb"', out)
        self.assertEqual(jq("[.outbounds[].tag][:5]", out), ["select", "auto", "A", "B §hide§", "a<b"])
        self.assertEqual(jq('.outbounds[0].outbounds', out), ["auto", "A", "a<b"])
        self.assertEqual(jq('.inbounds[0].tag', out), "tun-in")
        self.assertEqual(jq('has("ntp")', out), False)

    def test_patch_failure(self):
        profile = {"outbounds": [{"type": "trojan", "tag": "T", "server": "t.example", "server_port": 443,
                                  "tls": {"enabled": True, "certificate_path": "/etc/shadow"}}]}
        run = build(None, profile)
        self.assertEqual(run.returncode, 1)
        self.assertTrue(run.stderr.startswith(b"error patching outbound[T][trojan]: tls.certificate_path"),
                        run.stderr)


if __name__ == "__main__":
    unittest.main()
