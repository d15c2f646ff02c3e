"""tavik-hub under faults: a card's server killed, the board unplugged and plugged again,
another application taking the card, the hub stopped or killed and started again, the hub
killed while it records, and a history database that cannot be kept (cannot be opened, locked by
another hub, damaged, disk full)."""

import os
import shutil
import signal
import sqlite3
import stat
import subprocess
import tempfile
import threading
import time
import unittest

import hubtest
from hubtest import EventStream, Hub, OpenCardTestCase, wait_until
import simbus

CARD = simbus.CARD


def output_reports(board):
    """The board's logged output reports as (digital, analog1, analog2) of each report that sets
    the outputs (board command byte of bcSetOutputs: the one carrying all three)."""
    return [(r[2], r[3], r[4]) for r in board["reports"]]


class ServeFaultsTest(OpenCardTestCase):
    def set_outputs(self):
        self.assertEqual(self.hub.post(f"/api/cards/{CARD}/digital", {"value": 0xA5}).status, 200)
        self.assertEqual(
            self.hub.post(f"/api/cards/{CARD}/analog", {"values": [10, 20]}).status, 200)

    def test_killed_server_is_restarted_with_the_outputs(self):
        self.set_outputs()
        old = hubtest.hub_servers(self.hub)
        self.assertEqual(len(old), 1)
        total_before = self.sim.board(self.slot)["reports_total"]
        os.kill(old[0], signal.SIGKILL)
        try:
            new = wait_until(lambda: [p for p in hubtest.hub_servers(self.hub) if p not in old],
                             what="a new server")
        except AssertionError:
            raise AssertionError(f"no new server; card {self.hub.card(CARD)}, servers "
                                 f"{simbus.server_pids()}, hub: {self.hub.output()}")
        self.assertEqual(len(new), 1)
        board = wait_until(lambda: (lambda b: b if b["reports_total"] > total_before else None)(
            self.sim.board(self.slot)), what="the outputs applied again")
        # The new server's first output reports carry the outputs the hub knew (digital, then
        # analog: the library sets them in two calls).
        board = wait_until(lambda: (lambda b: b if b["reports_total"] >= total_before + 2 else
                                    None)(self.sim.board(self.slot)), what="both calls")
        new_reports = output_reports(board)[-(board["reports_total"] - total_before):]
        self.assertEqual(new_reports[0][0], 0xA5)
        self.assertEqual(new_reports[1], (0xA5, 10, 20))
        # A single channel switched now keeps every other output as it was.
        state = self.hub.post(f"/api/cards/{CARD}/digital/1", {"on": False}).json()
        self.assertEqual(state["status"], "open")
        board = self.sim.board(self.slot)
        self.assertEqual((board["digital_outputs"], board["analog_outputs"]), (0xA4, [10, 20]))

    def test_unplug_and_replug(self):
        self.set_outputs()
        events = EventStream(self.hub)
        try:
            self.sim.unplug(self.slot)
            event = events.wait_for(lambda e: e["state"]["card"] == CARD and
                                    "presence" in e["changed"])
            self.assertFalse(event["state"]["present"])
            self.assertFalse(self.hub.card(CARD)["present"])
            # A new board at the address starts with its outputs off; the hub applies its own.
            slot = self.sim.plug(CARD)
            event = events.wait_for(lambda e: e["state"]["card"] == CARD and
                                    "presence" in e["changed"])
            self.assertTrue(event["state"]["present"])
            board = wait_until(lambda: (lambda b: b if b["digital_outputs"] == 0xA5 else None)(
                self.sim.board(slot)), what="the outputs on the new board")
            self.assertEqual(board["analog_outputs"], [10, 20])
            self.sim.set_analog(slot, 1, 99)
            self.hub.wait_card(CARD, lambda s: s["inputs"]["analog"][0] == 99)
            type(self).slots = [slot]
            type(self).slot = slot
        finally:
            events.close()

    @unittest.skipUnless(hubtest.ON_LINUX, "wine starts every program from a process of its "
                         "own and keeps one session's names for all, so another copy of the "
                         "system cannot be set apart there")
    def test_another_copy_of_the_system_takes_nothing(self):
        # The same user runs another copy of the system for the same card, with a runtime
        # directory and a bus of its own (a test run, a container, a second service), while the
        # hub's server is killed: the hub restarts its own and keeps its outputs.
        self.set_outputs()
        with tempfile.TemporaryDirectory() as other_runtime:
            os.chmod(other_runtime, 0o700)
            env = {**self.hub.env, "XDG_RUNTIME_DIR": other_runtime,
                   "TAVIK_SIM_BUS": "TavikOtherCopy", "TAVIK_HUB_SOCKET": "/nonexistent"}
            subprocess.run([os.environ["TAVIK_SIM"], "plug", str(CARD)], env=env, check=True, timeout=60,
                           capture_output=True)
            other = subprocess.Popen([hubtest.TAVIK, "--direct", "-c", str(CARD), "write-digital",
                                      "3", "sleep", "6000"], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
            try:
                wait_until(lambda: any(p not in hubtest.hub_servers(self.hub)
                                       for p in simbus.server_pids()),
                           what="the other copy's server", timeout=20)
                old = hubtest.hub_servers(self.hub)
                self.assertEqual(len(old), 1)
                os.kill(old[0], signal.SIGKILL)
                wait_until(lambda: [p for p in hubtest.hub_servers(self.hub) if p not in old],
                           what="the hub's new server", timeout=20)
                self.assertEqual(self.hub.card(CARD)["status"], "open", self.hub.output())
                board = wait_until(lambda: (lambda b: b if b["digital_outputs"] == 0xA5 and
                                            b["analog_outputs"] == [10, 20] else None)(
                    self.sim.board(self.slot)), what="the outputs kept")
                self.assertEqual(self.hub.post(f"/api/cards/{CARD}/digital/2", {"on": True})
                                 .json()["status"], "open")
                board = self.sim.board(self.slot)
                self.assertEqual((board["digital_outputs"], board["analog_outputs"]),
                                 (0xA7, [10, 20]))
                self.assertIsNone(other.poll(), "the other copy ended early: " +
                                  (other.stderr.read() if other.stderr else ""))
            finally:
                other.kill()
                other.communicate(timeout=30)
            subprocess.run([os.environ["TAVIK_SIM"], "unplug", "0"], env=env, timeout=60, capture_output=True)

    def test_taken_card_is_left_alone_until_asked(self):
        self.set_outputs()
        # Another application opens the card for a while: its own server replaces the hub's.
        result = subprocess.run([hubtest.TAVIK, "--direct", "-c", str(CARD), "write-digital", "3",
                                 "sleep", "1500"],
                                capture_output=True, text=True, timeout=60,
                                env={**self.hub.env, "TAVIK_HUB_SOCKET": "/nonexistent"})
        self.assertEqual(result.returncode, 0, result.stderr)
        state = self.hub.wait_card(CARD, lambda s: s["status"] == "taken", what="taken")
        self.assertEqual(self.sim.board(self.slot)["digital_outputs"], 3, self.hub.output())
        # The hub neither fights for it nor sends anything to it.
        total = self.sim.board(self.slot)["reports_total"]
        reply = self.hub.post(f"/api/cards/{CARD}/digital", {"value": 0xFF})
        self.assertEqual(reply.status, 409)
        self.assertIn("taken", reply.json()["error"])
        time.sleep(1.0)
        self.assertEqual(self.hub.card(CARD)["status"], "taken")
        self.assertEqual(hubtest.hub_servers(self.hub), [])
        board = self.sim.board(self.slot)
        self.assertEqual((board["reports_total"], board["digital_outputs"]), (total, 3))
        # Asked, it takes the card back with the outputs it had.
        state = self.hub.post(f"/api/cards/{CARD}/open").json()
        self.assertEqual(state["status"], "open")
        board = self.sim.board(self.slot)
        self.assertEqual((board["digital_outputs"], board["analog_outputs"]), (0xA5, [10, 20]))


BC_SET_OUTPUTS = 5  # board command bytes
BC_SET_DEBOUNCE = (1, 2)


class RestartTest(simbus.BoardsTestCase):
    """The hub stopped or killed and started again: what it had set is back on the board before
    anything else reaches it, unless it is asked to start with every output off."""

    cards = (CARD,)

    def setUp(self):
        self.clear_inputs()
        self.work = tempfile.mkdtemp(prefix="tavik-hub-restart-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)

    def start(self, *args):
        hub = Hub(args=args, history=False, workdir=self.work)
        try:
            hub.wait_card(CARD, lambda s: s["status"] == "open", what="the card to open")
        except BaseException:
            hub.stop()
            raise
        return hub

    def end(self, hub, sig):
        hub.stop(sig)
        # Its servers end with it, however it ended.
        self.assertEqual(simbus.wait_no_servers(timeout=10), [], hub.output())

    def set_everything(self, hub):
        for path, body in ((f"/api/cards/{CARD}/digital", {"value": 0xA5}),
                           (f"/api/cards/{CARD}/analog", {"values": [10, 20]}),
                           (f"/api/cards/{CARD}/counters/1/debounce", {"ms": 30}),
                           (f"/api/cards/{CARD}/counters/2/debounce", {"ms": 700})):
            self.assertEqual(hub.post(path, body).status, 200, path)
        board = self.sim.board(self.slot)
        self.assertEqual((board["digital_outputs"], board["analog_outputs"]), (0xA5, [10, 20]))
        return board["debounce"]

    def test_what_was_set_comes_back_first(self):
        for sig in (signal.SIGTERM, signal.SIGKILL):
            with self.subTest(signal=sig.name):
                hub = self.start()
                try:
                    debounce = self.set_everything(hub)
                    self.assertNotIn(4, debounce)  # the board's own value would prove nothing
                    state_file = os.path.join(self.work, "state", "tavik", "hub-state.json")
                    self.assertEqual(os.stat(state_file).st_mode & 0o777, 0o600)
                finally:
                    self.end(hub, sig)
                before = self.sim.board(self.slot)["reports_total"]
                hub = self.start()
                try:
                    state = hub.card(CARD)
                    self.assertEqual(state["outputs"], {"digital": 0xA5, "analog": [10, 20]})
                    self.assertEqual(state["debounce_ms"], [30, 700])
                    board = wait_until(lambda: (lambda b: b if b["reports_total"] >= before + 4
                                                else None)(self.sim.board(self.slot)),
                                       what="the kept state applied")
                    self.assertEqual((board["digital_outputs"], board["analog_outputs"],
                                      board["debounce"]), (0xA5, [10, 20], debounce))
                    reports = board["reports"][-(board["reports_total"] - before):]
                    # The first report the board got from the new hub already carries the
                    # outputs; the analog levels come with the next (the library sets them in
                    # a call of their own), and no report ever turned an output off.
                    self.assertEqual(reports[0][1:3], [BC_SET_OUTPUTS, 0xA5], reports)
                    self.assertEqual(reports[1][1:5], [BC_SET_OUTPUTS, 0xA5, 10, 20], reports)
                    self.assertTrue(all(r[2] == 0xA5 for r in reports if r[1] == BC_SET_OUTPUTS),
                                    reports)
                    self.assertEqual(sorted((r[1], r[7 + r[1] - 1]) for r in reports
                                            if r[1] in BC_SET_DEBOUNCE),
                                     [(1, debounce[0]), (2, debounce[1])], reports)
                finally:
                    self.end(hub, signal.SIGTERM)

    def test_start_all_off(self):
        hub = self.start()
        try:
            self.set_everything(hub)
        finally:
            self.end(hub, signal.SIGKILL)
        # Asked for a safe start: off, on the board and in the hub; and what the file says from
        # then on is what the board got, so a later start without the option keeps it off.
        for args in (["--start-all-off"], []):
            with self.subTest(args=args):
                hub = self.start(*args)
                try:
                    board = wait_until(lambda: (lambda b: b if b["digital_outputs"] == 0 else
                                                None)(self.sim.board(self.slot)),
                                       what="the outputs off")
                    self.assertEqual(board["analog_outputs"], [0, 0])
                    state = hub.card(CARD)
                    self.assertEqual(state["outputs"], {"digital": 0, "analog": [0, 0]})
                    self.assertEqual(state["debounce_ms"], [None, None])
                finally:
                    self.end(hub, signal.SIGTERM)

    def test_a_refused_state_file_is_said_and_the_hub_starts_off(self):
        path = os.path.join(self.work, "kept.json")
        good = None
        hub = self.start("--state", path)
        try:
            self.set_everything(hub)
            with open(path) as f:
                good = f.read()
        finally:
            self.end(hub, signal.SIGTERM)

        def write(text, mode=0o600):
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, mode)

        # (what, how the file is spoilt, words of the log line)
        cases = [
            ("not JSON", lambda: write(good[:len(good) // 2]), "not JSON"),
            ("another format", lambda: write(good.replace("state 1", "state 9")),
             "not a state of this hub"),
            ("an output out of range", lambda: write(good.replace('"digital":165',
                                                                  '"digital":4165')),
             "digital must be 0..255"),
            ("readable by others", lambda: write(good, 0o644), "mode 0600"),
            ("too long", lambda: write(good + " " * 300000), "longer than"),
            # To a good state of the owner's: a link is not followed, whatever it leads to.
            ("a symbolic link", lambda: (write(good), os.rename(path, path + ".elsewhere"),
                                         os.symlink(path + ".elsewhere", path)),
             "symbolic links"),
        ]
        for what, spoil, words in cases:
            with self.subTest(what):
                spoil()  # the board holds outputs from the hub before: 0xA5, then 7
                hub = self.start("--state", path)
                try:
                    self.assertIn("state refused", hub.output())
                    self.assertIn(words, hub.output())
                    board = wait_until(lambda: (lambda b: b if b["digital_outputs"] == 0 else
                                                None)(self.sim.board(self.slot)),
                                       what="the outputs off")
                    self.assertEqual(hub.card(CARD)["outputs"]["digital"], 0)
                    # Kept anew, as a file of the owner's.
                    self.assertEqual(hub.post(f"/api/cards/{CARD}/digital",
                                              {"value": 7}).status, 200)
                    info = os.lstat(path)
                    self.assertEqual((stat.S_ISREG(info.st_mode), info.st_mode & 0o777),
                                     (True, 0o600))
                finally:
                    self.end(hub, signal.SIGTERM)
                if os.path.islink(path):
                    os.unlink(path)


class HistoryFaultsTest(simbus.BoardsTestCase):
    cards = (CARD,)

    def setUp(self):
        self.clear_inputs()
        self.work = tempfile.mkdtemp(prefix="tavik-hub-history-")

    def drive_inputs(self, stop, slot):
        level = 0
        while not stop.is_set():
            level = (level + 1) % 256
            try:
                self.sim.set_analog(slot, 1 + level % 2, level)
            except RuntimeError:
                return

    def samples(self, hub, start):
        return [tuple(sorted((k, str(v)) for k, v in s.items()))
                for s in hub.get(f"/api/history?card={CARD}&from={start}").json()["samples"]]

    def test_killed_while_recording_loses_and_doubles_nothing(self):
        start = int(time.time() * 1000) - 1000
        hub = Hub(workdir=self.work)
        stop = threading.Event()
        driver = threading.Thread(target=self.drive_inputs, args=(stop, self.slot))
        driver.start()
        try:
            recorded = wait_until(lambda: (lambda s: s if len(s) >= 40 else None)(
                self.samples(hub, start)), timeout=60, what="samples recorded")
            time.sleep(0.5)  # in the middle of the next batches
            hub.stop(signal.SIGKILL)
        finally:
            stop.set()
            driver.join()
        subprocess.run(["pkill", "-KILL", "-P", str(hub.process.pid)], check=False)
        simbus.wait_no_servers()
        db = sqlite3.connect(hub.history)
        try:
            self.assertEqual(db.execute("PRAGMA integrity_check").fetchall(), [("ok",)])
            doubled = db.execute(
                "SELECT count(*) FROM (SELECT 1 FROM samples GROUP BY card, time_ms, "
                "digital_inputs, analog1, analog2, counter1, counter2, digital_outputs, "
                "analog_out1, analog_out2 HAVING count(*) > 1)").fetchone()[0]
            self.assertEqual(doubled, 0)
        finally:
            db.close()
        again = Hub(workdir=self.work)
        try:
            reply = again.get(f"/api/history?card={CARD}&from={start}")
            self.assertEqual(reply.status, 200, (reply, again.output()))
            after = self.samples(again, start)
            self.assertEqual(after[:len(recorded)], recorded)
            self.assertEqual(len(set(after)), len(after))
        finally:
            again.cleanup()

    def check_serves_without_history(self, hub, problem_words):
        """The hub reports the history problem clearly and still drives the board."""
        status = wait_until(lambda: (lambda h: h if not h["history"]["recording"] else None)(
            hub.get("/api/hub").json()), timeout=30, what="the history problem")
        problem = status["history"]["problem"]
        self.assertTrue(any(word in problem for word in problem_words), problem)
        self.assertIn(problem.split(":")[0], hub.output())
        reply = hub.get(f"/api/history?card={CARD}")
        self.assertEqual(reply.status, 503)
        self.assertIn("history", reply.json()["error"])
        hub.wait_card(CARD, lambda s: s["status"] == "open")
        self.assertEqual(hub.post(f"/api/cards/{CARD}/digital", {"value": 0x5A}).status, 200)
        self.assertEqual(self.sim.board(self.slot)["digital_outputs"], 0x5A)

    def test_database_problems(self):
        def unopenable(work):
            blocker = os.path.join(work, "file")
            open(blocker, "w").close()
            return ["--history", os.path.join(blocker, "history.sqlite")]

        def damaged(work):
            path = os.path.join(work, "damaged.sqlite")
            with open(path, "wb") as f:
                f.write(b"this is not a database file " * 200)
            return ["--history", path]

        # (what, arguments, words of the problem)
        cases = [
            ("cannot be opened", unopenable, ["cannot be opened"]),
            ("damaged", damaged, ["damaged"]),
        ]
        for what, arguments, words in cases:
            with self.subTest(what):
                work = tempfile.mkdtemp(prefix="tavik-hub-db-")
                hub = Hub(args=arguments(work), history=None, workdir=work)
                try:
                    self.check_serves_without_history(hub, words)
                finally:
                    hub.cleanup()

    def test_database_is_private_answers_any_span_and_is_missed_when_deleted(self):
        mask = os.umask(0o022)  # the hub's umask would give the group and others reading
        try:
            hub = Hub(workdir=self.work)
        finally:
            os.umask(mask)
        try:
            hub.wait_card(CARD, lambda s: s["status"] == "open")
            self.sim.set_analog(self.slot, 1, 77)
            wait_until(lambda: hub.get(f"/api/history?card={CARD}&from=0").json()["samples"],
                       timeout=30, what="a sample recorded")
            for suffix in ("", "-wal", "-shm"):
                if os.path.exists(hub.history + suffix):
                    if hubtest.ON_LINUX:  # modes are POSIX's (wine keeps no access lists)
                        self.assertEqual(os.stat(hub.history + suffix).st_mode & 0o777, 0o600,
                                         suffix)
            # The earliest time there is: every sample, as from 0.
            earliest = hub.get(f"/api/history?card={CARD}&from=-9223372036854775808").json()
            self.assertEqual(earliest, hub.get(f"/api/history?card={CARD}&from=0").json())
            os.unlink(hub.history)
            self.check_serves_without_history(hub, ["deleted"])
        finally:
            hub.cleanup()

    @unittest.skipUnless(hubtest.ON_LINUX, "every hub under one wine prefix has the same "
                         "runtime folder, so a second one is turned away by its lock first")
    def test_database_locked_by_another_hub(self):
        first = Hub(workdir=self.work)
        second = None
        try:
            second = Hub(args=["--history", first.history, "--no-auto-open"], history=None)
            status = second.get("/api/hub").json()
            self.assertFalse(status["history"]["recording"])
            self.assertIn("locked", status["history"]["problem"])
            self.assertIn("locked", second.output())
            # The first one goes on recording.
            self.assertTrue(first.get("/api/hub").json()["history"]["recording"])
        finally:
            if second:
                second.cleanup()
            first.cleanup()

    def test_disk_full(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a tmpfs needs root")
        tiny = os.path.join(self.work, "tiny")
        os.makedirs(tiny)
        path = os.path.join(tiny, "history.sqlite")

        def in_tiny_tmpfs(command):
            # A mount namespace of the hub's own, so the tmpfs goes with it.
            return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                    f'mount -t tmpfs -o size=96k tmpfs "{tiny}" && exec "$@"', "sh"] + command

        probe = subprocess.run(["unshare", "--mount", "true"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("no mount namespace here: " + probe.stderr.decode())
        hub = Hub(args=["--history", path], history=None, workdir=self.work, wrap=in_tiny_tmpfs)
        stop = threading.Event()
        driver = threading.Thread(target=self.drive_inputs, args=(stop, self.slot))
        driver.start()
        try:
            # Wine hands SQLite a full disk as a failed write, which it calls an I/O error.
            self.check_serves_without_history(
                hub, ["disk is full"] + (["disk I/O error"] if hubtest.WINE else []))
        finally:
            stop.set()
            driver.join()
            hub.cleanup()


if __name__ == "__main__":
    unittest.main()
