"""Every command of deze-scpi through PyVISA, against the simulated unit."""

import re

import pytest

from scpi_support import read_errors
import typed_wavelengths

pytest.importorskip("pyvisa")
pytest.importorskip("pyvisa_py")

NR3 = re.compile(r"^[+-]\d\.\d{9}E[+-]\d{2}$")


def metres(text):
    assert NR3.match(text), f"not NR3: {text!r}"
    return float(text)


def test_identity_self_test_and_version(inst, sim):
    assert inst.query("*IDN?") == "Vizuzu,DEZE-77,SIM-000001,V2.05"
    assert inst.query("*TST?") == "0"
    assert inst.query("SYST:VERS?") == "1999.0"
    assert inst.query("SYST:ERR?") == '0,"No error"'
    assert inst.query("SYSTem:ERRor:NEXT?") == '0,"No error"'
    assert inst.query("SYST:ERR:COUN?") == "0"
    assert float(inst.query("SYST:TEMP?")) == pytest.approx(35.2)
    # The identity is read from the unit once for the connection to it (the temperature
    # is read afresh).
    asked = sim.requests().count("SNFV")
    assert inst.query("*IDN?") == "Vizuzu,DEZE-77,SIM-000001,V2.05"
    assert sim.requests().count("SNFV") == asked


def test_status_registers(inst):
    inst.write("*ESE 60")
    inst.write("*SRE 32")
    assert inst.query("*ESE?") == "60"
    assert inst.query("*SRE?") == "32"
    assert inst.query("*OPC?") == "1"
    inst.write("*OPC")
    assert int(inst.query("*ESR?")) & 1, "operation complete not set after *OPC"
    assert int(inst.query("*ESR?")) == 0, "*ESR? did not clear the register"
    inst.write("NO:SUCH:HEADER")
    # A command error is in *ESR? (bit 5) and, enabled by *ESE, sets ESB in the status byte.
    assert int(inst.query("*STB?")) & 32
    assert int(inst.query("*ESR?")) & 32
    inst.write("NO:SUCH:HEADER")
    inst.write("*CLS")
    assert int(inst.query("*ESR?")) == 0
    assert inst.query("SYST:ERR:COUN?") == "0"
    inst.write("*WAI")
    assert inst.query("*OPC?") == "1"


@pytest.mark.parametrize("query", [
    "WAV?", "wav?", "WAVelength?", "WAV:CW?", "SOUR:WAV?", "source:wavelength:cw?",
    ":SOURce:WAVelength:CW?", "SOURCE:WAV:CW?",
])
def test_header_forms_read_the_wavelength(inst, sim, query):
    assert metres(inst.query(query)) == pytest.approx(1310e-9)
    # One read request to the unit, none made up.
    assert sim.requests().count("GTWL") == 1


@pytest.mark.parametrize("command, nm", [
    ("WAV 1300.5NM", 1300.5),
    ("WAV 1.2995UM", 1299.5),
    ("WAV 1301250PM", 1301.25),
    ("WAV 1.3015E-6", 1301.5),
    ("WAV 0.0000013025", 1302.5),
    ("WAV 1.303e-6m", 1303.0),
    ("wav:cw 1304 nm", 1304.0),
    ("SOUR:WAV:CW 1305.125NM", 1305.125),
    ("WAV MIN", 1260.0),
    ("WAV MAX", 1360.0),
])
def test_set_wavelength_with_units(inst, sim, command, nm):
    inst.write(command)
    assert metres(inst.query("WAV?")) == pytest.approx(nm * 1e-9, abs=1e-13)
    assert read_errors(inst) == []
    assert sim.requests().count("GOWL") == 1


@pytest.mark.parametrize("typed, pm", typed_wavelengths.cases("wl"))
def test_a_typed_wavelength_goes_out_as_dezectl_and_python_send_it(inst, sim, typed, pm):
    inst.write(f"WAV {typed}NM")
    assert read_errors(inst) == []
    assert sim.payloads("GOWL") == [pm.to_bytes(4, "big", signed=True)]


@pytest.mark.parametrize("typed, pm", typed_wavelengths.cases("step"))
def test_a_typed_sweep_step_goes_out_as_it_reads_back(inst, sim, typed, pm):
    inst.write(f"OUTP ON;:WAV:SWE:MODE STEP;STAR 1300NM;STOP 1305NM;STEP {typed}NM;DWEL 10MS")
    inst.write("WAV:SWE START")
    assert inst.query("WAV:SWE?") == "1"
    inst.write("WAV:SWE STOP")
    assert read_errors(inst) == []
    payload = sim.payloads("SWST")[0]
    assert int.from_bytes(payload[10:14], "big", signed=True) == pm
    assert round(metres(inst.query("WAV:SWE:STEP?")) * 1e12) == pm


def test_wavelength_range(inst):
    assert metres(inst.query("WAV? MIN")) == pytest.approx(1260e-9)
    assert metres(inst.query("WAV? MAX")) == pytest.approx(1360e-9)


def test_step_up_and_down(inst, sim):
    inst.write("WAV:STEP 250PM")
    assert metres(inst.query("WAV:STEP?")) == pytest.approx(250e-12)
    inst.write("WAV UP")
    assert metres(inst.query("WAV?")) == pytest.approx(1310.25e-9, abs=1e-13)
    inst.write("WAV DOWN;:WAV DOWN")
    assert metres(inst.query("WAV?")) == pytest.approx(1309.75e-9, abs=1e-13)
    assert read_errors(inst) == []
    assert [c for c in sim.requests() if c in ("UPWL", "DNWL")] == ["UPWL", "DNWL", "DNWL"]
    inst.write("WAV:STEP MIN")
    assert metres(inst.query("WAV:STEP?")) == pytest.approx(1e-12)
    inst.write("WAV:STEP MAX")
    assert metres(inst.query("WAV:STEP?")) == pytest.approx(65535e-12)


