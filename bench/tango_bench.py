#!/usr/bin/python3
"""deze-tango figures: Wavelength through PyTango beside Unit.wavelength(), the event delay
between two clients, and the server's memory.

Starts two simulators at 115200 baud on private COM names (the module and the server cannot
hold one port at once) and deze-tango from a property file on loopback, then:

1. round trip, interleaved read by read: `Unit.wavelength()` of the Python module on one
   simulator, `Wavelength` through PyTango and deze-tango on the other; the medians and
   their difference (goal: within 1 ms);
2. event delay: one client writes Wavelength, another receives its change event; the median
   from the write's start to the event, beside one GOWL exchange's time on the wire;
3. the server's resident memory idle and after READS reads of Wavelength (goal: within 1 MiB).

    PYTHONPATH=build/python /usr/bin/python3 bench/tango_bench.py \\
        [--sim build/sim/deze-sim] [--server build/tango/deze-tango]
"""

import argparse
import os
import pathlib
import re
import signal
import socket
import statistics
import subprocess
import tempfile
import threading
import time

import tango

import deze

ROOT = pathlib.Path(__file__).resolve().parents[1]
BAUD = 115200
# GOWL: a 13-byte request and a 15-byte answer, 10 bits a byte on the line.
GOWL_WIRE_MS = (13 + 15) * 10 / BAUD * 1000


def wait_for(pattern, path, proc, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and proc.poll() is None:
        if re.search(pattern, path.read_text(errors="replace"), re.M):
            return
        time.sleep(0.02)
    raise RuntimeError(f"{proc.args[0]}: no line matching {pattern!r}")


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def rss_kib(pid):
    status = pathlib.Path(f"/proc/{pid}/status").read_text()
    return int(re.search(r"^VmRSS:\s+(\d+)", status, re.M).group(1))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sim", default=str(ROOT / "build" / "sim" / "deze-sim"))
    parser.add_argument("--server", default=str(ROOT / "build" / "tango" / "deze-tango"))
    parser.add_argument("--count", type=int, default=500, help="reads of each kind, interleaved")
    parser.add_argument("--events", type=int, default=200, help="writes timed to their event")
    parser.add_argument("--reads", type=int, default=10000, help="reads before the memory figure")
    args = parser.parse_args()

    procs = []
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        os.environ["XDG_CONFIG_HOME"] = str(tmp / "config")
        try:
            for com in ("COM8", "COM9"):
                out = tmp / f"{com}.out"
                p = subprocess.Popen([args.sim, "--link", com, "--baud", str(BAUD),
                                      "--fixed-power"], stdout=open(out, "w"))
                procs.append(p)
                wait_for(r"^deze-sim: link ", out, p)
            props = tmp / "deze.res"
            props.write_text('deze-tango/bench/DEVICE/Deze77: "lab/deze/bench"\n'
                             "lab/deze/bench->Port: COM9\n")
            port = free_port()
            out = tmp / "server.out"
            server = subprocess.Popen([args.server, "bench", f"-file={props}", "-ORBendPoint",
                                       f"giop:tcp:127.0.0.1:{port}"], stdout=open(out, "w"),
                                      stderr=subprocess.STDOUT)
            procs.append(server)
            wait_for("Ready to accept request", out, server)
            url = f"tango://127.0.0.1:{port}/lab/deze/bench#dbase=no"
            a, b = tango.DeviceProxy(url), tango.DeviceProxy(url)
            while a.state() == tango.DevState.INIT:
                time.sleep(0.05)
            a.On()

            unit = deze.Unit("COM8", baud=BAUD)
            module, server_ms = [], []
            for _ in range(args.count):
                t0 = time.perf_counter()
                unit.wavelength()
                t1 = time.perf_counter()
                a.read_attribute("Wavelength")
                t2 = time.perf_counter()
                module.append((t1 - t0) * 1000)
                server_ms.append((t2 - t1) * 1000)
            unit.close()
            m, s = statistics.median(module), statistics.median(server_ms)
            print(f"round trip, {args.count} each, interleaved: Unit.wavelength() median "
                  f"{m:.3f} ms, PyTango Wavelength median {s:.3f} ms, difference {s - m:+.3f} ms")

            got = threading.Event()
            arrived = []

            def on_event(event):
                if not event.err and event.attr_value is not None:
                    arrived.append((time.perf_counter(), event.attr_value.value))
                    got.set()

            sub = b.subscribe_event("Wavelength", tango.EventType.CHANGE_EVENT, on_event)
            got.wait(5)
            delays = []
            for i in range(args.events):
                target = 1300.0 + (i % 2) * 10.0 + (i % 7) * 0.001
                got.clear()
                arrived.clear()
                t0 = time.perf_counter()
                a.write_attribute("Wavelength", target)
                deadline = time.monotonic() + 5
                while time.monotonic() < deadline:
                    if any(abs(v - target) < 1e-6 for _, v in list(arrived)):
                        break
                    got.wait(0.5)
                    got.clear()
                hit = [t for t, v in list(arrived) if abs(v - target) < 1e-6]
                if hit:
                    delays.append((hit[0] - t0) * 1000)
            b.unsubscribe_event(sub)
            print(f"event delay, {len(delays)} of {args.events} writes: median "
                  f"{statistics.median(delays):.3f} ms from the write to the other client's "
                  f"event (one GOWL exchange on the wire: {GOWL_WIRE_MS:.3f} ms)")

            time.sleep(1)
            idle = rss_kib(server.pid)
            for _ in range(args.reads):
                a.read_attribute("Wavelength")
            after = rss_kib(server.pid)
            print(f"server RSS: {idle} KiB idle, {after} KiB after {args.reads} reads "
                  f"({after - idle:+d} KiB)")
        finally:
            for p in reversed(procs):
                stop(p)


if __name__ == "__main__":
    main()
