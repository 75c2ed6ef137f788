"""deze-scpi in front of deze-sim, and PyVISA sessions to it over a raw socket."""

import pytest

from scpi_support import Server


@pytest.fixture
def start_server(tmp_path):
    """start_server(port, *extra_args) -> Server, stopped after the test, which it fails
    unless the server ends cleanly."""
    servers = []

    def start(port, *extra):
        server = Server(tmp_path / f"scpi{len(servers)}", port, *extra)
        servers.append(server)
        return server

    yield start
    # SIGTERM ends the server cleanly: exit status 0 (a sanitizer's report would make it 1).
    ended = [(server.stop(), server) for server in servers]
    for code, server in ended:
        assert code == 0, f"deze-scpi ended with {code}: {server.stderr_path.read_text()[-2000:]}"


@pytest.fixture
def server(sim, start_server):
    return start_server(sim.com)


@pytest.fixture
def open_session():
    """open_session(server) -> a PyVISA message-based resource, closed after the test."""
    import pyvisa

    rm = pyvisa.ResourceManager("@py")
    sessions = []

    def open_(server, timeout_ms=5000):
        inst = rm.open_resource(server.resource, read_termination="\n", write_termination="\n",
                                timeout=timeout_ms)
        sessions.append(inst)
        return inst

    yield open_
    for inst in sessions:
        try:
            inst.close()
        except Exception:  # already closed by the test, or by the server
            pass
    rm.close()


@pytest.fixture
def inst(server, open_session):
    return open_session(server)
