"""Every request method against the simulated unit, and the errors its faults raise."""

import os
import pathlib
import re

import pytest

import deze
import typed_wavelengths


def test_opens_by_com_name_and_reads_identity(unit):
    info = unit.info()
    assert isinstance(info, deze.Info)
    assert info == deze.Info("DEZE-77-C13-FA", "SIM-000001", "2024-03-18", "V2.05", "R3B",
                             35.2, False, 1260.0, 1360.0)


def test_opens_by_device_path(sim):
    path = os.path.realpath(pathlib.Path(os.environ["XDG_CONFIG_HOME"]) / "deze" / "ports" / sim.com)
    with deze.Unit(path, timeout=3.0) as u:
        assert u.port == path and u.baud == 115200 and u.timeout == 3.0
        assert u.wavelength() == 1310.0


def test_laser_wavelength_and_power(unit, sim):
    assert unit.state() == deze.State(False, 1310.0, -60.0)
    assert unit.laser_on() is None
    assert unit.set_wavelength(1550.0 - 240.877) == 1309.123
    assert unit.wavelength() == 1309.123
    assert unit.step_up(500) == 1309.623
    assert unit.step_down(1123) == 1308.5
    assert unit.power() == pytest.approx(6.0, abs=0.015)
    state = unit.state()
    assert state.laser_on and state.wavelength_nm == 1308.5
    unit.reference_scan()
    assert unit.laser_off() is None
    assert not unit.state().laser_on
    assert sim.requests() == ["STAT", "LSON", "GOWL", "GTWL", "UPWL", "DNWL", "LSPW", "STAT",
                              "SREF", "LSOF", "STAT"]


def test_output_enabled_reads_the_unit_and_switches_the_laser(unit, sim):
    assert unit.output_enabled is False
    unit.output_enabled = True
    assert unit.output_enabled is True
    unit.laser_off()  # switched behind the property's back: it asks the unit again
    assert unit.output_enabled is False
    assert sim.requests() == ["STAT", "LSON", "STAT", "LSOF", "STAT"]


def test_a_refused_switch_raises_from_the_setter(unit, sim):
    sim.fault("status:LSON:3")
    with pytest.raises(deze.UnitStatusError):
        unit.output_enabled = True
    assert unit.output_enabled is False


@pytest.mark.parametrize("nm, pm", [
    (1300.0 + 0.1 + 0.1, 1300200),  # 1300.1999999999998: truncated, 1300199
    (1309.9996, 1310000),
    (1309.9994, 1309999),
    (1310.0, 1310000),
])
def test_set_wavelength_sends_the_nearest_picometre(unit, sim, nm, pm):
    assert unit.set_wavelength(nm) == pm / 1000
    assert sim.payloads("GOWL") == [pm.to_bytes(4, "big")]


@pytest.mark.parametrize("typed, pm", typed_wavelengths.cases("wl"))
def test_a_typed_wavelength_goes_out_as_dezectl_and_scpi_send_it(unit, sim, typed, pm):
    unit.set_wavelength(float(typed))
    assert sim.payloads("GOWL") == [pm.to_bytes(4, "big", signed=True)]


def test_raw_returns_the_answer_as_it_came(unit):
    answer = unit.raw("gtwl")
    assert answer.frame[:5] == b"\xaaGTWL"
    assert answer.text == "wavelength 1310.000 nm"
    # An error status is an answer too: raw hands it back instead of raising.
    refused = unit.raw("GOWL", (5_000_000).to_bytes(4, "big"))
    assert refused.frame[7:9] == b"\x00\x02"
    assert refused.text.startswith("status 2: ")


def test_close_is_idempotent_and_ends_use(sim):
    u = deze.Unit(sim.com)
    with u:
        assert not u.closed
    assert u.closed
    u.close()
    with pytest.raises(deze.LinkError) as e:
        u.wavelength()
    assert e.value.reason == "closed" and e.value.port == sim.com
    # The port is free again for the next program.
    with deze.Unit(sim.com) as again:
        assert again.wavelength() == 1310.0


