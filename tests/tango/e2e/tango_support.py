"""deze-tango as a process from a property file on a free loopback port, in front of deze-sim."""

import importlib.util
import os
import pathlib
import signal
import socket
import subprocess
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[3]
SERVER = os.environ.get("DEZE_TANGO", str(ROOT / "build" / "tango" / "deze-tango"))

# The simulator fixture of the Python module's tests: one Sim class for both.
_spec = importlib.util.spec_from_file_location("deze_sim_support",
                                               ROOT / "python" / "tests" / "conftest.py")
sim_support = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(sim_support)
Sim = sim_support.Sim


def wait_until(condition, timeout=10.0, interval=0.02):
    """Polls condition() until it returns something true; that value, or None at the deadline."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() > deadline:
            return value or None
        time.sleep(interval)


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """One deze-tango process serving the devices of a property file on 127.0.0.1."""

    def __init__(self, workdir: pathlib.Path, devices: dict, instance="test", env=None):
        """devices: {"lab/deze/1": {"Port": "COM4", "MonitorPeriodMs": 100}, ...}"""
        workdir.mkdir(parents=True, exist_ok=True)
        self.workdir = workdir
        self.props = workdir / "deze.res"
        lines = []
        names = ", ".join(f'"{name}"' for name in devices)
        lines.append(f"deze-tango/{instance}/DEVICE/Deze77: {names}")
        for name, props in devices.items():
            for key, value in props.items():
                lines.append(f"{name}->{key}: {value}")
        self.props.write_text("\n".join(lines) + "\n")
        self.out_path = workdir / "server.out"
        # A port found free may be taken before the server binds it: try another then.
        for _ in range(3):
            self.port = free_port()
            self._out = open(self.out_path, "w")
            self.proc = subprocess.Popen(
                [SERVER, instance, f"-file={self.props}", "-ORBendPoint",
                 f"giop:tcp:127.0.0.1:{self.port}"],
                stdout=self._out, stderr=subprocess.STDOUT, env=env)
            if wait_until(self._ready, timeout=20.0):
                return
            self.stop()
        raise RuntimeError(f"deze-tango did not start: {self.output()[-2000:]}")

    def _ready(self):
        return self.proc.poll() is not None or "Ready to accept request" in self.output()

    def output(self) -> str:
        return self.out_path.read_text(errors="replace")

    def url(self, device="lab/deze/1") -> str:
        return f"tango://127.0.0.1:{self.port}/{device}#dbase=no"

    def proxy(self, device="lab/deze/1"):
        """A client of the device, once the device has finished starting (left INIT)."""
        import tango
        p = tango.DeviceProxy(self.url(device))
        p.set_timeout_millis(8000)
        assert wait_until(lambda: p.state() != tango.DevState.INIT), f"{device} stays in INIT"
        return p

    def stop(self, timeout=15.0, sig=signal.SIGTERM) -> int:
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._out.close()
        return self.proc.returncode


def events_live(proxy):
    """Returns once change events from the device reach this client: a few wavelengths are
    written until one arrives (the events of one client share one connection)."""
    probe = Events(proxy, "Wavelength")

    def write(nm):
        proxy.Wavelength = nm

    try:
        assert probe.until_live(write, [1311.001, 1311.002, 1311.003, 1311.004],
                                lambda received, nm: abs(received - nm) < 1e-6)
    finally:
        probe.close()


class Events:
    """Change events of one attribute as a client receives them."""

    def __init__(self, proxy, attribute):
        import tango
        self.proxy = proxy
        self.values = []
        self.errors = []
        self._lock = threading.Lock()
        self.id = proxy.subscribe_event(attribute, tango.EventType.CHANGE_EVENT, self._push)

    def _push(self, event):
        with self._lock:
            if event.err:
                self.errors.append(event.errors)
            elif event.attr_value is not None:
                value = event.attr_value.value
                if hasattr(value, "tolist"):  # numpy scalars and arrays as Python values
                    value = value.tolist()
                self.values.append(value)

    def seen(self):
        with self._lock:
            return list(self.values)

    def wait_for(self, predicate, timeout=10.0):
        """The values received for which predicate(value) holds, once there is one (waiting up
        to timeout); None when none came."""
        return wait_until(lambda: [v for v in self.seen() if predicate(v)], timeout)

    def until_live(self, write, values, predicate, timeout=3.0):
        """Makes changes until one of them arrives as an event: events pushed in the moments
        after a subscription may be lost while ZeroMQ connects. write(value) makes the change,
        predicate(received, value) says whether an event is its. The value that arrived."""
        for value in values:
            write(value)
            if self.wait_for(lambda v, value=value: predicate(v, value), timeout):
                return value
        return None

    def close(self):
        try:
            self.proxy.unsubscribe_event(self.id)
        except Exception:  # the server has gone already
            pass
