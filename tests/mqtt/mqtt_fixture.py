"""What the MQTT tests share: a real mosquitto broker of the test's own, tavik-hub processes
(optionally each in namespaces of its own, with private shared memory and its own virtual
boards), tavik-sim, and an MQTT client that keeps what it received.

Configured by the environment the test runner sets:
  TAVIK_BIN   directory of tavik-hub, tavik-sim and the I/O servers
  TAVIK_WINE  a wine program: the hub is then the Windows build, tavik-hub.exe, run under it
              (tests/windows/hub_wine.sh sets this, TAVIK_SIM and TAVIK_WINE_RUNTIME)
"""

import functools
import json
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading

import paho.mqtt.client as mqtt

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing",
                                "python"))
from tavik_testing import free_port, wait_until  # noqa: E402

BIN = os.environ.get("TAVIK_BIN", "")
WINE = os.environ.get("TAVIK_WINE", "")
HUB = os.path.join(BIN, "tavik-hub.exe" if WINE else "tavik-hub")
SIM = os.environ.get("TAVIK_SIM") or os.path.join(BIN, "tavik-sim")
# What cannot apply to the Windows build, for skipIf.
NO_TLS = "the Windows build's MQTT client has no TLS (no MinGW OpenSSL to build it with)"
NO_UNIX_SOCKET = "the Windows build's MQTT client has no unix sockets"
NO_SECOND_HUB = "the Windows hub keeps one runtime folder per user: one hub of a prefix at a time"


# Waits through the broker allow it more time than local ones.
wait_for = functools.partial(wait_until, timeout=15.0)


