"""tavik-hub's /metrics: what it counts, that it asks for the access token like the API, and
that Debian's real Prometheus scrapes it with the token as a bearer token (and fails to
without). The hub, a mosquitto broker and Prometheus run on free loopback ports; ci.sh runs
this in namespaces of its own.
"""

import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "mqtt"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "testing", "python"))
from mqtt_fixture import Broker, private_file  # noqa: E402
from tavik_testing import HubProcess, free_port, wait_until  # noqa: E402

BIN = os.environ.get("TAVIK_BIN", "")
TOKEN = "metrics-test-token-0123456789abcdef"
FAMILIES = {
    "tavik_hub_polls_total": "counter",
    "tavik_hub_polls_late_total": "counter",
    "tavik_hub_exchange_seconds": "histogram",
    "tavik_hub_events_total": "counter",
    "tavik_hub_event_streams": "gauge",
    "tavik_hub_mqtt_publishes_total": "counter",
    "tavik_hub_mqtt_superseded_total": "counter",
    "tavik_hub_mqtt_dropped_total": "counter",
    "tavik_hub_mqtt_connects_total": "counter",
    "tavik_hub_mqtt_connection_losses_total": "counter",
    "tavik_hub_mqtt_connected": "gauge",
    "tavik_hub_history_rows_total": "counter",
    "tavik_hub_history_errors_total": "counter",
}


def parse(text):
    """{family: type} and {sample name with labels: value} of a text exposition."""
    types, samples = {}, {}
    for line in text.splitlines():
        if line.startswith("# TYPE "):
            _, _, name, kind = line.split(" ")
            types[name] = kind
        elif line and not line.startswith("#"):
            name, value = line.rsplit(" ", 1)
            samples[name] = float(value)
    return types, samples


class MetricsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="tavik-metrics-")
        cls.env = dict(os.environ, TAVIK_SIM_BUS="TavikMetricsTest",
                       XDG_RUNTIME_DIR=os.environ.get("XDG_RUNTIME_DIR", cls.dir),
                       XDG_STATE_HOME=os.path.join(cls.dir, "state"))
        cls.sim([os.path.join(BIN, "tavik-sim"), "unplug", "--all"])
        cls.sim([os.path.join(BIN, "tavik-sim"), "plug", "0"])
        cls.broker = Broker(cls.dir).start()
        cls.token_file = private_file(os.path.join(cls.dir, "token"), TOKEN + "\n")
        cls.port = free_port()
        # Beyond loopback, so that the token is asked for whatever the hub's defaults are.
        cls.hub = HubProcess(
            [os.path.join(BIN, "tavik-hub"), "--listen", "0.0.0.0", "--port", str(cls.port),
             "--token-file", cls.token_file, "--no-socket",
             "--history", os.path.join(cls.dir, "history.sqlite"),
             "--mqtt", f"mqtt://127.0.0.1:{cls.broker.port}", "--mqtt-node", "metrics"],
            cls.env, os.path.join(cls.dir, "hub.log"))
        cls.prometheus = None
        wait_until(lambda: cls.hub.running() and cls.card_open(), "card 0 open", timeout=60,
                   retry_on=(OSError,))

    @classmethod
    def tearDownClass(cls):
        if cls.prometheus and cls.prometheus.poll() is None:
            cls.prometheus.send_signal(signal.SIGTERM)
            cls.prometheus.wait(timeout=30)
        status = cls.hub.stop()
        cls.broker.kill()
        cls.sim([os.path.join(BIN, "tavik-sim"), "unplug", "--all"])
        subprocess.run(["rm", "-rf", cls.dir], check=False)
        assert status == 0, f"the hub ended with {status}: {cls.hub.output()}"

    @classmethod
    def sim(cls, command):
        subprocess.run(command, env=cls.env, check=True, capture_output=True, timeout=30)

    @classmethod
    def get(cls, path, headers=None):
        request = urllib.request.Request(f"http://127.0.0.1:{cls.port}{path}",
                                         headers=headers or {})
        try:
            with urllib.request.urlopen(request, timeout=10) as response:
                return response.status, dict(response.headers), response.read().decode()
        except urllib.error.HTTPError as error:
            return error.code, dict(error.headers), error.read().decode()

    @classmethod
    def card_open(cls):
        status, _, body = cls.get("/api/cards/0", {"Authorization": f"Bearer {TOKEN}"})
        return status == 200 and json.loads(body)["status"] == "open"

    def metrics(self):
        status, headers, body = self.get("/metrics", {"Authorization": f"Bearer {TOKEN}"})
        self.assertEqual(status, 200, body)
        return parse(body)

    def test_the_page_needs_the_token_as_the_api_does(self):
        # (request headers, status)
        cases = [
            ({}, 401),
            ({"Authorization": "Bearer wrong-token"}, 401),
            ({"Authorization": f"Basic {TOKEN}"}, 401),
            ({"Authorization": f"Bearer {TOKEN}"}, 200),
            ({"Cookie": f"tavik_token_{self.port}={TOKEN}"}, 200),
        ]
        for headers, expected in cases:
            with self.subTest(headers=headers):
                status, reply_headers, body = self.get("/metrics", headers)
                self.assertEqual(status, expected, body)
                if expected == 200:
                    self.assertEqual(reply_headers["Content-Type"],
                                     "text/plain; version=0.0.4; charset=utf-8")
                else:
                    self.assertNotIn("tavik_hub_", body)

    def test_the_page_counts_what_the_hub_does(self):
        types, before = self.metrics()
        self.assertEqual(types, FAMILIES)
        # The histogram's buckets grow with their bounds and end at the count.
        buckets = [(float(name.split('"')[1]), value) for name, value in before.items()
                   if name.startswith("tavik_hub_exchange_seconds_bucket") and "+Inf" not in name]
        values = [value for _, value in sorted(buckets)]
        self.assertEqual(values, sorted(values))
        self.assertEqual(before['tavik_hub_exchange_seconds_bucket{le="+Inf"}'],
                         before["tavik_hub_exchange_seconds_count"])
        self.assertGreaterEqual(before['tavik_hub_exchange_seconds_bucket{le="+Inf"}'],
                                values[-1])
        self.assertEqual(before["tavik_hub_mqtt_connected"], 1)
        self.assertGreaterEqual(before["tavik_hub_mqtt_connects_total"], 1)
        self.sim([os.path.join(BIN, "tavik-sim"), "set", "0", "analog", "1", "99"])
        time.sleep(1.5)
        _, after = self.metrics()
        # (sample, least growth)
        cases = [
            ("tavik_hub_polls_total", 10),  # 50 a second
            ("tavik_hub_exchange_seconds_count", 10),
            ("tavik_hub_events_total", 1),
            ("tavik_hub_mqtt_publishes_total", 1),
        ]
        for name, growth in cases:
            with self.subTest(name=name):
                self.assertGreaterEqual(after[name] - before[name], growth)
        wait_until(lambda: self.metrics()[1]["tavik_hub_history_rows_total"] > 0,
                   "history rows counted")
        self.assertEqual(after["tavik_hub_history_errors_total"], 0)

    def test_promtool_reads_the_page(self):
        _, _, body = self.get("/metrics", {"Authorization": f"Bearer {TOKEN}"})
        result = subprocess.run(["promtool", "check", "metrics"], input=body, text=True,
                                capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_prometheus_scrapes_it_with_the_token(self):
        web = free_port()
        config = os.path.join(self.dir, "prometheus.yml")
        target = f"127.0.0.1:{self.port}"
        with open(config, "w") as file:
            file.write(f"""global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: hub
    authorization:
      type: Bearer
      credentials_file: {self.token_file}
    static_configs:
      - targets: ['{target}']
  - job_name: hub_without_token
    static_configs:
      - targets: ['{target}']
""")
        log = open(os.path.join(self.dir, "prometheus.log"), "w")
        type(self).prometheus = subprocess.Popen(
            ["prometheus", f"--config.file={config}",
             f"--storage.tsdb.path={os.path.join(self.dir, 'tsdb')}",
             f"--web.listen-address=127.0.0.1:{web}"], stdout=log, stderr=subprocess.STDOUT)
        log.close()

        def query(expression):
            url = (f"http://127.0.0.1:{web}/api/v1/query?"
                   + urllib.parse.urlencode({"query": expression}))
            with urllib.request.urlopen(url, timeout=10) as response:
                return {r["metric"].get("job"): float(r["value"][1])
                        for r in json.loads(response.read())["data"]["result"]}

        def scraped():
            if self.prometheus.poll() is not None:
                with open(os.path.join(self.dir, "prometheus.log")) as file:
                    raise AssertionError(f"prometheus ended: {file.read()}")
            return set(query("up")) == {"hub", "hub_without_token"}

        wait_until(scraped, "both jobs scraped", timeout=60, retry_on=(OSError,))
        wait_until(lambda: query("up") == {"hub": 1.0, "hub_without_token": 0.0},
                   "the hub up with the token and refused without", timeout=30)
        wait_until(lambda: query("tavik_hub_polls_total").get("hub", 0) > 0, "polls scraped",
                   timeout=30)
        self.assertGreater(query("tavik_hub_exchange_seconds_count")["hub"], 0)
        self.assertEqual(query("tavik_hub_mqtt_connected"), {"hub": 1.0})


if __name__ == "__main__":
    unittest.main()
