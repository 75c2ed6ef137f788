"""deze-tango through PyTango: attributes, commands, states and refusals, checked against
what reached the simulated unit (its frame log)."""

import math
import struct

import pytest

tango = pytest.importorskip("tango", reason="PyTango (python3-tango) is not installed")

from tango_support import wait_until  # noqa: E402


def reason_of(excinfo):
    return excinfo.value.args[0].reason


def desc_of(excinfo):
    return excinfo.value.args[0].desc


def test_every_attribute_reads_and_the_set_up_round_trips(dev, sim):
    assert dev.state() == tango.DevState.OFF
    assert dev.Output is False
    assert dev.Wavelength == pytest.approx(1310.0)
    assert dev.Temperature == pytest.approx(35.2)
    assert dev.PartNumber == "DEZE-77-C13-FA"
    assert dev.SerialNumber == "SIM-000001"
    assert dev.FirmwareVersion == "V2.05"
    assert (dev.WavelengthMin, dev.WavelengthMax) == (1260.0, 1360.0)
    assert dev.SweepProgress == 0.0
    assert len(dev.ScanWavelengths or []) == 0 and len(dev.ScanPowers or []) == 0
    dev.Output = True
    assert dev.Output is True and dev.state() == tango.DevState.ON
    assert dev.Power == pytest.approx(6.0, abs=0.1)
    settings = {"SweepMode": 1, "SweepStart": 1300.5, "SweepStop": 1302.25, "SweepStep": 0.25,
                "SweepDwell": 30, "SweepCycles": 2, "SweepSpeed": 3}
    for name, value in settings.items():
        dev.write_attribute(name, value)
    assert {name: dev.read_attribute(name).value for name in settings} == settings
    # The set-up is the server's until StartSweep: nothing of it reached the unit.
    assert "SWST" not in sim.requests()


def test_attribute_properties(dev):
    expected = {"Wavelength": ("nm", "%.3f"), "Power": ("dBm", "%.3f"),
                "Temperature": ("degC", "%.1f"), "SweepProgress": ("%", "%.0f"),
                "SweepSpeed": ("nm/s", None), "ScanPowers": ("dBm", "%.3f")}
    for name, (unit, fmt) in expected.items():
        config = dev.get_attribute_config(name)
        assert config.unit == unit, name
        if fmt:
            assert config.format == fmt, name
        assert config.description and "No description" not in config.description, name
    assert dev.get_attribute_config("Power").events.ch_event.abs_change == "0.05"
    assert list(dev.get_attribute_config("SweepMode").enum_labels) == ["CONTINUOUS", "STEPPED"]
    assert list(dev.get_attribute_config("SweepSpeed").enum_labels) == [
        "400", "300", "200", "160", "150", "120", "100", "80", "60", "50"]


def test_commands_reach_the_unit(dev, sim):
    dev.On()
    dev.Wavelength = 1300.1235  # the nearest picometre
    assert dev.Wavelength == pytest.approx(1300.124)
    dev.StepUp(250)
    assert dev.Wavelength == pytest.approx(1300.374)
    dev.StepDown(1000)
    assert dev.Wavelength == pytest.approx(1299.374)
    dev.ScanPowerReference()
    dev.StopSweep()  # a sweep the server does not know of is stopped all the same
    dev.Off()
    assert dev.state() == tango.DevState.OFF
    requests = sim.requests()
    for code in ("LSON", "GOWL", "UPWL", "DNWL", "SREF", "SWSP", "LSOF"):
        assert code in requests, code
    assert struct.unpack(">i", sim.payloads("GOWL")[0])[0] == 1300124
    assert sim.payloads("UPWL")[0][-2:] == (250).to_bytes(2, "big")
    assert sim.payloads("DNWL")[0][-2:] == (1000).to_bytes(2, "big")


def test_a_wavelength_outside_the_range_is_refused_and_nothing_sent(dev, sim):
    dev.On()
    for nm in (1400.0, 1259.9994, 1360.0006):
        with pytest.raises(tango.DevFailed) as e:
            dev.Wavelength = nm
        assert reason_of(e) == "DEZE_Range"
        assert "1260.000 to 1360.000 nm" in desc_of(e)
    with pytest.raises(tango.DevFailed) as e:
        dev.Scan([1250.0, 1270.0, 1.0])
    assert reason_of(e) == "DEZE_Range"
    assert "GOWL" not in sim.requests()
    assert dev.state() == tango.DevState.ON


