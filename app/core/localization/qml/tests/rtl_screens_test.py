#!/usr/bin/env python3
"""The QuarnVPN program under a right-to-left locale, on a real X server (run through
xvfb-session): the intro page and the shell's rail are laid out from the right.

usage: xvfb-session -- rtl_screens_test.py QUARNVPN LOCALE

Screenshots are taken with scrot; with RTL_SCREENS_KEEP=DIR they are kept in DIR.
"""

import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "..", "..", "host", "tests"))
import host_program_test as host  # noqa: E402

LOCALE = None
# A first start guesses the region (and, with no locale chosen, the locale) from its time zone;
# Iran gives Persian, and no region gives Arabic, so under "ar" the stored choice must stay.
TIME_ZONES = {"fa": "Asia/Tehran", "ar": "UTC"}


def read_png(path):
    """Width, height and rows of RGB triples of an 8-bit RGB or RGBA PNG."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise AssertionError(f"{path} is no PNG")
    pos, idat = 8, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        chunk = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", chunk[:10])
            if depth != 8 or colour not in (2, 6) or chunk[12] != 0:
                raise AssertionError(f"{path}: unsupported PNG form")
        elif kind == b"IDAT":
            idat += chunk
    channels = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous, i = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[i], bytearray(raw[i + 1:i + 1 + stride])
        i += 1 + stride
        for x in range(stride):
            a = line[x - channels] if x >= channels else 0
            b = previous[x]
            c = previous[x - channels] if x >= channels else 0
            if kind == 1:
                line[x] = (line[x] + a) & 0xFF
            elif kind == 2:
                line[x] = (line[x] + b) & 0xFF
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        rows.append([tuple(line[x:x + 3]) for x in range(0, stride, channels)])
        previous = line
    return width, height, rows


class Shot:
    """The client area of the main window, from a screenshot of the screen."""

    def __init__(self, path, window):
        _, _, rows = read_png(path)
        g = host.geometry(window)
        x0, y0 = g["Absolute upper-left X"], g["Absolute upper-left Y"]
        self.width, self.height = g["Width"], g["Height"]
        self.rows = [row[x0:x0 + self.width] for row in rows[y0:y0 + self.height]]

    def pixel(self, x, y):
        return self.rows[y][x]

    def ink_pixels(self, x_from, x_to):
        """Pixels of text ink in the columns [x_from, x_to): clearly darker than the page and
        the intro's backdrop (both above 700), so the thin, smoothed strokes of Arabic and
        Persian glyphs count as well as the cores of Latin ones."""
        return sum(1 for row in self.rows for p in row[x_from:x_to] if sum(p) < 600)


class RightToLeftScreens(unittest.TestCase):
    def setUp(self):
        self.session = host.Session()
        self.session.env["TZ"] = TIME_ZONES[LOCALE]
        self.shots = tempfile.mkdtemp(prefix="quarnvpn-rtl-")

    def tearDown(self):
        self.session.close()
        keep = os.environ.get("RTL_SCREENS_KEEP")
        if keep:
            os.makedirs(keep, exist_ok=True)
            for name in os.listdir(self.shots):
                shutil.copy(os.path.join(self.shots, name), keep)
        shutil.rmtree(self.shots, ignore_errors=True)

    def start(self, intro_completed, ready_line):
        self.session.preferences({"locale": LOCALE, "intro_completed": intro_completed,
                                  "preferences_version": 1})
        process = self.session.start()
        window = host.wait_for(lambda: host.windows(process.pid, True), "the main window")[0]
        host.wait_for(lambda: ready_line in self.session.app_log(), "the screen")
        host.wait_for(lambda: "bootstrap took" in self.session.app_log(), "the end of start-up")
        return window

    def stored_preferences(self):
        try:
            with open(os.path.join(self.session.support, "preferences.json")) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def grab(self, window, name):
        path = os.path.join(self.shots, f"{LOCALE}_{name}.png")
        # The scene has drawn its last change once two grabs in a row agree.
        previous = None
        for _ in range(100):
            subprocess.run(["scrot", "-o", path], check=True, capture_output=True)
            with open(path, "rb") as f:
                current = f.read()
            if current == previous:
                break
            previous = current
            host.time.sleep(0.3)
        return Shot(path, window)

    def test_intro_is_laid_out_from_the_right(self):
        window = self.start(False, "showing app window on start")
        # The first start's region choice has been stored (and its locale with it).
        host.wait_for(lambda: '"region"' in self.stored_preferences(), "the region choice")
        self.assertEqual(json.loads(self.stored_preferences())["locale"], LOCALE)
        shot = self.grab(window, "intro")
        strip = shot.width // 5
        # The language and region rows (their titles and values) sit at the right edge; nothing
        # is written along the left one.
        right = shot.ink_pixels(shot.width - strip, shot.width)
        left = shot.ink_pixels(0, strip)
        self.assertGreater(right, 100)
        self.assertLess(left, right // 10)

    def test_rail_is_on_the_right(self):
        window = self.start(True, "showing app window on start")
        shot = self.grab(window, "rail")
        # The rail's current destination is a strip of its own colour at the top of the rail; the
        # page's own colour is read at the top of its middle, above the page's bar and cards.
        background = shot.pixel(shot.width // 2, 4)
        self.assertNotEqual(shot.pixel(shot.width - 40, 24), background)
        self.assertEqual(shot.pixel(40, 24), background)


if __name__ == "__main__":
    host.PROGRAM = sys.argv[1]
    LOCALE = sys.argv[2]
    for tool in ("scrot", "xdotool", "xwininfo"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing (scripts/install-deps.sh)")
    unittest.main(argv=sys.argv[:1])
