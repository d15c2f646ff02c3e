"""The hub's web panel in a real browser (headless chromium through chromedriver) against a real
tavik-hub on a free loopback port and a virtual board at card 0 on a bus of its own.

Environment (set by tests/hub/ci.sh):
  TAVIK_HUB      path of tavik-hub (tavik beside it)
  TAVIK_SIM      path of tavik-sim
  TAVIK_SIM_BUS  the test's own virtual bus
  TAVIK_PANEL_SHOTS  directory for the screenshots (default: the current directory)
  TAVIK_WINE     set: TAVIK_HUB is tavik-hub.exe, run under this wine without a local socket
                 (wine has none), with its files in TAVIK_WINE_RUNTIME; TAVIK_TOOL runs tavik.exe
"""

import csv
import functools
import io
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException, WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing",
                                "python"))
import tavik_testing  # noqa: E402
from tavik_testing import HubProcess, free_port  # noqa: E402

CARD = 0
WINE = os.environ.get("TAVIK_WINE", "")
CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync"]
DESKTOP = (1280, 900)
PHONE = (390, 844)


def required(name):
    value = os.environ.get(name)
    if not value:
        raise RuntimeError(f"the environment variable {name} must be set")
    return value


# The page redraws under the test: an element read while it is replaced is read again.
wait_until = functools.partial(tavik_testing.wait_until, timeout=15.0, interval=0.05,
                               retry_on=(StaleElementReferenceException, KeyError, OSError))


class Sim:
    def __init__(self):
        self.tool = required("TAVIK_SIM")

    def run(self, *args):
        result = subprocess.run([self.tool, *map(str, args)], capture_output=True, text=True,
                                timeout=30)
        if result.returncode != 0:
            raise RuntimeError(f"tavik-sim {' '.join(map(str, args))}: {result.stderr}")
        return result.stdout

    def plug(self, card):
        return int(self.run("plug", card).strip())

    def board(self, slot):
        for board in json.loads(self.run("show", "--json"))["boards"]:
            if board["slot"] == slot:
                return board
        raise KeyError(slot)


class PanelTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for proxy in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
            os.environ.pop(proxy, None)  # chromedriver and the hub are on loopback
        cls.home = tempfile.mkdtemp(prefix="tavik-panel-")
        # The virtual bus lives in the runtime directory: the test's tavik-sim and the hub's
        # servers must share one.
        os.environ["XDG_RUNTIME_DIR"] = os.path.join(cls.home, "xdg_runtime_dir")
        os.makedirs(os.environ["XDG_RUNTIME_DIR"], mode=0o700)
        cls.sim = Sim()
        cls.sim.run("unplug", "--all")
        cls.slot = cls.sim.plug(CARD)
        cls.shots = os.path.abspath(os.environ.get("TAVIK_PANEL_SHOTS", "."))
        os.makedirs(cls.shots, exist_ok=True)
        cls.port = free_port()
        cls.base = f"http://127.0.0.1:{cls.port}/"
        env = dict(os.environ)
        for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"):
            env[name] = os.path.join(cls.home, name.lower())
            os.makedirs(env[name], mode=0o700)
        command = [required("TAVIK_HUB"), "--port", str(cls.port),
                   "--history", os.path.join(cls.home, "history.sqlite")]
        if WINE:
            command = [WINE, *command]
        cls.hub = HubProcess(command, env, os.path.join(cls.home, "hub.log"))
        cls.downloads = os.path.join(cls.home, "downloads")
        os.makedirs(cls.downloads)
        try:
            token_file = (os.path.join(os.environ["TAVIK_WINE_RUNTIME"], "hub-token") if WINE
                          else os.path.join(env["XDG_CONFIG_HOME"], "tavik", "hub-token"))
            cls.token = None

            def hub_ready():
                cls.hub.running()
                if cls.token is None:
                    if not os.path.exists(token_file):
                        return False
                    with open(token_file) as f:
                        cls.token = f.read().strip()
                state = cls.api_state()
                return state["status"] == "open" and state["present"]

            wait_until(hub_ready, "the hub to open card 0", timeout=30)
            cls.browser = cls.start_browser()
        except BaseException:
            cls.stop_hub()
            raise

    @classmethod
    def start_browser(cls):
        options = webdriver.ChromeOptions()
        for flag in CHROMIUM_FLAGS:
            options.add_argument(flag)
        options.add_argument(f"--user-data-dir={os.path.join(cls.home, 'chromium')}")
        options.add_argument(f"--window-size={DESKTOP[0]},{DESKTOP[1]}")
        options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
        driver.execute_cdp_cmd("Page.setDownloadBehavior",
                               {"behavior": "allow", "downloadPath": cls.downloads})
        return driver

    @classmethod
    def stop_hub(cls):
        # Under wine SIGINT is the console's Ctrl-C, the hub's stop; SIGTERM ends it at once.
        cls.hub.stop(signal.SIGINT if WINE else signal.SIGTERM)
        log = cls.hub.output()
        if log.strip():
            print("--- tavik-hub output\n" + log)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.browser.quit()
        finally:
            cls.stop_hub()
            cls.sim.run("unplug", "--all")
            shutil.rmtree(cls.home, ignore_errors=True)

    # ---- helpers ---------------------------------------------------------------------------

    @classmethod
    def authorized(cls, url, **kw):
        # Every request over TCP needs the hub's token.
        headers = dict(kw.pop("headers", {}), Authorization="Bearer " + cls.token)
        return urllib.request.Request(url, headers=headers, **kw)

    @classmethod
    def api_state(cls, card=CARD):
        with urllib.request.urlopen(cls.authorized(f"{cls.base}api/cards/{card}"),
                                    timeout=10) as answer:
            return json.load(answer)

    @classmethod
    def api_post(cls, path, body):
        request = cls.authorized(f"{cls.base}api/{path}", data=json.dumps(body).encode(),
                                 headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=10) as answer:
            return json.load(answer)

    @classmethod
    def api_history(cls, card=CARD, since=None):
        query = f"card={card}" + (f"&from={since}" if since is not None else "")
        with urllib.request.urlopen(cls.authorized(f"{cls.base}api/history?{query}"),
                                    timeout=10) as answer:
            return json.load(answer)["samples"]

    def setUp(self):
        # Every test starts on the one tab, with card 0 attached, open and all outputs off.
        while len(self.browser.window_handles) > 1:
            self.browser.switch_to.window(self.browser.window_handles[-1])
            self.browser.close()
        self.browser.switch_to.window(self.browser.window_handles[0])
        self.browser.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
        state = self.api_state()
        if state["status"] != "open":
            self.api_post(f"cards/{CARD}/open", {})
        self.api_post(f"cards/{CARD}/digital", {"value": 0})
        self.api_post(f"cards/{CARD}/analog", {"values": [0, 0]})
        self.sim.run("set", self.slot, "inputs", 0)
        self.open_panel()

    def open_panel(self):
        # As tavik panel opens it: the link with the token, which leaves it in a cookie.
        self.browser.get(f"{self.base}?token={self.token}")
        self.wait_card_shown()
        self.assertEqual(self.browser.current_url, self.base)

    def wait_card_shown(self):
        wait_until(lambda: self.el("#card-0").get_attribute("data-status") == "open",
                   "the panel to show card 0 open")
        wait_until(lambda: self.el("#link").get_attribute("data-state") == "live",
                   "the panel's event stream")

    def el(self, selector):
        return self.browser.find_element(By.CSS_SELECTOR, selector)

    def labelled(self, label):
        return self.el(f'[aria-label="{label}"]')

    def board(self):
        return self.sim.board(self.slot)

    def mark_page(self):
        """Marks the loaded document, so that a test can tell it was not loaded again."""
        self.browser.execute_script("window.tavikTestMark = 'kept';")

    def assert_not_reloaded(self):
        self.assertEqual(self.browser.execute_script("return window.tavikTestMark || null;"), "kept",
                         "the page was loaded again")

    def switch_label(self, channel):
        # The switch's input is hidden behind its face; a person clicks the visible label.
        return self.labelled(f"Card {CARD} output {channel}").find_element(By.XPATH, "..")

    # ---- tests -----------------------------------------------------------------------------

    def test_page_loads_only_its_own_files_and_logs_no_errors(self):
        resources = self.browser.execute_script(
            "return performance.getEntriesByType('resource').map(e => e.name);")
        self.assertTrue(any(r.endswith("uPlot.iife.min.js") for r in resources), resources)
        for resource in resources:
            self.assertTrue(resource.startswith(self.base), f"fetched from elsewhere: {resource}")
        self.assertEqual(self.browser.title, "Tavik USB I/O")
        errors = [entry for entry in self.browser.get_log("browser") if entry["level"] == "SEVERE"]
        self.assertEqual(errors, [])

    def test_output_switch_reaches_the_board(self):
        self.mark_page()
        self.switch_label(3).click()
        wait_until(lambda: self.board()["digital_outputs"] == 0b100, "output 3 on at the board")
        self.assertTrue(self.labelled(f"Card {CARD} output 3").is_selected())
        self.assertEqual(self.api_state()["outputs"]["digital"], 0b100)
        self.switch_label(8).click()
        wait_until(lambda: self.board()["digital_outputs"] == 0b10000100, "outputs 3 and 8 on")
        self.switch_label(3).click()
        wait_until(lambda: self.board()["digital_outputs"] == 0b10000000, "output 3 off again")
        self.el("#card-0 .all-on").click()
        wait_until(lambda: self.board()["digital_outputs"] == 0xFF, "all outputs on")
        wait_until(lambda: all(self.labelled(f"Card {CARD} output {ch}").is_selected()
                               for ch in range(1, 9)), "every switch shown on")
        self.assert_not_reloaded()

    def test_sliders_set_the_analog_outputs(self):
        first = self.labelled(f"Card {CARD} analog output 1")
        first.send_keys(Keys.END)
        wait_until(lambda: self.board()["analog_outputs"] == [255, 0], "analog output 1 at 255")
        for _ in range(5):
            first.send_keys(Keys.ARROW_LEFT)
        wait_until(lambda: self.board()["analog_outputs"] == [250, 0], "analog output 1 at 250")
        self.assertEqual(self.el("#c0-aout1-value").text, "250")

        # Dragged with the pointer to about its middle, as on a touch screen.
        second = self.labelled(f"Card {CARD} analog output 2")
        ActionChains(self.browser).click_and_hold(second).move_by_offset(0, 0).release().perform()
        level = wait_until(lambda: self.board()["analog_outputs"][1] or None, "analog output 2 moved")
        self.assertTrue(80 <= level <= 175, level)
        wait_until(lambda: second.get_attribute("value") == str(self.board()["analog_outputs"][1]),
                   "the slider and the board to agree")

    def test_inputs_show_live_without_reloading(self):
        self.mark_page()
        lamp = self.el("#c0-in2")
        self.assertEqual(lamp.get_attribute("data-on"), "false")
        self.sim.run("set", self.slot, "input", 2, "on")
        wait_until(lambda: lamp.get_attribute("data-on") == "true", "lamp 2 on")
        self.assertEqual(lamp.get_attribute("aria-label"), f"Card {CARD} input 2: on")
        self.assertEqual(self.el("#c0-in1").get_attribute("data-on"), "false")
        self.sim.run("set", self.slot, "input", 2, "off")
        wait_until(lambda: lamp.get_attribute("data-on") == "false", "lamp 2 off")

        self.sim.run("set", self.slot, "analog", 1, 200)
        self.sim.run("set", self.slot, "analog", 2, 17)
        wait_until(lambda: self.el("#c0-ain1 .bar-value").text == "200", "analog input 1 at 200")
        wait_until(lambda: self.el("#c0-ain2 .bar-value").text == "17", "analog input 2 at 17")
        self.assertEqual(self.el("#c0-ain1 .bar-track").get_attribute("aria-valuenow"), "200")

        self.sim.run("set", self.slot, "counter", 1, 1234)
        wait_until(lambda: self.el("#c0-counter1 .counter-value").text == "1234", "counter 1 shown")
        self.labelled(f"Reset card {CARD} counter 1").click()
        wait_until(lambda: self.board()["counters"][0] == 0, "counter 1 reset at the board")
        wait_until(lambda: self.el("#c0-counter1 .counter-value").text == "0", "counter 1 shown 0")
        self.assert_not_reloaded()

    def test_debounce_time_is_set_and_shown(self):
        before = self.board()["debounce"]
        field = self.labelled(f"Card {CARD} counter 2 debounce time in milliseconds")
        field.clear()
        field.send_keys("7401", Keys.ENTER)  # the board's longest debounce
        wait_until(lambda: self.board()["debounce"] == [before[0], 255], "debounce 2 at the board")
        self.assertEqual(self.api_state()["debounce_ms"][1], 7401)
        self.open_panel()  # a fresh page shows what the hub knows
        wait_until(lambda: self.labelled(f"Card {CARD} counter 2 debounce time in milliseconds")
                   .get_attribute("value") == "7401", "the debounce time shown after a reload")
        self.assertEqual(self.labelled(f"Card {CARD} counter 1 debounce time in milliseconds")
                         .get_attribute("value"), "")

    def test_plot_gains_points_and_scrolls_back(self):
        def samples():
            """The samples in the plot once its history is loaded, else None."""
            plot = self.el("#plot")
            if plot.get_attribute("data-loaded") != "true":
                return None
            return int(plot.get_attribute("data-samples"))

        start = wait_until(lambda: samples() is not None, "the plot's history") and samples()
        for level in (10, 90, 170, 250):
            self.sim.run("set", self.slot, "analog", 1, level)
            wait_until(lambda: self.el("#c0-ain1 .bar-value").text == str(level), f"level {level}")
        wait_until(lambda: samples() >= start + 4, "four more samples in the plot")
        self.assertRegex(self.el("#plot-range").text, r"^Card 0, live")

        # A fresh page plots what the hub recorded in the span (and what came live since).
        since = int((time.time() - 240) * 1000)
        recorded = wait_until(
            lambda: [s for s in self.api_history(since=since) if s["analog"][0] == 250],
            "250 recorded") and len(self.api_history(since=since))
        self.open_panel()
        wait_until(lambda: (samples() or 0) >= recorded, "the history loaded into a fresh page")

        self.el("#plot-earlier").click()
        wait_until(lambda: self.el("#plot-live").get_attribute("aria-pressed") == "false",
                   "the plot to leave live mode")
        self.assertRegex(self.el("#plot-range").text, r"^Card 0: .+ to .+")
        self.assertTrue(self.el("#plot-later").is_enabled())
        self.el("#plot-live").click()
        wait_until(lambda: self.el("#plot-live").get_attribute("aria-pressed") == "true",
                   "the plot back in live mode")

    def test_csv_download_of_the_plotted_span(self):
        for level in (33, 66):
            self.sim.run("set", self.slot, "analog", 2, level)
            wait_until(lambda: self.el("#c0-ain2 .bar-value").text == str(level), f"level {level}")
        # The hub writes its history in batches: the download comes once 66 is written.
        wait_until(lambda: 66 in [s["analog"][1] for s in self.api_history()], "66 recorded")
        self.el("#csv-link").click()

        def downloaded():
            names = os.listdir(self.downloads)
            done = [n for n in names if n.endswith(".csv")]
            partial = [n for n in names if n.endswith(".crdownload")]
            return done[0] if done and not partial else None

        name = wait_until(downloaded, "the CSV download")
        with open(os.path.join(self.downloads, name), newline="") as f:
            rows = list(csv.DictReader(f))
        self.assertGreater(len(rows), 0)
        self.assertEqual(set(row["card"] for row in rows), {"0"})
        self.assertIn("66", [row["analog2"] for row in rows])
        self.assertIn("analog_out1", rows[0])

    def test_two_tabs_stay_in_step(self):
        first = self.browser.current_window_handle
        self.mark_page()
        self.browser.switch_to.new_window("tab")
        self.open_panel()
        second = self.browser.current_window_handle

        self.switch_label(5).click()
        wait_until(lambda: self.board()["digital_outputs"] == 0b10000, "output 5 on")
        self.labelled(f"Card {CARD} analog output 2").send_keys(Keys.END)
        wait_until(lambda: self.board()["analog_outputs"][1] == 255, "analog output 2 at 255")

        self.browser.switch_to.window(first)
        wait_until(lambda: self.labelled(f"Card {CARD} output 5").is_selected(),
                   "output 5 shown on in the first tab")
        wait_until(lambda: self.labelled(f"Card {CARD} analog output 2").get_attribute("value") == "255",
                   "the slider moved in the first tab")
        self.switch_label(5).click()
        wait_until(lambda: self.board()["digital_outputs"] == 0, "output 5 off")
        self.assert_not_reloaded()

        self.browser.switch_to.window(second)
        wait_until(lambda: not self.labelled(f"Card {CARD} output 5").is_selected(),
                   "output 5 shown off in the second tab")

    def test_unplugged_board_is_shown_absent_and_back(self):
        self.mark_page()
        card = self.el("#card-0")
        self.switch_label(2).click()
        wait_until(lambda: self.board()["digital_outputs"] == 0b10, "output 2 on")
        self.sim.run("unplug", self.slot)
        wait_until(lambda: card.get_attribute("data-present") == "false", "card 0 shown absent")
        self.assertEqual(self.el("#card-0 .presence-text").text, "No board")
        type(self).slot = self.sim.plug(CARD)
        wait_until(lambda: card.get_attribute("data-present") == "true", "card 0 shown attached")
        self.assertEqual(self.el("#card-0 .presence-text").text, "Board attached")
        wait_until(lambda: card.get_attribute("data-status") == "open", "card 0 open again")
        # The hub gives the board back its outputs; the switch still shows them.
        wait_until(lambda: self.board()["digital_outputs"] == 0b10, "output 2 on at the new board")
        self.assertTrue(self.labelled(f"Card {CARD} output 2").is_selected())
        self.assert_not_reloaded()

    def test_close_and_open_from_the_panel(self):
        card = self.el("#card-0")
        self.labelled(f"Close card {CARD}").click()
        wait_until(lambda: card.get_attribute("data-status") == "closed", "card 0 shown closed")
        self.assertEqual(self.api_state()["status"], "closed")
        self.assertFalse(self.el("#card-0 .card-body").is_displayed())
        self.assertEqual(self.el("#card-0 .status").text, "Closed")
        self.labelled(f"Open card {CARD}").click()
        wait_until(lambda: card.get_attribute("data-status") == "open", "card 0 shown open")
        self.assertTrue(self.el("#card-0 .card-body").is_displayed())

    def test_theme_switch_is_kept(self):
        def background():
            return self.browser.execute_script(
                "return getComputedStyle(document.body).backgroundColor;")

        before = background()
        self.addCleanup(self.browser.execute_script, "localStorage.removeItem('tavik-theme');")
        self.el("#theme").click()
        after = wait_until(lambda: background() != before and background(), "the other theme")
        self.open_panel()
        self.assertEqual(background(), after)
        self.el("#theme").click()
        wait_until(lambda: background() == before, "the first theme again")

    def test_taken_card_is_shown_and_taken_back(self):
        # Another application opens the card through the library: its server replaces the hub's.
        tool = os.environ.get("TAVIK_TOOL") or os.path.join(
            os.path.dirname(required("TAVIK_HUB")), "tavik")
        taker = subprocess.run([tool, "--direct", "-c", str(CARD), "read-all"],
                               capture_output=True, text=True, timeout=60)
        self.assertEqual(taker.returncode, 0, taker.stderr)
        card = self.el("#card-0")
        wait_until(lambda: card.get_attribute("data-status") == "taken", "card 0 shown taken")
        self.assertEqual(self.el("#card-0 .status").text, "Taken")
        self.assertIn("Another application", self.el("#card-0 .card-note").text)
        self.assertFalse(self.el("#card-0 .card-body").is_displayed())
        self.labelled(f"Take back card {CARD}").click()
        wait_until(lambda: card.get_attribute("data-status") == "open", "card 0 taken back")
        self.switch_label(4).click()
        wait_until(lambda: self.board()["digital_outputs"] == 0b1000, "output 4 on after taking back")

    def test_screenshots_desktop_and_phone(self):
        self.sim.run("set", self.slot, "inputs", 0x11)
        self.sim.run("set", self.slot, "analog", 1, 180)
        self.sim.run("set", self.slot, "analog", 2, 75)
        self.sim.run("set", self.slot, "counter", 1, 42)
        self.api_post(f"cards/{CARD}/digital", {"value": 0b10100101})
        self.api_post(f"cards/{CARD}/analog", {"values": [200, 64]})
        wait_until(lambda: self.el("#c0-counter1 .counter-value").text == "42", "the inputs shown")
        for name, (width, height) in (("desktop", DESKTOP), ("phone", PHONE)):
            with self.subTest(name=name):
                self.browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
                    "width": width, "height": height, "deviceScaleFactor": 1,
                    "mobile": width < 600})
                self.open_panel()
                overflow = self.browser.execute_script(
                    "return document.documentElement.scrollWidth - window.innerWidth;")
                self.assertLessEqual(overflow, 0, f"the page scrolls sideways at {width} px")
                full = self.browser.execute_script("return document.documentElement.scrollHeight;")
                self.browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
                    "width": width, "height": full, "deviceScaleFactor": 1,
                    "mobile": width < 600})
                path = os.path.join(self.shots, f"panel-{name}.png")
                self.assertTrue(self.browser.save_screenshot(path))
                with open(path, "rb") as f:
                    self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
                print(f"screenshot: {path}")


if __name__ == "__main__":
    unittest.main(verbosity=2)
