"""The tavik command end to end against virtual boards.

Every check looks at the board itself (tavik-sim show --json) or parses tavik's own output, and
after every test no I/O server of this build may still run.
"""

import csv
import datetime
import fcntl
import io
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python",
                                "tests"))
import simbus  # noqa: E402
from simbus import CARD  # noqa: E402

TAVIK = os.path.join(os.environ.get("TAVIK_BIN", ""), "tavik")


def tavik(*args, check=True, card=CARD):
    """Runs tavik on `card` unless the arguments name a card themselves."""
    if card is not None and "-c" not in args and "--card" not in args:
        args = ("-c", card) + args
    result = subprocess.run([TAVIK, *map(str, args)], capture_output=True, text=True, timeout=60)
    if check and result.returncode != 0:
        raise AssertionError(f"tavik {' '.join(map(str, args))} ended with {result.returncode}: "
                             f"{result.stderr}")
    return result


class TavikTest(simbus.BoardsTestCase):
    cards = (CARD, 2)

    def setUp(self):
        self.clear_inputs()

    def board(self, slot=None):
        return self.sim.board(self.slot if slot is None else slot)

    def test_output_commands_reach_the_board(self):
        # (commands of one run, digital outputs, analog outputs) seen on the board afterwards.
        cases = [
            (["write-digital", "0x81"], 0x81, [0, 0]),
            (["write-digital", "0b101"], 5, [0, 0]),
            (["write-digital", "200"], 200, [0, 0]),
            (["set-all-digital"], 255, [0, 0]),
            (["set-all-digital", "clear-all-digital"], 0, [0, 0]),
            (["set-digital", "1"], 0x01, [0, 0]),
            (["set-digital", "8"], 0x80, [0, 0]),
            (["write-digital", "0x0f", "clear-digital", "1"], 0x0E, [0, 0]),
            (["set-all-digital", "clear-digital", "8"], 0x7F, [0, 0]),
            (["output-analog", "2", "200"], 0, [0, 200]),
            (["output-all-analog", "10", "0x14"], 0, [10, 20]),
            (["set-analog", "1"], 0, [255, 0]),
            (["set-all-analog", "clear-analog", "2"], 0, [255, 0]),
            (["set-all-analog", "clear-all-analog"], 0, [0, 0]),
            (["write-digital", "0x81", "output-analog", "1", "128", "set-digital", "4"], 0x89,
             [128, 0]),
        ]
        for commands, digital, analog in cases:
            with self.subTest(commands=commands):
                result = tavik(*commands)
                self.assertEqual(result.stdout, "", "write commands print nothing")
                board = self.board()
                self.assertEqual(board["digital_outputs"], digital)
                self.assertEqual(board["analog_outputs"], analog)

    def test_every_output_command_sends_one_report(self):
        before = self.board()["reports_total"]
        tavik("set-digital", 3, "set-digital", 3, "clear-all-analog")
        board = self.board()
        self.assertEqual(board["reports_total"] - before, 3)
        self.assertEqual(board["reports"][-1][:5], [0, 5, 4, 0, 0])

    def test_card_option_selects_the_board(self):
        tavik("-c", CARD, "write-digital", 0x11)
        tavik("write-digital", 0x42, "--card", 2)
        self.assertEqual(self.board(self.slots[1])["digital_outputs"], 0x42)
        self.assertEqual(self.board()["digital_outputs"], 0x11)
        probe = json.loads(tavik("-c", 2, "--json", "open").stdout)
        self.assertEqual(probe, {"card": 2, "result": 2})
        self.assertEqual(tavik("-c", 2, "open").stdout, "2\n")

    def test_digital_reads(self):
        # raw input byte -> decoded inputs 1..5 (raw bits 4, 5, 0, 6, 7)
        cases = [(0x00, 0), (0x10, 1), (0x20, 2), (0x01, 4), (0x40, 8), (0x80, 16), (0x0E, 0),
                 (0xFF, 31), (0x91, 21)]
        for raw, decoded in cases:
            with self.subTest(raw=raw):
                self.sim.set_inputs(self.slot, raw)
                self.assertEqual(tavik("read-digital").stdout, f"{decoded}\n")
                shown = json.loads(tavik("--json", "read-digital").stdout)
                self.assertEqual(shown["digital_inputs"], decoded)
                self.assertEqual(shown["channels"], [bool(decoded >> i & 1) for i in range(5)])
                lines = tavik("--json", *[w for c in range(1, 6) for w in ("read-digital", c)])
                channels = [json.loads(line) for line in lines.stdout.splitlines()]
                self.assertEqual([c["channel"] for c in channels], [1, 2, 3, 4, 5])
                self.assertEqual([c["on"] for c in channels],
                                 [bool(decoded >> i & 1) for i in range(5)])
        self.sim.set_inputs(self.slot, 0x01)
        self.assertEqual(tavik("read-digital", 3, "read-digital", 1).stdout, "1\n0\n")

    def test_analog_and_counter_reads(self):
        self.sim.set_analog(self.slot, 1, 17)
        self.sim.set_analog(self.slot, 2, 250)
        self.sim.set_counter(self.slot, 1, 1234)
        self.sim.set_counter(self.slot, 2, 65535)
        self.assertEqual(tavik("read-analog", 1, "read-analog", 2).stdout, "17\n250\n")
        self.assertEqual(tavik("read-all-analog").stdout, "17 250\n")
        self.assertEqual(tavik("read-counter", 1, "read-counter", 2).stdout, "1234\n65535\n")
        lines = tavik("--json", "read-analog", 2, "read-all-analog", "read-counter", 1)
        self.assertEqual([json.loads(line) for line in lines.stdout.splitlines()], [
            {"card": CARD, "channel": 2, "value": 250},
            {"card": CARD, "analog_inputs": [17, 250]},
            {"card": CARD, "counter": 1, "value": 1234},
        ])

    def test_read_all(self):
        self.sim.set_inputs(self.slot, 0x91)
        self.sim.set_analog(self.slot, 1, 3)
        self.sim.set_analog(self.slot, 2, 4)
        self.sim.set_counter(self.slot, 1, 0x1234)
        self.sim.set_counter(self.slot, 2, 0xABCD)
        shown = json.loads(tavik("--json", "read-all").stdout)
        self.assertEqual(shown, {
            "card": CARD, "digital_inputs": 21, "channels": [True, False, True, False, True],
            "digital_inputs_raw": 0x91, "board_card": CARD, "analog_inputs": [3, 4],
            "counters": [0x1234, 0xABCD], "values": [0x91, CARD + 1, 3, 4, 0x34, 0x12, 0xCD, 0xAB]})
        text = tavik("read-all").stdout
        self.assertIn(f"board reports card {CARD}", text)
        self.assertIn(" 4660 ", text)
        self.assertIn("43981", text)

    def test_counter_commands(self):
        self.sim.set_counter(self.slot, 1, 500)
        self.sim.set_counter(self.slot, 2, 600)
        tavik("reset-counter", 1)
        self.assertEqual(self.board()["counters"], [0, 600])
        tavik("reset-counter", 2)
        self.assertEqual(self.board()["counters"], [0, 0])
        # debounce time -> the board's debounce value
        for counter, time_ms, value in [(1, 100, 26), (2, 0, 1), (2, 10, 8), (1, 7400, 254),
                                        (1, 7401, 255), (2, 10000, 255)]:
            with self.subTest(counter=counter, time=time_ms):
                tavik("set-debounce", counter, time_ms)
                self.assertEqual(self.board()["debounce"][counter - 1], value)

    def test_bad_arguments_send_nothing(self):
        cases = [
            ([], "no command given"),
            (["bogus"], "unknown command 'bogus'"),
            (["set-digital"], "CHANNEL is missing"),
            (["set-digital", "9"], "CHANNEL must be 1 to 8, not '9'"),
            (["clear-digital", "0"], "CHANNEL must be 1 to 8"),
            (["write-digital", "256"], "VALUE must be 0 to 255"),
            (["write-digital", "-1"], "VALUE must be 0 to 255"),
            (["write-digital", "0x"], "VALUE must be 0 to 255, not '0x'"),
            (["write-digital", "12abc"], "not '12abc'"),
            (["write-digital", "99999999999999999999999"], "VALUE must be 0 to 255"),
            (["read-digital", "6"], "CHANNEL must be 1 to 5"),
            (["output-analog", "3", "10"], "CHANNEL must be 1 to 2"),
            (["output-analog", "1"], "LEVEL is missing"),
            (["output-all-analog", "1", "300"], "LEVEL2 must be 0 to 255"),
            (["read-counter", "3"], "COUNTER must be 1 to 2"),
            (["set-debounce", "1", "-5"], "TIME must be 0 to 10000"),
            (["set-debounce", "1", "10001"], "TIME must be 0 to 10000"),
            (["set-digital", "1", "2"], "unknown command '2'"),
            (["write-digital", "1", "set-digital", "9"], "CHANNEL must be 1 to 8"),
            (["watch", "open"], "watch must be the last command"),
            (["sleep", "60001"], "MS must be 0 to 60000"),
            (["-c", "4", "open"], "card address must be 0 to 3, not '4'"),
            (["-c"], "--card needs a card address"),
            (["--frobnicate", "open"], "unknown option '--frobnicate'"),
            (["-i", "5", "watch"], "interval must be 10 to 60000"),
            (["-n", "0", "watch"], "count must be 1 or more"),
        ]
        before = self.board()
        for args, message in cases:
            with self.subTest(args=args):
                result = tavik(*args, check=False)
                self.assertEqual(result.returncode, 2)
                self.assertIn(message, result.stderr)
                self.assertIn("tavik --help", result.stderr)
                self.assertEqual(result.stdout, "")
        after = self.board()
        # Not even a probe reached the board.
        self.assertEqual(after["reads_total"], before["reads_total"])
        self.assertEqual(after["reports_total"], before["reports_total"])

    def test_card_without_a_board(self):
        before = self.board()
        for args in (["-c", 1, "open"], ["-c", 1, "write-digital", 0xFF],
                     ["--card", 1, "read-all"]):
            with self.subTest(args=args):
                result = tavik(*args, check=False)
                self.assertEqual(result.returncode, 3)
                self.assertIn("no board answered at card 1", result.stderr)
                self.assertEqual(result.stdout, "")
        result = tavik("-c", 1, "--json", "open", check=False)
        self.assertEqual(result.returncode, 3)
        self.assertEqual(json.loads(result.stdout), {"card": 1, "result": -1})
        after = self.board()
        self.assertEqual(after["reports_total"], before["reports_total"])
        self.assertEqual(after["digital_outputs"], before["digital_outputs"])

    def test_says_why_a_card_cannot_be_opened(self):
        # Each cause of -2 set up in a runtime directory of the test's own.
        library = os.path.join(os.environ["TAVIK_BIN"], "libTavikD.so.1")
        with tempfile.TemporaryDirectory() as runtime, tempfile.TemporaryDirectory() as lonely:
            shutil.copy(library, lonely)  # a library with no servers beside it
            block = os.path.join(runtime, f"ShareTavikData{CARD}")

            def plant(mode):
                with open(block, "wb") as f:
                    f.write(b"\x5a" * 100)
                os.chmod(block, mode)

            cases = [
                ("refused object", lambda: plant(0o644), {}),
                ("held by another process", lambda: plant(0o600), {}),
                ("missing server", lambda: None, {"LD_LIBRARY_PATH": lonely}),
            ]
            for why, prepare, extra in cases:
                with self.subTest(why=why):
                    if os.path.exists(block):
                        os.remove(block)
                    prepare()
                    held = None
                    if why == "held by another process":
                        held = open(block, "rb")
                        fcntl.flock(held, fcntl.LOCK_EX)
                    env = dict(os.environ, XDG_RUNTIME_DIR=runtime, **extra)
                    result = subprocess.run([TAVIK, "-c", str(CARD), "open"], env=env,
                                            capture_output=True, text=True, timeout=60)
                    if held:
                        held.close()
                    self.assertEqual(result.returncode, 4, result.stderr)
                    self.assertIn(f"card {CARD} could not be opened: {why}", result.stderr)
                    if os.path.exists(block):
                        with open(block, "rb") as f:
                            self.assertEqual(f.read(), b"\x5a" * 100, "the block was touched")

    def test_watch_prints_each_read(self):
        self.sim.set_inputs(self.slot, 0x10)
        self.sim.set_counter(self.slot, 2, 77)
        started = time.monotonic()
        result = tavik("--json", "watch", "-n", 3, "-i", 100)
        elapsed = time.monotonic() - started
        reads = [json.loads(line) for line in result.stdout.splitlines()]
        self.assertEqual(len(reads), 3)
        for read in reads:
            self.assert_timestamp(read["time"])
            self.assertEqual(read["digital_inputs"], 1)
            self.assertEqual(read["counters"], [0, 77])
        self.assertGreaterEqual(elapsed, 0.2, "three reads lie two intervals apart")
        text = tavik("watch", "--count", 2, "--interval", 10).stdout.splitlines()
        self.assertEqual(len(text), 2)
        time_text, rest = text[0].split(" ", 1)
        self.assert_timestamp(time_text)
        self.assertRegex(rest, rf"^card {CARD} inputs 1:on ")
        self.assertIn("counters 0 77", text[0])

    def assert_timestamp(self, text):
        """ISO 8601 with date, milliseconds and offset, within a minute of now."""
        self.assertRegex(text, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$")
        when = datetime.datetime.fromisoformat(text)
        now = datetime.datetime.now(datetime.timezone.utc)
        self.assertLess(abs((now - when).total_seconds()), 60, text)

    def test_csv(self):
        self.sim.set_inputs(self.slot, 0x30)  # inputs 1 and 2
        self.sim.set_analog(self.slot, 2, 201)
        self.sim.set_counter(self.slot, 1, 0x1234)
        header = ["time", "card", "board_card", "digital_inputs", "digital_inputs_raw",
                  "analog1", "analog2", "counter1", "counter2"]
        expected = {"card": str(CARD), "board_card": str(CARD), "digital_inputs": "3",
                    "digital_inputs_raw": "48", "analog1": "0", "analog2": "201",
                    "counter1": str(0x1234), "counter2": "0"}
        for args, lines in ((("--csv", "watch", "-n", 2, "-i", 10), 2), (("--csv", "read-all"), 1)):
            with self.subTest(args=args):
                rows = list(csv.reader(io.StringIO(tavik(*args).stdout)))
                self.assertEqual(rows[0], header)
                self.assertEqual(len(rows), 1 + lines)
                for row in rows[1:]:
                    record = dict(zip(header, row, strict=True))
                    self.assert_timestamp(record.pop("time"))
                    self.assertEqual(record, expected)
        result = tavik("--csv", "--json", "read-all", check=False)
        self.assertEqual(result.returncode, 2)
        self.assertIn("--json and --csv", result.stderr)

    def test_watch_follows_the_inputs(self):
        watch = subprocess.Popen([TAVIK, "-c", str(CARD), "--json", "watch", "-i", "20"],
                                 stdout=subprocess.PIPE, text=True)
        try:
            first = json.loads(watch.stdout.readline())
            self.assertEqual(first["analog_inputs"], [0, 0])
            self.sim.set_analog(self.slot, 1, 99)
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                if json.loads(watch.stdout.readline())["analog_inputs"] == [99, 0]:
                    break
            else:
                self.fail("watch never showed the new analog input")
        finally:
            watch.send_signal(signal.SIGINT)
            watch.communicate(timeout=30)

    def test_watch_stops_on_signals_and_closes_the_card(self):
        for stop in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=stop.name):
                watch = subprocess.Popen([TAVIK, "-c", str(CARD), "watch", "-i", "20"],
                                         stdout=subprocess.PIPE, text=True)
                self.assertIn(f"card {CARD} inputs", watch.stdout.readline())
                self.assertNotEqual(simbus.server_pids(), [])
                watch.send_signal(stop)
                watch.communicate(timeout=30)
                # It ends as the signal asked, after closing the card.
                self.assertEqual(watch.returncode, -stop)
                self.assertEqual(simbus.wait_no_servers(), [])

    def test_watch_notices_a_lost_server(self):
        watch = subprocess.Popen([TAVIK, "-c", str(CARD), "watch", "-i", "20"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertIn(f"card {CARD} inputs", watch.stdout.readline())
        servers = simbus.server_pids()
        self.assertEqual(len(servers), 1)
        os.kill(servers[0], signal.SIGKILL)  # the server this watch started
        _, err = watch.communicate(timeout=30)
        self.assertEqual(watch.returncode, 4)
        self.assertIn(f"the I/O server of card {CARD} stopped answering", err)

    def test_watch_into_a_closed_pipe(self):
        read_end, write_end = os.pipe()
        watch = subprocess.Popen([TAVIK, "-c", str(CARD), "watch", "-i", "20"],
                                 stdout=write_end, stderr=subprocess.PIPE, text=True)
        os.close(write_end)
        with os.fdopen(read_end) as reader:
            self.assertIn(f"card {CARD} inputs", reader.readline())
        _, err = watch.communicate(timeout=30)
        self.assertEqual(watch.returncode, 1)
        self.assertIn("cannot write the output", err)

    def test_sleep_between_commands(self):
        started = time.monotonic()
        tavik("set-digital", 1, "sleep", 300, "clear-digital", 1, "set-digital", 2)
        self.assertGreaterEqual(time.monotonic() - started, 0.3)
        reports = self.board()["reports"]
        self.assertEqual([r[2] for r in reports[-3:]], [1, 0, 2])

    def test_demo_tours_the_board(self):
        self.sim.set_inputs(self.slot, 0x90)
        self.sim.set_analog(self.slot, 1, 77)
        self.sim.set_counter(self.slot, 2, 9)
        before = self.board()["reports_total"]
        demo = subprocess.run([os.path.join(os.environ["TAVIK_BIN"], "tavik-demo"), str(CARD)],
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(demo.returncode, 0, demo.stderr)
        self.assertIn("digital inputs 1-5: 1 0 0 0 1  (value 17)", demo.stdout)
        self.assertIn("analog inputs: 1 = 77, 2 = 0", demo.stdout)
        self.assertIn("counters: 1 = 0, 2 = 9", demo.stdout)
        self.assertIn("counter 2 now reads 0", demo.stdout)
        board = self.board()
        reports = board["reports"][-(board["reports_total"] - before):]  # the demo's own
        # The running light: each output alone, 1 to 8 and back to 1.
        lights = [r[2] for r in reports if r[1] == 5 and r[2] and r[2] & (r[2] - 1) == 0]
        self.assertEqual(lights[:15],
                         [1 << i for i in range(8)] + [1 << i for i in range(6, -1, -1)])
        # The ramps: output 1 rises while output 2 falls.
        ramp = [(r[3], r[4]) for r in reports if r[1] == 5 and r[3] + r[4] == 255]
        self.assertEqual(ramp[:3], [(0, 255), (15, 240), (30, 225)])
        self.assertEqual(board["digital_outputs"], 0)
        self.assertEqual(board["analog_outputs"], [0, 0])
        self.assertEqual(board["debounce"], [26, 8])
        self.assertEqual(board["counters"], [0, 0])
        missing = subprocess.run([os.path.join(os.environ["TAVIK_BIN"], "tavik-demo"), "1"],
                                 capture_output=True, text=True, timeout=120)
        self.assertEqual(missing.returncode, 1)
        self.assertIn("no board answered", missing.stderr)

    def test_help_and_version(self):
        result = tavik("--help")
        for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "COMMANDS", "EXIT STATUS",
                        "EXAMPLES"):
            self.assertIn(f"\n{section}\n", "\n" + result.stdout)
        for command in ("open", "write-digital", "set-digital", "clear-digital",
                        "set-all-digital", "clear-all-digital", "read-digital", "output-analog",
                        "output-all-analog", "set-analog", "clear-analog", "set-all-analog",
                        "clear-all-analog", "read-analog", "read-all-analog", "read-counter",
                        "reset-counter", "set-debounce", "read-all", "watch"):
            self.assertRegex(result.stdout, rf"\n    {command}\b")
        self.assertEqual(tavik("help").stdout, result.stdout)
        self.assertRegex(tavik("--version").stdout, r"^tavik \d+\.\d+\.\d+\n$")


if __name__ == "__main__":
    unittest.main(verbosity=2)
