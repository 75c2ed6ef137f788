/*
 * Plays the unit's side of the protocol: one request frame goes in and one reply frame comes out,
 * with the state kept between calls. Handle checks the frame, Dispatch picks the answer by its
 * code, and the answer methods share the wavelength, the laser flag, the sweep and the received
 * firmware pages. A sweep start only records a plan; the caller asks NextReportDue when to return,
 * and TakeDueReports then moves the wavelength and builds the reports. The time is passed in by
 * the caller, and no lock is taken here, so calls must be serialised outside.
 */
#include "unit_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace deze::sim {

namespace {

constexpr uint8_t kLaserOnFlag = 1;
constexpr uint8_t kActive = 1;
constexpr uint16_t kMaxReportCount = 0xFFFF;
constexpr std::size_t kHeaderPageCountOffset = 8;

Bytes WithStatus(uint16_t status) {
  Bytes p;
  PutU16(p, status);
  return p;
}

Reply Answer(std::string_view code, const Bytes& payload, Duration delay = Duration{0}) {
  return Reply{BuildFrame(code, payload), delay};
}

Reply StatusOnly(std::string_view code, uint16_t status) {
  return Answer(code, WithStatus(status));
}

// Fixed-width text field, zero padded, cut at the field's width.
void PutText(Bytes& b, const std::string& text, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i)
    b.push_back(i < text.size() ? static_cast<uint8_t>(text[i]) : 0);
}

void PutS32(Bytes& b, int32_t v) { PutU32(b, static_cast<uint32_t>(v)); }
int32_t GetS32(const uint8_t* p) { return static_cast<int32_t>(GetU32(p)); }

// Page answer: status, two spare bytes, the page index echoed.
Reply PageReply(std::string_view code, uint16_t status, uint16_t index) {
  Bytes p = WithStatus(status);
  PutU16(p, 0);
  PutU16(p, index);
  return Answer(code, p);
}

std::string Num(long long v) { return std::to_string(v); }

constexpr double kTwoPi = 6.283185307179586;

