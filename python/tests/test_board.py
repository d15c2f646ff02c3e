"""tavik.Board against virtual boards."""

import fcntl
import os
import shutil
import signal
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import simbus  # noqa: E402
import tavik  # noqa: E402
from simbus import CARD, PACKAGE_ROOT, run_python  # noqa: E402


class BoardTest(simbus.BoardsTestCase):
    cards = (CARD, 2)

    def setUp(self):
        self.clear_inputs()

    def state(self, slot=None):
        return self.sim.board(self.slot if slot is None else slot)

    def test_context_manager_opens_and_closes(self):
        board = tavik.Board(CARD)
        self.assertTrue(board.closed)
        with board as opened:
            self.assertIs(opened, board)
            self.assertFalse(board.closed)
            self.assertEqual(board.reported_card, CARD)
            self.assertNotEqual(simbus.server_pids(), [])
        self.assertTrue(board.closed)
        self.assertEqual(simbus.wait_no_servers(), [])
        board.close()  # closing twice is harmless

    def test_digital_outputs(self):
        with tavik.Board(CARD) as board:
            self.assertEqual(board.digital_outputs, 0)
            board.digital_outputs = 0x81
            self.assertEqual(self.state()["digital_outputs"], 0x81)
            board.set_digital(3)
            board.set_digital(1, on=False)
            self.assertEqual(self.state()["digital_outputs"], 0x84)
            self.assertEqual(board.digital_outputs, 0x84)
            board.set_digital(8, False)
            self.assertEqual(self.state()["digital_outputs"], 0x04)
            self.assertEqual(board.digital_outputs, 0x04)

    def test_digital_inputs(self):
        with tavik.Board(CARD) as board:
            for raw_byte, inputs in [(0x10, 1), (0x01, 4), (0x80, 16), (0x0E, 0), (0xFF, 31)]:
                with self.subTest(raw=raw_byte):
                    self.sim.set_inputs(self.slot, raw_byte)
                    self.assertEqual(board.digital_inputs, inputs)
                    self.assertEqual([board.read_digital(c) for c in range(1, 6)],
                                     [bool(inputs >> i & 1) for i in range(5)])

    def test_analog_outputs_and_inputs(self):
        with tavik.Board(CARD) as board:
            board.analog_outputs = (10, 250)
            self.assertEqual(self.state()["analog_outputs"], [10, 250])
            board.set_analog(1, 99)
            self.assertEqual(self.state()["analog_outputs"], [99, 250])
            self.assertEqual(board.analog_outputs, (99, 250))
            board.analog_outputs = [0, 1]
            self.assertEqual(self.state()["analog_outputs"], [0, 1])
            self.sim.set_analog(self.slot, 1, 33)
            self.sim.set_analog(self.slot, 2, 44)
            self.assertEqual(board.analog_inputs, (33, 44))
            self.assertEqual((board.read_analog(1), board.read_analog(2)), (33, 44))

    def test_counters_and_debounce(self):
        self.sim.set_counter(self.slot, 1, 65535)
        self.sim.set_counter(self.slot, 2, 258)
        with tavik.Board(CARD) as board:
            self.assertEqual(board.counters, (65535, 258))
            self.assertEqual(board.read_counter(2), 258)
            board.reset_counter(1)
            self.assertEqual(self.state()["counters"], [0, 258])
            self.assertEqual(board.counters, (0, 258))
            self.assertEqual(board.debounce_ms, (None, None))
            board.debounce_ms = 100
            self.assertEqual(self.state()["debounce"], [26, 26])
            board.debounce_ms = (0, 7401)
            self.assertEqual(self.state()["debounce"], [1, 255])
            board.set_debounce_ms(1, 10)
            self.assertEqual(self.state()["debounce"], [8, 255])
            self.assertEqual(board.debounce_ms, (10, 7401))

    def test_read_all(self):
        self.sim.set_inputs(self.slot, 0x91)
        self.sim.set_analog(self.slot, 2, 5)
        self.sim.set_counter(self.slot, 1, 0x0102)
        with tavik.Board(CARD) as board:
            self.assertEqual(board.read_all(), tavik.Inputs(
                digital_inputs=21, digital_inputs_raw=0x91, board_card=CARD, analog_inputs=(0, 5),
                counters=(0x0102, 0)))

    def test_lost_server(self):
        with tavik.Board(CARD) as board:
            board.digital_outputs = 1
            servers = simbus.server_pids()
            self.assertEqual(len(servers), 1)
            os.kill(servers[0], signal.SIGKILL)  # the server this Board started
            with self.assertRaisesRegex(tavik.ServerError, f"card {CARD} stopped answering"):
                board.read_all()
            with self.assertRaises(tavik.ServerError):
                board.counters

    def test_argument_errors(self):
        with tavik.Board(CARD) as board:
            def assign(name, value):
                return lambda: setattr(board, name, value)

            cases = [
                (lambda: tavik.Board(4), ValueError, "card must be 0 to 3, not 4"),
                (lambda: tavik.Board(-1), ValueError, "card must be 0 to 3"),
                (lambda: tavik.Board("0"), TypeError, "card must be an integer, not str"),
                (lambda: tavik.Board(1.0), TypeError, "not float"),
                (assign("digital_outputs", 256), ValueError, "digital_outputs must be 0 to 255"),
                (assign("digital_outputs", -1), ValueError, "digital_outputs must be 0 to 255"),
                (assign("digital_outputs", True), TypeError, "not bool"),
                (assign("digital_outputs", 1.5), TypeError, "not float"),
                (lambda: board.set_digital(0), ValueError, "channel must be 1 to 8, not 0"),
                (lambda: board.set_digital(9, False), ValueError, "channel must be 1 to 8"),
                (lambda: board.read_digital(6), ValueError, "channel must be 1 to 5"),
                (assign("analog_outputs", (1, 256)), ValueError, "analog_outputs[1] must be"),
                (assign("analog_outputs", (1, 2, 3)), ValueError, "not 3 values"),
                (assign("analog_outputs", 5), TypeError, "must be a pair of integers"),
                (assign("analog_outputs", "ab"), TypeError, "must be a pair of integers"),
                (lambda: board.set_analog(3, 0), ValueError, "channel must be 1 to 2"),
                (lambda: board.set_analog(1, 300), ValueError, "level must be 0 to 255"),
                (lambda: board.read_analog(0), ValueError, "channel must be 1 to 2"),
                (lambda: board.read_counter(3), ValueError, "counter must be 1 to 2"),
                (lambda: board.reset_counter(0), ValueError, "counter must be 1 to 2"),
                (assign("debounce_ms", -1), ValueError, "debounce_ms must be 0 to"),
                (assign("debounce_ms", 2**31), ValueError, "debounce_ms must be 0 to"),
                (assign("debounce_ms", "100"), TypeError, "pair of integers"),
                (lambda: board.set_debounce_ms(1, 2.5), TypeError, "time must be an integer"),
            ]
            before = self.state()
            for action, error, message in cases:
                with self.subTest(message=message):
                    with self.assertRaises(error) as raised:
                        action()
                    self.assertIn(message, str(raised.exception))
            after = self.state()
            self.assertEqual(after["reports_total"], before["reports_total"],
                             "a refused argument sent nothing to the board")
            self.assertEqual(board.digital_outputs, 0)

    def test_closed_board_refuses_use(self):
        board = tavik.Board(CARD)
        with self.assertRaisesRegex(tavik.TavikError, f"card {CARD} is not open"):
            board.digital_outputs = 1
        with board:
            pass
        with self.assertRaisesRegex(tavik.TavikError, f"card {CARD} is not open"):
            board.read_all()

    def test_card_without_a_board(self):
        with self.assertRaises(tavik.BoardNotFoundError) as raised:
            tavik.Board(1).open()
        self.assertEqual((raised.exception.card, raised.exception.code), (1, -1))
        self.assertIn("no board answered at card 1", str(raised.exception))
        self.assertIsInstance(raised.exception, tavik.OpenError)

    def test_two_boards_share_the_process(self):
        first = tavik.Board(CARD).open()
        second = tavik.Board(2).open()
        try:
            first.digital_outputs = 0x0F
            second.digital_outputs = 0xF0
            first.set_digital(5)
            second.analog_outputs = (7, 8)
            self.sim.set_analog(self.slot, 1, 11)
            self.sim.set_analog(self.slots[1], 1, 22)
            self.assertEqual(first.analog_inputs, (11, 0))
            self.assertEqual(second.analog_inputs, (22, 0))
            self.assertEqual(self.state()["digital_outputs"], 0x1F)
            self.assertEqual(self.state(self.slots[1])["digital_outputs"], 0xF0)
            self.assertEqual(self.state(self.slots[1])["analog_outputs"], [7, 8])
            self.assertEqual(self.state()["analog_outputs"], [0, 0])
            first.close()
            # The other card keeps working, its server and outputs untouched.
            second.set_digital(1)
            self.assertEqual(self.state(self.slots[1])["digital_outputs"], 0xF1)
            self.assertEqual(second.digital_outputs, 0xF1)
        finally:
            first.close()
            second.close()

    def test_two_boards_on_one_card(self):
        with tavik.Board(CARD) as first, tavik.Board(CARD) as second:
            first.digital_outputs = 0x01
            second.set_digital(2)
            self.assertEqual(self.state()["digital_outputs"], 0x03)
            self.assertEqual(first.digital_outputs, 0x03)


