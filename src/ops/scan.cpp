#include "ops/scan.h"

#include <algorithm>
#include <cmath>

#include "ops/answer_text.h"
#include "ops/scan_limits.h"

namespace deze {

namespace {

// Below the unit's resolution (1 pm): a remainder or an excess this small is float noise.
constexpr double kNmSlack = 1e-6;
// Range limits as the identity gives them are single-precision; allow half a picometre.
constexpr double kRangeSlackNm = 0.0005;

using Seconds = std::chrono::duration<double>;

double SteadySeconds() {
  return Seconds(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::function<double()> ClockOf(const ScanContext& ctx) {
  return ctx.now ? ctx.now : std::function<double()>(SteadySeconds);
}

// A wait of s seconds; the settings checks keep it within a day, the clamp keeps any other
// value from overflowing the clock's count (which would end the wait at once).
std::chrono::steady_clock::duration ToDuration(double s) {
  const double bounded = std::isfinite(s) ? std::clamp(s, 0.0, kMaxMonitorIntervalS) : 0.0;
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(Seconds(bounded));
}

std::string Nm(double v) { return Format3(v) + " nm"; }

// GOWL with the set value to the nearest picometre, as every front-end types it:
// start + i * step may land a hair below a whole picometre. The scan's limits keep the
// points inside the field.
Bytes GowlFor(double nm) { return BuildGowlPm(NearestPm(nm).value_or(kPmOutOfRange)); }

double DbmToMw(double dbm) { return std::pow(10.0, dbm / 10.0); }
double MwToDbm(double mw) { return mw > 0.0 ? 10.0 * std::log10(mw) : -HUGE_VAL; }

// How one run ends when an exchange does not give the answer it needs.
struct Stop {
  ScanEnd end = ScanEnd::Completed;
  std::string message;
  ScanReply failure;
};

// One exchange whose answer must be of `kind`; empty when it is.
std::optional<Stop> Ask(const ScanExchange& exchange, ScanCancel& cancel, const Bytes& request,
                        AnswerKind kind, DecodedAnswer* answer) {
  const std::string code = CodeOf(request.data(), request.size());
  ScanReply r = exchange(request);
  if (r.kind == ScanReply::Kind::Answered && r.answer.kind != kind) {
    r.kind = ScanReply::Kind::LinkError;
    r.reason = "unexpected answer " + r.answer.code + " to " + code;
  }
  if (r.kind == ScanReply::Kind::Answered) {
    *answer = r.answer;
    return std::nullopt;
  }
  Stop s;
  // A wait ended by the caller's cancellation may come back as a link error.
  if (r.kind == ScanReply::Kind::Stopped || cancel.Cancelled()) {
    s.end = ScanEnd::Stopped;
    s.message = "Stopped.";
  } else if (r.kind == ScanReply::Kind::UnitError) {
    s.end = ScanEnd::UnitError;
    s.message = r.reason.empty() ? "the unit answered " + code + " with an error" : r.reason;
  } else {
    s.end = ScanEnd::LinkError;
    s.message = r.reason.empty() ? NoAnswerText(code) : r.reason;
  }
  s.failure = std::move(r);
  return s;
}

// The checks before the first point: no sweep running, the laser on, and (for a scan) the
// wavelengths inside the unit's range. Empty when the run may start.
std::optional<Stop> CheckUnit(const ScanExchange& exchange, ScanCancel& cancel,
                              const ScanContext& ctx, const ScanSettings* scan) {
  if (ctx.sweepRunning && ctx.sweepRunning()) {
    return Stop{ScanEnd::Refused, "A sweep is running: stop it before a scan.", {}};
  }
  DecodedAnswer id;
  if (auto s = Ask(exchange, cancel, BuildSnfv(), AnswerKind::Identity, &id)) return s;
  if (!id.laserOn) {
    return Stop{ScanEnd::Refused, "The laser is off: switch it on before a scan.", {}};
  }
  if (scan) {
    const double lo = std::min(scan->startNm, scan->stopNm);
    const double hi = std::max(scan->startNm, scan->stopNm);
    if (lo < id.rangeFromNm - kRangeSlackNm || hi > id.rangeToNm + kRangeSlackNm) {
      return Stop{ScanEnd::Refused,
                  "The scan from " + Nm(scan->startNm) + " to " + Nm(scan->stopNm) +
                      " leaves the unit's range, " + Nm(id.rangeFromNm) + " to " +
                      Nm(id.rangeToNm) + ".",
                  {}};
    }
  }
  return std::nullopt;
}

template <typename Result>
void Finish(Result& r, Stop s, int64_t at) {
  r.end = s.end;
  r.message = std::move(s.message);
  r.failure = std::move(s.failure);
  if (s.end == ScanEnd::UnitError || s.end == ScanEnd::LinkError || s.end == ScanEnd::MeterError)
    r.failedAt = at;
}

// A meter's reply as the run's stop, when it ends the run.
std::optional<Stop> MeterStop(const MeterReply& r) {
  switch (r.kind) {
    case MeterReply::Kind::Level:
    case MeterReply::Kind::NoLight:
      return std::nullopt;
    case MeterReply::Kind::Stopped:
      return Stop{ScanEnd::Stopped, "Stopped.", {}};
    case MeterReply::Kind::Failed:
      return Stop{ScanEnd::MeterError, r.reason, {}};
  }
  return std::nullopt;
}

// The unit's power and (with a meter) the meter's reading at one point, each averaged in mW
// over the same number of reads. The meter's query goes out before the unit is asked, when
// the meter can take it so, and its answer is taken after the unit's.
std::optional<Stop> ReadPower(const ScanExchange& exchange, ScanCancel& cancel,
                              const ScanMeter* meter, int averages, double* powerDbm,
                              OpticalLevel* level) {
  double sumMw = 0.0, meterMw = 0.0;
  DecodedAnswer a;
  for (int k = 0; k < averages; ++k) {
    if (meter && meter->ask) {
      if (auto stop = MeterStop(meter->ask())) return stop;
    }
    if (auto stop = Ask(exchange, cancel, BuildLspw(), AnswerKind::Power, &a)) return stop;
    sumMw += DbmToMw(a.powerDbm);
    if (!meter) continue;
    const MeterReply r = meter->read();
    if (auto stop = MeterStop(r)) return stop;
    if (r.kind == MeterReply::Kind::Level) meterMw += DbmToMw(r.dbm);
  }
  *powerDbm = MwToDbm(sumMw / averages);
  if (meter) {
    level->noLight = !(meterMw > 0.0);
    level->db = level->noLight ? 0.0 : MwToDbm(meterMw / averages);
  }
  return std::nullopt;
}

// The meter's reading less the reference's (or, without one, the unit's power).
OpticalLevel Transmission(const OpticalLevel& meter, double againstDb) {
  if (meter.noLight) return meter;
  return OpticalLevel{false, meter.db - againstDb};
}

}  // namespace

void ScanCancel::Cancel() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cancelled = true;
  }
  m_cv.notify_all();
}

bool ScanCancel::Cancelled() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_cancelled;
}

