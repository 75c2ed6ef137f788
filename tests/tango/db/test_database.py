"""deze-tango with a real Tango database: a private MariaDB on a loopback port with the schema
of the tango-db package, DataBaseds on loopback, the device registered with its Port property
through tango.Database, the server started by its instance name and a client that finds the
device by name through TANGO_HOST."""

import os
import pathlib
import shutil
import signal
import subprocess
import sys
import time

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "e2e"))
from tango_support import SERVER, Sim, free_port, wait_until  # noqa: E402

tango = pytest.importorskip("tango", reason="PyTango (python3-tango) is not installed")

DATABASEDS = "/usr/lib/tango/DataBaseds"
SCHEMA = pathlib.Path("/usr/share/dbconfig-common/data/tango-db/install/mysql")


def need(path, package):
    if not (shutil.which(path) or os.path.exists(path)):
        pytest.skip(f"{path} missing: the package {package} is not installed "
                    "(scripts/install-deps.sh installs it)")


class Process:
    """A child process with its output in a file, ended by SIGTERM."""

    def __init__(self, args, log, env=None):
        self.log = log
        self._out = open(log, "w")
        self.proc = subprocess.Popen(args, stdout=self._out, stderr=subprocess.STDOUT, env=env)

    def output(self):
        return self.log.read_text(errors="replace")

    def stop(self, timeout=20.0):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._out.close()
        return self.proc.returncode


@pytest.fixture
def mariadb(tmp_path):
    """A private MariaDB on 127.0.0.1 holding the Tango schema: its port."""
    need("mariadb-install-db", "mariadb-server")
    need("mariadbd", "mariadb-server")
    need("mariadb", "mariadb-client")
    if not SCHEMA.exists():
        pytest.skip(f"{SCHEMA} missing: the package tango-db is not installed")
    data, sock = tmp_path / "mysql", tmp_path / "mysql.sock"
    data.mkdir()
    # mysqld runs as the current user; root must say so (CI runs as root).
    user = ["--user=root"] if os.geteuid() == 0 else []
    subprocess.run(["mariadb-install-db", "--no-defaults", f"--datadir={data}", *user,
                    "--auth-root-authentication-method=normal", "--skip-test-db"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT, timeout=120)
    for _ in range(3):  # a port found free may be taken before mysqld binds it
        port = free_port()
        server = Process(["mariadbd", "--no-defaults", f"--datadir={data}", f"--socket={sock}",
                          f"--port={port}", "--bind-address=127.0.0.1", "--skip-networking=0",
                          "--skip-log-bin", "--innodb-buffer-pool-size=16M",
                          f"--pid-file={tmp_path / 'mysql.pid'}", *user],
                         tmp_path / "mysql.log")
        if wait_until(lambda: server.proc.poll() is not None or
                      "ready for connections" in server.output(), timeout=60):
            if server.proc.poll() is None:
                break
        server.stop()
    else:
        raise RuntimeError(f"mariadbd did not start: {server.output()[-2000:]}")
    client = ["mariadb", f"--socket={sock}", "-u", "root"]
    subprocess.run(client + ["-e", "CREATE DATABASE tango"], check=True, timeout=60)
    with open(SCHEMA) as schema:
        subprocess.run(client + ["tango"], stdin=schema, check=True, timeout=120,
                       stdout=subprocess.DEVNULL)
    yield port
    assert server.stop() == 0, server.output()[-2000:]


@pytest.fixture
def tango_host(mariadb, tmp_path):
    """DataBaseds on 127.0.0.1 over that database: TANGO_HOST for the clients and servers."""
    need(DATABASEDS, "tango-db")
    for _ in range(3):
        port = free_port()
        host = f"127.0.0.1:{port}"
        env = dict(os.environ, TANGO_HOST=host, MYSQL_USER="root", MYSQL_PASSWORD="",
                   MYSQL_HOST=f"127.0.0.1:{mariadb}", MYSQL_DATABASE="tango")
        dbds = Process([DATABASEDS, "2", "-ORBendPoint", f"giop:tcp:127.0.0.1:{port}"],
                       tmp_path / "databaseds.log", env)
        if wait_until(lambda: dbds.proc.poll() is not None or
                      "Ready to accept request" in dbds.output(), timeout=60):
            if dbds.proc.poll() is None:
                break
        dbds.stop()
    else:
        raise RuntimeError(f"DataBaseds did not start: {dbds.output()[-2000:]}")
    yield host
    dbds.stop()


@pytest.fixture
def sim(tmp_path, monkeypatch):
    home = tmp_path / "config"
    home.mkdir()
    monkeypatch.setenv("XDG_CONFIG_HOME", str(home))
    s = Sim(tmp_path, "COM4")
    yield s
    s.stop()


CLIENT = """
import sys, tango
d = tango.DeviceProxy("lab/deze/db")
d.On()
d.Wavelength = 1321.5
print(d.state(), d.Wavelength, d.Output, d.status().splitlines()[0])
"""


def test_registered_in_the_database_started_by_instance_found_by_name(tango_host, sim,
                                                                        tmp_path):
    db = tango.Database(*tango_host.split(":"))
    info = tango.DbDevInfo()
    info.name, info._class, info.server = "lab/deze/db", "Deze77", "deze-tango/dbtest"
    db.add_device(info)
    db.put_device_property("lab/deze/db", {"Port": [sim.com], "MonitorPeriodMs": ["0"]})

    env = dict(os.environ, TANGO_HOST=tango_host)
    server = Process([SERVER, "dbtest", "-ORBendPoint", "giop:tcp:127.0.0.1:"],
                     tmp_path / "server.log", env)
    try:
        assert wait_until(lambda: server.proc.poll() is not None or
                          "Ready to accept request" in server.output(), timeout=30)
        assert server.proc.poll() is None, server.output()
        # The database knows where the device is now.
        assert db.get_device_info("lab/deze/db").exported
        deadline = time.monotonic() + 30
        while True:
            run = subprocess.run([sys.executable, "-c", CLIENT], env=env, capture_output=True,
                                 text=True, timeout=60)
            if run.returncode == 0 or time.monotonic() > deadline:
                break
            time.sleep(0.2)  # the device may still be starting (INIT)
        assert run.returncode == 0, run.stderr[-2000:]
        assert run.stdout.split()[:3] == ["ON", "1321.5", "True"]
        assert "COM4" in run.stdout
        assert "GOWL" in sim.requests()
    finally:
        code = server.stop()
    assert code == 0, server.output()[-2000:]
