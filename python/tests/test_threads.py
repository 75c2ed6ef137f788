"""Units used from several Python threads, and a thread still busy when Python exits."""

import subprocess
import sys
import textwrap
import threading

import pytest

import deze
from conftest import make_firmware


def test_two_units_on_two_threads_each_get_their_own_answers(start_sim):
    sims = [start_sim("COM4"), start_sim("COM5")]
    targets = {"COM4": [1261.0 + i * 0.5 for i in range(15)],
               "COM5": [1359.0 - i * 0.25 for i in range(15)]}
    results, errors = {}, []

    def work(com):
        try:
            with deze.Unit(com) as u:
                results[com] = [(u.set_wavelength(nm), u.wavelength()) for nm in targets[com]]
        except Exception as e:  # reported below, with the thread's port
            errors.append((com, e))

    threads = [threading.Thread(target=work, args=(s.com,)) for s in sims]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    for com, wanted in targets.items():
        assert results[com] == [(nm, nm) for nm in wanted]
    for s in sims:
        assert s.requests() == ["GOWL", "GTWL"] * 15


def test_the_gil_is_released_while_a_unit_is_awaited(start_sim):
    slow, quick = start_sim("COM4"), start_sim("COM5")
    slow.fault("late:GTWL:2000")
    answered = threading.Event()
    results = {}

    with deze.Unit("COM4") as slow_unit, deze.Unit("COM5") as quick_unit:
        def wait_for_the_slow_one():
            results["slow"] = slow_unit.wavelength()
            answered.set()

        waiter = threading.Thread(target=wait_for_the_slow_one)
        waiter.start()
        # The slow request has reached its unit before the other unit is used.
        assert slow.wait_for_request("GTWL")
        quick_answers = [quick_unit.wavelength() for _ in range(5)]
        slow_still_waiting = not answered.is_set()
        waiter.join()
    assert quick_answers == [1310.0] * 5
    assert results["slow"] == 1310.0
    assert slow_still_waiting, "the other unit waited for the slow answer: the GIL was held"


# A daemon thread still inside a deze call when the interpreter exits: the thread either
# loops on quick requests (one comes back while the interpreter shuts down), follows a
# sweep (its wait wakes every few tens of milliseconds) or downloads firmware (the wait
# takes the GIL back for Python's signal handlers and for on_progress). argv[1]: an image.
DAEMON_AT_EXIT = {
    "requests": """
        import threading, deze
        unit = deze.Unit("COM4")
        busy = threading.Event()
        def work():
            while True:
                unit.wavelength()
                busy.set()
        threading.Thread(target=work, daemon=True).start()
        busy.wait()
    """,
    "sweep": """
        import threading, deze
        unit = deze.Unit("COM4")
        unit.laser_on()
        busy = threading.Event()
        def work():
            sweep = unit.sweep_stepped(1260.0, 1360.0, 1.0, 500)
            busy.set()
            sweep.wait()
        threading.Thread(target=work, daemon=True).start()
        busy.wait()
    """,
    "flash": """
        import sys, threading, deze
        unit = deze.Unit("COM4")
        busy = threading.Event()
        def work():
            unit.flash(sys.argv[1], on_progress=lambda p: busy.set())
        threading.Thread(target=work, daemon=True).start()
        busy.wait()
    """,
}


@pytest.mark.parametrize("busy_with", DAEMON_AT_EXIT)
def test_interpreter_exit_with_a_daemon_thread_inside_a_call_exits_cleanly(sim, busy_with,
                                                                           tmp_path):
    script = textwrap.dedent(DAEMON_AT_EXIT[busy_with])
    image = tmp_path / "fw.bin"
    image.write_bytes(make_firmware(150))
    # Each run is one chance for the thread to come back during the shutdown.
    for run in range(8):
        child = subprocess.run([sys.executable, "-c", script, str(image)], capture_output=True,
                               text=True, timeout=30)
        assert (child.returncode, child.stderr) == (0, ""), f"run {run}"
