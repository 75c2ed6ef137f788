"""Fixtures: deze-sim as COM4 in a private config folder, deze-tango from a property file."""

import pytest

from tango_support import Server, Sim


@pytest.fixture
def config_home(tmp_path, monkeypatch):
    home = tmp_path / "config"
    home.mkdir()
    monkeypatch.setenv("XDG_CONFIG_HOME", str(home))
    return home


@pytest.fixture
def start_sim(config_home, tmp_path):
    sims = []

    def start(com="COM4", **kwargs):
        sim = Sim(tmp_path, com, **kwargs)
        sims.append(sim)
        return sim

    yield start
    for sim in sims:
        sim.stop()


@pytest.fixture
def sim(start_sim):
    return start_sim()


@pytest.fixture
def start_server(tmp_path):
    """start_server(devices) -> Server; the test fails unless each ends cleanly (status 0)."""
    servers = []

    def start(devices, **kwargs):
        server = Server(tmp_path / f"server{len(servers)}", devices, **kwargs)
        servers.append(server)
        return server

    yield start
    ended = [(server.stop(), server) for server in servers]
    for code, server in ended:
        assert code == 0, f"deze-tango ended with {code}: {server.output()[-3000:]}"


@pytest.fixture
def server(sim, start_server):
    return start_server({"lab/deze/1": {"Port": sim.com, "MonitorPeriodMs": 100}})


@pytest.fixture
def dev(server):
    return server.proxy()
