#!/usr/bin/python3
"""wavelength() from Python against the same transaction in C++, in one run.

Starts deze-sim at 115200 baud on a private COM name, opens one Unit, and times
`unit.wavelength()` (Python: call, GIL release, transaction, decode, float) in turn with
the bare C++ transaction on the same port (`Unit._transaction_times`).
Prints the medians and their difference, the cost of going through Python.

    PYTHONPATH=build/python /usr/bin/python3 python/bench/wavelength_roundtrip.py [--sim build/sim/deze-sim]
"""

import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

import deze

ROOT = pathlib.Path(__file__).resolve().parents[2]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sim", default=str(ROOT / "build" / "sim" / "deze-sim"))
    parser.add_argument("--baud", type=int, default=115200)
    parser.add_argument("--count", type=int, default=1000, help="round trips of each kind")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as home:
        os.environ["XDG_CONFIG_HOME"] = home
        sim = subprocess.Popen([args.sim, "--link", "COM4", "--baud", str(args.baud)],
                               stdout=subprocess.PIPE, text=True)
        try:
            while not sim.stdout.readline().startswith("deze-sim: link "):
                pass
            with deze.Unit("COM4", baud=args.baud) as unit:
                unit._transaction_times(20)  # warm-up
                for _ in range(20):
                    unit.wavelength()
                # One of each in turn, so that both follow the same idle time on the line.
                cxx, py = [], []
                for _ in range(args.count):
                    cxx += unit._transaction_times(1)
                    t0 = time.perf_counter()
                    unit.wavelength()
                    py.append(time.perf_counter() - t0)
        finally:
            sim.terminate()
            sim.wait()

    c, p = statistics.median(cxx), statistics.median(py)
    print(f"{args.baud} baud, {len(py)} round trips each, interleaved")
    print(f"C++ transaction (GTWL):  median {c * 1e3:.3f} ms")
    print(f"Python wavelength():     median {p * 1e3:.3f} ms")
    print(f"difference:              {(p - c) * 1e3:+.3f} ms (goal: within 0.2 ms)")
    return 0 if abs(p - c) <= 0.0002 else 1


if __name__ == "__main__":
    sys.exit(main())
