"""tavik-sim panel on a pseudo-terminal: keys reach the board, outside changes are redrawn, and
the terminal settings come back on every way out."""
import fcntl
import functools
import json
import os
import pty
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing",
                                "python"))
from tavik_testing import wait_until  # noqa: E402

SIM = sys.argv[1] if len(sys.argv) > 1 else "tavik-sim"
BUS = "TavikTestBus-panel"
# A runtime directory of the test's own holds the bus, so nothing of it outlives the test.
RUNTIME = tempfile.mkdtemp(prefix="tavik-panel-test.")
ENV = dict(os.environ, TAVIK_SIM_BUS=BUS, XDG_RUNTIME_DIR=RUNTIME)


def sim(*args):
    return subprocess.run([SIM, *args], env=ENV, capture_output=True, text=True, timeout=60)


def boards():
    run = sim("show", "--json")
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout)["boards"]


wait_for = functools.partial(wait_until, timeout=20, interval=0.05)


class Panel:
    """The panel running on a pseudo-terminal of 30 rows and 100 columns."""

    def __init__(self):
        self.master, self.slave = pty.openpty()
        fcntl.ioctl(self.slave, termios.TIOCSWINSZ, struct.pack("HHHH", 30, 100, 0, 0))
        self.settings_before = termios.tcgetattr(self.slave)
        self.output = b""
        self.lock = threading.Lock()
        self.process = subprocess.Popen([SIM, "panel"], env=ENV, stdin=self.slave,
                                        stdout=self.slave, stderr=self.slave)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            try:
                data = os.read(self.master, 4096)
            except OSError:
                return
            if not data:
                return
            with self.lock:
                self.output += data

    def text(self):
        with self.lock:
            return self.output.decode("utf-8", "replace")

    def key(self, keys):
        os.write(self.master, keys)

    def settings(self):
        return termios.tcgetattr(self.slave)

    def wait_for_screen_left(self):
        # The process can end before the reader thread has taken its last bytes off the terminal.
        wait_for(lambda: self.text().endswith("\x1b[?1049l"), "the normal screen back")

    def wait_exit(self):
        return self.process.wait(timeout=20)

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=20)
        os.close(self.slave)
        os.close(self.master)


class PanelTest(unittest.TestCase):
    def setUp(self):
        sim("unplug", "--all")
        self.assertEqual(sim("plug", "0").stdout, "0\n")
        self.assertEqual(sim("plug", "--pid", "0x5501", "--card", "1").stdout, "1\n")
        self.panel = Panel()
        wait_for(lambda: "slot 1" in self.panel.text(), "the first frame")

    def tearDown(self):
        self.panel.close()
        sim("unplug", "--all")

    def test_keys_drive_the_selected_board(self):
        lflag = self.panel.settings()[3]
        self.assertFalse(lflag & termios.ICANON, "raw mode while the panel runs")
        self.assertFalse(lflag & termios.ECHO)

        self.panel.key(b"1")
        wait_for(lambda: boards()[0]["digital_inputs_raw"] == 0x10, "input 1 on")
        self.panel.key(b"c")
        wait_for(lambda: boards()[0]["counters"] == [1, 0], "a pulse on counter 1")
        self.panel.key(b"3")  # input 3 is raw bit 0
        wait_for(lambda: boards()[0]["digital_inputs_raw"] == 0x11, "input 3 on")
        self.panel.key(b"1")
        wait_for(lambda: boards()[0]["digital_inputs_raw"] == 0x01, "input 1 off again")
        self.panel.key(b"\t5vv")  # the next board: input 5, two pulses on counter 2
        wait_for(lambda: boards()[1]["digital_inputs_raw"] == 0x80, "input 5 on board 2")
        wait_for(lambda: boards()[1]["counters"] == [0, 2], "two pulses on board 2")
        self.assertEqual(boards()[0]["digital_inputs_raw"], 0x01)
        self.assertEqual(boards()[0]["counters"], [1, 0])
        self.panel.key(b"\x1b[A4")  # arrow up: back to the first board
        wait_for(lambda: boards()[0]["digital_inputs_raw"] == 0x41, "input 4 on board 1")

        self.panel.key(b"q")
        self.assertEqual(self.panel.wait_exit(), 0)
        self.assertEqual(self.panel.settings(), self.panel.settings_before)
        self.panel.wait_for_screen_left()

    def test_redraws_what_changes_outside(self):
        self.assertEqual(sim("set", "1", "counter", "2", "54321").returncode, 0)
        wait_for(lambda: "54321" in self.panel.text(), "the new counter value on screen")
        self.assertEqual(sim("plug", "3").stdout, "2\n")
        wait_for(lambda: "product 0x5503" in self.panel.text(), "the new board on screen")
        shown = len(self.panel.text())
        self.assertEqual(sim("unplug", "--all").returncode, 0)
        wait_for(lambda: "no boards plugged" in self.panel.text()[shown:], "the empty bus")
        self.panel.key(b"\x03")  # Ctrl-C leaves as q does
        self.assertEqual(self.panel.wait_exit(), 0)
        self.assertEqual(self.panel.settings(), self.panel.settings_before)

    def test_terminal_is_restored_when_killed(self):
        for signal_number in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=signal_number):
                if self.panel.process.poll() is not None:
                    self.panel.close()
                    self.panel = Panel()
                    wait_for(lambda: "slot 1" in self.panel.text(), "the first frame")
                self.assertNotEqual(self.panel.settings(), self.panel.settings_before)
                self.panel.process.send_signal(signal_number)
                self.assertEqual(self.panel.wait_exit(), -signal_number)
                self.assertEqual(self.panel.settings(), self.panel.settings_before)
                self.panel.wait_for_screen_left()


class NoTerminalTest(unittest.TestCase):
    def test_refuses_without_a_terminal(self):
        run = subprocess.run([SIM, "panel"], env=ENV, stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 1)
        self.assertIn("terminal", run.stderr)
        self.assertEqual(run.stdout, "")


if __name__ == "__main__":
    try:
        unittest.main(argv=[sys.argv[0]])
    finally:
        shutil.rmtree(RUNTIME, ignore_errors=True)
