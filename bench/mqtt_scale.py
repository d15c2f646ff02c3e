#!/usr/bin/python3
"""The MQTT scale benchmark: many hubs on one mosquitto broker on loopback.

Real tavik-hub processes, each in namespaces of its own with virtual boards, first; then a swarm
of synthetic hubs (mqtt_scale swarm) that replays a real hub's connect and publish traffic, up to
thousands, with a broker restart at the end. Prints per hub CPU and memory, the broker's CPU and
memory, retained bytes, publishes per second with quiet and noisy boards, command latency, and
the reconnect storm, first of the real hubs, then of the swarm. Run it through bench/mqtt_scale.sh,
which builds it and gives it namespaces of its own; it raises its own descriptor limit.
"""

import argparse
import os
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import paho.mqtt.client as mqtt

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "testing", "python"))
from tavik_testing import free_port, wait_until  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def usage(pid):
    """(CPU seconds, resident KiB) of a process."""
    try:
        with open(f"/proc/{pid}/stat") as file:
            fields = file.read().rsplit(")", 1)[1].split()
        with open(f"/proc/{pid}/status") as file:
            rss = next((int(line.split()[1]) for line in file if line.startswith("VmRSS:")), 0)
        return (int(fields[11]) + int(fields[12])) / TICK, rss
    except (OSError, IndexError, ValueError):
        return 0.0, 0


