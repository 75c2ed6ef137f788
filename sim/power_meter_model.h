// The simulated power meter behind a device under test, without I/O: what the device does to
// the light at a wavelength, the meter's faults, and its SCPI answers to one line given what
// the laser sends now. Noise comes from the seed, the wavelength and the readings since the
// laser's last tune, so that the same requests give the same readings whatever their timing.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace deze::sim {

// The device between the laser and the meter.
struct DeviceUnderTest {
  enum class Kind { None, Notch, Comb, Edge };
  Kind kind = Kind::None;
  // Notch: a Lorentzian dip at centerNm, depthDb deep, the light taken out at half its
  // most at ±fwhmNm/2. Comb: such dips every fsrNm (a ring resonator). Edge: a short-pass
  // band edge at centerNm, widthNm from 90 % to 10 % of the light, blocking kEdgeBlockDb
  // beyond.
  double centerNm = 0.0;
  double fsrNm = 0.0;
  double fwhmNm = 0.0;
  double depthDb = 0.0;
  double widthNm = 0.0;
};
constexpr double kEdgeBlockDb = 40.0;
// "none", "notch:CENTER_NM:FWHM_NM:DEPTH_DB", "comb:FSR_NM:FWHM_NM:DEPTH_DB" or
// "edge:NM:WIDTH_NM". False with *error set otherwise.
bool ParseDeviceUnderTest(std::string_view text, DeviceUnderTest* out, std::string* error);
// The device's transmission at a wavelength, in dB (0 or less).
double TransmissionDb(const DeviceUnderTest& d, double nm);

// What the meter does wrong, from the nth query on (counting *IDN? and every other query
// from 1).
struct MeterFault {
  enum class Kind { None, Silent, Late, Garbage };
  Kind kind = Kind::None;
  std::chrono::milliseconds delay{0};  // Late
  uint64_t fromQuery = 1;
};
// "silent", "late:MS" or "garbage", each optionally followed by "@N" (from the Nth query).
bool ParseMeterFault(std::string_view text, MeterFault* out, std::string* error);
const char* MeterFaultSyntaxHelp();

// What the laser sends at the moment of a query.
struct LaserLight {
  std::optional<double> outputMdbm;  // empty: the laser is off
  int32_t wavelengthPm = 0;
  uint64_t tunes = 0;  // the laser's tunes so far
};

struct MeterConfig {
  DeviceUnderTest device;
  MeterFault fault;
  bool watts = false;  // the unit it answers in at start
  uint32_t noiseSeed = 1;
  int32_t noiseMdb = 5;  // each reading lands within ± this
};

// One answer: its text (a line end is added by the server) and when it is due after the query.
struct MeterAnswer {
  std::string line;
  std::chrono::milliseconds delay{0};
};

class PowerMeterModel {
 public:
  explicit PowerMeterModel(MeterConfig config)
      : m_config(std::move(config)), m_watts(m_config.watts) {}
  // One line the meter received (without its end); an answer when it owes one.
  std::optional<MeterAnswer> Handle(std::string_view line, const LaserLight& light);
  static constexpr const char* kIdentity = "DEZE,Simulated power meter,PM-SIM-0001,1.0";

 private:
  std::string Reading(const LaserLight& light);
  void PushError(int code, const char* text);

  MeterConfig m_config;
  bool m_watts;
  uint64_t m_queries = 0;
  uint64_t m_tunesSeen = 0;
  uint64_t m_readsSinceTune = 0;
  std::string m_last;                // FETC: the last reading
  std::deque<std::string> m_errors;  // SYST:ERR? queue, bounded
};

}  // namespace deze::sim
