"""The PyMeasure example run headless against the simulated unit."""

import csv
import pathlib
import subprocess
import sys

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
    done = run_scan(out, "--start", "1300", "--stop", "1302", "--step", "0.25", "--laser-off")
    assert done.returncode == 0, done.stderr
    header, table = read_results(out)
    assert "#\tStart: 1300 nm" in header and "#\tStep: 0.25 nm" in header
    assert table[0] == ["Wavelength (nm)", "Power (dBm)"]
    rows = [(float(w), float(p)) for w, p in table[1:]]
    assert [w for w, _ in rows] == [1300.0 + 0.25 * i for i in range(9)]
    assert all(p == pytest.approx(6.0, abs=0.015) for _, p in rows)
    assert sim.requests() == ["LSON"] + ["GOWL", "LSPW"] * 9 + ["LSOF"]


def test_power_scan_that_leaves_the_units_range_fails(sim, tmp_path):
    out = tmp_path / "scan.csv"
    done = run_scan(out, "--start", "1358", "--stop", "1362", "--step", "1")
    assert done.returncode == 1
    assert "UnitStatusError" in done.stderr and "OUT-OF-RANGE" in done.stderr
    _, table = read_results(out)
    assert [float(w) for w, _ in table[1:]] == [1358.0, 1359.0, 1360.0]
