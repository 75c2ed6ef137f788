/*
 * Turns the command line into one call of a Run function and returns its exit code. Options are
 * bound to local variables, and the chosen subcommand's callback only stores a function in
 * `command` while CLI11 parses. That function runs after parsing has succeeded and
 * Context::Prepare has accepted the port and the trace file. The stored functions refer to locals
 * of RunDezectl, so they are valid only until it returns. Help and parse errors return earlier,
 * before a Context exists.
 */
#include "dezectl.h"

#include <CLI/CLI.hpp>
#include <functional>
#include <sstream>

#include "commands.h"
#include "exit_codes.h"

namespace deze::cli {

namespace {

constexpr const char* kDescription =
    "dezectl: the DEZE-77 tunable laser source from the command line and from scripts.";

// Shown below the exit codes at the end of the help text. Commands and options are spelled out by
// hand, so renaming one below means changing it here too.
constexpr const char* kExamples =
    "Examples:\n"
    "  dezectl --port /dev/ttyUSB0 info\n"
    "  dezectl laser on && dezectl wl set 1550.000\n"
    "  dezectl --json power --watch 60 --interval 1\n"
    "  dezectl sweep cont 1270 1330 --speed 100 --cycles 3 --wait\n"
    "  dezectl sweep step 1270 1330 --step 0.5 --dwell 200 --cycles 1 --wait\n"
    "  dezectl scan --start 1270 --stop 1330 --step 0.5 --average 4 --csv > scan.csv\n"
    "  dezectl scan --start 1309.5 --stop 1311.5 --step 0.01 --meter tcp://meter:5025 \\\n"
    "    --reference ref.csv --csv > device.csv\n"
    "  dezectl meter /dev/usbtmc0 --meter-unit W\n"
    "  dezectl monitor --interval 1 --duration 3600 --json\n"
    "  dezectl fw check image.bin && dezectl fw flash image.bin --yes\n"
    "  dezectl --trace - raw GTWL\n";

}  // namespace

int RunDezectl(int argc, const char* const* argv, StopToken& stop, FILE* out, FILE* err, int inFd) {
  CLI::App app{kDescription, "dezectl"};
  app.footer(std::string(kExitCodeHelp) + "\n" + kExamples);
  // Exactly one command per run: a bare `dezectl` is a parse error and ends with kExitUsage.
  app.require_subcommand(1, 1);
  app.fallthrough();  // global options may also follow the command

  GlobalOptions g;
  // The text is only stored here; Prepare parses it later, together with the baud rate.
  // capture_default_str copies the variable's present value into the help text, so defaults have
  // to be set before it is called.
  app.add_option("--port", g.port,
                 "COM name (COM4: $XDG_CONFIG_HOME/deze/ports/COM4), device path, or network port "
                 "(rfc2217://HOST:PORT, tcp://HOST:PORT)")
      ->capture_default_str();
  app.add_option("--baud", g.baud, "line speed in bits per second")
      ->capture_default_str()
      ->check(CLI::Range(1, 4000000));
  // 0 passes the check and has the same effect as leaving the option out, because Context only
  // applies values above 0.
  app.add_option(
         "--timeout", g.timeoutS,
         "seconds to wait for an answer beyond the unit's 2.3 s, or for the next sweep report "
         "(default 5 s, stepped sweeps plus their dwell)")
      ->check(CLI::NonNegativeNumber);
  app.add_flag("--json", g.json, "one JSON object per result and per progress report");
  app.add_option("--trace", g.trace,
                 "write every frame both ways, time-stamped, to FILE (- for stderr)");

  // The command to run once the port and trace are set up.
  std::function<int(Context&)> command;
  // Registers a command's action. The callback assigns `f` instead of calling it, because the
  // action needs a Context, and that can only be built once the global options have been parsed.
  // `f` is copied into the callback, while `command` is held by reference.
  auto on = [&](CLI::App* sub, std::function<int(Context&)> f) {
    sub->callback([&command, f] { command = f; });
  };

  on(app.add_subcommand("ports", "list COM name links and the system's serial ports"), RunPorts);
  on(app.add_subcommand("info", "read the unit's identity record"), RunInfo);
  on(app.add_subcommand("state", "read laser state, wavelength and power"), RunState);

  // A group such as wl has no action of its own. It requires one subcommand, and that one sets
  // `command`; without this rule, `dezectl wl` would parse and leave `command` empty.
  CLI::App* wl = app.add_subcommand("wl", "read, set or step the wavelength");
  wl->require_subcommand(1, 1);
  on(wl->add_subcommand("get", "read the wavelength"), RunWlGet);
  double setNm = 0.0;
  CLI::App* wlSet = wl->add_subcommand("set", "go to a wavelength");
  wlSet->add_option("NM", setNm, "target wavelength in nm")->required();
  // The capture must be by reference: setNm is still 0.0 when this line runs and gets its value
  // during the parse. The same goes for the other lambdas that read options.
  on(wlSet, [&](Context& c) { return RunWlSet(c, setNm); });
  // Shared by up and down, which cannot clash since wl takes a single subcommand. The wide type
  // lets 70000 reach RunWlStep unchanged; the range in the help text is not checked by the parser.
  long long stepPm = 0;
  CLI::App* wlUp = wl->add_subcommand("up", "step the wavelength up");
  wlUp->add_option("PM", stepPm, "step in pm (0 to 65535)")->required();
  on(wlUp, [&](Context& c) { return RunWlStep(c, true, stepPm); });
  CLI::App* wlDown = wl->add_subcommand("down", "step the wavelength down");
  wlDown->add_option("PM", stepPm, "step in pm (0 to 65535)")->required();
  on(wlDown, [&](Context& c) { return RunWlStep(c, false, stepPm); });

  PowerOptions power;
  // Parsed into a plain double and moved to the optional only if the option was given. This keeps
  // two cases apart: no --watch leaves power.watchS empty for one reading, while `--watch 0` sets
  // it to 0 and reads until Ctrl-C.
  double watchS = 0.0;
  CLI::App* powerCmd = app.add_subcommand("power", "read the optical power");
  CLI::Option* watchOpt =
      powerCmd->add_option("--watch", watchS, "keep reading for S seconds (0: until Ctrl-C)");
  powerCmd->add_option("--interval", power.intervalS, "seconds between readings")
      ->capture_default_str();
  powerCmd->add_flag("--csv", power.csv, "CSV lines: time,elapsed_s,power_dbm");
  on(powerCmd, [&](Context& c) {
    // The count is known only after parsing, so it is read when the command runs.
    if (watchOpt->count() > 0) power.watchS = watchS;
    return RunPower(c, power);
  });

  CLI::App* laser = app.add_subcommand("laser", "switch the laser output");
  laser->require_subcommand(1, 1);
  on(laser->add_subcommand("on", "laser output on (reports range and wavelength)"),
     [](Context& c) { return RunLaser(c, true); });
  on(laser->add_subcommand("off", "laser output off"),
     [](Context& c) { return RunLaser(c, false); });

  CLI::App* sweep = app.add_subcommand("sweep", "run or stop a sweep");
  sweep->require_subcommand(1, 1);
  // Each kind of sweep has its own SweepOptions, so that values and defaults of one do not reach
  // the other. Both go to RunSweep, which can tell them apart by `stepped`.
  SweepOptions cont;
  double speed = 0.0;
  CLI::App* sweepCont = sweep->add_subcommand("cont", "continuous sweep at a fixed speed");
  sweepCont->add_option("START", cont.startNm, "start wavelength in nm")->required();
  sweepCont->add_option("STOP", cont.stopNm, "stop wavelength in nm")->required();
  sweepCont->add_option("--speed", speed, "nm/s: 400, 300, 200, 160, 150, 120, 100, 80, 60 or 50")
      ->required();
  sweepCont->add_option("--cycles", cont.cycles, "number of cycles")->capture_default_str();
  sweepCont->add_flag("--wait", cont.wait, "follow the progress reports to the end");
  on(sweepCont, [&](Context& c) {
    // --speed is parsed into a local and copied over just before the run. The parser takes any
    // number; it does not hold the value against the speeds listed in the help text.
    cont.speed = speed;
    return RunSweep(c, cont);
  });
  SweepOptions step;
  // Set here and not by an option: choosing `sweep step` is what makes the sweep stepped.
  step.stepped = true;
  CLI::App* sweepStep = sweep->add_subcommand("step", "stepped sweep with a dwell at each step");
  sweepStep->add_option("START", step.startNm, "start wavelength in nm")->required();
  sweepStep->add_option("STOP", step.stopNm, "stop wavelength in nm")->required();
  sweepStep->add_option("--step", step.stepNm, "step in nm")->required();
  sweepStep->add_option("--dwell", step.dwellMs, "dwell at each step in ms")->required();
  sweepStep->add_option("--cycles", step.cycles, "number of cycles")->capture_default_str();
  sweepStep->add_flag("--wait", step.wait, "follow the progress reports to the end");
  on(sweepStep, [&](Context& c) { return RunSweep(c, step); });
  on(sweep->add_subcommand("stop", "stop a running sweep"), RunSweepStop);

  ScanCommandOptions scan;
  CLI::App* scanCmd = app.add_subcommand(
      "scan", "step the wavelength and read it back and the power at each point");
  // Parsed straight into the ScanSettings that RunScanCommand receives. The parser only makes sure
  // that start, stop and step are present and are numbers.
  scanCmd->add_option("--start", scan.settings.startNm, "first wavelength in nm")->required();
  scanCmd->add_option("--stop", scan.settings.stopNm, "last wavelength in nm")->required();
  scanCmd->add_option("--step", scan.settings.stepNm, "step in nm (either direction)")->required();
  scanCmd->add_option("--settle-ms", scan.settings.settleMs, "wait after each tune in ms")
      ->capture_default_str();
  scanCmd->add_option("--average", scan.settings.averages, "power reads per point, averaged in mW")
      ->capture_default_str();
  scanCmd->add_flag("--csv", scan.csv,
                    "CSV: index,set_nm,read_nm,power_dbm,time_s (with --meter: "
                    "index,set_nm,read_nm,power_dbm,meter_dbm,transmission_db,time_s)");
  // Gives scan and meter the same two options with the same defaults. `m` is bound by reference,
  // so it must outlive the parse; both callers pass locals of RunDezectl.
  const auto meterOptions = [](CLI::App* sub, MeterCommandOptions& m) {
    sub->add_option("--meter-query", m.query, "the meter's query that reads the power")
        ->capture_default_str();
    // Any letter case is accepted, but check only tests the value and does not rewrite it: `w` is
    // stored as "w", so code that compares the unit has to ignore case too.
    sub->add_option("--meter-unit", m.unit, "the unit the meter answers in: dBm or W")
        ->capture_default_str()
        ->check(CLI::IsMember({"dBm", "W"}, CLI::ignore_case));
  };
  // Left out, the address stays empty, which means a scan without a meter.
  scanCmd->add_option("--meter", scan.meter.address,
                      "read a power meter behind the device at each point: tcp://HOST:PORT or "
                      "/dev/usbtmcN");
  meterOptions(scanCmd, scan.meter);
  scanCmd->add_option("--reference", scan.reference,
                      "a scan's CSV taken with the device out of the path, on the same points: "
                      "the transmission is measured against it");
  on(scanCmd, [&](Context& c) { return RunScanCommand(c, scan); });

  MeterCommandOptions meterCmdOptions;
  CLI::App* meterCmd =
      app.add_subcommand("meter", "read a power meter once (the unit is not asked)");
  // Positional and required here, unlike scan's optional --meter, since a meter reading without an
  // address has nothing to read.
  meterCmd->add_option("ADDRESS", meterCmdOptions.address, "tcp://HOST:PORT or /dev/usbtmcN")
      ->required();
  meterOptions(meterCmd, meterCmdOptions);
  on(meterCmd, [&](Context& c) { return RunMeterCommand(c, meterCmdOptions); });

  MonitorCommandOptions monitor;
  CLI::App* monitorCmd =
      app.add_subcommand("monitor", "read the wavelength and the power at an interval");
  // Has to be given, whereas power's --interval falls back to 3 seconds.
  monitorCmd->add_option("--interval", monitor.settings.intervalS, "seconds between points")
      ->required();
  monitorCmd->add_option("--duration", monitor.settings.durationS,
                         "seconds to run (0 or none: until Ctrl-C)");
  monitorCmd->add_flag("--csv", monitor.csv, "CSV: index,set_nm,read_nm,power_dbm,time_s");
  on(monitorCmd, [&](Context& c) { return RunMonitorCommand(c, monitor); });

  CLI::App* ref = app.add_subcommand("ref", "power reference");
  ref->require_subcommand(1, 1);
  on(ref->add_subcommand("scan", "run the unit's power-reference scan"), RunRefScan);

  CLI::App* fw = app.add_subcommand("fw", "firmware images");
  fw->require_subcommand(1, 1);
  // `fw check` and `fw flash` keep separate file variables; flash needs its own options struct for
  // --yes and --retries.
  std::string checkFile;
  CLI::App* fwCheck = fw->add_subcommand("check", "validate an image without sending anything");
  fwCheck->add_option("FILE", checkFile, "firmware image")->required();
  on(fwCheck, [&](Context& c) { return RunFwCheck(c, checkFile); });
  FlashOptions flash;
  CLI::App* fwFlash = fw->add_subcommand("flash", "install an image on the unit (laser goes off)");
  fwFlash->add_option("FILE", flash.file, "firmware image")->required();
  fwFlash->add_flag("--yes,-y", flash.yes,
                    "do not ask for confirmation (needed without a terminal)");
  // A negative count passes the parser and is refused by RunFwFlash before it reads the image.
  fwFlash
      ->add_option("--retries", flash.retries,
                   "unit errors answered with 'send again' when not asking")
      ->capture_default_str();
  on(fwFlash, [&](Context& c) { return RunFwFlash(c, flash); });

  std::string rawCode;
  std::vector<std::string> rawHex;
  CLI::App* raw = app.add_subcommand("raw", "send any request and print the decoded answer");
  raw->add_option("CODE", rawCode, "four-letter command code")->required();
  // Collects the remaining arguments, so `raw CODE 01 02` gives two strings. It is optional, and
  // the vector stays empty when nothing follows the code.
  raw->add_option("HEX", rawHex, "payload bytes in hex (whole 16-bit words)");
  on(raw, [&](Context& c) { return RunRaw(c, rawCode, rawHex); });

  // CLI11 reports help requests as exceptions too. Their types derive from ParseError, so they
  // must be caught before it, or --help would end as a usage error.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // app.exit writes to C++ streams, while the output here is a FILE*; the text is collected in a
    // string first and then copied to `out`.
    std::ostringstream o, e2;
    app.exit(e, o, e2);
    std::fputs(o.str().c_str(), out);
    return kExitOk;
  } catch (const CLI::CallForAllHelp& e) {
    std::ostringstream o, e2;
    app.exit(e, o, e2);
    std::fputs(o.str().c_str(), out);
    return kExitOk;
  } catch (const CLI::ParseError& e) {
    // Trailing newlines are removed so that the hint about --help stays on the same line.
    std::string what = e.what();
    while (!what.empty() && what.back() == '\n') what.pop_back();
    // The same form as Context::Usage, written out because there is no Context yet.
    std::fprintf(err, "dezectl: usage: %s (see dezectl --help)\n", what.c_str());
    return kExitUsage;
  }

  // Built after the parse because it copies the options from `g`. It is destroyed on return, which
  // closes the port once the command has finished.
  Context c(g, stop, out, err, inFd);
  int code = kExitOk;
  // Prepare has already printed the reason and set the code, so the command is not started.
  if (!c.Prepare(&code)) return code;
  // `command` is set by now: the app and each group require one subcommand, and each of those was
  // registered through `on`. A new one added without `on` would leave it empty, and this call
  // would throw std::bad_function_call.
  return command(c);
}

}  // namespace deze::cli
