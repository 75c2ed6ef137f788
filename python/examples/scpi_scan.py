#!/usr/bin/python3
"""Power against wavelength through deze-scpi: the Deze77 PyMeasure instrument over VISA.

Switches the laser on, tunes from START to STOP by STEP and reads the power at each
point, one "wavelength_nm power" line per point (tab-separated, a header first):

    deze-scpi --port COM4 &
    python3 scpi_scan.py --start 1300 --stop 1310 --step 0.5
    python3 scpi_scan.py --resource TCPIP0::lab-laser::5025::SOCKET --start 1300 --stop 1301 --step 0.1
"""

import argparse
import sys

from deze.pymeasure import Deze77


def points(start, stop, step):
    """START, START + STEP, ... up to STOP, in whole picometres."""
    count = int(round((stop - start) / step, 6)) + 1
    return [round(start + i * step, 3) for i in range(max(count, 0))]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--resource", default="TCPIP0::127.0.0.1::5025::SOCKET",
                        help="VISA resource of the server (default: the local one)")
    parser.add_argument("--start", type=float, required=True, help="first wavelength, nm")
    parser.add_argument("--stop", type=float, required=True, help="last wavelength, nm")
    parser.add_argument("--step", type=float, required=True, help="step, nm")
    parser.add_argument("--laser-off", action="store_true", help="switch the laser off at the end")
    args = parser.parse_args(argv)
    if args.step <= 0:
        parser.error("--step must be above 0")

    laser = Deze77(args.resource)
    try:
        print(f"# {laser.id}", flush=True)
        laser.power_unit = "DBM"
        laser.output_enabled = True
        print("wavelength_nm\tpower_dbm")
        for nm in points(args.start, args.stop, args.step):
            laser.wavelength = nm
            print(f"{laser.wavelength:.3f}\t{laser.power:.3f}", flush=True)
        if args.laser_off:
            laser.output_enabled = False
    finally:
        laser.adapter.connection.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
