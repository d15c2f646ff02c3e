"""tavik-hub's MQTT adapter against a real mosquitto broker and virtual boards.

Every check looks at the board itself (tavik-sim show --json), at what a real MQTT client
received, or at what the hub logged.
"""

import json
import os
import random
import signal
import subprocess
import sys
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mqtt_fixture import (NO_SECOND_HUB, NO_TLS, NO_UNIX_SOCKET, WINE, Broker, Client, Hub,  # noqa: E402
                          TempDir, private_file, wait_for)

CARD = 1
BASE = "tavik/lab"
CARD_TOPIC = f"{BASE}/card/{CARD}"
BC_RESET_COUNTER1 = 3  # board command bytes
BC_RESET_COUNTER2 = 4
BC_SET_OUTPUTS = 5
COMPONENT_COUNTS = {"binary_sensor": 5, "switch": 8, "sensor": 4, "number": 2, "button": 2}


def hub_args(broker_url, node="lab", *more):
    return ["--mqtt", broker_url, "--mqtt-node", node, *more]


def new_reports(hub, before_total):
    """The output reports the board received since `before_total`, oldest first."""
    board = hub.board(hub.slot)
    count = board["reports_total"] - before_total
    assert 0 <= count <= len(board["reports"]), f"{count} new reports, more than the log holds"
    return board["reports"][len(board["reports"]) - count:] if count else []


def http_status(hub, card):
    url = f"http://127.0.0.1:{hub.http_port}/api/cards/{card}"
    request = urllib.request.Request(url, headers={"Authorization": "Bearer " + hub.token()})
    with urllib.request.urlopen(request, timeout=10) as response:
        return json.loads(response.read())["status"]


# Home Assistant's documented abbreviations of the discovery keys the hub may use.
ABBREVIATIONS = {
    "avty": "availability", "avty_mode": "availability_mode", "avty_t": "availability_topic",
    "cmd_t": "command_topic", "cmd_tpl": "command_template", "cmps": "components",
    "dev": "device", "o": "origin", "p": "platform", "pl_avail": "payload_available",
    "pl_not_avail": "payload_not_available", "pl_on": "payload_on", "pl_off": "payload_off",
    "pl_prs": "payload_press", "ret": "retain", "stat_cla": "state_class",
    "stat_t": "state_topic", "stat_on": "state_on", "stat_off": "state_off", "t": "topic",
    "uniq_id": "unique_id", "obj_id": "object_id",
}
DEVICE_ABBREVIATIONS = {"ids": "identifiers", "mf": "manufacturer", "mdl": "model",
                        "sw": "sw_version", "hw": "hw_version", "sn": "serial_number"}
ORIGIN_ABBREVIATIONS = {"sw": "sw_version", "url": "support_url"}
# Options of the device's body that its components inherit (HA's shared options).
SHARED_OPTIONS = {"availability", "availability_mode", "availability_topic",
                  "payload_available", "payload_not_available", "state_topic",
                  "command_topic", "qos"}
# Keys each platform takes, besides these common ones.
COMMON_KEYS = {"platform", "name", "unique_id", "availability", "availability_mode", "qos",
               "object_id"}
PLATFORM_KEYS = {
    "binary_sensor": {"state_topic", "payload_on", "payload_off"},
    "sensor": {"state_topic", "state_class"},
    "switch": {"state_topic", "command_topic", "payload_on", "payload_off", "state_on",
               "state_off", "retain"},
    "number": {"state_topic", "command_topic", "command_template", "min", "max", "step", "mode",
               "retain"},
    "button": {"command_topic", "command_template", "payload_press", "retain"},
}


def expand_keys(config, table):
    """A mapping with every abbreviated key written out, as Home Assistant reads it; fails on
    a full key that has a short form (the config would not be as compact as it can be)."""
    long_forms = set(table.values())
    out = {}
    for key, value in config.items():
        assert key not in long_forms or key in ("name", "min", "max", "step", "mode", "qos"), \
            f"{key} has a short form"
        out[table.get(key, key)] = value
    return out


def expand_device_config(payload):
    """A device discovery config as Home Assistant reads it: (device, origin, {component id:
    the component's config with the shared options merged and the base topic put in})."""
    config = expand_keys(json.loads(payload), ABBREVIATIONS)
    device = expand_keys(config["device"], DEVICE_ABBREVIATIONS)
    origin = expand_keys(config["origin"], ORIGIN_ABBREVIATIONS)
    shared = {key: value for key, value in config.items() if key in SHARED_OPTIONS}
    if "availability" in shared:
        shared["availability"] = [expand_keys(a, ABBREVIATIONS) for a in shared["availability"]]
    assert set(config) <= {"device", "origin", "components"} | SHARED_OPTIONS, set(config)
    components = {}
    for component_id, raw in config["components"].items():
        component = dict(shared)
        component.update(expand_keys(raw, ABBREVIATIONS))
        base = component.pop("~", None)
        for key, value in list(component.items()):
            if base and key.endswith("topic") and isinstance(value, str):
                component[key] = (base + value[1:] if value.startswith("~") else
                                  value[:-1] + base if value.endswith("~") else value)
        components[component_id] = component
    return device, origin, components


def discovery_configs(client, card, node="lab"):
    """The components of a card's device discovery config (none while it holds nothing)."""
    payload = client.value(f"homeassistant/device/tavik_{node}_card{card}/config")
    if not payload:
        return {}
    return expand_device_config(payload)[2]


