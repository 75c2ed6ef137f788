/*
 * Carries device calls to the unit and keeps a picture of it, built from the answers, from which
 * the state and the events are made. Client calls and the monitor go through Exchange, which
 * updates the fields under m_mu, collects the changes and hands them to Emit after unlocking. A
 * scan's requests bypass it: they run inside a ScanJob, and CollectScan gathers the points. A
 * sweep is started by StartSweep and then tracked by FollowLoop from the unit's reports. Where
 * both mutexes are needed, m_scanMutex is taken before m_mu.
 */
#include "unit_driver.h"

#include <cmath>

#include "client/describe.h"
#include "client/request_checks.h"
#include "ops/scan.h"
#include "ops/sweep.h"
#include "wire/answer_decoder.h"

namespace deze::tango {

namespace {

using Clock = std::chrono::steady_clock;
// How long one wait of the sweep follower and of the scan collector lasts before they look
// for the driver's end.
constexpr auto kFollowSlice = std::chrono::milliseconds(250);

}  // namespace

const char* StateName(DeviceState s) {
  switch (s) {
    case DeviceState::Init:
      return "INIT";
    case DeviceState::Off:
      return "OFF";
    case DeviceState::On:
      return "ON";
    case DeviceState::Moving:
      return "MOVING";
    case DeviceState::Fault:
      return "FAULT";
  }
  return "UNKNOWN";
}

// A bad port does not throw: m_link stays empty, the reason becomes the fault, and m_starting is
// cleared here because no monitor thread will run to clear it. Requests then return that same
// reason as a LinkError.
UnitDriver::UnitDriver(const std::string& port, int baud, std::chrono::milliseconds monitorPeriod,
                       Sink sink)
    : m_portName(port), m_period(monitorPeriod), m_sink(std::move(sink)) {
  client::PortSpec spec;
  std::string error;
  if (port.empty()) {
    m_portProblem = "the Port property is not set";
  } else if (!client::ParsePort(port, baud, &spec, &error)) {
    m_portProblem = error;
  } else {
    m_link = std::make_unique<client::UnitLink>(spec, m_stop, nullptr);
  }
  if (!m_link) {
    m_fault = m_portProblem;
    m_starting = false;
  }
}

// The order matters. The threads use m_link, so all of them are joined before it is reset, and
// they are told to stop before they are joined.
UnitDriver::~UnitDriver() {
  {
    // Set under the mutex so that a thread between testing its predicate and going to sleep cannot
    // miss the notification.
    std::lock_guard<std::mutex> lock(m_mu);
    m_stopping = true;
  }
  m_cv.notify_all();
  m_stop.Request();  // an exchange in progress ends now
  {
    std::lock_guard<std::mutex> scan(m_scanMutex);
    // Cancelling comes before the join; otherwise the join would last until the scan had run its
    // full course.
    if (m_scanJob) m_scanJob->CancelAndWait();
    EndScanThread();
    m_scanJob.reset();
  }
  if (m_monitor.joinable()) m_monitor.join();
  if (m_followThread.joinable()) m_followThread.join();
  m_link.reset();  // closes the port, its line settings restored; the laser is left as it is
}

// Called once after construction, since assigning to a std::thread that is still running ends the
// process. Without a link there is nothing to read or follow, and the driver stays in the fault
// set by the constructor.
void UnitDriver::Start() {
  if (!m_link) return;
  m_followThread = std::thread([this] { FollowLoop(); });
  m_monitor = std::thread([this] { MonitorLoop(); });
}

StateInputs UnitDriver::InputsLocked() const {
  return StateInputs{m_starting, m_fault.has_value(), m_laserOn, m_sweeping, m_scanning};
}

DeviceState UnitDriver::State() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return StateOf(InputsLocked());
}