bool ScanCancel::WaitFor(std::chrono::steady_clock::duration d) {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (d <= std::chrono::steady_clock::duration::zero()) return m_cancelled;
  return m_cv.wait_for(lock, d, [this] { return m_cancelled; });
}

void ScanCancel::Reset() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_cancelled = false;
}

int64_t ScanPointCount(const ScanSettings& s) {
  if (!(s.stepNm > 0.0) || !std::isfinite(s.startNm) || !std::isfinite(s.stopNm)) return 0;
  const double span = std::fabs(s.stopNm - s.startNm);
  if (span <= kNmSlack) return 1;
  const double whole = std::floor(span / s.stepNm + 1e-9);
  if (whole >= 1e12) return 0;  // no unit has that many points
  const auto steps = static_cast<int64_t>(whole);
  // A step that does not divide the span adds the stop value as a shorter last step.
  const double rest = span - whole * s.stepNm;
  return steps + 1 + (rest > kNmSlack ? 1 : 0);
}

double ScanSetNm(const ScanSettings& s, int64_t index) {
  const int64_t count = ScanPointCount(s);
  if (index <= 0 || count <= 1) return s.startNm;
  if (index >= count - 1) return s.stopNm;
  const double direction = s.stopNm >= s.startNm ? 1.0 : -1.0;
  return s.startNm + direction * static_cast<double>(index) * s.stepNm;
}

