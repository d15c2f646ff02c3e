"""Who may reach the hub, and how much any client may hold of it: the token on every TCP request,
the panel's link, one hub per port and per runtime directory, and the bounds on connections,
request heads and event streams. Another account is played by uid 65534 (the suite runs in
namespaces of its own, testing/isolate.sh, so its connections reach this test's hub only)."""

import hashlib
import hmac
import json
import os
import socket
import sqlite3
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import unittest

import hubtest
from hubtest import Hub, EventStream, wait_until
import simbus

CARD = simbus.CARD
STRANGER = 65534  # "nobody" on Debian
# Debian's interpreter: one any account may run.
SYSTEM_PYTHON = "/usr/bin/python3"


def as_stranger(code, timeout=60):
    """Runs Python `code` as another account; its standard output, parsed as JSON."""
    run = subprocess.run([SYSTEM_PYTHON, "-c", textwrap.dedent(code)], capture_output=True,
                         text=True, timeout=timeout, user=STRANGER, group=STRANGER,
                         extra_groups=[], cwd="/")
    if run.returncode != 0:
        raise AssertionError(f"the other account's program failed: {run.stderr}")
    return json.loads(run.stdout)


def can_be_stranger():
    return os.geteuid() == 0


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def closed_by_peer(sock, timeout):
    """True when the other end closes `sock` (or resets it) within `timeout` seconds."""
    sock.settimeout(timeout)
    try:
        while True:
            data = sock.recv(65536)
            if not data:
                return True
    except ConnectionResetError:
        return True
    except (socket.timeout, TimeoutError):
        return False


def connect(port, source="127.0.0.1"):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind((source, 0))
    sock.connect(("127.0.0.1", port))
    return sock


