// Decodes one answer frame into a value: what the window (or the command-line client)
// then shows or changes. Pure: bytes in, value out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "wire/frame.h"

namespace deze {

enum class AnswerKind {
  StatusError,    // status word not 0: report by status alone
  ChecksumError,  // status 0, checksum wrong
  Truncated,      // status 0, checksum right, but shorter than the positions its code reads
  Wavelength,     // GOWL GTWL UPWL DNWL
  Power,          // LSPW
  LaserOn,        // LSON
  LaserOff,       // LSOF
  Identity,       // SNFV
  State,          // STAT
  PowerRefDone,   // SREF
  SweepStarted,   // SWST
  SweepStopped,   // SWSP
  SweepReport,    // SWDN
  FwPage,         // DLFW
  FwInstalled,    // INFW
  Channel,        // GOCH GTCH INCC DECC
  Unknown,        // any other code
};

struct DecodedAnswer {
  AnswerKind kind = AnswerKind::Unknown;
  std::string code;     // four letters as received
  uint16_t status = 0;
  std::string statusText;  // for StatusError: the program's text for the status (may be empty)

  double wavelengthNm = 0.0;  // Wavelength, LaserOn (current), State
  float powerDbm = 0.0f;      // Power, State
  double rangeFromNm = 0.0;   // LaserOn, Identity
  double rangeToNm = 0.0;     // LaserOn, Identity
  bool laserOn = false;       // State, Identity

  // Identity: the record's text fields (up to their first zero byte) and the board
  // temperature, as the lines show them.
  struct IdentityFields {
    std::string partNumber, serialNumber, manufactureDate, firmwareVersion, pcbVersion;
    float temperatureC = 0.0f;
  } identity;

  std::vector<std::string> lines;  // Identity, State: the information-list lines

  uint8_t steppedActivity = 0;     // SweepReport: payload byte 2
  uint8_t continuousActivity = 0;  // SweepReport: payload byte 3
  uint16_t done = 0;
  uint16_t total = 0;

  uint16_t pageIndex = 0;  // FwPage: echoed page index
  uint8_t channel = 0;     // Channel: payload byte 3
};

// n is the number of bytes received for the frame.
DecodedAnswer DecodeAnswer(const uint8_t* frame, std::size_t n);
inline DecodedAnswer DecodeAnswer(const Bytes& f) { return DecodeAnswer(f.data(), f.size()); }

// The program's text for a non-zero status word and an answer code (what the window's
// status box, dezectl and the Python module say).
std::string StatusText(uint16_t status, const std::string& code);

// Single-precision division used by most answers: float(v) / 1000.0f.
inline float DivSingle(int32_t v, float by) { return static_cast<float>(v) / by; }

// "%0.3f" and friends without locale surprises.
std::string Format3(double v);

// The sweep report's end rule: true when the report ends the sweep in this mode.
bool SweepReportEnds(SweepMode mode, uint8_t steppedActivity, uint8_t continuousActivity);
// done * 100 / total, truncated; -1 when total is 0 (bar left alone).
int SweepPercent(uint16_t done, uint16_t total);

}  // namespace deze
