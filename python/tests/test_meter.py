"""Unit.scan with a power meter: deze-sim's meter behind a notch read by address, with a
reference as points or as a CSV, the same rows as dezectl's CSV, a callable meter, and the
refusals that come before anything is tuned."""

import math
import os
import subprocess
import time

import pytest

import deze
from conftest import ROOT, interrupt_python

DEZECTL = os.environ.get("DEZECTL", str(ROOT / "build" / "cli" / "dezectl"))
STEP = 0.01
NOTCH = (1309.5, 1311.5, STEP)


def meter_sim(start_sim, com, dut, *more):
    """A simulator with the gain profile and a meter behind `dut`; its meter's address."""
    sim = start_sim(com, fixed_power=False, baud=921600,
                    extra=["--drift", "0", "--seed", "5", "--meter-listen", "127.0.0.1:0",
                           "--dut", dut, *more])
    line = sim.line_starting("deze-sim: meter ")
    assert line, "no meter"
    return sim, line.split()[-1]


def notch_of(points):
    """Where the dip is, how deep, and its width where half the light it takes is taken."""
    lowest = min(points, key=lambda p: p.transmission_db)
    depth = -lowest.transmission_db
    half = (1 + 10 ** (-depth / 10)) / 2
    inside = [p.set_nm for p in points if 10 ** (p.transmission_db / 10) <= half]
    return lowest.set_nm, depth, inside[-1] - inside[0]


def csv_rows(points):
    """The rows of dezectl scan --csv with a meter, time column aside."""
    def level(v):
        return "no light" if v is None else f"{v:.3f}"
    return [f"{p.index},{p.set_nm:.3f},{p.read_nm:.3f},{p.power_dbm:.3f},"
            f"{level(p.meter_dbm)},{level(p.transmission_db)}" for p in points]


def test_a_notch_by_address_with_a_reference_and_the_same_rows_as_dezectl(start_sim, tmp_path):
    sim, notch = meter_sim(start_sim, "COM4", "notch:1310.500:0.2:20")
    ref_sim, open_meter = meter_sim(start_sim, "COM5", "none")
    with deze.Unit(ref_sim.com, baud=921600) as u:
        u.laser_on()
        reference = u.scan(*NOTCH, meter=open_meter)
    with deze.Unit(sim.com, baud=921600) as u:
        u.laser_on()
        bare = u.scan(*NOTCH, meter=notch)
        against = u.scan(*NOTCH, meter=notch, reference=reference)

    assert len(bare) == 201 and bare[0]._fields[-2:] == ("meter_dbm", "transmission_db")
    for points in (bare, against):
        at, depth, width = notch_of(points)
        assert abs(at - 1310.5) <= STEP + 1e-9
        assert abs(depth - 20) <= 0.5
        assert abs(width - 0.2) <= 2 * STEP + 1e-9
    away = [p.transmission_db for p in against if abs(p.set_nm - 1310.5) >= 0.8]
    assert away and all(abs(t) <= 0.1 for t in away)
    gain = [p.power_dbm for p in against]
    assert max(gain) - min(gain) > 0.1, "the gain profile is not flat over the scan"

    run = subprocess.run([DEZECTL, "--port", sim.com, "--baud", "921600", "scan",
                          "--start", "1309.5", "--stop", "1311.5", "--step", "0.01",
                          "--meter", notch, "--csv"],
                         capture_output=True, text=True, timeout=60, check=True)
    lines = run.stdout.splitlines()
    assert lines[0] == "# meter: DEZE,Simulated power meter,PM-SIM-0001,1.0"
    rows = [line.rsplit(",", 1)[0] for line in lines if line[:1].isdigit()]
    assert rows == csv_rows(bare)

    path = tmp_path / "reference.csv"
    path.write_text("\n".join(["index,set_nm,read_nm,power_dbm,meter_dbm,transmission_db,time_s"]
                              + [r + ",0.000" for r in csv_rows(reference)]) + "\n")
    with deze.Unit(sim.com, baud=921600) as u:
        from_file = u.scan(*NOTCH, meter=notch, reference=path)
    assert csv_rows(from_file) == csv_rows(against)