def children(pid):
    """The process ids whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as file:
                    if int(file.read().rsplit(")", 1)[1].split()[1]) == pid:
                        found.append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    return found


class Broker:
    """mosquitto on loopback and a Unix socket, with persistence, so that a restart keeps the
    hubs' sessions and retained sets. `queued`: QoS 1 messages it holds per client beyond those
    in flight; the bench's own subscribers take every real hub's retained set at once."""

    def __init__(self, directory, queued):
        self.directory = directory
        self.port = free_port()
        self.socket_path = os.path.join(directory, "broker.sock")
        self.config = os.path.join(directory, "mosquitto.conf")
        lines = []
        if os.getuid() == 0:
            lines.append("user root")
        lines += [f"listener {self.port} 127.0.0.1", f"listener 0 {self.socket_path}",
                  "allow_anonymous true", "per_listener_settings false",
                  "persistence true", f"persistence_location {directory}/",
                  "autosave_interval 30", "set_tcp_nodelay true", f"max_queued_messages {queued}",
                  "log_type error", "log_type warning"]
        with open(self.config, "w") as file:
            file.write("\n".join(lines) + "\n")
        self.process = None

    def start(self):
        log = open(os.path.join(self.directory, "broker.log"), "a")
        self.process = subprocess.Popen(["mosquitto", "-c", self.config], stdout=log,
                                        stderr=subprocess.STDOUT)
        log.close()

        def listening():
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return True
            except OSError:
                return False
        wait_until(listening, "the broker to listen", timeout=30)

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)  # it saves its sessions and retained set
            try:
                self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=30)
        self.process = None


class RealHub:
    """tavik-hub in PID, mount, IPC and network namespaces of its own, on the broker's Unix
    socket, with its own virtual boards. It is the first process of its PID namespace, so its
    I/O servers end with it."""

    def __init__(self, directory, bin_dir, index, broker, boards, extra):
        self.node = f"real{index}"
        self.bin = os.path.abspath(bin_dir)
        runtime = os.path.join(directory, f"run-{self.node}")
        os.makedirs(runtime, mode=0o700)
        # Its access token and settings stay in the run's files, not the user's.
        self.env = dict(os.environ, XDG_RUNTIME_DIR=runtime, HOME=runtime,
                        XDG_CONFIG_HOME=os.path.join(runtime, "config"),
                        TAVIK_SIM_BUS=f"TavikScale-{self.node}")
        self.log = open(os.path.join(directory, f"hub-{self.node}.log"), "w")
        args = [os.path.join(bin_dir, "tavik-hub"), "--no-history", "--no-socket", "--port",
                str(free_port()), "--mqtt", f"unix:{broker.socket_path}", "--mqtt-node",
                self.node, *extra]
        self.process = subprocess.Popen(
            ["unshare", "--pid", "--fork", "--kill-child", "--mount-proc", "--mount", "--net",
             "--ipc", "--propagation", "private", "sh", "-c",
             "mount -t tmpfs -o mode=1777,size=64m tmpfs /dev/shm && ip link set lo up && "
             "exec \"$@\"", "hub", *args], stdout=self.log, stderr=subprocess.STDOUT,
            env=self.env)
        # unshare forks the namespace's first process, which becomes the hub.
        self.pid = wait_until(lambda: next(iter(children(self.process.pid)), None),
                              f"{self.node} to start", timeout=30)
        self.boards = boards
        self.noise = None

    def inside(self, *command):
        return ["nsenter", "-t", str(self.pid), "-m", "-i", "-n", "-p", *command]

    def plug(self):
        wait_until(lambda: "serving http" in open(self.log.name).read(),
                   f"{self.node} to serve", timeout=60)
        for card in range(self.boards):
            subprocess.run(self.inside(os.path.join(self.bin, "tavik-sim"), "plug", str(card)),
                           env=self.env, check=True, capture_output=True, timeout=30)

    def make_noise(self, seconds):
        self.noise = subprocess.Popen(
            self.inside(os.path.join(self.bin, "mqtt_scale"), "noise", "--seconds",
                        str(seconds)), env=self.env)

    def cpu_and_memory(self):
        """(CPU seconds, resident KiB) of the hub alone, and of its I/O servers."""
        hub = usage(self.pid)
        servers = [usage(pid) for pid in children(self.pid)]
        return hub, (sum(s[0] for s in servers), sum(s[1] for s in servers))

    def stop(self):
        if self.noise:
            self.noise.wait(timeout=60)
        if self.process.poll() is None:
            try:
                os.kill(self.pid, signal.SIGTERM)
                self.process.wait(timeout=30)
            except (OSError, subprocess.TimeoutExpired):
                self.process.kill()  # and with it, the namespace's processes
                self.process.wait(timeout=30)
        self.log.close()


class Watcher:
    """Counts every message per node, keeps the latest value per topic and when each node last
    said "online". Its session is kept by the broker and it reconnects at once, so it follows a
    broker restart without a new subscription (which would bring the retained set again)."""

    def __init__(self, port):
        self.lock = threading.Lock()
        self.counts = {}
        self.latest = {}
        self.echo = {}
        self.online = {}
        self.client = mqtt.Client(client_id="scale-watcher", clean_session=False,
                                  protocol=mqtt.MQTTv311)
        self.client.reconnect_delay_set(min_delay=1, max_delay=1)
        self.client.on_message = self.on_message
        self.client.connect("127.0.0.1", port, keepalive=30)
        self.client.subscribe("tavik/#", qos=1)
        self.client.loop_start()

    def on_message(self, client, userdata, message):
        parts = message.topic.split("/")
        with self.lock:
            if len(parts) > 1:
                self.counts[parts[1]] = self.counts.get(parts[1], 0) + 1
            self.latest[message.topic] = (message.payload, message.qos)
            if len(parts) == 3 and parts[2] == "status" and message.payload == b"online":
                self.online[parts[1]] = time.monotonic()
            event = self.echo.get(message.topic)
        if event and message.payload == event[0]:
            event[1].set()

    def snapshot(self):
        with self.lock:
            return dict(self.counts)

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


def retained_set(port, patterns, seconds=3.0):
    """Every retained message under `patterns`: {topic: (payload, qos)}."""
    found = {}
    lock = threading.Lock()

    def on_message(client, userdata, message):
        if message.retain and message.payload:
            with lock:
                found[message.topic] = (message.payload, message.qos)
    client = mqtt.Client(client_id="", clean_session=True, protocol=mqtt.MQTTv311)
    client.on_message = on_message
    client.connect("127.0.0.1", port, keepalive=30)
    for pattern in patterns:
        client.subscribe(pattern, qos=1)
    client.loop_start()
    time.sleep(seconds)
    client.loop_stop()
    client.disconnect()
    return found


def measure_hubs(hubs, watcher, seconds, noisy):
    if noisy:
        # The boards are noisy before the count starts: what follows the first jump from rest
        # to the noise's level is not the steady rate.
        for hub in hubs:
            hub.make_noise(seconds + 2)
        time.sleep(1)
    before = {hub.node: hub.cpu_and_memory() for hub in hubs}
    counts = watcher.snapshot()
    start = time.monotonic()
    time.sleep(seconds)
    wall = time.monotonic() - start
    after = {hub.node: hub.cpu_and_memory() for hub in hubs}
    counts_after = watcher.snapshot()
    for hub in hubs:
        if hub.noise:
            hub.noise.wait(timeout=60)
            hub.noise = None
    rates = [(counts_after.get(h.node, 0) - counts.get(h.node, 0)) / wall for h in hubs]
    hub_cpu = [100 * (after[h.node][0][0] - before[h.node][0][0]) / wall for h in hubs]
    server_cpu = [100 * (after[h.node][1][0] - before[h.node][1][0]) / wall for h in hubs]
    rss = [after[h.node][0][1] / 1024 for h in hubs]
    name = "noisy" if noisy else "quiet"
    print(f"real hubs, {name} boards ({seconds:.0f} s): publishes/s per hub median "
          f"{statistics.median(rates):.1f}, max {max(rates):.1f}; hub CPU median "
          f"{statistics.median(hub_cpu):.2f} % of a core (max {max(hub_cpu):.2f}), its I/O servers "
          f"{statistics.median(server_cpu):.2f} %; hub memory median {statistics.median(rss):.1f} "
          f"MiB")
    return max(rates)


def quantile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * q))] if values else 0.0


def command_latency(watcher, node, samples, gap):
    """From a command's publish to its state at a subscriber. `gap`: seconds between commands;
    one within the publish interval of the one before waits for that interval."""
    times = []
    for i in range(samples):
        payload = b"ON" if i % 2 == 0 else b"OFF"
        topic = f"tavik/{node}/card/0/output/1"
        event = threading.Event()
        with watcher.lock:
            watcher.echo[topic] = (payload, event)
        start = time.monotonic()
        watcher.client.publish(topic + "/set", payload, qos=1)
        if not event.wait(10):
            print(f"command {i} to {node} found no echo")
            break
        times.append((time.monotonic() - start) * 1000)
        time.sleep(max(0.0, gap - (time.monotonic() - start)))
    if times:
        print(f"command -> state at a subscriber, {gap * 1000:.0f} ms apart ({len(times)} "
              f"samples): median {statistics.median(times):.1f} ms, p99 "
              f"{quantile(times, 0.99):.1f} ms")


def real_restart(broker, watcher, hubs, retained_per_hub):
    """Restarts the broker under the real hubs: how long until every one says "online" again,
    and how much each sends on a connection where the broker kept its session."""
    nodes = [hub.node for hub in hubs]
    broker.stop()
    with watcher.lock:
        watcher.online.clear()
    counts = watcher.snapshot()
    broker.start()
    start = time.monotonic()
    try:
        wait_until(lambda: all(node in watcher.online for node in nodes),
                   "every real hub to be online again", timeout=120)
    except AssertionError as error:
        print(f"real hubs after a broker restart: {error}")
        return
    with watcher.lock:
        back = sorted(watcher.online[node] - start for node in nodes)
    time.sleep(3)  # what follows "online"
    after = watcher.snapshot()
    sent = [after.get(node, 0) - counts.get(node, 0) for node in nodes]
    print(f"real hubs after a broker restart: all {len(nodes)} online in {back[-1]:.1f} s "
          f"(first {back[0]:.1f} s); messages per hub on that connection median "
          f"{statistics.median(sent):.0f}, max {max(sent)} (the retained set is "
          f"{retained_per_hub})")


def verdicts(results, synthetic):
    """The goals, each against what this run measured."""
    goals = [("a noisy board's hub publishes at most 25 messages/s", "real_noisy_max_rate",
              lambda v: v <= 25, "{:.1f}/s"),
             (f"one broker core holds {synthetic} noisy synthetic hubs", "broker_core_noisy",
              lambda v: v < 1, "{:.2f} of a core"),
             ("at most a tenth of the hubs reconnect in any one second", "storm_peak_fraction",
              lambda v: v <= 0.1, "{:.1%} at the peak")]
    for text, key, met, shown in goals:
        if key not in results:
            print(f"goal: {text}: not measured")
        else:
            print(f"goal: {text}: {'met' if met(results[key]) else 'NOT MET'} "
                  f"({shown.format(results[key])})")


def raise_descriptor_limit(needed):
    """At least `needed` descriptors for this process and what it starts (the broker holds one
    per hub, the swarm three: each client has a socket pair of its own beside its connection);
    False when even root cannot have them."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = max(soft, needed)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, max(hard, want)))
    except (ValueError, OSError) as error:
        print(f"mqtt_scale: cannot have {needed} descriptors (limit {soft}/{hard}): {error}; "
              f"this machine allows up to {(hard - 1024) // 3} synthetic hubs")
        return False
    return True


