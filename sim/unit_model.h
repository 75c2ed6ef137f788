// The simulated unit's behaviour, without I/O or threads: a request frame goes in, the
// answer frame comes out, and the sweep reports that fall due are taken out by time.
// The caller owns the clock, so tests can drive a whole sweep without waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "wire/frame.h"

namespace deze::sim {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;
using Ms = std::chrono::milliseconds;

// Status words the unit answers with.
constexpr uint16_t kStatusOk = 0;
constexpr uint16_t kStatusUnknownCommand = 1;
constexpr uint16_t kStatusOutOfRange = 2;  // also an invalid set-up or a malformed request
constexpr uint16_t kStatusNotAvailable = 3;
constexpr uint16_t kStatusChecksum = 9;  // bad request checksum, or a failed install

// Answer payload sizes (bytes, status word included).
constexpr std::size_t kIdentityPayloadSize = 84;
constexpr std::size_t kStatePayloadSize = 12;
constexpr std::size_t kPageAnswerPayloadSize = 6;
constexpr std::size_t kPagePayloadSize = 6 + kPageSize;  // zero word pair, index, page

constexpr std::string_view kFirmwareMagic = "VIZUZU";
constexpr uint16_t kContinuousSpeeds[] = {400, 300, 200, 160, 150, 120, 100, 80, 60, 50};
constexpr uint8_t kModeContinuous = static_cast<uint8_t>(SweepMode::Continuous);
constexpr uint8_t kModeStepped = static_cast<uint8_t>(SweepMode::Stepped);

struct UnitIdentity {
  std::string partNumber = "DEZE-77-C13-FA";   // at most 20 characters are sent
  std::string serialNumber = "SIM-000001";     // 20
  std::string manufactureDate = "2024-03-18";  // 10
  std::string firmwareVersion = "V2.05";       // 8
  std::string pcbVersion = "R3B";              // 8
  uint16_t temperatureTenthsC = 352;
};

struct UnitConfig {
  int32_t rangeStartPm = 1260000;
  int32_t rangeEndPm = 1360000;
  int32_t initialWavelengthPm = 1310000;
  // Output power with the laser on: a gain profile peaking at powerMdbm mid-range, edgeDrop
  // lower at the range ends, with a ripple, a slow drift with time and a little noise. The
  // power-reference scan (SREF) levels it to its weakest point. fixedPower: powerMdbm with
  // the noise only, wherever the wavelength is.
  int32_t powerMdbm = 6000;
  int32_t powerNoiseMdbm = 15;  // each reading lands within ± this of the curve
  bool fixedPower = false;
  int32_t edgeDropMdbm = 3000;
  int32_t rippleMdbm = 150;
  int32_t ripplePeriodPm = 7000;
  int32_t driftMdbm = 100;                 // amplitude; 0: no drift
  std::chrono::seconds driftPeriod{3600};  // one slow swing
  int32_t darkPowerMdbm = -60000;          // what STAT reports with the laser off
  Ms powerReferenceScan{300};              // SREF answers after this
  Ms continuousReportInterval{50};         // spacing of continuous-sweep reports, at most
  uint8_t channelCount = 8;                // channels 1..channelCount
  // The noise of a reading is drawn from the seed, the wavelength and how many power reads
  // came since the last tune: the same requests give the same numbers whatever their timing.
  uint32_t noiseSeed = 1;
  UnitIdentity identity;
};

// What the unit made of the firmware pages it was sent.
struct FirmwareReport {
  std::vector<uint16_t> arrivals;   // page indices in arrival order, repeats included
  std::vector<std::string> errors;  // out-of-order arrivals and malformed pages
  int installRequests = 0;          // INFW requests seen
  bool installed = false;           // verdict of the last INFW
  std::string mismatch;             // why the last INFW failed; empty when installed
};

// One answer: the frame and how long the unit takes before it starts sending it.
struct Reply {
  Bytes frame;
  Duration delay{0};
};

class UnitModel {
 public:
  explicit UnitModel(UnitConfig config = {});

