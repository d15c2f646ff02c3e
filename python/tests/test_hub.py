"""tavik.hub against a real tavik-hub (TAVIK_HUB) with virtual boards on the test's own bus.

The hub listens on a free loopback port and on a Unix socket in a private XDG_RUNTIME_DIR, so the
client's default socket is the test hub's.
"""

import datetime
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "testing", "python"))

import simbus  # noqa: E402
from simbus import CARD  # noqa: E402
from tavik import hub as tavik_hub  # noqa: E402
from tavik.hub import (CardState, Event, Hub, HubError, HubUnavailableError,  # noqa: E402
                       ServerSentEvent, parse_sse)
from tavik_testing import HubProcess, free_port, wait_until  # noqa: E402

OTHER = 2  # a card with a board that the test closes, for the "not open" errors


def next_matching(stream, predicate, what, timeout=10.0):
    """The first event of `stream` that `predicate` accepts, within `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError(f"no event for {what}")
        event = stream.next(timeout=left)
        if event is not None and predicate(event):
            return event


class SseParsingTest(unittest.TestCase):
    def test_event_stream_interpretation(self):
        cases = [
            ("one event", ["event: card", "data: {}", ""], [ServerSentEvent("card", "{}")]),
            ("default type", ["data: x", ""], [ServerSentEvent("message", "x")]),
            ("data lines joined", ["data: a", "data:b", "data:  c", ""],
             [ServerSentEvent("message", "a\nb\n c")]),
            ("comments and retry ignored", [": keep-alive", "retry: 2000", "", "data: y", ""],
             [ServerSentEvent("message", "y")]),
            ("CRLF and bytes", [b"event: card\r\n", b"data: z\r\n", b"\r\n"],
             [ServerSentEvent("card", "z")]),
            ("id kept for later events", ["id: 7", "data: 1", "", "data: 2", ""],
             [ServerSentEvent("message", "1", "7"), ServerSentEvent("message", "2", "7")]),
            ("type resets after dispatch", ["event: card", "data: 1", "", "data: 2", ""],
             [ServerSentEvent("card", "1"), ServerSentEvent("message", "2")]),
            ("no data, no event", ["event: card", "", "data: q", ""],
             [ServerSentEvent("message", "q")]),
            ("unfinished event dropped", ["data: done", "", "data: cut"],
             [ServerSentEvent("message", "done")]),
            ("field without colon", ["data", ""], [ServerSentEvent("message", "")]),
        ]
        for name, lines, expected in cases:
            with self.subTest(name):
                self.assertEqual(list(parse_sse(lines)), expected)


class HubClientTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The runtime directory first: the virtual bus lives there, and the hub's servers look
        # for it in the hub's.
        cls.home = tempfile.mkdtemp(prefix="tavik-hub-client-")
        cls.runtime = os.path.join(cls.home, "runtime")
        os.makedirs(cls.runtime, mode=0o700)
        cls.saved_runtime = os.environ.get("XDG_RUNTIME_DIR")
        os.environ["XDG_RUNTIME_DIR"] = cls.runtime
        cls.sim = simbus.SimBus()
        cls.sim.unplug_all()
        cls.slot = cls.sim.plug(CARD)
        cls.other_slot = cls.sim.plug(OTHER)
        cls.port = free_port()
        env = dict(os.environ, XDG_RUNTIME_DIR=cls.runtime,
                   XDG_CONFIG_HOME=os.path.join(cls.home, "config"),
                   XDG_DATA_HOME=os.path.join(cls.home, "data"),
                   XDG_STATE_HOME=os.path.join(cls.home, "state"))
        cls.hub_process = HubProcess(
            [simbus._required("TAVIK_HUB"), "--port", str(cls.port),
             "--history", os.path.join(cls.home, "history.sqlite")],
            env, os.path.join(cls.home, "hub.log"))
        cls.hub = Hub()

        def ready():
            cls.hub_process.running()
            try:
                return all(cls.hub.card(c).is_open for c in (CARD, OTHER))
            except HubUnavailableError:
                return False

        try:
            wait_until(ready, "the hub to open the cards", timeout=30)
        except BaseException:
            cls.stop()
            raise

    @classmethod
    def stop(cls):
        cls.hub_process.stop()
        output = cls.hub_process.output()
        if output.strip():
            print("--- tavik-hub output\n" + output, file=sys.stderr)
        if cls.saved_runtime is None:
            os.environ.pop("XDG_RUNTIME_DIR", None)
        else:
            os.environ["XDG_RUNTIME_DIR"] = cls.saved_runtime
        shutil.rmtree(cls.home, ignore_errors=True)

    @classmethod
    def tearDownClass(cls):
        cls.stop()
        cls.sim.unplug_all()

    def setUp(self):
        for card in (CARD, OTHER):
            if not self.hub.card(card).is_open:
                self.hub.open(card)
        self.hub.set_digital_outputs(CARD, 0)
        self.hub.set_analog_outputs(CARD, [0, 0])
        self.sim.set_inputs(self.slot, 0)
        # The hub has seen it before a test starts, so that no event of it comes later.
        wait_until(lambda: self.hub.card(CARD).inputs.digital_bits == 0, "inputs read as off")

    def board(self):
        return self.sim.board(self.slot)

    def test_cards_through_the_default_socket_and_over_tcp(self):
        self.assertEqual(tavik_hub.default_socket_path(),
                         os.path.join(self.runtime, "tavik-hub.sock"))
        over_tcp = self.hub.tcp()
        self.assertEqual(over_tcp.address, f"http://127.0.0.1:{self.port}/")
        # Over TCP the token is needed, also on loopback.
        with self.assertRaises(HubError) as caught:
            Hub(f"http://127.0.0.1:{self.port}").cards()
        self.assertEqual(caught.exception.status, 401)
        for client in (self.hub, over_tcp):
            with self.subTest(client=client.address):
                cards = client.cards()
                self.assertEqual([c.card for c in cards], [0, 1, 2, 3])
                self.assertTrue(all(isinstance(c, CardState) for c in cards))
                self.assertEqual([c.present for c in cards], [False, False, True, True])
                self.assertEqual(cards[CARD].status, "open")
                self.assertIn(cards[0].status, tavik_hub.STATUSES)
                state = client.card(CARD)
                self.assertEqual(len(state.inputs.digital), 5)
                self.assertIsNotNone(state.time.tzinfo)
                self.assertLess(abs(datetime.datetime.now(datetime.timezone.utc) - state.time),
                                datetime.timedelta(minutes=5))

    def test_boards(self):
        boards = sorted(self.hub.boards(), key=lambda b: b.card)
        self.assertEqual([b.card for b in boards], [OTHER, CARD])
        shown = self.board()
        mine = boards[1]
        self.assertEqual((mine.vendor_id, mine.product_id), (shown["vendor_id"], shown["product_id"]))
        self.assertTrue(mine.served)
        self.assertTrue(mine.where)

    def test_outputs_reach_the_board(self):
        steps = [
            (lambda: self.hub.set_digital_outputs(CARD, 0x81), 0x81, [0, 0]),
            (lambda: self.hub.set_digital(CARD, 3), 0x85, [0, 0]),
            (lambda: self.hub.set_digital(CARD, 1, on=False), 0x84, [0, 0]),
            (lambda: self.hub.set_analog_outputs(CARD, (10, 200)), 0x84, [10, 200]),
            (lambda: self.hub.set_analog(CARD, 2, 7), 0x84, [10, 7]),
        ]
        for number, (call, digital, analog) in enumerate(steps):
            with self.subTest(step=number):
                state = call()
                self.assertEqual((state.outputs.digital, list(state.outputs.analog)),
                                 (digital, analog))
                board = self.board()
                self.assertEqual((board["digital_outputs"], board["analog_outputs"]),
                                 (digital, analog))
        self.assertTrue(state.outputs.digital_on(3))
        self.assertFalse(state.outputs.digital_on(1))

    def test_counters_and_debounce(self):
        self.sim.set_counter(self.slot, 1, 500)
        wait_until(lambda: self.hub.card(CARD).inputs.counters[0] == 500, "counter 1 read")
        state = self.hub.reset_counter(CARD, 1)
        self.assertEqual(self.board()["counters"][0], 0)
        wait_until(lambda: self.hub.card(CARD).inputs.counters[0] == 0, "counter 1 read as 0")
        before = self.board()["debounce"]
        state = self.hub.set_debounce(CARD, 2, 7401)
        self.assertEqual(state.debounce_ms[1], 7401)
        self.assertEqual(self.board()["debounce"], [before[0], 255])

    def test_events_start_with_every_card_then_follow_changes(self):
        with self.hub.events(timeout=10) as events:
            first = [next(events) for _ in range(4)]
            self.assertEqual([e.state.card for e in first], [0, 1, 2, 3])
            self.assertTrue(all(isinstance(e, Event) and e.changed == () for e in first))

            self.sim.run("set", self.slot, "input", 2, "on")
            event = next_matching(events, lambda e: e.state.card == CARD and "inputs" in e.changed,
                                  "input 2")
            self.assertEqual(event.state.inputs.digital, (False, True, False, False, False))
            self.assertEqual(event.state.inputs.digital_bits, 0b10)

            self.hub.set_digital(CARD, 6)
            event = next_matching(events, lambda e: "outputs" in e.changed, "output 6")
            self.assertEqual((event.state.card, event.state.outputs.digital), (CARD, 0b100000))

            self.hub.close(OTHER)
            event = next_matching(events, lambda e: e.state.card == OTHER, "card 2 closed")
            self.assertIn("status", event.changed)
            self.assertEqual(event.state.status, "closed")

    def test_event_wait_is_bounded_and_keeps_the_stream(self):
        with self.hub.events() as events:
            for _ in range(4):
                self.assertIsNotNone(events.next(timeout=10))
            self.assertIsNone(events.next(timeout=0.2))  # nothing changed
            self.sim.set_analog(self.slot, 1, 99)
            event = next_matching(events, lambda e: e.state.inputs.analog[0] == 99, "analog 99")
            self.assertEqual(event.state.card, CARD)
        self.assertRaises(StopIteration, events.next, 1)  # closed
        # Closing ends the stream's reader thread at once, not at the hub's next keep-alive.
        self.assertNotIn("tavik-hub-events", [t.name for t in threading.enumerate()])

        with self.hub.events(timeout=0.2) as events:
            for _ in range(4):
                next(events)
            with self.assertRaises(TimeoutError):
                next(events)

    def test_history_as_samples_and_csv(self):
        start = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(seconds=1)
        for level in (11, 22, 33):
            self.sim.set_analog(self.slot, 2, level)
            wait_until(lambda: self.hub.card(CARD).inputs.analog[1] == level, f"level {level}")
        samples = wait_until(
            lambda: [s for s in self.hub.history(CARD, start=start) if s.analog[1] == 33] and
            self.hub.history(CARD, start=start), "the samples recorded")
        levels = [s.analog[1] for s in samples]
        for level in (11, 22, 33):
            self.assertIn(level, levels)
        self.assertLess(levels.index(11), levels.index(22))
        self.assertEqual(samples, sorted(samples, key=lambda s: s.time))
        self.assertTrue(all(s.time >= start for s in samples))

        end = samples[-1].time
        ms = round(end.timestamp() * 1000)
        fixed = self.hub.history(CARD, start=start, end=ms)
        lines = self.hub.history_csv(CARD, start=start, end=ms).splitlines()
        self.assertEqual(lines[0], "time,card,digital_inputs,analog1,analog2,counter1,counter2,"
                                   "digital_outputs,analog_out1,analog_out2")
        self.assertEqual(len(lines) - 1, len(fixed))
        self.assertEqual(lines[-1].split(",")[1:5], [str(CARD), str(fixed[-1].digital_inputs),
                                                      str(fixed[-1].analog[0]), "33"])

        everything = self.hub.history(start=start)
        self.assertEqual({s.card for s in everything} - {OTHER}, {CARD})

    def test_errors_change_nothing(self):
        self.hub.set_digital_outputs(CARD, 0x0F)
        self.hub.close(OTHER)
        cases = [
            ("unknown card", lambda: self.hub.card(7), 404),
            ("unknown card, post", lambda: self.hub.set_digital(5, 1), 404),
            ("channel 9", lambda: self.hub.set_digital(CARD, 9), 400),
            ("analog level 256", lambda: self.hub.set_analog(CARD, 1, 256), 400),
            ("negative level", lambda: self.hub.set_analog_outputs(CARD, [0, -1]), 400),
            ("a string for a byte", lambda: self.hub.set_digital_outputs(CARD, "15"), 400),
            ("counter 3", lambda: self.hub.reset_counter(CARD, 3), 400),
            ("card not open", lambda: self.hub.set_digital(OTHER, 1), 409),
            ("time before its start", lambda: self.hub.history(CARD, 2000, 1000), 400),
        ]
        for name, call, status in cases:
            with self.subTest(name):
                with self.assertRaises(HubError) as caught:
                    call()
                self.assertEqual(caught.exception.status, status, str(caught.exception))
                self.assertNotIsInstance(caught.exception, HubUnavailableError)
                self.assertEqual(self.board()["digital_outputs"], 0x0F)
                self.assertEqual(self.board()["analog_outputs"], [0, 0])
        self.assertEqual(self.hub.card(OTHER).status, "closed")

    def test_arguments_checked_before_sending(self):
        cases = [
            (lambda: self.hub.card("3"), TypeError),
            (lambda: self.hub.set_digital(CARD, True), TypeError),
            (lambda: self.hub.history(CARD, start=datetime.datetime(2026, 1, 1)), ValueError),
            (lambda: Hub("ftp://example"), ValueError),
            (lambda: Hub("http://127.0.0.1:1", socket_path="/x"), ValueError),
        ]
        for call, error in cases:
            with self.subTest(error=error.__name__):
                self.assertRaises(error, call)

    def test_info_and_a_hub_without_history(self):
        info = self.hub.info()
        self.assertEqual((info.recording, info.problem, info.token_required), (True, None, True))
        self.assertEqual(info.url, f"http://127.0.0.1:{self.port}/")
        self.assertRegex(info.token, "^[0-9a-f]{64}$")
        # Over TCP the hub keeps its token to itself (who asks there has it already).
        over_tcp = self.hub.tcp().info()
        self.assertEqual((over_tcp.url, over_tcp.token), (None, None))
        runtime = os.path.join(self.home, "runtime-2")
        os.makedirs(runtime, mode=0o700)
        port = free_port()
        # Opens no card, so that it leaves the boards to the class's hub.
        second = subprocess.Popen(
            [simbus._required("TAVIK_HUB"), "--port", str(port), "--no-history",
             "--no-auto-open", "--socket", os.path.join(runtime, "hub.sock")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env=dict(os.environ, XDG_CONFIG_HOME=os.path.join(self.home, "config-2"),
                     XDG_STATE_HOME=os.path.join(self.home, "state-2")))
        try:
            client = Hub(socket_path=os.path.join(runtime, "hub.sock"))

            def answers():
                try:
                    return client.info()
                except HubUnavailableError:
                    return None

            info = wait_until(answers, "the second hub")
            self.assertFalse(info.recording)
            self.assertTrue(info.problem)
            with self.assertRaises(HubError) as caught:
                client.history(CARD)
            self.assertEqual(caught.exception.status, 503)
            self.assertEqual(client.card(CARD).status, "closed")
        finally:
            second.send_signal(signal.SIGTERM)
            second.wait(timeout=20)

    def test_no_hub(self):
        missing = Hub(socket_path=os.path.join(self.runtime, "none.sock"))
        closed_port = Hub(f"http://127.0.0.1:{free_port()}")
        for client in (missing, closed_port):
            with self.subTest(client=client.address):
                with self.assertRaises(HubUnavailableError):
                    client.cards()
                with self.assertRaises(HubUnavailableError):
                    client.events()


if __name__ == "__main__":
    unittest.main(verbosity=2)
