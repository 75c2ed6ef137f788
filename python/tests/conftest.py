"""deze-sim on a pseudo-terminal, reachable as a COM name from a private config folder."""

import os
import pathlib
import select
import signal
import subprocess
import sys
import textwrap
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SIM = os.environ.get("DEZE_SIM", str(ROOT / "build" / "sim" / "deze-sim"))
if "PYTHONPATH" not in os.environ:
    sys.path.insert(0, str(ROOT / "build" / "python"))


class Sim:
    """One deze-sim process: its COM name, its frame log and its control FIFO."""

    def __init__(self, home: pathlib.Path, com: str, faults=(), baud=115200, expect_fw=None,
                 fixed_power=True, extra=()):
        self.com = com
        self.dir = home / com
        self.dir.mkdir()
        self.log = self.dir / "frames.log"
        self.control = self.dir / "control"
        args = [SIM, "--link", com, "--baud", str(baud), "--log", str(self.log),
                "--control", str(self.control)]
        for f in faults:
            args += ["--fault", f]
        if expect_fw:
            args += ["--expect-fw", str(expect_fw)]
        if fixed_power:  # a flat 6 dBm, as most tests expect; False: the gain profile
            args += ["--fixed-power"]
        args += list(extra)
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, text=True, bufsize=1)
        self._pending = ""
        line = self.line_starting("deze-sim: link ")
        assert line, "deze-sim did not start"

    def line_starting(self, prefix: str, timeout: float = 5.0) -> str:
        """The next line of the simulator's output that starts with prefix ('' at the deadline)."""
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while True:
            while "\n" in self._pending:
                line, self._pending = self._pending.split("\n", 1)
                if line.startswith(prefix):
                    return line
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                return ""
            chunk = os.read(fd, 4096).decode()
            if not chunk:
                return ""
            self._pending += chunk

    def fault(self, text: str) -> None:
        """Arms a fault through the control FIFO and waits until the simulator took it."""
        with open(self.control, "w") as fifo:
            fifo.write(text + "\n")
        assert self.line_starting("deze-sim: control: " + text), f"fault {text} not taken"

    def requests(self) -> list:
        """The codes of the requests the unit received, in order."""
        codes = []
        for line in self.log.read_text().splitlines():
            fields = line.split()
            # "seconds RX AA C1 C2 C3 C4 ...": a request as the unit received it.
            if len(fields) >= 7 and fields[1] == "RX" and fields[2] == "AA":
                codes.append(bytes(int(h, 16) for h in fields[3:7]).decode("ascii", "replace"))
        return codes

    def payloads(self, code: str) -> list:
        """The payloads of the requests with this code the unit received, as bytes."""
        found = []
        for line in self.log.read_text().splitlines():
            fields = line.split()
            # "seconds RX AA C1 C2 C3 C4 L1 L2 payload... S1 S2"
            if len(fields) >= 11 and fields[1] == "RX" and fields[2] == "AA":
                frame = bytes(int(h, 16) for h in fields[2:])
                if frame[1:5] == code.encode():
                    found.append(frame[7:-2])
        return found

    def wait_for_request(self, code: str, timeout: float = 5.0) -> bool:
        """Waits until the unit has received a request with this code."""
        deadline = time.monotonic() + timeout
        while code not in self.requests():
            if time.monotonic() > deadline:
                return False
            time.sleep(0.01)
        return True

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


@pytest.fixture
def config_home(tmp_path, monkeypatch):
    """A private XDG_CONFIG_HOME: COM names map to the simulators of this test only."""
    home = tmp_path / "config"
    home.mkdir()
    monkeypatch.setenv("XDG_CONFIG_HOME", str(home))
    return home


@pytest.fixture
def start_sim(config_home, tmp_path):
    """start_sim(com="COM4", faults=(), ...) -> Sim, stopped after the test."""
    sims = []

    def start(com="COM4", **kwargs):
        sim = Sim(tmp_path, com, **kwargs)
        sims.append(sim)
        return sim

    yield start
    for sim in sims:
        sim.stop()


@pytest.fixture
def sim(start_sim):
    return start_sim()


@pytest.fixture
def unit(sim):
    import deze

    with deze.Unit(sim.com) as u:
        yield u


def interrupt_python(script, *args, ready):
    """Runs script in a Python child and sends it SIGINT once ready(child) returns (it reads
    the child's output or watches the unit): (exit code, stdout, stderr, seconds from SIGINT
    to the child's end)."""
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(script), *args],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        ready(child)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=20)
        took = time.monotonic() - sent
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    return child.returncode, out, err, took


def make_firmware(pages: int) -> bytes:
    """A firmware image of `pages` pages with recognisable contents."""
    img = bytearray((i * 13 + i // 1024) & 0xFF for i in range(pages * 1024))
    img[0:6] = b"VIZUZU"
    img[8] = pages >> 8
    img[9] = pages & 0xFF
    return bytes(img)
