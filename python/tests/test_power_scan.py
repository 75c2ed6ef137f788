"""The PyMeasure example run headless against the simulated unit."""

import csv
import pathlib
import signal
import subprocess
import sys
import time

import pytest

EXAMPLE = pathlib.Path(__file__).resolve().parents[1] / "examples" / "power_scan.py"


def run_scan(out, *args):
    return subprocess.run([sys.executable, str(EXAMPLE), "--port", "COM4", *args, str(out)],
                          capture_output=True, text=True, timeout=120)


def read_results(path):
    """PyMeasure's Results file: '#' header lines (the parameters), then a CSV table."""
    lines = path.read_text().splitlines()
    header = [l for l in lines if l.startswith("#")]
    table = list(csv.reader(l for l in lines if not l.startswith("#")))
    return header, table


def test_power_scan_writes_its_results_csv(sim, tmp_path):
    out = tmp_path / "scan.csv"
    sim.fault("late:GOWL:300")  # a run longer than PyMeasure's default wait for its worker
    done = run_scan(out, "--start", "1300", "--stop", "1302", "--step", "0.25", "--average", "2",
                    "--laser-off")
    assert done.returncode == 0, done.stderr
    header, table = read_results(out)
    assert "#\tStart: 1300 nm" in header and "#\tStep: 0.25 nm" in header
    assert table[0] == ["Set (nm)", "Wavelength (nm)", "Power (dBm)", "Time (s)"]
    rows = [tuple(float(v) for v in row) for row in table[1:]]
    assert [s for s, _, _, _ in rows] == [1300.0 + 0.25 * i for i in range(9)]
    assert [w for _, w, _, _ in rows] == [1300.0 + 0.25 * i for i in range(9)]
    assert all(p == pytest.approx(6.0, abs=0.015) for _, _, p, _ in rows)
    assert sim.requests() == ["LSON", "SNFV"] + ["GOWL", "GTWL", "LSPW", "LSPW"] * 9 + ["LSOF"]


def test_power_scan_that_leaves_the_units_range_is_refused_before_it_tunes(sim, tmp_path):
    out = tmp_path / "scan.csv"
    done = run_scan(out, "--start", "1358", "--stop", "1362", "--step", "1")
    assert done.returncode == 1
    assert "DezeError" in done.stderr and "leaves the unit's range" in done.stderr
    _, table = read_results(out)
    assert table[1:] == []
    assert "GOWL" not in sim.requests()


def test_a_unit_error_mid_scan_keeps_the_points_before_it(start_sim, tmp_path):
    out = tmp_path / "scan.csv"
    sim = start_sim(faults=["status:GTWL:2"])  # the first read-back is refused
    done = run_scan(out, "--start", "1300", "--stop", "1302", "--step", "1")
    assert done.returncode == 1
    assert "UnitStatusError" in done.stderr and "OUT-OF-RANGE" in done.stderr
    _, table = read_results(out)
    assert table[1:] == []
    assert sim.requests() == ["LSON", "SNFV", "GOWL", "GTWL"]


# The example run as a person runs it, Ctrl-C working (a test's child may start with
# SIGINT ignored).
RUN_WITH_CTRL_C = """
import runpy, signal, sys
signal.signal(signal.SIGINT, signal.default_int_handler)
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


def test_ctrl_c_during_a_scan_ends_it_with_keyboard_interrupt_not_an_abort(sim, tmp_path):
    # Each run is one chance for the scan's thread to come back while Python exits.
    for run in range(4):
        child = subprocess.Popen(
            [sys.executable, "-c", RUN_WITH_CTRL_C, str(EXAMPLE), "--port", "COM4", "--start",
             "1260", "--stop", "1360", "--step", "0.1", str(tmp_path / f"scan{run}.csv")],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            scanned = len(sim.requests())
            deadline = time.monotonic() + 10
            while len(sim.requests()) < scanned + 10:  # a few points into the scan
                assert time.monotonic() < deadline and child.poll() is None, f"run {run}: no scan"
                time.sleep(0.01)
            child.send_signal(signal.SIGINT)
            _, err = child.communicate(timeout=20)
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
        assert child.returncode == -signal.SIGINT, f"run {run}: {err}"  # not SIGABRT
        assert err.rstrip().endswith("KeyboardInterrupt") and "terminate" not in err
