"""The tavik command through a running hub: outputs stay between runs, watch follows the hub's
events, list tells which boards the hub serves, --direct bypasses the hub."""

import json
import subprocess
import time
import unittest

import hubtest
from hubtest import Hub, OpenCardTestCase
import simbus

CARD = simbus.CARD


class CliThroughHubTest(OpenCardTestCase):
    def tavik(self, *args, check=True, env=None):
        result = subprocess.run([hubtest.TAVIK, "-c", str(CARD), *map(str, args)],
                                capture_output=True, text=True, timeout=60,
                                env={**self.hub.env, **(env or {})})
        if check:
            self.assertEqual(result.returncode, 0, result.stderr)
        return result

    def test_outputs_stay_between_runs(self):
        self.tavik("write-digital", 0)
        self.tavik("set-digital", 3)
        self.tavik("set-digital", 4)
        self.tavik("output-analog", 2, 99)
        board = self.sim.board(self.slot)
        self.assertEqual((board["digital_outputs"], board["analog_outputs"]), (0x0C, [0, 99]))
        self.assertEqual(self.hub.card(CARD)["outputs"], {"digital": 0x0C, "analog": [0, 99]})
        # No server of tavik's own: the hub's is the only one.
        self.assertEqual(len(simbus.server_pids()), 1)

    def test_reads_come_from_the_hub(self):
        self.sim.set_analog(self.slot, 1, 77)
        self.sim.set_counter(self.slot, 2, 300)
        self.sim.run("set", self.slot, "input", 2, "on")
        self.hub.wait_card(CARD, lambda s: s["inputs"]["counters"][1] == 300 and
                           s["inputs"]["digital"][1] and s["inputs"]["analog"][0] == 77)
        reads = json.loads(self.tavik("--json", "read-all").stdout)
        self.assertEqual((reads["analog_inputs"], reads["counters"], reads["digital_inputs"]),
                         ([77, 0], [0, 300], 2))
        self.assertEqual(self.tavik("read-analog", 1).stdout.strip(), "77")
        self.assertEqual(self.tavik("read-counter", 2).stdout.strip(), "300")
        self.assertEqual(self.tavik("read-digital", 2).stdout.strip(), "1")
        self.tavik("reset-counter", 2)
        self.assertEqual(self.sim.board(self.slot)["counters"][1], 0)

    def test_watch_follows_the_events(self):
        watcher = subprocess.Popen([hubtest.TAVIK, "-c", str(CARD), "--json", "-n", "3", "watch"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                   env=self.hub.env)
        time.sleep(1.0)
        for level in (10, 20):
            self.sim.set_analog(self.slot, 2, level)
            self.hub.wait_card(CARD, lambda s: s["inputs"]["analog"][1] == level)
        out, err = watcher.communicate(timeout=30)
        self.assertEqual(watcher.returncode, 0, err)
        levels = [json.loads(line)["analog_inputs"][1] for line in out.strip().split("\n")]
        self.assertEqual(levels, [0, 10, 20])

    def test_list(self):
        vendor = self.sim.board(self.slot)["vendor_id"]
        listed = json.loads(self.tavik("--json", "list").stdout)
        self.assertEqual(listed["boards"], [{"card": CARD, "vendor_id": vendor,
                                             "product_id": 0x5500 + CARD,
                                             "where": f"virtual slot {self.slot}",
                                             "served": True}])
        text = self.tavik("list").stdout.split("\n")
        self.assertEqual(text[0].split(), ["card", "vendor", "product", "served", "where"])
        self.assertEqual(text[1].split(), [str(CARD), f"0x{vendor:04X}", f"0x{0x5500 + CARD:04X}",
                                           "yes", "virtual", "slot", str(self.slot)])
        # Without a hub the boards are still listed, served by none.
        self.hub.stop()
        listed = json.loads(self.tavik("--json", "list").stdout)
        self.assertEqual([b["served"] for b in listed["boards"]], [False])

    def test_direct_bypasses_the_hub(self):
        self.tavik("write-digital", 0x11)
        self.tavik("--direct", "write-digital", 0x22)
        self.assertEqual(self.sim.board(self.slot)["digital_outputs"], 0x22)
        self.hub.wait_card(CARD, lambda s: s["status"] == "taken", what="taken")
        # Through the hub again: tavik opens the card, as it does without a hub.
        self.tavik("set-digital", 1)
        self.assertEqual(self.sim.board(self.slot)["digital_outputs"], 0x11 | 0x01)

    def test_card_without_board(self):
        result = self.tavik("-c", "1", "write-digital", 1, check=False)
        self.assertEqual(result.returncode, 3, result.stderr)
        self.assertIn("no board answered at card 1", result.stderr)
        self.assertEqual(self.hub.card(1)["status"], "no-board")


if __name__ == "__main__":
    unittest.main()
