"""deze.pymeasure.Deze77 against deze-scpi and the simulated unit, and the scan example."""

import os
import pathlib
import subprocess
import sys

import pytest

pytest.importorskip("pyvisa")
pytest.importorskip("pyvisa_py")
pytest.importorskip("pymeasure")

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "scpi_scan.py"


@pytest.fixture
def laser(server):
    from deze.pymeasure import Deze77

    instrument = Deze77(server.resource, timeout=5000)
    yield instrument
    instrument.adapter.connection.close()


def test_identity_wavelength_output_and_power(laser, sim):
    assert laser.id == "Vizuzu,DEZE-77,SIM-000001,V2.05"
    assert laser.wavelength == 1310.0
    assert (laser.wavelength_min, laser.wavelength_max) == (1260.0, 1360.0)
    laser.wavelength = 1312.345
    assert laser.wavelength == 1312.345
    laser.wavelength_step = 0.25
    assert laser.wavelength_step == 0.25
    laser.step_up()
    laser.step_up()
    laser.step_down()
    assert laser.wavelength == 1312.595
    assert laser.output_enabled is False
    laser.output_enabled = True
    assert laser.output_enabled is True
    assert -20 < laser.power < 20
    assert laser.temperature == pytest.approx(35.2)
    laser.power_unit = "W"
    assert laser.power_unit == "W"
    assert 0 < laser.power < 0.1
    laser.shutdown()
    assert laser.output_enabled is False


def test_refusals_raise(laser, sim):
    from deze.pymeasure import DezeScpiError

    # The server's range check, and the unit's own status for a query.
    with pytest.raises(DezeScpiError) as refused:
        laser.wavelength = 1500
    assert [n for n, _ in refused.value.errors] == [-222]
    with pytest.raises(DezeScpiError) as unanswered:
        laser.power
    assert unanswered.value.errors == [(3, "DEZE Power is NOT available !")]
    # A sweep setting is checked when given, and a refused one is not kept.
    with pytest.raises(DezeScpiError) as cycles:
        laser.sweep_cycles = 0
    assert [n for n, _ in cycles.value.errors] == [-222]
    assert laser.sweep_cycles == 1
    # Values the class knows to be wrong never reach the server.
    with pytest.raises(ValueError):
        laser.sweep_speed = 250
    with pytest.raises(ValueError):
        laser.wavelength_step = 70
    assert laser.check_errors() == []
    assert "GOWL" not in sim.requests()


def test_a_failed_query_or_sweep_raises_without_waiting_for_a_time_out(laser, sim):
    from deze.pymeasure import NOT_A_NUMBER, DezeScpiError

    # Asked without the class's error check, the failed query (laser off) still answers.
    assert laser.ask("MEAS:POW?").strip() == NOT_A_NUMBER
    with pytest.raises(DezeScpiError) as queued:
        laser.check_errors()
    assert [n for n, _ in queued.value.errors] == [3]
    # A sweep whose reports stop is given up: the wait raises with the server's reason.
    laser.output_enabled = True
    laser.sweep_mode, laser.sweep_start, laser.sweep_stop = "stepped", 1300, 1305
    laser.sweep_step, laser.sweep_dwell = 1, 50
    sim.fault("timeout:SWDN:always")
    laser.start_sweep()
    with pytest.raises(DezeScpiError) as lost:
        laser.wait_for_sweep(timeout_s=30)
    assert [n for n, _ in lost.value.errors] == [-240]
    assert laser.sweep_running is False


def test_sweep_setup_and_state(laser, sim):
    laser.output_enabled = True
    setup = {"sweep_mode": "stepped", "sweep_start": 1300.5, "sweep_stop": 1302.5,
             "sweep_step": 0.5, "sweep_dwell": 40, "sweep_cycles": 2}
    for name, value in setup.items():
        setattr(laser, name, value)
    assert {name: getattr(laser, name) for name in setup} == setup
    laser.sweep_speed = 160
    assert laser.sweep_speed == 160
    assert laser.sweep_running is False
    laser.start_sweep()
    assert laser.sweep_running is True
    laser.wait_for_sweep(timeout_s=10)
    assert laser.sweep_running is False
    assert laser.sweep_progress == 100
    assert laser.wavelength == 1302.5
    laser.sweep_mode = "continuous"
    assert laser.sweep_mode == "continuous"
    laser.sweep_start, laser.sweep_stop, laser.sweep_speed = 1270, 1350, 50
    laser.start_sweep()
    assert laser.sweep_running is True
    laser.stop_sweep()
    assert laser.sweep_running is False
    assert sim.requests().count("SWST") == 2 and "SWSP" in sim.requests()
    laser.reset()
    assert (laser.sweep_mode, laser.sweep_start, laser.sweep_speed) == ("manual", 1260.0, 400)


def test_scan_example(server):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (env.get("PYTHONPATH"), str(
        pathlib.Path(__file__).resolve().parents[3] / "build" / "python")) if p)
    done = subprocess.run(
        [sys.executable, str(EXAMPLE), "--resource", server.resource, "--start", "1300",
         "--stop", "1301", "--step", "0.25", "--laser-off"],
        capture_output=True, text=True, timeout=60, env=env)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[:2] == ["# Vizuzu,DEZE-77,SIM-000001,V2.05", "wavelength_nm\tpower_dbm"]
    rows = [line.split("\t") for line in lines[2:]]
    assert [float(wl) for wl, _ in rows] == [1300.0, 1300.25, 1300.5, 1300.75, 1301.0]
    assert all(-20 < float(p) < 20 for _, p in rows)
