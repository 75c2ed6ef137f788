// One unit behind one Tango device, without Tango: the link, what the unit last told
// (laser, wavelength, power, identity), the state made of it, the sweep followed through
// its reports, the scan on a thread of its own and the monitor that reads the unit every
// period. Every request goes through the one unit link, one transaction at a time, whoever
// makes it (a client's call, the monitor, the scan). What changed goes to a sink as values;
// the device turns them into Tango events.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/scan_job.h"
#include "client/stop_token.h"
#include "client/sweep_follower.h"
#include "client/unit_link.h"
#include "device_rules.h"

namespace deze::tango {

struct ScanData;

// A change worth an event.
struct Change {
  enum class What {
    State,          // state (its status text changed with it)
    Wavelength,     // value, nm
    Power,          // value, dBm
    Output,         // on
    SweepProgress,  // value, %
    Scan,           // a scan ended: its spectra are LastScan()
    Range,          // the unit's range became known or changed: Identity()
  };
  What what = What::State;
  DeviceState state = DeviceState::Init;
  double value = 0.0;
  bool on = false;
  std::shared_ptr<const ScanData> scan;  // Scan: the spectra, as they were when it ended
};

struct UnitIdentity {
  std::string partNumber, serialNumber, firmwareVersion;
  Range range;
};

// The sweep set-up as the device keeps it until StartSweep.
struct SweepConfig {
  bool stepped = false;
  double startNm = 1260.0;
  double stopNm = 1340.0;
  double stepNm = 5.0;
  long long dwellMs = 200;
  long long cycles = 1;
  int speedIndex = 0;  // into kSweepSpeedTable
};

struct ScanData {
  std::vector<double> wavelengthsNm;  // the set values
  std::vector<double> powersDbm;
};

class UnitDriver {
 public:
  using Sink = std::function<void(const Change&)>;
  using Result = std::optional<Problem>;  // empty: done

  // `port` as the Port property gives it; a name that cannot be a port leaves the driver in
  // FAULT with the reason. `monitorPeriod` 0: no monitor. `sink` is called on any of the
  // driver's threads or the caller's, never with a lock of the driver held; it must not
  // block (the device queues the change for its publisher).
  UnitDriver(const std::string& port, int baud, std::chrono::milliseconds monitorPeriod, Sink sink);
  // Ends the scan, the monitor and the following of a sweep and closes the port, leaving
  // the laser as it is.
  ~UnitDriver();
  UnitDriver(const UnitDriver&) = delete;
  UnitDriver& operator=(const UnitDriver&) = delete;

  // Reads the identity and the state on the monitor's thread; INIT until it has.
  void Start();

  DeviceState State() const;
  std::string StatusText() const;

  Result ReadWavelength(double* nm);
  Result SetWavelength(double nm);
  Result ReadPower(double* dbm);
  Result ReadOutput(bool* on);
  Result SetOutput(bool on);
  Result ReadTemperature(double* celsius);
  Result ReadIdentity(UnitIdentity* id);
  Result Step(bool up, long long pm);
  Result PowerReference();
  Result StartSweep();
  Result StopSweep();
  // Starts a scan in the background; its spectra replace the last ones when it ends.
  Result Scan(const std::vector<double>& args);
  // Ends a scan (its points so far are kept) and a sweep.
  Result Stop();

  SweepConfig Sweep() const;
  // Takes the set-up when its frame can carry it.
  Result SetSweep(const SweepConfig& c);
  double SweepPercent() const;
  ScanData LastScan() const;
  const std::string& PortName() const { return m_portName; }

 private:
  Result Exchange(const Bytes& request, DecodedAnswer* answer = nullptr);
  Result EnsureRange(Range* r);
  void MonitorLoop();
  void FollowLoop();
  void CollectScan();
  void EndScanThread();
  // Appends a State change when the state moved since the last one told. m_mu held.
  void NoteStateLocked(std::vector<Change>& out);
  void Emit(const std::vector<Change>& out);
  StateInputs InputsLocked() const;
  static SweepSettings SettingsOf(const SweepConfig& c);

  const std::string m_portName;
  const std::chrono::milliseconds m_period;
  Sink m_sink;
  client::StopToken m_stop;
  std::string m_portProblem;                 // the Port property cannot be a port
  std::unique_ptr<client::UnitLink> m_link;  // none when it cannot

  // Thread rules: m_mu guards the fields below and is never held across an exchange or a
  // call to the sink. The monitor, the sweep follower and the scan collector each have a
  // thread; the device's calls come on Tango's threads.
  mutable std::mutex m_mu;
  std::condition_variable m_cv;
  bool m_stopping = false;
  bool m_starting = true;
  std::optional<std::string> m_fault;  // why the unit cannot be reached
  std::optional<bool> m_laserOn;
  std::optional<UnitIdentity> m_identity;
  std::optional<double> m_wavelengthNm, m_powerDbm;  // the values last told in events
  std::optional<DeviceState> m_toldState;
  std::optional<bool> m_toldOutput;
  SweepConfig m_sweepConfig;
  bool m_sweeping = false;
  uint64_t m_sweepId = 0;
  std::shared_ptr<client::SweepFollower> m_follower;
  double m_sweepPercent = 0.0;
  bool m_scanning = false;
  std::string m_scanNote;  // how the last scan ended, when not completed
  ScanData m_scan;
  ScanData m_scanRunning;

  std::mutex m_scanMutex;  // the scan job and its collector: one Scan or Stop at a time
  std::unique_ptr<client::ScanJob> m_scanJob;
  std::thread m_collector;
  std::thread m_monitor;
  std::thread m_followThread;
};

// "ON", "OFF", ...: Tango's names for the states, for status texts.
const char* StateName(DeviceState s);

}  // namespace deze::tango