class BoardProcessTest(simbus.BoardsTestCase):
    """Cases that need a fresh interpreter."""

    def test_interpreter_exit_closes_open_boards(self):
        result = run_python(f"""
            import sys; sys.path.insert(0, {PACKAGE_ROOT!r})
            import tavik
            board = tavik.Board({CARD}).open()
            board.digital_outputs = 0x55
            print("left open")
        """)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.sim.board(self.slot)["digital_outputs"], 0x55)
        self.assertEqual(simbus.wait_no_servers(), [])

    def test_says_why_a_card_cannot_be_opened(self):
        # Each cause of -2, set up in a runtime directory of the test's own.
        with tempfile.TemporaryDirectory() as runtime, tempfile.TemporaryDirectory() as lonely:
            library = os.path.join(lonely, "libTavikD.so")
            shutil.copy(os.environ["TAVIKD_LIBRARY"], library)  # no servers beside it
            block = os.path.join(runtime, f"ShareTavikData{CARD}")

            def plant(mode):
                with open(block, "wb") as f:
                    f.write(b"\x5a" * 100)
                os.chmod(block, mode)

            cases = [
                ("refused", "refused object", lambda: plant(0o644), {}),
                ("held", "held by another process", lambda: plant(0o600), {}),
                ("missing-server", "missing server", lambda: None,
                 {"TAVIKD_LIBRARY": library}),
            ]
            for reason, text, prepare, extra in cases:
                with self.subTest(reason=reason):
                    if os.path.exists(block):
                        os.remove(block)
                    prepare()
                    held = None
                    if reason == "held":
                        held = open(block, "rb")
                        fcntl.flock(held, fcntl.LOCK_EX)
                    result = run_python(f"""
                        import sys; sys.path.insert(0, {PACKAGE_ROOT!r})
                        import tavik
                        try:
                            tavik.Board({CARD}).open()
                        except tavik.ServerError as error:
                            print(error.code, error.reason, error)
                    """, dict(extra, XDG_RUNTIME_DIR=runtime))
                    if held:
                        held.close()
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertIn(f"-2 {reason} card {CARD} could not be opened: {text}",
                                  result.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