std::string UnitDriver::StatusText() const {
  std::lock_guard<std::mutex> lock(m_mu);
  const std::string port = "port " + m_portName;
  std::string text;
  switch (StateOf(InputsLocked())) {
    case DeviceState::Init:
      text = "Starting: reading the unit on " + port + ".";
      break;
    case DeviceState::Fault:
      text = "Fault on " + (m_portName.empty() ? std::string("the port") : port) + ": " +
             m_fault.value_or("") + ".";
      break;
    case DeviceState::Moving:
      // When a scan and a sweep are both marked as running, the scan's text wins. The percentage
      // is cut, not rounded: 49.9 shows as 49 %.
      text = m_scanning ? "Scanning: " + std::to_string(m_scanRunning.wavelengthsNm.size()) +
                              " points so far, on " + port + "."
                        : "Sweeping: " + std::to_string(static_cast<int>(m_sweepPercent)) +
                              " %, on " + port + ".";
      break;
    case DeviceState::On:
      text = "The laser is on" +
             (m_wavelengthNm ? " at " + Format3(*m_wavelengthNm) + " nm" : std::string()) +
             ", on " + port + ".";
      break;
    case DeviceState::Off:
      text = "The laser is off, on " + port + ".";
      break;
  }
  if (!m_scanNote.empty()) text += "\nLast scan: " + m_scanNote;
  return text;
}

// m_toldState starts empty, so the first call reports a state whatever it is. After that, several
// field changes that lead to the same state give no further event.
void UnitDriver::NoteStateLocked(std::vector<Change>& out) {
  const DeviceState s = StateOf(InputsLocked());
  if (m_toldState == s) return;
  m_toldState = s;
  Change c;
  c.what = Change::What::State;
  c.state = s;
  out.push_back(c);
}

// Call it with m_mu released: the sink may call back into the driver, for instance for the status
// text, and that locks m_mu again.
void UnitDriver::Emit(const std::vector<Change>& out) {
  if (!m_sink) return;
  for (const Change& c : out) m_sink(c);
}

// Sends one request, then folds its outcome into the shared fields in one locked step, so a reader
// never sees half an answer. On failure the problem is returned and answer is left untouched, so
// callers test the result before using it.
UnitDriver::Result UnitDriver::Exchange(const Bytes& request, DecodedAnswer* answer) {
  if (!m_link) return Problem{Reason::LinkError, m_portProblem};
  // A port that vanished is opened afresh by this request: a unit that came back is found.
  if (m_link->Lost()) m_link->Close();
  const client::ExchangeResult r = m_link->Exchange(request, true);
  std::vector<Change> out;
  Result result;
  bool close = false;
  {
    std::lock_guard<std::mutex> lock(m_mu);
    if (r.failure) {
      const client::FailureKind kind = r.failure->kind;
      // A switch whose answer was lost may have been carried out: unknown until told.
      const std::string code = CodeOf(request.data(), request.size());
      if (code == "LSON" || code == "LSOF") m_laserOn.reset();
      // Only these two kinds mean the unit could not be reached, so only they set the fault. A
      // UnitError is itself an answer and clears an earlier fault; other kinds leave the fault as
      // it was.
      if (kind == client::FailureKind::Link || kind == client::FailureKind::NoAnswer) {
        m_fault = r.failure->reason;
        m_laserOn.reset();
        close = kind == client::FailureKind::Link;
        if (close) m_sweeping = false;  // no report will come through a closed port
      } else if (kind == client::FailureKind::UnitError) {
        m_fault.reset();  // it answered
      }
      result = ProblemOf(*r.failure);
    } else {
      m_fault.reset();
      const DecodedAnswer& a = r.answer;
      std::optional<double> wl, power;
      std::optional<Range> range;
      switch (a.kind) {
        case AnswerKind::LaserOn:
          m_laserOn = true;
          range = Range{a.rangeFromNm, a.rangeToNm};
          wl = a.wavelengthNm;
          break;
        case AnswerKind::LaserOff:
          m_laserOn = false;
          break;
        case AnswerKind::State:
          m_laserOn = a.laserOn;
          wl = a.wavelengthNm;
          power = a.powerDbm;
          break;
        case AnswerKind::Identity:
          m_laserOn = a.laserOn;
          m_identity = UnitIdentity{
              a.identity.partNumber, a.identity.serialNumber, a.identity.firmwareVersion, {}};
          range = Range{a.rangeFromNm, a.rangeToNm};
          break;
        case AnswerKind::Wavelength:
          wl = a.wavelengthNm;
          break;
        case AnswerKind::Power:
          power = a.powerDbm;
          break;
        default:
          break;
      }
      // A range can also come with the laser-on answer. Before the identity has been read there is
      // no place to keep it, and it is dropped.
      if (range && m_identity) {
        const Range old = m_identity->range;
        m_identity->range = *range;
        if (old.fromNm != range->fromNm || old.toNm != range->toNm)
          out.push_back(Change{Change::What::Range, {}, 0.0, false, nullptr});
      }
      // m_wavelengthNm holds the value last sent as an event, not the one last read: a reading
      // that WavelengthChanged turns down does not replace it. Power below works the same way.
      if (wl && WavelengthChanged(m_wavelengthNm, client::Round3(*wl))) {
        m_wavelengthNm = client::Round3(*wl);
        out.push_back(Change{Change::What::Wavelength, {}, *m_wavelengthNm, false, nullptr});
      }
      if (power && PowerChanged(m_powerDbm, client::Round3(*power))) {
        m_powerDbm = client::Round3(*power);
        out.push_back(Change{Change::What::Power, {}, *m_powerDbm, false, nullptr});
      }
      // The unit ends its sweep when the laser goes off: no end report follows.
      if (m_laserOn == false) m_sweeping = false;
      if (answer) *answer = a;
    }
    // An unknown laser state sends no Output event. If the laser was told as on, becomes unknown
    // and is then read as on again, listeners hear nothing.
    if (m_laserOn && m_laserOn != m_toldOutput) {
      m_toldOutput = m_laserOn;
      out.push_back(Change{Change::What::Output, {}, 0.0, *m_laserOn, nullptr});
    }
    // Comes after all the fields are settled, so one exchange adds at most one State change,
    // placed behind the value changes.
    NoteStateLocked(out);
  }
  if (close) m_link->Close();  // each next request opens it afresh
  Emit(out);
  return result;
}

