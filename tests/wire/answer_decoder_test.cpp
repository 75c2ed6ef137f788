/*
 * Feeds DecodeAnswer with frames put together here and checks the kind, numbers and texts it
 * returns. S32 and Cat make up the data, WithStatus puts the status word in front, and Answer
 * wraps the payload into a frame with BuildFrame. The cases fix an order of judgement: a non-zero
 * status comes before the checksum, and a payload too short for its code is reported as truncated.
 * The end rule and percentage of sweep reports are checked directly, without a frame.
 */
#include <gtest/gtest.h>

#include "wire/answer_decoder.h"

namespace deze {
namespace {

Bytes Answer(const char* code, Bytes payload) { return BuildFrame(code, payload); }

// Puts the status word before the data and pads an odd payload with a zero byte, so that it fills
// whole 16-bit words. The extra byte in the reserve is for that padding.
Bytes WithStatus(uint16_t status, const Bytes& rest = {}) {
  Bytes p;
  p.reserve(2 + rest.size() + 1);
  PutU16(p, status);
  for (uint8_t b : rest) p.push_back(b);
  if (p.size() % 2) p.push_back(0);
  return p;
}

// The cast keeps the two's complement bits, so -3500 is stored as FFFFF254.
Bytes S32(int32_t v) {
  Bytes b;
  PutU32(b, static_cast<uint32_t>(v));
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The text depends on status and code together: status 2 means a wavelength for GOWL but a sweep
// configuration for SWST. A pair without a text, such as 5 with GTWL, is still a StatusError, with
// an empty text.
TEST(AnswerDecoder, StatusTextsByStatusAndCode) {
  struct Case {
    uint16_t status;
    const char* code;
    const char* text;
  } cases[] = {
      {1, "GTWL", "DEZE got UNKNOWN Command, STOP !!"},
      {2, "GOWL", "DEZE WL is OUT-OF-RANGE. Please set correct WL !!"},
      {2, "DNWL", "DEZE WL is OUT-OF-RANGE. Please set correct WL !!"},
      {2, "SWST",
       "DEZE Sweep Configuration is OUT-OF-RANGE. Please set correct Data for DEZE Sweep !!"},
      {2, "LSON", ""},
      {3, "LSPW", "DEZE Power is NOT available !"},
      {3, "STAT", "Requested data is NOT available !"},
      {9, "SREF", "DEZE received data CHECKSUM error. Please try again !!"},
      {5, "GTWL", ""},
  };
  for (const auto& c : cases) {
    Bytes f = Answer(c.code, WithStatus(c.status));
    f.back() ^= 0x55;  // a non-zero status is reported whatever the checksum
    const DecodedAnswer a = DecodeAnswer(f);
    EXPECT_EQ(a.kind, AnswerKind::StatusError) << c.status << c.code;
    EXPECT_EQ(a.statusText, c.text) << c.status << c.code;
  }
}

TEST(AnswerDecoder, ChecksumErrorOnlyForStatusZero) {
  Bytes f = Answer("GTWL", WithStatus(0, S32(1550123)));
  // Flipping one bit in the last byte breaks the checksum and leaves status and data intact.
  f.back() ^= 1;
  EXPECT_EQ(DecodeAnswer(f).kind, AnswerKind::ChecksumError);
}

TEST(AnswerDecoder, WavelengthPowerAndLaserOnConversions) {
  // 0x0017A72B is 1550123. Divided by 1000 in single precision it gives 1550.123046875, the float
  // nearest to 1550.123.
  const DecodedAnswer wl = DecodeAnswer(Answer("GTWL", WithStatus(0, S32(0x0017A72B))));
  EXPECT_EQ(wl.kind, AnswerKind::Wavelength);
  EXPECT_DOUBLE_EQ(wl.wavelengthNm, 1550.123046875);  // single-precision quotient
  EXPECT_EQ(Format3(wl.wavelengthNm), "1550.123");

  const DecodedAnswer pw = DecodeAnswer(Answer("LSPW", WithStatus(0, S32(static_cast<int32_t>(0xFFFFCFC7)))));
  EXPECT_EQ(pw.kind, AnswerKind::Power);
  EXPECT_FLOAT_EQ(pw.powerDbm, -12.345f);

  const DecodedAnswer on =
      DecodeAnswer(Answer("LSON", WithStatus(0, Cat({S32(1260000), S32(1360001), S32(0x0017A72B)}))));
  EXPECT_EQ(on.kind, AnswerKind::LaserOn);
  EXPECT_DOUBLE_EQ(on.rangeFromNm, 1260.0);
  // In single precision this would be 1360.0009765625, so the range limits must not share the
  // conversion used for the wavelength.
  EXPECT_DOUBLE_EQ(on.rangeToNm, 1360.001);  // double-precision quotient
  EXPECT_DOUBLE_EQ(on.wavelengthNm, 1550.123046875);
}

// Builds an 84-byte identity payload, with zero bytes left as the status and as the padding behind
// shorter texts. The laser byte is a parameter: 1 reads as on, 2 as off.
Bytes IdentityPayload(uint8_t laser) {
  Bytes p(84, 0);
  const auto put = [&](std::size_t at, const std::string& s) {
    for (std::size_t i = 0; i < s.size(); ++i) p[at + i] = static_cast<uint8_t>(s[i]);
  };
  put(2, "ABC");
  put(22, "SN0123456789ABCDEFGH");  // all 20 characters used, no terminator
  put(42, "2026-11-02");
  put(52, "1.0H");
  put(60, "B2");
  // Together the two bytes are 0x012C, 300 tenths of a degree, shown as 30.0 C.
  p[72] = 0x01;
  p[73] = 0x2C;
  p[75] = laser;
  const Bytes from = S32(1260000), to = S32(1360000);
  std::copy(from.begin(), from.end(), p.begin() + 76);
  std::copy(to.begin(), to.end(), p.begin() + 80);
  return p;
}

TEST(AnswerDecoder, IdentityLines) {
  const DecodedAnswer a = DecodeAnswer(Answer("SNFV", IdentityPayload(2)));
  ASSERT_EQ(a.kind, AnswerKind::Identity);
  const std::vector<std::string> want = {
      "DEZE PN: ABC",         "DEZE SN: SN0123456789ABCDEFGH", "Manufacture Date: 2026-11-02",
      "DEZE FW Version: 1.0H", "DEZE PCB Version: B2",         "DEZE PCB Temp: 30.0 C",
      "Laser is OFF",          "Laser WL=[1260.000, 1360.000]nm"};
  EXPECT_EQ(a.lines, want);
  EXPECT_EQ(DecodeAnswer(Answer("SNFV", IdentityPayload(1))).lines[6], "Laser is ON");
}

TEST(AnswerDecoder, StateLines) {
  // A 16-bit laser word comes first, then wavelength and power in thousandths: -3500 becomes
  // -3.500 dBm.
  Bytes p = WithStatus(0, Cat({Bytes{0, 1}, S32(1550000), S32(-3500)}));
  const DecodedAnswer a = DecodeAnswer(Answer("STAT", p));
  ASSERT_EQ(a.kind, AnswerKind::State);
  const std::vector<std::string> want = {"Laser is ON", "Laser WL = 1550.000 (nm)",
                                         "Laser Power = -3.500 (dBm)"};
  EXPECT_EQ(a.lines, want);
  EXPECT_FLOAT_EQ(a.powerDbm, -3.5f);
}

TEST(AnswerDecoder, SweepAndFirmwareRows) {
  // After the status come the stepped and continuous activity bytes, then the done and total
  // counts as 16-bit values, high byte first.
  const DecodedAnswer r = DecodeAnswer(Answer("SWDN", WithStatus(0, {1, 0, 0, 5, 0, 20})));
  ASSERT_EQ(r.kind, AnswerKind::SweepReport);
  EXPECT_EQ(r.steppedActivity, 1);
  EXPECT_EQ(r.continuousActivity, 0);
  EXPECT_EQ(r.done, 5);
  EXPECT_EQ(r.total, 20);
  EXPECT_EQ(DecodeAnswer(Answer("SWST", WithStatus(0))).kind, AnswerKind::SweepStarted);
  EXPECT_EQ(DecodeAnswer(Answer("SWSP", WithStatus(0))).kind, AnswerKind::SweepStopped);
  const DecodedAnswer page = DecodeAnswer(Answer("DLFW", WithStatus(0, {0, 0, 0, 7})));
  EXPECT_EQ(page.kind, AnswerKind::FwPage);
  EXPECT_EQ(page.pageIndex, 7);
  EXPECT_EQ(DecodeAnswer(Answer("INFW", WithStatus(0))).kind, AnswerKind::FwInstalled);
  EXPECT_EQ(DecodeAnswer(Answer("SREF", WithStatus(0))).kind, AnswerKind::PowerRefDone);
  EXPECT_EQ(DecodeAnswer(Answer("LSOF", WithStatus(0))).kind, AnswerKind::LaserOff);
  for (const char* c : {"GOCH", "GTCH", "INCC", "DECC"})
    EXPECT_EQ(DecodeAnswer(Answer(c, WithStatus(0, {0, 3}))).kind, AnswerKind::Channel) << c;
  EXPECT_EQ(DecodeAnswer(Answer("ZZZZ", WithStatus(0))).kind, AnswerKind::Unknown);
}

// Mode 1 looks at the second activity value and mode 2 at the first; modes 0 and 3 do not end even
// when both are 0.
TEST(AnswerDecoder, SweepEndRuleAndPercent) {
  struct Case {
    int mode;
    uint8_t a, b;
    bool ends;
  } cases[] = {{1, 1, 0, true},  {1, 0, 1, false}, {2, 0, 1, true},
               {2, 1, 0, false}, {0, 0, 0, false}, {3, 0, 0, false}};
  for (const auto& c : cases)
    EXPECT_EQ(SweepReportEnds(SweepModeOf(c.mode), c.a, c.b), c.ends)
        << c.mode << int(c.a) << int(c.b);
  EXPECT_EQ(SweepPercent(5, 20), 25);
  EXPECT_EQ(SweepPercent(1, 3), 33);
  // The percentage is not capped at 100. The next case needs a product of 6553500, which does not
  // fit in 16 bits, and a total of 0 gives -1 instead of a division.
  EXPECT_EQ(SweepPercent(30, 20), 150);
  EXPECT_EQ(SweepPercent(65535, 65535), 100);
  EXPECT_EQ(SweepPercent(3, 0), -1);
}

TEST(AnswerDecoder, ShortAnswersAreRejectedNotReadPastTheirEnd) {
  // Each is a well-formed frame whose payload ends before the positions its code reads.
  const char* codes[] = {"GTWL", "LSPW", "LSON", "SNFV", "STAT", "SWDN", "DLFW"};
  for (const char* c : codes) {
    // The payload is the two status bytes alone and the checksum is valid, so the length is what
    // leads to Truncated.
    const DecodedAnswer a = DecodeAnswer(Answer(c, WithStatus(0)));
    EXPECT_EQ(a.kind, AnswerKind::Truncated) << c;
  }
}

}  // namespace
}  // namespace deze
