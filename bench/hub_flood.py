#!/usr/bin/env python3
"""The hub under a flood of clients that hold connections and send nothing, or a byte every two
seconds: how many it holds, its memory, and how fast the owner's tavik (the Unix socket) and panel
(TCP with the token) still answer, against the same requests on the idle hub in the same run.
Also a request on a kept-alive connection against one on a new connection.

    python3 bench/hub_flood.py [BIN_DIR] [--idle 2000] [--slow 48]

BIN_DIR holds tavik-hub, tavik, tavik-sim and the servers (default build/release/bin). It runs in
a runtime directory and on a virtual bus of its own, on a free loopback port; the idle clients
come from many loopback addresses (127.0.x.y), as several accounts' would. Prints figures; it is
a benchmark, not a test.
"""

import argparse
import http.client
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "testing", "python"))
from tavik_testing import HubProcess, free_port, wait_until  # noqa: E402


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def connected_sockets(port):
    """Established TCP connections to the hub's port, as the kernel lists them."""
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    local_port = int(fields[1].rsplit(":", 1)[1], 16)
                    if local_port == port and fields[3] == "01":
                        count += 1
        except FileNotFoundError:
            pass
    return count


class Owner:
    def __init__(self, bin_dir, env, port, token):
        self.tavik = os.path.join(bin_dir, "tavik")
        self.env = env
        self.port = port
        self.token = token

    def tavik_read(self):
        started = time.perf_counter()
        run = subprocess.run([self.tavik, "-c", "0", "--json", "read-all"], env=self.env,
                             capture_output=True, timeout=30)
        elapsed = time.perf_counter() - started
        return elapsed if run.returncode == 0 else float("inf")

    def panel(self):
        """The panel page and one API read, on a new connection, as a browser opens it."""
        started = time.perf_counter()
        try:
            c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
            for path in ("/", "/api/cards"):
                c.request("GET", path, headers={"Cookie": f"tavik_token_{self.port}={self.token}"})
                r = c.getresponse()
                r.read()
                if r.status != 200:
                    return float("inf")
            c.close()
        except OSError:
            return float("inf")
        return time.perf_counter() - started

    def kept_alive(self, n=50):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        headers = {"Authorization": "Bearer " + self.token}
        c.request("GET", "/api/cards", headers=headers)
        c.getresponse().read()
        times = []
        for _ in range(n):
            started = time.perf_counter()
            c.request("GET", "/api/cards", headers=headers)
            c.getresponse().read()
            times.append(time.perf_counter() - started)
        c.close()
        return statistics.median(times)

    def new_connections(self, n=50):
        times = []
        for _ in range(n):
            started = time.perf_counter()
            c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
            c.request("GET", "/api/cards", headers={"Authorization": "Bearer " + self.token})
            c.getresponse().read()
            c.close()
            times.append(time.perf_counter() - started)
        return statistics.median(times)


def measure(owner, rounds):
    tavik = [owner.tavik_read() for _ in range(rounds)]
    panel = [owner.panel() for _ in range(rounds)]
    return tavik, panel