class TokenTest(simbus.BoardsTestCase):
    """Every request over TCP needs the owner's token, on loopback too; the Unix socket needs
    none; the panel is opened with a link that leaves the token in a cookie."""

    cards = (CARD,)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.hub = Hub(history=False)
        try:
            cls.hub.wait_card(CARD, lambda s: s["status"] == "open", what="the card to open")
        except BaseException:
            cls.hub.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.hub.cleanup()
        super().tearDownClass()

    def tearDown(self):
        pass

    def test_every_tcp_request_needs_the_token(self):
        token = self.hub.token
        json_type = {"Content-Type": "application/json"}
        # (what, method, path, headers, status)
        cases = [
            ("panel", "GET", "/", {}, 401),
            ("panel script", "GET", "/panel.js", {}, 401),
            ("cards", "GET", "/api/cards", {}, 401),
            ("events", "GET", "/api/events", {}, 401),
            ("history", "GET", "/api/history", {}, 401),
            ("a change", "POST", f"/api/cards/{CARD}/digital", json_type, 401),
            ("wrong token", "GET", "/api/cards", {"Authorization": "Bearer " + "0" * 64}, 401),
            ("token prefix", "GET", "/api/cards", {"Authorization": "Bearer " + token[:-1]}, 401),
            ("wrong cookie", "GET", "/", {"Cookie": "tavik_token=nope"}, 401),
            ("wrong link", "GET", "/?token=nope", {}, 401),
            ("bearer", "GET", "/api/cards", {"Authorization": "Bearer " + token}, 200),
            ("cookie", "GET", "/", {"Cookie": f"a=b; {self.hub.cookie_name()}={token}"}, 200),
        ]
        self.hub.post(f"/api/cards/{CARD}/digital", {"value": 0x11})
        for what, method, path, headers, status in cases:
            with self.subTest(what):
                if path == "/api/events":
                    # Only its head: a stream let through would never end.
                    stream = EventStream(self.hub, headers=headers, auth=False)
                    stream.close()
                    self.assertEqual(stream.status, status)
                    continue
                raw = '{"value": 255}' if method == "POST" else None
                reply = self.hub.request(method, path, raw=raw, headers=headers, auth=False)
                self.assertEqual(reply.status, status, reply)
        self.assertEqual(self.sim.board(self.slot)["digital_outputs"], 0x11)

    def test_the_link_leaves_the_token_in_a_cookie(self):
        reply = self.hub.request("GET", "/?token=" + self.hub.token, auth=False)
        self.assertEqual((reply.status, reply.headers["Location"]), (303, "/"))
        cookie = reply.headers["Set-Cookie"]
        self.assertTrue(cookie.startswith(f"{self.hub.cookie_name()}={self.hub.token};"), cookie)
        for attribute in ("HttpOnly", "SameSite=Strict", "Path=/"):
            self.assertIn(attribute, cookie)

    def test_the_hub_proves_it_holds_the_token_without_telling_it(self):
        nonce = "0123456789abcdef" * 2

        def signed(port, nonce):
            message = f"tavik-hub proof {port} {nonce}".encode()
            return hmac.new(self.hub.token.encode(), message, hashlib.sha256).hexdigest()

        # (what, query, host, status)
        cases = [
            ("32 digits", nonce, None, 200),
            ("128 digits", nonce * 4, None, 200),
            ("too short", nonce[:-1], None, 400),
            ("too long", nonce * 4 + "0", None, 400),
            ("upper case", nonce.upper(), None, 400),
            ("not hexadecimal", nonce[:-1] + "g", None, 400),
            ("none", None, None, 400),
            ("another host", nonce, f"rebound.example:{self.hub.port}", 403),
        ]
        for what, query, host, status in cases:
            with self.subTest(what):
                path = "/api/hub/proof" + ("" if query is None else "?nonce=" + query)
                reply = self.hub.request("GET", path, host=host, auth=False)
                self.assertEqual(reply.status, status, reply)
                self.assertNotIn(self.hub.token, reply.body)
                if status == 200:
                    proof = reply.json()["proof"]
                    self.assertEqual(proof, signed(self.hub.port, query))
                    self.assertNotEqual(proof, signed(self.hub.port + 1, query))

    def test_tavik_panel_gives_the_link_the_hub_tells(self):
        env = dict(self.hub.env)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        run = subprocess.run([hubtest.TAVIK, "panel"], capture_output=True, text=True, env=env,
                             timeout=30)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout.strip(),
                         f"http://127.0.0.1:{self.hub.port}/?token={self.hub.token}")
        self.assertIn("open the link above", run.stderr)

    def test_the_runtime_file_is_the_owners_alone(self):
        path = os.path.join(self.hub.runtime, "tavik-hub.json")
        if hubtest.ON_LINUX:  # modes are POSIX's (wine keeps no access lists)
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        access = self.hub.access()
        self.assertEqual(access["url"], f"http://127.0.0.1:{self.hub.port}/")
        self.assertEqual(access["socket"], self.hub.socket if hubtest.ON_LINUX else "")

    @unittest.skipUnless(hubtest.ON_LINUX, hubtest.NO_LOCAL_SOCKET)
    def test_the_unix_socket_needs_no_token_and_tells_the_access(self):
        code = f"""
import json, socket
s = socket.socket(socket.AF_UNIX)
s.connect({self.hub.socket!r})
s.sendall(b"GET /api/hub HTTP/1.1\\r\\nHost: localhost\\r\\nConnection: close\\r\\n\\r\\n")
data = b""
while True:
    chunk = s.recv(4096)
    if not chunk: break
    data += chunk
print(json.dumps(json.loads(data.split(b"\\r\\n\\r\\n", 1)[1])))
"""
        run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                             timeout=30)
        self.assertEqual(run.returncode, 0, run.stderr)
        info = json.loads(run.stdout)
        self.assertEqual((info["url"], info["token"]),
                         (f"http://127.0.0.1:{self.hub.port}/", self.hub.token))
        over_tcp = self.hub.get("/api/hub").json()
        self.assertNotIn("token", over_tcp)

    def test_the_panel_may_not_be_framed_or_sniffed(self):
        for path in ("/", "/api/cards", "/nothing"):
            with self.subTest(path):
                headers = self.hub.get(path).headers
                self.assertEqual(headers.get("X-Frame-Options"), "DENY")
                self.assertEqual(headers.get("X-Content-Type-Options"), "nosniff")
                policy = headers.get("Content-Security-Policy", "")
                self.assertIn("frame-ancestors 'none'", policy)
                self.assertIn("default-src 'self'", policy)

    @unittest.skipUnless(can_be_stranger(), "needs root to act as another account")
    def test_another_account_drives_nothing_and_reads_no_token(self):
        self.hub.post(f"/api/cards/{CARD}/digital", {"value": 0x22})
        seen = as_stranger(f"""
import http.client, json, os
def request(method, path, body=None):
    c = http.client.HTTPConnection("127.0.0.1", {self.hub.port}, timeout=10)
    c.request(method, path, body=body, headers={{"Content-Type": "application/json"}})
    r = c.getresponse()
    return r.status
def readable(path):
    try:
        open(path).read()
        return True
    except OSError:
        return False
print(json.dumps({{
    "post": request("POST", "/api/cards/{CARD}/digital", '{{"value": 255}}'),
    "get": request("GET", "/api/cards"),
    "panel": request("GET", "/"),
    "runtime file": readable({os.path.join(self.hub.runtime, "tavik-hub.json")!r}),
    "token file": readable({os.path.join(self.hub.dir, "config", "tavik", "hub-token")!r}),
}}))
""")
        self.assertEqual(seen, {"post": 401, "get": 401, "panel": 401, "runtime file": False,
                                "token file": False})
        self.assertEqual(self.sim.board(self.slot)["digital_outputs"], 0x22)