// Costs an exchange only until the identity is known; later calls use the stored range. The first
// lock is confined to its block because Exchange takes m_mu itself and the mutex is not recursive.
UnitDriver::Result UnitDriver::EnsureRange(Range* r) {
  {
    std::lock_guard<std::mutex> lock(m_mu);
    if (m_identity) {
      *r = m_identity->range;
      return std::nullopt;
    }
  }
  if (Result p = Exchange(BuildSnfv())) return p;
  std::lock_guard<std::mutex> lock(m_mu);
  if (!m_identity) return Problem{Reason::UnitError, "the unit did not tell its range"};
  *r = m_identity->range;
  return std::nullopt;
}

void UnitDriver::MonitorLoop() {
  Exchange(BuildSnfv());
  {
    std::vector<Change> out;
    {
      std::lock_guard<std::mutex> lock(m_mu);
      // INIT ends here whether or not the identity was read; a link failure has by now left its
      // reason in m_fault.
      m_starting = false;
      NoteStateLocked(out);
    }
    Emit(out);
  }
  // STAT tells the laser, the wavelength and the power in one exchange.
  Exchange(BuildStat());
  std::unique_lock<std::mutex> lock(m_mu);
  for (;;) {
    // The period is the pause between exchanges, not the distance between their starts: with 1000
    // ms and an exchange of 50 ms, reads begin about 1050 ms apart. StartSweep's notification also
    // wakes this wait, but the predicate sends it back to sleep for the rest of the time. A period
    // of 0 leaves just the two reads above.
    if (m_period.count() == 0) {
      m_cv.wait(lock, [this] { return m_stopping; });
    } else {
      m_cv.wait_for(lock, m_period, [this] { return m_stopping; });
    }
    if (m_stopping) return;
    lock.unlock();
    Exchange(BuildStat());
    lock.lock();
  }
}