class HubCase(unittest.TestCase):
    """A broker, one hub on it with a board at CARD, and a client subscribed to everything."""

    broker_options = {}
    extra_hub_args = ["--mqtt-forget-after", "2s"]

    @classmethod
    def setUpClass(cls):
        cls.dir = TempDir()
        cls.broker = Broker(cls.dir.path, **cls.broker_options).start()
        cls.hub = Hub(cls.dir.path, "lab",
                      hub_args(f"mqtt://127.0.0.1:{cls.broker.port}", "lab",
                               *cls.extra_hub_args))
        cls.hub.start()
        cls.hub.sim("unplug", "--all")
        cls.hub.slot = int(cls.hub.sim("plug", CARD))
        cls.client = Client(cls.broker.port)
        cls.client.subscribe("tavik/#")
        cls.client.subscribe("homeassistant/#")
        cls.client.wait_value(f"{CARD_TOPIC}/status", "open")

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.hub.sim("unplug", "--all")
        status = cls.hub.stop()
        cls.broker.kill()
        cls.dir.cleanup()
        assert status == 0, f"the hub ended with {status}"

    def command(self, leaf, payload):
        self.client.publish(f"{CARD_TOPIC}/{leaf}", payload)


class CommandsAndStateTest(HubCase):
    def test_commands_reach_the_board_and_come_back_as_state(self):
        # (command leaf, payload, board field, index or None, board value, state leaf, payload)
        cases = [
            ("output/1/set", "ON", "digital_outputs", None, 0x01, "output/1", "ON"),
            ("output/8/set", "1", "digital_outputs", None, 0x81, "output/8", "ON"),
            ("output/1/set", "OFF", "digital_outputs", None, 0x80, "output/1", "OFF"),
            ("output/8/set", "0", "digital_outputs", None, 0x00, "outputs", "0"),
            ("outputs/set", "165", "digital_outputs", None, 165, "outputs", "165"),
            ("outputs/set", "255", "digital_outputs", None, 255, "output/7", "ON"),
            ("outputs/set", "0", "digital_outputs", None, 0, "output/3", "OFF"),
            ("analog_output/1/set", "200", "analog_outputs", 0, 200, "analog_output/1", "200"),
            ("analog_output/2/set", "255", "analog_outputs", 1, 255, "analog_output/2", "255"),
            ("analog_output/1/set", "0", "analog_outputs", 0, 0, "analog_output/1", "0"),
            # The board's debounce value is round(2.20869 * ms^0.5328), at least 1, at most 255.
            ("debounce/1/set", "100", "debounce", 0, 26, "debounce/1", "100"),
            ("debounce/2/set", "0", "debounce", 1, 1, "debounce/2", "0"),
            ("debounce/2/set", "10000", "debounce", 1, 255, "debounce/2", "10000"),
        ]
        for leaf, payload, field, index, value, state_leaf, state in cases:
            with self.subTest(leaf=leaf, payload=payload):
                self.command(leaf, payload)

                def on_board():
                    shown = self.hub.board(self.hub.slot)[field]
                    return (shown if index is None else shown[index]) == value

                wait_for(on_board, what=f"{field} = {value} on the board")
                self.client.wait_value(f"{CARD_TOPIC}/{state_leaf}", state)

    def test_counter_reset_is_carried_out_once_per_request_id(self):
        self.hub.sim("set", self.hub.slot, "counter", 1, 500)
        self.client.wait_value(f"{CARD_TOPIC}/counter/1", "500")
        before = self.hub.board(self.hub.slot)["reports_total"]
        for request_id in ("r-1", "r-1", "r-2"):
            self.command("counter_reset/1/set", request_id)
        self.command("analog_output/2/set", "42")  # comes after them, in order
        wait_for(lambda: self.hub.board(self.hub.slot)["analog_outputs"][1] == 42)
        commands = [report[1] for report in new_reports(self.hub, before)]
        self.assertEqual(commands, [BC_RESET_COUNTER1, BC_RESET_COUNTER1, BC_SET_OUTPUTS])
        self.client.wait_value(f"{CARD_TOPIC}/counter/1", "0")
        self.hub.wait_log("this reset was carried out before")

    def test_input_changes_arrive_as_messages(self):
        cases = [
            (("input", 1, "on"), "input/1", "ON"),
            (("input", 5, "on"), "input/5", "ON"),
            (("input", 1, "off"), "input/1", "OFF"),
            (("inputs", 0x20), "input/2", "ON"),  # raw bit 0x20 is input 2
            (("analog", 1, 17), "analog_input/1", "17"),
            (("analog", 2, 250), "analog_input/2", "250"),
            (("counter", 2, 65535), "counter/2", "65535"),
            (("counter", 2, 0), "counter/2", "0"),
        ]
        for change, leaf, payload in cases:
            with self.subTest(change=change):
                self.hub.sim("set", self.hub.slot, *change)
                self.client.wait_value(f"{CARD_TOPIC}/{leaf}", payload)
        # Retained: a client that comes later is told the state at once.
        late = Client(self.broker.port)
        try:
            late.subscribe(f"{CARD_TOPIC}/#")
            late.wait_value(f"{CARD_TOPIC}/input/2", "ON")
            late.wait_value(f"{CARD_TOPIC}/analog_input/2", "250")
            self.assertTrue(all(retain for _, _, retain in late.received()))
        finally:
            late.close()

    def test_discovery_configs_are_complete_and_work(self):
        topic = f"homeassistant/device/tavik_lab_card{CARD}/config"
        wait_for(lambda: self.client.value(topic), what="the device discovery config")
        device, origin, configs = expand_device_config(self.client.value(topic))
        self.assertEqual(device["identifiers"], [f"tavik_lab_card{CARD}"])
        self.assertTrue(device["name"] and origin["name"])
        components = {}
        unique_ids = set()
        for component_id, config in configs.items():
            platform = config["platform"]
            components[platform] = components.get(platform, 0) + 1
            self.assertLessEqual(set(config), COMMON_KEYS | PLATFORM_KEYS[platform], component_id)
            unique_ids.add(config["unique_id"])
            self.assertTrue(config["name"])
            self.assertEqual(config["availability_mode"], "all")
            for availability in config["availability"]:
                # Each availability topic holds a retained value it knows.
                self.assertIn(self.client.value(availability["topic"]),
                              (availability.get("payload_available", "online"),
                               availability.get("payload_not_available", "offline")))
            if platform in ("binary_sensor", "sensor", "switch", "number"):
                self.assertIsNotNone(self.client.value(config["state_topic"]), component_id)
            if platform in ("switch", "number", "button"):
                self.assertTrue(config["command_topic"].startswith(CARD_TOPIC + "/"))
                self.assertTrue(config["command_topic"].endswith("/set"))
                self.assertEqual(config["qos"], 1, "commands go at QoS 1")
            if platform == "number":
                self.assertEqual((config["min"], config["max"]), (0, 255))
        self.assertEqual(components, COMPONENT_COUNTS)
        self.assertEqual(len(unique_ids), 21)
        self.assertEqual(discovery_configs(self.client, 0), {}, "no board at card 0")
        # The configs of earlier versions, one per entity, are cleared.
        old = [t for t, p in self.client.latest.items()
               if p and t.startswith("homeassistant/") and "/device/" not in t]
        self.assertEqual(old, [])

        # What Home Assistant would send on the switch's command topic reaches the board.
        switch = configs["output4"]
        self.client.publish(switch["command_topic"], switch.get("payload_on", "ON"))
        wait_for(lambda: self.hub.board(self.hub.slot)["digital_outputs"] & 0x08)
        self.client.wait_value(switch["state_topic"], switch.get("state_on", "ON"))
        self.client.publish(switch["command_topic"], switch.get("payload_off", "OFF"))
        wait_for(lambda: not self.hub.board(self.hub.slot)["digital_outputs"] & 0x08)

    def test_bad_payloads_and_topics_change_nothing(self):
        # (topic, payload, what the hub logs)
        cases = [
            (f"{CARD_TOPIC}/output/1/set", "BAD", "must be ON or OFF"),
            (f"{CARD_TOPIC}/output/1/set", "on", "must be ON or OFF"),
            (f"{CARD_TOPIC}/output/1/set", " ON", "must be ON or OFF"),
            (f"{CARD_TOPIC}/output/1/set", "", "must be ON or OFF"),
            (f"{CARD_TOPIC}/output/1/set", b"\x00\xff", "must be ON or OFF"),
            (f"{CARD_TOPIC}/output/9/set", "ON", "the output must be 1..8"),
            (f"{CARD_TOPIC}/output/0/set", "ON", "the output must be 1..8"),
            (f"{CARD_TOPIC}/output/01/set", "ON", "the output must be 1..8"),
            (f"{CARD_TOPIC}/outputs/set", "256", "the output byte 0..255"),
            (f"{CARD_TOPIC}/outputs/set", "-1", "the output byte 0..255"),
            (f"{CARD_TOPIC}/outputs/set", "0x10", "the output byte 0..255"),
            (f"{CARD_TOPIC}/outputs/set", "12.5", "the output byte 0..255"),
            (f"{CARD_TOPIC}/outputs/set", "9" * 70, "the payload is too long"),
            (f"{CARD_TOPIC}/analog_output/3/set", "10", "the analog output must be 1..2"),
            (f"{CARD_TOPIC}/analog_output/1/set", "300", "a level 0..255"),
            (f"{CARD_TOPIC}/analog_output/1/set", "1e2", "a level 0..255"),
            (f"{CARD_TOPIC}/debounce/1/set", "10001", "milliseconds 0..10000"),
            (f"{CARD_TOPIC}/debounce/3/set", "5", "the counter must be 1..2"),
            (f"{CARD_TOPIC}/counter_reset/1/set", "", "must be a request id"),
            (f"{CARD_TOPIC}/counter_reset/1/set", "has space", "must be a request id"),
            (f"{CARD_TOPIC}/counter_reset/1/set", "x" * 65, "the payload is too long"),
            (f"{CARD_TOPIC}/counter_reset/3/set", "id-1", "the counter must be 1..2"),
            (f"{CARD_TOPIC}/frobnicate/1/set", "1", "not a command topic"),
            (f"{BASE}/card/4/outputs/set", "1", "the card must be 0..3"),
            (f"{BASE}/card/x/outputs/set", "1", "the card must be 0..3"),
        ]
        # Topics the hub does not listen to: another node's, a state topic, a deeper one.
        unheard = [
            (f"tavik/other/card/{CARD}/outputs/set", "255"),
            (f"tavik/lab2/card/{CARD}/outputs/set", "255"),
            (f"{CARD_TOPIC}/outputs", "255"),
            (f"{CARD_TOPIC}/output/1/extra/set", "ON"),
            (f"other/lab/card/{CARD}/outputs/set", "255"),
        ]
        self.hub.sim("set", self.hub.slot, "counter", 1, 7)
        self.client.wait_value(f"{CARD_TOPIC}/counter/1", "7")
        before = self.hub.board(self.hub.slot)
        for topic, payload, _ in cases:
            self.client.publish(topic, payload)
        for topic, payload in unheard:
            self.client.publish(topic, payload)
        marker = (before["analog_outputs"][0] + 1) % 256
        self.command("analog_output/1/set", str(marker))  # heard after all of them
        wait_for(lambda: self.hub.board(self.hub.slot)["analog_outputs"][0] == marker)
        after = self.hub.board(self.hub.slot)
        self.assertEqual(after["reports_total"], before["reports_total"] + 1, "only the marker")
        for field in ("digital_outputs", "debounce", "counters"):
            self.assertEqual(after[field], before[field], field)
        log = self.hub.log()
        for topic, payload, reason in cases:
            with self.subTest(topic=topic, payload=payload):
                raw = payload if isinstance(payload, bytes) else payload.encode()
                shown = "".join(chr(c) if 0x20 <= c < 0x7F else f"\\x{c:02x}" for c in raw[:64])
                self.assertIn(f"ignored {topic} \"{shown}", log)
                line = next(line for line in log.splitlines()
                            if f"ignored {topic} \"{shown}" in line)
                self.assertIn(reason, line)
        for topic, _ in unheard:
            self.assertNotIn(topic + " ", log)


