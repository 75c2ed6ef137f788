"""The error queue and the event status register of one connection, through PyVISA."""

import pytest

from scpi_support import error_numbers, read_errors

pytest.importorskip("pyvisa")
pytest.importorskip("pyvisa_py")

COMMAND_ERROR, EXECUTION_ERROR, DEVICE_ERROR = 32, 16, 8

ERRORS = [
    # (simulator fault, command line, error number, start of its text, *ESR? bit)
    (None, "WAV#?", -101, "Invalid character", COMMAND_ERROR),
    (None, "OUTP\x01 ON", -101, "Invalid character", COMMAND_ERROR),
    (None, "WAV 1300NM NM", -102, "Syntax error", COMMAND_ERROR),
    (None, "WAV 13e", -102, "Syntax error", COMMAND_ERROR),
    (None, "WAV:SWE:CYCL \"2\"x", -102, "Syntax error", COMMAND_ERROR),
    (None, "WAV ON", -104, "Data type error", COMMAND_ERROR),
    (None, "OUTP MAYBE", -104, "Data type error", COMMAND_ERROR),
    (None, "WAV #15ABCDE", -104, "Data type error", COMMAND_ERROR),
    (None, "WAV #Q9", -121, "Invalid character in number", COMMAND_ERROR),
    (None, "*IDN? 5", -108, "Parameter not allowed", COMMAND_ERROR),
    (None, "OUTP ON,OFF", -108, "Parameter not allowed", COMMAND_ERROR),
    (None, "WAV", -109, "Missing parameter", COMMAND_ERROR),
    (None, "WAV:SWE:MODE", -109, "Missing parameter", COMMAND_ERROR),
    (None, "NO:SUCH:HEADER", -113, "Undefined header", COMMAND_ERROR),
    (None, "WAV:SWE:FOO?", -113, "Undefined header", COMMAND_ERROR),
    (None, "FIRMware:UPDate", -113, "Undefined header", COMMAND_ERROR),
    (None, "WAV 1300KG", -131, "Invalid suffix", COMMAND_ERROR),
    (None, "WAV:SWE:DWEL 5NM", -131, "Invalid suffix", COMMAND_ERROR),
    (None, "WAV:STEP 3MS", -131, "Invalid suffix", COMMAND_ERROR),
    (None, "WAV:SWE START", -221, "Settings conflict", EXECUTION_ERROR),
    (None, "WAV 2000NM", -222, "Data out of range", EXECUTION_ERROR),
    (None, "WAV 1259.999NM", -222, "Data out of range", EXECUTION_ERROR),
    (None, "WAV:STEP 0PM", -222, "Data out of range", EXECUTION_ERROR),
    (None, "WAV:STEP 65536PM", -222, "Data out of range", EXECUTION_ERROR),
    (None, "WAV:SWE:SPE 250", -222, "Data out of range", EXECUTION_ERROR),
    (None, "WAV:SWE:SPE 399.5", -222, "Data out of range", EXECUTION_ERROR),
    (None, "OUTP 1E99999", -222, "Data out of range", EXECUTION_ERROR),
    (None, "WAV INF", -222, "Data out of range", EXECUTION_ERROR),
    (None, "WAV #H51E", -222, "Data out of range", EXECUTION_ERROR),  # 1310 m
    (None, "WAV:SWE:CYCL 0", -222, "Data out of range; cycles must be 1", EXECUTION_ERROR),
    (None, "WAV:SWE:DWEL 0", -222, "Data out of range; dwell must be 1", EXECUTION_ERROR),
    (None, "WAV:SWE:STOP 1260NM", -222, "Data out of range; sweep start and stop must differ",
     EXECUTION_ERROR),
    (None, "WAV:SWE:STEP 100NM", -222, "Data out of range; step must be", EXECUTION_ERROR),
    (None, "OUTP2?", -114, "Header suffix out of range", COMMAND_ERROR),
    ("timeout:GTWL", "WAV?", -240, "Hardware error", EXECUTION_ERROR),
    (None, "MEAS:POW?", 3, "DEZE Power is NOT available !", DEVICE_ERROR),
    ("status:GOWL:2", "WAV 1300NM", 2, "DEZE WL is OUT-OF-RANGE. Please set correct WL !!",
     DEVICE_ERROR),
    ("status:GTWL:3", "WAV?", 3, "Requested data is NOT available !", DEVICE_ERROR),
]