void UnitDriver::FollowLoop() {
  std::unique_lock<std::mutex> lock(m_mu);
  for (;;) {
    m_cv.wait(lock, [this] { return m_stopping || (m_sweeping && m_follower); });
    if (m_stopping) return;
    const uint64_t id = m_sweepId;
    // Only this thread calls the follower; a new sweep brings a new one.
    const std::shared_ptr<client::SweepFollower> follower = m_follower;
    lock.unlock();
    // Waits without m_mu, so calls go on meanwhile. The slice bounds how long the destructor may
    // have to wait for this thread.
    const client::SweepEvent e = follower->Next(Clock::now() + kFollowSlice, false);
    lock.lock();
    // The sweep may have been stopped or replaced while the lock was free. m_sweeping alone would
    // miss a stop followed by a new start; the number catches it: an event taken for sweep 3 is
    // dropped once m_sweepId is 4.
    if (!m_sweeping || m_sweepId != id) continue;
    std::vector<Change> out;
    if (e.kind == client::SweepEvent::Kind::Report) {
      // A negative percentage means the report carries none, and the last known value stays. The
      // last report sets 100 whatever it carries.
      if (e.progress.percent >= 0) m_sweepPercent = e.progress.percent;
      if (e.progress.last) {
        m_sweepPercent = 100.0;
        m_sweeping = false;
      }
      out.push_back(Change{Change::What::SweepProgress, {}, m_sweepPercent, false, nullptr});
    } else if (e.kind == client::SweepEvent::Kind::Failed) {
      m_sweeping = false;
      if (e.problem == client::SweepProblem::PortLost) m_fault = e.failure.reason;
    }
    NoteStateLocked(out);
    lock.unlock();
    Emit(out);
    lock.lock();
  }
}

UnitDriver::Result UnitDriver::ReadWavelength(double* nm) {
  DecodedAnswer a;
  if (Result p = Exchange(BuildGtwl(), &a)) return p;
  *nm = client::Round3(a.wavelengthNm);
  return std::nullopt;
}

// A value that is not finite is refused before anything is sent. The range must be known before
// the check, so the first call may cost two exchanges.
UnitDriver::Result UnitDriver::SetWavelength(double nm) {
  if (Result p = CheckFinite(nm, "the wavelength")) return p;
  Range range;
  if (Result p = EnsureRange(&range)) return p;
  int32_t pm = 0;
  if (Result p = CheckWavelength(nm, range, &pm)) return p;
  return Exchange(BuildGowlPm(pm));
}

UnitDriver::Result UnitDriver::ReadPower(double* dbm) {
  DecodedAnswer a;
  if (Result p = Exchange(BuildLspw(), &a)) return p;
  *dbm = client::Round3(a.powerDbm);
  return std::nullopt;
}

UnitDriver::Result UnitDriver::ReadOutput(bool* on) {
  DecodedAnswer a;
  if (Result p = Exchange(BuildStat(), &a)) return p;
  *on = a.laserOn;
  return std::nullopt;
}

UnitDriver::Result UnitDriver::SetOutput(bool on) {
  // The scan cannot go on without light: it ends first, its points kept.
  if (!on) {
    // Held only while the scan is ended, and released before the switch-off is sent. By then the
    // collector has stored the points and cleared m_scanning.
    std::lock_guard<std::mutex> scan(m_scanMutex);
    if (m_scanJob) m_scanJob->CancelAndWait();
    EndScanThread();
  }
  return Exchange(on ? BuildLson() : BuildLsof());
}

// The temperature comes in the identity answer, so this read also refreshes the stored identity.
UnitDriver::Result UnitDriver::ReadTemperature(double* celsius) {
  DecodedAnswer a;
  if (Result p = Exchange(BuildSnfv(), &a)) return p;
  *celsius = client::Round3(a.identity.temperatureC);
  return std::nullopt;
}

UnitDriver::Result UnitDriver::ReadIdentity(UnitIdentity* id) {
  Range r;
  if (Result p = EnsureRange(&r)) return p;
  // The dereference below holds because EnsureRange succeeds only with an identity present, and
  // nothing clears m_identity afterwards.
  std::lock_guard<std::mutex> lock(m_mu);
  *id = *m_identity;
  return std::nullopt;
}

