"""What the Python tests share: bounded waits, free loopback ports and a tavik-hub process with
its output in a file. Standard library only, so any interpreter the suites use can import it.

The tests find it with a sys.path line: testing/python of the source tree.
"""

import signal
import socket
import subprocess
import time


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_until(condition, what="the condition", timeout=10.0, interval=0.02, retry_on=()):
    """Polls `condition` until it gives a true value, which it returns; fails after `timeout`
    seconds. An exception of a type in `retry_on` counts as "not yet" (the last one is named in
    the failure)."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = condition()
            if value:
                return value
        except retry_on as error:
            last_error = error
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}" +
                                 (f" (last error: {last_error})" if last_error else ""))
        time.sleep(interval)


class HubProcess:
    """A tavik-hub started with `command` (its path first) and `env`, its output in `log_path`."""

    def __init__(self, command, env, log_path):
        self.log_path = log_path
        self.log = open(log_path, "w")
        self.process = subprocess.Popen(command, env=env, stdout=self.log,
                                        stderr=subprocess.STDOUT)

    def running(self):
        """True while the hub runs; an AssertionError with its output once it has ended."""
        if self.process.poll() is not None:
            raise AssertionError(f"tavik-hub ended with status {self.process.returncode}: "
                                 f"{self.output()}")
        return True

    def output(self):
        if not self.log.closed:
            self.log.flush()
        with open(self.log_path, errors="replace") as log:
            return log.read()

    def stop(self, sig=signal.SIGTERM):
        """Ends the hub with `sig`, killing it when it has not ended 20 s later; its exit status
        (the sanitizers' findings make it non-zero)."""
        if self.process.poll() is None:
            self.process.send_signal(sig)
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()
        return self.process.returncode