  // Answers one complete request frame received at `now`.
  Reply Handle(const Bytes& request, TimePoint now);

  // When the next sweep report falls due; empty when no sweep runs.
  std::optional<TimePoint> NextReportDue() const;
  // The SWDN frames due at or before `now`, oldest first. The last report of a sweep has
  // both activity bytes 0, and the sweep is over after it.
  std::vector<Bytes> TakeDueReports(TimePoint now);

  // Pages installed by INFW are compared byte for byte with this image (bytes beyond its
  // end count as zero). Empty: no comparison.
  void SetExpectedImage(Bytes image) { m_expectedImage = std::move(image); }

  const UnitConfig& Config() const { return m_config; }
  // What SNFV answers from now on: any bytes, as a unit with a garbled record would send.
  void SetIdentity(UnitIdentity identity) { m_config.identity = std::move(identity); }
  bool LaserOn() const { return m_laserOn; }
  void SetLaserOn(bool on);
  int32_t WavelengthPm() const { return m_wavelengthPm; }
  void SetWavelengthPm(int32_t pm) { m_wavelengthPm = pm; }
  bool Sweeping() const { return m_sweep.has_value(); }
  bool Referenced() const { return m_referenced; }
  // The noise-free power at a wavelength, `since` after the first request (mdBm).
  double CurveMdbm(int32_t pm, Duration since) const;
  // The output at the present wavelength as a power meter sees it: the curve without the
  // reading noise (mdBm); empty while the laser is off.
  std::optional<double> OutputMdbm(TimePoint now) const;
  // Tunes so far: a power meter's noise draws start again with each.
  uint64_t Tunes() const { return m_tunes; }
  uint8_t Channel() const { return m_channel; }
  const FirmwareReport& Firmware() const { return m_firmware; }

 private:
  struct Sweep {
    uint8_t mode = 0;
    int32_t startPm = 0;
    int32_t stopPm = 0;
    int32_t stepPm = 0;
    uint64_t reportsPerCycle = 1;
    uint64_t totalReports = 1;
    uint64_t reportsSent = 0;
    TimePoint begin{};
    Duration spacing{};  // between reports
  };

  Reply Dispatch(const std::string& code, const Bytes& payload, TimePoint now);
  Reply WavelengthAnswer(std::string_view code) const;
  Reply IdentityAnswer(std::string_view code) const;
  Reply StateAnswer(std::string_view code, TimePoint now);
  Reply TuneAnswer(std::string_view code, int64_t targetPm);
  Reply PowerAnswer(std::string_view code, TimePoint now);
  Reply LaserOnAnswer(std::string_view code);
  Reply SweepStartAnswer(std::string_view code, const Bytes& payload, TimePoint now);
  Reply ChannelAnswer(std::string_view code, const Bytes& payload);
  Reply PageAnswer(std::string_view code, const Bytes& payload);
  Reply InstallAnswer(std::string_view code);

  bool InRange(int64_t pm) const;
  // The reading at the current wavelength; `count` moves the noise on to the next draw.
  int32_t SamplePower(TimePoint now, bool count);
  std::string InstallVerdict() const;  // empty when the collected pages make a good image
  TimePoint ReportDue(uint64_t reportNumber) const;
  Bytes Report(uint64_t reportNumber) const;

  UnitConfig m_config;
  bool m_laserOn = false;
  int32_t m_wavelengthPm;
  uint8_t m_channel = 1;
  std::optional<Sweep> m_sweep;
  uint64_t m_readsSinceTune = 0;
  uint64_t m_tunes = 0;
  bool m_referenced = false;          // SREF has levelled the output
  std::optional<TimePoint> m_born;    // the drift's time zero: the first request
  std::map<uint16_t, Bytes> m_pages;  // page index to its 1024 bytes
  FirmwareReport m_firmware;
  Bytes m_expectedImage;
  bool m_installSincePage = false;  // an INFW came after the last page: next page starts anew
};

}  // namespace deze::sim
