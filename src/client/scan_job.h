// A power scan or monitor run on a thread of its own over a front-end's unit link: its
// points go to the caller through a bounded queue, a cancel ends its waits and the exchange
// in progress, and its end comes with the failure in the client's terms.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "client/background_run.h"
#include "client/scan_link.h"

namespace deze::client {

struct ScanJobEnd {
  ScanEnd end = ScanEnd::Completed;
  std::string message;             // why it was refused or failed
  std::optional<Failure> failure;  // for UnitError, LinkError, Refused and Stopped
  bool outside = false;            // the failure is one the body kept (the power meter's)
};

class ScanJob {
 public:
  using Clock = std::chrono::steady_clock;
  // Runs RunScan or RunMonitor over the link's exchange, handing points to the sink.
  using Body = std::function<ScanEnd(ScanLink&, const ScanPointSink&, std::string* message)>;

  // Starts the body at once. `queueLimit`: points held before the run waits for the caller.
  ScanJob(UnitLink& link, Body body, std::size_t queueLimit = kMonitorKeep);
  ~ScanJob();
  ScanJob(const ScanJob&) = delete;
  ScanJob& operator=(const ScanJob&) = delete;

  std::optional<ScanPoint> Take(Clock::time_point until) { return m_run.Take(until); }
  bool Ended() const { return m_run.Ended(); }
  std::deque<ScanPoint> TakeRest() { return m_run.TakeRest(); }
  // Ends the run at once (its waits, an exchange in progress) and waits for it.
  void CancelAndJoin() { m_run.CancelAndJoin(); }
  // The same without the join, for another thread than the owner's.
  void CancelAndWait() { m_run.CancelAndWait(); }
  // Waits for the run to end by itself.
  void Join() { m_run.Join(); }
  // How it ended, once it has.
  std::optional<ScanJobEnd> End() const { return m_run.ResultIfEnded(); }

 private:
  UnitLink& m_link;
  ScanLink m_scanLink;
  std::mutex m_runnerMutex;
  std::thread::id m_runner;                    // the run's thread, once it has started
  BackgroundRun<ScanPoint, ScanJobEnd> m_run;  // last: its thread uses the rest
};

}  // namespace deze::client