UnitDriver::Result UnitDriver::Step(bool up, long long pm) {
  if (Result p = CheckStepPm(pm)) return p;
  // Narrowed only after CheckStepPm has accepted the full long long value.
  const auto step = static_cast<int32_t>(pm);
  return Exchange(up ? BuildUpwl(step) : BuildDnwl(step));
}

UnitDriver::Result UnitDriver::PowerReference() { return Exchange(BuildSref()); }

SweepSettings UnitDriver::SettingsOf(const SweepConfig& c) {
  SweepSettings s;
  s.stepped = c.stepped;
  s.startNm = c.startNm;
  s.stopNm = c.stopNm;
  s.stepNm = c.stepNm;
  s.dwellMs = c.dwellMs;
  s.cycles = c.cycles;
  // An index outside the table leaves the speed at the default of SweepSettings, so the table is
  // never read out of bounds.
  if (c.speedIndex >= 0 && c.speedIndex < static_cast<int>(kSweepSpeedTable.size()))
    s.speed = kSweepSpeedTable[static_cast<std::size_t>(c.speedIndex)];
  return s;
}

SweepConfig UnitDriver::Sweep() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_sweepConfig;
}

UnitDriver::Result UnitDriver::SetSweep(const SweepConfig& c) {
  for (double v : {c.startNm, c.stopNm, c.stepNm})
    if (Result p = CheckFinite(v, "a sweep setting")) return p;
  // Every setting is checked, the other mode's too: a value that cannot be sent is refused
  // when it is written, not when the mode that uses it starts.
  for (bool stepped : {c.stepped, !c.stepped}) {
    SweepConfig as = c;
    as.stepped = stepped;
    SweepSetup f;
    if (Result p = CheckSweep(SettingsOf(as), &f)) return p;
  }
  // Reached only when both modes pass; a refused set-up leaves the previous one in force.
  std::lock_guard<std::mutex> lock(m_mu);
  m_sweepConfig = c;
  return std::nullopt;
}

double UnitDriver::SweepPercent() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_sweepPercent;
}

UnitDriver::Result UnitDriver::StartSweep() {
  // Tested here as well as in Exchange, because the follower below is built on *m_link before any
  // request is made.
  if (!m_link) return Problem{Reason::LinkError, m_portProblem};
  SweepSetup f;
  if (Result p = CheckSweepStart(SettingsOf(Sweep()), &f)) return p;
  // Made before the request: reports can follow the set-up's answer closely.
  auto follower =
      std::make_shared<client::SweepFollower>(*m_link, f, client::SweepReportSilence(f));
  if (Result p = Exchange(BuildSwst(f))) return p;
  follower->Started();
  std::vector<Change> out;
  {
    // The flag, the number and the follower change together under the lock, so FollowLoop cannot
    // pair a new number with an old follower. A refused set-up returns earlier and leaves these
    // fields alone.
    std::lock_guard<std::mutex> lock(m_mu);
    m_sweeping = true;
    ++m_sweepId;
    m_follower = std::move(follower);
    m_sweepPercent = 0.0;
    out.push_back(Change{Change::What::SweepProgress, {}, 0.0, false, nullptr});
    NoteStateLocked(out);
  }
  m_cv.notify_all();
  Emit(out);
  return std::nullopt;
}

UnitDriver::Result UnitDriver::StopSweep() {
  // If the stop request fails, m_sweeping is not cleared here, so the unit's reports are still
  // followed.
  if (Result p = Exchange(BuildSwsp())) return p;
  std::vector<Change> out;
  {
    std::lock_guard<std::mutex> lock(m_mu);
    m_sweeping = false;
    NoteStateLocked(out);
  }
  Emit(out);
  return std::nullopt;
}

