/*
 * Checks the bytes of the wavelength and sweep requests that the window sends. Wavelengths in
 * nanometres become signed 32-bit picometre values, high byte first, read at byte 7 of a GOWL
 * frame and at bytes 9, 13 and 17 of a SWST frame. One test picks single values out through PmAt,
 * the other compares whole sweep frames.
 */
#include "window_logic/window_frames.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace deze {
namespace {

// The picometres a frame carries at byte `at`, as hex.
std::string PmAt(const Bytes& frame, std::size_t at) {
  return frame.size() >= at + 4 ? ToHex(frame.data() + at, 4) : "short frame";
}

// The window truncates where every other front-end rounds (NearestPm).
TEST(WindowFrames, WavelengthsAreTruncatedAsTheOriginalDid) {
  SweepFields s;
  s.startNm = 1260.001f;
  s.stopNm = 1300.0007f;
  s.stepNm = 0.0005f;
  SweepFields neg;
  neg.startNm = -5.0f;
  neg.stopNm = 3000000.0f;
  SweepFields typed;
  typed.stepNm = 0.251f;
  // The start value depends on a single-precision product: 1260.001f is held as 1260.0009765625,
  // and its product 1260000.9765625 rounds to 1260001 before truncation, where a double product
  // would give 1260000.
  const struct {
    const char* what;
    Bytes frame;
    std::size_t at;
    const char* bytes;
  } cases[] = {
      {"GOWL truncates 1500.0005", BuildGowl(1500.0005), 7, "00 16 E3 60"},
      {"GOWL truncates 1310.1237 to 1310123", BuildGowl(1310.1237), 7, "00 13 FD AB"},
      {"GOWL negative", BuildGowl(-1.0), 7, "FF FF FC 18"},
      {"GOWL beyond 32 bits", BuildGowl(3.0e6), 7, "80 00 00 00"},
      {"GOWL NaN", BuildGowl(std::numeric_limits<double>::quiet_NaN()), 7, "80 00 00 00"},
      {"SWST start single product", BuildSweepRequest(s), 9, "00 13 39 E1"},
      {"SWST stop truncated", BuildSweepRequest(s), 13, "00 13 D6 20"},
      {"SWST step 0.0005 -> 0", BuildSweepRequest(s), 17, "00 00 00 00"},
      {"SWST step 0.251 -> 250", BuildSweepRequest(typed), 17, "00 00 00 FA"},
      {"SWST start -5", BuildSweepRequest(neg), 9, "FF FF EC 78"},
      {"SWST stop 3000000", BuildSweepRequest(neg), 13, "80 00 00 00"},
  };
  for (const auto& c : cases) EXPECT_EQ(PmAt(c.frame, c.at), c.bytes) << c.what;
}

// The 22 payload bytes from offset 7 give the length 00 0B in 16-bit words. The trailing 05 64 is
// 1380, the sum of the bytes between AA and itself.
TEST(WindowFrames, SweepFieldsDefaultsAsSent) {
  SweepFields f;
  f.mode = SweepMode::Continuous;
  EXPECT_EQ(ToHex(BuildSweepRequest(f)),
            "AA 53 57 53 54 00 0B 00 01 00 13 39 E0 00 14 72 60 00 00 13 88 00 01 01 90 00 C8 00 "
            "00 05 64");
  f.cycles = -3;          // negative cycles go out as 1
  f.speedSelection = 42;  // outside the list: the first speed
  EXPECT_EQ(ToHex(BuildSweepRequest(f)),
            ToHex(BuildSwst({SweepMode::Continuous, 1260000, 1340000, 5000, 1, 400, 200})));
}

}  // namespace
}  // namespace deze
