#!/usr/bin/env python3
"""The QuarnVPN program on a real X server with openbox (run through xvfb-session).

usage: xvfb-session -- host_program_test.py QUARNVPN
"""

import json
import os
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # nothing written beside the sources
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "testing"))
from free_port import free_port  # noqa: E402

PROGRAM = None
LINK = "clash://install-config?url=http%3A%2F%2F127.0.0.1%3A8000%2Fs"


def run(*args, check=False, **kwargs):
    return subprocess.run(list(args), capture_output=True, text=True, check=check, **kwargs)


def wait_for(predicate, what, limit=30.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


class Session:
    """Folders of one user session: XDG data, config and runtime, and the link log."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="quarnvpn-host-")
        self.data = os.path.join(self.root, "data")
        self.config = os.path.join(self.root, "config")
        self.runtime = os.path.join(self.root, "runtime")
        os.mkdir(self.data)
        os.mkdir(self.config)
        os.mkdir(self.runtime, 0o700)
        os.chmod(self.runtime, 0o700)
        self.links = os.path.join(self.root, "links.txt")
        self.env = dict(os.environ, XDG_DATA_HOME=self.data, XDG_CONFIG_HOME=self.config,
                        XDG_RUNTIME_DIR=self.runtime, QUARNVPN_TEST_LINK_LOG=self.links)
        self.processes = []

    @property
    def support(self):
        return os.path.join(self.data, "QuarnVPN", "quarnvpn")

    @property
    def socket(self):
        return os.path.join(self.runtime, "QuarnVPN.sock")

    def preferences(self, values):
        os.makedirs(self.support, exist_ok=True)
        with open(os.path.join(self.support, "preferences.json"), "w") as f:
            json.dump(values, f)

    def app_log(self):
        try:
            with open(os.path.join(self.support, "app.log")) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def link_lines(self):
        try:
            with open(self.links) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def start(self, *args):
        process = subprocess.Popen([PROGRAM, *args], env=self.env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE)
        self.processes.append(process)
        return process

    def later_start(self, *args):
        return subprocess.run([PROGRAM, *args], env=self.env, capture_output=True, timeout=60)

    def instances(self):
        """Running QuarnVPN processes of this session."""
        count = 0
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                if os.path.basename(os.readlink(f"/proc/{pid}/exe")) != "QuarnVPN":
                    continue
                with open(f"/proc/{pid}/environ", "rb") as f:
                    if f"XDG_RUNTIME_DIR={self.runtime}".encode() in f.read().split(b"\0"):
                        with open(f"/proc/{pid}/stat") as s:
                            if s.read().split()[2] != "Z":
                                count += 1
            except OSError:
                continue
        return count

    def close(self):
        for process in self.processes:
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
            if process.stderr:
                process.stderr.close()
        shutil.rmtree(self.root, ignore_errors=True)


def windows(pid, visible):
    args = ["xdotool", "search"]
    if visible:
        args.append("--onlyvisible")
    args += ["--pid", str(pid), "--name", "^QuarnVPN$"]
    out = run(*args).stdout.split()
    return out


def geometry(window):
    info = run("xwininfo", "-id", window, check=True).stdout
    values = {}
    for line in info.splitlines():
        line = line.strip()
        for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"):
            if line.startswith(key + ":"):
                values[key] = int(line.split(":")[1])
        if line.startswith("Map State:"):
            values["map"] = line.split(":")[1].strip()
    return values


def net_wm_state(window):
    return run("xprop", "-id", window, "_NET_WM_STATE").stdout


def frame_extents(window):
    out = run("xprop", "-id", window, "_NET_FRAME_EXTENTS").stdout
    if "=" not in out:
        return None
    return [int(v) for v in out.split("=")[1].split(",")]


def screen_size():
    out = run("xwininfo", "-root", check=True).stdout
    width = int(next(l for l in out.splitlines() if "Width:" in l).split(":")[1])
    height = int(next(l for l in out.splitlines() if "Height:" in l).split(":")[1])
    return width, height


def frame(args):
    body = json.dumps({"v": 1, "args": args}).encode()
    return struct.pack(">I", len(body)) + body


class HostProgramTest(unittest.TestCase):
    def setUp(self):
        self.session = Session()

    def tearDown(self):
        self.session.close()

    def first_window(self, *args):
        process = self.session.start(*args)
        window = wait_for(lambda: windows(process.pid, True), "the main window")[0]
        wait_for(lambda: "showing app window on start" in self.session.app_log(), "start-up")
        return process, window

    def test_the_connection_side_follows_the_core_from_start_up(self):
        process, _ = self.first_window()
        wait_for(lambda: "ConnectionNotifier: connection status: DISCONNECTED" in self.session.app_log(),
                 "the connection's first status")
        records = [line.split("QUARN_CHECK ", 1)[1] for line in self.session.app_log().splitlines()
                   if "ConnectionNotifier: QUARN_CHECK " in line]
        self.assertTrue(records)
        record = json.loads(records[-1])
        self.assertEqual(list(record), ["at", "stage", "ui_state"])
        self.assertEqual((record["stage"], record["ui_state"]), ("ui_lifecycle", "Disconnected"))
        self.assertIsNone(process.poll())

    def test_silent_start_shows_nothing(self):
        self.session.preferences({"silent_start": True})
        process = self.session.start()
        wait_for(lambda: "silent start, remain hidden accessible via tray" in
                 self.session.app_log(), "the silent start")
        wait_for(lambda: "[system tray]" in self.session.app_log(), "the end of start-up")
        time.sleep(0.5)
        self.assertEqual(run("xdotool", "search", "--onlyvisible", "--name", "QuarnVPN").stdout, "")
        self.assertIsNone(process.poll())

    def test_first_start_is_centred_net_of_the_frame(self):
        process, window = self.first_window()
        wait_for(lambda: frame_extents(window), "the frame extents")
        left, right, top, bottom = frame_extents(window)
        screen_width, screen_height = screen_size()
        g = wait_for(lambda: (lambda g: g if g["Width"] == 868 else None)(geometry(window)),
                     "the stored size")
        self.assertEqual((g["Width"], g["Height"]), (868, 668))
        outer_x = (screen_width - (868 + left + right)) // 2
        outer_y = (screen_height - (668 + top + bottom)) // 2
        wait_for(lambda: abs(geometry(window)["Absolute upper-left X"] - (outer_x + left)) <= 1 and
                 abs(geometry(window)["Absolute upper-left Y"] - (outer_y + top)) <= 1,
                 f"the window centred at {outer_x + left},{outer_y + top}: {geometry(window)}",
                 limit=10)
        self.assertIn("window state. position: centered", self.session.app_log())
        self.assertIn("no previous position found, centering window", self.session.app_log())

    def test_the_close_button_follows_the_action_at_close(self):
        self.session.preferences({"action_at_close": "hide"})
        process, window = self.first_window()
        run("wmctrl", "-i", "-c", window, check=True)
        wait_for(lambda: not windows(process.pid, True), "the hidden window")
        self.assertIsNone(process.poll())
        # A second start shows it again.
        self.assertEqual(self.session.later_start().returncode, 0)
        wait_for(lambda: windows(process.pid, True), "the window shown again")

    def test_closing_with_the_exit_action_ends_the_program_with_code_0(self):
        self.session.preferences({"action_at_close": "exit"})
        process, window = self.first_window()
        run("wmctrl", "-i", "-c", window, check=True)
        _, errors = process.communicate(timeout=60)
        self.assertEqual(process.returncode, 0, errors.decode(errors="replace")[-3000:])
        self.assertFalse(os.path.exists(self.session.socket), "the socket goes with the instance")

    def test_a_second_start_hands_its_link_over_and_ends(self):
        process, window = self.first_window()
        result = self.session.later_start(LINK)
        self.assertEqual(result.returncode, 0, result.stderr)
        wait_for(lambda: self.session.link_lines(), "the handed-over link")
        self.assertEqual(self.session.link_lines(), [LINK])
        self.assertEqual(self.session.instances(), 1)
        self.assertIsNone(process.poll())

    def minimize_then_start_again(self, window):
        run("xdotool", "windowminimize", window, check=True)
        wait_for(lambda: "_NET_WM_STATE_HIDDEN" in net_wm_state(window), "the minimized window")
        self.assertEqual(self.session.later_start().returncode, 0)
        wait_for(lambda: geometry(window)["map"] == "IsViewable" and
                 "_NET_WM_STATE_HIDDEN" not in net_wm_state(window), "the restored window")

    def test_a_second_start_brings_the_window_back_in_its_state(self):
        process, window = self.first_window()
        # Minimized: restored.
        self.minimize_then_start_again(window)
        self.assertNotIn("_NET_WM_STATE_MAXIMIZED", net_wm_state(window))
        # Maximized: stays maximized, also when it was minimized from there.
        run("wmctrl", "-i", "-r", window, "-b", "add,maximized_vert,maximized_horz", check=True)
        wait_for(lambda: "_NET_WM_STATE_MAXIMIZED_HORZ" in net_wm_state(window), "maximized")
        self.assertEqual(self.session.later_start().returncode, 0)
        time.sleep(0.5)
        self.assertIn("_NET_WM_STATE_MAXIMIZED_HORZ", net_wm_state(window))
        self.minimize_then_start_again(window)
        self.assertIn("_NET_WM_STATE_MAXIMIZED_HORZ", net_wm_state(window))
        self.assertEqual(self.session.instances(), 1)

    def test_the_socket_is_the_users_alone_and_bad_frames_are_dropped(self):
        process, window = self.first_window()
        st = os.stat(self.session.socket)
        self.assertTrue(stat.S_ISSOCK(st.st_mode))
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(self.session.runtime).st_mode), 0o700)
        other = run("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "socat", "-",
                    f"UNIX-CONNECT:{self.session.socket}", input="")
        self.assertNotEqual(other.returncode, 0, "another user reached the socket")

        oversized = struct.pack(">I", 100 * 1024) + b"x" * (100 * 1024)
        malformed = struct.pack(">I", 10) + b"not json!!"
        for data in (oversized, malformed):
            answer = subprocess.run(["socat", "-t", "5", "-", f"UNIX-CONNECT:{self.session.socket}"],
                                    input=data, capture_output=True, timeout=30)
            self.assertEqual(answer.stdout, b"", "a bad frame was acknowledged")
        self.assertIsNone(process.poll())
        self.assertEqual(self.session.link_lines(), [])
        self.assertEqual(self.session.later_start(LINK).returncode, 0)
        wait_for(lambda: self.session.link_lines() == [LINK], "the link after the bad frames")

    def test_after_kill_9_a_new_start_becomes_the_first_instance(self):
        process, window = self.first_window()
        process.send_signal(signal.SIGKILL)
        process.wait()
        self.assertTrue(os.path.exists(os.path.join(self.session.runtime, "QuarnVPNMutex.lock")))
        self.session.processes.remove(process)
        if process.stderr:
            process.stderr.close()
        next_process, next_window = self.first_window(LINK)
        wait_for(lambda: self.session.link_lines() == [LINK], "the new first instance's link")
        self.assertEqual(self.session.instances(), 1)
        self.assertEqual(self.session.later_start("v2ray://again").returncode, 0)
        wait_for(lambda: self.session.link_lines() == [LINK, "v2ray://again"], "a hand-over to it")


class Nginx:
    """A local nginx serving `files` (name -> text) on a free port."""

    def __init__(self, root, files):
        self.root = os.path.join(root, "nginx")
        os.makedirs(os.path.join(self.root, "www"))
        for name, text in files.items():
            with open(os.path.join(self.root, "www", name), "w") as f:
                f.write(text)
        self.port = free_port()
        r = self.root
        with open(os.path.join(r, "nginx.conf"), "w") as f:
            f.write(f"daemon off; master_process off; worker_processes 1; pid {r}/nginx.pid;\n"
                    f"error_log {r}/error.log; events {{ worker_connections 64; }}\n"
                    f"http {{ access_log off; client_body_temp_path {r}/b; proxy_temp_path {r}/p;\n"
                    f"fastcgi_temp_path {r}/f; uwsgi_temp_path {r}/u; scgi_temp_path {r}/s;\n"
                    f"server {{ listen 127.0.0.1:{self.port}; root {r}/www; }} }}\n")
        self.process = subprocess.Popen(["/usr/sbin/nginx", "-c", f"{r}/nginx.conf", "-p", r],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: run("curl", "-sf", "-o", "/dev/null", self.url("")).returncode in (0, 22),
                 "nginx")

    def url(self, name):
        return f"http://127.0.0.1:{self.port}/{name}"

    def close(self):
        self.process.terminate()
        self.process.wait(10)


class ImportLinkTest(unittest.TestCase):
    """A subscription link handed to the running program opens the add sheet, which asks first;
    confirmed, the profile is stored with its file."""

    def setUp(self):
        self.session = Session()
        self.nginx = Nginx(self.session.root, {"sub": json.dumps({"outbounds": [
            {"type": "socks", "tag": "s", "server": "127.0.0.1", "server_port": 1080,
             "version": "5"}]})})

    def tearDown(self):
        self.session.close()
        self.nginx.close()

    def rows(self):
        database = os.path.join(self.session.support, "db.sqlite")
        if not os.path.exists(database):
            return []
        out = run("sqlite3", database, "select id, name, active from profile_entries")
        return [line.split("|") for line in out.stdout.splitlines()]

    def start_and_import_office(self, preferences):
        """Starts the program and adds the subscription "Office" through a handed-over link;
        gives the process, its window and the rows once the profile is stored."""
        self.session.preferences(preferences)
        process = self.session.start()
        window = wait_for(lambda: windows(process.pid, True), "the main window")[0]
        wait_for(lambda: "bootstrap took" in self.session.app_log(), "the end of start-up")
        link = "quarnvpn://import/" + self.nginx.url("sub") + "#Office"
        self.assertEqual(self.session.later_start(link).returncode, 0)
        wait_for(lambda: self.session.link_lines() == [link], "the handed-over link")
        # The confirmation sits in the middle of the window, its OK button at its lower right; it
        # is asked for once the link has reached the add step, and drawn a moment later.
        wait_for(lambda: "asking to confirm a link from outside" in self.session.app_log(),
                 "the confirmation")
        time.sleep(1)
        self.assertEqual(self.rows(), [], "added before the confirmation")
        # On a loaded machine the dialog can take the first click before its button is in
        # place: it is clicked again until the program says the link was confirmed.
        def confirmed():
            g = geometry(window)
            self.click(window, g["Width"] // 2 + 240, g["Height"] // 2 + 52)
            try:
                return wait_for(
                    lambda: "a link from outside confirmed" in self.session.app_log(),
                    "the confirmation's answer", limit=3.0)
            except AssertionError:
                return None
        wait_for(confirmed, "the confirmed import", limit=45.0)
        try:
            rows = wait_for(self.rows, "the added profile")
        except AssertionError as e:
            raise AssertionError(f"{e}; the program's log ends:\n{self.session.app_log()[-6000:]}")
        return process, window, rows

    def click(self, window, x, y):
        """A click at (x, y) inside the window."""
        g = geometry(window)
        run("xdotool", "mousemove", str(g["Absolute upper-left X"] + x),
            str(g["Absolute upper-left Y"] + y), "click", "1", check=True)

    def test_a_handed_over_import_link_is_added_once_confirmed(self):
        process, window, rows = self.start_and_import_office({"intro_completed": True})
        self.assertEqual(len(rows), 1)
        profile_id, name, active = rows[0]
        self.assertEqual((name, active), ("Office", "1"))
        config = os.path.join(self.session.support, "configs", profile_id + ".json")
        self.assertTrue(os.path.exists(config), config)
        self.assertIsNone(process.poll())

    def test_the_profiles_screen_shows_the_stored_profile(self):
        # Debug mode: the tile's selection is logged with the profile's id.
        process, window, rows = self.start_and_import_office(
            {"intro_completed": True, "debug_mode": True})
        self.assertEqual(len(rows), 1)
        profile_id = rows[0][0]
        # The rail's second destination, "Profiles", once the first profile is there.
        time.sleep(1)
        self.click(window, 100, 72)
        wait_for(lambda: "watching profiles, by last update, descending" in self.session.app_log(),
                 "the profiles screen's list")
        # The list page: its tool bar, then the first tile, tapped beside its menu button.
        time.sleep(1)
        self.click(window, 200 + 12 + 48 + 150, 48 + 12 + 24)
        wait_for(lambda: f"changing active profile to: [{profile_id}]" in self.session.app_log(),
                 "the tile's selection")
        self.assertNotIn("failed to set", self.session.app_log())
        self.assertIsNone(process.poll())


class InstalledUnderSpacesTest(unittest.TestCase):
    """The program installed under a path with spaces registers itself, and the desktop's URL
    opener starts it with the link as its first argument."""

    def setUp(self):
        self.session = Session()

    def tearDown(self):
        self.session.close()

    def test_gio_open_reaches_the_running_instance(self):
        installed = os.path.join(self.session.root, "Quarn VPN", "bin")
        os.makedirs(installed)
        program = os.path.join(installed, "QuarnVPN")
        shutil.copy2(PROGRAM, program)
        shutil.copy2(os.path.join(os.path.dirname(PROGRAM), "libquarnvpn-host.so"), installed)
        process = subprocess.Popen([program], env=self.session.env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        self.session.processes.append(process)
        query = lambda: run("xdg-mime", "query", "default", "x-scheme-handler/clashmeta",
                            env=self.session.env).stdout.strip()
        wait_for(lambda: query() == "quarnvpn.desktop", "the scheme's registration")
        entry = os.path.join(self.session.data, "applications", "quarnvpn.desktop")
        validate = run("desktop-file-validate", entry)
        self.assertEqual((validate.returncode, validate.stdout), (0, ""))
        link = "clashmeta://install-config?url=http%3A%2F%2F127.0.0.1%3A8000%2Fs"
        opened = run("gio", "open", link, env=self.session.env, timeout=60)
        self.assertEqual(opened.returncode, 0, opened.stderr)
        wait_for(lambda: self.session.link_lines() == [link], "the link through gio open")
        self.assertEqual(self.session.instances(), 1)


class OpenedSocketTest(unittest.TestCase):
    """With the socket and its folders opened to everyone, the uid check alone keeps another user
    out."""

    def setUp(self):
        self.session = Session()

    def tearDown(self):
        self.session.close()

    def test_another_users_frame_is_dropped_by_the_uid_check(self):
        process = self.session.start()
        wait_for(lambda: windows(process.pid, True), "the main window")
        wait_for(lambda: os.path.exists(self.session.socket), "the socket")
        for path, mode in ((self.session.root, 0o755), (self.session.runtime, 0o777),
                           (self.session.socket, 0o777)):
            os.chmod(path, mode)
        other = subprocess.run(
            ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "socat", "-t", "5", "-",
             f"UNIX-CONNECT:{self.session.socket}"],
            input=frame(["clash://from-another-user"]), capture_output=True, timeout=30)
        self.assertNotIn(b"No such file", other.stderr)
        self.assertNotIn(b"Permission denied", other.stderr, "the socket was not reachable")
        self.assertEqual(other.stdout, b"", "another user's frame was acknowledged")
        time.sleep(0.5)
        self.assertEqual(self.session.link_lines(), [])
        self.assertIsNone(process.poll())
        # Closed again, this user's own later start is served.
        os.chmod(self.session.runtime, 0o700)
        self.assertEqual(self.session.later_start(LINK).returncode, 0)
        wait_for(lambda: self.session.link_lines() == [LINK], "this user's link")


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    for tool in ("xdotool", "xwininfo", "xprop", "wmctrl", "socat", "setpriv", "sqlite3", "curl"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is missing (scripts/install-deps.sh)")
    unittest.main(verbosity=2)
