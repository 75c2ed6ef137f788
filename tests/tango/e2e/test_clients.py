"""deze-tango with several clients, a unit that goes away and comes back, several devices
in one server, and the server's end."""

import shutil
import signal
import threading

import pytest

tango = pytest.importorskip("tango", reason="PyTango (python3-tango) is not installed")

from tango_support import Events, events_live, wait_until  # noqa: E402


def test_a_second_client_receives_the_changes_the_first_one_made(server, sim):
    first, second = server.proxy(), server.proxy()
    output = Events(second, "Output")
    wavelength = Events(second, "Wavelength")
    assert output.wait_for(lambda v: v is False)
    def write_wavelength(nm):
        first.Wavelength = nm

    def near(received, nm):
        return received == pytest.approx(nm)

    assert wavelength.until_live(write_wavelength, [1333.333, 1333.334, 1333.335], near)
    # Now the stream is known to be connected: every change must arrive.
    first.Output = True
    assert output.wait_for(lambda v: v is True)
    first.Wavelength = 1301.5
    assert wavelength.wait_for(lambda v: v == pytest.approx(1301.5))
    first.Off()
    assert wait_until(lambda: output.seen()[-1] is False)
    output.close()
    wavelength.close()


def test_two_clients_at_once(server, sim):
    a, b = server.proxy(), server.proxy()
    a.On()
    errors = []

    def tune(proxy, values):
        try:
            for nm in values:
                proxy.Wavelength = nm
                proxy.read_attribute("Power")
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=tune, args=(a, [1300.0 + i for i in range(10)])),
               threading.Thread(target=tune, args=(b, [1320.0 + i for i in range(10)]))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not errors
    assert sim.requests().count("GOWL") == 20
    assert a.Wavelength in (1309.0, 1329.0)


def test_the_unit_killed_gives_fault_naming_the_port_then_it_comes_back(server, sim, start_sim):
    dev = server.proxy()
    states = Events(dev, "State")
    dev.On()
    events_live(dev)
    sim.stop()
    assert wait_until(lambda: dev.state() == tango.DevState.FAULT)
    assert "COM4" in dev.status()
    with pytest.raises(tango.DevFailed) as e:
        dev.read_attribute("Wavelength").value
    assert e.value.args[0].reason in ("DEZE_LinkError", "DEZE_NoAnswer")
    assert states.wait_for(lambda s: s == tango.DevState.FAULT)
    shutil.rmtree(sim.dir)
    again = start_sim(sim.com)
    # The monitor's next good exchange ends FAULT; the new unit starts with its laser off.
    assert wait_until(lambda: dev.state() == tango.DevState.OFF)
    assert states.wait_for(lambda s: s == tango.DevState.OFF)
    assert dev.Wavelength == pytest.approx(1310.0)
    assert "STAT" in again.requests()
    states.close()


def test_a_bad_port_faults_its_device_and_the_others_work(sim, start_server):
    server = start_server({"lab/deze/1": {"Port": sim.com, "MonitorPeriodMs": 0},
                           "lab/deze/2": {"Port": "COM0"}})
    bad = server.proxy("lab/deze/2")
    assert bad.state() == tango.DevState.FAULT
    assert "COM0" in bad.status()
    with pytest.raises(tango.DevFailed) as e:
        bad.read_attribute("Wavelength").value
    assert e.value.args[0].reason == "DEZE_LinkError"
    good = server.proxy("lab/deze/1")
    good.On()
    good.Wavelength = 1301.0
    assert good.Wavelength == pytest.approx(1301.0)


def test_init_reopens_the_port(server, sim):
    dev = server.proxy()
    dev.On()
    dev.Init()
    assert wait_until(lambda: dev.state() == tango.DevState.ON)
    # Init reads the unit again and leaves the laser as it was.
    assert sim.requests().count("SNFV") >= 2
    assert "LSOF" not in sim.requests()


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_a_signal_with_clients_connected_ends_cleanly_and_leaves_the_laser(server, sim, sig):
    a, b = server.proxy(), server.proxy()
    events = Events(b, "Wavelength")
    a.On()

    def write_wavelength(nm):
        a.Wavelength = nm

    assert events.until_live(write_wavelength, [1320.0, 1320.5, 1321.0],
                             lambda received, nm: received == pytest.approx(nm))
    assert server.stop(sig=sig) == 0
    assert "LSOF" not in sim.requests()
    # The unit is as it was (on): the server is gone, the laser was not switched off.
    with pytest.raises(tango.DevFailed):
        a.state()


def test_power_events_follow_the_gain_profile_by_their_absolute_change(start_sim, start_server):
    # The gain profile: the power changes with the wavelength; no drift, fixed noise.
    sim = start_sim(fixed_power=False, extra=["--drift", "0", "--seed", "3"])
    server = start_server({"lab/deze/1": {"Port": sim.com, "MonitorPeriodMs": 50}})
    dev = server.proxy()
    power = Events(server.proxy(), "Power")
    dev.On()
    events_live(dev)
    for nm in (1270.0, 1300.0, 1330.0, 1355.0):
        dev.Wavelength = nm
        read = dev.Power
        # The monitor's next reading tells the new power (within the noise of one reading).
        assert power.wait_for(lambda v, read=read: v is not None and abs(v - read) < 0.2), (
            nm, read, power.seen())
    pushed = [v for v in power.seen() if v is not None]
    assert len(pushed) >= 4
    # Each event is a change of at least the attribute's abs_change from the one before.
    assert all(abs(b - a) >= 0.05 - 1e-9 for a, b in zip(pushed, pushed[1:])), pushed
    power.close()
