"""The hub's HTTP API against a virtual board: every endpoint, and every bad request, each of
which must get a clear error and change nothing, on the hub and on the board."""

import datetime
import os
import subprocess
import tempfile
import time
import unittest

import hubtest
from hubtest import Hub, EventStream, wait_until
import simbus

CARD = simbus.CARD
PROJECT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


class ApiTest(simbus.BoardsTestCase):
    cards = (CARD,)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.hub = Hub()
        try:
            cls.hub.wait_card(CARD, lambda s: s["status"] == "open", what="the card to open")
        except BaseException:
            cls.hub.cleanup()  # tearDownClass does not run after a failed set-up
            raise

    @classmethod
    def tearDownClass(cls):
        cls.hub.cleanup()
        # The hub stops the servers it started when it ends.
        leftover = simbus.wait_no_servers()
        super().tearDownClass()
        if leftover:
            raise AssertionError(f"servers left running by the hub: {leftover}")

    def tearDown(self):
        pass  # the hub keeps its servers running between tests

    def board(self):
        return self.sim.board(self.slot)

    def post(self, action, body, card=CARD):
        return self.hub.post(f"/api/cards/{card}/{action}", body)

    def test_cards_lists_every_address(self):
        cards = self.hub.get("/api/cards").json()["cards"]
        self.assertEqual([c["card"] for c in cards], [0, 1, 2, 3])
        by_card = {c["card"]: c for c in cards}
        self.assertEqual((by_card[CARD]["present"], by_card[CARD]["status"]), (True, "open"))
        self.assertEqual((by_card[1]["present"], by_card[1]["status"]), (False, "closed"))
        self.assertRegex(by_card[CARD]["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\+00:00$")

    def test_outputs_reach_the_board_and_the_state(self):
        # (action, body, digital outputs, analog outputs) on the board and in the answer.
        self.post("digital", {"value": 0})
        self.post("analog", {"values": [0, 0]})
        cases = [
            ("digital", {"value": 0x81}, 0x81, [0, 0]),
            ("digital/3", {"on": True}, 0x85, [0, 0]),
            ("digital/1", {"on": False}, 0x84, [0, 0]),
            ("analog", {"values": [10, 250]}, 0x84, [10, 250]),
            ("analog/2", {"value": 77}, 0x84, [10, 77]),
            ("digital", {"value": 0}, 0, [10, 77]),
        ]
        for action, body, digital, analog in cases:
            with self.subTest(action=action, body=body):
                reply = self.post(action, body)
                self.assertEqual(reply.status, 200, reply)
                state = reply.json()
                self.assertEqual(state["outputs"], {"digital": digital, "analog": analog})
                board = self.board()
                self.assertEqual((board["digital_outputs"], board["analog_outputs"]),
                                 (digital, analog))

    def test_counter_reset_and_debounce(self):
        self.sim.set_counter(self.slot, 2, 500)
        self.hub.wait_card(CARD, lambda s: s["inputs"]["counters"][1] == 500)
        state = self.post("counters/2/reset", {}).json()
        self.assertEqual(state["inputs"]["counters"][1], 0)
        self.assertEqual(self.board()["counters"][1], 0)

        before = self.board()["debounce"]
        state = self.post("counters/1/debounce", {"ms": 500}).json()
        self.assertEqual(state["debounce_ms"][0], 500)
        after = self.board()["debounce"]
        self.assertNotEqual(after[0], before[0])
        self.assertEqual(after[1], before[1])

    def test_inputs_show_in_the_state(self):
        self.sim.set_analog(self.slot, 1, 123)
        self.sim.run("set", self.slot, "input", 4, "on")
        state = self.hub.wait_card(
            CARD, lambda s: s["inputs"]["analog"][0] == 123 and s["inputs"]["digital"][3])
        self.assertEqual(state["inputs"]["digital"], [False, False, False, True, False])
        self.sim.run("set", self.slot, "input", 4, "off")

    def test_events_reach_every_client(self):
        streams = [EventStream(self.hub), EventStream(self.hub)]
        try:
            for stream in streams:
                self.assertEqual(stream.status, 200)
                first = [stream.next() for _ in range(4)]
                self.assertEqual([e["state"]["card"] for e in first], [0, 1, 2, 3])
            self.sim.set_analog(self.slot, 2, 42)
            for stream in streams:
                event = stream.wait_for(lambda e: e["state"]["card"] == CARD and
                                        e["state"]["inputs"]["analog"][1] == 42)
                self.assertIn("inputs", event["changed"])
            self.post("digital", {"value": 0x10})
            for stream in streams:
                event = stream.wait_for(lambda e: "outputs" in e["changed"])
                self.assertEqual(event["state"]["outputs"]["digital"], 0x10)
        finally:
            for stream in streams:
                stream.close()

    def test_close_and_open(self):
        self.post("digital", {"value": 0x42})
        self.assertEqual(self.post("close", {}).json()["status"], "closed")
        reply = self.post("digital", {"value": 1})
        self.assertEqual(reply.status, 409, reply)
        self.assertEqual(self.board()["digital_outputs"], 0x42)
        # Opened again, the card's outputs are those it had.
        self.assertEqual(self.post("open", {}).json()["status"], "open")
        self.assertEqual(self.post("analog/1", {"value": 5}).json()["outputs"]["digital"], 0x42)
        self.assertEqual(self.board()["digital_outputs"], 0x42)

    def test_boards(self):
        boards = self.hub.get("/api/boards").json()["boards"]
        self.assertEqual(boards, [{"card": CARD, "vendor_id": self.board()["vendor_id"],
                                   "product_id": 0x5500 + CARD,
                                   "where": f"virtual slot {self.slot}", "served": True}])

    def test_history(self):
        start = int(time.time() * 1000)
        for level in (11, 22, 33):
            self.sim.set_analog(self.slot, 1, level)
            self.hub.wait_card(CARD, lambda s: s["inputs"]["analog"][0] == level)
        samples = wait_until(
            lambda: (lambda s: s if [x["analog"][0] for x in s][-3:] == [11, 22, 33] else None)(
                self.hub.get(f"/api/history?card={CARD}&from={start}").json()["samples"]),
            what="the samples to be recorded")
        self.assertEqual(set(samples[-1]), {"time", "digital_inputs", "analog", "counters",
                                            "digital_outputs", "analog_outputs"})
        csv = self.hub.get(f"/api/history?card={CARD}&from={start}&format=csv")
        self.assertEqual(csv.status, 200)
        self.assertTrue(csv.headers["Content-Type"].startswith("text/csv"))
        lines = csv.body.strip().split("\n")
        self.assertEqual(lines[0], "time,card,digital_inputs,analog1,analog2,counter1,counter2,"
                                   "digital_outputs,analog_out1,analog_out2")
        self.assertEqual([line.split(",")[3] for line in lines[-3:]], ["11", "22", "33"])
        self.assertEqual({line.split(",")[1] for line in lines[1:]}, {str(CARD)})
        # The times are the samples' own, the same in both forms.
        self.assertEqual([line.split(",")[0] for line in lines[-3:]],
                         [s["time"] for s in samples[-3:]])
        for sample in samples[-3:]:
            at = datetime.datetime.fromisoformat(sample["time"]).timestamp() * 1000
            self.assertLessEqual(start - 1000, at)
            self.assertLessEqual(at, time.time() * 1000 + 1000)
        # A span before the samples has none; the ISO form of the times works as well.
        empty = self.hub.get(f"/api/history?card={CARD}&from=2020-01-01T00:00:00Z"
                             f"&to=2020-01-02T00:00:00.000%2B00:00").json()
        self.assertEqual(empty["samples"], [])

    def test_bad_requests_change_nothing(self):
        self.post("digital", {"value": 0x3C})
        self.post("analog", {"values": [7, 8]})
        before_board = self.board()
        before_cards = self.hub.get("/api/cards").json()
        port = self.hub.port
        json_type = {"Content-Type": "application/json"}
        # (what, method, path, raw body, headers, status)
        cases = [
            ("bad JSON", "POST", f"/api/cards/{CARD}/digital", '{"value": ', json_type, 400),
            ("not an object", "POST", f"/api/cards/{CARD}/digital", "[1]", json_type, 400),
            ("missing value", "POST", f"/api/cards/{CARD}/digital", "{}", json_type, 400),
            ("value too big", "POST", f"/api/cards/{CARD}/digital", '{"value": 256}', json_type,
             400),
            ("value negative", "POST", f"/api/cards/{CARD}/digital", '{"value": -1}', json_type,
             400),
            ("value fraction", "POST", f"/api/cards/{CARD}/digital", '{"value": 1.5}', json_type,
             400),
            ("value string", "POST", f"/api/cards/{CARD}/digital", '{"value": "3"}', json_type,
             400),
            ("value huge", "POST", f"/api/cards/{CARD}/digital",
             '{"value": 99999999999999999999}', json_type, 400),
            ("channel 0", "POST", f"/api/cards/{CARD}/digital/0", '{"on": true}', json_type, 400),
            ("channel 9", "POST", f"/api/cards/{CARD}/digital/9", '{"on": true}', json_type, 400),
            ("on not bool", "POST", f"/api/cards/{CARD}/digital/2", '{"on": 1}', json_type, 400),
            ("one level", "POST", f"/api/cards/{CARD}/analog", '{"values": [1]}', json_type, 400),
            ("level too big", "POST", f"/api/cards/{CARD}/analog", '{"values": [1, 300]}',
             json_type, 400),
            ("analog channel 3", "POST", f"/api/cards/{CARD}/analog/3", '{"value": 1}', json_type,
             400),
            ("counter 3", "POST", f"/api/cards/{CARD}/counters/3/reset", "{}", json_type, 400),
            ("debounce negative", "POST", f"/api/cards/{CARD}/counters/1/debounce",
             '{"ms": -5}', json_type, 400),
            ("unknown card", "POST", "/api/cards/4/digital", '{"value": 1}', json_type, 404),
            ("card not a number", "GET", "/api/cards/x", None, {}, 404),
            ("unknown path", "GET", "/api/nothing", None, {}, 404),
            ("unknown action", "POST", f"/api/cards/{CARD}/bogus", "{}", json_type, 404),
            ("card not open", "POST", "/api/cards/1/digital", '{"value": 1}', json_type, 409),
            ("GET a change", "GET", f"/api/cards/{CARD}/digital", None, {}, 405),
            ("PUT a change", "PUT", f"/api/cards/{CARD}/digital", '{"value": 1}', json_type, 405),
            ("DELETE the cards", "DELETE", "/api/cards", None, {}, 405),
            ("POST the cards", "POST", "/api/cards", "{}", json_type, 405),
            ("POST the events", "POST", "/api/events", "{}", json_type, 405),
            ("too large", "POST", f"/api/cards/{CARD}/digital",
             '{"value": 1, "pad": "' + "x" * 20000 + '"}', json_type, 413),
            ("not JSON", "POST", f"/api/cards/{CARD}/digital", '{"value": 1}',
             {"Content-Type": "text/plain"}, 415),
            ("no type", "POST", f"/api/cards/{CARD}/digital", '{"value": 1}', {}, 415),
            ("form post", "POST", f"/api/cards/{CARD}/digital", "value=1",
             {"Content-Type": "application/x-www-form-urlencoded"}, 415),
            ("foreign Host", "POST", f"/api/cards/{CARD}/digital", '{"value": 1}',
             {**json_type, "Host": f"evil.example:{port}"}, 403),
            ("foreign Host on a read", "GET", "/api/cards", None, {"Host": f"evil.example:{port}"},
             403),
            ("wrong port in Host", "GET", "/api/cards", None, {"Host": f"127.0.0.1:{port + 1}"},
             403),
            ("no Host", "GET", "/api/cards", None, {"Host": ""}, 403),
            ("cross-origin POST", "POST", f"/api/cards/{CARD}/digital", '{"value": 1}',
             {**json_type, "Origin": "http://evil.example"}, 403),
            ("null origin POST", "POST", f"/api/cards/{CARD}/digital", '{"value": 1}',
             {**json_type, "Origin": "null"}, 403),
            ("other port origin", "POST", f"/api/cards/{CARD}/open", "{}",
             {**json_type, "Origin": f"http://127.0.0.1:{port + 1}"}, 403),
            ("bad history time", "GET", f"/api/history?card={CARD}&from=yesterday", None, {},
             400),
            ("history span reversed", "GET", f"/api/history?card={CARD}&from=2000&to=1000", None,
             {}, 400),
            ("history format", "GET", f"/api/history?card={CARD}&format=xml", None, {}, 400),
            ("history unknown card", "GET", "/api/history?card=7", None, {}, 404),
        ]
        for what, method, path, raw, headers, status in cases:
            with self.subTest(what):
                reply = self.hub.request(method, path, raw=raw, headers=headers)
                self.assertEqual(reply.status, status, reply)
                self.assertEqual(reply.headers.get("Content-Type"), "application/json")
                error = reply.json()["error"]
                self.assertIsInstance(error, str)
                self.assertGreater(len(error), 5)
        after_board = self.board()
        for key in ("digital_outputs", "analog_outputs", "debounce", "counters", "reports_total"):
            self.assertEqual(after_board[key], before_board[key], key)
        after_cards = self.hub.get("/api/cards").json()
        for before, after in zip(before_cards["cards"], after_cards["cards"]):
            for key in ("status", "outputs", "debounce_ms"):
                self.assertEqual(after[key], before[key], (before["card"], key))

    def test_same_origin_post_is_taken(self):
        reply = self.hub.request("POST", f"/api/cards/{CARD}/digital", body={"value": 9},
                                 headers={"Origin": f"http://{self.hub.host}"})
        self.assertEqual(reply.status, 200, reply)
        self.assertEqual(self.board()["digital_outputs"], 9)

    @unittest.skipUnless(hubtest.ON_LINUX, hubtest.NO_LOCAL_SOCKET)
    def test_unix_socket_speaks_the_api(self):
        result = subprocess.run(
            ["python3", "-c", f"""
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect({self.hub.socket!r})
body = b'{{"value": 99}}'
s.sendall(b"POST /api/cards/{CARD}/digital HTTP/1.1\\r\\nHost: localhost\\r\\n"
          b"Content-Type: application/json\\r\\nConnection: close\\r\\n"
          b"Content-Length: " + str(len(body)).encode() + b"\\r\\n\\r\\n" + body)
data = b""
while True:
    chunk = s.recv(4096)
    if not chunk: break
    data += chunk
sys.stdout.write(data.decode())
"""], capture_output=True, text=True, timeout=30)
        self.assertIn("HTTP/1.1 200", result.stdout)
        self.assertEqual(self.board()["digital_outputs"], 99)
        mode = os.stat(self.hub.socket).st_mode & 0o777
        self.assertEqual(mode, 0o600)


class WindowsBuildTest(unittest.TestCase):
    """What the Windows build lacks is said, and nothing is started without it."""

    @unittest.skipUnless(hubtest.WINE, "the Linux build has TLS and unix sockets (tests/mqtt)")
    def test_broker_urls_the_mqtt_client_cannot_reach_are_refused_with_the_reason(self):
        # (broker URL, what the hub says)
        cases = [("mqtts://127.0.0.1", "mqtts:// is not available in the Windows build"),
                 ("unix:/run/mosquitto.sock", "unix: broker URLs are not available")]
        for url, said in cases:
            with self.subTest(url=url):
                result = subprocess.run(hubtest.hub_command(
                    "--port", str(hubtest.free_port()), "--no-history", "--no-socket",
                    "--config", os.devnull, "--mqtt", url), capture_output=True, text=True,
                    timeout=30)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(said, result.stderr)


class AccessTest(unittest.TestCase):
    """Listening beyond loopback: the token as on loopback, and its file; the rate limit holds
    for all clients together, wherever they come from."""

    def test_token_off_loopback(self):
        hub = Hub(history=False, listen="0.0.0.0")
        try:
            token_file = hub.default_token_file()
            if hubtest.ON_LINUX:
                self.assertEqual(os.stat(token_file).st_mode & 0o777, 0o600)
            with open(token_file) as f:
                token = f.read().strip()
            self.assertEqual(token, hub.token)
            self.assertGreaterEqual(len(token), 32)
            cookie = hub.cookie_name()
            # (what, headers, path, status)
            cases = [
                ("no token", {}, "/api/cards", 401),
                ("wrong token", {"Authorization": "Bearer " + "0" * len(token)}, "/api/cards",
                 401),
                ("token prefix", {"Authorization": "Bearer " + token[:-1]}, "/api/cards", 401),
                ("wrong cookie", {"Cookie": f"{cookie}=nope"}, "/api/cards", 401),
                ("another port's cookie", {"Cookie": f"tavik_token_1={token}"}, "/api/cards",
                 401),
                ("wrong token in the link", {}, "/?token=nope", 401),
                ("bearer token", {"Authorization": "Bearer " + token}, "/api/cards", 200),
                ("cookie", {"Cookie": f"a=b; {cookie}={token}"}, "/api/cards", 200),
            ]
            for what, headers, path, status in cases:
                with self.subTest(what):
                    reply = hub.request("GET", path, headers=headers, auth=False)
                    self.assertEqual(reply.status, status, reply)
            # A change without the token does nothing.
            reply = hub.request("POST", "/api/cards/1/open", body={}, auth=False)
            self.assertEqual(reply.status, 401)
            self.assertEqual(hub.card(1)["status"], "closed")
            # Any address literal names the hub when it listens on all of them; names do not.
            self.assertEqual(hub.request("GET", "/api/cards", host=f"evil.example:{hub.port}")
                             .status, 403)
            self.assertEqual(hub.access()["url"], f"http://127.0.0.1:{hub.port}/")
        finally:
            hub.cleanup()

    def test_token_files_of_others_are_refused(self):
        directory = tempfile.mkdtemp()
        runtime = os.path.join(directory, "run")
        os.makedirs(runtime, mode=0o700)
        token_file = os.path.join(directory, "token")
        with open(token_file, "w") as f:
            f.write("0123456789abcdef0123456789abcdef\n")

        def start(mode, *args):
            os.chmod(token_file, mode)
            return subprocess.run(hubtest.hub_command(
                "--port", str(hubtest.free_port()), "--token-file", token_file, "--no-history",
                "--no-auto-open", *hubtest.local_socket(os.path.join(runtime, "hub.sock")),
                "--config", os.devnull, *args), capture_output=True, text=True, timeout=30)
        # (mode, options, what the message names on Linux, on Windows). Wine shows a Unix file's
        # mode to Windows as an access list with the owner and everyone, never the group: so
        # under wine a group's share cannot be told apart, and there is no --group-token.
        windows = "no other account may read"
        cases = [(0o644, (), "0600", windows), (0o640, (), "0600", None),
                 (0o604, ("--group-token",), "0640", windows)]
        for mode, args, named, named_on_windows in cases:
            if hubtest.WINE and named_on_windows is None:
                continue
            with self.subTest(mode=oct(mode), args=args):
                result = start(mode, *args)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(named_on_windows if hubtest.WINE else named, result.stderr)
        if hubtest.WINE:
            return
        # The group's share is taken when asked for, and a new token file is made so.
        os.chmod(token_file, 0o640)
        hub = Hub(history=False, args=["--token-file", token_file, "--group-token"])
        try:
            self.assertEqual(hub.token, "0123456789abcdef0123456789abcdef")
        finally:
            hub.cleanup()
        os.unlink(token_file)
        hub = Hub(history=False, args=["--token-file", token_file, "--group-token"])
        try:
            self.assertEqual(os.stat(token_file).st_mode & 0o777, 0o640)
        finally:
            hub.cleanup()

    def test_rate_limit_holds_for_all_addresses_together(self):
        hub = Hub(args=["--rate-limit", "5"], history=False)
        try:
            # Ten addresses of loopback, each of which had a full share before.
            statuses = [hub.get("/api/cards", source=f"127.0.0.{2 + i % 10}").status
                        for i in range(30)]
            self.assertEqual(statuses[0], 200)
            self.assertIn(429, statuses)
            self.assertEqual(hub.get("/api/cards").json()["error"], "too many requests; slow down")
            # Requests without the token use up nothing of the owner's share.
            time.sleep(1.0)
            for _ in range(30):
                self.assertEqual(hub.get("/api/cards", auth=False).status, 401)
            self.assertEqual(hub.get("/api/cards").status, 200)
        finally:
            hub.cleanup()


class PollRateTest(simbus.BoardsTestCase):
    """The poll rate of the command line is the one the card is read at, as the hub's own count
    of reads shows."""

    cards = (CARD,)

    @staticmethod
    def reads(hub):
        for line in hub.get("/metrics").body.splitlines():
            if line.startswith("tavik_hub_polls_total "):
                return float(line.split()[1])
        raise AssertionError("no tavik_hub_polls_total in /metrics")

    def test_the_card_is_read_at_the_rate_asked(self):
        # (rate, fewest and most reads a second); the default rate, 50, is outside both.
        for rate, fewest, most in ((5, 2, 9), (20, 12, 32)):
            with self.subTest(rate=rate):
                hub = Hub(args=["--poll-rate", str(rate)], history=False)
                try:
                    hub.wait_card(CARD, lambda s: s["status"] == "open", what="the card to open")
                    first, since = self.reads(hub), time.monotonic()
                    time.sleep(2)
                    per_second = (self.reads(hub) - first) / (time.monotonic() - since)
                    self.assertGreaterEqual(per_second, fewest)
                    self.assertLessEqual(per_second, most)
                finally:
                    hub.cleanup()
                    simbus.wait_no_servers()  # the next hub starts a server of its own

class WebAssetsTest(unittest.TestCase):
    """embed_web.cmake builds every file under hub/http/web into the binary with its type."""

    def test_generated_table(self):
        web = tempfile.mkdtemp()
        os.makedirs(os.path.join(web, "lib"))
        files = {"index.html": b"<!doctype html><p>panel</p>\n", "lib/plot.js": b"x=1;\x00\xff",
                 "style.css": b"", "icon.png": bytes(range(256)), ".hidden": b"no"}
        for name, data in files.items():
            with open(os.path.join(web, name), "wb") as f:
                f.write(data)
        output = os.path.join(web, "out.cpp")
        subprocess.run(["cmake", f"-DWEB_DIR={web}", f"-DOUTPUT={output}", "-P",
                        os.path.join(PROJECT, "hub", "http", "embed_web.cmake")], check=True, timeout=60)
        with open(output) as f:
            source = f.read()
        import re
        arrays = dict(re.findall(r"const unsigned char (kFile\d+)\[\] = \{([^}]*)\};", source))
        entries = re.findall(r'\{"([^"]+)", \{"([^"]+)", \{reinterpret_cast<const char\*>\((kFile\d+)\), (\d+)\}\}\}', source)
        served = {}
        for name, content_type, array, size in entries:
            data = bytes(int(b, 16) for b in arrays[array].split(",") if b.strip())
            served[name] = (content_type, data[:int(size)])
        self.assertEqual(served, {
            "index.html": ("text/html; charset=utf-8", files["index.html"]),
            "lib/plot.js": ("text/javascript; charset=utf-8", files["lib/plot.js"]),
            "style.css": ("text/css; charset=utf-8", b""),
            "icon.png": ("image/png", files["icon.png"]),
        })

    def test_panel_files_are_served(self):
        web = os.path.join(PROJECT, "hub", "http", "web")
        names = []
        for root, _, found in os.walk(web):
            names += [os.path.relpath(os.path.join(root, n), web) for n in found
                      if not n.startswith(".")]
        hub = Hub(history=False)
        try:
            root = hub.get("/")
            if "index.html" not in names:
                self.assertEqual(root.status, 404)
                self.assertIn("not built", root.json()["error"])
            for name in names:
                with open(os.path.join(web, name), "rb") as f:
                    data = f.read()
                reply = hub.get("/" + name)
                self.assertEqual((reply.status, reply.raw), (200, data), name)
            if "index.html" in names:
                self.assertEqual(root.status, 200)
                self.assertTrue(root.headers["Content-Type"].startswith("text/html"))
        finally:
            hub.cleanup()


if __name__ == "__main__":
    unittest.main()