ScanReply ScanReplyOf(const TxResult& t) {
  ScanReply r;
  if (t.outcome != SendOutcome::Answered) {
    r.kind = ScanReply::Kind::LinkError;
    r.reason = t.error.text.empty() ? NoAnswerText(t.code) : t.error.text;
    return r;
  }
  r.answer = DecodeAnswer(t.answer.bytes);
  r.reason = AnswerProblemText(r.answer);
  switch (r.answer.kind) {
    case AnswerKind::StatusError:
      r.kind = ScanReply::Kind::UnitError;
      break;
    case AnswerKind::ChecksumError:
    case AnswerKind::Truncated:
      r.kind = ScanReply::Kind::LinkError;
      break;
    default:
      r.kind = ScanReply::Kind::Answered;
  }
  return r;
}

std::optional<std::string> ReferenceMismatch(const ScanSettings& s,
                                             const std::vector<ScanPoint>& reference) {
  const int64_t total = ScanPointCount(s);
  const auto count = static_cast<int64_t>(reference.size());
  if (count != total) {
    std::string text = "the reference has " + std::to_string(count) + " points";
    if (count > 0) text += ", " + Nm(reference.front().setNm) + " to " + Nm(reference.back().setNm);
    return text + "; this scan has " + std::to_string(total) + ", " + Nm(s.startNm) + " to " +
           Nm(s.stopNm);
  }
  for (int64_t i = 0; i < total; ++i) {
    const ScanPoint& r = reference[static_cast<std::size_t>(i)];
    const double set = ScanSetNm(s, i);
    if (std::fabs(r.setNm - set) > kReferenceMatchNm) {
      return "the reference's point " + std::to_string(i) + " is at " + Nm(r.setNm) +
             ", this scan's at " + Nm(set);
    }
    if (!r.meter) return std::string("the reference was measured without a power meter");
    if (r.meter->noLight) return "the reference had no light at " + Nm(r.setNm);
  }
  return std::nullopt;
}

std::string ScanEndText(ScanEnd e) {
  switch (e) {
    case ScanEnd::Completed:
      return "completed";
    case ScanEnd::Stopped:
      return "stopped";
    case ScanEnd::Refused:
      return "refused";
    case ScanEnd::UnitError:
      return "unit error";
    case ScanEnd::LinkError:
      return "link error";
    case ScanEnd::MeterError:
      return "meter error";
  }
  return "unknown";
}