def private_file(path, text):
    """Writes a file readable by its owner only."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as file:
        file.write(text)
    os.chmod(path, 0o600)
    return path


class Broker:
    """Debian's mosquitto on 127.0.0.1 at a free port (and on a Unix socket when asked), with
    a configuration of its own; `users` makes a password file with mosquitto_passwd."""

    def __init__(self, directory, users=None, unix_socket=False, persistence=False, tls=None):
        self.directory = directory
        self.port = free_port()
        self.socket_path = os.path.join(directory, "broker.sock") if unix_socket else None
        self.tls = tls  # (ca, cert, key, require_certificate)
        self.tls_port = free_port() if tls else None
        self.users = users or {}
        self.persistence = persistence
        self.process = None
        self.log_path = os.path.join(directory, "broker.log")
        self._configure()

    def _configure(self):
        lines = []
        if os.getuid() == 0:
            # Run as root, mosquitto would switch to its own user and lose our files.
            lines.append(f"user {pwd.getpwuid(os.getuid()).pw_name}")
        lines += [f"listener {self.port} 127.0.0.1"]
        if self.socket_path:
            lines += [f"listener 0 {self.socket_path}"]
        if self.tls:
            ca, cert, key, require_certificate = self.tls
            lines += [f"listener {self.tls_port} 127.0.0.1", f"cafile {ca}", f"certfile {cert}",
                      f"keyfile {key}",
                      f"require_certificate {'true' if require_certificate else 'false'}"]
        if self.users:
            passwords = os.path.join(self.directory, "passwords")
            private_file(passwords, "")
            for user, password in self.users.items():
                subprocess.run(["mosquitto_passwd", "-b", passwords, user, password],
                               check=True, capture_output=True, timeout=30)
            lines += ["allow_anonymous false", f"password_file {passwords}"]

        else:
            lines += ["allow_anonymous true"]
        if self.persistence:
            lines += ["persistence true", f"persistence_location {self.directory}/",
                      "autosave_interval 1"]
        lines += ["per_listener_settings false", "log_type all"]
        self.config = os.path.join(self.directory, "mosquitto.conf")
        with open(self.config, "w") as file:
            file.write("\n".join(lines) + "\n")

    def start(self):
        self.log_file = open(self.log_path, "a")
        self.process = subprocess.Popen(["mosquitto", "-c", self.config], stdout=self.log_file,
                                        stderr=subprocess.STDOUT)

        def listening():
            if self.process.poll() is not None:
                raise AssertionError(f"mosquitto ended: {self.log()}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return True
            except OSError:
                return False

        wait_for(listening, what="the broker to listen")
        return self

    def kill(self, sig=signal.SIGKILL):
        if self.process and self.process.poll() is None:
            self.process.send_signal(sig)
            self.process.wait(timeout=15)
        if self.process:
            self.log_file.close()
        self.process = None

    def log(self):
        with open(self.log_path, errors="replace") as file:
            return file.read()


class Hub:
    """A tavik-hub connected to the broker. With `namespace`, it runs in mount, IPC and
    network namespaces of its own with a private /dev/shm, so its I/O servers, share blocks and
    virtual bus meet no other hub's; tavik-sim then runs inside them too (nsenter)."""

    def __init__(self, directory, name, mqtt_args, namespace=False, env=None):
        self.name = name
        self.log_path = os.path.join(directory, f"hub-{name}.log")
        self.namespace = namespace
        self.http_port = free_port()
        self.env = dict(os.environ, **(env or {}))
        self.env.setdefault("TAVIK_SIM_BUS", f"TavikMqttTest-{name}")
        if namespace:
            # Share blocks and the bus live in the user's runtime directory, which the mount
            # namespace does not make private: each hub gets one of its own.
            runtime = os.path.join(directory, f"run-{name}")
            os.makedirs(runtime, mode=0o700, exist_ok=True)
            os.chmod(runtime, 0o700)
            self.env["XDG_RUNTIME_DIR"] = runtime
        # A runtime directory (its lock, socket and token file) and a token of each hub's own.
        self.runtime = os.path.join(directory, f"hub-run-{name}")
        os.makedirs(self.runtime, mode=0o700, exist_ok=True)
        self.env.setdefault("XDG_CONFIG_HOME", os.path.join(directory, f"hub-config-{name}"))
        # What it keeps over a restart: the same again for this object's next start.
        self.env.setdefault("XDG_STATE_HOME", os.path.join(directory, f"hub-state-{name}"))
        self.args = [HUB, "--no-history", "--port", str(self.http_port)]
        if WINE:
            # No local socket (wine has no AF_UNIX sockets); the runtime folder is the prefix's
            # one per-user folder, and the state file goes where XDG_STATE_HOME would put it.
            self.runtime = os.environ["TAVIK_WINE_RUNTIME"]
            state = os.path.join(self.env["XDG_STATE_HOME"], "tavik")
            os.makedirs(state, mode=0o700, exist_ok=True)
            self.args = [WINE, *self.args, "--state", os.path.join(state, "hub-state.json")]
        else:
            self.args += ["--socket", os.path.join(self.runtime, "hub.sock")]
        self.args += mqtt_args
        self.process = None

    def start(self):
        command = self.args
        if self.namespace:
            command = ["unshare", "--mount", "--net", "--ipc", "--propagation", "private", "sh",
                       "-c", "mount -t tmpfs -o mode=1777,size=64m tmpfs /dev/shm && "
                       "ip link set lo up && exec \"$@\"", "hub", *self.args]
        self.log_file = open(self.log_path, "a")
        self.process = subprocess.Popen(command, stdout=self.log_file, stderr=subprocess.STDOUT,
                                        env=self.env)
        return self

    def token(self):
        """The hub's access token, which every request over TCP needs."""
        path = os.path.join(self.runtime, "tavik-hub.json")
        wait_until(lambda: os.path.exists(path), what="the hub's runtime file")
        with open(path) as f:
            return json.load(f)["token"]

    def wait_log(self, fragment, timeout=15.0):
        def seen():
            if self.process.poll() is not None and fragment not in self.log():
                raise AssertionError(f"hub {self.name} ended ({self.process.returncode}) "
                                     f"before logging {fragment!r}:\n{self.log()}")
            return fragment in self.log()
        wait_for(seen, timeout=timeout, what=f"hub {self.name} to log {fragment!r}")

    def log(self):
        with open(self.log_path, errors="replace") as file:
            return file.read()

    def sim(self, *args):
        command = [SIM, *map(str, args)]
        if self.namespace:
            command = ["nsenter", "-t", str(self.process.pid), "-m", "-i", "-n", *command]
        result = subprocess.run(command, capture_output=True, text=True, timeout=30,
                                env=self.env)
        if result.returncode != 0:
            raise RuntimeError(f"tavik-sim {' '.join(map(str, args))}: {result.stderr}")
        return result.stdout

    def board(self, slot=0):
        for board in json.loads(self.sim("show", "--json"))["boards"]:
            if board["slot"] == slot:
                return board
        raise KeyError(slot)

    def stop(self):
        """Ends the hub with SIGTERM; returns its exit status (the sanitizers' findings make
        it non-zero)."""
        if self.process is None:
            return None
        if self.process.poll() is None:
            # Wine turns SIGINT into the console's Ctrl-C, the hub's stop; SIGTERM would end it
            # at once.
            self.process.send_signal(signal.SIGINT if WINE else signal.SIGTERM)
            self.process.wait(timeout=30)
        self.log_file.close()
        status = self.process.returncode
        self.process = None
        return status

    def kill(self):
        self.process.send_signal(signal.SIGKILL)
        self.process.wait(timeout=15)
        self.log_file.close()
        self.process = None


