"""The tavik command through a running hub: outputs stay between runs, watch follows the hub's
events, list tells which boards the hub serves, --direct bypasses the hub."""

import json
import os
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import hubtest
from hubtest import Hub, OpenCardTestCase
import simbus

CARD = simbus.CARD


class CliTestCase(OpenCardTestCase):
    def tavik(self, *args, check=True, env=None):
        result = subprocess.run([hubtest.TAVIK, "-c", str(CARD), *map(str, args)],
                                capture_output=True, text=True, timeout=60,
                                env={**self.hub.env, **(env or {})})
        if check:
            self.assertEqual(result.returncode, 0, result.stderr)
        return result


class CliThroughHubTest(CliTestCase):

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


class Squatter:
    """A program of another account on the port the hub's file names: `mode` is "silent" (takes
    the connection and says nothing), "impostor" (answers as a hub would, without the proof) or
    "relay" (passes every byte to and from the real hub on its own port, with the Host the hub
    expects). What it was sent is kept in `heard`."""

    def __init__(self, mode, hub_port=None):
        self.mode, self.hub_port = mode, hub_port
        self.heard = b""
        self.lock = threading.Lock()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.stopped = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _keep(self, data):
        with self.lock:
            self.heard += data

    def _accept(self):
        while not self.stopped:
            try:
                peer, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(peer,), daemon=True).start()

    def _pipe(self, source, sink, keep):
        try:
            while data := source.recv(65536):
                if keep:
                    self._keep(data)
                    data = data.replace(b"Host: 127.0.0.1:%d" % self.port,
                                        b"Host: 127.0.0.1:%d" % self.hub_port)
                sink.sendall(data)
        except OSError:
            pass
        for end in (source, sink):
            try:
                end.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            end.close()

    def _serve(self, peer):
        peer.settimeout(30)
        if self.mode == "relay":
            hub = socket.create_connection(("127.0.0.1", self.hub_port), timeout=30)
            threading.Thread(target=self._pipe, args=(hub, peer, False), daemon=True).start()
            self._pipe(peer, hub, True)
            return
        try:
            while data := peer.recv(65536):
                self._keep(data)
                if self.mode == "impostor" and b"\r\n\r\n" in data:
                    body = json.dumps({"proof": "0" * 64}).encode()
                    peer.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                 b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
        except OSError:
            pass
        peer.close()

    def close(self):
        self.stopped = True
        self.listener.close()


@unittest.skipIf(hubtest.ON_LINUX, "on Linux tavik reaches the hub over its owner-only socket "
                 "and reads no address from a file")
class SquattedAddressTest(CliTestCase):
    """tavik reads the hub's address and token from the hub's file and sends the token only to
    a peer that proved it holds it: a stale file, or a port another program took, costs the
    token nothing, and tavik goes on with the library."""

    def test_the_token_never_goes_to_another_program(self):
        token = self.hub.token
        # (what, squatter mode or None for nothing on the port, what tavik says)
        cases = [
            ("a stale file, nothing on the port", None, None),
            ("a listener that says nothing", "silent", "did not answer as the hub does"),
            ("a listener that answers without the proof", "impostor", "does not prove it"),
            ("a listener that passes the question to the hub", "relay", "does not prove it"),
        ]
        folder = tempfile.mkdtemp(prefix="tavik-squat-", dir=self.hub.dir)
        for n, (what, mode, said) in enumerate(cases):
            with self.subTest(what):
                squatter = Squatter(mode, self.hub.port) if mode else None
                if squatter:
                    port = squatter.port
                else:
                    with socket.create_server(("127.0.0.1", 0)) as unused:
                        port = unused.getsockname()[1]
                path = os.path.join(folder, f"tavik-hub-{n}.json")
                with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
                    json.dump({"url": f"http://127.0.0.1:{port}/", "token": token,
                               "socket": ""}, f)
                value = 0x40 + n
                try:
                    run = self.tavik("write-digital", value, check=False,
                                     env={"TAVIK_HUB_FILE": path})
                finally:
                    if squatter:
                        squatter.close()
                if squatter:
                    self.assertNotIn(token.encode(), squatter.heard)
                    self.assertIn(b"GET /api/hub/proof?nonce=", squatter.heard)
                if said:
                    self.assertIn(said, run.stderr)
                    self.assertIn("its token was not sent", run.stderr)
                # tavik went on without a hub: the library opened the card and set it.
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(self.sim.board(self.slot)["digital_outputs"], value)
        # The hub itself is still reached, with its own file: it opens the card again.
        self.hub.wait_card(CARD, lambda s: s["status"] == "taken", what="taken")
        self.tavik("write-digital", 0x33)
        self.assertEqual(self.hub.card(CARD)["status"], "open")
        self.assertEqual(self.sim.board(self.slot)["digital_outputs"], 0x33)


if __name__ == "__main__":
    unittest.main()
