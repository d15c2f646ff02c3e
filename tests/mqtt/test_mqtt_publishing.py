"""How tavik-hub publishes: at most one message per topic and interval with the latest value
winning, a deadband for the analog inputs, counters at their own pace, QoS 0 where a lost value
is harmless, and after a reconnect to a broker that kept the session only "online" and what
changed. Against a real mosquitto and virtual boards; the broker's own log says what the hub
sent it.
"""

import os
import re
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mqtt_fixture import Broker, Client, Hub, TempDir, wait_for  # noqa: E402

CARD = 2
BASE = "tavik/pace"
CARD_TOPIC = f"{BASE}/card/{CARD}"


def hub_args(port, *more):
    return ["--mqtt", f"mqtt://127.0.0.1:{port}", "--mqtt-node", "pace", *more]


class PaceCase(unittest.TestCase):
    """A broker, a hub with the given pacing options and a board at CARD, and a client."""

    pace_args = []

    @classmethod
    def setUpClass(cls):
        cls.dir = TempDir()
        cls.broker = Broker(cls.dir.path).start()
        cls.hub = Hub(cls.dir.path, "pace", hub_args(cls.broker.port, *cls.pace_args))
        cls.hub.start()
        cls.hub.sim("unplug", "--all")
        cls.hub.slot = int(cls.hub.sim("plug", CARD))
        cls.client = Client(cls.broker.port)
        cls.client.subscribe(f"{BASE}/#")
        cls.client.wait_value(f"{CARD_TOPIC}/status", "open")

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.hub.sim("unplug", "--all")
        status = cls.hub.stop()
        cls.broker.kill()
        cls.dir.cleanup()
        assert status == 0, f"the hub ended with {status}"


INTERVAL = 3  # seconds: long beside the time a change takes here, even on a loaded machine


class IntervalTest(PaceCase):
    # One message per topic and interval at most; a deadband of one step (every change counts).
    pace_args = ["--mqtt-interval", f"{INTERVAL}s", "--mqtt-deadband", "1",
                 "--mqtt-counter-interval", f"{INTERVAL}s"]

    def test_fast_changes_come_at_most_once_per_interval_and_the_latest_wins(self):
        # (sim item, channel, values set one after another, topic leaf)
        cases = [
            ("analog", 1, list(range(10, 250, 12)), "analog_input/1"),
            ("input", 3, ["on", "off"] * 8 + ["on"], "input/3"),
            ("counter", 2, list(range(100, 2100, 100)), "counter/2"),
        ]
        for item, channel, values, leaf in cases:
            with self.subTest(leaf=leaf):
                topic = f"{CARD_TOPIC}/{leaf}"
                before = self.client.count(topic)
                start = time.monotonic()
                for value in values:
                    self.hub.sim("set", self.hub.slot, item, channel, value)
                    time.sleep(0.05)  # over two poll periods: the hub sees every value
                last = values[-1]
                expected = {"on": "ON", "off": "OFF"}.get(last, str(last))
                self.client.wait_value(topic, expected)
                elapsed = time.monotonic() - start
                sent = self.client.count(topic) - before
                # The first change at once, then one per interval: never one per change.
                self.assertLessEqual(sent, int(elapsed / INTERVAL) + 2,
                                     f"{sent} messages for {len(values)} changes in "
                                     f"{elapsed:.1f} s")
                self.assertGreaterEqual(sent, 1)
                self.assertGreater(len(values), int(elapsed / INTERVAL) + 2,
                                   "the case must outrun the limit")


class DeadbandTest(PaceCase):
    pace_args = ["--mqtt-interval", "50ms", "--mqtt-deadband", "3", "--mqtt-counter-interval",
                 "1s"]

    def test_counters_come_at_their_own_slower_pace(self):
        counter = f"{CARD_TOPIC}/counter/1"
        analog = f"{CARD_TOPIC}/analog_input/1"
        before = {topic: self.client.count(topic) for topic in (counter, analog)}
        start = time.monotonic()
        for step in range(1, 21):
            self.hub.sim("set", self.hub.slot, "counter", 1, step * 10)
            self.hub.sim("set", self.hub.slot, "analog", 1, 100 + (step % 2) * 50)
            time.sleep(0.05)
        self.client.wait_value(counter, "200")
        self.client.wait_value(analog, "100")
        elapsed = time.monotonic() - start
        counts = {topic: self.client.count(topic) - before[topic] for topic in before}
        self.assertLessEqual(counts[counter], int(elapsed) + 2, counts)
        # The analog input, at the shorter interval, told every one of its 20 changes.
        self.assertGreaterEqual(counts[analog], 15, counts)

    def test_analog_inputs_move_by_the_deadband(self):
        topic = f"{CARD_TOPIC}/analog_input/2"
        # (level set on the board, what the topic shows after it)
        cases = [
            (100, "100"),
            (102, "100"),  # within 3 of what was published: not sent
            (98, "100"),
            (103, "103"),  # 3 away: sent
            (101, "103"),
            (100, "100"),
            (253, "253"),
            (255, "255"),  # the ends of the range are always shown
            (252, "252"),
            (1, "1"),
            (0, "0"),
        ]
        for level, shown in cases:
            with self.subTest(level=level):
                self.hub.sim("set", self.hub.slot, "analog", 2, level)
                self.client.wait_value(topic, shown)
                # Long enough for a publish that should not come to have come.
                time.sleep(0.4)
                self.assertEqual(self.client.value(topic), shown)


