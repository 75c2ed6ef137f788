"""Control of a DEZE-77 tunable laser over its serial line.

Open a unit with deze.Unit("COM4") (a COM name from the deze port mappings, or a device
path such as /dev/ttyUSB0) and call its methods; each waits for the unit's answer without
holding the GIL. Failures raise deze.DezeError subclasses, the same taxonomy as dezectl's
exit codes.
"""

from ._deze import (ChecksumError, DezeError, FirmwareFileError, Info, LinkError, Monitor,
                    PortInfo, Progress, RawAnswer, ScanPoint, State, Sweep, Timeout, Unit,
                    UnitStatusError, __version__, check_firmware, list_ports)

# The classes are shown and pickled under the package's name, not its compiled part's.
Unit.__module__ = Sweep.__module__ = Monitor.__module__ = __name__

__all__ = ["ChecksumError", "DezeError", "FirmwareFileError", "Info", "LinkError", "Monitor",
           "PortInfo", "Progress", "RawAnswer", "ScanPoint", "State", "Sweep", "Timeout", "Unit",
           "UnitStatusError", "check_firmware", "list_ports"]
