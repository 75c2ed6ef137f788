// The commands. Each checks its values before anything is sent, runs its requests on
// the context's port, prints its result (text or JSON) and returns the exit code.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "client/power_meter.h"
#include "client/request_checks.h"
#include "context.h"
#include "ops/scan.h"

namespace deze::cli {

// The shared client library's names (UnitLink, Failure, StopToken, ...).
using namespace ::deze::client;

int RunPorts(Context& c);
int RunInfo(Context& c);
int RunState(Context& c);

int RunWlGet(Context& c);
int RunWlSet(Context& c, double nm);
int RunWlStep(Context& c, bool up, long long pm);

struct PowerOptions {
  std::optional<double> watchS;  // empty: one reading; 0: until Ctrl-C
  double intervalS = 3.0;        // the window's automatic reading: every third second
  bool csv = false;
};
int RunPower(Context& c, const PowerOptions& o);

int RunLaser(Context& c, bool on);
int RunRefScan(Context& c);
int RunRaw(Context& c, const std::string& code, const std::vector<std::string>& hex);

int RunSweep(Context& c, const SweepOptions& o);
int RunSweepStop(Context& c);

// A power meter as dezectl names it.
struct MeterCommandOptions {
  std::string address;  // empty: none
  std::string query = kDefaultMeterQuery;
  std::string unit = "dBm";
};
struct ScanCommandOptions {
  ScanSettings settings;
  bool csv = false;
  MeterCommandOptions meter;
  std::string reference;  // a meter scan's CSV; empty: none
};
int RunScanCommand(Context& c, const ScanCommandOptions& o);
struct MonitorCommandOptions {
  MonitorSettings settings;
  bool csv = false;
};
int RunMonitorCommand(Context& c, const MonitorCommandOptions& o);
// One reading of a power meter (a check of the wiring); the unit is not asked.
int RunMeterCommand(Context& c, const MeterCommandOptions& o);

int RunFwCheck(Context& c, const std::string& file);
struct FlashOptions {
  std::string file;
  bool yes = false;  // confirmed on the command line
  int retries = 3;   // unit errors answered with "send again" when not asking
};
int RunFwFlash(Context& c, const FlashOptions& o);

}  // namespace deze::cli