UnitDriver::Result UnitDriver::Scan(const std::vector<double>& args) {
  if (!m_link) return Problem{Reason::LinkError, m_portProblem};
  Range range;
  if (Result p = EnsureRange(&range)) return p;
  ScanSettings s;
  if (Result p = CheckScanArgs(args, range, &s)) return p;
  std::lock_guard<std::mutex> scan(m_scanMutex);
  // Must precede the reset of m_scanJob, since the collector works through a reference to that
  // job. It also leaves m_collector free to take a new thread.
  EndScanThread();  // the last scan's collector has ended, or ends now
  std::vector<Change> out;
  {
    std::lock_guard<std::mutex> lock(m_mu);
    // Set before the job and its collector exist, so the collector's clearing of the flag cannot
    // be overwritten. m_scan keeps the previous spectra until this scan ends.
    m_scanning = true;
    m_scanRunning = ScanData{};
    m_scanNote.clear();
    NoteStateLocked(out);
  }
  m_scanJob.reset();
  // The settings are captured by copy because the job goes on after Scan has returned.
  m_scanJob = std::make_unique<client::ScanJob>(
      *m_link, [this, s](client::ScanLink& link, const ScanPointSink& sink, std::string* message) {
        ScanContext ctx;
        ctx.sweepRunning = [this] {
          std::lock_guard<std::mutex> lock(m_mu);
          return m_sweeping;
        };
        const ScanResult r = RunScan(s, link.Exchange(), link.Cancel(), sink, ctx);
        *message = r.message;
        return r.end;
      });
  m_collector = std::thread([this] { CollectScan(); });
  Emit(out);
  return std::nullopt;
}

// Takes m_mu but never m_scanMutex, which is why callers can hold m_scanMutex while they join this
// thread.
void UnitDriver::CollectScan() {
  client::ScanJob& job = *m_scanJob;
  for (;;) {
    if (const auto p = job.Take(Clock::now() + kFollowSlice)) {
      std::lock_guard<std::mutex> lock(m_mu);
      m_scanRunning.wavelengthsNm.push_back(p->setNm);
      m_scanRunning.powersDbm.push_back(client::Round3(p->powerDbm));
      // Goes straight back for the next point; the job's end is looked at only after a slice that
      // brought none.
      continue;
    }
    if (job.Ended()) break;
  }
  const std::optional<client::ScanJobEnd> end = job.End();
  std::vector<Change> out;
  {
    std::lock_guard<std::mutex> lock(m_mu);
    m_scan = std::move(m_scanRunning);
    m_scanRunning = ScanData{};
    m_scanning = false;
    // A completed scan leaves the note empty, as Scan cleared it. Otherwise the note gives the
    // kind of end, then for 12 points " after 12 points", then the message if there is one.
    if (end && end->end != ScanEnd::Completed)
      m_scanNote = ScanEndText(end->end) + " after " + std::to_string(m_scan.wavelengthsNm.size()) +
                   " points" + (end->message.empty() ? "" : ": " + end->message);
    // The event gets its own copy of the spectra, so a later scan that replaces m_scan does not
    // alter what the sink still holds.
    out.push_back(Change{Change::What::Scan, {}, 0.0, false, std::make_shared<ScanData>(m_scan)});
    NoteStateLocked(out);
  }
  Emit(out);
}

// Call it with m_scanMutex held and m_mu free: the collector needs m_mu to store its result, so
// joining under m_mu would deadlock. Without a collector it does nothing.
void UnitDriver::EndScanThread() {
  if (m_collector.joinable()) m_collector.join();
}

ScanData UnitDriver::LastScan() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_scan;
}

UnitDriver::Result UnitDriver::Stop() {
  {
    std::lock_guard<std::mutex> scan(m_scanMutex);
    if (m_scanJob) m_scanJob->CancelAndWait();
    EndScanThread();
  }
  bool sweeping = false;
  {
    // The flag is copied out so that m_mu is free again when StopSweep locks it. With no sweep
    // running nothing is sent, and Stop reports success.
    std::lock_guard<std::mutex> lock(m_mu);
    sweeping = m_sweeping;
  }
  return sweeping ? StopSweep() : std::nullopt;
}

}  // namespace deze::tango
