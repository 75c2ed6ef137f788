// A power meter in a scan run: the meter client behind the run's meter hooks, for every
// front-end. It keeps the failure that refused or ended a run in the client's terms, and
// what a run's CSV notes say about the meter.
#pragma once

#include <optional>
#include <string>

#include "client/power_meter.h"
#include "ops/scan.h"
#include "ops/scan_csv.h"

namespace deze::client {

class ScanMeterLink {
 public:
  ScanMeterLink(MeterAddress address, MeterOptions options, StopToken* stop);
  ScanMeterLink(const ScanMeterLink&) = delete;
  ScanMeterLink& operator=(const ScanMeterLink&) = delete;

  // For ScanContext::meter; valid while this object lives. Call on one thread.
  ScanMeter Hooks();
  // The meter's *IDN? once the run has started (escaped).
  const std::string& Identity() const { return m_meter.Identity(); }
  // The failure that refused or ended the last run; empty otherwise.
  const std::optional<Failure>& LastFailure() const { return m_failure; }
  // The CSV notes of a run with this meter and the named reference (empty: none).
  ScanMeterNotes Notes(const std::string& reference) const;

 private:
  MeterReply Replied(const std::optional<MeterError>& e, const MeterValue* v);

  PowerMeter m_meter;
  std::optional<Failure> m_failure;
  bool m_asked = false;  // a reading's query went out and its answer is not taken yet
};

}  // namespace deze::client