def ms(values):
    return f"median {statistics.median(values) * 1000:7.1f} ms, max {max(values) * 1000:7.1f} ms"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("bin", nargs="?", default=os.path.join(HERE, "..", "build", "release",
                                                               "bin"))
    parser.add_argument("--idle", type=int, default=2000)
    parser.add_argument("--slow", type=int, default=48)
    parser.add_argument("--rounds", type=int, default=20)
    args = parser.parse_args()
    bin_dir = os.path.abspath(args.bin)

    home = tempfile.mkdtemp(prefix="tavik-hub-flood-")
    runtime = os.path.join(home, "run")
    os.makedirs(runtime, mode=0o700)
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime, XDG_CONFIG_HOME=os.path.join(home, "config"),
               XDG_STATE_HOME=os.path.join(home, "state"), TAVIK_SIM_BUS=f"TavikFloodBench-{os.getpid()}")
    env.pop("TAVIK_HUB_SOCKET", None)
    sim = os.path.join(bin_dir, "tavik-sim")
    subprocess.run([sim, "plug", "0"], env=env, check=True, capture_output=True, timeout=30)
    port = free_port()
    hub = HubProcess([os.path.join(bin_dir, "tavik-hub"), "--port", str(port), "--no-history",
                      "--config", os.devnull], env, os.path.join(home, "hub.log"))
    held = []
    stop = threading.Event()
    try:
        access = os.path.join(runtime, "tavik-hub.json")
        wait_until(lambda: hub.running() and os.path.exists(access), "the hub", timeout=30)
        with open(access) as f:
            token = json.load(f)["token"]
        owner = Owner(bin_dir, env, port, token)
        wait_until(lambda: owner.tavik_read() != float("inf"), "the card through the hub",
                   timeout=30)
        pid = hub.process.pid
        print(f"tavik-hub flood: {os.cpu_count()} cores, load average "
              f"{os.getloadavg()[0]:.1f}")
        alive = owner.kept_alive()
        fresh = owner.new_connections()
        print(f"request on a kept-alive connection: median {alive * 1000:.2f} ms; on a new "
              f"connection: median {fresh * 1000:.2f} ms (ratio {alive / fresh:.2f})")
        base_rss = rss_mib(pid)
        base_tavik, base_panel = measure(owner, args.rounds)
        print(f"idle hub: {descriptors(pid)} descriptors, {base_rss:.1f} MiB")
        print(f"  tavik read-all (Unix socket): {ms(base_tavik)}")
        print(f"  panel page + API read (TCP):  {ms(base_panel)}")

        # Idle clients from many addresses, so the per-client bound does not turn them away.
        for i in range(args.idle):
            sock = socket.socket()
            sock.bind((f"127.0.{3 + i // 200}.{1 + i % 200}", 0))
            sock.connect(("127.0.0.1", port))
            held.append(sock)

        def slow(index):
            # Reconnects when the hub cuts it, so the flood holds to the end.
            while not stop.is_set():
                try:
                    sock = socket.socket()
                    sock.bind((f"127.1.{index // 200}.{1 + index % 200}", 0))
                    sock.connect(("127.0.0.1", port))
                    sock.sendall(b"GET / HTTP/1.1\r\n")
                    while not stop.wait(2):
                        sock.sendall(b"X")
                except OSError:
                    pass
                finally:
                    sock.close()

        slow_threads = [threading.Thread(target=slow, args=(i,), daemon=True)
                        for i in range(args.slow)]
        for thread in slow_threads:
            thread.start()
        time.sleep(1)
        flood_tavik, flood_panel = measure(owner, args.rounds)
        flood_rss = rss_mib(pid)
        print(f"under {args.idle} idle and {args.slow} slow connections: "
              f"{connected_sockets(port)} established, {descriptors(pid)} descriptors, "
              f"{flood_rss:.1f} MiB (+{flood_rss - base_rss:.1f})")
        print(f"  tavik read-all (Unix socket): {ms(flood_tavik)}, "
              f"{statistics.median(flood_tavik) / statistics.median(base_tavik):.2f} x idle")
        print(f"  panel page + API read (TCP):  {ms(flood_panel)}, "
              f"{statistics.median(flood_panel) / statistics.median(base_panel):.2f} x idle")
        worst = max(max(flood_tavik), max(flood_panel))
        print(f"  slowest owner answer: {worst * 1000:.1f} ms "
              f"({'within' if worst < 1 else 'OVER'} a second)")
        refusals = [line for line in hub.output().splitlines() if "turned away" in line]
        if refusals:
            print("  hub log: " + refusals[-1].strip())
    finally:
        stop.set()
        for sock in held:
            sock.close()
        hub.stop(signal.SIGTERM)
        subprocess.run([sim, "unplug", "--all"], env=env, capture_output=True, timeout=30)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
