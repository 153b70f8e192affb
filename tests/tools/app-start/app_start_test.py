"""The application's start-up as a program: folders, app.log and exit codes."""

import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

PROGRAM = sys.argv[1] if len(sys.argv) > 1 else "app-start"
FIRST_LINE = re.compile(
    r"^\d\d:\d\d:\d\d\.\d{3}(\d{3})? - \[I\] bootstrap: initializing \[app info\]$")


def run(args, env):
    base = {k: v for k, v in os.environ.items() if not k.startswith("XDG_") and k != "HOME"}
    base.update(env)
    base.setdefault("QT_QPA_PLATFORM", "offscreen")
    return subprocess.run([PROGRAM] + args, env=base, capture_output=True, text=True, timeout=60)


class AppStartTest(unittest.TestCase):
    def test_start_ups(self):
        cases = [
            # name, program arguments, extra lines app.log must hold
            ("first_start", [], []),
            ("slow_tray", ["--tray-delay-ms", "1500"],
             ["[E] bootstrap: [system tray] error initializing"]),
        ]
        for name, args, lines in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as home:
                data = os.path.join(home, "data")
                result = run(args, {"XDG_DATA_HOME": data, "HOME": home,
                                    "XDG_RUNTIME_DIR": home})
                self.assertEqual(result.returncode, 0, result.stderr)
                support = os.path.join(data, "QuarnVPN", "quarnvpn")
                self.assertEqual(os.stat(support).st_mode & 0o777, 0o700)
                with open(os.path.join(support, "app.log"), encoding="utf-8") as f:
                    log = f.read().splitlines()
                self.assertRegex(log[0], FIRST_LINE)
                self.assertRegex(log[-1], r" - \[I\] bootstrap: bootstrap took \[\d+ms\]$")
                for line in lines:
                    self.assertTrue(any(line in l for l in log), (line, log))
                self.assertTrue(os.path.isdir(os.path.join(support, "configs")))

    def test_old_preferences_are_migrated_once(self):
        with tempfile.TemporaryDirectory() as home:
            env = {"XDG_DATA_HOME": os.path.join(home, "data"), "HOME": home,
                   "XDG_RUNTIME_DIR": home}
            support = os.path.join(home, "data", "QuarnVPN", "quarnvpn")
            os.makedirs(support, mode=0o700)
            prefs = os.path.join(support, "preferences.json")
            with open(prefs, "w", encoding="utf-8") as f:
                json.dump({"service-mode": "tun", "ipv6-mode": "enable",
                           "remote-domain-dns-strategy": "preferIpv4", "localDns-port": 853}, f)
            self.assertEqual(run([], env).returncode, 0)

            def jq(expression):
                return subprocess.run(["jq", "-c", expression, prefs], capture_output=True,
                                      text=True, check=True).stdout.strip()
            self.assertEqual(jq('[."service-mode", ."ipv6-mode", ."remote-dns-domain-strategy",'
                                ' ."direct-port", .preferences_version]'),
                             '["vpn","prefer_ipv4","prefer_ipv4",853,1]')
            self.assertEqual(jq('[has("remote-domain-dns-strategy"), has("localDns-port")]'),
                             "[false,false]")
            self.assertEqual(os.stat(prefs).st_mode & 0o777, 0o600)
            self.assertEqual(run([], env).returncode, 0)
            with open(os.path.join(support, "app.log"), encoding="utf-8") as f:
                self.assertIn("already using the latest version (v1)", f.read())

    def test_the_texts_follow_the_stored_locale(self):
        # The locale, the direction, and the settings title as the window step's screens and a
        # later reader see it: the stored locale's from the first frame.
        for stored, expected in ((None, "en ltr Settings Settings"),
                                 ("fa", "fa rtl تنظیمات تنظیمات"),
                                 ("ru", "ru ltr Настройки Настройки")):
            with self.subTest(stored=stored), tempfile.TemporaryDirectory() as home:
                env = {"XDG_DATA_HOME": os.path.join(home, "data"), "HOME": home,
                       "XDG_RUNTIME_DIR": home, "LANG": "en_US.UTF-8", "LC_ALL": "",
                       "LC_MESSAGES": ""}
                if stored is not None:
                    support = os.path.join(home, "data", "QuarnVPN", "quarnvpn")
                    os.makedirs(support, mode=0o700)
                    with open(os.path.join(support, "preferences.json"), "w",
                              encoding="utf-8") as f:
                        json.dump({"locale": stored}, f)
                result = run(["--print-locale"], env)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout.strip().splitlines()[-1], expected, result.stdout)

    def test_preferences_that_are_no_json_fail_the_start(self):
        with tempfile.TemporaryDirectory() as home:
            support = os.path.join(home, "data", "QuarnVPN", "quarnvpn")
            os.makedirs(support, mode=0o700)
            with open(os.path.join(support, "preferences.json"), "w", encoding="utf-8") as f:
                f.write("{not json")
            result = run([], {"XDG_DATA_HOME": os.path.join(home, "data"), "HOME": home,
                              "XDG_RUNTIME_DIR": home})
            self.assertEqual(result.returncode, 1)
            with open(os.path.join(support, "app.log"), encoding="utf-8") as f:
                self.assertIn("[E] preferences: error initializing preferences", f.read())

    def test_no_data_folder_fails_on_stderr(self):
        with tempfile.TemporaryDirectory() as runtime:
            result = run([], {"XDG_RUNTIME_DIR": runtime})
        self.assertEqual(result.returncode, 1)
        self.assertIn("QuarnVPN: start-up failed: Windows application data folder unavailable",
                      result.stderr)
        self.assertIn("[app] unhandled error: Windows application data folder unavailable",
                      result.stdout)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