@pytest.mark.parametrize("call, message", [
    (lambda u: u.set_wavelength(3e6), "32-bit picometre"),
    (lambda u: u.set_wavelength(float("nan")), "32-bit picometre"),
    (lambda u: u.step_up(65536), "0 to 65535"),
    (lambda u: u.step_down(-1), "0 to 65535"),
    (lambda u: u.raw("GTW"), "four letters"),
    (lambda u: u.raw("GT1L"), "four letters"),
    (lambda u: u.raw("GTWL", b"\x01"), "16-bit words"),
    (lambda u: u.raw("GTWL", bytes(2 * 65536)), "65535 words"),
    (lambda u: u.sweep_continuous(1270, 1340, 123), "speed must be one of 400"),
    (lambda u: u.sweep_continuous(1270, 1340, 400, cycles=65536), "cycles must be 1 to 65535"),
    (lambda u: u.sweep_stepped(1270, 1340, 1, 70000), "dwell must be 1 to 65535"),
    (lambda u: u.sweep_stepped(1270, 1340, 1e9, 10), "step must fit"),
    (lambda u: u.sweep_continuous(1270, 1340, 400, cycles=0), "cycles must be 1 to 65535"),
    (lambda u: u.sweep_stepped(1270, 1340, 1, 0), "dwell must be 1 to 65535"),
    (lambda u: u.sweep_continuous(1300, 1300.0004, 400), "start and stop must differ"),
    (lambda u: u.sweep_stepped(1270, 1275, 6, 10), "step must not exceed the sweep's span"),
    (lambda u: u.sweep_stepped(1270, 3e9, 1, 10), "start and stop must fit"),
])
def test_what_the_frame_cannot_carry_or_the_unit_would_not_run_is_a_value_error(unit, sim, call, message):
    with pytest.raises(ValueError, match=message):
        call(unit)
    assert sim.requests() == []


@pytest.mark.parametrize("port, message", [
    ("COM0", "start at 1"),
    ("", "COM name, a device path or a tcp:// or rfc2217:// URL"),
    ("tcp://localhost:70000", "outside 1 to 65535"),
    ("rfc2217://:2217", "malformed URL"),
])
def test_a_name_that_cannot_be_a_port_is_a_value_error(config_home, port, message):
    with pytest.raises(ValueError, match=message):
        deze.Unit(port)


@pytest.mark.parametrize("fault, call, error", [
    ("timeout:GTWL", lambda u: u.wavelength(), deze.Timeout),
    ("badsum:GTWL", lambda u: u.wavelength(), deze.ChecksumError),
    ("short:SNFV", lambda u: u.info(), deze.ChecksumError),
    ("truncate:STAT:9", lambda u: u.state(), deze.ChecksumError),
    ("status:LSON:3", lambda u: u.laser_on(), deze.UnitStatusError),
    ("hangup:GTWL:5000", lambda u: u.wavelength(), deze.LinkError),
])
def test_faults_raise_their_exception_class(unit, sim, fault, call, error):
    sim.fault(fault)
    with pytest.raises(error) as e:
        call(unit)
    assert isinstance(e.value, deze.DezeError)
    assert e.value.port == sim.com
    assert str(e.value).startswith(sim.com + ": ")


def test_timeout_is_also_a_builtin_timeout_error(unit, sim):
    sim.fault("timeout:GTWL")
    with pytest.raises(TimeoutError, match="no answer to GTWL within 2.3 s"):
        unit.wavelength()
    assert unit.wavelength() == 1310.0  # the next request is answered again


def test_unit_status_error_carries_the_status_and_the_units_text(unit, sim):
    sim.fault("status:GTWL:3")
    with pytest.raises(deze.UnitStatusError) as e:
        unit.wavelength()
    assert e.value.status == 3
    assert e.value.message and e.value.message in str(e.value)
    # The unit refusing a value it cannot reach is a status too.
    with pytest.raises(deze.UnitStatusError) as e:
        unit.set_wavelength(2000.0)
    assert e.value.status == 2 and "OUT-OF-RANGE" in e.value.message