// A well-mixed 64-bit value from one: the noise of a reading as a function of what
// identifies it, so that it does not depend on what else was asked in between, or when.
uint64_t Mix(uint64_t z) {
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

UnitModel::UnitModel(UnitConfig config)
    : m_config(std::move(config)), m_wavelengthPm(m_config.initialWavelengthPm) {}

// Switching off drops a running sweep without a closing report. Since a sweep start also demands
// the laser on, this keeps the rule that a sweep exists only while the laser is on.
void UnitModel::SetLaserOn(bool on) {
  m_laserOn = on;
  if (!on) m_sweep.reset();
}

Reply UnitModel::Handle(const Bytes& request, TimePoint now) {
  const std::string code = CodeOf(request.data(), request.size());
  // The length test must come before the payload is cut out below, or the two iterators would
  // cross on a short frame.
  if (request.size() < kHeaderSize + kChecksumSize) return StatusOnly(code, kStatusOutOfRange);
  if (!ChecksumOk(request.data(), request.size())) return StatusOnly(code, kStatusChecksum);
  // The first intact frame starts the drift clock. Until then power is computed with zero elapsed
  // time.
  if (!m_born) m_born = now;
  const Bytes payload(request.begin() + kHeaderSize, request.end() - kChecksumSize);
  return Dispatch(code, payload, now);
}

// Codes with fixed fields check the payload length before reading through p, which may point at
// nothing when the payload is empty. Extra bytes after a tuning value are ignored.
Reply UnitModel::Dispatch(const std::string& code, const Bytes& payload, TimePoint now) {
  const uint8_t* p = payload.data();
  const std::size_t n = payload.size();
  if (code == "SNFV") return IdentityAnswer(code);
  if (code == "STAT") return StateAnswer(code, now);
  if (code == "SREF") {
    // Takes effect at once; only the reply carries the delay of the scan, so a request handled
    // meanwhile already sees the levelled curve.
    m_referenced = true;
    return Answer(code, WithStatus(kStatusOk), m_config.powerReferenceScan);
  }
  if (code == "GTWL") return WavelengthAnswer(code);
  if (code == "GOWL")
    return n >= 4 ? TuneAnswer(code, GetS32(p)) : StatusOnly(code, kStatusOutOfRange);
  if (code == "UPWL" || code == "DNWL") {
    if (n < 2) return StatusOnly(code, kStatusOutOfRange);
    // Widened to 64 bits so that negating the step and adding it cannot wrap before TuneAnswer
    // checks the range. From 1550000 pm, DNWL with 50 asks for 1549950.
    const int64_t step = GetU16(p);
    return TuneAnswer(code, int64_t{m_wavelengthPm} + (code == "UPWL" ? step : -step));
  }
  if (code == "LSPW") return PowerAnswer(code, now);
  if (code == "LSON") return LaserOnAnswer(code);
  if (code == "LSOF") {
    SetLaserOn(false);
    return StatusOnly(code, kStatusOk);
  }
  if (code == "SWST") return SweepStartAnswer(code, payload, now);
  if (code == "SWSP") {
    m_sweep.reset();
    return StatusOnly(code, kStatusOk);
  }
  if (code == "DLFW") return PageAnswer(code, payload);
  if (code == "INFW") return InstallAnswer(code);
  if (code == "GOCH" || code == "GTCH" || code == "INCC" || code == "DECC") {
    return ChannelAnswer(code, payload);
  }
  return StatusOnly(code, kStatusUnknownCommand);
}

bool UnitModel::InRange(int64_t pm) const {
  return pm >= m_config.rangeStartPm && pm <= m_config.rangeEndPm;
}

// Level without noise at a wavelength, plus slow drift. With 10000 mdBm, an edge drop of 1000 and
// no ripple, an unreferenced unit gives 10000 mid-range and 9000 at both ends; a referenced one
// gives 9000 throughout. Drift is added in both cases.
double UnitModel::CurveMdbm(int32_t pm, Duration since) const {
  const UnitConfig& c = m_config;
  const double mid = (static_cast<double>(c.rangeStartPm) + c.rangeEndPm) / 2.0;
  // The floor of 1 avoids dividing by zero when the range is a single wavelength; the ripple and
  // drift periods are guarded likewise.
  const double half = std::max(1.0, (static_cast<double>(c.rangeEndPm) - c.rangeStartPm) / 2.0);
  double level;
  if (m_referenced) {
    level = c.powerMdbm - c.edgeDropMdbm;  // levelled down to the weakest point
  } else {
    const double x = std::clamp((pm - mid) / half, -1.0, 1.0);
    const double period = std::max(1, c.ripplePeriodPm);
    level = c.powerMdbm - c.edgeDropMdbm * x * x +
            c.rippleMdbm * std::sin(kTwoPi * (pm - mid) / period);
  }
  const double periodS = std::max<double>(1.0, static_cast<double>(c.driftPeriod.count()));
  const double t = std::chrono::duration<double>(since).count();
  return level + c.driftMdbm * std::sin(kTwoPi * t / periodS);
}

// The noise-free level, empty while the laser is off. It leaves the read counter alone, so
// observing the light does not alter later readings.
std::optional<double> UnitModel::OutputMdbm(TimePoint now) const {
  if (!m_laserOn) return std::nullopt;
  if (m_config.fixedPower) return m_config.powerMdbm;
  return CurveMdbm(m_wavelengthPm, m_born ? now - *m_born : Duration{0});
}

// The noise depends only on the seed, the wavelength and the counted reads since the last tune, so
// the same sequence of reads repeats it. With count false the counter stays put: the call shows
// the noise that the next counted read at this wavelength will use.
int32_t UnitModel::SamplePower(TimePoint now, bool count) {
  const int64_t spread = std::max(0, m_config.powerNoiseMdbm);
  const uint64_t draw =
      Mix(Mix(Mix(m_config.noiseSeed) ^ static_cast<uint32_t>(m_wavelengthPm)) ^ m_readsSinceTune);
  // Maps the draw onto -spread to +spread: a spread of 5 takes the remainder by 11, 0 to 10, and
  // subtracts 5. A spread of 0 takes the remainder by 1 and gives no noise.
  const int64_t noise = static_cast<int64_t>(draw % static_cast<uint64_t>(2 * spread + 1)) - spread;
  if (count) ++m_readsSinceTune;
  if (m_config.fixedPower) return static_cast<int32_t>(m_config.powerMdbm + noise);
  const Duration since = m_born ? now - *m_born : Duration{0};
  return static_cast<int32_t>(std::lround(CurveMdbm(m_wavelengthPm, since)) + noise);
}

Reply UnitModel::WavelengthAnswer(std::string_view code) const {
  Bytes p = WithStatus(kStatusOk);
  PutS32(p, m_wavelengthPm);
  return Answer(code, p);
}

// The payload is 84 bytes with fixed offsets: the text fields end at byte 68, and the two range
// limits fill bytes 76 to 83. Changing a width shifts every field after it.
Reply UnitModel::IdentityAnswer(std::string_view code) const {
  const UnitIdentity& id = m_config.identity;
  Bytes p = WithStatus(kStatusOk);
  PutText(p, id.partNumber, 20);
  PutText(p, id.serialNumber, 20);
  PutText(p, id.manufactureDate, 10);
  PutText(p, id.firmwareVersion, 8);
  PutText(p, id.pcbVersion, 8);
  PutU32(p, 0);  // bytes 68-71: reserved
  PutU16(p, id.temperatureTenthsC);
  p.push_back(0);  // byte 74: reserved
  p.push_back(m_laserOn ? kLaserOnFlag : 0);
  PutS32(p, m_config.rangeStartPm);
  PutS32(p, m_config.rangeEndPm);
  return Answer(code, p);
}

Reply UnitModel::StateAnswer(std::string_view code, TimePoint now) {
  Bytes p = WithStatus(kStatusOk);
  p.push_back(0);
  p.push_back(m_laserOn ? kLaserOnFlag : 0);
  PutS32(p, m_wavelengthPm);
  // Not counted, so polling the state does not disturb the noise sequence of the power readings.
  PutS32(p, m_laserOn ? SamplePower(now, false) : m_config.darkPowerMdbm);
  return Answer(code, p);
}

// Both refusals come before any change, so a rejected tune leaves everything as it was. The range
// is tested on the 64-bit value, before narrowing. Tuning to the current wavelength still restarts
// the noise sequence and counts as a tune.
Reply UnitModel::TuneAnswer(std::string_view code, int64_t targetPm) {
  if (m_sweep) return StatusOnly(code, kStatusNotAvailable);  // the sweep owns the wavelength
  if (!InRange(targetPm)) return StatusOnly(code, kStatusOutOfRange);
  m_wavelengthPm = static_cast<int32_t>(targetPm);
  m_readsSinceTune = 0;
  ++m_tunes;
  return WavelengthAnswer(code);
}

Reply UnitModel::PowerAnswer(std::string_view code, TimePoint now) {
  if (!m_laserOn) return StatusOnly(code, kStatusNotAvailable);
  Bytes p = WithStatus(kStatusOk);
  PutS32(p, SamplePower(now, true));
  return Answer(code, p);
}

Reply UnitModel::LaserOnAnswer(std::string_view code) {
  m_laserOn = true;
  Bytes p = WithStatus(kStatusOk);
  PutS32(p, m_config.rangeStartPm);
  PutS32(p, m_config.rangeEndPm);
  PutS32(p, m_wavelengthPm);
  return Answer(code, p);
}

// The plan is built in a local and stored only once it is valid, so a refused request leaves a
// running sweep untouched, while an accepted one replaces it. A laser that is off gets the same
// status as a bad field.
Reply UnitModel::SweepStartAnswer(std::string_view code, const Bytes& payload, TimePoint now) {
  constexpr std::size_t kSetupSize = 20;  // through the dwell field
  if (payload.size() < kSetupSize || !m_laserOn) return StatusOnly(code, kStatusOutOfRange);
  const uint8_t* p = payload.data();
  Sweep s;
  s.mode = p[1];
  s.startPm = GetS32(p + 2);
  s.stopPm = GetS32(p + 6);
  s.stepPm = GetS32(p + 10);
  const uint16_t cycles = GetU16(p + 14);
  const uint16_t speed = GetU16(p + 16);
  const uint16_t dwellMs = GetU16(p + 18);

  bool valid = (s.mode == kModeContinuous || s.mode == kModeStepped) && s.startPm < s.stopPm &&
               InRange(s.startPm) && InRange(s.stopPm) && cycles > 0;
  const int64_t spanPm = int64_t{s.stopPm} - s.startPm;
  if (valid && s.mode == kModeContinuous) {
    valid = std::find(std::begin(kContinuousSpeeds), std::end(kContinuousSpeeds), speed) !=
            std::end(kContinuousSpeeds);
    if (valid) {
      // pm / (nm/s) is milliseconds.
      const auto cycle = std::chrono::nanoseconds(spanPm * 1'000'000 / speed);
      // The floor of 1 ms keeps the division below from meeting a zero interval.
      const auto interval = std::max<Duration>(m_config.continuousReportInterval, Ms(1));
      // Rounds up, so reports are never further apart than the interval. A 400 ms cycle with a 30
      // ms interval gives 14 reports, spaced about 28.6 ms so that the last falls at the cycle's
      // end.
      s.reportsPerCycle = std::max<uint64_t>(1, (cycle + interval - Duration(1)) / interval);
      s.spacing = cycle / static_cast<int64_t>(s.reportsPerCycle);
    }
  } else if (valid) {
    valid = s.stepPm > 0 && dwellMs > 0;
    if (valid) {
      // A span of 1000 pm in steps of 300 gives 3 + 1 = 4 points, at 0, 300, 600 and 900 from the
      // start; the stop is reached only when the step divides the span.
      s.reportsPerCycle = static_cast<uint64_t>(spanPm / s.stepPm) + 1;  // one per point
      s.spacing = Ms(dwellMs);
    }
  }
  if (!valid) return StatusOnly(code, kStatusOutOfRange);

  s.totalReports = s.reportsPerCycle * cycles;
  s.begin = now;
  m_sweep = s;
  m_wavelengthPm = s.startPm;
  return StatusOnly(code, kStatusOk);
}

// Report numbers start at 1, so the first is due one spacing after the start. Each time is taken
// from the start and not from the previous report, so late handling does not add up. A sweep must
// exist.
TimePoint UnitModel::ReportDue(uint64_t reportNumber) const {
  return m_sweep->begin + m_sweep->spacing * static_cast<int64_t>(reportNumber);
}

std::optional<TimePoint> UnitModel::NextReportDue() const {
  if (!m_sweep) return std::nullopt;
  return ReportDue(m_sweep->reportsSent + 1);
}

Bytes UnitModel::Report(uint64_t reportNumber) const {
  const Sweep& s = *m_sweep;
  const bool last = reportNumber >= s.totalReports;
  // Counts beyond 16 bits are scaled so that done/total keeps its proportion.
  uint64_t done = reportNumber;
  uint64_t total = s.totalReports;
  if (total > kMaxReportCount) {
    // Must run before total is overwritten. Report 65535 of 131070 becomes 32767 of 65535, and the
    // last report still has done equal to total.
    done = done * kMaxReportCount / total;
    total = kMaxReportCount;
  }
  Bytes p = WithStatus(kStatusOk);
  p.push_back(!last && s.mode == kModeStepped ? kActive : 0);
  p.push_back(!last && s.mode == kModeContinuous ? kActive : 0);
  PutU16(p, static_cast<uint16_t>(done));
  PutU16(p, static_cast<uint16_t>(total));
  return BuildFrame("SWDN", p);
}

// Returns every report that has come due, possibly several after a late call, and leaves the
// wavelength at the last one's position. The loop tests m_sweep again because the final report
// ends the sweep.
std::vector<Bytes> UnitModel::TakeDueReports(TimePoint now) {
  std::vector<Bytes> due;
  while (m_sweep && ReportDue(m_sweep->reportsSent + 1) <= now) {
    Sweep& s = *m_sweep;
    const uint64_t number = ++s.reportsSent;
    // Restarts at 0 in each cycle: with 4 reports per cycle, report 5 is point 0 again.
    const uint64_t pointInCycle = (number - 1) % s.reportsPerCycle;
    const int64_t span = int64_t{s.stopPm} - s.startPm;
    if (s.mode == kModeStepped) {
      m_wavelengthPm =
          static_cast<int32_t>(s.startPm + static_cast<int64_t>(pointInCycle) * s.stepPm);
    } else {
      // A continuous report marks the end of its stretch, hence the + 1: four reports over 1000 pm
      // stand at 250, 500, 750 and 1000. A stepped report names the point just dwelt on, so its
      // first is the start itself.
      m_wavelengthPm =
          static_cast<int32_t>(s.startPm + span * static_cast<int64_t>(pointInCycle + 1) /
                                               static_cast<int64_t>(s.reportsPerCycle));
    }
    due.push_back(Report(number));
    // Comes after Report, which reads the sweep; s dangles once this has run.
    if (number >= s.totalReports) m_sweep.reset();
  }
  return due;
}

// Channels run from 1 to count. GTCH matches no branch and just reads the channel. A GOCH payload
// that is too short counts as channel 0 and is refused.
Reply UnitModel::ChannelAnswer(std::string_view code, const Bytes& payload) {
  const uint8_t count = std::max<uint8_t>(1, m_config.channelCount);
  if (code == "GOCH") {
    const unsigned wanted = payload.size() >= 2 ? GetU16(payload.data()) : 0;
    if (wanted < 1 || wanted > count) return StatusOnly(code, kStatusOutOfRange);
    m_channel = static_cast<uint8_t>(wanted);
  } else if (code == "INCC") {
    // Wraps at the top: with 4 channels, 3 goes to 4 and 4 goes to 1.
    m_channel = static_cast<uint8_t>(m_channel % count + 1);
  } else if (code == "DECC") {
    m_channel = static_cast<uint8_t>(m_channel == 1 ? count : m_channel - 1);
  }
  Bytes p = WithStatus(kStatusOk);
  p.push_back(0);
  p.push_back(m_channel);
  return Answer(code, p);
}

Reply UnitModel::PageAnswer(std::string_view code, const Bytes& payload) {
  constexpr std::size_t kIndexOffset = 4;
  // Read even from a payload of the wrong size, if it reaches that far, so that the error text and
  // the reply can name the page.
  const uint16_t index =
      payload.size() >= kIndexOffset + 2 ? GetU16(payload.data() + kIndexOffset) : 0;
  if (payload.size() != kPagePayloadSize || index >= kMaxPages) {
    m_firmware.errors.push_back("page " + Num(index) + " malformed (" +
                                Num(static_cast<long long>(payload.size())) + " payload bytes)");
    return PageReply(code, kStatusOutOfRange, index);
  }

  // A new download begins with the first page, with any page after an install request, or when
  // page 0 follows another page. Page 0 straight after page 0 is a retry. The empty test must come
  // first, since back() needs an element.
  const bool restart = m_firmware.arrivals.empty() || m_installSincePage ||
                       (index == 0 && m_firmware.arrivals.back() != 0);
  if (restart) {
    m_pages.clear();
    m_firmware = FirmwareReport{};
    m_installSincePage = false;
    if (index != 0)
      m_firmware.errors.push_back("download began with page " + Num(index) + ", not 0");
  } else {
    const uint16_t last = m_firmware.arrivals.back();
    // After page 5, pages 5 and 6 pass; page 8 is recorded as an error. It is still stored and
    // answered with success, and the install request then fails on the recorded error.
    if (index != last && index != last + 1) {  // a repeat is a retry, the next one is progress
      m_firmware.errors.push_back("page " + Num(index) + " arrived after page " + Num(last));
    }
  }
  m_firmware.arrivals.push_back(index);
  const auto* page = payload.data() + kIndexOffset + 2;
  m_pages[index] = Bytes(page, page + kPageSize);
  return PageReply(code, kStatusOk, index);
}

// Returns the first reason to refuse the image, or an empty string when it is accepted. The order
// matters: page 0 must be present before its header is read, and all pages must be present before
// the comparison fetches them with at().
std::string UnitModel::InstallVerdict() const {
  if (m_pages.empty()) return "no firmware pages received";
  if (!m_firmware.errors.empty()) return m_firmware.errors.front();
  const auto header = m_pages.find(0);
  if (header == m_pages.end()) return "header page 0 not received";
  const Bytes& h = header->second;
  if (std::memcmp(h.data(), kFirmwareMagic.data(), kFirmwareMagic.size()) != 0) {
    return "header page does not begin with " + std::string(kFirmwareMagic);
  }
  const unsigned count = GetU16(h.data() + kHeaderPageCountOffset);
  if (count == 0 || count > kMaxPages) return "header page count " + Num(count) + " out of range";
  for (unsigned i = 0; i < count; ++i) {
    if (!m_pages.count(static_cast<uint16_t>(i))) {
      return "page " + Num(i) + " of " + Num(count) + " not received";
    }
  }
  // The map is ordered by index, so its last key is the highest page received.
  if (m_pages.rbegin()->first >= count) {
    return "page " + Num(m_pages.rbegin()->first) + " received beyond the page count " + Num(count);
  }
  if (m_expectedImage.empty()) return {};
  for (unsigned i = 0; i < count; ++i) {
    const Bytes& got = m_pages.at(static_cast<uint16_t>(i));
    for (std::size_t k = 0; k < kPageSize; ++k) {
      const std::size_t at = i * kPageSize + k;
      // Bytes past the end of the expected image must be zero, as padding of the last page.
      const uint8_t want = at < m_expectedImage.size() ? m_expectedImage[at] : 0;
      if (got[k] != want) {
        return "page " + Num(i) + " differs from the expected image at byte " +
               Num(static_cast<long long>(k));
      }
    }
  }
  return {};
}

Reply UnitModel::InstallAnswer(std::string_view code) {
  ++m_firmware.installRequests;
  m_firmware.mismatch = InstallVerdict();
  m_firmware.installed = m_firmware.mismatch.empty();
  // Set whatever the verdict, so the next well-formed page starts a fresh download. Until then, a
  // repeated request judges the same pages again.
  m_installSincePage = true;
  return StatusOnly(code, m_firmware.installed ? kStatusOk : kStatusChecksum);
}

}  // namespace deze::sim
