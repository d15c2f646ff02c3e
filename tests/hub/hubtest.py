"""Test helper for tavik-hub: a hub process of the test's own (port, socket, runtime directory,
history), HTTP requests with full control of the headers, the event stream, and the virtual
boards through tavik-sim (simbus).

Configured by the environment the test runner sets: TAVIK_BIN (tavik-hub, tavik, the servers and
the library), TAVIK_SIM, TAVIK_SIM_BUS. With TAVIK_WINE (a wine program) the hub is the Windows
build, tavik-hub.exe in TAVIK_BIN, run under it: wine maps the current drive to /, so the test's
paths are the hub's too. The Windows hub serves no local socket (wine has no AF_UNIX sockets
either): tavik.exe reaches it over TCP with the address and token of its file, and its runtime
folder is the prefix's TAVIK_WINE_RUNTIME (its own per-user folder, one hub in it).
"""

import atexit
import http.client
import signal
import json
import os
import shutil
import socket
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "python", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "testing", "python"))
import simbus  # noqa: E402
# free_port and wait_until are the hub tests' as well.
from tavik_testing import HubProcess, free_port, wait_until  # noqa: E402,F401

# One private runtime directory for the whole test: the share blocks and the virtual bus live
# there, so the hubs' servers and the test's tavik-sim must all see the same one.
RUNTIME = tempfile.mkdtemp(prefix="tavik-hub-run-")
os.environ["XDG_RUNTIME_DIR"] = RUNTIME
atexit.register(shutil.rmtree, RUNTIME, ignore_errors=True)

BIN = os.environ.get("TAVIK_BIN", "")
WINE = os.environ.get("TAVIK_WINE", "")
HUB = os.path.join(BIN, "tavik-hub.exe" if WINE else "tavik-hub")
# Under wine, a command that runs tavik.exe.
TAVIK = os.environ.get("TAVIK_TOOL") or os.path.join(BIN, "tavik")
# What cannot apply to the Windows build, for skipUnless.
ON_LINUX = not WINE
NO_LOCAL_SOCKET = "wine has no local (AF_UNIX) sockets: the hub under it runs without one"


def hub_command(*args):
    """The command line that runs the hub with `args`."""
    return ([WINE] if WINE else []) + [HUB, *args]


def local_socket(path):
    """The options that give the hub its local socket at `path` (none on Windows, where tavik
    reaches the hub over TCP)."""
    return [] if WINE else ["--socket", path]


def runtime_named(runtime):
    """How the hub names its runtime directory `runtime` in what it says."""
    return "AppData/Local/Tavik" if WINE else runtime


class Reply:
    def __init__(self, status, headers, raw):
        self.status = status
        self.headers = headers
        self.raw = raw
        self.body = raw.decode("utf-8", "replace")

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return f"Reply({self.status}, {self.body[:200]!r})"