def test_a_vanished_port_is_a_link_error(unit, sim):
    sim.fault("hangup:GTWL:5000")
    with pytest.raises(deze.LinkError) as e:
        unit.wavelength()
    assert e.value.reason == "vanished"


def test_a_missing_port_is_a_link_error_at_open(config_home, tmp_path):
    with pytest.raises(deze.LinkError) as e:
        deze.Unit(str(tmp_path / "no-such-tty"))
    assert e.value.reason == "missing"
    assert e.value.port == str(tmp_path / "no-such-tty")


def test_a_port_in_use_is_a_link_error_at_open(unit, sim):
    with pytest.raises(deze.LinkError) as e:
        deze.Unit(sim.com)
    assert e.value.reason == "in use"
    assert unit.wavelength() == 1310.0  # the first holder is unaffected


@pytest.mark.skipif(os.geteuid() == 0, reason="root opens any device: no permission error to provoke")
def test_a_port_not_permitted_is_a_link_error(sim):
    target = os.path.realpath(pathlib.Path(os.environ["XDG_CONFIG_HOME"]) / "deze" / "ports" / sim.com)
    os.chmod(target, 0)
    with pytest.raises(deze.LinkError) as e:
        deze.Unit(sim.com)
    assert e.value.reason == "not permitted"


def test_help_reads_well():
    doc = deze.Unit.__doc__
    assert "COM name" in doc and "context manager" in doc
    for name in ("info", "set_wavelength", "sweep_stepped", "flash", "raw"):
        assert getattr(deze.Unit, name).__doc__.count("\n") >= 1
    assert deze.Info._fields[-2:] == ("wl_min_nm", "wl_max_nm")
    assert issubclass(deze.LinkError, deze.DezeError)


def test_the_type_stubs_name_what_the_module_has():
    import ast
    import pathlib

    stubs = pathlib.Path(deze.__file__).with_name("__init__.pyi")
    tree = ast.parse(stubs.read_text())
    stubbed = {node.name: node for node in tree.body if isinstance(node, (ast.ClassDef, ast.FunctionDef))}
    public = {name for name in dir(deze) if not name.startswith("_")}
    assert public == set(stubbed)
    for cls in (deze.Unit, deze.Sweep):
        methods = {n.name for n in stubbed[cls.__name__].body if isinstance(n, ast.FunctionDef)}
        has = {n for n in dir(cls) if not n.startswith("_") or n in ("__enter__", "__exit__", "__next__", "__iter__")}
        assert has <= methods, f"{cls.__name__}: not in the stubs"
        assert methods - {"__init__"} <= has, f"{cls.__name__}: stubbed but missing"
    for record in ("Info", "State", "PortInfo", "Progress", "RawAnswer"):
        fields = [n.target.id for n in stubbed[record].body if isinstance(n, ast.AnnAssign)]
        assert fields == list(getattr(deze, record)._fields), record


