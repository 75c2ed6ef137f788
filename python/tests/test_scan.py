"""Unit.scan and Unit.monitor against the simulated unit: points, the curve, refusals and
failures with the points kept, Ctrl-C, and the GIL released while they run."""

import threading
import time

import pytest

import deze
from conftest import interrupt_python


@pytest.fixture
def curve_unit(start_sim):
    """A unit with the simulated gain profile, without noise drift."""
    sim = start_sim(fixed_power=False, extra=["--drift", "0", "--seed", "5"])
    with deze.Unit(sim.com) as u:
        u.laser_on()
        yield sim, u


def test_scan_returns_named_points_in_order_with_the_stop_value_last(curve_unit):
    sim, unit = curve_unit
    seen = []
    points = unit.scan(1360.0, 1260.0, 30.0, average=2, on_point=seen.append)
    assert points == seen
    assert [p.index for p in points] == [0, 1, 2, 3, 4]
    assert [p.set_nm for p in points] == [1360.0, 1330.0, 1300.0, 1270.0, 1260.0]
    assert [p.read_nm for p in points] == [1360.0, 1330.0, 1300.0, 1270.0, 1260.0]
    assert isinstance(points[0], deze.ScanPoint) and points[0]._fields == (
        "index", "set_nm", "read_nm", "power_dbm", "time_s", "meter_dbm", "transmission_db")
    assert points[0].meter_dbm is None and points[0].transmission_db is None, "no meter"
    # The simulated gain profile: both ends a few dB under the middle.
    assert points[0].power_dbm < points[2].power_dbm - 2
    assert points[-1].power_dbm < points[2].power_dbm - 2
    assert all(b.time_s >= a.time_s for a, b in zip(points, points[1:]))
    assert sim.requests() == ["LSON", "SNFV"] + ["GOWL", "GTWL", "LSPW", "LSPW"] * 5


def test_the_same_seed_gives_the_same_curve(start_sim):
    runs = []
    for com in ("COM4", "COM5"):
        sim = start_sim(com, fixed_power=False, extra=["--drift", "0", "--seed", "9"])
        with deze.Unit(sim.com) as u:
            u.laser_on()
            runs.append([(p.set_nm, p.power_dbm) for p in u.scan(1300, 1302, 0.25, average=3)])
    assert runs[0] == runs[1]


def test_scan_refusals_and_bad_values(unit):
    with pytest.raises(deze.DezeError, match="The laser is off"):
        unit.scan(1300, 1301, 0.5)
    unit.laser_on()
    with pytest.raises(deze.DezeError, match="leaves the unit's range"):
        unit.scan(1300, 1400, 10)
    for kwargs in ({"step_nm": 0}, {"average": 0}, {"settle_ms": -1}):
        args = {"start_nm": 1300, "stop_nm": 1301, "step_nm": 0.5, **kwargs}
        with pytest.raises(ValueError):
            unit.scan(**args)
    with pytest.raises(ValueError):
        unit.monitor(0)


@pytest.mark.parametrize("run, says", [
    (lambda u: u.scan(1300, 1301, 1e-10), "the step is below the unit's 1 pm"),
    (lambda u: u.scan(0, 100000, 0.001), "100,000,001 points, more than 1,000,000 points"),
    (lambda u: u.scan(1300, float("nan"), 1), "The stop must be a finite number"),
    (lambda u: u.monitor(1e10), r"beyond the monitor's longest, 86,400 s \(1 day\)"),
    (lambda u: u.monitor(1e-300), "below the monitor's shortest, 1 ms"),
    (lambda u: u.monitor(1, float("inf")), "The duration must be a finite number"),
], ids=["step below 1 pm", "10^8 points", "NaN stop", "interval of 1e10 s",
        "interval of 1e-300 s", "infinite duration"])
def test_settings_beyond_the_limits_raise_value_error_before_anything_is_sent(sim, unit, run,
                                                                              says):
    before = sim.requests()
    with pytest.raises(ValueError, match=says):
        run(unit)
    assert sim.requests() == before


def test_a_unit_error_mid_scan_raises_with_the_points_before_it(sim, unit):
    unit.laser_on()

    def arm_on_second(point):
        if point.index == 1:
            sim.fault("status:LSPW:3")

    with pytest.raises(deze.UnitStatusError) as raised:
        unit.scan(1300, 1305, 1, on_point=arm_on_second)
    assert raised.value.status == 3
    assert [p.index for p in raised.value.points] == [0, 1]
    assert unit.wavelength() == 1302.0  # the port stays usable