def test_output_and_power(inst, sim):
    assert inst.query("OUTP?") == "0"
    inst.write("OUTP ON")
    assert inst.query("OUTP?") == "1"
    assert inst.query("OUTPut:STATe?") == "1"
    assert inst.query("UNIT:POW?") == "DBM"
    dbm = float(inst.query("MEAS:POW?"))
    assert -20 < dbm < 20
    inst.write("UNIT:POW W")
    assert inst.query("UNIT:POW?") == "W"
    watts = float(inst.query("MEAS:POW?"))
    # The simulated power is noisy: the same order of magnitude, in watts.
    assert 10 ** (dbm / 10) / 1000 / 2 < watts < 10 ** (dbm / 10) / 1000 * 2
    inst.write("OUTP 0")
    assert inst.query("OUTP?") == "0"
    assert read_errors(inst) == []
    assert [c for c in sim.requests() if c in ("LSON", "LSOF")] == ["LSON", "LSOF"]


SWEEP_SETUP = [
    # (set, query, answer as a number)
    ("WAV:SWE:STAR 1270NM", "WAV:SWE:STAR?", 1270e-9),
    ("WAV:SWE:STOP 1.33UM", "WAV:SWE:STOP?", 1330e-9),
    ("WAV:SWE:STEP 2500PM", "WAV:SWE:STEP?", 2.5e-9),
    ("WAV:SWE:DWEL 50MS", "WAV:SWE:DWEL?", 0.05),
    ("WAV:SWE:DWEL 1.5", "WAV:SWE:DWEL?", 1.5),
    ("WAV:SWE:SPE 160", "WAV:SWE:SPE?", 160),
    ("WAV:SWE:CYCL 3", "WAV:SWE:CYCL?", 3),
    ("SOURce:WAVelength:SWEep:CYCLes 2", "wav:swe:cycl?", 2),
    # The keywords, after a value that differs from what they give.
    ("WAV:SWE:STAR 1300NM;STAR DEF", "WAV:SWE:STAR?", 1260e-9),
    ("WAV:SWE:STOP MAX", "WAV:SWE:STOP?", 1360e-9),
    ("WAV:SWE:STAR 1300NM;STAR MIN", "WAV:SWE:STAR?", 1260e-9),
    ("WAV:SWE:DWEL 1;DWEL DEF", "WAV:SWE:DWEL?", 0.2),
    ("WAV:SWE:SPE MIN", "WAV:SWE:SPE?", 50),
    ("WAV:SWE:SPE 50;SPE DEF", "WAV:SWE:SPE?", 400),
]


@pytest.mark.parametrize("command, query, value", SWEEP_SETUP)
def test_sweep_setup(inst, sim, command, query, value):
    inst.write(command)
    assert float(inst.query(query)) == pytest.approx(value)
    assert read_errors(inst) == []
    assert "SWST" not in sim.requests(), "the set-up went to the unit before a sweep started"


@pytest.mark.parametrize("mode, answer", [
    ("CONT", "CONT"), ("continuous", "CONT"), ("STEP", "STEP"), ("STEPped", "STEP"),
    ("MAN", "MAN"), ("manual", "MAN"),
])
def test_sweep_mode(inst, mode, answer):
    inst.write(f"WAV:SWE:MODE {mode}")
    assert inst.query("WAV:SWE:MODE?") == answer


def test_compound_lines_answer_in_order(inst):
    # After WAV:SWE:STAR the header path is WAV:SWE:, so STOP and STAR? are its siblings;
    # a leading ':' goes back to the root.
    answer = inst.query("WAV:SWE:STAR 1300NM;STOP 1310NM;STAR?;STOP?;:OUTP?;*IDN?")
    start, stop, output, idn = answer.split(";", 3)
    assert metres(start) == pytest.approx(1300e-9)
    assert metres(stop) == pytest.approx(1310e-9)
    assert output == "0"
    assert idn == "Vizuzu,DEZE-77,SIM-000001,V2.05"
    # Common commands do not change the path.
    assert inst.query("WAV:SWE:CYCL 4;*OPC;CYCL?") == "4"
    assert read_errors(inst) == []


def test_reset_restores_the_defaults(inst, sim):
    inst.write("OUTP ON;:WAV:SWE:MODE CONT;STAR 1270NM;STOP 1280NM;STEP 1NM;CYCL 5;DWEL 1;SPE 50")
    inst.write("*RST")
    answer = inst.query("OUTP?;:WAV:SWE:MODE?;STAR?;STOP?;STEP?;CYCL?;DWEL?;SPE?").split(";")
    assert answer[:2] == ["0", "MAN"]
    assert [float(v) for v in answer[2:]] == pytest.approx(
        [1260e-9, 1340e-9, 5e-9, 1, 0.2, 400])
    assert read_errors(inst) == []
    assert sim.requests()[-1] == "LSOF"


def test_power_reference_scan(inst, sim):
    inst.write("SOUR:POW:REF:SCAN")
    assert inst.query("*OPC?") == "1"
    assert read_errors(inst) == []
    assert "SREF" in sim.requests()