class BurstTest(HubCase):
    """Commands far faster than the board takes them, all QoS 1 on the broker's default
    settings: the hub takes them off the connection at once, so the broker's queue for it never
    overflows, and carries them out so that nothing that matters is lost."""

    def publish_all(self, messages):
        sent = [self.client.publish(f"{CARD_TOPIC}/{leaf}", payload, wait=False)
                for leaf, payload in messages]
        for info in sent:
            info.wait_for_publish(timeout=120)
            self.assertTrue(info.is_published(), "the broker did not take every command")

    def test_the_board_ends_in_the_state_of_the_last_command_on_each_topic(self):
        rng = random.Random(22)
        messages = []
        for n in range(3000):
            messages.append(("outputs/set", str(rng.randrange(256))))
            if n % 7 == 0:
                messages.append((f"output/{rng.randrange(1, 9)}/set", rng.choice(["ON", "OFF"])))
            if n % 5 == 0:
                messages.append((f"analog_output/{rng.randrange(1, 3)}/set",
                                 str(rng.randrange(256))))
        messages += [("outputs/set", "183"), ("output/2/set", "OFF"), ("output/7/set", "ON")]
        # What carrying out every command in order leaves.
        digital, analog = 0, [0, 0]
        for leaf, payload in messages:
            parts = leaf.split("/")
            if parts[0] == "outputs":
                digital = int(payload)
            elif parts[0] == "output":
                bit = 1 << (int(parts[1]) - 1)
                digital = digital | bit if payload == "ON" else digital & ~bit
            else:
                analog[int(parts[1]) - 1] = int(payload)
        self.assertEqual(digital, (183 & ~0x02) | 0x40)

        self.publish_all(messages)

        def final():
            board = self.hub.board(self.hub.slot)
            return board["digital_outputs"] == digital and board["analog_outputs"] == analog

        wait_for(final, timeout=60, what=f"outputs {digital}, analog {analog} on the board")
        time.sleep(1.0)  # nothing older comes after it
        board = self.hub.board(self.hub.slot)
        self.assertEqual((board["digital_outputs"], board["analog_outputs"]), (digital, analog))
        self.client.wait_value(f"{CARD_TOPIC}/outputs", str(digital))

    def test_every_counter_reset_is_carried_out_exactly_once(self):
        before = self.hub.board(self.hub.slot)["reports_total"]
        resets = [(f"counter_reset/{1 + n % 2}/set", f"burst-{n}") for n in range(1500)]
        # Each delivered twice, as a broker may after a lost acknowledgement.
        self.publish_all([message for message in resets for _ in range(2)])

        def carried():
            return self.hub.board(self.hub.slot)["reports_total"] - before

        wait_for(lambda: carried() >= len(resets), timeout=120,
                 what=f"{len(resets)} resets on the board (now {carried()}); hub log:\n"
                      f"{self.hub.log()[-3000:]}")
        time.sleep(1.0)
        self.assertEqual(carried(), len(resets), "a reset was carried out twice")
        commands = [report[1] for report in new_reports(self.hub, before + len(resets) - 64)]
        self.assertEqual(commands, [BC_RESET_COUNTER1, BC_RESET_COUNTER2] * 32)