ScanResult RunScan(const ScanSettings& s, const ScanExchange& exchange, ScanCancel& cancel,
                   const ScanPointSink& onPoint, const ScanContext& ctx) {
  ScanResult result;
  const auto refuse = [&](std::string why) {
    result.end = ScanEnd::Refused;
    result.message = std::move(why);
    return result;
  };
  if (const auto refused = CheckScanSettings(s)) return refuse(ScanRefusalText(*refused));
  const int64_t total = ScanPointCount(s);
  if (cancel.Cancelled()) {
    result.end = ScanEnd::Stopped;
    result.message = "Stopped.";
    return result;
  }
  const bool withMeter = static_cast<bool>(ctx.meter.read);
  if (ctx.reference) {
    if (!withMeter) return refuse("A reference needs a power meter.");
    if (auto why = ReferenceMismatch(s, *ctx.reference))
      return refuse("The reference does not fit this scan: " + *why + ".");
  }
  // The meter answers before the unit is asked anything: a run without it never tunes.
  if (withMeter && ctx.meter.start) {
    const MeterReply r = ctx.meter.start();
    if (r.kind == MeterReply::Kind::Stopped) {
      result.end = ScanEnd::Stopped;
      result.message = "Stopped.";
      return result;
    }
    if (r.kind == MeterReply::Kind::Failed) {
      result.meterFailed = true;
      return refuse(r.reason);
    }
  }
  if (auto stop = CheckUnit(exchange, cancel, ctx, &s)) {
    Finish(result, std::move(*stop), 0);
    return result;
  }

  if (ctx.started) ctx.started();
  const auto now = ClockOf(ctx);
  const double t0 = now();
  result.points.reserve(static_cast<std::size_t>(total));
  for (int64_t i = 0; i < total; ++i) {
    if (cancel.Cancelled()) {
      Finish(result, Stop{ScanEnd::Stopped, "Stopped.", {}}, i);
      return result;
    }
    ScanPoint p;
    p.index = i;
    p.setNm = ScanSetNm(s, i);
    DecodedAnswer a;
    if (auto stop = Ask(exchange, cancel, GowlFor(p.setNm), AnswerKind::Wavelength, &a)) {
      Finish(result, std::move(*stop), i);
      return result;
    }
    if (s.settleMs > 0 && cancel.WaitFor(std::chrono::milliseconds(s.settleMs))) {
      Finish(result, Stop{ScanEnd::Stopped, "Stopped.", {}}, i);
      return result;
    }
    if (auto stop = Ask(exchange, cancel, BuildGtwl(), AnswerKind::Wavelength, &a)) {
      Finish(result, std::move(*stop), i);
      return result;
    }
    p.readNm = a.wavelengthNm;
    if (std::fabs(p.readNm - p.setNm) > kReadBackToleranceNm) {
      Finish(
          result,
          Stop{ScanEnd::UnitError,
               "the wavelength read back is " + Nm(p.readNm) + ", not the " + Nm(p.setNm) + " set",
               {}},
          i);
      return result;
    }
    OpticalLevel level;
    if (auto stop = ReadPower(exchange, cancel, withMeter ? &ctx.meter : nullptr, s.averages,
                              &p.powerDbm, &level)) {
      result.meterFailed = stop->end == ScanEnd::MeterError;
      Finish(result, std::move(*stop), i);
      return result;
    }
    if (withMeter) {
      p.meter = level;
      const double against =
          ctx.reference ? ctx.reference->at(static_cast<std::size_t>(i)).meter->db : p.powerDbm;
      p.transmission = Transmission(level, against);
    }
    p.seconds = now() - t0;
    result.points.push_back(p);
    if (onPoint) {
      ScanProgress pr;
      pr.done = i + 1;
      pr.total = total;
      pr.elapsedS = p.seconds;
      pr.remainingS =
          p.seconds / static_cast<double>(pr.done) * static_cast<double>(total - pr.done);
      onPoint(p, pr);
    }
  }
  return result;
}

void MonitorTrace::Add(const ScanPoint& p) {
  // Every bucket holds up to `width` points, width doubling at each merge, so that buckets
  // stay evenly spaced in time.
  const int64_t width = m_bucketWidth;
  if (m_buckets.empty() || m_buckets.back().count >= width) {
    MonitorBucket b;
    b.firstS = b.lastS = p.seconds;
    b.readNm = p.readNm;
    b.minDbm = b.meanDbm = b.maxDbm = p.powerDbm;
    b.count = 1;
    m_buckets.push_back(b);
  } else {
    MonitorBucket& b = m_buckets.back();
    const double n = static_cast<double>(b.count);
    b.lastS = p.seconds;
    b.readNm = (b.readNm * n + p.readNm) / (n + 1.0);
    b.meanDbm = (b.meanDbm * n + p.powerDbm) / (n + 1.0);
    b.minDbm = std::min(b.minDbm, p.powerDbm);
    b.maxDbm = std::max(b.maxDbm, p.powerDbm);
    ++b.count;
  }
  ++m_points;
  if (m_buckets.size() <= kMonitorKeep) return;

  std::size_t out = 0;
  for (std::size_t i = 0; i < m_buckets.size(); i += 2, ++out) {
    MonitorBucket merged = m_buckets[i];
    if (i + 1 < m_buckets.size()) {
      const MonitorBucket& b = m_buckets[i + 1];
      const double na = static_cast<double>(merged.count);
      const double nb = static_cast<double>(b.count);
      merged.lastS = b.lastS;
      merged.readNm = (merged.readNm * na + b.readNm * nb) / (na + nb);
      merged.meanDbm = (merged.meanDbm * na + b.meanDbm * nb) / (na + nb);
      merged.minDbm = std::min(merged.minDbm, b.minDbm);
      merged.maxDbm = std::max(merged.maxDbm, b.maxDbm);
      merged.count += b.count;
    }
    m_buckets[out] = merged;
  }
  m_buckets.resize(out);
  m_bucketWidth *= 2;
}