def test_a_callable_meter_and_its_failures(unit, sim):
    unit.laser_on()
    points = unit.scan(1300, 1301, 0.5, meter=lambda: -4.0)
    assert [p.meter_dbm for p in points] == [-4.0] * 3
    assert all(math.isclose(p.transmission_db, -4.0 - p.power_dbm, abs_tol=0.0015) for p in points)
    dark = unit.scan(1300, 1301, 0.5, meter=lambda: None)
    assert all(p.meter_dbm is None and p.transmission_db is None for p in dark), "no light"

    readings = iter([-4.0, -4.0])

    def failing():
        return next(readings)
    with pytest.raises(deze.DezeError, match="the meter function raised") as e:
        unit.scan(1300, 1302, 0.5, meter=failing)
    assert len(e.value.points) == 2
    with pytest.raises(TypeError):
        unit.scan(1300, 1301, 0.5, meter=42)


def test_refusals_come_before_anything_is_tuned(start_sim, tmp_path):
    sim, silent = meter_sim(start_sim, "COM4", "none", "--meter-fault", "silent")
    bad = tmp_path / "bad.csv"
    bad.write_text("index,set_nm\n")
    with deze.Unit(sim.com, baud=921600) as u:
        u.laser_on()
        other = u.scan(1300, 1301, 0.5, meter=lambda: -3.0)
        tuned = sim.requests().count("GOWL")
        with pytest.raises(deze.LinkError, match="power meter tcp://127.0.0.1:1: cannot open"):
            u.scan(1310, 1311, 0.5, meter="tcp://127.0.0.1:1")
        with pytest.raises(deze.Timeout, match="no answer to \\*IDN\\?"):
            u.scan(1310, 1311, 0.5, meter=silent)
        with pytest.raises(deze.DezeError, match="the reference's point 0 is at 1300.000 nm"):
            u.scan(1310, 1311, 0.5, meter=lambda: -3.0, reference=other)
        with pytest.raises(ValueError, match="line 1: not a scan's CSV header"):
            u.scan(1310, 1311, 0.5, meter=lambda: -3.0, reference=bad)
        with pytest.raises(ValueError, match="a reference needs a meter"):
            u.scan(1310, 1311, 0.5, reference=other)
        with pytest.raises(ValueError, match="meter_unit"):
            u.scan(1310, 1311, 0.5, meter="tcp://127.0.0.1:1", meter_unit="mW")
    assert sim.requests().count("GOWL") == tuned


SCAN_WAITING_ON_THE_METER = """
    import signal, sys, deze
    signal.signal(signal.SIGINT, signal.default_int_handler)
    unit = deze.Unit(sys.argv[1], baud=921600)
    unit.laser_on()
    try:
        unit.scan(1300, 1310, 1, meter=sys.argv[2], on_point=lambda p: print("point", flush=True))
    except KeyboardInterrupt as e:
        print("interrupted", len(e.points), flush=True)
        sys.exit(130)
"""


def test_ctrl_c_ends_a_wait_for_the_meter_at_once(start_sim):
    # *IDN?, then the first point's reading; the second point's reading gets no answer.
    sim, meter = meter_sim(start_sim, "COM4", "none", "--meter-fault", "silent@3")

    def ready(child):
        assert child.stdout.readline() == "point\n", child.stderr.read()
        # The second point's power read: what follows is the wait for the silent meter.
        deadline = time.monotonic() + 10
        while sim.requests().count("LSPW") < 2 and time.monotonic() < deadline:
            time.sleep(0.02)
        assert sim.requests().count("LSPW") == 2
    code, out, err, took = interrupt_python(SCAN_WAITING_ON_THE_METER, sim.com, meter,
                                            ready=ready)
    assert code == 130, err
    assert out.splitlines()[-1] == "interrupted 1"
    # The meter's own wait is 3 s.
    assert took < 1.0, f"{took:.3f} s from SIGINT to the end"