def main():
    # The run's time limit ends it with SIGTERM: what it started is stopped on the way out.
    signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(f"mqtt_scale: signal {number}"))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", required=True, help="directory of tavik-hub, tavik-sim, mqtt_scale")
    parser.add_argument("--real", type=int, default=10, help="real hubs (default 10)")
    parser.add_argument("--boards", type=int, default=4, help="virtual boards per real hub")
    parser.add_argument("--synthetic", type=int, default=1000, help="synthetic hubs")
    parser.add_argument("--seconds", type=float, default=10, help="length of each phase")
    parser.add_argument("--rate", type=float, default=0,
                        help="synthetic publishes/s per hub (default: the real noisy hubs' max)")
    parser.add_argument("--hub-args", default="", help="more tavik-hub options, one string")
    parser.add_argument("--spread-ms", type=int, default=0,
                        help="reconnect spread of the real and the synthetic hubs (default: "
                             "the hub's)")
    args = parser.parse_args()
    if args.real < 1 or args.boards < 1 or args.synthetic < 1:
        parser.error("the replay needs at least one real hub with a board, and one synthetic hub")
    if not raise_descriptor_limit(3 * args.synthetic + 1024):
        return 1

    directory = tempfile.mkdtemp(prefix="tavik-mqtt-scale-")
    with open("/proc/loadavg") as file:
        load = file.read().split()[:3]
    print(f"MQTT scale: {args.real} real hubs with {args.boards} boards each, then "
          f"{args.synthetic} synthetic hubs; {os.cpu_count()} cores, load {' '.join(load)}")
    broker = Broker(directory, queued=1000 + 200 * args.real)
    broker.start()
    hubs = []
    watcher = None
    swarm = None
    try:
        for index in range(args.real):
            hubs.append(RealHub(directory, args.bin, index, broker, args.boards,
                                args.hub_args.split() + ([
                                    "--mqtt-reconnect-spread", f"{args.spread_ms}ms"]
                                    if args.spread_ms else [])))
        for hub in hubs:
            hub.plug()
        watcher = Watcher(broker.port)
        for hub in hubs:
            for card in range(args.boards):
                try:
                    wait_until(lambda: watcher.latest.get(
                        f"tavik/{hub.node}/card/{card}/status", (b"",))[0] == b"open",
                        f"{hub.node} card {card} open", timeout=60)
                except AssertionError:
                    with open(hub.log.name, errors="replace") as log:
                        print(f"{hub.node}'s log ends:\n{log.read()[-3000:]}")
                    raise
        all_open = time.monotonic()
        time.sleep(2)
        retained = retained_set(broker.port, ["tavik/#", "homeassistant/#"])
        per_hub = {}
        for topic, (payload, qos) in retained.items():
            # tavik/NODE/... and homeassistant/device/tavik_NODE_cardN/config
            node = topic.split("/")[1] if topic.startswith("tavik/") else (
                topic.split("/")[2].removeprefix("tavik_").rsplit("_card", 1)[0])
            count, size, discovery = per_hub.get(node, (0, 0, 0))
            bytes_ = len(topic) + len(payload)
            per_hub[node] = (count + 1, size + bytes_,
                             discovery + (bytes_ if topic.startswith("homeassistant/") else 0))
        one = per_hub.get(hubs[0].node, (0, 0, 0))
        print(f"retained per hub ({args.boards} boards): {one[0]} messages, {one[1]} bytes "
              f"(discovery {one[2]} bytes); all real hubs {sum(v[1] for v in per_hub.values())} "
              f"bytes")
        quiet = measure_hubs(hubs, watcher, args.seconds, noisy=False)
        with watcher.lock:
            watcher.latest.clear()
        noisy = measure_hubs(hubs, watcher, args.seconds, noisy=True)
        print(f"RESULT real_noisy_max_rate {noisy:.2f} quiet_max_rate {quiet:.2f}")
        node = hubs[0].node
        with watcher.lock:
            changed = {t: v for t, v in watcher.latest.items() if t.startswith(f"tavik/{node}/")}
        command_latency(watcher, hubs[0].node, 40, gap=0.3)
        command_latency(watcher, hubs[0].node, 20, gap=0)
        broker_cpu, broker_rss = usage(broker.process.pid)
        print(f"broker with {len(hubs)} real hubs: {broker_rss / 1024:.1f} MiB, "
              f"{broker_cpu:.1f} CPU seconds so far")
        # A hub spreads its first try over the reconnect spread only after a link that held
        # (30 s), as after any long run.
        time.sleep(max(0.0, 31 - (time.monotonic() - all_open)))
        real_restart(broker, watcher, hubs, f"{one[0]} messages")

        # The replay: hub 0's retained set as its connect, the state topics it published while
        # noisy as its traffic.
        replay = os.path.join(directory, "replay.txt")
        with open(replay, "w") as file:
            for topic, (payload, qos) in sorted(retained.items()):
                if f"/{node}/" in topic or f"_{node}" in topic:
                    if topic.endswith("/status") and topic.count("/") == 2:
                        continue  # "online" comes first, from the swarm itself
                    text = payload.decode("utf-8", "replace").replace(node, "{node}")
                    file.write(f"C {qos} 1 {topic.replace(node, '{node}')}\t{text}\n")
            for topic, (payload, qos) in sorted(changed.items()):
                text = payload.decode("utf-8", "replace")
                file.write(f"N {qos} 1 {topic.replace(node, '{node}')}\t{text}\n")
        watcher.close()
        watcher = None
        for hub in hubs:
            hub.stop()
        hubs = []

        rate = args.rate or max(noisy, 0.1)
        command = [os.path.join(args.bin, "mqtt_scale"), "swarm", "--port", str(broker.port),
                   "--hubs", str(args.synthetic), "--boards", str(args.boards), "--replay",
                   replay, "--rate", str(rate), "--quiet", str(args.seconds), "--noisy",
                   str(args.seconds), "--broker-pid", str(broker.process.pid), "--storm"]
        if args.spread_ms:
            command += ["--spread-ms", str(args.spread_ms)]
        swarm = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
        results = {"real_noisy_max_rate": noisy}
        for line in swarm.stdout:
            print(line, end="", flush=True)
            if line.strip() == "STORM":
                broker.stop()
                time.sleep(1)
                broker.start()
            words = line.split()
            if words[:1] == ["RESULT"]:
                results.update((k, float(v)) for k, v in zip(words[1::2], words[2::2]))
        status = swarm.wait(timeout=600)
        swarm = None
        verdicts(results, args.synthetic)
        return status
    finally:
        if swarm and swarm.poll() is None:
            swarm.kill()
            swarm.wait()
        if watcher:
            watcher.close()
        for hub in hubs:
            hub.stop()
        broker.stop()
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