class OneHubTest(unittest.TestCase):
    """One hub per port and per runtime directory; a port held by another account is said and
    never talked to."""

    def start(self, *args, runtime=None):
        directory = tempfile.mkdtemp(prefix="tavik-hub-one-")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", directory]))
        runtime = runtime or os.path.join(directory, "run")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(directory, "config"),
                   XDG_STATE_HOME=os.path.join(directory, "state"))
        return subprocess.Popen(hubtest.hub_command(
            "--no-history", "--no-auto-open", "--config", os.devnull,
            *hubtest.local_socket(os.path.join(runtime, "tavik-hub.sock")), *args), env=env,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def refused(self, process):
        try:
            output, _ = process.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()  # it serves: nothing of it may outlive the test
            output, _ = process.communicate(timeout=30)
            self.fail("the hub was not refused: " + output)
        self.assertEqual(process.returncode, 1, output)
        return output

    def test_a_second_hub_on_the_port_or_in_the_directory_is_refused(self):
        first = Hub(history=False, args=["--no-auto-open"])
        try:
            # Under wine every hub has the one runtime folder, whose lock refuses a second hub
            # before it binds: there the port is held by a plain socket instead.
            holder = socket.socket()
            self.addCleanup(holder.close)
            if hubtest.WINE:
                holder.bind(("127.0.0.1", 0))
                holder.listen(1)
                first.cleanup()
            port = holder.getsockname()[1] if hubtest.WINE else first.port
            output = self.refused(self.start("--port", str(port)))
            self.assertIn(f"port {port}", output)
            self.assertIn("in use", output)
            if hubtest.WINE:
                first = Hub(history=False, args=["--no-auto-open"])
            output = self.refused(self.start("--port", str(hubtest.free_port()),
                                             runtime=first.runtime))
            self.assertIn("another tavik-hub runs", output)
            self.assertIn(hubtest.runtime_named(first.runtime), output)
            # The first one goes on serving, and answers every request itself.
            for _ in range(20):
                self.assertEqual(first.get("/api/cards").status, 200)
        finally:
            first.cleanup()
        self.assertFalse(os.path.exists(os.path.join(first.runtime, "tavik-hub.json")))

    @unittest.skipUnless(can_be_stranger(), "needs root to act as another account")
    def test_a_port_taken_by_another_account_is_said_and_never_talked_to(self):
        port = hubtest.free_port()
        squatter = subprocess.Popen(
            [SYSTEM_PYTHON, "-c", textwrap.dedent(f"""
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
s.bind(("127.0.0.1", {port}))
s.listen(16)
print("listening", flush=True)
s.settimeout(8)
try:
    s.accept()
    print("talked to", flush=True)
except socket.timeout:
    print("nobody came", flush=True)
""")], user=STRANGER, group=STRANGER, extra_groups=[], cwd="/", stdout=subprocess.PIPE,
            text=True)
        try:
            self.assertEqual(squatter.stdout.readline().strip(), "listening")
            directory = tempfile.mkdtemp(prefix="tavik-hub-one-")
            runtime = os.path.join(directory, "run")
            os.makedirs(runtime, mode=0o700)
            output = self.refused(self.start("--port", str(port), runtime=runtime))
            self.assertIn(f"port {port}", output)
            self.assertIn("in use", output)
            env = dict(os.environ, TAVIK_HUB_SOCKET=os.path.join(runtime, "tavik-hub.sock"))
            env.pop("DISPLAY", None)
            run = subprocess.run([hubtest.TAVIK, "panel"], capture_output=True, text=True,
                                 env=env, timeout=30)
            self.assertNotEqual(run.returncode, 0)
            self.assertIn("no tavik-hub of yours runs", run.stderr)
            self.assertEqual(run.stdout, "")
            self.assertEqual(squatter.stdout.readline().strip(), "nobody came")
        finally:
            squatter.kill()
            squatter.wait()


class BoundsTest(unittest.TestCase):
    """What one client may hold: connections, the size and time of a request head, event
    streams; and the owner's Unix socket is served apart from all of it."""

    @classmethod
    def setUpClass(cls):
        cls.hub = Hub(history=False, args=["--no-auto-open"])

    @classmethod
    def tearDownClass(cls):
        cls.hub.cleanup()

    def unix_get(self, path):
        sock = socket.socket(socket.AF_UNIX)
        sock.settimeout(10)
        sock.connect(self.hub.socket)
        sock.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
                     .encode())
        data = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
        sock.close()
        return int(data.split(b" ")[1])

    def test_one_client_holds_at_most_32_connections(self):
        client = "127.0.3.1"  # an address no other test uses
        held = [connect(self.hub.port, client) for _ in range(40)]
        try:
            # The oldest waiting ones made room for the newer.
            closed = [closed_by_peer(s, 5) for s in held[:8]]
            self.assertEqual(closed, [True] * 8)
            self.assertFalse(any(closed_by_peer(s, 0.2) for s in held[8:]))
            # A new request from the same address is still taken.
            self.assertEqual(self.hub.get("/api/cards", source=client).status, 200)
            wait_until(lambda: "over the connections one client may hold" in self.hub.output(),
                       what="the refusal in the log")
        finally:
            for s in held:
                s.close()

    def test_a_head_slower_than_the_bound_is_cut(self):
        sock = connect(self.hub.port)
        try:
            sock.sendall(b"GET /api/cards HTTP/1.1\r\n")
            started = time.monotonic()
            answer = b""
            sock.settimeout(1)
            while time.monotonic() - started < 30:
                try:
                    sock.sendall(b"X")  # a byte every second never completes the head
                    chunk = sock.recv(4096)
                    if not chunk:
                        break
                    answer += chunk
                except (socket.timeout, TimeoutError):
                    continue
                except (BrokenPipeError, ConnectionResetError):
                    break
            self.assertLess(time.monotonic() - started, 30)
            self.assertTrue(answer.startswith(b"HTTP/1.1 408"), answer)
            wait_until(lambda: "with a request head too slow" in self.hub.output(),
                       what="the refusal in the log")
        finally:
            sock.close()

    def test_huge_heads_are_refused_and_cost_no_memory(self):
        before = rss_kib(self.hub.process.pid)
        header_lines = b"".join(b"X-%d: y\r\n" % i for i in range(200000))

        def flood(source):
            sock = connect(self.hub.port, source)
            try:
                sock.sendall(b"GET /api/cards HTTP/1.1\r\nHost: " + self.hub.host.encode() +
                             b"\r\n" + header_lines + b"\r\n")
            except (BrokenPipeError, ConnectionResetError):
                pass
            finally:
                sock.close()

        threads = [threading.Thread(target=flood, args=(f"127.0.0.{2 + i}",)) for i in range(16)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=60)
        after = rss_kib(self.hub.process.pid)
        self.assertLess(after - before, 16 * 1024, (before, after))
        # Too many lines in a short head are refused as well.
        many = "".join(f"X-{i}: y\r\n" for i in range(120))
        sock = connect(self.hub.port)
        try:
            sock.sendall(f"GET /api/cards HTTP/1.1\r\nHost: {self.hub.host}\r\n{many}\r\n"
                         .encode())
            sock.settimeout(10)
            self.assertTrue(sock.recv(4096).startswith(b"HTTP/1.1 431"))
        finally:
            sock.close()
        wait_until(lambda: "with a request head too large" in self.hub.output(),
                   what="the refusal in the log")
        self.assertEqual(self.hub.get("/api/cards").status, 200)

    def test_event_streams_per_client_and_the_socket_apart(self):
        streams = []
        try:
            for _ in range(8):
                streams.append(EventStream(self.hub))
                self.assertEqual(streams[-1].status, 200)
            extra = EventStream(self.hub)
            streams.append(extra)
            self.assertEqual(extra.status, 503)
            if hubtest.WINE:
                return  # no local socket under wine (hubtest.NO_LOCAL_SOCKET)
            # tavik watch comes through the Unix socket, which has streams of its own.
            sock = socket.socket(socket.AF_UNIX)
            sock.settimeout(10)
            sock.connect(self.hub.socket)
            sock.sendall(b"GET /api/events HTTP/1.1\r\nHost: localhost\r\n\r\n")
            head = b""
            while b"event: card" not in head:
                chunk = sock.recv(65536)
                self.assertTrue(chunk, head)
                head += chunk
            sock.close()
            self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
        finally:
            for stream in streams:
                stream.close()

    @unittest.skipUnless(hubtest.ON_LINUX, hubtest.NO_LOCAL_SOCKET)
    def test_the_socket_answers_while_tcp_is_flooded(self):
        held = []
        try:
            for i in range(48):  # slow heads, each from an address of its own
                sock = connect(self.hub.port, f"127.0.1.{1 + i}")
                sock.sendall(b"GET / HTTP/1.1\r\n")
                held.append(sock)
            for i in range(600):  # idle connections
                held.append(connect(self.hub.port, f"127.0.2.{1 + i % 200}"))
            for _ in range(5):
                self.assertEqual(self.unix_get("/api/cards"), 200)
            self.assertEqual(self.hub.get("/api/cards").status, 200)
        finally:
            for sock in held:
                sock.close()


