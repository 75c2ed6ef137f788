/*
 * Turns frames and decoded answers into short English text and rounds measured values to the
 * resolution shown. Requests are read as raw bytes, so their fields are picked out by payload
 * offset once the length has been checked; answers arrive decoded and are worded by their kind. A
 * request with an unlisted code or too little payload still gets a line naming its code and size.
 * No function here keeps state between calls.
 */
#include "client/describe.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include "wire/text_escape.h"

namespace deze::client {

namespace {

// `fmt` must take exactly one double. Text beyond 63 characters is cut off, not written past the
// buffer, and the decimal mark follows LC_NUMERIC.
std::string Fmt(const char* fmt, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

// Payload byte i of a request, when present.
bool HasPayload(const Bytes& f, std::size_t bytes) {
  // True when at least `bytes` payload bytes lie between header and checksum; a longer frame
  // passes too. Callers test this before reading through Payload, which checks nothing itself.
  return f.size() >= kHeaderSize + bytes + kChecksumSize;
}
const uint8_t* Payload(const Bytes& f) { return f.data() + kHeaderSize; }

// Picometres to nanometres with all three decimals kept: 1310000 gives "1310.000", and no whole
// picometre is lost to rounding.
std::string PmAsNm(int32_t pm) { return Fmt("%0.3f", static_cast<double>(pm) / 1000.0); }

}  // namespace

// The pairs hold references into `id`, not copies, so `id` must outlive the returned vector;
// passing a temporary would leave them dangling.
std::vector<std::pair<const char*, const std::string&>> IdentityTexts(
    const DecodedAnswer::IdentityFields& id) {
  return {{"partNumber", id.partNumber},
          {"serialNumber", id.serialNumber},
          {"manufactureDate", id.manufactureDate},
          {"firmwareVersion", id.firmwareVersion},
          {"pcbVersion", id.pcbVersion}};
}

double Round3(double v) {
  // The value the three-decimal text shows (printf's rounding of the exact binary value),
  // so that JSON and Python give what a CSV of the same point says: v * 1000 can land on a
  // half that v is not.
  if (!std::isfinite(v) || std::fabs(v) >= 1e15) return v;
  // With the magnitude below 1e15 the text needs at most 20 characters: a sign, 15 digits, the
  // point and three decimals. Example: 1.0005 is stored slightly below that value, so the text is
  // 1.000, while 1.0005 * 1000 comes out as exactly 1000.5 and would round up to 1.001.
  char buf[64];
  const auto text = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
  double out = v;
  // to_chars and from_chars ignore the locale, so the text is read back with the same decimal
  // point it was written with.
  std::from_chars(buf, text.ptr, out);
  return out;
}

const char* KindName(AnswerKind k) {
  switch (k) {
    case AnswerKind::StatusError:
      return "status-error";
    case AnswerKind::ChecksumError:
      return "checksum-error";
    case AnswerKind::Truncated:
      return "truncated";
    case AnswerKind::Wavelength:
      return "wavelength";
    case AnswerKind::Power:
      return "power";
    case AnswerKind::LaserOn:
      return "laser-on";
    case AnswerKind::LaserOff:
      return "laser-off";
    case AnswerKind::Identity:
      return "identity";
    case AnswerKind::State:
      return "state";
    case AnswerKind::PowerRefDone:
      return "power-reference-done";
    case AnswerKind::SweepStarted:
      return "sweep-started";
    case AnswerKind::SweepStopped:
      return "sweep-stopped";
    case AnswerKind::SweepReport:
      return "sweep-report";
    case AnswerKind::FwPage:
      return "firmware-page";
    case AnswerKind::FwInstalled:
      return "firmware-installed";
    case AnswerKind::Channel:
      return "channel";
    case AnswerKind::Unknown:
      return "unknown";
  }
  // Reached when `k` holds a value outside the cases above, for instance after a cast from an
  // integer.
  return "unknown";
}

std::string DescribeRequest(const Bytes& f) {
  const std::string code = CodeOf(f.data(), f.size());
  const uint8_t* p = Payload(f);
  // Each branch tests the length along with the code. A GOWL frame with two payload bytes
  // therefore falls through to the last line and reads "request GOWL, 2 payload bytes".
  if (code == "GOWL" && HasPayload(f, 4))
    return "set wavelength " + PmAsNm(static_cast<int32_t>(GetU32(p))) + " nm";
  if ((code == "UPWL" || code == "DNWL") && HasPayload(f, 2))
    return std::string(code == "UPWL" ? "step up " : "step down ") + std::to_string(GetU16(p)) +
           " pm";
  if (code == "SWST" && HasPayload(f, 20)) {
    // SWST offsets: mode in byte 1, then start, stop and step as 32-bit picometres at 2, 6 and 10,
    // then cycles, speed and dwell as 16-bit values at 14, 16 and 18. The last ends at byte 20,
    // the length tested above.
    const int mode = p[1];
    std::string s = mode == static_cast<int>(SweepMode::Continuous) ? "start continuous sweep "
                    : mode == static_cast<int>(SweepMode::Stepped)
                        ? "start stepped sweep "
                        : "start sweep (mode " + std::to_string(mode) + ") ";
    s += PmAsNm(static_cast<int32_t>(GetU32(p + 2))) + " to " +
         PmAsNm(static_cast<int32_t>(GetU32(p + 6))) + " nm, step " +
         PmAsNm(static_cast<int32_t>(GetU32(p + 10))) + " nm, cycles " +
         std::to_string(GetU16(p + 14)) + ", " + std::to_string(GetU16(p + 16)) + " nm/s, dwell " +
         std::to_string(GetU16(p + 18)) + " ms";
    return s;
  }
  // The page index follows four other bytes. Six bytes are enough here, so a frame whose page data
  // is cut short is still described by its index.
  if (code == "DLFW" && HasPayload(f, 6)) return "firmware page " + std::to_string(GetU16(p + 4));
  struct Row {
    const char* code;
    const char* text;
  };
  // Codes worded without looking at the payload, so no length test is needed for them.
  static const Row rows[] = {
      {"SNFV", "read identity"}, {"STAT", "read state"},      {"SREF", "power reference scan"},
      {"SWSP", "stop sweep"},    {"LSPW", "read power"},      {"LSON", "laser on"},
      {"LSOF", "laser off"},     {"GTWL", "read wavelength"}, {"INFW", "install firmware"},
  };
  for (const Row& r : rows)
    if (code == r.code) return r.text;
  // The sizes are unsigned: without this test a frame shorter than header plus checksum would wrap
  // around to a huge payload count instead of giving 0.
  const std::size_t payload =
      f.size() >= kHeaderSize + kChecksumSize ? f.size() - kHeaderSize - kChecksumSize : 0;
  return "request " + code + ", " + std::to_string(payload) + " payload bytes";
}

std::string DescribeAnswer(const DecodedAnswer& a) {
  switch (a.kind) {
    case AnswerKind::StatusError:
      // Without a status text the colon is dropped as well, leaving for example "status 3".
      return "status " + std::to_string(a.status) +
             (a.statusText.empty() ? std::string() : ": " + a.statusText);
    case AnswerKind::ChecksumError:
      return "bad checksum";
    case AnswerKind::Truncated:
      return "too short for its data";
    case AnswerKind::Wavelength:
      return "wavelength " + Format3(a.wavelengthNm) + " nm";
    case AnswerKind::Power:
      return "power " + Format3(a.powerDbm) + " dBm";
    case AnswerKind::LaserOn:
      return "laser on, range " + Format3(a.rangeFromNm) + " to " + Format3(a.rangeToNm) +
             " nm, wavelength " + Format3(a.wavelengthNm) + " nm";
    case AnswerKind::LaserOff:
      return "laser off";
    case AnswerKind::Identity:
      return "identity " + a.identity.partNumber + " " + a.identity.serialNumber + ", firmware " +
             a.identity.firmwareVersion;
    case AnswerKind::State:
      return std::string(a.laserOn ? "laser on, " : "laser off, ") + Format3(a.wavelengthNm) +
             " nm, " + Format3(a.powerDbm) + " dBm";
    case AnswerKind::PowerRefDone:
      return "power reference scan done";
    case AnswerKind::SweepStarted:
      return "sweep started";
    case AnswerKind::SweepStopped:
      return "sweep stopped";
    case AnswerKind::SweepReport:
      // Progress reads as done/total, so 3 of 10 gives "sweep report 3/10", followed by the two
      // activity values as plain numbers.
      return "sweep report " + std::to_string(a.done) + "/" + std::to_string(a.total) +
             ", stepped " + std::to_string(a.steppedActivity) + ", continuous " +
             std::to_string(a.continuousActivity);
    case AnswerKind::FwPage:
      return "firmware page " + std::to_string(a.pageIndex) + " taken";
    case AnswerKind::FwInstalled:
      return "firmware installed";
    case AnswerKind::Channel:
      return "channel " + std::to_string(a.channel);
    case AnswerKind::Unknown:
      return "status 0";
  }
  return "";
}

}  // namespace deze::client
