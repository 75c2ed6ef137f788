// The unit as a SCPI instrument: one owner of the link for every connection, the settings
// that are the instrument's state (sweep set-up, up/down step, power unit) shared by all,
// and the sweep followed through its reports. Each connection brings its own error queue
// and status registers (Connection).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/sweep_follower.h"
#include "client/unit_link.h"
#include "scpi_parser.h"

namespace deze::scpi {

// What a failed query answers: SCPI's not-a-number, which no measured value can be.
constexpr const char* kNotANumber = "9.91E37";

// What one connection keeps between its lines.
struct Connection {
  StatusModel status;
  uint64_t opcSweep = 0;  // *OPC given while this sweep ran: the OPC bit follows its end
  // The instrument's counts of sweeps started and of times the unit fell silent, as this
  // connection last saw them: what rose in between is latched into its event registers.
  bool statusSeen = false;
  uint64_t seenSweeps = 0;
  uint64_t seenSilences = 0;
  // True once the peer has gone: waits for a sweep end give up then.
  std::function<bool()> gone = [] { return false; };
};

// The sweep set-up and the other settings, as the window starts with them.
struct Settings {
  enum class Mode { Manual, Continuous, Stepped };
  Mode mode = Mode::Manual;
  double startNm = 1260.0;
  double stopNm = 1340.0;
  double stepNm = 5.0;
  long long cycles = 1;
  long long dwellMs = 200;
  double speed = 400.0;
  long long wlStepPm = 10;
  bool powerInWatts = false;
};

class Instrument {
 public:
  // How long *OPC? and *WAI wait for a sweep's end at most.
  static constexpr std::chrono::hours kSweepWaitLimit{4};

  Instrument(const client::PortSpec& port, client::StopToken& stop,
             std::chrono::milliseconds answerWait = std::chrono::milliseconds(0));
  ~Instrument();
  Instrument(const Instrument&) = delete;
  Instrument& operator=(const Instrument&) = delete;

  // Runs one line's program messages in order for a connection. Errors go to its queue;
  // a command error (-1xx) ends the line there, an execution error does not. The answers of the
  // queries, joined with ';'; nothing when the line ran no query. A query that failed answers
  // kNotANumber in its place (*IDN?: a placeholder identity) and queues its error.
  std::optional<std::string> ExecuteLine(std::string_view line, Connection& c);

  // Lets a waiting *OPC?/*WAI give up (the server is stopping).
  void Shutdown();

  // Where remarks of the link go (a network server's choice of line settings).
  void SetRemarkSink(std::function<void(const std::string&)> sink) {
    m_link.m_remarkSink = std::move(sink);
  }

 private:
  struct Context;
  struct Identity {
    std::string serial, firmware;
    double fromNm = 0.0, toNm = 0.0;
  };
  struct Command;
  struct SweepSettingRow;
  using Handler = bool (Instrument::*)(Context&);

  static const std::vector<Command>& Table();
  static const std::vector<SweepSettingRow>& SweepSettingRows();

  // Commands (run under m_unitMutex). False when they failed (error queued).
  bool Idn(Context& x);
  bool Rst(Context& x);
  bool Cls(Context& x);
  bool Ese(Context& x);
  bool Esr(Context& x);
  bool Sre(Context& x);
  bool Stb(Context& x);
  bool Opc(Context& x);
  bool Tst(Context& x);
  bool StatOperationEvent(Context& x);
  bool StatOperationCondition(Context& x);
  bool StatOperationEnable(Context& x);
  bool StatQuestionableEvent(Context& x);
  bool StatQuestionableCondition(Context& x);
  bool StatQuestionableEnable(Context& x);
  bool StatPreset(Context& x);
  // A STATus register's event (read and cleared), condition and enable mask.
  static bool StatusEvent(Context& x, StatusModel::Register& r);
  static bool StatusCondition(Context& x, const StatusModel::Register& r);
  static bool StatusEnable(Context& x, StatusModel::Register& r);
  bool SystError(Context& x);
  bool SystErrorCount(Context& x);
  bool SystVersion(Context& x);
  bool SystTemperature(Context& x);
  bool Wavelength(Context& x);
  bool WavelengthStep(Context& x);
  bool Output(Context& x);
  bool MeasurePower(Context& x);
  bool PowerUnit(Context& x);
  bool SweepMode(Context& x);
  // STARt, STOP, STEP, DWELl, SPEed and CYCLes: one handler over the rows of one table.
  bool SweepSetting(Context& x);
  bool SweepState(Context& x);
  bool SweepProgress(Context& x);
  bool PowerReferenceScan(Context& x);

