/*
 * Computes what a power meter would read behind an optical device and answers command lines with
 * it. The two parsers turn option text into a device and a fault. Handle then maps a line to an
 * answer, an error in the queue or nothing, and applies the fault last. A reading adds the laser's
 * output, the device's transmission and repeatable noise in dB, and is kept as text for a later
 * fetch. The model has no lock, so calls to one instance must not overlap.
 */
#include "power_meter_model.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include "faults.h"

namespace deze::sim {

namespace {

constexpr std::size_t kMaxErrors = 16;
// 10 % to 90 % of a logistic step spans this many of its scale lengths: 2 ln 9.
constexpr double kTenToNinety = 4.394449154672439;

// The whole text must be one finite number; from_chars by itself would also take "inf" and "nan",
// and would stop quietly at trailing characters.
bool Number(std::string_view s, double* out) {
  const auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && std::isfinite(*out);
}

// The depth profile of one dip, 0 to 1: a Lorentzian of the distance from its centre.
double Dip(double distanceNm, double fwhmNm) {
  // At half the width from the centre x is 1, which gives 0.5.
  const double x = 2.0 * distanceNm / fwhmNm;
  return 1.0 / (1.0 + x * x);
}

// One dip in dB: the light taken out follows a Lorentzian, all but 10^(-depth/10) of it at
// the centre, half of that at ±FWHM/2.
double DipDb(double distanceNm, const DeviceUnderTest& d) {
  // The share of light removed at the centre: a depth of 3 dB takes about half. At ±FWHM/2 it then
  // takes a quarter, which leaves about -1.25 dB.
  const double taken = 1.0 - std::pow(10.0, -d.depthDb / 10.0);
  return 10.0 * std::log10(1.0 - taken * Dip(distanceNm, d.fwhmNm));
}

// The SplitMix64 step. It spreads neighbouring inputs over the whole 64-bit range, so that
// successive counts do not give similar noise.
uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string Upper(std::string_view s) {
  std::string out;
  for (char ch : s) out += static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
  return out;
}

bool OneOf(const std::string& s, std::initializer_list<const char*> names) {
  return std::any_of(names.begin(), names.end(), [&](const char* n) { return s == n; });
}

}  // namespace

bool ParseDeviceUnderTest(std::string_view text, DeviceUnderTest* out, std::string* error) {
  const std::vector<std::string_view> f = SplitFields(text);
  // Filled locally and copied to *out at the end, so a refused text leaves the caller's device as
  // it was.
  DeviceUnderTest d;
  std::vector<double> v;
  for (std::size_t i = 1; i < f.size(); ++i) {
    double x = 0.0;
    if (!Number(f[i], &x)) {
      *error = "'" + std::string(f[i]) + "' in '" + std::string(text) + "' is not a number";
      return false;
    }
    v.push_back(x);
  }
  // Must pass before v is indexed, because the number of fields comes from the text.
  const auto want = [&](std::size_t n, const char* syntax) {
    if (v.size() == n) return true;
    *error = "'" + std::string(text) + "': expected " + syntax;
    return false;
  };
  if (f[0] == "none") {
    if (!want(0, "none")) return false;
  } else if (f[0] == "notch" || f[0] == "comb") {
    const bool notch = f[0] == "notch";
    if (!want(3, notch ? "notch:CENTER_NM:FWHM_NM:DEPTH_DB" : "comb:FSR_NM:FWHM_NM:DEPTH_DB"))
      return false;
    d.kind = notch ? DeviceUnderTest::Kind::Notch : DeviceUnderTest::Kind::Comb;
    (notch ? d.centerNm : d.fsrNm) = v[0];
    d.fwhmNm = v[1];
    d.depthDb = v[2];
    // The width is a divisor in Dip and the spacing one in TransmissionDb, so neither may be 0. A
    // depth of 0 is allowed and gives a flat 0 dB.
    if (v[0] <= 0.0 || v[1] <= 0.0 || v[2] < 0.0) {
      *error = "'" + std::string(text) + "': wavelengths and widths above 0, a depth of 0 or more";
      return false;
    }
  } else if (f[0] == "edge") {
    if (!want(2, "edge:NM:WIDTH_NM")) return false;
    d.kind = DeviceUnderTest::Kind::Edge;
    d.centerNm = v[0];
    d.widthNm = v[1];
    if (v[0] <= 0.0 || v[1] <= 0.0) {
      *error = "'" + std::string(text) + "': a wavelength and a width above 0";
      return false;
    }
  } else {
    *error = "unknown device '" + std::string(text) + "' (none, notch:..., comb:..., edge:...)";
    return false;
  }
  *out = d;
  return true;
}

double TransmissionDb(const DeviceUnderTest& d, double nm) {
  switch (d.kind) {
    case DeviceUnderTest::Kind::None:
      return 0.0;
    case DeviceUnderTest::Kind::Notch:
      return DipDb(nm - d.centerNm, d);
    case DeviceUnderTest::Kind::Comb: {
      // Picks the nearest dip: with a spacing of 2 nm, 1550.5 nm gives k = 775, a dip at 1550 nm
      // and a distance of 0.5 nm.
      const double k = std::round(nm / d.fsrNm);
      return DipDb(nm - k * d.fsrNm, d);
    }
    case DeviceUnderTest::Kind::Edge: {
      // 40 dB is a fraction of 0.0001. Mixed in below, it levels the blocked side off at -40 dB
      // and keeps the logarithm away from 0.
      const double floor = std::pow(10.0, -kEdgeBlockDb / 10.0);
      // Scaled so that half the width below the edge gives s = -2.197 and a pass of 0.9, and half
      // the width above it gives 0.1.
      const double s = (nm - d.centerNm) * kTenToNinety / d.widthNm;
      // exp overflows a double a little above 709; by 700 the pass is 0 for practical purposes.
      const double pass = s > 700.0 ? 0.0 : 1.0 / (1.0 + std::exp(s));
      return 10.0 * std::log10(floor + (1.0 - floor) * pass);
    }
  }
  return 0.0;
}

bool ParseMeterFault(std::string_view text, MeterFault* out, std::string* error) {
  MeterFault m;
  std::string_view body = text;
  // The count is cut off first: "late:200@3" leaves "late:200" as the body and 3 as the first
  // faulty query. Without "@" the default of 1 stands.
  const auto at = text.find('@');
  if (at != std::string_view::npos) {
    body = text.substr(0, at);
    const std::string_view n = text.substr(at + 1);
    const auto r = std::from_chars(n.data(), n.data() + n.size(), m.fromQuery);
    if (r.ec != std::errc() || r.ptr != n.data() + n.size() || m.fromQuery == 0) {
      *error = "'" + std::string(text) + "': @N counts queries from 1";
      return false;
    }
  }
  const std::vector<std::string_view> f = SplitFields(body);
  if (f[0] == "silent" && f.size() == 1) {
    m.kind = MeterFault::Kind::Silent;
  } else if (f[0] == "garbage" && f.size() == 1) {
    m.kind = MeterFault::Kind::Garbage;
  } else if (f[0] == "late" && f.size() == 2) {
    long ms = 0;
    const auto r = std::from_chars(f[1].data(), f[1].data() + f[1].size(), ms);
    if (r.ec != std::errc() || r.ptr != f[1].data() + f[1].size() || ms < 0 || ms > 600000) {
      *error = "'" + std::string(text) + "': late:MS takes 0 to 600000 ms";
      return false;
    }
    m.kind = MeterFault::Kind::Late;
    m.delay = std::chrono::milliseconds(ms);
  } else {
    *error = "unknown meter fault '" + std::string(text) + "' (" + MeterFaultSyntaxHelp() + ")";
    return false;
  }
  *out = m;
  return true;
}

const char* MeterFaultSyntaxHelp() {
  return "silent | late:MS | garbage, each with @N to start at the Nth query (*IDN? is the first)";
}

std::optional<MeterAnswer> PowerMeterModel::Handle(std::string_view line, const LaserLight& light) {
  // Matching ignores case, for the argument as well as the header.
  const std::string text = Upper(line);
  const auto space = text.find(' ');
  const std::string header = text.substr(0, space);
  std::string arg;
  if (space != std::string::npos) {
    const auto first = text.find_first_not_of(' ', space);
    if (first != std::string::npos) arg = text.substr(first);
  }
  if (header.empty()) return std::nullopt;

  std::string answer;
  if (header == "*IDN?") {
    answer = kIdentity;
  } else if (header == "*RST" || header == "*CLS") {
    if (header == "*RST") m_watts = m_config.watts;
    m_errors.clear();
    return std::nullopt;
  } else if (OneOf(header, {"READ:POW?", "READ:POWER?", "READ?", "MEAS:POW?", "MEASURE:POWER?"})) {
    answer = Reading(light);
  } else if (OneOf(header, {"FETC:POW?", "FETCH:POWER?", "FETC?", "FETCH?"})) {
    // A fetch before any reading takes one, which also moves the noise on by one draw.
    answer = m_last.empty() ? Reading(light) : m_last;
  } else if (OneOf(header, {"SENS:POW:UNIT", "SENSE:POWER:UNIT"})) {
    if (arg == "DBM" || arg == "W" || arg == "WATT") {
      m_watts = arg != "DBM";
      // The stored text is in the unit of its time, so it is forgotten and the next fetch takes a
      // fresh reading.
      m_last.clear();
    } else {
      PushError(-224, "Illegal parameter value");
    }
    return std::nullopt;
  } else if (OneOf(header, {"SENS:POW:UNIT?", "SENSE:POWER:UNIT?"})) {
    answer = m_watts ? "W" : "DBM";
  } else if (OneOf(header, {"SYST:ERR?", "SYSTEM:ERROR?", "SYST:ERR:NEXT?"})) {
    if (m_errors.empty()) {
      answer = "0,\"No error\"";
    } else {
      answer = m_errors.front();
      m_errors.pop_front();
    }
  } else {
    // Unknown: no answer, an error in the queue, as SCPI instruments do.
    PushError(-113, "Undefined header");
    return std::nullopt;
  }

  // Lines that owe no answer have returned by now and do not count. With "@2", *IDN? followed by a
  // unit setting and READ? makes READ? the first faulty query.
  ++m_queries;
  const MeterFault& f = m_config.fault;
  MeterAnswer out;
  out.line = answer;
  if (f.kind != MeterFault::Kind::None && m_queries >= f.fromQuery) {
    switch (f.kind) {
      case MeterFault::Kind::Silent:
        // The query has already taken effect: a reading is stored and its noise draw used, or an
        // error has left the queue.
        return std::nullopt;
      case MeterFault::Kind::Late:
        out.delay = f.delay;
        break;
      case MeterFault::Kind::Garbage:
        out.line = "#\x7f\x01ZZ?";
        break;
      case MeterFault::Kind::None:
        break;
    }
  }
  return out;
}

std::string PowerMeterModel::Reading(const LaserLight& light) {
  // The noise sequence restarts when the tune count changes, even if the laser tuned to the same
  // wavelength.
  if (light.tunes != m_tunesSeen) {
    m_tunesSeen = light.tunes;
    m_readsSinceTune = 0;
  }
  char buf[64];
  // With the laser off, a fixed text is given and no noise draw is used.
  if (!light.outputMdbm) {
    m_last = m_watts ? "0.000000E+00" : "-9.900000E+37";
    return m_last;
  }
  // A negative setting counts as 0; the modulus below is then 1 and the noise 0.
  const int64_t spread = std::max(0, m_config.noiseMdb);
  const uint64_t draw =
      Mix(Mix(Mix(m_config.noiseSeed ^ 0x6d65746572u) ^ static_cast<uint32_t>(light.wavelengthPm)) ^
          m_readsSinceTune++);
  // A spread of 5 gives a remainder of 0 to 10, so -5 to 5 after the subtraction and at most 0.005
  // dB either way. The cast to a signed type comes first because an unsigned subtraction would
  // wrap.
  const double noiseDb =
      static_cast<double>(static_cast<int64_t>(draw % static_cast<uint64_t>(2 * spread + 1)) -
                          spread) /
      1000.0;
  const double nm = light.wavelengthPm / 1000.0;
  const double dbm = *light.outputMdbm / 1000.0 + TransmissionDb(m_config.device, nm) + noiseDb;
  if (m_watts) {
    // dBm counts from a milliwatt, hence the division by 1000: 0 dBm prints as 1.000000E-03.
    std::snprintf(buf, sizeof buf, "%.6E", std::pow(10.0, dbm / 10.0) / 1000.0);
  } else {
    std::snprintf(buf, sizeof buf, "%.4f", dbm);
  }
  m_last = buf;
  return m_last;
}

void PowerMeterModel::PushError(int code, const char* text) {
  // When full, the oldest entry makes room for the new one.
  if (m_errors.size() >= kMaxErrors) m_errors.pop_front();
  m_errors.push_back(std::to_string(code) + ",\"" + text + "\"");
}

}  // namespace deze::sim
