#!/usr/bin/python3
"""Power against wavelength: a PyMeasure procedure that steps a DEZE-77 unit.

The laser is switched on and Unit.scan tunes it from START to STOP by STEP (the last
point is STOP itself), reading the wavelength back and the power at each point, averaged
over AVERAGE reads; PyMeasure writes the points to a Results CSV file as they come, its
header holding the parameters. Headless from the command line:

    python3 power_scan.py --port COM4 --start 1300 --stop 1310 --step 0.5 scan.csv

or put PowerScan in a PyMeasure ManagedWindow to run it from a window.
"""

import argparse
import logging
import sys
import threading

from pymeasure.experiment import (BooleanParameter, FloatParameter, Parameter, Procedure,
                                  Results, Worker)

import deze

log = logging.getLogger(__name__)


class _Abort(Exception):
    """Raised from the point callback to end the scan when PyMeasure asks the run to stop."""


class PowerScan(Procedure):
    """Steps the wavelength from start to stop by step and reads the power at each point."""

    port = Parameter("Port", default="COM4")
    start = FloatParameter("Start", units="nm", default=1300.0)
    stop = FloatParameter("Stop", units="nm", default=1310.0)
    step = FloatParameter("Step", units="nm", default=1.0, minimum=0.001)
    settle = FloatParameter("Settle", units="ms", default=0, minimum=0)
    average = FloatParameter("Averages", default=1, minimum=1)
    laser_off_at_end = BooleanParameter("Laser off at the end", default=False)

    DATA_COLUMNS = ["Set (nm)", "Wavelength (nm)", "Power (dBm)", "Time (s)"]

    def startup(self):
        self.unit = deze.Unit(self.port)
        self.unit.laser_on()

    def point_count(self):
        """Points from START to STOP by STEP, the last one STOP itself."""
        span = abs(self.stop - self.start)
        whole = int(span / self.step + 1e-9)
        return whole + 1 + (1 if span - whole * self.step > 1e-6 else 0)

    def execute(self):
        total = self.point_count()

        def on_point(p):
            self.emit("results", {"Set (nm)": p.set_nm, "Wavelength (nm)": p.read_nm,
                                  "Power (dBm)": p.power_dbm, "Time (s)": p.time_s})
            self.emit("progress", 100.0 * (p.index + 1) / total)
            if self.should_stop():
                log.warning("power scan stopped at %.3f nm", p.read_nm)
                raise _Abort()

        try:
            self.unit.scan(self.start, self.stop, self.step, settle_ms=int(self.settle),
                           average=int(self.average), on_point=on_point)
        except _Abort:
            pass

    def shutdown(self):
        unit = getattr(self, "unit", None)
        if unit is None:
            return
        if self.laser_off_at_end and not unit.closed:
            unit.laser_off()
        unit.close()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", default="COM4", help="COM name or device path (default COM4)")
    parser.add_argument("--start", type=float, required=True, help="first wavelength, nm")
    parser.add_argument("--stop", type=float, required=True, help="last wavelength, nm")
    parser.add_argument("--step", type=float, required=True, help="step, nm")
    parser.add_argument("--settle-ms", type=int, default=0, help="wait after each tune, ms")
    parser.add_argument("--average", type=int, default=1, help="power reads per point")
    parser.add_argument("--laser-off", action="store_true", help="switch the laser off at the end")
    parser.add_argument("csv", help="the Results file to write")
    args = parser.parse_args(argv)

    procedure = PowerScan()
    procedure.port = args.port
    procedure.start, procedure.stop, procedure.step = args.start, args.stop, args.step
    procedure.settle, procedure.average = args.settle_ms, args.average
    procedure.laser_off_at_end = args.laser_off

    results = Results(procedure, args.csv)
    worker = Worker(results)
    worker.start()
    # PyMeasure's Worker.join(timeout) stops the run once the timeout has passed (about a
    # tenth of a second by default): wait for the worker's own end instead.
    threading.Thread.join(worker)
    # The worker ends with the procedure's status; a failed run is an error here too.
    if procedure.status != Procedure.FINISHED:
        print("power scan did not finish; the error is above", file=sys.stderr)
        return 1
    print(f"{len(results.data)} points written to {args.csv}")
    return 0


if __name__ == "__main__":
    # PyMeasure leaves only null handlers on the root logger: the worker's report of a
    # failed run (with the deze exception) goes to stderr only with a handler of our own.
    logging.basicConfig(level=logging.WARNING, format="%(levelname)s: %(message)s", force=True)
    sys.exit(main())
