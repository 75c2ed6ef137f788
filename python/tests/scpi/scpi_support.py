"""deze-scpi as a process, and the error queue as a list, for the SCPI tests."""

import os
import pathlib
import re
import signal
import socket
import subprocess
import time


ROOT = pathlib.Path(__file__).resolve().parents[3]
SCPI = os.environ.get("DEZE_SCPI", str(ROOT / "build" / "scpi" / "deze-scpi"))

ERROR_LINE = re.compile(r'^([+-]?\d+),"(.*)"$')


def wait_until(condition, timeout=5.0, interval=0.01):
    """Polls condition() until it returns something true; that value, or None at the deadline."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() > deadline:
            return value or None
        time.sleep(interval)


class Server:
    """One deze-scpi process on a free loopback port, its output kept in files."""

    def __init__(self, workdir: pathlib.Path, port: str, *extra: str):
        workdir.mkdir(parents=True, exist_ok=True)
        self.stdout_path = workdir / "scpi.out"
        self.stderr_path = workdir / "scpi.err"
        self._out = open(self.stdout_path, "w")
        self._err = open(self.stderr_path, "w")
        args = [SCPI, "--port", port, "--listen", "127.0.0.1:0", *extra]
        self.proc = subprocess.Popen(args, stdout=self._out, stderr=self._err)
        match = wait_until(self._listening_line)
        if not match:
            self.stop()
            raise RuntimeError(f"deze-scpi did not start: {self.stderr_path.read_text()!r}")
        self.host, self.port = match.group(1), int(match.group(2))
        self.resource = f"TCPIP0::{self.host}::{self.port}::SOCKET"

    def _listening_line(self):
        if self.proc.poll() is not None:
            return None
        return re.search(r"^listening on (\S+):(\d+)$", self.stdout_path.read_text(), re.M)

    def connect(self, timeout=5.0) -> socket.socket:
        """A plain TCP connection to the server, for what a VISA session cannot show."""
        return socket.create_connection((self.host, self.port), timeout=timeout)

    def stop(self) -> int:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._out.close()
        self._err.close()
        return self.proc.returncode


def read_errors(inst, limit=40):
    """Empties the session's error queue: [(number, text)] in the order they were queued."""
    found = []
    for _ in range(limit):
        match = ERROR_LINE.match(inst.query("SYST:ERR?"))
        assert match, "not an error queue entry"
        number, text = int(match.group(1)), match.group(2)
        if number == 0:
            return found
        found.append((number, text))
    raise AssertionError(f"the error queue did not empty in {limit} reads: {found}")


def error_numbers(inst):
    return [n for n, _ in read_errors(inst)]