class PresenceTest(HubCase):
    def test_board_gone_for_good_is_removed_and_comes_back(self):
        wait_for(lambda: len(discovery_configs(self.client, CARD)) == 21)
        self.client.wait_value(f"{CARD_TOPIC}/input/1", "OFF")
        self.hub.sim("unplug", self.hub.slot)
        self.client.wait_value(f"{CARD_TOPIC}/present", "OFF")
        # Gone for the forget time (2 s): configs and values deleted on the broker.
        wait_for(lambda: not discovery_configs(self.client, CARD), what="configs removed")
        self.client.wait_value(f"{CARD_TOPIC}/input/1", "")
        self.hub.wait_log(f"card {CARD} stayed away")
        fresh = Client(self.broker.port)
        try:
            fresh.subscribe("homeassistant/#")
            fresh.subscribe(f"{CARD_TOPIC}/#")
            fresh.wait_value(f"{CARD_TOPIC}/present", "OFF")
            self.assertEqual(discovery_configs(fresh, CARD), {})
            self.assertIsNone(fresh.value(f"{CARD_TOPIC}/input/1"))
        finally:
            fresh.close()
        self.hub.slot = int(self.hub.sim("plug", CARD))
        self.client.wait_value(f"{CARD_TOPIC}/present", "ON")
        wait_for(lambda: len(discovery_configs(self.client, CARD)) == 21, what="configs back")
        self.client.wait_value(f"{CARD_TOPIC}/input/1", "OFF")

    def test_a_second_hub_that_cannot_start_never_reaches_the_broker(self):
        """Another hub of this user as the same node, or one that cannot listen where it is
        told, ends at start without a word to the broker: the running hub keeps its session,
        its "online" and its commands."""
        # (the second hub's node, whether its socket cannot be made, what it says)
        cases = [("lab", False, "another tavik-hub of this user is node lab"),
                 ("spare", True, "cannot open the lock /nonexistent-tavik/tavik-hub.lock")]
        if WINE:
            # One hub per user's folder: the second ends before its node is looked at; and it
            # takes no local socket.
            cases = [("lab", False, "another tavik-hub runs in")]
        for value, (node, bad_socket, said) in enumerate(cases, start=11):
            with self.subTest(node=node, bad_socket=bad_socket):
                connections = self.broker.log().count(" as tavik-hub-")
                second = Hub(self.dir.path, f"second-{node}",
                             hub_args(f"mqtt://127.0.0.1:{self.broker.port}", node))
                if bad_socket:
                    second.args[second.args.index("--socket") + 1] = "/nonexistent-tavik/hub.sock"
                second.start()
                try:
                    status = second.process.wait(timeout=30)
                finally:
                    second.kill()
                log = second.log()
                self.assertNotEqual(status, 0, log)
                self.assertIn(said, log)
                self.assertEqual(self.broker.log().count(" as tavik-hub-"), connections,
                                 f"the second hub reached the broker:\n{log}")
                self.assertEqual(self.client.value(f"{BASE}/status"), "online")
                self.command("outputs/set", str(value))
                wait_for(lambda: self.hub.board(self.hub.slot)["digital_outputs"] == value,
                         what="the running hub to carry out a command")

    def test_availability_follows_the_hub(self):
        status = f"{BASE}/status"
        self.client.wait_value(status, "online")
        self.assertEqual(self.hub.stop(), 0)
        self.client.wait_value(status, "offline")  # said by the hub as it stops
        self.hub.start()
        self.client.wait_value(status, "online")
        self.hub.kill()
        self.client.wait_value(status, "offline")  # the broker's last will
        self.hub.start()
        self.client.wait_value(status, "online")
        self.client.wait_value(f"{CARD_TOPIC}/status", "open")