# Tango itself refuses NaN and infinity written to an attribute, before the device sees them.
@pytest.mark.parametrize("action, reason", [
    (lambda d: d.write_attribute("Wavelength", math.nan), "API_WAttrOutsideLimit"),
    (lambda d: d.write_attribute("Wavelength", math.inf), "API_WAttrOutsideLimit"),
    (lambda d: d.write_attribute("SweepStart", -math.inf), "API_WAttrOutsideLimit"),
    (lambda d: d.Scan([1300.0, 1310.0]), "DEZE_BadValue"),
    (lambda d: d.Scan([1300.0, 1310.0, 1.0, 10.0]), "DEZE_BadValue"),
    (lambda d: d.Scan([1300.0, 1310.0, 1.0, 10.0, 1.0, 1.0]), "DEZE_BadValue"),
    (lambda d: d.Scan([1300.0, math.nan, 1.0]), "DEZE_BadValue"),
    (lambda d: d.Scan([1300.0, 1310.0, 0.0]), "DEZE_BadValue"),
    (lambda d: d.Scan([1300.0, 1310.0, 1.0, 2.5, 1.0]), "DEZE_BadValue"),
    (lambda d: d.StepUp(65536), "DEZE_Range"),
    (lambda d: d.StepDown(-1), "DEZE_Range"),
    (lambda d: d.write_attribute("SweepCycles", 70000), "DEZE_Range"),
    (lambda d: d.write_attribute("SweepDwell", -1), "DEZE_Range"),
    (lambda d: d.write_attribute("SweepSpeed", 10), "API_WAttrOutsideLimit"),
    # Written without complaint (the frame carries them), refused when the sweep would start.
    (lambda d: (d.write_attribute("SweepCycles", 0), d.StartSweep()), "DEZE_Range"),
    (lambda d: (d.write_attribute("SweepStop", d.SweepStart), d.StartSweep()), "DEZE_BadValue"),
])
def test_bad_values_are_refused_before_anything_is_sent(dev, sim, action, reason):
    dev.On()
    before = sim.requests()
    with pytest.raises(tango.DevFailed) as e:
        action(dev)
    assert reason_of(e) == reason, desc_of(e)
    if reason.startswith("DEZE_"):
        assert e.value.args[0].origin.startswith("Deze77::")
    assert sim.requests()[len(before):] == [] or set(sim.requests()[len(before):]) <= {"STAT"}


@pytest.mark.parametrize("command, arg", [
    ("StartSweep", None), ("StepUp", 10), ("Scan", [1300.0, 1301.0, 1.0]), ("StopSweep", None)])
def test_commands_refused_in_off_with_tangos_refusal(dev, sim, command, arg):
    assert dev.state() == tango.DevState.OFF
    with pytest.raises(tango.DevFailed) as e:
        dev.command_inout(command, arg) if arg is not None else dev.command_inout(command)
    assert reason_of(e) == "API_CommandNotAllowed"
    assert not {"SWST", "UPWL", "GOWL", "SWSP"} & set(sim.requests())


def test_off_on_moving_on_and_a_sweep_followed_to_its_end(dev, sim):
    from tango_support import Events, events_live
    states = Events(dev, "State")
    progress = Events(dev, "SweepProgress")
    assert states.wait_for(lambda s: s == tango.DevState.OFF)
    events_live(dev)
    dev.On()
    dev.SweepMode = 1
    dev.SweepStart, dev.SweepStop, dev.SweepStep, dev.SweepDwell = 1300.0, 1304.0, 1.0, 50
    dev.StartSweep()
    assert dev.state() == tango.DevState.MOVING
    with pytest.raises(tango.DevFailed) as e:
        dev.StartSweep()
    assert reason_of(e) == "API_CommandNotAllowed"
    assert progress.wait_for(lambda p: p == 100.0)
    assert wait_until(lambda: dev.state() == tango.DevState.ON)
    order = [tango.DevState.OFF, tango.DevState.ON, tango.DevState.MOVING, tango.DevState.ON]

    def in_order():
        it = iter(states.seen())
        return all(any(s == want for s in it) for want in order)

    assert wait_until(in_order), states.seen()
    values = progress.seen()
    assert values == sorted(values) and 0.0 < max(v for v in values if v < 100.0) < 100.0
    # mode, start, stop, step (pm), cycles, speed, dwell (ms) as the unit received them
    setup = sim.payloads("SWST")[0]
    assert setup[1] == 2
    assert struct.unpack(">iiiHHH", setup[2:20]) == (1300000, 1304000, 1000, 1, 400, 50)
    states.close()
    progress.close()


def test_stop_ends_a_sweep_and_a_scan(dev, sim):
    dev.On()
    dev.SweepMode = 1
    dev.SweepStart, dev.SweepStop, dev.SweepStep, dev.SweepDwell = 1300.0, 1340.0, 1.0, 500
    dev.StartSweep()
    dev.Stop()
    assert dev.state() == tango.DevState.ON
    assert "SWSP" in sim.requests()
    dev.Scan([1300.0, 1340.0, 0.5, 100.0, 1.0])
    assert dev.state() == tango.DevState.MOVING
    assert wait_until(lambda: sim.requests().count("GOWL") >= 2)
    dev.Stop()
    assert dev.state() == tango.DevState.ON
    kept = len(dev.ScanWavelengths)
    assert 1 <= kept < 81
    assert "stopped" in dev.status()


def test_a_scan_fills_both_spectra_and_pushes_them(dev, sim):
    from tango_support import Events, events_live
    dev.On()
    wavelengths = Events(dev, "ScanWavelengths")
    powers = Events(dev, "ScanPowers")
    events_live(dev)
    dev.Scan([1310.0, 1300.0, 2.5, 0.0, 2.0])
    expected = [1310.0, 1307.5, 1305.0, 1302.5, 1300.0]
    assert wavelengths.wait_for(lambda v: v == expected)
    got = powers.wait_for(lambda v: v is not None and len(v) == 5)
    assert got
    got = got[0]
    assert all(v == pytest.approx(6.0, abs=0.1) for v in got)
    assert list(dev.ScanWavelengths) == expected
    assert list(dev.ScanPowers) == got
    assert wait_until(lambda: dev.state() == tango.DevState.ON)
    pm = [struct.unpack(">i", p)[0] for p in sim.payloads("GOWL")][-5:]
    assert pm == [1310000, 1307500, 1305000, 1302500, 1300000]
    assert sim.requests().count("LSPW") >= 10  # two reads averaged per point
    wavelengths.close()
    powers.close()