class QosTest(PaceCase):
    pace_args = ["--mqtt-interval", "50ms", "--mqtt-counter-interval", "50ms"]

    def test_values_that_may_be_lost_go_at_qos_0_and_the_rest_at_qos_1(self):
        self.hub.sim("set", self.hub.slot, "analog", 1, 77)
        self.hub.sim("set", self.hub.slot, "counter", 1, 5)
        self.hub.sim("set", self.hub.slot, "input", 1, "on")
        self.client.publish(f"{CARD_TOPIC}/output/2/set", "ON")
        for leaf, payload in [("analog_input/1", "77"), ("counter/1", "5"), ("input/1", "ON"),
                              ("output/2", "ON")]:
            self.client.wait_value(f"{CARD_TOPIC}/{leaf}", payload)
        # (topic, QoS) as the subscriber (at QoS 1) received them
        cases = [
            (f"{CARD_TOPIC}/analog_input/1", 0),
            (f"{CARD_TOPIC}/analog_input/2", 0),
            (f"{CARD_TOPIC}/counter/1", 0),
            (f"{CARD_TOPIC}/input/1", 1),
            (f"{CARD_TOPIC}/output/2", 1),
            (f"{CARD_TOPIC}/outputs", 1),
            (f"{CARD_TOPIC}/present", 1),
            (f"{CARD_TOPIC}/status", 1),
            (f"{BASE}/status", 1),
        ]
        for topic, qos in cases:
            with self.subTest(topic=topic):
                self.assertEqual(self.client.qos.get(topic), qos)


PUBLISH_LINE = re.compile(r"Received PUBLISH from tavik-hub-pace \(d\d, q\d, r\d, m\d+, '([^']*)'")


class SessionTest(unittest.TestCase):
    """A broker restart: one that kept the hub's session (persistence) is sent "online" and what
    changed; one that lost it is sent everything again."""

    def run_restart(self, persistence):
        directory = TempDir()
        broker = Broker(directory.path, persistence=persistence).start()
        hub = Hub(directory.path, "pace",
                  hub_args(broker.port, "--mqtt-reconnect-spread", "1s"))
        client = None
        try:
            hub.start()
            hub.sim("unplug", "--all")
            hub.slot = int(hub.sim("plug", CARD))
            client = Client(broker.port)
            client.subscribe("homeassistant/#")
            client.subscribe(f"{BASE}/#")
            client.wait_value(f"{CARD_TOPIC}/status", "open")
            wait_for(lambda: client.value(f"homeassistant/device/tavik_pace_card{CARD}/config"),
                     what="the discovery config")
            time.sleep(2)  # every value sent and saved
            broker.kill(signal.SIGTERM)  # saves what it holds when persistent
            hub.wait_log("lost the connection to")
            hub.sim("set", hub.slot, "input", 4, "on")  # a change while the broker is away
            time.sleep(0.5)
            log_start = len(broker.log())
            broker.start()
            wait_for(lambda: hub.log().count("mqtt: connected to") >= 2, timeout=40,
                     what="the hub to connect again")
            fresh = Client(broker.port)
            try:
                fresh.subscribe(f"{BASE}/#")
                fresh.subscribe("homeassistant/#")
                # Either way the broker holds the whole state afterwards.
                fresh.wait_value(f"{CARD_TOPIC}/input/4", "ON")
                fresh.wait_value(f"{CARD_TOPIC}/input/1", "OFF")
                fresh.wait_value(f"{BASE}/status", "online")
                wait_for(lambda: fresh.value(
                    f"homeassistant/device/tavik_pace_card{CARD}/config"), what="the config")
            finally:
                fresh.close()
            time.sleep(1)
            return PUBLISH_LINE.findall(broker.log()[log_start:])
        finally:
            if client:
                client.close()
            hub.sim("unplug", "--all")
            status = hub.stop()
            broker.kill()
            directory.cleanup()
            self.assertEqual(status, 0)

    def test_a_kept_session_gets_online_and_what_changed(self):
        sent = self.run_restart(persistence=True)
        self.assertIn(f"{BASE}/status", sent)
        self.assertIn(f"{CARD_TOPIC}/input/4", sent)
        # Besides those, at most the QoS 0 values, which may have been lost in flight.
        may = {f"{BASE}/status", f"{CARD_TOPIC}/input/4"} | {
            f"{CARD_TOPIC}/{leaf}/{n}" for leaf in ("analog_input", "counter") for n in (1, 2)}
        self.assertLessEqual(set(sent), may, sent)

    def test_a_lost_session_gets_everything_again(self):
        sent = self.run_restart(persistence=False)
        for topic in (f"{BASE}/status", f"{CARD_TOPIC}/input/4", f"{CARD_TOPIC}/input/1",
                      f"{CARD_TOPIC}/present", f"homeassistant/device/tavik_pace_card{CARD}/config"):
            self.assertIn(topic, sent)


if __name__ == "__main__":
    unittest.main()
