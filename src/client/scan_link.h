// A scan or monitor run over a front-end's unit link: each exchange goes through the link
// (its answer wait, its trace), the failure of the exchange that ended the run is kept in
// the client's terms (for an exit code or an exception), and a stop request (Ctrl-C) cancels
// the run: its settle and interval waits end at once, and the link ends a wait in progress.
#pragma once

#include <optional>

#include "client/stop_token.h"
#include "client/unit_link.h"
#include "ops/scan.h"

namespace deze::client {

class ScanLink {
 public:
  ScanLink(UnitLink& link, StopToken& stop);
  ScanLink(const ScanLink&) = delete;
  ScanLink& operator=(const ScanLink&) = delete;

  // For RunScan and RunMonitor; valid while this object lives. Call on one thread.
  ScanExchange Exchange();
  ScanCancel& Cancel() { return m_cancel; }
  // Ends the run from any thread: its settle and interval waits, and a wait on anything
  // that listens to RunStop() (the power meter). The caller ends the unit's exchange.
  void Stop();
  // Raised by Stop() and by the link's stop: a second instrument's waits end with the run.
  StopToken& RunStop() { return m_runStop; }
  // The failure of the last exchange that did not give a good answer; empty otherwise.
  const std::optional<Failure>& LastFailure() const { return m_failure; }

  // The failure a run's end stands for: the kept one for a unit or link error, a unit
  // error for a refusal, Interrupted for a stop; empty when it completed. A failure kept
  // with KeepFailure (the power meter's) stands for a refusal or a meter error instead.
  std::optional<Failure> FailureOf(ScanEnd end, const std::string& message) const;
  // A failure from outside the unit's link that refused or ended the run.
  void KeepFailure(Failure f) { m_outside = std::move(f); }
  bool KeptFailure() const { return m_outside.has_value(); }

 private:
  UnitLink& m_link;
  ScanCancel m_cancel;
  StopToken m_runStop;
  std::optional<Failure> m_failure;
  std::optional<Failure> m_outside;
  StopToken::Subscription m_onStop;  // last: removed before the rest goes away
};

}  // namespace deze::client
