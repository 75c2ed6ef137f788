// The sweep as the instrument's shared state: started and stopped by commands, followed
// through its reports by the shared sweep follower on a thread of its own, and waited for
// by *OPC? and *WAI.
#include "client/request_checks.h"
#include "instrument.h"
#include "instrument_detail.h"

namespace deze::scpi {

using namespace detail;

namespace {

// How long one wait of the follower or of *OPC? lasts before it looks again (a request to
// stop, the peer gone).
constexpr auto kFollowSlice = std::chrono::milliseconds(250);
constexpr auto kWaitSlice = std::chrono::milliseconds(200);

// What a waiting *OPC? reports for a sweep that was given up.
Error ProblemError(const client::SweepEvent& e, std::chrono::milliseconds silence) {
  switch (e.problem) {
    case client::SweepProblem::UnitError:
      return Error{static_cast<int>(e.failure.status),
                   e.failure.statusText.empty()
                       ? "the sweep report has status " + std::to_string(e.failure.status)
                       : e.failure.statusText};
    case client::SweepProblem::PortLost:
      return Error{kHardwareError, "the port vanished during the sweep"};
    case client::SweepProblem::Damaged:
      return Error{kHardwareError, e.failure.reason};
    default:
      return Error{kHardwareError,
                   "no sweep report for " + std::to_string(silence.count()) + " ms"};
  }
}

}  // namespace

bool Instrument::StartSweep(Context& x) {
  using Mode = Settings::Mode;
  if (m_settings.mode == Mode::Manual) return x.Fail(kSettingsConflict, "the sweep mode is MANual");
  if (SweepRunning()) return x.Fail(kSettingsConflict, "a sweep is running");
  SweepSetup f;
  if (const auto refused =
          client::SweepSetupFor(Options(m_settings, m_settings.mode == Mode::Stepped), &f))
    return x.Fail(kDataOutOfRange, refused->Say(""));
  // Made before the request: reports can follow the set-up's answer closely.
  auto follower = std::make_shared<client::SweepFollower>(m_link, f, client::SweepReportSilence(f));
  client::FailureKind failure = client::FailureKind::None;
  const bool accepted = Exchange(x, BuildSwst(f), nullptr, &failure);
  // An answer that did not come, or came damaged, leaves the start in doubt: the unit may
  // sweep all the same. Its reports are followed from the request on; the first one shows
  // the sweep runs.
  const bool inDoubt =
      failure == client::FailureKind::NoAnswer || failure == client::FailureKind::Framing;
  if (!accepted && !inDoubt) return false;
  if (accepted) follower->Started();
  {
    std::lock_guard<std::mutex> lock(m_sweepMutex);
    m_sweep.running = true;
    m_sweep.confirmed = accepted;
    ++m_sweep.id;
    m_sweep.follower = std::move(follower);
    m_sweep.percent = 0;
    m_sweep.problem = Error{};
  }
  m_sweepCv.notify_all();
  return accepted;
}

bool Instrument::StopSweep(Context& x) {
  if (!Exchange(x, BuildSwsp())) return false;
  {
    std::lock_guard<std::mutex> lock(m_sweepMutex);
    EndSweepLocked();
  }
  return true;
}

bool Instrument::SweepProgress(Context& x) {
  if (!x.NoParams()) return false;
  std::lock_guard<std::mutex> lock(m_sweepMutex);
  x.Answer(std::to_string(m_sweep.percent));
  return true;
}

bool Instrument::SweepRunning() const {
  std::lock_guard<std::mutex> lock(m_sweepMutex);
  return m_sweep.running;
}

void Instrument::EndSweepLocked(Error problem) {
  if (!m_sweep.running) return;
  m_sweep.running = false;
  m_sweep.problem = std::move(problem);
  m_sweepCv.notify_all();
}

Instrument::WaitEnd Instrument::WaitSweepEnd(Connection& c) {
  const auto limit = Clock::now() + kSweepWaitLimit;
  std::unique_lock<std::mutex> lock(m_sweepMutex);
  const uint64_t id = m_sweep.id;
  while (m_sweep.running && m_sweep.id == id) {
    if (m_stopping || m_stop.Requested()) return WaitEnd::GivenUp;
    if (Clock::now() >= limit) {
      c.status.Push(Error{kHardwareError, "the sweep did not end in time"});
      return WaitEnd::Failed;
    }
    m_sweepCv.wait_for(lock, kWaitSlice);
    if (m_sweep.running && m_sweep.id == id) {
      lock.unlock();
      const bool gone = c.gone();
      lock.lock();
      if (gone) return WaitEnd::GivenUp;
    }
  }
  if (m_sweep.id == id && m_sweep.problem.code != 0) {
    c.status.Push(m_sweep.problem);  // not followed to its end: no "complete" to report
    return WaitEnd::Failed;
  }
  return WaitEnd::Ended;
}

void Instrument::FollowReports() {
  std::unique_lock<std::mutex> lock(m_sweepMutex);
  for (;;) {
    m_sweepCv.wait(lock, [this] { return m_stopping || m_sweep.running; });
    if (m_stopping) return;
    const uint64_t id = m_sweep.id;
    // Only this thread calls the follower; a new sweep brings a new one.
    const std::shared_ptr<client::SweepFollower> follower = m_sweep.follower;
    lock.unlock();
    // Not interruptible: the server's stop ends this loop through m_stopping.
    const client::SweepEvent e = follower->Next(Clock::now() + kFollowSlice, false);
    lock.lock();
    if (!m_sweep.running || m_sweep.id != id) continue;
    switch (e.kind) {
      case client::SweepEvent::Kind::Report:
        m_sweep.confirmed = true;
        if (e.progress.percent >= 0) m_sweep.percent = e.progress.percent;
        if (e.progress.last) {
          m_sweep.percent = 100;
          EndSweepLocked();
        }
        break;
      case client::SweepEvent::Kind::Failed:
        // No longer followed: the sweep state says so, and a waiting *OPC? reports why.
        // A start in doubt that no report confirmed: the unit never swept, and the start's
        // own error was queued already.
        EndSweepLocked(m_sweep.confirmed ? ProblemError(e, follower->Silence()) : Error{});
        break;
      case client::SweepEvent::Kind::Pending:
      case client::SweepEvent::Kind::Interrupted:
        break;
    }
  }
}

}  // namespace deze::scpi