def test_an_exception_from_on_point_stops_the_scan(sim, unit):
    unit.laser_on()

    def stop_at_two(point):
        if point.index == 2:
            raise RuntimeError("enough")

    with pytest.raises(RuntimeError, match="enough"):
        unit.scan(1300, 1350, 1, on_point=stop_at_two)
    assert sim.requests().count("GOWL") <= 4  # not the 51 points


def test_monitor_iterates_points_for_its_duration(unit):
    unit.laser_on()
    unit.set_wavelength(1320.5)
    with unit.monitor(0.05, 0.2) as monitor:
        points = list(monitor)
    assert [p.index for p in points] == [0, 1, 2, 3, 4]
    assert all(p.set_nm == 1320.5 and p.read_nm == 1320.5 for p in points)
    assert all(p.power_dbm == pytest.approx(6.0, abs=0.015) for p in points)
    assert points[-1].time_s >= 0.2


def test_a_unit_error_mid_monitor_raises_with_every_point_before_it(sim, unit):
    unit.laser_on()
    seen = []
    with pytest.raises(deze.UnitStatusError) as raised:
        with unit.monitor(0.02) as monitor:
            for point in monitor:
                seen.append(point)
                if point.index == 3:
                    sim.fault("status:LSPW:3")
    assert raised.value.status == 3
    # The points run on while the fault is armed: every one measured came out first.
    points = raised.value.points
    assert len(points) >= 4
    assert [p.index for p in points] == list(range(len(points)))
    assert points == seen


def test_monitor_until_closed(sim, unit):
    unit.laser_on()
    monitor = unit.monitor(0.02)
    first = [next(monitor) for _ in range(3)]
    monitor.close()
    assert [p.index for p in first] == [0, 1, 2]
    with pytest.raises(StopIteration):
        next(monitor)
    count = sim.requests().count("LSPW")
    time.sleep(0.1)  # nothing more is asked once closed
    assert sim.requests().count("LSPW") == count


def test_scan_releases_the_gil(sim, unit):
    unit.laser_on()
    ticks = []
    done = threading.Event()

    def tick():
        while not done.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.005)

    t = threading.Thread(target=tick)
    t.start()
    try:
        unit.scan(1300, 1300.5, 0.1, settle_ms=100)  # about 0.6 s in C++
    finally:
        done.set()
        t.join()
    assert len(ticks) > 30


SCAN_WITH_CTRL_C = """
    import signal, sys, deze
    signal.signal(signal.SIGINT, signal.default_int_handler)
    unit = deze.Unit("COM4")
    unit.laser_on()
    try:
        unit.scan(1260, 1360, 1, settle_ms=200, on_point=lambda p: print("point", p.index, flush=True))
    except KeyboardInterrupt as e:
        print("interrupted", len(e.points), unit.closed, unit.wavelength() > 0, flush=True)
        sys.exit(130)
"""


def interrupt_after_points(script, count):
    """Runs script in a Python child, sends it SIGINT once it has printed `count` points:
    (exit code, the last line of its output split, stderr, seconds from SIGINT to its end)."""
    def ready(child):
        for index in range(count):
            assert child.stdout.readline() == f"point {index}\n", child.stderr.read()
    code, out, err, took = interrupt_python(script, ready=ready)
    return code, (out.splitlines() or [""])[-1].split(), err, took


def test_ctrl_c_stops_a_scan_at_once_keeping_its_points(sim):
    code, last, err, took = interrupt_after_points(SCAN_WITH_CTRL_C, 1)
    assert code == 130, err
    assert last[:1] == ["interrupted"] and last[2:] == ["False", "True"], last
    assert 1 <= int(last[1]) < 101, last
    assert took < 1.0, f"{took:.3f} s from SIGINT to the end"


MONITOR_WITH_CTRL_C = """
    import signal, sys, deze
    signal.signal(signal.SIGINT, signal.default_int_handler)
    unit = deze.Unit("COM4")
    unit.laser_on()
    seen = []
    try:
        with unit.monitor(0.05) as monitor:
            for p in monitor:
                seen.append(p)
                print("point", p.index, flush=True)
    except KeyboardInterrupt as e:
        indices = [p.index for p in e.points]
        print("interrupted", len(seen), len(e.points), indices == list(range(len(indices))),
              e.points[:len(seen)] == seen, unit.wavelength() > 0, flush=True)
        sys.exit(130)
"""


def test_ctrl_c_stops_a_monitor_with_every_point_measured(sim):
    code, last, err, _ = interrupt_after_points(MONITOR_WITH_CTRL_C, 3)
    assert code == 130, err
    assert last[:1] == ["interrupted"] and last[3:] == ["True", "True", "True"], last
    assert int(last[2]) >= int(last[1]) >= 3, last
