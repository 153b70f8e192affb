#!/usr/bin/python3
"""qcore-dev parse (profile texts to validated engine JSON) and qcore-dev build with WARP, against
the stand-in WARP account service of tests/tools/warp-account-server."""
import base64
import ipaddress
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

sys.dont_write_bytecode = True  # nothing written beside the sources
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing"))
from free_port import free_port  # noqa: E402

TOOL = os.path.abspath(sys.argv.pop(1))
HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "warp-account-server", "server.py")
TESTDATA = os.path.join(HERE, "..", "..", "..", "core", "v2", "config", "parse", "testdata")


class FakeWarp:
    """The account service on a free loopback port."""

    def __init__(self, *args):
        self.port = free_port()
        self.proc = subprocess.Popen([sys.executable, SERVER, "--port", str(self.port), *args])
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("the WARP account stand-in did not start")

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def stats(self):
        with urllib.request.urlopen(self.url + "/stats") as r:
            return json.load(r)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait()


class ToolTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text if isinstance(text, str) else json.dumps(text))
        return path

    def parse(self, text=None, path=None, *flags):
        if path is None:
            path = self.write("profile.txt", text)
        out = os.path.join(self.dir, "out-%d.json" % time.monotonic_ns())
        run = subprocess.run([TOOL, "parse", path, "--out", out, *flags], cwd=self.dir,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        return run, out

    def parsed(self, text=None, path=None, *flags):
        run, out = self.parse(text, path, *flags)
        self.assertEqual(run.returncode, 0, run.stderr.decode())
        with open(out, encoding="utf-8") as f:
            return json.load(f)

    def failure(self, text, *flags):
        run, _ = self.parse(text, None, *flags)
        self.assertEqual(run.returncode, 1, run.stdout.decode())
        # Share links that fail are reported first; the failure is the last line.
        return run.stderr.decode().rstrip("\n").split("\n")[-1]

    def build(self, settings, profile, warp):
        run = subprocess.run([TOOL, "build", "--settings", json.dumps(settings), "--profile",
                              self.write("profile.json", profile), "--warp-api", warp.url],
                             cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        return run

    def built(self, settings, profile, warp):
        run = self.build(settings, profile, warp)
        self.assertEqual(run.returncode, 0, run.stderr.decode())
        # WARP registration prints its progress lines before the configuration.
        out = run.stdout.decode()
        return json.loads(out[out.index("{") if out.startswith("{") else out.index("\n{") + 1:])


def tagged(doc, tag):
    return next(o for o in doc["outbounds"] if o.get("tag") == tag)


class ParseTest(ToolTest):
    def test_comments_are_as_if_absent(self):
        run_a, a = self.parse(path=os.path.join(TESTDATA, "with_comments.jsonc"))
        run_b, b = self.parse(path=os.path.join(TESTDATA, "plain.json"))
        self.assertEqual((run_a.returncode, run_b.returncode), (0, 0), run_a.stderr + run_b.stderr)
        self.assertEqual(subprocess.run(["cmp", a, b]).returncode, 0)
        with open(a, encoding="utf-8") as f:
            self.assertEqual(json.load(f)["outbounds"][0]["tag"], "A // not a comment")

    def test_detection_failures(self):
        cases = [
            ('{"type":"direct"}\n{"type":"direct"}', "[TarvexParser] invalid JSON: multiple top-level values"),
            (" \n\t\n", "unable to determine config format"),
            ('{"version":1,"proxies":[]}', "unsupported panel subscription format: version/proxies"),
            ("proxies: []\n", "[ClashParser] no outbounds found"),
            ("proxies:\n  - {name: v, type: vless, server: h, port: 1, uuid: u, network: ws,"
             " ws-opts: {v2ray-http-upgrade: true}}\n",
             "unsupported Clash transport: httpupgrade; use URI or Tarvex format"),
        ]
        for text, message in cases:
            with self.subTest(text=text):
                self.assertEqual(self.failure(text), message)
        self.assertTrue(self.failure("{").startswith("[TarvexParser] invalid JSON:"))
        self.assertTrue(self.failure("proxies:\n  - {name: a, type: snell, server: h, port: 1}\n")
                        .startswith("[ClashParser] converting clash to Tarvex error:"))

    def test_shapes_and_full_config(self):
        one = self.parsed({"type": "direct", "tag": "one"})
        self.assertEqual([o["tag"] for o in one["outbounds"]], ["one"])
        many = self.parsed([{"type": "direct", "tag": "a"}, {"type": "direct", "tag": "b"}])
        self.assertEqual([o["tag"] for o in many["outbounds"]], ["a", "b"])
        full = {"outbounds": [{"type": "direct", "tag": "a"}],
                "dns": {"servers": [{"tag": "d", "address": "local"}]}, "route": {"final": "a"}}
        self.assertEqual(sorted(self.parsed(full)), ["outbounds"])
        kept = self.parsed(full, None, "--settings", '{"enable-full-config":true}')
        self.assertEqual(kept["route"]["final"], "a")
        self.assertEqual(kept["dns"]["servers"][0]["tag"], "d")

    def test_clash_example(self):
        doc = self.parsed(path=os.path.join(TESTDATA, "clash_example.yaml"))
        self.assertEqual([o["tag"] for o in doc["outbounds"]],
                         ["select", "ss1", "vmess1", "trojan1", "direct", "block", "dns-out", "urltest"])
        self.assertEqual(doc["outbounds"][0]["outbounds"], ["urltest", "ss1", "vmess1", "trojan1"])
        grpc = self.parsed("proxies:\n  - {name: v, type: vless, server: h.test, port: 1, "
                           "uuid: 6b9ad5c1-57a6-4c64-a2a4-8f3b0b0f6d52, network: grpc, tls: true,"
                           " ws-opts: {v2ray-http-upgrade: true}}\n")
        self.assertEqual(grpc["outbounds"][1]["transport"]["type"], "grpc")

    def test_licence_placeholders_two_at_a_time(self):
        profile = {"outbounds": [{"type": "custom", "tag": "W%d" % i, "warp": {"key": "K%d" % i}}
                                 for i in range(4)] + [{"type": "direct"}, {"type": "block"}]}
        with FakeWarp("--delay", "1") as warp:
            doc = self.parsed(profile, None, "--warp-api", warp.url)
            stats = warp.stats()
        self.assertEqual(stats["registrations"], 4)
        self.assertEqual(stats["licences"], 4)
        self.assertEqual(stats["peak"], 2)
        self.assertEqual([o["type"] for o in doc["outbounds"]], ["wireguard"] * 4 + ["direct", "block"])
        self.assertEqual([o.get("tag", "") for o in doc["outbounds"]], ["W0", "W1", "W2", "W3", "", ""])
        with FakeWarp("--status", "500") as failing:
            message = self.failure(profile, "--warp-api", failing.url)
        self.assertRegex(message, r"^W[0-3]: \[Warp\] patch warp error: warp api: register: status 500")


class WarpBuildTest(ToolTest):
    def test_registers_once_and_keeps_the_identity(self):
        settings = {"warp": {"enable": True, "mode": "proxy_over_warp", "id": "main"}}
        with FakeWarp("--client-id", "////") as warp:
            first = self.built(settings, {}, warp)
            second = self.built(settings, {}, warp)
            self.assertEqual(warp.stats()["registrations"], 1)
        self.assertTrue(os.path.isdir(os.path.join(self.dir, "data", "WarpOptions.db")))
        w1, w2 = tagged(first, "QuarnVPN Warp ✅"), tagged(second, "QuarnVPN Warp ✅")
        self.assertEqual(w1["private_key"], w2["private_key"])
        self.assertEqual(list(base64.b64decode(w1["reserved"])), [255, 255, 255])
        with FakeWarp("--client-id", "//8=") as warp:
            short = self.built({"warp": {"enable": True, "mode": "proxy_over_warp", "id": "two"}}, {}, warp)
        self.assertEqual(list(base64.b64decode(tagged(short, "QuarnVPN Warp ✅")["reserved"])), [0, 0, 0])

    def test_endpoints_mtu_and_modes(self):
        profile = {"outbounds": [
            {"type": "custom", "tag": "P", "warp": {"key": "p1", "host": ""}},
            {"type": "wireguard", "tag": "G", "server": "10.1.2.3", "server_port": 51820,
             "detour": "V", "local_address": ["10.0.0.2/32"], "private_key": "k",
             "peer_public_key": "p", "fake_packets": "1-3", "fake_packets_size": "10-30"},
            {"type": "vless", "tag": "V", "server": "v.test", "server_port": 443, "uuid": "u"},
            {"type": "xray", "tag": "X", "xconfig": {"outbounds": []}}]}
        with FakeWarp() as warp:
            doc = self.built({}, profile, warp)
            p = tagged(doc, "P")
            self.assertEqual(p["type"], "wireguard")
            self.assertIsInstance(ipaddress.ip_address(p["server"]), ipaddress.IPv4Address)
            self.assertNotEqual(p["server_port"], 0)
            g = tagged(doc, "G")
            self.assertEqual(g["mtu"], 1280)
            self.assertFalse([k for k in g if k.startswith("fake_packets")])

            under = self.built({"warp": {"enable": True, "mode": "proxy_over_warp"}},
                               {"outbounds": profile["outbounds"][2:]}, warp)
            self.assertEqual(tagged(under, "V")["detour"], "QuarnVPN Warp ✅")
            self.assertNotIn("detour", tagged(under, "X"))
            over = self.built({"warp": {"enable": True, "mode": "warp_over_proxy"}},
                              {"outbounds": profile["outbounds"][2:]}, warp)
            self.assertEqual(tagged(over, "QuarnVPN Warp ✅")["detour"], "select")
            self.assertEqual(over["route"]["final"], "QuarnVPN Warp ✅")

    def test_service_failure_fails_the_build(self):
        with FakeWarp("--status", "500") as warp:
            run = self.build({"warp": {"enable": True, "mode": "warp_over_proxy"}}, {}, warp)
        self.assertEqual(run.returncode, 1)
        self.assertTrue(run.stderr.decode().startswith("failed to generate warp config:"), run.stderr)


if __name__ == "__main__":
    unittest.main()
