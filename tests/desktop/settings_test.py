#!/usr/bin/python3
"""kelvane-settings driven the way a screen reader drives it: through AT-SPI, by the names of
its rows, in a headless X session with buses of its own.

    settings_test.py --bin BUILD/bin --out BUILD/screenshots

One window is used as a person would use it, case after case, on one device root; at the
end the domain file it wrote is compared with the one kelvane-prefs writes after the same
actions. Screenshots (360x720 light and dark, 1024x768) go to --out."""

import argparse
import os
import plistlib
import re
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from session import Session  # noqa: E402

ARGS = None
APP_ID = "com.zorvix.KelvaneSettings"
DOMAIN = "var/mobile/Library/Preferences/com.zorvix.kelvane.plist"

# What the window does in the cases below, as kelvane-prefs commands: the same actions on the
# same pages, so that both hosts must leave the same domain file.
PREFS_SCRIPT = """
toggle 1 0
tap 1 1
tap 0 2
back
tap 3 0
tap 0 0
tap 0 0
turn 0 7
turn 1 5
done
tap 0 1
turn 0 22
done
tap 0 2
tap 0 0
tap 0 6
back
button
delete 0 0
button
back
"""


def wait_for(what, check, timeout=20.0):
    """Polls `check` until it answers something true; fails naming `what` after `timeout`."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            last = check()
        except Exception as e:  # objects go stale while the page is drawn again
            last = e
        if last and not isinstance(last, Exception):
            return last
        time.sleep(0.05)
    raise AssertionError("timed out waiting for %s (last: %r)" % (what, last))


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", path + " is not a PNG"
    return struct.unpack(">II", head[16:24])


class Window:
    """The app's window seen through AT-SPI."""

    def __init__(self, session, root, extra_env=None):
        import gi
        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi
        self.Atspi = Atspi
        self.session = session
        env = {"KELVANE_SETTINGS_TEST": "1", "KELVANE_STAGE": ARGS.stage}
        env.update(extra_env or {})
        os.makedirs(ARGS.out, exist_ok=True)
        self.log = open(os.path.join(ARGS.out, "settings.log"), "a")
        self.proc = session.start([os.path.join(ARGS.bin, "kelvane-settings"), "--root", root],
                                  env, log=self.log)
        self.app = wait_for("the app on the accessibility bus", self._find_app, 60)
        self.frame = wait_for("its window", lambda: self._child(self.app, "frame"))

    def _find_app(self):
        desktop = self.Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            a = desktop.get_child_at_index(i)
            if a and a.get_name() == "kelvane-settings" and a.get_child_count() > 0:
                return a
        return None

    def _child(self, acc, role):
        for i in range(acc.get_child_count()):
            c = acc.get_child_at_index(i)
            if c.get_role_name() == role:
                return c
        return None

    def all(self, role=None, name=None):
        """Every object under the window with this role and name (None: any)."""
        out, todo = [], [self.frame]
        while todo:
            acc = todo.pop()
            try:
                r, n = acc.get_role_name(), acc.get_name()
                if (role is None or r == role) and (name is None or n == name):
                    out.append(acc)
                if r == "label":
                    continue  # labels hold nothing
                todo.extend(acc.get_child_at_index(i) for i in
                            reversed(range(acc.get_child_count())))
            except Exception:
                continue
        return out

    def find(self, role, name):
        return wait_for("%s %r" % (role, name), lambda: (self.all(role, name) or [None])[0])

    def act(self, role, name, action):
        """Does the object's action; a page being drawn again has stale objects, so the object
        is looked up again until one has the action."""
        def attempt():
            for acc in self.all(role, name):
                iface = acc.get_action_iface()
                names = [iface.get_action_name(i) for i in range(iface.get_n_actions())] \
                    if iface else []
                if action in names and iface.do_action(names.index(action)):
                    return True
            return False
        wait_for("%s %r with the action %s" % (role, name, action), attempt)

    def click(self, name):
        self.act("push button", name, "click")

    def choose(self, name):
        """Chooses a row: its own `row.activate` action (list rows have no other one)."""
        self.act("list item", name, "row.activate")

    def title(self):
        labels = self.all("label")
        # The header bar's title is the first label of the window.
        return labels[0].get_name() if labels else ""

    def wait_title(self, title):
        wait_for("the page %r" % title, lambda: self.title() == title)

    def checked(self, name):
        acc = self.find("check box", name)
        return acc.get_state_set().contains(self.Atspi.StateType.CHECKED)

    def chosen(self, name):
        return self.find("list item", name).get_description() == "chosen"

    def set_value(self, name, value):
        wait_for("the chooser %r set to %s" % (name, value), lambda: any(
            a.get_value_iface() and a.get_value_iface().set_current_value(float(value))
            for a in self.all("spin button", name)))

    def unnamed_rows(self):
        return [r for r in self.all("list item") if not r.get_name()]

    def screenshot(self, path):
        # GApplication offers its actions on the session bus.
        from gi.repository import Gio, GLib
        bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        bus.call_sync(APP_ID, "/" + APP_ID.replace(".", "/"), "org.gtk.Actions", "Activate",
                      GLib.Variant("(sava{sv})", ("screenshot", [GLib.Variant("s", path)], {})),
                      None, Gio.DBusCallFlags.NONE, 10000, None)
        wait_for("the screenshot " + path, lambda: os.path.exists(path))

    def extents(self, acc):
        e = acc.get_extents(self.Atspi.CoordType.WINDOW)
        return e.x, e.y, e.width, e.height

    def close(self):
        self.session.stop(self.proc)
        self.log.close()


