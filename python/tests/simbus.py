"""Test helper: virtual boards through the tavik-sim tool, a test case that plugs them, and a
check for left-over servers.

Configured by the environment the test runner sets:
  TAVIK_SIM      path of tavik-sim
  TAVIK_BIN      directory of the I/O servers TavikE0..3 that the library starts
  TAVIK_SIM_BUS  the test's own virtual bus
  TAVIK_TEST_INSTALLED  1: test the installed package (found on sys.path), not the source tree
"""

import json
import os
import subprocess
import sys
import textwrap
import time
import unittest

# The package under test: the source tree's, or with TAVIK_TEST_INSTALLED=1 the installed one.
SOURCE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
INSTALLED = os.environ.get("TAVIK_TEST_INSTALLED") == "1"
if not INSTALLED:
    sys.path.insert(0, SOURCE_ROOT)
import tavik  # noqa: E402

# The directory that holds the package under test, for tests that run code in a fresh
# interpreter.
PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(tavik.__file__)))
if INSTALLED and os.path.realpath(PACKAGE_ROOT) == os.path.realpath(SOURCE_ROOT):
    raise RuntimeError(f"TAVIK_TEST_INSTALLED=1, but tavik comes from the source tree {SOURCE_ROOT}")

# The board under test. Not card 0, which other programs on a developer's machine use most.
CARD = 3


def _required(name):
    value = os.environ.get(name)
    if not value:
        raise RuntimeError(f"the environment variable {name} must be set by the test runner")
    return value


class SimBus:
    def __init__(self):
        self.sim = _required("TAVIK_SIM")
        self.bus = _required("TAVIK_SIM_BUS")

    def run(self, *args):
        result = subprocess.run([self.sim, *map(str, args)], capture_output=True, text=True,
                                timeout=30)
        if result.returncode != 0:
            raise RuntimeError(f"tavik-sim {' '.join(map(str, args))} failed with status "
                               f"{result.returncode}: {result.stderr}{result.stdout}")
        return result.stdout

    def plug(self, card):
        return int(self.run("plug", card).strip())

    def unplug(self, slot):
        self.run("unplug", slot)

    def unplug_all(self):
        self.run("unplug", "--all")

    def board(self, slot):
        shown = json.loads(self.run("show", "--json"))
        for board in shown["boards"]:
            if board["slot"] == slot:
                return board
        raise KeyError(slot)

    def set_inputs(self, slot, raw):
        self.run("set", slot, "inputs", raw)

    def set_analog(self, slot, channel, level):
        self.run("set", slot, "analog", channel, level)

    def set_counter(self, slot, counter, value):
        self.run("set", slot, "counter", counter, value)


def _emulators():
    """Interpreters that binfmt_misc starts with the program's path in argv ("P" flag)."""
    found = set()
    try:
        rules = os.listdir("/proc/sys/fs/binfmt_misc")
    except OSError:
        return found
    for rule in rules:
        try:
            with open(f"/proc/sys/fs/binfmt_misc/{rule}") as text:
                lines = text.read().splitlines()
        except OSError:
            continue
        fields = dict(line.split(" ", 1) for line in lines if " " in line)
        if "P" in fields.get("flags:", "") and fields.get("interpreter"):
            found.add(fields["interpreter"])
    return found


def program_of(pid, emulators=None):
    """The program process `pid` runs: /proc/PID/exe, or, for a program of another architecture
    that binfmt_misc hands to an emulator (qemu-user in the ARM suites), the program's path that
    the emulator got before the program's own argv."""
    exe = os.readlink(f"/proc/{pid}/exe")
    with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
        args = cmdline.read().split(b"\0")
    if len(args) > 1 and args[0].decode(errors="replace") in (
            _emulators() if emulators is None else emulators):
        return os.path.realpath(args[1].decode(errors="replace"))
    return exe


def server_pids():
    """Process ids of the I/O servers of this build (TavikE0..3 in TAVIK_BIN) that still run."""
    directory = os.path.realpath(_required("TAVIK_BIN"))
    servers = {os.path.join(directory, f"TavikE{card}") for card in range(4)}
    # Under wine a Windows program's first argument is its Windows path (drive Z: is /).
    servers |= {"Z:" + path.replace("/", "\\") + ".exe" for path in servers}
    emulators = _emulators()
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            exe = program_of(entry, emulators)
            if exe not in servers:
                with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                    exe = cmdline.read().split(b"\0")[0].decode(errors="replace")
            with open(f"/proc/{entry}/stat", "rb") as stat:
                state = stat.read().rsplit(b")", 1)[1].split()[0]
        except OSError:
            continue  # ended meanwhile, or not ours to look at
        if exe in servers and state != b"Z":
            pids.append(int(entry))
    return pids


def wait_no_servers(timeout=5.0):
    """Waits until no server of this build runs; returns the ones still running after timeout.

    A server told to quit ends after its acknowledgement, so it may outlive the call briefly.
    """
    deadline = time.monotonic() + timeout
    while True:
        pids = server_pids()
        if not pids or time.monotonic() >= deadline:
            return pids
        time.sleep(0.02)


class BoardsTestCase(unittest.TestCase):
    """Plugs a virtual board at each of `cards` for the whole class (`slots` in that order, `slot`
    the first), and after every test requires that no I/O server of this build still runs."""

    cards = (CARD,)

    @classmethod
    def setUpClass(cls):
        cls.sim = SimBus()
        cls.sim.unplug_all()
        cls.slots = [cls.sim.plug(card) for card in cls.cards]
        cls.slot = cls.slots[0]

    @classmethod
    def tearDownClass(cls):
        cls.sim.unplug_all()

    def clear_inputs(self):
        """Every plugged board's digital inputs, analog inputs and counters back to 0."""
        for slot in self.slots:
            self.sim.set_inputs(slot, 0)
            for n in (1, 2):
                self.sim.set_analog(slot, n, 0)
                self.sim.set_counter(slot, n, 0)

    def tearDown(self):
        self.assertEqual(wait_no_servers(), [], "an I/O server was left running")


def run_python(code, env_changes=None, cwd=None):
    """Runs `code` in a fresh interpreter (the library loads once per process). A variable set
    to None in `env_changes` is removed from the environment."""
    env = dict(os.environ)
    for name, value in (env_changes or {}).items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, env=env, cwd=cwd, timeout=120)