class BrokerOutageTest(unittest.TestCase):
    """The broker absent, killed and restarted: the hub goes on locally, comes back by itself,
    republishes its state, and carries out every command once."""

    def setUp(self):
        self.dir = TempDir()
        self.broker = Broker(self.dir.path, persistence=True)
        self.hub = Hub(self.dir.path, "lab",
                       hub_args(f"mqtt://127.0.0.1:{self.broker.port}", "lab"))
        self.clients = []

    def tearDown(self):
        for client in self.clients:
            client.close()
        if self.hub.process:
            self.hub.sim("unplug", "--all")
        status = self.hub.stop()
        self.broker.kill()
        self.dir.cleanup()
        self.assertEqual(status, 0, "the hub's exit status")

    def client(self, **options):
        client = Client(self.broker.port, **options)
        self.clients.append(client)
        return client

    def start_hub_with_board(self):
        self.hub.start()
        self.hub.sim("unplug", "--all")
        self.hub.slot = int(self.hub.sim("plug", CARD))

    def test_broker_absent_at_start(self):
        self.start_hub_with_board()
        self.hub.wait_log("cannot connect to")
        wait_for(lambda: self.hub.log().count("cannot connect to") >= 2, what="a second try")
        # Meanwhile the hub serves the card locally.
        wait_for(lambda: http_status(self.hub, CARD) == "open", what="the card open over HTTP")
        self.broker.start()
        self.hub.wait_log("mqtt: connected to", timeout=40)
        watcher = self.client()
        watcher.subscribe(f"{BASE}/#")
        watcher.wait_value(f"{BASE}/status", "online")
        watcher.wait_value(f"{CARD_TOPIC}/status", "open")
        watcher.publish(f"{CARD_TOPIC}/outputs/set", "66")
        wait_for(lambda: self.hub.board(self.hub.slot)["digital_outputs"] == 66)

    def test_broker_killed_and_restarted(self):
        self.broker.start()
        self.start_hub_with_board()
        watcher = self.client()
        watcher.subscribe(f"{BASE}/#")
        watcher.wait_value(f"{CARD_TOPIC}/status", "open")
        # The commander keeps its session too: what it sends while the broker is away goes
        # out when it is back.
        commander = self.client(client_id="commander", clean_session=False)
        before = self.hub.board(self.hub.slot)["reports_total"]
        sets = 0

        def send(leaf, payload):
            nonlocal sets
            if not leaf.startswith("counter_reset"):
                sets += 1
            return commander.publish(f"{CARD_TOPIC}/{leaf}", payload,
                                     wait=self.broker.process is not None)

        for output in range(1, 9):
            send(f"output/{output}/set", "ON")
        self.hub.sim("set", self.hub.slot, "counter", 1, 100)
        send("counter_reset/1/set", "a1")
        wait_for(lambda: self.hub.board(self.hub.slot)["digital_outputs"] == 0xFF)
        # The broker has written the hub's session (autosave every second) before it dies.
        database = os.path.join(self.dir.path, "mosquitto.db")
        saved_after = time.time()
        wait_for(lambda: os.path.exists(database) and os.path.getmtime(database) > saved_after,
                 what="the broker to save its sessions")
        self.broker.kill(signal.SIGKILL)
        self.hub.wait_log("lost the connection to")

        # While the broker is away: commands queued at the sender, inputs changing locally.
        send("analog_output/1/set", "11")
        send("output/1/set", "OFF")
        send("counter_reset/1/set", "b1")
        self.hub.sim("set", self.hub.slot, "input", 3, "on")
        self.hub.sim("set", self.hub.slot, "counter", 2, 42)
        wait_for(lambda: self.hub.board(self.hub.slot)["digital_outputs"] == 0xFF)

        self.broker.start()
        wait_for(lambda: self.hub.log().count("mqtt: connected to") >= 2, timeout=40,
                 what="the hub to connect again")
        wait_for(commander.connected.is_set, timeout=30, what="the commander to connect again")
        send("analog_output/2/set", "22")
        send("counter_reset/1/set", "b1")  # a repeat: not carried out again
        send("counter_reset/1/set", "c1")
        # The last one, with a byte no command before it left (output/1 OFF left 254): all
        # before it are done when it is.
        send("outputs/set", "170")
        wait_for(lambda: self.hub.board(self.hub.slot)["analog_outputs"] == [11, 22] and
                 self.hub.board(self.hub.slot)["digital_outputs"] == 170,
                 what="every command on the board")
        commands = [report[1] for report in new_reports(self.hub, before)]
        self.assertEqual(commands.count(BC_RESET_COUNTER1), 3, commands)  # a1, b1, c1
        self.assertEqual(commands.count(BC_SET_OUTPUTS), sets, commands)
        self.assertEqual(len(commands), 3 + sets, commands)

        # The state, republished: a new client is told what changed while the broker was away.
        fresh = self.client()
        fresh.subscribe(f"{BASE}/#")
        for leaf, payload in [("input/3", "ON"), ("counter/2", "42"), ("analog_output/1", "11"),
                              ("analog_output/2", "22"), ("outputs", "170"), ("output/1", "OFF"),
                              ("status", "open"), ("present", "ON")]:
            fresh.wait_value(f"{CARD_TOPIC}/{leaf}", payload)
        fresh.wait_value(f"{BASE}/status", "online")

    def test_reset_delivered_again_after_a_restart_is_not_carried_out_twice(self):
        self.broker.start()
        self.start_hub_with_board()
        sender = self.client()
        sender.subscribe(f"{BASE}/#")
        sender.wait_value(f"{CARD_TOPIC}/status", "open")
        self.hub.sim("set", self.hub.slot, "counter", 1, 100)
        sender.publish(f"{CARD_TOPIC}/counter_reset/1/set", "r-once")
        wait_for(lambda: self.hub.board(self.hub.slot)["counters"][0] == 0, what="the reset")
        for how in ("stopped", "killed"):
            with self.subTest(how):
                self.hub.sim("set", self.hub.slot, "counter", 1, 77)
                if how == "stopped":
                    self.assertEqual(self.hub.stop(), 0)
                else:
                    self.hub.kill()
                connected = self.hub.log().count("mqtt: connected to")
                self.hub.start()
                wait_for(lambda: self.hub.log().count("mqtt: connected to") > connected and
                         http_status(self.hub, CARD) == "open", what="the hub back")
                before = self.hub.board(self.hub.slot)["reports_total"]
                repeats = self.hub.log().count("this reset was carried out before")
                sender.publish(f"{CARD_TOPIC}/counter_reset/1/set", "r-once")
                sender.publish(f"{CARD_TOPIC}/analog_output/2/set", str(len(how)))  # after it
                wait_for(lambda: self.hub.board(self.hub.slot)["analog_outputs"][1] == len(how))
                commands = [report[1] for report in new_reports(self.hub, before)]
                self.assertNotIn(BC_RESET_COUNTER1, commands)
                self.assertEqual(self.hub.board(self.hub.slot)["counters"][0], 77)
                wait_for(lambda: self.hub.log().count("this reset was carried out before") >
                         repeats, what="the repeat said")
        # A new id is carried out.
        sender.publish(f"{CARD_TOPIC}/counter_reset/1/set", "r-new")
        wait_for(lambda: self.hub.board(self.hub.slot)["counters"][0] == 0, what="a new reset")

    def test_retained_command_is_not_carried_out_again(self):
        self.broker.start()
        self.start_hub_with_board()
        sender = self.client()
        sender.subscribe(f"{BASE}/#")
        sender.wait_value(f"{CARD_TOPIC}/status", "open")
        # Carried out as it arrives; the broker keeps it and hands it to the next subscription.
        sender.publish(f"{CARD_TOPIC}/output/2/set", "ON", retain=True)
        wait_for(lambda: self.hub.board(self.hub.slot)["digital_outputs"] == 0x02)
        # Switched off again by a command that is not retained: the broker keeps the retained
        # ON, and the hub keeps the OFF over its restart.
        sender.publish(f"{CARD_TOPIC}/output/2/set", "OFF")
        wait_for(lambda: self.hub.board(self.hub.slot)["digital_outputs"] == 0)
        self.assertEqual(self.hub.stop(), 0)
        self.hub.start()
        self.hub.wait_log("a command must not be retained")
        # A command before the new hub has opened the card would find it not open.
        wait_for(lambda: http_status(self.hub, CARD) == "open", what="the card open again")
        sender.publish(f"{CARD_TOPIC}/analog_output/2/set", "9")
        wait_for(lambda: self.hub.board(self.hub.slot)["analog_outputs"][1] == 9)
        self.assertEqual(self.hub.board(self.hub.slot)["digital_outputs"], 0)
        sender.publish(f"{CARD_TOPIC}/output/2/set", "", retain=True)  # delete it



