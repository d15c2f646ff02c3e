"""The servers' diagnostics (TAVIK_DIAGNOSTICS=1) as a user sees them on standard error: silent by
default; board attached, failed and timed-out transfers once per run of failures, recovery,
board detached and no board, each named by the board's path."""

import os
import re
import subprocess
import sys
import textwrap
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "python", "tests"))
import simbus  # noqa: E402
from simbus import CARD, PACKAGE_ROOT  # noqa: E402

BIN = os.environ["TAVIK_BIN"]
PREFIX = f"TavikE{CARD}: "


class Application:
    """An application of the library in a child interpreter, doing one step per request, so that
    the test can change the board between steps while one server serves them all. Its standard
    error is where the server's diagnostics go."""

    CODE = textwrap.dedent(f"""
        import sys; sys.path.insert(0, {PACKAGE_ROOT!r})
        from tavik import raw
        steps = {{"read": lambda: raw.ReadAnalogChannel(1), "write": lambda: raw.WriteAllDigital(5)}}
        print(raw.OpenDevice({CARD}), flush=True)
        for line in sys.stdin:
            steps[line.strip()]()
            print("done", flush=True)
        raw.CloseDevice()
    """)

    def __init__(self, diagnostics="1"):
        env = dict(os.environ, TAVIKD_LIBRARY=os.path.join(BIN, "libTavikD.so"))
        env.pop("TAVIK_DIAGNOSTICS", None)
        if diagnostics is not None:
            env["TAVIK_DIAGNOSTICS"] = diagnostics
        self.child = subprocess.Popen([sys.executable, "-c", self.CODE], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                      env=env)
        self.opened = int(self.child.stdout.readline())

    def do(self, step, times=1):
        for _ in range(times):
            self.child.stdin.write(step + "\n")
            self.child.stdin.flush()
            if self.child.stdout.readline() != "done\n":
                raise AssertionError(f"the application did not do {step}")

    def close(self):
        """Closes the card, ends the application; returns its standard error."""
        try:
            _, stderr = self.child.communicate(timeout=60)
        finally:
            if self.child.poll() is None:
                self.child.kill()
                self.child.communicate()
        if self.child.returncode != 0:
            raise AssertionError(stderr)
        return stderr


def lines(stderr):
    """The diagnostics lines of the server, without its prefix."""
    return [line[len(PREFIX):] for line in stderr.splitlines() if line.startswith(PREFIX)]


class DiagnosticsTest(simbus.BoardsTestCase):
    def setUp(self):
        for fault in ("read-fail", "write-fail", "read-timeout"):
            self.sim.run("fault", self.slot, fault, "off")
        self.path = None

    def attached(self, diagnostics):
        """The board's path from the 'board attached' line, which comes first after the start."""
        self.assertEqual(diagnostics[0], f"starting for card {CARD}")
        m = re.fullmatch(rf"board attached: (\S+) \(vendor 0x[0-9A-F]{{4}}, product 0x550{CARD}\)",
                         diagnostics[1])
        self.assertIsNotNone(m, diagnostics)
        return m.group(1)

    def test_silent_unless_switched_on(self):
        for value in (None, "0", "yes"):
            with self.subTest(TAVIK_DIAGNOSTICS=value):
                app = Application(diagnostics=value)
                self.assertEqual(app.opened, CARD)
                self.sim.run("fault", self.slot, "read-fail", "on")
                app.do("read")
                self.sim.run("fault", self.slot, "read-fail", "off")
                self.assertEqual(app.close(), "")

    def test_a_run_of_failures_is_told_once_per_kind(self):
        cases = [
            ("read-fail", "read", "input report read", "failed"),
            ("read-timeout", "read", "input report read", "timed out"),
            ("write-fail", "write", "output report write", "failed"),
        ]
        for fault, step, what, result in cases:
            with self.subTest(fault=fault):
                app = Application()
                self.assertEqual(app.opened, CARD)
                self.sim.run("fault", self.slot, fault, "on")
                app.do(step, times=3)
                self.sim.run("fault", self.slot, fault, "off")
                diagnostics = lines(app.close())
                path = self.attached(diagnostics)
                self.assertEqual(diagnostics[2:],
                                 [f"{what} on {path} {result} (1 in a row)", "ends"])

    def test_recovery_detach_and_no_board(self):
        app = Application()
        try:
            self.assertEqual(app.opened, CARD)
            self.sim.run("fault", self.slot, "read-fail", "on")
            app.do("read", times=3)
            self.sim.run("fault", self.slot, "read-fail", "off")
            app.do("read")
            self.sim.unplug(self.slot)
            time.sleep(0.5)  # the server's device watch notices the change
            app.do("read")
            stderr = app.close()
        finally:
            self.sim.unplug_all()
            type(self).slots = [self.sim.plug(card) for card in self.cards]
            type(self).slot = self.slots[0]
        diagnostics = lines(stderr)
        path = self.attached(diagnostics)
        vendor = re.search(r"vendor (0x[0-9A-F]{4})", diagnostics[1]).group(1)
        self.assertEqual(diagnostics[2:], [
            f"input report read on {path} failed (1 in a row)",
            f"input report read on {path} works again after 3 failed",
            f"board detached: {path}",
            f"no board attached (vendor {vendor}, product 0x550{CARD})",
            "ends",
        ])


if __name__ == "__main__":
    unittest.main(verbosity=2)