class StreamsInAllTest(unittest.TestCase):
    """Many event streams from many addresses: up to 128 are served, 8 from each address, and
    each gets every event as the others do."""

    @classmethod
    def setUpClass(cls):
        cls.hub = Hub(history=False, args=["--no-auto-open"])

    @classmethod
    def tearDownClass(cls):
        cls.hub.cleanup()

    def test_up_to_128_streams_and_each_sees_every_event(self):
        streams = []
        try:
            for i in range(128):
                streams.append(EventStream(self.hub, source=f"127.0.3.{1 + i // 8}"))
                self.assertEqual(streams[-1].status, 200, i)
            extra = EventStream(self.hub, source="127.0.3.100")
            streams.append(extra)
            self.assertEqual(extra.status, 503)
            wait_until(lambda: "as many as the hub serves are open" in self.hub.output(),
                       what="the refusal in the log")
            served = streams[:-1]
            for stream in served:
                for card in range(4):
                    self.assertEqual(stream.next()["state"]["card"], card)
            # Opening a card with no board changes its status: an event, for every stream.
            for card in (2, 3):
                self.hub.post(f"/api/cards/{card}/open")
                seen = [stream.next() for stream in served]
                self.assertEqual(seen[0]["state"]["card"], card)
                self.assertNotEqual(seen[0]["state"]["status"], "closed")
                for event in seen[1:]:
                    self.assertEqual(event, seen[0])
        finally:
            for stream in streams:
                stream.close()