@pytest.mark.parametrize("fault, command, number, text, esr_bit", ERRORS,
                         ids=[repr(e[1]) + (f" {e[0]}" if e[0] else "") for e in ERRORS])
def test_error_list(inst, sim, fault, command, number, text, esr_bit):
    if fault:
        sim.fault(fault)
    before = sim.requests()
    if command.endswith("?") and not -200 < number <= -100:
        # A query that fails to run still answers, with SCPI's not-a-number.
        assert inst.query(command) == "9.91E37"
    else:
        inst.write(command)
    errors = read_errors(inst)
    assert [n for n, _ in errors] == [number]
    assert errors[0][1].startswith(text)
    esr = int(inst.query("*ESR?"))
    assert esr & esr_bit
    assert esr & ~esr_bit & (COMMAND_ERROR | EXECUTION_ERROR | DEVICE_ERROR) == 0
    if number < 0 and number != -240:
        # Refused by the server: nothing but a look at the unit's identity went to it.
        assert [c for c in sim.requests()[len(before):] if c not in ("SNFV", "STAT")] == []
    # The connection goes on.
    assert inst.query("*OPC?") == "1"


def test_a_failed_query_answers_in_its_place_and_a_command_error_drops_the_rest(inst, sim):
    # The laser is off: the power cannot be read. Its answer is SCPI's not-a-number, at
    # once (no read time-out), and the wavelength keeps its place after it.
    assert inst.query_ascii_values("MEAS:POW?;:WAV?", separator=";") == [
        9.91e37, pytest.approx(1310e-9)]
    assert error_numbers(inst) == [3]
    assert inst.query("MEAS:POW?;*OPC?") == "9.91E37;1"
    # The commands after a malformed one are not run.
    inst.write("OUTP ON;FOO;:OUTP OFF")
    assert inst.query("OUTP?") == "1"
    assert error_numbers(inst) == [3, -113]


def test_the_queue_keeps_32_entries_and_reports_the_overflow(inst):
    for i in range(40):
        inst.write(f"NO:SUCH:HEADER{i}")
    assert inst.query("SYST:ERR:COUN?") == "32"
    numbers = error_numbers(inst)
    assert numbers == [-113] * 31 + [-350]
    assert inst.query("SYST:ERR:COUN?") == "0"


def test_a_line_over_64_kib_is_dropped_and_the_connection_stays(inst, sim):
    # The query at the end belongs to the dropped line and is not run.
    inst.write("WAV:SWE:CYCL " + "9" * (70 * 1024) + ";*IDN?")
    assert error_numbers(inst) == [-223]
    inst.write("x" * (1024 * 1024))
    assert error_numbers(inst) == [-223]
    assert inst.query("*IDN?") == "Vizuzu,DEZE-77,SIM-000001,V2.05"
    # A line just under the limit is taken.
    assert inst.query("*OPC?" + " " * (60 * 1024) + ";*OPC?") == "1;1"


def test_cr_lf_lines(server):
    with server.connect() as sock:
        sock.sendall(b"*OPC?\r\nWAV:SWE:CYCL 7\r\nWAV:SWE:CYCL?\r\n")
        received = b""
        while received.count(b"\n") < 2:
            chunk = sock.recv(4096)
            assert chunk, "connection closed"
            received += chunk
    assert received == b"1\n7\n"


LATE_ANSWERS = [
    # (fault on the first tune, fault on the second, the errors queued, WAV? after)
    ("late:GOWL:3000", "status:GOWL:3", [[-240, 3]], 1320.0),
    ("late:GOWL:3000", None, [[-240]], 1340.0),
    # The one answer that comes may be either tune's: the second fails, or is answered.
    ("timeout:GOWL", None, [[-240], [-240, -240]], 1340.0),
]


@pytest.mark.parametrize("first, second, errors, wavelength", LATE_ANSWERS,
                         ids=[f"{a} then {b or 'a good answer'}" for a, b, _, _ in LATE_ANSWERS])
def test_a_late_answer_is_never_the_next_tunes(inst, sim, first, second, errors, wavelength):
    sim.fault(first)
    assert inst.query("WAV 1320NM;*OPC?") == "1"  # ends when the tune timed out
    if second:
        sim.fault(second)
    assert inst.query("WAV 1340NM;*OPC?") == "1"
    assert error_numbers(inst) in errors
    assert float(inst.query("WAV?")) == pytest.approx(wavelength * 1e-9)