class Client:
    """A paho client that keeps the last payload of every topic and every message in order."""

    def __init__(self, port, client_id="", clean_session=True, credentials=None, tls_ca=None,
                 host="127.0.0.1"):
        self.lock = threading.Lock()
        self.latest = {}
        self.qos = {}  # the QoS each topic last came with
        self.messages = []
        self.client = mqtt.Client(client_id=client_id, clean_session=clean_session,
                                  protocol=mqtt.MQTTv311)
        if credentials:
            self.client.username_pw_set(*credentials)
        if tls_ca:
            self.client.tls_set(ca_certs=tls_ca)
        self.client.on_message = self._on_message
        self.connected = threading.Event()
        self.client.on_connect = lambda client, userdata, flags, rc: (
            rc == 0 and self.connected.set())
        self.client.on_disconnect = lambda client, userdata, rc: self.connected.clear()
        self.client.reconnect_delay_set(0.2, 1)
        self.client.connect_async(host, port, keepalive=10)
        self.client.loop_start()
        wait_for(self.connected.is_set, what="the test client to connect")

    def _on_message(self, client, userdata, message):
        payload = message.payload.decode("utf-8", "replace")
        with self.lock:
            self.messages.append((message.topic, payload, bool(message.retain)))
            self.latest[message.topic] = payload
            self.qos[message.topic] = message.qos

    def subscribe(self, pattern):
        result, mid = self.client.subscribe(pattern, qos=1)
        assert result == mqtt.MQTT_ERR_SUCCESS, result

    def publish(self, topic, payload, retain=False, wait=True):
        info = self.client.publish(topic, payload, qos=1, retain=retain)
        if wait:
            info.wait_for_publish(timeout=15)
            assert info.is_published(), f"the broker did not take {topic}"
        return info

    def value(self, topic):
        with self.lock:
            return self.latest.get(topic)

    def wait_value(self, topic, payload, timeout=15.0):
        wait_for(lambda: self.value(topic) == payload, timeout=timeout,
                 what=f"{topic} = {payload!r} (now {self.value(topic)!r})")

    def count(self, topic):
        """How many messages came on `topic`."""
        with self.lock:
            return sum(1 for m in self.messages if m[0] == topic)

    def received(self, prefix=""):
        with self.lock:
            return [m for m in self.messages if m[0].startswith(prefix)]

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


class TempDir:
    """A directory for one test class's files; kept when TAVIK_KEEP_TMP is set."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="tavik-mqtt-")

    def cleanup(self):
        if os.environ.get("TAVIK_KEEP_TMP"):
            print(f"kept {self.path}", file=sys.stderr)
            return
        shutil.rmtree(self.path, ignore_errors=True)
