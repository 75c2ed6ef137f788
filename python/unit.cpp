/*
 * Carries out the Unit's requests: each builds a frame, sends it over the link without the GIL and
 * turns the decoded answer into Python values. Most go through Ask, which raises on a failure, and
 * Ask goes through Exchange, which checks that the port is open and deals with Ctrl-C. Raw calls
 * Exchange itself to keep answers that Ask would raise for, and TransactionTimes goes straight to
 * the link. Close may come from another thread during a request; the atomic m_closed settles which
 * side closes the link last.
 */
#include "unit.h"

#include <cctype>
#include <cmath>

#include "client/describe.h"
#include "client/request_checks.h"
#include "exceptions.h"
#include "records.h"

namespace deze::python {

using client::ExchangeResult;
using client::Failure;
using client::FailureKind;

namespace {

// The picometres of a set_wavelength request (the nearest whole one, so that 1300 + 0.1 +
// 0.1, 1300.1999999999998 as a double, is 1300.200 nm), or a refusal when they do not fit.
int32_t WavelengthPm(double nm) {
  int32_t pm = 0;
  if (const auto refused = client::WavelengthPm(nm, &pm)) RaiseRefusal(*refused);
  return pm;
}

// One decimal, halves away from zero: 23.46 becomes 234.6, then 235, then 23.5.
double Round1(double v) { return std::round(v * 10.0) / 10.0; }

}  // namespace

Unit::Unit(const std::string& port, int baud, double timeoutS) : m_port(port) {
  if (baud <= 0) throw py::value_error("baud must be a positive line speed");
  // Written as a negation so that NaN, which fails every comparison, is refused too; isfinite
  // refuses infinity, which has no millisecond count.
  if (!(timeoutS > 0.0) || !std::isfinite(timeoutS))
    throw py::value_error("timeout must be a number of seconds above 0");
  client::PortSpec spec;
  std::string error;
  if (!client::ParsePort(port, baud, &spec, &error)) throw py::value_error(error);
  m_baud = baud;
  m_link = std::make_unique<client::UnitLink>(spec, m_stop, nullptr);
  // Seconds to the nearest whole millisecond: 0.25 becomes 250.
  m_link->SetAnswerWait(std::chrono::milliseconds(std::llround(timeoutS * 1000.0)));
  // The port opens now, so that a missing or busy port is reported where it is named.
  TxResult opened;
  // The outcome is carried out in `opened` and raised afterwards, because making a Python
  // exception needs the GIL.
  WithoutGil([&] {
    if (!m_link->Session().OpenLink(&opened.error)) opened.outcome = SendOutcome::OpenFailed;
  });
  if (opened.outcome == SendOutcome::OpenFailed) Raise(m_link->OutcomeFailure(opened), m_port);
}

void Unit::Close() {
  // The exchange lets only the first caller through. The flag is set before the link is closed, so
  // a request that reopens the port meanwhile sees it afterwards and closes the link again.
  if (m_closed.exchange(true)) return;
  WithoutGil([&] {
    m_stop.Request();  // ends a sweep follower's wait at once
    m_link->Close();
  });
}

DecodedAnswer Unit::Ask(const Bytes& request) {
  const ExchangeResult r = Exchange(request);
  if (r.failure) Raise(*r.failure, m_port);
  return r.answer;
}

ExchangeResult Unit::Exchange(const Bytes& request) {
  RequireOpen();
  auto exchange = [this, &request] {
    ExchangeResult r = m_link->Exchange(request, false);
    if (m_closed.load()) m_link->Close();  // closed while this request (re)opened it
    return r;
  };
#ifndef _WIN32
  if (OnMainThread()) {
    ExchangeResult r;
    {
      // The inner block ends the relay before signals are checked, so SIGINT is back with its
      // previous handler by then.
      InterruptRelay::Scope relayed(InterruptRelay::Get(), m_link->Session());
      r = WithoutGil(exchange);
    }
    // Looked at before the result, so a request that Ctrl-C cancelled raises KeyboardInterrupt and
    // not the failure of its cancelled exchange.
    if (SignalRaised()) throw py::error_already_set();
    return r;
  }
#endif
  // Python runs signal handlers on the main thread only, so other threads have nothing to check
  // here.
  return WithoutGil(exchange);
}

void Unit::RequireOpen() const {
  // This holds only for the moment of the call: another thread may close the unit right after it,
  // which is why Exchange looks at the flag again.
  if (m_closed.load())
    Raise(Failure{FailureKind::Link, "the port is closed", LinkError::Closed}, m_port);
}

py::object Unit::Info() {
  const DecodedAnswer a = Ask(BuildSnfv());
  const auto& id = a.identity;
  return Types().info(Text(id.partNumber), Text(id.serialNumber), Text(id.manufactureDate),
                      Text(id.firmwareVersion), Text(id.pcbVersion), Round1(id.temperatureC),
                      a.laserOn, client::Round3(a.rangeFromNm), client::Round3(a.rangeToNm));
}

py::object Unit::State() {
  const DecodedAnswer a = Ask(BuildStat());
  return Types().state(a.laserOn, client::Round3(a.wavelengthNm), client::Round3(a.powerDbm));
}

double Unit::Wavelength() { return client::Round3(Ask(BuildGtwl()).wavelengthNm); }

double Unit::SetWavelength(double nm) {
  // The value returned is the wavelength in the unit's answer, not the one asked for.
  return client::Round3(Ask(BuildGowlPm(WavelengthPm(nm))).wavelengthNm);
}

double Unit::Step(bool up, long long pm) {
  // Checked as a long long, before the narrowing below: 4294967297 pm would otherwise turn into a
  // step of 1 pm.
  if (const auto refused = client::StepRefusal(pm)) RaiseRefusal(*refused);
  const auto step = static_cast<int32_t>(pm);
  return client::Round3(Ask(up ? BuildUpwl(step) : BuildDnwl(step)).wavelengthNm);
}

double Unit::Power() { return client::Round3(Ask(BuildLspw()).powerDbm); }

// The answer's content is dropped here and in the other plain commands; a failure still raises, in
// Ask.
void Unit::LaserOn() { Ask(BuildLson()); }
void Unit::LaserOff() { Ask(BuildLsof()); }
bool Unit::OutputEnabled() { return Ask(BuildStat()).laserOn; }
void Unit::SetOutputEnabled(bool on) { on ? LaserOn() : LaserOff(); }
void Unit::ReferenceScan() { Ask(BuildSref()); }
void Unit::StopSweep() { Ask(BuildSwsp()); }

py::object Unit::Raw(const std::string& codeArg, const py::bytes& payloadArg) {
  std::string code;
  // The cast to unsigned char matters: toupper is undefined for a negative char, which a byte
  // above 127 can be. The upper-case code is the one that is checked and sent.
  for (char ch : codeArg)
    code.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(ch))));
  const std::string payloadText = payloadArg;
  if (const auto refused = client::RawRefusal(code, payloadText.size())) RaiseRefusal(*refused);
  const ExchangeResult r =
      Exchange(BuildFrame(code, Bytes(payloadText.begin(), payloadText.end())));
  // Any answer is returned as it came, error statuses and bad checksums included: that
  // is what raw is for. Only no answer at all raises.
  if (r.frame.empty() && r.failure) Raise(*r.failure, m_port);
  return Types().rawAnswer(py::bytes(reinterpret_cast<const char*>(r.frame.data()), r.frame.size()),
                           Text(client::DescribeAnswer(r.answer)));
}

// stopUnit runs without the GIL, so it must not touch Python objects.
void Unit::StopUnit(const std::function<void()>& stopUnit) { WithoutGil(stopUnit); }

// Call it only with a Python exception set: `pending` takes that one over and throws it again once
// the stop is done.
void Unit::Interrupted(const std::function<void()>& stopUnit) {
  py::error_already_set pending;  // takes the exception out while we talk to the unit
  StopUnit(stopUnit);
  throw pending;
}

std::vector<double> Unit::TransactionTimes(int n) {
  RequireOpen();
  std::vector<double> times;
  // The GIL is released once around the whole loop, so that waiting for it does not count in the
  // times. The first failure ends the loop: the list may be shorter than n, and is empty for an n
  // of 0 or less.
  WithoutGil([&] {
    for (int i = 0; i < n; ++i) {
      const auto t0 = Clock::now();
      const ExchangeResult r = m_link->Exchange(BuildGtwl(), false);
      const auto t1 = Clock::now();
      if (r.failure) break;
      times.push_back(std::chrono::duration<double>(t1 - t0).count());
    }
  });
  return times;
}

}  // namespace deze::python
