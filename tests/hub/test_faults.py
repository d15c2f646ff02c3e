"""tavik-hub under faults: a card's server killed, the board unplugged and plugged again,
another application taking the card, the hub killed while it records, and a history database
that cannot be kept (cannot be opened, locked by another hub, damaged, disk full)."""

import os
import signal
import sqlite3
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
