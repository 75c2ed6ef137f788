#!/usr/bin/python3
"""deze-scpi figures: WAV? through PyVISA beside Unit.wavelength(), four clients, memory.

Starts deze-sim at 115200 baud on a private COM name and runs, against that one simulator:

1. round trip: `Unit.wavelength()` of the Python module, then `WAV?` through PyVISA
   (pyvisa-py) and deze-scpi, then the module again (the server and the module cannot hold
   the port at once); the medians and their difference (goal: within 0.5 ms);
2. four clients at once, each sending COUNT `WAV?` on its own connection: every answer
   checked, the median and the 99th percentile of the latency;
3. the server's resident memory at the start and after CYCLES connect/ask/close cycles
   (goal: within 1 MiB).

    PYTHONPATH=build/python /usr/bin/python3 python/bench/scpi_bench.py \\
        [--sim build/sim/deze-sim] [--scpi build/scpi/deze-scpi]
"""

import argparse
import os
import pathlib
import re
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import pyvisa

import deze

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXPECTED_WAV = b"+1.310000000E-06"  # the simulator's wavelength at start


def wait_for_line(path, pattern, proc, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            break
        match = re.search(pattern, path.read_text(), re.M)
        if match:
            return match
        time.sleep(0.01)
    raise RuntimeError(f"{proc.args[0]}: no line matching {pattern!r}")


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class ScpiServer:
    def __init__(self, program, com, workdir):
        self.out = pathlib.Path(workdir) / "scpi.out"
        with open(self.out, "w") as out:
            self.proc = subprocess.Popen([program, "--port", com, "--listen", "127.0.0.1:0"],
                                         stdout=out, stderr=subprocess.STDOUT)
        match = wait_for_line(self.out, r"^listening on (\S+):(\d+)$", self.proc)
        self.host, self.port = match.group(1), int(match.group(2))

    def rss_kib(self):
        status = pathlib.Path(f"/proc/{self.proc.pid}/status").read_text()
        return int(re.search(r"^VmRSS:\s+(\d+)", status, re.M).group(1))

    def stop(self):
        stop(self.proc)


def module_times(com, baud, count):
    times = []
    with deze.Unit(com, baud=baud) as unit:
        for _ in range(20):
            unit.wavelength()
        for _ in range(count):
            t0 = time.perf_counter()
            unit.wavelength()
            times.append(time.perf_counter() - t0)
    return times


def visa_times(server, count):
    rm = pyvisa.ResourceManager("@py")
    inst = rm.open_resource(f"TCPIP0::{server.host}::{server.port}::SOCKET",
                            read_termination="\n", write_termination="\n", timeout=5000)
    try:
        for _ in range(20):
            inst.query("WAV?")
        times = []
        for _ in range(count):
            t0 = time.perf_counter()
            answer = inst.query("WAV?")
            times.append(time.perf_counter() - t0)
            if answer.encode() != EXPECTED_WAV:
                raise RuntimeError(f"WAV? answered {answer!r}")
        return times
    finally:
        inst.close()
        rm.close()


def client_times(server, count, results, failures):
    """One client: count WAV? on a plain socket, each answer checked."""
    times = []
    try:
        with socket.create_connection((server.host, server.port), timeout=10) as sock:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            pending = b""
            for _ in range(count):
                t0 = time.perf_counter()
                sock.sendall(b"WAV?\n")
                while b"\n" not in pending:
                    chunk = sock.recv(4096)
                    if not chunk:
                        raise RuntimeError("connection closed")
                    pending += chunk
                line, pending = pending.split(b"\n", 1)
                times.append(time.perf_counter() - t0)
                if line != EXPECTED_WAV:
                    failures.append(line)
    except Exception as e:  # reported with the figures
        failures.append(repr(e))
    results.append(times)


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sim", default=str(ROOT / "build" / "sim" / "deze-sim"))
    parser.add_argument("--scpi", default=str(ROOT / "build" / "scpi" / "deze-scpi"))
    parser.add_argument("--baud", type=int, default=115200)
    parser.add_argument("--count", type=int, default=1000, help="round trips of each kind")
    parser.add_argument("--clients", type=int, default=4)
    parser.add_argument("--cycles", type=int, default=10000, help="connect/disconnect cycles")
    args = parser.parse_args()
    ok = True

    with tempfile.TemporaryDirectory() as home:
        os.environ["XDG_CONFIG_HOME"] = home
        sim_out = pathlib.Path(home) / "sim.out"
        with open(sim_out, "w") as out:
            sim = subprocess.Popen([args.sim, "--link", "COM4", "--baud", str(args.baud)],
                                   stdout=out, stderr=subprocess.STDOUT)
        server = None
        try:
            wait_for_line(sim_out, r"^deze-sim: link ", sim)

            # 1. Round trip: module, server, module again, on the same simulator.
            half = args.count // 2
            module = module_times("COM4", args.baud, half)
            server = ScpiServer(args.scpi, "COM4", home)
            visa = visa_times(server, args.count)
            server.stop()
            server = None
            module += module_times("COM4", args.baud, args.count - half)
            m, v = statistics.median(module), statistics.median(visa)
            print(f"{args.baud} baud, {args.count} round trips each")
            print(f"Unit.wavelength():           median {m * 1e3:.3f} ms")
            print(f"WAV? via PyVISA + deze-scpi: median {v * 1e3:.3f} ms")
            print(f"difference:                  {(v - m) * 1e3:+.3f} ms (goal: within 0.5 ms)")
            ok &= abs(v - m) <= 0.0005

            # 2. Four clients at once.
            server = ScpiServer(args.scpi, "COM4", home)
            results, failures = [], []
            threads = [threading.Thread(target=client_times,
                                        args=(server, args.count, results, failures))
                       for _ in range(args.clients)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            every = [x for r in results for x in r]
            print(f"{args.clients} clients x {args.count} WAV?: {len(every)} answered, "
                  f"{len(failures)} wrong or failed; median {statistics.median(every) * 1e3:.3f} ms, "
                  f"p99 {percentile(every, 0.99) * 1e3:.3f} ms")
            if failures:
                print(f"  first failures: {failures[:3]}")
            ok &= not failures and len(every) == args.clients * args.count

            # 3. Memory after many short connections, on a server just started.
            server.stop()
            server = ScpiServer(args.scpi, "COM4", home)
            start = server.rss_kib()
            for _ in range(100):
                with socket.create_connection((server.host, server.port)) as sock:
                    sock.sendall(b"*OPC?\n")
                    sock.recv(16)
            before = server.rss_kib()
            for _ in range(args.cycles):
                with socket.create_connection((server.host, server.port)) as sock:
                    sock.sendall(b"*OPC?\n")
                    if sock.recv(16) != b"1\n":
                        raise RuntimeError("*OPC? not answered")
            after = server.rss_kib()
            print(f"server RSS: {start} KiB at start, {before} KiB after 100 connections, "
                  f"{after} KiB after {args.cycles} more connect/ask/close cycles "
                  f"({after - start:+d} KiB from the start; goal: within 1024 KiB)")
            ok &= abs(after - start) <= 1024
        finally:
            if server is not None:
                server.stop()
            stop(sim)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
