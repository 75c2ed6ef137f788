"""Control of a DEZE-77 tunable laser over its serial line (type stubs)."""

from os import PathLike
from types import TracebackType
from typing import Callable, Iterator, List, NamedTuple, Optional, Sequence, Type, Union

__version__: str

class DezeError(Exception):
    """Base of every error the unit or its link reports."""

    port: Optional[str]

class LinkError(DezeError):
    """The port is missing, in use, not permitted, vanished or closed."""

    reason: str  # 'missing', 'in use', 'not permitted', 'vanished', 'closed', 'bad settings', 'busy', 'io'

class Timeout(DezeError, TimeoutError):
    """No answer, or no sweep report, in time."""

class UnitStatusError(DezeError):
    """The unit answered with an error status."""

    status: int
    message: str  # the unit's own text for the status

class ChecksumError(DezeError):
    """An answer with a bad checksum, or cut short."""

class FirmwareFileError(DezeError):
    """A firmware file that cannot be read or is not a valid image."""

    path: str
    reason: str

class Info(NamedTuple):
    part_number: str
    serial_number: str
    date: str
    fw_version: str
    pcb_version: str
    temperature_c: float
    laser_on: bool
    wl_min_nm: float
    wl_max_nm: float

class State(NamedTuple):
    laser_on: bool
    wavelength_nm: float
    power_dbm: float

class PortInfo(NamedTuple):
    name: str
    target: str
    present: bool
    driver: str

class Progress(NamedTuple):
    done: int
    total: int
    percent: Optional[int]
    elapsed_s: float

class ScanPoint(NamedTuple):
    index: int
    set_nm: float
    read_nm: float
    power_dbm: float
    time_s: float
    meter_dbm: Optional[float]
    transmission_db: Optional[float]

class Monitor:
    """A power monitor run; iterate it for ScanPoints until its duration ends or close()."""

    def __iter__(self) -> Iterator[ScanPoint]: ...
    def __next__(self) -> ScanPoint: ...
    def __enter__(self) -> "Monitor": ...
    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> bool: ...
    def close(self) -> None: ...

class RawAnswer(NamedTuple):
    frame: bytes
    text: str

class Sweep:
    """A sweep the unit runs; iterate it for Progress reports until it ends."""

    def __iter__(self) -> Iterator[Progress]: ...
    def __next__(self) -> Progress: ...
    def __enter__(self) -> "Sweep": ...
    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> bool: ...
    def wait(self, timeout: Optional[float] = None) -> bool: ...
    def stop(self) -> None: ...
    @property
    def ended(self) -> bool: ...
    @property
    def stopped(self) -> bool: ...
    @property
    def reports(self) -> int: ...

class Unit:
    """A DEZE-77 unit on a serial port (a COM name or a device path)."""

    def __init__(self, port: str = "COM4", baud: int = 115200, timeout: float = 2.3) -> None: ...
    @property
    def port(self) -> str: ...
    @property
    def baud(self) -> int: ...
    @property
    def timeout(self) -> float: ...
    @property
    def closed(self) -> bool: ...
    def close(self) -> None: ...
    def __enter__(self) -> "Unit": ...
    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> bool: ...
    def info(self) -> Info: ...
    def state(self) -> State: ...
    def wavelength(self) -> float: ...
    def set_wavelength(self, nm: float) -> float: ...
    def step_up(self, pm: int) -> float: ...
    def step_down(self, pm: int) -> float: ...
    def power(self) -> float: ...
    def laser_on(self) -> None: ...
    def laser_off(self) -> None: ...
    @property
    def output_enabled(self) -> bool: ...
    @output_enabled.setter
    def output_enabled(self, on: bool) -> None: ...
    def reference_scan(self) -> None: ...
    def stop_sweep(self) -> None: ...
    def sweep_continuous(
        self, start_nm: float, stop_nm: float, speed_nm_s: float, cycles: int = 1
    ) -> Sweep: ...
    def sweep_stepped(
        self, start_nm: float, stop_nm: float, step_nm: float, dwell_ms: int, cycles: int = 1
    ) -> Sweep: ...
    def flash(
        self,
        path: Union[str, "PathLike[str]"],
        on_progress: Optional[Callable[[Progress], None]] = None,
        retries: int = 3,
    ) -> int: ...
    def scan(
        self,
        start_nm: float,
        stop_nm: float,
        step_nm: float,
        settle_ms: int = 0,
        average: int = 1,
        on_point: Optional[Callable[[ScanPoint], None]] = None,
        *,
        meter: Union[None, str, Callable[[], Optional[float]]] = None,
        meter_query: str = "READ:POW?",
        meter_unit: str = "dBm",
        reference: Union[None, str, "PathLike[str]", Sequence[ScanPoint]] = None,
    ) -> List[ScanPoint]: ...
    def monitor(self, interval_s: float, duration_s: Optional[float] = None) -> Monitor: ...
    def raw(self, code: str, payload: bytes = b"") -> RawAnswer: ...

def check_firmware(path: Union[str, "PathLike[str]"]) -> int: ...
def list_ports() -> List[PortInfo]: ...
