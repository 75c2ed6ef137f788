"""Sweeps through PyVISA: started, followed, waited for with *OPC? and *WAI, stopped."""

import struct
import time

import pytest

from scpi_support import read_errors, wait_until

pytest.importorskip("pyvisa")
pytest.importorskip("pyvisa_py")


def stepped(inst, start_nm=1300, stop_nm=1305, step_nm=1, dwell_ms=50, cycles=1):
    inst.write(f"OUTP ON;:WAV:SWE:MODE STEP;STAR {start_nm}NM;STOP {stop_nm}NM;STEP {step_nm}NM;"
               f"DWEL {dwell_ms}MS;CYCL {cycles}")


def sweep_request(sim):
    """(mode, start pm, stop pm, step pm, cycles, speed, dwell ms) of the last sweep start."""
    payload = sim.payloads("SWST")[-1]
    return struct.unpack(">BiiiHHH", payload[1:20])


def test_stepped_sweep_synchronised_with_opc(inst, sim):
    stepped(inst, cycles=2)
    started = time.monotonic()
    inst.write("WAV:SWE START")
    assert inst.query("WAV:SWE?") == "1"
    assert inst.query("*OPC?") == "1"
    # Two cycles of six points 50 ms apart: *OPC? answered after the unit's end report.
    assert time.monotonic() - started >= 0.5
    assert inst.query("WAV:SWE:STAT?;PROG?") == "0;100"
    assert float(inst.query("WAV?")) == pytest.approx(1305e-9)
    assert read_errors(inst) == []
    mode, start, stop, step, cycles, _, dwell = sweep_request(sim)
    assert (start, stop, step, cycles, dwell) == (1300000, 1305000, 1000, 2, 50)


@pytest.mark.parametrize("line, answer", [
    ("WAV:SWE 1;*WAI;:WAV:SWE?;:WAV?", "0;+1.305000000E-06"),
    ("WAV:SWE START;*OPC?;:WAV?", "1;+1.305000000E-06"),
    ("wav:swe:stat start;*opc?;:wav:swe?", "1;0"),
])
def test_the_rest_of_the_line_waits_for_the_sweep(inst, line, answer):
    stepped(inst)
    assert inst.query(line) == answer
    assert read_errors(inst) == []


def test_a_driver_polling_the_status_byte_sees_the_sweep_end(inst):
    stepped(inst)
    inst.write("*ESE 1;*SRE 160;:STAT:OPER:ENAB 8;:WAV:SWE START;*OPC")
    # The operation summary (bit 7) stays while the sweep's event is unread; bit 5 (with
    # bit 6, the request for service) comes with the end of the sweep.
    def status_byte_once_complete():
        value = int(inst.query("*STB?"))
        return value if value & 32 else None

    stb = wait_until(status_byte_once_complete, timeout=20.0)
    assert stb == 128 | 64 | 32
    assert inst.query("STAT:OPER?;:STAT:OPER:COND?;*ESR?") == "8;0;1"
    assert inst.query("*STB?") == "0"
    assert read_errors(inst) == []


def test_continuous_sweep(inst, sim):
    inst.write("OUTP ON;:WAV:SWE:MODE CONT;STAR 1300NM;STOP 1320NM;SPE 400;CYCL 2")
    inst.write("WAV:SWE:STAT START")
    assert inst.query("*OPC?") == "1"
    assert inst.query("WAV:SWE?") == "0"
    assert read_errors(inst) == []
    _, start, stop, _, cycles, speed, _ = sweep_request(sim)
    assert (start, stop, cycles, speed) == (1300000, 1320000, 2, 400)


def test_progress_then_stop(inst, sim):
    stepped(inst, start_nm=1300, stop_nm=1320, dwell_ms=100)
    inst.write("WAV:SWE START")
    percent = wait_until(lambda: 0 < int(inst.query("WAV:SWE:PROG?")) < 100 and
                         int(inst.query("WAV:SWE:PROG?")))
    assert percent, "no progress between 0 and 100 % reported"
    inst.write("WAV:SWE:STAT 0")
    assert inst.query("WAV:SWE?") == "0"
    assert "SWSP" in sim.requests()
    # A stopped sweep is not waited for.
    assert inst.query("*OPC?") == "1"
    assert read_errors(inst) == []


def test_reset_stops_a_running_sweep(inst, sim):
    stepped(inst, stop_nm=1320, dwell_ms=100)
    inst.write("WAV:SWE 1")
    inst.write("*RST")
    assert inst.query("WAV:SWE?;:OUTP?") == "0;0"
    codes = sim.requests()
    assert codes.index("SWSP") < codes.index("LSOF")