def make_certificates(directory):
    """A CA of the test's own, a broker certificate for localhost and 127.0.0.1 and a client
    certificate, both signed by it; and a second CA that signed neither."""
    def run(*args):
        subprocess.run(["openssl", *args], cwd=directory, check=True, capture_output=True,
                       timeout=60)

    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    for ca in ("ca", "other-ca"):
        run("req", "-x509", *key, "-keyout", f"{ca}.key", "-out", f"{ca}.pem", "-days", "2",
            "-subj", f"/CN=Tavik test {ca}")
    with open(os.path.join(directory, "server.ext"), "w") as file:
        file.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    for name, extensions in (("server", ["-extfile", "server.ext"]), ("client", [])):
        run("req", *key, "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj",
            f"/CN=tavik-{name}")
        run("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", f"{name}.pem", "-days", "2", *extensions)
    os.chmod(os.path.join(directory, "client.key"), 0o600)
    return {name: os.path.join(directory, name) for name in
            ("ca.pem", "other-ca.pem", "server.pem", "server.key", "client.pem", "client.key")}


class CredentialsAndTlsTest(unittest.TestCase):
    """A broker that wants a password everywhere and a client certificate on its TLS port."""

    HUB_PASSWORD = "hub-secret-7f3a"

    @classmethod
    def setUpClass(cls):
        cls.dir = TempDir()
        cls.files = make_certificates(cls.dir.path)
        cls.broker = Broker(
            cls.dir.path, users={"hub": cls.HUB_PASSWORD, "tester": "tester-secret"},
            tls=(cls.files["ca.pem"], cls.files["server.pem"], cls.files["server.key"], True))
        cls.broker.start()
        cls.client = Client(cls.broker.port, credentials=("tester", "tester-secret"))
        cls.client.subscribe("tavik/#")

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.broker.kill()
        cls.dir.cleanup()

    def credentials(self, name, text, mode=0o600):
        path = private_file(os.path.join(self.dir.path, name), text)
        os.chmod(path, mode)
        return path

    def run_hub(self, name, args):
        hub = Hub(self.dir.path, name, args)
        hub.start()
        self.addCleanup(lambda: hub.process and hub.stop())
        return hub

    def test_wrong_credentials_are_reported_and_retried(self):
        path = self.credentials("wrong", "hub\nnot-the-password\n")
        hub = self.run_hub("wrong", hub_args(f"mqtt://127.0.0.1:{self.broker.port}", "wrong",
                                             "--mqtt-credentials", path))
        hub.wait_log("the broker refused the connection")
        wait_for(lambda: hub.log().count("the broker refused the connection") >= 2,
                 what="a second try")
        line = next(l for l in hub.log().splitlines() if "refused the connection" in l)
        self.assertIn("not authorised", line.lower().replace("authorized", "authorised"))
        self.assertIn(f"credentials from {path}", line)
        self.assertIn("trying again in", line)
        self.assertEqual(http_status(hub, 0), "closed", "the hub serves on")
        self.assertNotIn("not-the-password", hub.log())
        self.assertEqual(hub.stop(), 0)

    @unittest.skipIf(WINE, NO_TLS)
    def test_tls_with_ca_and_client_certificate(self):
        path = self.credentials("right", f"hub\n{self.HUB_PASSWORD}\n")
        hub = self.run_hub("tls", hub_args(
            f"mqtts://localhost:{self.broker.tls_port}", "tls", "--mqtt-credentials", path,
            "--mqtt-ca", self.files["ca.pem"], "--mqtt-cert", self.files["client.pem"],
            "--mqtt-key", self.files["client.key"]))
        hub.sim("unplug", "--all")
        hub.slot = int(hub.sim("plug", 2))
        self.client.wait_value("tavik/tls/card/2/status", "open")
        self.client.publish("tavik/tls/card/2/outputs/set", "129")
        wait_for(lambda: hub.board(hub.slot)["digital_outputs"] == 129)
        self.client.wait_value("tavik/tls/card/2/outputs", "129")
        self.assertNotIn(self.HUB_PASSWORD, hub.log())
        hub.sim("unplug", "--all")
        self.assertEqual(hub.stop(), 0)

    @unittest.skipIf(WINE, NO_TLS)
    def test_tls_broker_signed_by_another_ca_is_refused(self):
        path = self.credentials("right2", f"hub\n{self.HUB_PASSWORD}\n")
        hub = self.run_hub("other-ca", hub_args(
            f"mqtts://localhost:{self.broker.tls_port}", "otherca", "--mqtt-credentials", path,
            "--mqtt-ca", self.files["other-ca.pem"], "--mqtt-cert", self.files["client.pem"],
            "--mqtt-key", self.files["client.key"]))
        hub.wait_log("certificate verify failed")
        hub.wait_log("cannot connect to mqtts://")
        self.assertNotIn("mqtt: connected", hub.log())
        self.assertEqual(hub.stop(), 0)

    def test_unsafe_or_wrong_settings_are_refused_at_start(self):
        url = f"mqtt://127.0.0.1:{self.broker.port}"
        tls_url = f"mqtts://localhost:{self.broker.tls_port}"
        readable = self.credentials("readable", f"hub\n{self.HUB_PASSWORD}\n", 0o644)
        no_user = self.credentials("no-user", "\nsecret-without-user\n")
        open_key = os.path.join(self.dir.path, "open.key")
        with open(self.files["client.key"]) as source, open(open_key, "w") as target:
            target.write(source.read())
        os.chmod(open_key, 0o644)
        # What the Windows build says instead: its own words for a file others may read, and
        # mqtts:// and unix: refused before anything else is looked at.
        others_read = "no other account may read" if WINE else "others cannot read"

        def tls(said):
            return "mqtts:// is not available in the Windows build" if WINE else said

        # (arguments, exit status, what the hub says)
        cases = [
            (["--mqtt", url, "--mqtt-credentials", readable], 1, others_read),
            (["--mqtt", url, "--mqtt-credentials", no_user], 1, "user name on its first line"),
            (["--mqtt", url, "--mqtt-credentials", "/nonexistent/creds"], 1, "cannot read"),
            (["--mqtt", tls_url, "--mqtt-cert", self.files["client.pem"], "--mqtt-key",
              open_key], 1, tls("others cannot read")),
            (["--mqtt", tls_url, "--mqtt-cert", self.files["client.pem"]], 1, tls("go together")),
            (["--mqtt", url, "--mqtt-ca", self.files["ca.pem"]], 1, "need an mqtts://"),
            (["--mqtt", tls_url, "--mqtt-ca", "/nonexistent/ca.pem"], 1, tls("cannot read")),
            (["--mqtt", f"mqtt://hub:{self.HUB_PASSWORD}@127.0.0.1:1883"], 1,
             "must not carry credentials"),
            (["--mqtt", "http://127.0.0.1:1883"], 1, "must start with mqtt://"),
            (["--mqtt", "mqtt://127.0.0.1:0"], 1, "port must be 1..65535"),
            (["--mqtt", "mqtt://127.0.0.1:99999"], 1, "port must be 1..65535"),
            (["--mqtt", "unix:relative/path"], 1,
             "unix: broker URLs are not available" if WINE else "absolute path"),
            (["--mqtt", url, "--mqtt-node", "bad/name"], 2, "--mqtt-node needs a name"),
            (["--mqtt", url, "--mqtt-node", "x" * 65], 2, "--mqtt-node needs a name"),
            (["--mqtt", url, "--mqtt-prefix", "a/+/b"], 2, "--mqtt-prefix needs topic levels"),
            (["--mqtt", url, "--mqtt-prefix", "a//b"], 2, "--mqtt-prefix needs topic levels"),
            (["--mqtt", url, "--mqtt-forget-after", "soon"], 2, "needs a duration"),
            (["--mqtt", url, "--no-mqtt-discovery=yes"], 2, "takes no value"),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                hub = Hub(self.dir.path, "refused", args)
                hub.start()
                self.assertEqual(hub.process.wait(timeout=30), status, hub.log())
                self.assertIn(message, hub.log())
                self.assertNotIn(self.HUB_PASSWORD, hub.log())
                hub.stop()
                os.unlink(hub.log_path)



@unittest.skipIf(WINE, f"{NO_UNIX_SOCKET}; {NO_SECOND_HUB}")
class TwoHubsTest(unittest.TestCase):
    """Two hubs on one broker, each in namespaces of its own with its own board at card 0
    (so the same card address on both), reaching the broker over its Unix socket; one client
    drives both."""

    NODES = ("north", "south")

    @classmethod
    def setUpClass(cls):
        cls.dir = TempDir()
        cls.broker = Broker(cls.dir.path, unix_socket=True).start()
        cls.hubs = {}
        try:
            for node in cls.NODES:
                hub = Hub(cls.dir.path, node, hub_args(f"unix:{cls.broker.socket_path}", node),
                          namespace=True)
                cls.hubs[node] = hub
                hub.start()
                hub.wait_log("serving http")  # its /dev/shm is mounted by then
                hub.sim("unplug", "--all")
                hub.slot = int(hub.sim("plug", 0))
            cls.client = Client(cls.broker.port)
            cls.client.subscribe("tavik/#")
            cls.client.subscribe("homeassistant/#")
            for node in cls.NODES:
                cls.client.wait_value(f"tavik/{node}/card/0/status", "open")
        except BaseException:
            # tearDownClass does not run after a failed set-up: nothing may be left running.
            for hub in cls.hubs.values():
                if hub.process is not None:
                    hub.stop()
            cls.broker.kill()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        statuses = [hub.stop() for hub in cls.hubs.values()]
        cls.broker.kill()
        cls.dir.cleanup()
        assert statuses == [0, 0], statuses

    def boards(self):
        return {node: hub.board(hub.slot) for node, hub in self.hubs.items()}

    def test_each_command_reaches_its_own_node_only(self):
        # (node, command leaf, payload, expected digital outputs per node, analog 1 per node)
        cases = [
            ("north", "output/1/set", "ON", {"north": 0x01, "south": 0x00}, None),
            ("south", "outputs/set", "240", {"north": 0x01, "south": 0xF0}, None),
            ("south", "output/1/set", "ON", {"north": 0x01, "south": 0xF1}, None),
            ("north", "outputs/set", "0", {"north": 0x00, "south": 0xF1}, None),
            ("north", "analog_output/1/set", "33", None, {"north": 33, "south": 0}),
            ("south", "analog_output/1/set", "44", None, {"north": 33, "south": 44}),
        ]
        for node, leaf, payload, digital, analog in cases:
            with self.subTest(node=node, leaf=leaf, payload=payload):
                self.client.publish(f"tavik/{node}/card/0/{leaf}", payload)
                if digital:
                    wait_for(lambda: {n: b["digital_outputs"] for n, b in
                                      self.boards().items()} == digital, what=str(digital))
                else:
                    wait_for(lambda: {n: b["analog_outputs"][0] for n, b in
                                      self.boards().items()} == analog, what=str(analog))
        self.client.wait_value("tavik/south/card/0/outputs", "241")
        self.client.wait_value("tavik/north/card/0/outputs", "0")

    def test_inputs_and_discovery_per_node(self):
        self.hubs["south"].sim("set", self.hubs["south"].slot, "input", 4, "on")
        self.client.wait_value("tavik/south/card/0/input/4", "ON")
        self.hubs["north"].sim("set", self.hubs["north"].slot, "analog", 2, 99)
        self.client.wait_value("tavik/north/card/0/analog_input/2", "99")
        self.assertEqual(self.client.value("tavik/north/card/0/input/4"), "OFF")
        self.assertEqual(self.client.value("tavik/south/card/0/analog_input/2"), "0")
        configs = {node: wait_for(lambda: len(discovery_configs(self.client, 0, node)) == 21 and
                                  discovery_configs(self.client, 0, node)) for node in self.NODES}
        ids = [{c["unique_id"] for c in configs[node].values()} for node in self.NODES]
        self.assertEqual(len(ids[0] | ids[1]), 42, "unique ids differ between the nodes")


if __name__ == "__main__":
    unittest.main()
