"""A DEZE-77 served by deze-scpi, as a PyMeasure instrument.

    from deze.pymeasure import Deze77

    laser = Deze77("TCPIP0::127.0.0.1::5025::SOCKET")
    laser.output_enabled = True
    laser.wavelength = 1310.25          # nm
    print(laser.wavelength, laser.power)

Wavelengths are in nm here (SCPI carries metres), dwell times in ms, speeds in nm/s. A
command the server refuses, or a query it cannot answer, raises DezeScpiError with the
entries of the connection's error queue. (The server answers a query that failed with
NOT_A_NUMBER in its place, so that nothing waits for a time-out; it is never a value.)
"""

import re

from pymeasure.instruments import Instrument
from pymeasure.instruments.validators import strict_discrete_set, strict_range

# The unit's continuous-sweep speeds, nm/s; any other speed is refused, never rounded.
SWEEP_SPEEDS = (400, 300, 200, 160, 150, 120, 100, 80, 60, 50)
SWEEP_MODES = {"continuous": "CONT", "stepped": "STEP", "manual": "MAN"}

# What the server answers in place of a query that failed: SCPI's not-a-number.
NOT_A_NUMBER = "9.91E37"

# "<answer>;<error queue entry>" or, when the line was refused, the entry alone.
_ANSWER = re.compile(r'^(?:(?P<value>[^";]*);)?(?P<number>[+-]?\d+),"(?P<text>.*)"$', re.S)
_ENTRY = re.compile(r'^(?P<number>[+-]?\d+),"(?P<text>.*)"$', re.S)
# More entries than the server's queue holds: a server that never says "No error" is broken.
_QUEUE_READS = 40


class DezeScpiError(Exception):
    """The server's error queue was not empty: errors is a list of (number, text)."""

    def __init__(self, errors):
        self.errors = list(errors)
        super().__init__("; ".join(f'{n},"{t}"' for n, t in self.errors))


def _nm(metres):
    # The unit tunes in whole picometres.
    return round(float(metres) * 1e9, 3)


def _ms(seconds):
    return round(float(seconds) * 1e3, 3)


def _flag(value):
    return bool(int(value))