class Hub(HubProcess):
    """One tavik-hub process. `args` are added to the defaults of the test; `history` is True
    (a database in the test's directory), False (none) or None (the arguments name it)."""

    def __init__(self, args=(), history=True, listen="127.0.0.1", workdir=None, wrap=None,
                 env=None):
        self.dir = workdir or tempfile.mkdtemp(prefix="tavik-hub-test-")
        self.runtime = os.path.join(self.dir, "run")
        os.makedirs(self.runtime, mode=0o700, exist_ok=True)
        os.chmod(self.runtime, 0o700)
        self.port = free_port()
        self.socket = os.path.join(self.runtime, "tavik-hub.sock")
        self.history = os.path.join(self.dir, "history.sqlite")
        self.listen = listen
        if WINE:
            self.runtime = os.environ["TAVIK_WINE_RUNTIME"]
        command = hub_command("--listen", listen, "--port", str(self.port),
                              *local_socket(self.socket), "--config", os.devnull)
        if history is True:
            command += ["--history", self.history]
        elif history is False:
            command += ["--no-history"]
        command += list(args)
        if WINE and "--state" not in args:
            # The Windows hub keeps its state in the prefix's one per-user folder, not under
            # XDG_STATE_HOME: each test's hub gets its own, as on Linux.
            command += ["--state", os.path.join(self.dir, "state", "tavik", "hub-state.json")]
        if wrap:
            command = wrap(command)
        self.env = dict(os.environ)
        self.env["XDG_CONFIG_HOME"] = os.path.join(self.dir, "config")
        # What the hub keeps over a restart: a later hub with the same `workdir` finds it.
        self.env["XDG_STATE_HOME"] = os.path.join(self.dir, "state")
        self.env["TAVIK_HUB_SOCKET"] = self.socket
        self.env.update(env or {})
        super().__init__(command, self.env, os.path.join(self.dir, "hub.log"))
        self.host = f"127.0.0.1:{self.port}"
        self.token = None
        wait_until(self._answers, timeout=20, what="the hub to answer")
        # Written once both listeners are up.
        wait_until(lambda: self.running() and os.path.exists(self.access_path()), timeout=20,
                   what="the hub's runtime file")
        self.token = self.access()["token"]

    def _answers(self):
        self.running()
        try:
            self.request("GET", "/api/hub", auth=False)
            return True
        except OSError:
            return False

    def default_token_file(self):
        """Where the hub keeps its token when no --token-file names one."""
        if WINE:
            return os.path.join(self.runtime, "hub-token")
        return os.path.join(self.dir, "config", "tavik", "hub-token")

    def cookie_name(self):
        return f"tavik_token_{self.port}"

    def access_path(self):
        return os.path.join(self.runtime, "tavik-hub.json")

    def access(self):
        """What the hub wrote into its runtime directory: its address and token."""
        with open(self.access_path()) as f:
            return json.load(f)

    def request(self, method, path, body=None, headers=None, raw=None, host=None, timeout=30,
                auth=True, source=None):
        """One request; `body` is sent as JSON, `raw` as it is. Host is the hub's own unless
        `host` (or a Host in `headers`) says otherwise; the hub's token goes with it unless
        `auth` is false or the headers carry a token of their own. `source`: the address to
        send from (any of 127.0.0.0/8)."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout,
                                                source_address=(source, 0) if source else None)
        try:
            headers = dict(headers or {})
            data = raw
            if body is not None:
                data = json.dumps(body).encode()
                headers.setdefault("Content-Type", "application/json")
            if isinstance(data, str):
                data = data.encode()
            connection.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            if "Host" not in headers:
                headers["Host"] = host or self.host
            if auth and self.token and "Authorization" not in headers and "Cookie" not in headers:
                headers["Authorization"] = "Bearer " + self.token
            if data is not None:
                headers.setdefault("Content-Length", str(len(data)))
            for name, value in headers.items():
                connection.putheader(name, value)
            connection.endheaders(data)
            response = connection.getresponse()
            return Reply(response.status, dict(response.getheaders()), response.read())
        finally:
            connection.close()

    def get(self, path, **kw):
        return self.request("GET", path, **kw)

    def post(self, path, body=None, **kw):
        return self.request("POST", path, body={} if body is None else body, **kw)

    def card(self, card):
        return self.get(f"/api/cards/{card}").json()

    def wait_card(self, card, predicate, timeout=10.0, what="card state"):
        return wait_until(lambda: (lambda s: s if predicate(s) else None)(self.card(card)),
                          timeout=timeout, what=what)

    def stop(self, sig=signal.SIGTERM):
        # Wine turns SIGINT into the console's Ctrl-C, which the hub takes as its stop; SIGTERM
        # would end the process at once.
        if WINE and sig == signal.SIGTERM:
            sig = signal.SIGINT
        return super().stop(sig)

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


class EventStream:
    """GET /api/events, read event by event."""

    def __init__(self, hub, headers=None, auth=True, source=None):
        self.sock = socket.create_connection(("127.0.0.1", hub.port), timeout=10,
                                             source_address=(source, 0) if source else None)
        request = f"GET /api/events HTTP/1.1\r\nHost: {hub.host}\r\n"
        headers = dict(headers or {})
        if auth and hub.token:
            headers.setdefault("Authorization", "Bearer " + hub.token)
        for name, value in headers.items():
            request += f"{name}: {value}\r\n"
        self.sock.sendall((request + "\r\n").encode())
        self.buffer = b""
        head = self._until(b"\r\n\r\n")
        self.status = int(head.split(b" ")[1])
        self.text = ""

    def _until(self, mark):
        while mark not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("the event stream ended")
            self.buffer += chunk
        head, self.buffer = self.buffer.split(mark, 1)
        return head

    def next(self, timeout=10.0):
        """The next event's data as JSON (keep-alive comments skipped)."""
        self.sock.settimeout(timeout)
        while True:
            while "\n\n" not in self.text:
                size = int(self._until(b"\r\n"), 16)
                while len(self.buffer) < size + 2:
                    chunk = self.sock.recv(65536)
                    if not chunk:
                        raise EOFError("the event stream ended")
                    self.buffer += chunk
                self.text += self.buffer[:size].decode()
                self.buffer = self.buffer[size + 2:]
            event, self.text = self.text.split("\n\n", 1)
            for line in event.split("\n"):
                if line.startswith("data: "):
                    return json.loads(line[6:])

    def wait_for(self, predicate, timeout=10.0):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no such event came")
            event = self.next(timeout=left)
            if predicate(event):
                return event

    def close(self):
        self.sock.close()


def hub_servers(hub):
    """Process ids of the I/O servers (any card) whose parent is the hub."""
    if WINE:
        # Wine starts a program from its own process, not the hub's: the servers of this build
        # are the hub's, as the suite's network and prefix run no other.
        return simbus.server_pids()
    pids = []
    for pid in simbus.server_pids():
        try:
            with open(f"/proc/{pid}/stat", "rb") as stat:
                parent = int(stat.read().rsplit(b")", 1)[1].split()[1])
        except OSError:
            continue
        if parent == hub.process.pid:
            pids.append(pid)
    return pids


class OpenCardTestCase(simbus.BoardsTestCase):
    """Each test with a fresh hub (no history) that serves card simbus.CARD; the hub is stopped
    whether the test or its set-up fails."""

    cards = (simbus.CARD,)

    def setUp(self):
        self.clear_inputs()
        self.hub = Hub(history=False)
        try:
            self.hub.wait_card(simbus.CARD, lambda s: s["status"] == "open",
                               what="the card to open")
        except BaseException:
            self.hub.cleanup()  # tearDown does not run after a failed set-up
            raise

    def tearDown(self):
        self.hub.cleanup()
        super().tearDown()