MonitorResult RunMonitor(const MonitorSettings& s, const ScanExchange& exchange, ScanCancel& cancel,
                         const ScanPointSink& onPoint, const ScanContext& ctx) {
  MonitorResult result;
  const auto refuse = [&](std::string why) {
    result.end = ScanEnd::Refused;
    result.message = std::move(why);
    return result;
  };
  if (const auto refused = CheckMonitorSettings(s)) return refuse(ScanRefusalText(*refused));
  // Points at 0, interval, 2 intervals ... up to the duration; 0: open-ended.
  const double slots = s.durationS > 0.0 ? std::floor(s.durationS / s.intervalS + 1e-9) : 0.0;
  const int64_t total = s.durationS > 0.0 ? static_cast<int64_t>(slots) + 1 : 0;
  if (cancel.Cancelled()) {
    result.end = ScanEnd::Stopped;
    result.message = "Stopped.";
    return result;
  }
  if (auto stop = CheckUnit(exchange, cancel, ctx, nullptr)) {
    Finish(result, std::move(*stop), 0);
    return result;
  }
  DecodedAnswer a;
  if (auto stop = Ask(exchange, cancel, BuildGtwl(), AnswerKind::Wavelength, &a)) {
    Finish(result, std::move(*stop), 0);
    return result;
  }
  const double atStartNm = a.wavelengthNm;

  if (ctx.started) ctx.started();
  const auto now = ClockOf(ctx);
  const double t0 = now();
  double due = t0;
  for (int64_t i = 0; total == 0 || i < total; ++i) {
    if (cancel.WaitFor(ToDuration(due - now()))) {
      Finish(result, Stop{ScanEnd::Stopped, "Stopped.", {}}, i);
      return result;
    }
    ScanPoint p;
    p.index = i;
    p.setNm = atStartNm;
    if (auto stop = Ask(exchange, cancel, BuildGtwl(), AnswerKind::Wavelength, &a)) {
      Finish(result, std::move(*stop), i);
      return result;
    }
    p.readNm = a.wavelengthNm;
    if (auto stop = Ask(exchange, cancel, BuildLspw(), AnswerKind::Power, &a)) {
      Finish(result, std::move(*stop), i);
      return result;
    }
    p.powerDbm = a.powerDbm;
    const double t = now();
    p.seconds = t - t0;
    result.trace.Add(p);
    if (onPoint) {
      ScanProgress pr;
      pr.done = i + 1;
      pr.total = total;
      pr.elapsedS = p.seconds;
      pr.remainingS = total > 0 ? std::max(0.0, s.durationS - p.seconds) : -1.0;
      onPoint(p, pr);
    }
    // Points keep their cadence, one interval from start to start. A point that ends after
    // the next one was due (a late answer) moves the cadence: the next point comes one
    // interval after that answer, as a steady reading expects, never at once to catch up.
    due += s.intervalS;
    if (t > due) due = t + s.intervalS;
  }
  return result;
}

}  // namespace deze