class Deze77(Instrument):
    """A DEZE-77 tunable laser source behind a deze-scpi server.

    adapter is a VISA resource name such as "TCPIP0::host::5025::SOCKET" (opened with
    pyvisa-py, LF terminations and a 10 s timeout unless other keyword arguments say
    otherwise) or a PyMeasure adapter.
    """

    def __init__(self, adapter, name="DEZE-77 tunable laser source", **kwargs):
        if isinstance(adapter, str):
            kwargs.setdefault("visa_library", "@py")
            kwargs.setdefault("read_termination", "\n")
            kwargs.setdefault("write_termination", "\n")
            kwargs.setdefault("timeout", 10000)
        super().__init__(adapter, name, includeSCPI=True, **kwargs)

    def values(self, command, separator=",", cast=float, **kwargs):
        """The answer to one query, with the error queue's head asked on the same line.

        A query the server cannot answer answers NOT_A_NUMBER and queues why; the queue's
        head read with it turns that into DezeScpiError.
        """
        reply = self.ask(f"{command};:SYST:ERR?").strip()
        match = _ANSWER.match(reply)
        if not match:
            raise DezeScpiError([(0, f"unexpected answer to {command}: {reply!r}")])
        if int(match.group("number")) != 0:
            raise DezeScpiError([(int(match.group("number")), match.group("text"))] +
                                self._read_errors())
        if match.group("value") is None:
            raise DezeScpiError([(0, f"no answer to {command}")])
        if NOT_A_NUMBER in match.group("value").split(separator):
            raise DezeScpiError([(0, f"{command} failed but queued no error")])
        results = []
        for text in match.group("value").split(separator):
            try:
                results.append(cast(text))
            except ValueError:
                results.append(text)
        return results

    def _read_errors(self):
        errors = []
        for _ in range(_QUEUE_READS):
            match = _ENTRY.match(self.ask("SYST:ERR?").strip())
            if not match:
                break
            if int(match.group("number")) == 0:
                return errors
            errors.append((int(match.group("number")), match.group("text")))
        raise DezeScpiError(errors + [(0, "the error queue did not empty")])

    def check_errors(self):
        """Raises DezeScpiError when the server queued errors for this connection."""
        errors = self._read_errors()
        if errors:
            raise DezeScpiError(errors)
        return errors

    def _command(self, command):
        self.write(command)
        self.check_errors()

    wavelength = Instrument.control(
        "WAV?", "WAV %.3fNM",
        """Wavelength in nm (to 1 pm), read from the unit; setting it tunes the unit.""",
        get_process=_nm, check_set_errors=True)
    wavelength_min = Instrument.measurement(
        "WAV? MIN", """Shortest wavelength of the unit, nm.""", get_process=_nm)
    wavelength_max = Instrument.measurement(
        "WAV? MAX", """Longest wavelength of the unit, nm.""", get_process=_nm)
    wavelength_step = Instrument.control(
        "WAV:STEP?", "WAV:STEP %dPM",
        """Step of step_up() and step_down(), nm (0.001 to 65.535).""",
        validator=strict_range, values=(0.001, 65.535), set_process=lambda nm: round(nm * 1000),
        get_process=_nm, check_set_errors=True)
    output_enabled = Instrument.control(
        "OUTP?", "OUTP %d", """Laser on (True) or off (False), as the unit last said.""",
        validator=strict_discrete_set, values=(True, False), set_process=int,
        get_process=_flag, check_set_errors=True)
    power_unit = Instrument.control(
        "UNIT:POW?", "UNIT:POW %s", """Unit of power: 'DBM' (the default) or 'W'.""",
        validator=strict_discrete_set, values=("DBM", "W"), get_process=str,
        check_set_errors=True)
    power = Instrument.measurement(
        "MEAS:POW?", """Optical power in power_unit, read from the unit (laser on).""")
    temperature = Instrument.measurement("SYST:TEMP?", """Board temperature, °C.""")

    sweep_mode = Instrument.control(
        "WAV:SWE:MODE?", "WAV:SWE:MODE %s",
        """Sweep mode: 'continuous', 'stepped' or 'manual'.""",
        validator=strict_discrete_set, values=SWEEP_MODES, map_values=True,
        check_set_errors=True)
    sweep_start = Instrument.control(
        "WAV:SWE:STAR?", "WAV:SWE:STAR %.3fNM", """First wavelength of a sweep, nm.""",
        get_process=_nm, check_set_errors=True)
    sweep_stop = Instrument.control(
        "WAV:SWE:STOP?", "WAV:SWE:STOP %.3fNM", """Last wavelength of a sweep, nm.""",
        get_process=_nm, check_set_errors=True)
    sweep_step = Instrument.control(
        "WAV:SWE:STEP?", "WAV:SWE:STEP %.3fNM", """Step of a stepped sweep, nm.""",
        get_process=_nm, check_set_errors=True)
    sweep_dwell = Instrument.control(
        "WAV:SWE:DWEL?", "WAV:SWE:DWEL %dMS", """Time at each point of a stepped sweep, ms.""",
        set_process=round, get_process=_ms, check_set_errors=True)
    sweep_speed = Instrument.control(
        "WAV:SWE:SPE?", "WAV:SWE:SPE %d",
        """Speed of a continuous sweep, nm/s: one of SWEEP_SPEEDS.""",
        validator=strict_discrete_set, values=SWEEP_SPEEDS, get_process=int,
        check_set_errors=True)
    sweep_cycles = Instrument.control(
        "WAV:SWE:CYCL?", "WAV:SWE:CYCL %d", """Cycles of a sweep.""",
        get_process=int, check_set_errors=True)
    sweep_running = Instrument.measurement(
        "WAV:SWE?", """True while a sweep runs (started here or by another client).""",
        get_process=_flag)
    sweep_progress = Instrument.measurement(
        "WAV:SWE:PROG?", """Percent done of the sweep, as the unit reported it.""",
        get_process=int)

    def step_up(self):
        """Tunes up by wavelength_step."""
        self._command("WAV UP")

    def step_down(self):
        """Tunes down by wavelength_step."""
        self._command("WAV DOWN")

    def start_sweep(self):
        """Starts a sweep with the set-up above (sweep_mode not 'manual')."""
        self._command("WAV:SWE START")

    def stop_sweep(self):
        self._command("WAV:SWE STOP")

    def wait_for_sweep(self, timeout_s=600.0):
        """Waits until no sweep runs (*OPC?), for at most timeout_s seconds.

        A sweep that was not followed to its end (its reports stopped, the unit failed)
        raises DezeScpiError with the server's reason.
        """
        adapter = getattr(self.adapter, "connection", None)
        saved = adapter.timeout if adapter is not None else None
        if adapter is not None:
            adapter.timeout = timeout_s * 1000
        try:
            answer = self.ask("*OPC?").strip()
        finally:
            if adapter is not None:
                adapter.timeout = saved
        if answer == "1":
            return
        if answer == NOT_A_NUMBER:
            raise DezeScpiError(self._read_errors() or [(0, "the sweep did not complete")])
        raise DezeScpiError([(0, f"*OPC? answered {answer!r}")])

    def power_reference_scan(self):
        """Runs the unit's power-reference scan."""
        self._command("SOUR:POW:REF:SCAN")

    def reset(self):
        """Stops a sweep, switches the laser off and puts the sweep set-up back to defaults."""
        self._command("*RST")

    def shutdown(self):
        """Stops a running sweep and switches the laser off."""
        try:
            if self.sweep_running:
                self.stop_sweep()
            self.output_enabled = False
        finally:
            super().shutdown()
