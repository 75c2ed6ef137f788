"""Several connections at once, bad clients, and a unit that goes and comes back."""

import shutil
import socket
import time

import pytest

from scpi_support import error_numbers, read_errors, wait_until

pytest.importorskip("pyvisa")
pytest.importorskip("pyvisa_py")

IDN = "Vizuzu,DEZE-77,SIM-000001,V2.05"
MAX_CONNECTIONS = 16


def ask(sock, line: bytes, timeout=5.0) -> bytes:
    """Sends one line on a plain socket and returns the answer line (without LF)."""
    sock.sendall(line + b"\n")
    received = b""
    deadline = time.monotonic() + timeout
    while not received.endswith(b"\n"):
        sock.settimeout(max(deadline - time.monotonic(), 0.01))
        chunk = sock.recv(4096)
        assert chunk, "connection closed"
        received += chunk
    return received[:-1]


def read_to_end(sock, timeout=5.0) -> bytes:
    received = b""
    sock.settimeout(timeout)
    while True:
        chunk = sock.recv(4096)
        if not chunk:
            return received
        received += chunk


def test_two_clients_share_the_unit_not_their_errors(server, open_session, sim):
    a, b = open_session(server), open_session(server)
    a.write("OUTP ON;:WAV:SWE:MODE STEP;STAR 1300NM;STOP 1310NM;STEP 1NM;DWEL 100MS")
    a.write("WAV:SWE START")
    # A's answer tells that its commands ran; the order between two connections is not set.
    assert a.query("WAV:SWE?") == "1"
    # The sweep A started runs for B too.
    assert b.query("WAV:SWE?") == "1"
    assert b.query("OUTP?") == "1"
    b.write("NO:SUCH:HEADER")
    a.write("WAV 1NM")
    assert error_numbers(b) == [-113]
    assert error_numbers(a) == [-222]
    errors = 32 | 16 | 8 | 4
    assert int(b.query("*ESR?")) & errors == 32
    assert int(a.query("*ESR?")) & errors == 16
    # B waits for the sweep A started.
    assert b.query("*OPC?") == "1"
    assert a.query("WAV:SWE?") == "0"


def test_connections_over_the_limit_are_refused(server, open_session):
    socks = []
    try:
        for _ in range(MAX_CONNECTIONS):
            socks.append(server.connect())
            assert ask(socks[-1], b"*IDN?").decode() == IDN
        # Closed without a word: nothing that a first query would take for its answer.
        with server.connect() as extra:
            try:
                refusal = read_to_end(extra)
            except ConnectionResetError:
                refusal = b""
        assert refusal == b""
        assert wait_until(lambda: "refused 127.0.0.1:" in server.stderr_path.read_text())
        # A VISA session over the limit gets an error from its query, not a line as its answer.
        import pyvisa

        with pytest.raises((pyvisa.errors.VisaIOError, OSError)):
            open_session(server, timeout_ms=2000).query("*IDN?")
        # A place that comes free is taken again.
        socks.pop().close()

        def served():
            with server.connect() as again:
                try:
                    return ask(again, b"*OPC?") == b"1"
                except (AssertionError, OSError):
                    return False
        assert wait_until(served)
    finally:
        for s in socks:
            s.close()


def test_bad_clients_do_not_stop_the_others(server, open_session):
    good = open_session(server)
    with server.connect() as garbage, server.connect() as deaf:
        garbage.sendall(bytes(range(256)) * 64 + b"\n\x00\xff\n")
        # A client that sends queries and never reads its answers.
        deaf.setblocking(False)
        sent = 0
        try:
            while sent < 4 * 1024 * 1024:
                sent += deaf.send(b"*IDN?;*IDN?;*IDN?;*IDN?\n" * 1024)
        except BlockingIOError:
            pass
        started = time.monotonic()
        assert good.query("*IDN?") == IDN
        assert time.monotonic() - started < 2
        garbage.setblocking(True)
        assert ask(garbage, b"*OPC?") == b"1"
        assert ask(garbage, b"SYST:ERR?").startswith(b"-1")
    assert read_errors(good) == []


def test_unit_killed_and_restarted(server, open_session, sim, start_sim):
    inst = open_session(server)
    assert inst.query("*IDN?") == IDN
    sim.stop()
    assert inst.query("WAV?") == "9.91E37"
    errors = read_errors(inst)
    assert [n for n, _ in errors] == [-240]
    assert errors[0][1].startswith("Hardware error")
    # With nothing at the port the next command cannot open it.
    assert inst.query("*IDN?") == "Vizuzu,DEZE-77,0,0"
    assert error_numbers(inst) == [-241]
    shutil.rmtree(sim.dir)
    again = start_sim(sim.com)
    assert float(inst.query("WAV?")) == pytest.approx(1310e-9)
    assert inst.query("*IDN?") == IDN
    assert read_errors(inst) == []
    assert "GTWL" in again.requests()


def test_a_client_that_stops_sending_gets_the_answers_that_do_not_wait(server):
    # As `echo ... | nc` does: the lines, then the end of the client's sending side.
    with server.connect() as sock:
        sock.sendall(b"OUTP ON;:WAV 1303NM;:WAV?\n*IDN?\n")
        sock.shutdown(socket.SHUT_WR)
        assert read_to_end(sock).decode().splitlines() == ["+1.303000000E-06", IDN]
    # The end of its input while *OPC? waits for a sweep looks the same as a VISA session that
    # closed at its time-out: the client has gone, the wait ends and nothing is answered.
    with server.connect() as sock:
        sock.sendall(b"WAV:SWE:MODE STEP;STAR 1300NM;STOP 1303NM;STEP 1NM;DWEL 1S\n"
                     b"WAV:SWE START;*OPC?\n")
        sock.shutdown(socket.SHUT_WR)
        assert read_to_end(sock) == b""
