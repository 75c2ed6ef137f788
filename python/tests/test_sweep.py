"""Sweeps followed through the unit's reports."""

import pytest

import deze
import typed_wavelengths


@pytest.fixture
def lit(unit):
    unit.laser_on()
    return unit


def test_iterating_a_stepped_sweep_yields_its_progress_up_to_the_report_that_ends_it(lit, sim):
    sweep = lit.sweep_stepped(1300.0, 1305.0, 1.0, 20)
    reports = list(sweep)
    assert [(p.done, p.total) for p in reports] == [(n, 6) for n in range(1, 7)]
    assert [p.percent for p in reports] == [16, 33, 50, 66, 83, 100]
    assert all(isinstance(p, deze.Progress) for p in reports)
    elapsed = [p.elapsed_s for p in reports]
    assert elapsed == sorted(elapsed) and elapsed[-1] >= 0.08  # five dwells of 20 ms at least
    assert sweep.ended and not sweep.stopped and sweep.reports == 6
    assert list(sweep) == []  # an ended sweep yields nothing more
    assert sim.requests() == ["LSON", "SWST"]
    assert lit.wavelength() == 1305.0  # the unit answers again after its sweep


@pytest.mark.parametrize("start, stop, step, fields", [
    (1300.0 + 0.1 + 0.1, 1300.4 + 0.1 + 0.1, 0.1 + 0.1 + 0.1, (1300200, 1300600, 300)),
    (1300.2006, 1300.4004, 0.0996, (1300201, 1300400, 100)),
])
def test_a_stepped_sweep_sends_the_nearest_picometres(lit, sim, start, stop, step, fields):
    lit.sweep_stepped(start, stop, step, 10).stop()
    payload = sim.payloads("SWST")[0]
    assert tuple(int.from_bytes(payload[i:i + 4], "big") for i in (2, 6, 10)) == fields


@pytest.mark.parametrize("typed, pm", typed_wavelengths.cases("step"))
def test_a_typed_step_goes_out_as_dezectl_and_scpi_send_it(lit, sim, typed, pm):
    lit.sweep_stepped(1300.0, 1305.0, float(typed), 10).stop()
    payload = sim.payloads("SWST")[0]
    assert int.from_bytes(payload[10:14], "big", signed=True) == pm


def test_wait_follows_a_continuous_sweep_of_two_cycles(lit, sim):
    sweep = lit.sweep_continuous(1270.0, 1340.0, 400, cycles=2)
    assert sweep.wait() is True
    assert sweep.ended and sweep.reports >= 2


def test_wait_with_a_timeout_leaves_the_sweep_running_and_stop_stops_it(lit, sim):
    sweep = lit.sweep_stepped(1260.0, 1360.0, 1.0, 500)
    assert sweep.wait(timeout=0.05) is False
    assert not sweep.ended
    sweep.stop()
    assert sweep.ended and sweep.stopped
    sweep.stop()  # nothing more once ended
    assert sim.requests() == ["LSON", "SWST", "SWSP"]
    assert list(sweep) == []


def test_a_sweep_the_unit_refuses_raises_its_status(unit):
    # The laser is off: the unit does not sweep.
    with pytest.raises(deze.UnitStatusError) as e:
        unit.sweep_stepped(1300.0, 1305.0, 1.0, 20)
    assert e.value.status == 2


def test_an_error_report_stops_the_sweep_and_raises(lit, sim):
    sweep = lit.sweep_stepped(1300.0, 1320.0, 1.0, 50)
    first = next(sweep)
    assert first.done == 1
    sim.fault("status:SWDN:3")
    with pytest.raises(deze.UnitStatusError, match="sweep stopped"):
        sweep.wait()
    assert sweep.ended and sweep.stopped
    assert sim.requests()[-1] == "SWSP"


def test_damaged_reports_are_skipped(lit, sim):
    sim.fault("badsum:SWDN:x2")
    sweep = lit.sweep_stepped(1300.0, 1305.0, 1.0, 20)
    reports = list(sweep)
    assert [p.done for p in reports] == [3, 4, 5, 6]
    assert sweep.ended


def test_silence_raises_timeout_after_stopping_the_sweep(lit, sim):
    sim.fault("timeout:SWDN:always")
    sweep = lit.sweep_stepped(1300.0, 1302.0, 1.0, 20)
    with pytest.raises(deze.Timeout, match="no sweep report for 5.0 s; sweep stopped"):
        next(sweep)
    assert sim.requests()[-1] == "SWSP"


def test_closing_the_unit_ends_a_followed_sweep(lit):
    sweep = lit.sweep_stepped(1260.0, 1360.0, 1.0, 500)
    lit.close()
    with pytest.raises(deze.LinkError) as e:
        sweep.wait()
    assert e.value.reason == "closed"


def test_leaving_a_with_block_stops_a_sweep_that_still_runs(lit, sim):
    with lit.sweep_stepped(1260.0, 1360.0, 1.0, 500) as sweep:
        assert sweep.wait(timeout=0) is False
    assert sweep.stopped and not lit.closed
    assert sim.requests() == ["LSON", "SWST", "SWSP"]
    with lit.sweep_stepped(1300.0, 1301.0, 1.0, 10) as ended:
        ended.wait()
    assert not ended.stopped
    assert sim.requests()[-1] == "SWST"


def test_ctrl_c_in_a_with_block_between_reports_stops_the_sweep_and_keeps_the_port(lit, sim):
    with pytest.raises(KeyboardInterrupt):
        with lit.sweep_stepped(1260.0, 1360.0, 1.0, 100) as sweep:
            next(sweep)
            raise KeyboardInterrupt  # as if Ctrl-C landed in the loop's body
    assert sweep.stopped and not lit.closed
    lit.laser_off()
    assert sim.requests() == ["LSON", "SWST", "SWSP", "LSOF"]