  // One request to the unit; on failure the error is queued, the failure's kind put in
  // `failure` and false returned. Keeps the identity, range and laser state that answers tell.
  bool Exchange(Context& x, const Bytes& request, DecodedAnswer* answer = nullptr,
                client::FailureKind* failure = nullptr);
  // The identity, read once per opening of the port.
  const Identity* UnitIdentity(Context& x);
  bool StartSweep(Context& x);
  bool StopSweep(Context& x);
  // A sweep setting changed: the set-up checked as the unit would run it, refused for what
  // is this row's setting's own fault.
  bool CheckSetup(Context& x, const Settings& s, const SweepSettingRow& row);
  // The unit answered a request, or did not (no answer, port gone or missing).
  void UnitAnswered(bool answered);
  // Brings a connection's status up to the instrument's state: the conditions, the events
  // that rose since it last looked, and the OPC bit of a sweep that ended.
  void SyncStatus(Connection& c);

  // Sweep following (m_sweepMutex), by the shared sweep follower on m_follower.
  bool SweepRunning() const;
  // How a wait for the sweep's end came out: the sweep ended; it failed or outlasted the wait
  // (error queued); or the wait was given up because the peer went or the server stops.
  enum class WaitEnd { Ended, Failed, GivenUp };
  WaitEnd WaitSweepEnd(Connection& c);
  void FollowReports();
  void EndSweepLocked(Error problem = {});

  client::UnitLink m_link;
  client::StopToken& m_stop;

  // Thread rules. m_unitMutex is held for the whole of one line, across its exchanges
  // with the unit, except while *OPC?/*WAI wait: that is what serializes the connections.
  // The port's receive thread never takes it (it only fills the frame queue), so the wait
  // for an answer cannot deadlock. m_sweepMutex may be taken while m_unitMutex is held,
  // never the other way; the report follower takes only m_sweepMutex, and *OPC?/*WAI wait
  // on m_sweepCv without holding m_unitMutex.
  std::mutex m_unitMutex;  // one line at a time reaches the unit; guards the fields below
  Settings m_settings;
  std::optional<Identity> m_identity;
  std::optional<bool> m_laserOn;
  bool m_lossReported = false;  // the port's loss was told to a client
  bool m_unitSilent = false;    // the last request got no answer, or the port is gone
  uint64_t m_unitSilences = 0;  // times the unit fell silent

  mutable std::mutex m_sweepMutex;
  std::condition_variable m_sweepCv;
  struct SweepState {
    bool running = false;
    uint64_t id = 0;  // counts sweeps started
    // The running sweep's follower: set by the command that starts it, used by the follower
    // thread only.
    std::shared_ptr<client::SweepFollower> follower;
    // False while no report has shown that a sweep whose start's answer was lost runs: given
    // up quietly if none comes within the reports' silence limit.
    bool confirmed = true;
    int percent = 0;
    // Why the last sweep stopped being followed without its end report (code 0: it ended
    // or was stopped): what a waiting *OPC? reports instead of answering.
    Error problem;
  } m_sweep;
  bool m_stopping = false;
  std::thread m_follower;  // last: started once the rest exists
};

}  // namespace deze::scpi