class SlowReadersTest(unittest.TestCase):
    """An answer larger than the socket's buffers goes out whole to a client that reads slowly;
    a client that stops reading holds its place only for the write timeout."""

    ROWS = 200000  # some 10 MB of CSV
    START = 1700000000000

    @classmethod
    def setUpClass(cls):
        workdir = tempfile.mkdtemp(prefix="tavik-hub-test-")
        db = sqlite3.connect(os.path.join(workdir, "history.sqlite"))
        db.execute("CREATE TABLE samples (time_ms INTEGER NOT NULL, card INTEGER NOT NULL, "
                   "digital_inputs INTEGER NOT NULL, analog1 INTEGER NOT NULL, "
                   "analog2 INTEGER NOT NULL, counter1 INTEGER NOT NULL, "
                   "counter2 INTEGER NOT NULL, digital_outputs INTEGER NOT NULL, "
                   "analog_out1 INTEGER NOT NULL, analog_out2 INTEGER NOT NULL)")
        db.executemany("INSERT INTO samples VALUES (?, ?, 0, ?, 0, ?, 0, 0, 0, 0)",
                       ((cls.START + i * 20, i % 4, i % 256, i % 65536)
                        for i in range(cls.ROWS)))
        db.commit()
        db.close()
        cls.hub = Hub(workdir=workdir, args=["--no-auto-open", "--history-max-age", "36500d",
                                             "--history-downsample", "off"])

    @classmethod
    def tearDownClass(cls):
        cls.hub.cleanup()

    def export(self, source):
        """A socket that asked for the whole history as CSV, with a small receive buffer."""
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.bind((source, 0))
        sock.connect(("127.0.0.1", self.hub.port))
        end = self.START + self.ROWS * 20
        sock.sendall(f"GET /api/history?format=csv&from={self.START}&to={end} HTTP/1.1\r\n"
                     f"Host: {self.hub.host}\r\nAuthorization: Bearer {self.hub.token}\r\n"
                     "Connection: close\r\n\r\n".encode())
        return sock

    def test_a_slow_reader_gets_it_all_and_one_that_stops_is_let_go(self):
        sock = self.export("127.0.4.1")
        sock.settimeout(30)
        raw = b""
        while True:
            chunk = sock.recv(4096)
            if not chunk:
                break
            raw += chunk
            time.sleep(0.001)  # some 4 MB/s: slower than the hub writes
        sock.close()
        head, body = raw.split(b"\r\n\r\n", 1)
        self.assertTrue(head.startswith(b"HTTP/1.1 200"), head[:100])
        text = b""
        while True:
            size_line, body = body.split(b"\r\n", 1)
            size = int(size_line, 16)
            if size == 0:
                break
            text += body[:size]
            body = body[size + 2:]
        lines = text.decode().splitlines()
        self.assertEqual(len(lines), self.ROWS + 1)
        self.assertTrue(lines[-1].endswith(f",{(self.ROWS - 1) % 65536},0,0,0,0"), lines[-1])

        # Two answers are made at a time: two that stop reading take both places, until the
        # write timeout lets them go. (The place of the answer above may take a moment to be
        # given back: an export turned away is asked again.)
        stopped = []

        def stalled_export():
            sock = self.export(f"127.0.4.{2 + len(stopped)}")
            sock.settimeout(10)
            if sock.recv(12) == b"HTTP/1.1 200":
                stopped.append(sock)
                return True
            sock.close()
            return False

        try:
            for _ in range(2):
                wait_until(stalled_export, timeout=10, what="an export that stops reading")
            wait_until(lambda: self.hub.get(f"/api/history?from={self.START}&to={self.START}")
                       .status == 503, timeout=10, what="both places taken")
            wait_until(lambda: self.hub.get(f"/api/history?from={self.START}&to={self.START}")
                       .status == 200, timeout=60, what="the places given back")
        finally:
            for stalled in stopped:
                stalled.close()


if __name__ == "__main__":
    unittest.main()
