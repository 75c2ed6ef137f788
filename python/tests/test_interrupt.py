"""Ctrl-C while following a sweep, waiting for an answer or downloading firmware: a Python
child sent SIGINT."""

import signal
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import make_firmware

FOLLOW_SWEEP = """
    import sys, deze
    unit = deze.Unit("COM4")
    unit.laser_on()
    try:
        # Ctrl-C lands in the wait for a report or, between reports, in the loop's body:
        # the block's end handles the second case.
        with unit.sweep_stepped(1260.0, 1360.0, 1.0, 200) as sweep:
            for progress in sweep:
                print("report", progress.done, flush=True)
    except KeyboardInterrupt:
        print("interrupted", sweep.stopped, unit.closed, flush=True)
        sys.exit(130)
    finally:
        unit.laser_off()
        print("laser off", unit.output_enabled, flush=True)
"""

# Ctrl-C that arrives while wait() waits on the unit, without a with block: the child
# has a timer send it SIGINT once the wait is surely under way.
WAIT_SWEEP = """
    import os, signal, sys, threading, deze
    unit = deze.Unit("COM4")
    unit.laser_on()
    sweep = unit.sweep_stepped(1260.0, 1360.0, 1.0, 200)
    threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
    try:
        sweep.wait()
    except KeyboardInterrupt:
        print("interrupted", sweep.stopped, unit.closed, flush=True)
        sys.exit(130)
    finally:
        unit.laser_off()
"""

FLASH = """
    import sys, deze
    unit = deze.Unit("COM4")
    try:
        unit.flash(sys.argv[1], on_progress=lambda p: print("page", p.done, flush=True))
    except KeyboardInterrupt:
        print("interrupted", unit.closed, flush=True)
        sys.exit(130)
"""


def run_until_first_line_then_interrupt(script, *args):
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(script), *args],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        first = child.stdout.readline()  # the child is under way: a report or a page came
        assert first.split()[:1] in (["report"], ["page"]), child.stderr.read()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=20)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    return child.returncode, out.splitlines(), err


def test_ctrl_c_during_a_followed_sweep_stops_it_and_keeps_the_port_for_the_clean_up(sim):
    code, lines, err = run_until_first_line_then_interrupt(FOLLOW_SWEEP)
    assert code == 130, err
    assert lines[-2:] == ["interrupted True False", "laser off False"]
    requests = sim.requests()
    assert requests[:2] == ["LSON", "SWST"] and requests[-3:] == ["SWSP", "LSOF", "STAT"]


def test_ctrl_c_while_wait_waits_stops_the_sweep_and_keeps_the_port(sim):
    child = subprocess.run([sys.executable, "-c", textwrap.dedent(WAIT_SWEEP)],
                           capture_output=True, text=True, timeout=30)
    assert child.returncode == 130, child.stderr
    assert child.stdout.splitlines() == ["interrupted True False"]
    assert sim.requests() == ["LSON", "SWST", "SWSP", "LSOF"]


def test_ctrl_c_during_a_download_ends_it_without_install(sim, tmp_path):
    image = tmp_path / "fw.bin"
    image.write_bytes(make_firmware(40))
    code, lines, err = run_until_first_line_then_interrupt(FLASH, str(image))
    assert code == 130, err
    assert lines[-1] == "interrupted True"
    requests = sim.requests()
    assert requests[0] == "LSOF" and "INFW" not in requests
    assert 1 <= requests.count("DLFW") < 40


# A unit that never answers GTWL: Ctrl-C must end the wait, not the 2.3 s time-out. The
# port stays open and answers the next request.
SILENT_REQUEST = """
    import signal, sys, deze
    signal.signal(signal.SIGINT, signal.default_int_handler)
    unit = deze.Unit("COM4")
    print("ready", flush=True)
    try:
        unit.wavelength()
    except KeyboardInterrupt:
        print("interrupted", flush=True)
        print("then", unit.closed, unit.wavelength(), flush=True)
"""


def test_ctrl_c_ends_a_request_at_once_and_keeps_the_port(sim):
    sim.fault("timeout:GTWL")
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(SILENT_REQUEST)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n", child.stderr.read()
        assert sim.wait_for_request("GTWL")  # the request is out and awaited
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        line = child.stdout.readline()
        took = time.monotonic() - sent
        out, err = child.communicate(timeout=20)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert line == "interrupted\n", err
    assert took < 0.1 + 0.15, f"{took:.3f} s from SIGINT to KeyboardInterrupt"
    assert out == "then False 1310.0\n" and child.returncode == 0, err
    assert sim.requests() == ["GTWL", "GTWL"]