def frame(code: bytes, payload: bytes) -> bytes:
    body = code + (len(payload) // 2).to_bytes(2, "big") + payload
    return b"\xaa" + body + (sum(body) & 0xFFFF).to_bytes(2, "big")


@pytest.fixture
def scripted_unit(config_home):
    """A unit played by the test on a pseudo-terminal as COM6: answer(bytes) queues the
    answer to the next request."""
    import threading
    import tty

    master, slave = os.openpty()
    tty.setraw(slave)
    ports = config_home / "deze" / "ports"
    ports.mkdir(parents=True, exist_ok=True)
    (ports / "COM6").symlink_to(os.ttyname(slave))
    answers = []

    def play():
        pending = b""
        while answers:
            try:
                pending += os.read(master, 256)
            except OSError:
                return
            if len(pending) >= 7 and len(pending) >= 9 + 2 * int.from_bytes(pending[5:7], "big"):
                pending = b""
                os.write(master, answers.pop(0))

    class Player:
        def answer(self, data):
            answers.append(data)
            threading.Thread(target=play, daemon=True).start()

    yield Player()
    os.close(master)
    os.close(slave)  # held open meanwhile: a master whose slave is closed reads EIO


def test_identity_text_that_is_not_utf8_is_decoded_with_replacements(scripted_unit):
    def text(raw, width):
        return raw + bytes(width - len(raw))

    payload = (b"\x00\x00" + text(b"DEZE-\xff\xfe77", 20) + text(b"SN\x1b]0;x\x07", 20) +
               text(b"2024-03-18", 10) + text(b"V2.\xc3\xa9", 8) + text(b"R3B", 8) + bytes(4) +
               (352).to_bytes(2, "big") + b"\x00\x00" + (1260000).to_bytes(4, "big") +
               (1360000).to_bytes(4, "big"))
    scripted_unit.answer(frame(b"SNFV", payload))
    with deze.Unit("COM6") as u:
        info = u.info()
    assert info.part_number == "DEZE-\ufffd\ufffd77"
    assert info.serial_number == "SN\x1b]0;x\x07"  # a str as it came; repr() shows it escaped
    assert info.fw_version == "V2.\u00e9"
    assert (info.date, info.pcb_version, info.wl_min_nm) == ("2024-03-18", "R3B", 1260.0)



def test_list_ports_names_the_com_mappings_and_the_system_ports(sim, config_home):
    (config_home / "deze" / "ports" / "COM9").symlink_to("/dev/no-such-tty")
    ports = deze.list_ports()
    assert all(isinstance(p, deze.PortInfo) for p in ports)
    target = os.path.realpath(config_home / "deze" / "ports" / sim.com)
    assert ports[:2] == [deze.PortInfo(sim.com, target, True, ""),
                         deze.PortInfo("COM9", "/dev/no-such-tty", False, "")]


def test_the_package_is_laid_out_for_type_checkers_and_carries_the_version():
    package = pathlib.Path(deze.__file__).parent
    assert package.name == "deze" and deze.__file__.endswith("__init__.py")
    assert (package / "py.typed").is_file() and (package / "__init__.pyi").is_file()
    assert [p.name.split(".")[0] for p in package.glob("_deze*.so")] == ["_deze"]
    cmake = pathlib.Path(__file__).resolve().parents[2] / "CMakeLists.txt"
    version = re.search(r"project\(\S+ VERSION (\S+)", cmake.read_text()).group(1)
    assert deze.__version__ == version
    assert repr(deze.Unit).startswith("<class 'deze.Unit'")


# The unit answers in order. An answer that comes after its request timed out belongs to
# that request: the next tune gets its own answer or none, never the earlier one's value.
LATE_ANSWERS = [
    # (fault on the first tune, fault on the second, what the second tune does)
    ("late:GOWL:3000", "status:GOWL:3", "refused"),
    ("late:GOWL:3000", None, 1340.0),
    # The one answer that comes may be either tune's: the second times out, or is answered.
    ("timeout:GOWL", None, "timeout or 1340"),
]


@pytest.mark.parametrize("first, second, expected", LATE_ANSWERS,
                         ids=[f"{a} then {b or 'a good answer'}" for a, b, _ in LATE_ANSWERS])
def test_a_late_answer_is_never_the_next_requests(unit, sim, first, second, expected):
    sim.fault(first)
    with pytest.raises(deze.Timeout):
        unit.set_wavelength(1320)
    if second:
        sim.fault(second)
    if expected == "refused":
        with pytest.raises(deze.UnitStatusError) as e:
            unit.set_wavelength(1340)
        assert e.value.status == 3
    elif expected == "timeout or 1340":
        try:
            assert unit.set_wavelength(1340) == 1340.0
        except deze.Timeout:
            pass
    else:
        assert unit.set_wavelength(1340) == expected
    # Another code is answered at once, and reads what the unit really did.
    assert unit.wavelength() in (1320.0, 1340.0)
