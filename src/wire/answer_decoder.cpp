/*
 * Turns one received frame into a DecodedAnswer by passing it through a fixed chain of tests: long
 * enough for a status word, status zero, checksum right, payload long enough for its code. The
 * first test that fails sets the kind and returns, leaving the measured fields at their defaults.
 * KindOf then picks the branch that reads the fields, and PayloadNeeded guards the offsets used
 * there. StatusText, SweepReportEnds and SweepPercent interpret decoded values without needing the
 * frame.
 */
#include "wire/answer_decoder.h"

#include <cstdio>

namespace deze {

namespace {

// Payload byte i of the frame (payload byte 0 is frame byte 7).
constexpr std::size_t kPayload = kHeaderSize;

// Offsets count from the status word, so an answer's own data starts at 2. There is no length test
// here; DecodeAnswer compares the payload with PayloadNeeded first. The cast restores the sign: FF
// FF FF 9C reads as -100.
int32_t S32At(const uint8_t* f, std::size_t payloadOffset) {
  return static_cast<int32_t>(GetU32(f + kPayload + payloadOffset));
}

// Fixed-width text field: ends at the first zero byte or at the field's end.
std::string TextField(const uint8_t* f, std::size_t payloadOffset, std::size_t width) {
  const char* p = reinterpret_cast<const char*>(f + kPayload + payloadOffset);
  // A field filled to its full width has no zero byte, so the count must also stop at width or it
  // would run into the next field.
  std::size_t len = 0;
  while (len < width && p[len] != '\0') ++len;
  return std::string(p, len);
}

std::string Printf(const char* fmt, double a) {
  char buf[128];
  std::snprintf(buf, sizeof buf, fmt, a);
  return buf;
}

std::string Printf2(const char* fmt, double a, double b) {
  char buf[160];
  std::snprintf(buf, sizeof buf, fmt, a, b);
  return buf;
}

// Highest payload byte each code reads (exclusive), beyond the status word.
std::size_t PayloadNeeded(AnswerKind k) {
  // Each number is the end of the last field DecodeAnswer reads: LaserOn's final 4-byte value at
  // 10 gives 14, Identity's at 80 gives 84. Change both places together. Channel stays in the
  // default, since its byte may be absent.
  switch (k) {
    case AnswerKind::Wavelength:
    case AnswerKind::Power:
      return 6;
    case AnswerKind::LaserOn:
      return 14;
    case AnswerKind::Identity:
      return 84;
    case AnswerKind::State:
      return 12;
    case AnswerKind::SweepReport:
      return 8;
    case AnswerKind::FwPage:
      return 6;
    default:
      return 2;  // status word only
  }
}

AnswerKind KindOf(const std::string& code) {
  struct Row {
    const char* code;
    AnswerKind kind;
  };
  static const Row rows[] = {
      {"SNFV", AnswerKind::Identity},     {"STAT", AnswerKind::State},
      {"SREF", AnswerKind::PowerRefDone}, {"GOWL", AnswerKind::Wavelength},
      {"GTWL", AnswerKind::Wavelength},   {"UPWL", AnswerKind::Wavelength},
      {"DNWL", AnswerKind::Wavelength},   {"LSPW", AnswerKind::Power},
      {"LSON", AnswerKind::LaserOn},      {"LSOF", AnswerKind::LaserOff},
      {"SWST", AnswerKind::SweepStarted}, {"SWSP", AnswerKind::SweepStopped},
      {"SWDN", AnswerKind::SweepReport},  {"DLFW", AnswerKind::FwPage},
      {"INFW", AnswerKind::FwInstalled},  {"GOCH", AnswerKind::Channel},
      {"GTCH", AnswerKind::Channel},      {"INCC", AnswerKind::Channel},
      {"DECC", AnswerKind::Channel},
  };
  // The match is exact, including case. An unlisted code still decodes, as Unknown, with nothing
  // but its status word required.
  for (const Row& r : rows)
    if (code == r.code) return r.kind;
  return AnswerKind::Unknown;
}

}  // namespace

std::string Format3(double v) { return Printf("%0.3f", v); }

std::string StatusText(uint16_t status, const std::string& code) {
  switch (status) {
    case 1:
      return "DEZE got UNKNOWN Command, STOP !!";
    case 2:
      // The size test protects the indexing, because CodeOf gives an empty string for very short
      // frames. Testing the last two letters covers GOWL, GTWL, UPWL and DNWL at once.
      if (code.size() == 4 && code[2] == 'W' && code[3] == 'L')
        return "DEZE WL is OUT-OF-RANGE. Please set correct WL !!";
      if (code == "SWST")
        return "DEZE Sweep Configuration is OUT-OF-RANGE. Please set correct Data for DEZE Sweep "
               "!!";
      return "";
    case 3:
      if (code == "LSPW") return "DEZE Power is NOT available !";
      return "Requested data is NOT available !";
    case 9:
      return "DEZE received data CHECKSUM error. Please try again !!";
    default:
      return "";
  }
}

bool SweepReportEnds(SweepMode mode, uint8_t steppedActivity, uint8_t continuousActivity) {
  // Each mode looks at its own activity byte and ignores the other; with mode None no report ends
  // the sweep.
  if (mode == SweepMode::Continuous) return continuousActivity == 0;
  if (mode == SweepMode::Stepped) return steppedActivity == 0;
  return false;
}

int SweepPercent(uint16_t done, uint16_t total) {
  if (total == 0) return -1;
  // Widening to int first leaves room for the product, at most 6553500. For example, 3 of 8 gives
  // 37.
  return static_cast<int>(done) * 100 / static_cast<int>(total);
}

DecodedAnswer DecodeAnswer(const uint8_t* f, std::size_t n) {
  DecodedAnswer a;
  a.code = CodeOf(f, n);
  // Every answer begins with its status word; one without it is too short to be read.
  if (n < kHeaderSize + 2 + kChecksumSize) {
    a.kind = AnswerKind::Truncated;
    return a;
  }
  a.status = StatusWord(f, n);
  // Status comes before the checksum, so a non-zero status is reported even when the checksum is
  // wrong too. The text may be empty.
  if (a.status != 0) {
    a.kind = AnswerKind::StatusError;
    a.statusText = StatusText(a.status, a.code);
    return a;
  }
  if (!ChecksumOk(f, n)) {
    a.kind = AnswerKind::ChecksumError;
    return a;
  }
  const AnswerKind kind = KindOf(a.code);
  // Never decode bytes that did not arrive with this frame.
  const std::size_t payloadBytes = n >= kHeaderSize + kChecksumSize ? n - kHeaderSize - kChecksumSize : 0;
  // The size comes from the bytes received, not from the length field. A GTWL answer of 13 bytes
  // has 4 payload bytes where 6 are needed, so it is Truncated.
  if (payloadBytes < PayloadNeeded(kind)) {
    a.kind = AnswerKind::Truncated;
    return a;
  }
  a.kind = kind;
  switch (kind) {
    case AnswerKind::Wavelength:
      // The division is done in float and then widened: 1310123 becomes 1310.123046875, which
      // still prints as 1310.123.
      a.wavelengthNm = DivSingle(S32At(f, 2), 1000.0f);
      break;
    case AnswerKind::Power:
      a.powerDbm = DivSingle(S32At(f, 2), 1000.0f);
      break;
    case AnswerKind::LaserOn:
      // The range limits are divided in double here, while Identity divides its limits in float,
      // so the same raw number can differ slightly between the two.
      a.rangeFromNm = static_cast<double>(S32At(f, 2)) / 1000.0;
      a.rangeToNm = static_cast<double>(S32At(f, 6)) / 1000.0;
      a.wavelengthNm = DivSingle(S32At(f, 10), 1000.0f);
      break;
    case AnswerKind::Identity: {
      // The temperature arrives in tenths as an unsigned word: 253 is 25.3.
      const float temp = static_cast<float>(GetU16(f + kPayload + 72)) / 10.0f;
      a.laserOn = f[kPayload + 75] == 1;
      const double from = DivSingle(S32At(f, 76), 1000.0f);
      const double to = DivSingle(S32At(f, 80), 1000.0f);
      a.rangeFromNm = from;
      a.rangeToNm = to;
      // The values must follow the declaration order of IdentityFields. The five texts lie back to
      // back, from payload byte 2 up to byte 67.
      a.identity = {TextField(f, 2, 20), TextField(f, 22, 20), TextField(f, 42, 10),
                    TextField(f, 52, 8), TextField(f, 60, 8), temp};
      a.lines = {
          "DEZE PN: " + a.identity.partNumber,
          "DEZE SN: " + a.identity.serialNumber,
          "Manufacture Date: " + a.identity.manufactureDate,
          "DEZE FW Version: " + a.identity.firmwareVersion,
          "DEZE PCB Version: " + a.identity.pcbVersion,
          Printf("DEZE PCB Temp: %0.1f C", temp),
          a.laserOn ? "Laser is ON" : "Laser is OFF",
          Printf2("Laser WL=[%0.3f, %0.3f]nm", from, to),
      };
      break;
    }
    case AnswerKind::State:
      a.laserOn = f[kPayload + 3] == 1;
      a.wavelengthNm = DivSingle(S32At(f, 4), 1000.0f);
      a.powerDbm = DivSingle(S32At(f, 8), 1000.0f);
      a.lines = {
          a.laserOn ? "Laser is ON" : "Laser is OFF",
          Printf("Laser WL = %0.3f (nm)", a.wavelengthNm),
          Printf("Laser Power = %0.3f (dBm)", a.powerDbm),
      };
      break;
    case AnswerKind::SweepReport:
      // The mode is not known here, so both activity bytes are kept for SweepReportEnds to choose
      // from.
      a.steppedActivity = f[kPayload + 2];
      a.continuousActivity = f[kPayload + 3];
      a.done = GetU16(f + kPayload + 4);
      a.total = GetU16(f + kPayload + 6);
      break;
    case AnswerKind::FwPage:
      // The index sits at payload offset 4, the same place BuildDlfw puts it in the request.
      a.pageIndex = GetU16(f + kPayload + 4);
      break;
    case AnswerKind::Channel:
      // The channel byte is optional: the window only rewrites its controls.
      a.channel = payloadBytes > 3 ? f[kPayload + 3] : 0;
      break;
    default:
      break;
  }
  return a;
}

}  // namespace deze