class SettingsWindow(unittest.TestCase):
    """One window, used case after case as a person would (the order of the names matters)."""

    @classmethod
    def setUpClass(cls):
        cls.session = Session(1100, 820)
        try:
            cls.start()
        except BaseException:
            cls.session.close()
            raise

    @classmethod
    def start(cls):
        cls.root = os.path.join(cls.session.dir, "root")
        os.makedirs(ARGS.out, exist_ok=True)
        for old in ("settings.log", "live.out", "kelvaned.log"):
            if os.path.exists(os.path.join(ARGS.out, old)):
                os.remove(os.path.join(ARGS.out, old))
        cls.live_out = open(os.path.join(ARGS.out, "live.out"), "w+")
        # A running host of the hook library on the same root: it reloads on every change.
        cls.live = subprocess.Popen(
            [os.path.join(ARGS.bin, "kelvane-sim"), "--live", "--root", cls.root],
            stdin=subprocess.PIPE, stdout=cls.live_out, stderr=subprocess.STDOUT,
            env=dict(cls.session.env, KELVANE_STAGE=ARGS.stage), text=True)
        cls.session.procs.append(cls.live)
        cls.live.stdin.write("zone UTC\nboot\n")
        cls.live.stdin.flush()
        wait_for("the live host's boot", lambda: "event boot" in cls.live_text())
        # systemctl as the app runs it: it notes what it was asked and starts kelvaned, in a
        # dry run whose system bus is the private session bus, so it finds no phone services.
        fake = os.path.join(cls.session.dir, "fakebin")
        os.makedirs(fake)
        with open(os.path.join(fake, "systemctl"), "w") as f:
            f.write('#!/bin/sh\necho "$@" >"%s/systemctl.calls"\n' % cls.session.dir)
        os.chmod(os.path.join(fake, "systemctl"), 0o755)
        cls.session.env["PATH"] = fake + ":" + cls.session.env["PATH"]
        cls.window = Window(cls.session, cls.root)
        cls.window.wait_title("Kelvane+LTE")

    @classmethod
    def tearDownClass(cls):
        cls.live.stdin.close()
        cls.session.close()

    @classmethod
    def live_text(cls):
        cls.live_out.flush()
        with open(cls.live_out.name) as f:
            return f.read()

    def setUp(self):
        # Each case starts on the first page, whatever the one before left open (once the
        # window is closed for the screenshots, the cases open windows of their own).
        for _ in range(4 if self.window.proc.poll() is None else 0):
            if self.window.title() == "Kelvane+LTE":
                break
            if self.window.all("push button", "Done"):
                self.window.click("Done")
            self.window.click("Back")
            time.sleep(0.1)

    def stored(self):
        path = os.path.join(self.root, DOMAIN)
        if not os.path.exists(path):
            return {}
        with open(path, "rb") as f:
            return plistlib.load(f)

    def assertFits(self):
        """Nothing reaches past the right edge of the 360-pixel window, so nothing scrolls
        sideways."""
        w = self.window
        for acc in w.all("list") + w.all("spin button") + w.all("push button"):
            x, _, width, _ = w.extents(acc)
            self.assertLessEqual(x + width, 360, "%s %r is past the window's edge"
                                 % (acc.get_role_name(), acc.get_name()))

    def assertRowsNamed(self):
        self.assertEqual(self.window.unnamed_rows(), [], "rows without an accessible name")

    def test_1_first_page_fits_a_phone(self):
        w = self.window
        self.assertRowsNamed()
        x, y, width, height = wait_for(
            "the window at 360x720", lambda: (lambda e: e if e[2:] == (360, 720) else None)(
                w.extents(w.frame)))
        self.assertFits()
        # The row with no counterpart on a Linux phone is shown, but cannot be used.
        apps = w.find("list item", "Applications")
        self.assertFalse(apps.get_state_set().contains(w.Atspi.StateType.SENSITIVE))
        self.assertIn("No effect on a Linux phone", apps.get_description())

    def test_2_switch_when_locked_is_stored_and_announced(self):
        w = self.window
        self.assertFalse(w.checked("Switch When Locked"))
        w.act("check box", "Switch When Locked", "toggle")
        wait_for("lockEnabled stored", lambda: self.stored().get("lockEnabled") is True)
        wait_for("the switch drawn on", lambda: w.checked("Switch When Locked"))
        wait_for("the live host's reload",
                 lambda: re.search(r"settings lockEnabled \S+ -> true", self.live_text()))

    def test_3_a_delay_is_chosen(self):
        w = self.window
        w.click("Delay")
        w.wait_title("Delay")
        self.assertRowsNamed()
        self.assertTrue(w.chosen("5 seconds"))
        w.choose("10 seconds")
        wait_for("delayTime stored", lambda: self.stored().get("delayTime") == 10)
        wait_for("the check mark moved", lambda: w.chosen("10 seconds") and
                 not w.chosen("5 seconds"))
        w.click("Back")
        w.wait_title("Kelvane+LTE")
        w.find("label", "10 seconds")

    def test_4_a_schedule_is_added_timed_given_days_and_deleted(self):
        w = self.window
        w.click("Schedules")
        w.wait_title("Vorrin")
        w.choose("Add New Schedule")
        wait_for("the new schedule stored",
                 lambda: self.stored().get("programs") == [{"onTime": "00:00",
                                                            "offTime": "00:00"}])
        w.choose("Turn On Time")
        w.set_value("Hour", 7)
        wait_for("the hour shown", lambda: w.all("label", "07:00"))
        w.set_value("Minute", 5)
        wait_for("the minute shown", lambda: w.all("label", "07:05"))
        self.assertFits()
        w.click("Done")
        wait_for("the chooser closed", lambda: not w.all("spin button"))
        w.choose("Turn Off Time")
        w.set_value("Hour", 22)
        wait_for("the off time shown", lambda: w.all("label", "22:00"))
        w.click("Done")
        wait_for("the chooser closed", lambda: not w.all("spin button"))
        w.click("Days")
        w.wait_title("Day Selection")
        self.assertRowsNamed()
        w.choose("Sunday")
        wait_for("Sunday chosen", lambda: w.chosen("Sunday"))
        w.choose("Saturday")
        wait_for("Saturday chosen", lambda: w.chosen("Saturday"))
        w.click("Back")
        w.wait_title("Vorrin")
        w.find("label", "Weekends")
        self.assertEqual(self.stored()["programs"],
                         [{"onTime": "07:05", "offTime": "22:00", "days": ["Su", "Sa"]}])
        self.assertRowsNamed()

        w.click("Edit")
        w.click("Delete Turn On Time")
        wait_for("the schedule deleted", lambda: self.stored().get("programs") == [])
        w.click("Cancel")
        w.click("Back")
        w.wait_title("Kelvane+LTE")

    def test_5_the_domain_file_is_what_kelvane_prefs_writes(self):
        other = os.path.join(self.session.dir, "prefs-root")
        run = subprocess.run([os.path.join(ARGS.bin, "kelvane-prefs"), "--root", other,
                              "--script", "-"], input=PREFS_SCRIPT, text=True,
                             capture_output=True, env=dict(self.session.env,
                                                           KELVANE_STAGE=ARGS.stage))
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(os.path.join(other, DOMAIN), "rb") as f:
            theirs = f.read()
        with open(os.path.join(self.root, DOMAIN), "rb") as f:
            ours = f.read()
        self.assertEqual(plistlib.loads(ours), plistlib.loads(theirs))
        self.assertEqual(ours, theirs)

    def test_6_a_change_from_another_process_is_shown(self):
        w = self.window
        self.assertFalse(w.checked("Keep Data On"))
        run = subprocess.run([os.path.join(ARGS.bin, "kelvane-prefs"), "--root", self.root,
                              "--script", "-"], input="toggle 1 2\ntap 1 1\ntap 0 4\n",
                             text=True, capture_output=True,
                             env=dict(self.session.env, KELVANE_STAGE=ARGS.stage))
        self.assertEqual(run.returncode, 0, run.stderr)
        wait_for("Keep Data On drawn on", lambda: w.checked("Keep Data On"))
        wait_for("the new delay shown", lambda: w.all("label", "30 seconds"))

    def test_7_keyboard_keeps_its_place(self):
        w, A = self.window, self.window.Atspi
        sw = w.find("check box", "Enabled")
        self.assertTrue(w.checked("Enabled"))
        e = sw.get_extents(A.CoordType.SCREEN)
        self.assertLess(e.y + e.height, 720, "the first switch is not in view")
        A.generate_mouse_event(e.x + e.width // 2, e.y + e.height // 2, "b1c")
        wait_for("Enabled stored off", lambda: self.stored().get("Enabled") is False)
        wait_for("the switch drawn off", lambda: not w.checked("Enabled"))
        # The page was drawn again after the change; the focus stayed on the same switch, so
        # the keyboard goes on from there.
        A.generate_keyboard_event(65, None, A.KeySynthType.PRESSRELEASE)  # space
        wait_for("Enabled stored on", lambda: self.stored().get("Enabled") is True)
        wait_for("the switch drawn on", lambda: w.checked("Enabled"))

    def start_kelvaned(self):
        log = open(os.path.join(ARGS.out, "kelvaned.log"), "a")
        return self.session.start(
            [os.path.join(ARGS.bin, "kelvaned"), "--dry-run", "--root", self.root, "--stage",
             ARGS.stage], {"DBUS_SYSTEM_BUS_ADDRESS": self.session.env["DBUS_SESSION_BUS_ADDRESS"]},
            log=log)

    def kelvaned_log(self):
        with open(os.path.join(ARGS.out, "kelvaned.log")) as f:
            return f.read()

    def test_8_status_follows_kelvaned_and_offers_to_start_it(self):
        w = self.window
        w.find("list item", "kelvaned is not running")
        calls = os.path.join(self.session.dir, "systemctl.calls")
        w.click("Turn On kelvaned")
        wait_for("systemctl called", lambda: os.path.exists(calls))
        with open(calls) as f:
            self.assertEqual(f.read().split(), ["--user", "enable", "--now", "kelvaned.service"])

        daemon = self.start_kelvaned()
        try:
            wait_for("the status of the running kelvaned",
                     lambda: w.all("list item", "data on"), 40)
            self.assertFalse(w.all("push button", "Turn On kelvaned"))
            # Another process adds a schedule: kelvaned reloads, plans its first switch and
            # signals it; the row shows it.
            run = subprocess.run([os.path.join(ARGS.bin, "kelvane-prefs"), "--root", self.root,
                                  "--script", "-"],
                                 input="tap 3 0\ntap 0 0\ntap 0 2\ntap 1 0\nback\n", text=True,
                                 capture_output=True,
                                 env=dict(self.session.env, KELVANE_STAGE=ARGS.stage))
            self.assertEqual(run.returncode, 0, run.stderr)
            wait_for("kelvaned's reload", lambda: "programs=1" in self.kelvaned_log())
            wait_for("the planned switch shown", lambda: [
                l for l in w.all("label") if l.get_name().startswith("Next: data ")])
        finally:
            self.session.stop(daemon)
        wait_for("kelvaned gone", lambda: w.all("list item", "kelvaned is not running"))

    def test_9_screenshots(self):
        """The pictures the README shows, of the pages as the cases left them: light and dark
        on a phone, and a large window. One window at a time: they share the app's name."""
        self.window.close()
        daemon = self.start_kelvaned()
        shots = [("settings-phone-light.png", {}, (360, 720)),
                 ("settings-phone-dark.png", {"ADW_DEBUG_COLOR_SCHEME": "prefer-dark"},
                  (360, 720)),
                 ("settings-large.png", {"KELVANE_SETTINGS_SIZE": "1024x768"}, (1024, 768))]
        brightness = {}
        for name, env, size in shots:
            w = Window(self.session, self.root, env)
            w.wait_title("Kelvane+LTE")
            wait_for("the status", lambda: w.all("list item", "data on"), 40)
            wait_for("the window at %dx%d" % size, lambda: w.extents(w.frame)[2:] == size)
            path = os.path.join(ARGS.out, name)
            if os.path.exists(path):
                os.remove(path)
            w.screenshot(path)
            w.close()
            self.assertEqual(png_size(path), size, name)
            brightness[name] = mean_brightness(path)
        self.session.stop(daemon)
        self.assertLess(brightness["settings-phone-dark.png"],
                        brightness["settings-phone-light.png"] / 2)

    def test_9z_a_root_without_the_bundle_says_why(self):
        empty = os.path.join(self.session.dir, "empty-root")
        w = Window(self.session, empty, {"KELVANE_STAGE": os.path.join(self.session.dir, "none")})
        try:
            w.find("label", "The settings cannot be opened")
            self.assertTrue([l for l in w.all("label") if "not installed" in l.get_name()])
        finally:
            w.close()


def mean_brightness(path):
    import gi
    gi.require_version("GdkPixbuf", "2.0")
    from gi.repository import GdkPixbuf
    pb = GdkPixbuf.Pixbuf.new_from_file(path)
    data = pb.get_pixels()
    step = pb.get_n_channels()
    return sum(data[i] for i in range(0, len(data), step * 7)) / (len(data) / (step * 7))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--stage", required=True)
    parser.add_argument("--out", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
