/*
 * Holds the request builders to exact bytes, the nanometre conversion to exact picometres, and the
 * answer helpers to their results for good, corrupt and too short input. Builder tests turn a
 * frame, or a slice of it, into hex text and compare that, so a failure shows the bytes. The
 * offsets rest on one layout: sync byte, code at 1, length in 16-bit words at 5, payload at 7, and
 * the checksum in the last two bytes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <iomanip>
#include <limits>
#include <optional>

#include "wire/frame.h"

namespace deze {
namespace {

// Reads hex pairs parted by spaces, so "11 70" gives 0x11 and 0x70. A lone last digit is dropped,
// and std::stoi throws on text that is not hex.
Bytes Hex(const std::string& s) {
  Bytes b;
  for (std::size_t i = 0; i + 1 < s.size();) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    b.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return b;
}

struct WorkedFrame {
  const char* name;
  Bytes frame;
  const char* expected;
};

// The sums can be followed by hand: SREF is 0x53 + 0x52 + 0x45 + 0x46 = 0x130. STAT, SNFV and LSPW
// carry one zero word, so their length is 1.
TEST(FrameBuilders, WorkedFramesMatchByteForByte) {
  const WorkedFrame cases[] = {
      {"SREF", BuildSref(), "AA 53 52 45 46 00 00 01 30"},
      {"GTWL", BuildGtwl(), "AA 47 54 57 4C 00 00 01 3E"},
      {"INFW", BuildInfw(), "AA 49 4E 46 57 00 00 01 34"},
      {"STAT", BuildStat(), "AA 53 54 41 54 00 01 00 00 01 3D"},
      {"SNFV", BuildSnfv(), "AA 53 4E 46 56 00 01 00 00 01 3E"},
      {"LSPW", BuildLspw(), "AA 4C 53 50 57 00 01 00 00 01 47"},
      {"SWSP", BuildSwsp(), "AA 53 57 53 50 00 00 01 4D"},
      {"UPWL 10", BuildUpwl(10), "AA 55 50 57 4C 00 01 00 0A 01 53"},
      {"GOWL 1550", BuildGowlPm(1550000), "AA 47 4F 57 4C 00 02 00 17 A6 B0 02 A8"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToHex(c.frame), c.expected) << c.name;
}

// Sync 1, code 4, length 2 and checksum 2 make nine. The ASSERT keeps the indexing below inside
// the frame.
TEST(FrameBuilders, RequestsWithoutPayloadAreNineBytes) {
  for (const Bytes& f : {BuildSref(), BuildSwsp(), BuildLson(), BuildLsof(), BuildGtwl(), BuildInfw()}) {
    ASSERT_EQ(f.size(), 9u);
    EXPECT_EQ(f[5], 0);
    EXPECT_EQ(f[6], 0);
  }
}

TEST(FrameBuilders, ChecksumIgnoresSyncByte) {
  Bytes a = BuildGowlPm(1550000);
  Bytes b = a;
  b[0] = 0x55;
  EXPECT_EQ(ComputedChecksum(a.data(), a.size()), ComputedChecksum(b.data(), b.size()));
  EXPECT_TRUE(ChecksumOk(a.data(), a.size()));
}

struct PmCase {
  const char* what;
  Bytes frame;
  // Offset in the frame of the first byte compared.
  std::size_t at;
  const char* bytes;
};

TEST(FrameBuilders, PicometreEncodings) {
  SweepSetup s;
  s.startPm = 1260001;
  s.stopPm = 1300000;
  s.stepPm = 0;
  SweepSetup neg;
  neg.startPm = -5000;
  neg.stopPm = kPmOutOfRange;
  // Values go out as big-endian two's complement, so -5000 is FF FF EC 78. Wavelengths take 32
  // bits but UPWL and DNWL only 16: 70000 is 0x11170 and is sent as 11 70.
  const PmCase cases[] = {
      {"GOWL 1500000", BuildGowlPm(1500000), 7, "00 16 E3 60"},
      {"GOWL negative", BuildGowlPm(-1000), 7, "FF FF FC 18"},
      {"GOWL out-of-range stand-in", BuildGowlPm(kPmOutOfRange), 7, "80 00 00 00"},
      {"SWST start", BuildSwst(s), 9, "00 13 39 E1"},
      {"SWST stop", BuildSwst(s), 13, "00 13 D6 20"},
      {"SWST step 0", BuildSwst(s), 17, "00 00 00 00"},
      {"SWST start -5000", BuildSwst(neg), 9, "FF FF EC 78"},
      {"SWST stop out-of-range stand-in", BuildSwst(neg), 13, "80 00 00 00"},
      {"UPWL 70000", BuildUpwl(70000), 7, "11 70"},
      {"DNWL -10", BuildDnwl(-10), 7, "FF F6"},
  };
  for (const auto& c : cases) {
    // Only the number of parsed bytes is used, to bound and size the slice; the comparison is on
    // the text.
    const Bytes want = Hex(c.bytes);
    ASSERT_GE(c.frame.size(), c.at + want.size()) << c.what;
    EXPECT_EQ(ToHex(c.frame.data() + c.at, want.size()), c.bytes) << c.what;
    EXPECT_TRUE(ChecksumOk(c.frame.data(), c.frame.size())) << c.what;
  }
}

TEST(FrameBuilders, SweepSetupDefaultsAsSent) {
  // The payload is 0x0B words, 22 bytes: mode at 7, start at 9, stop at 13, step at 17, cycles at
  // 21, dwell at 25, and the checksum at 29.
  SweepSetup s{SweepMode::Continuous, 1260000, 1340000, 5000, 1, 400, 200};
  EXPECT_EQ(ToHex(BuildSwst(s)),
            "AA 53 57 53 54 00 0B 00 01 00 13 39 E0 00 14 72 60 00 00 13 88 00 01 01 90 00 C8 00 "
            "00 05 64");
  s.mode = SweepMode::Stepped;
  const Bytes stepped = BuildSwst(s);
  EXPECT_EQ(stepped[8], 2);
  // Mode 2 instead of 1 adds one to the sum, 0x0564 to 0x0565.
  EXPECT_EQ(ToHex(stepped.data() + 29, 2), "05 65");
  s.cycles = 70000;
  s.dwellMs = -1;
  const Bytes wrapped = BuildSwst(s);
  EXPECT_EQ(ToHex(wrapped.data() + 21, 2), "11 70");
  EXPECT_EQ(ToHex(wrapped.data() + 25, 2), "FF FF");
}

// Typed wavelengths to picometres, as the front-ends other than the window send them.
TEST(NearestPm, TypedWavelengthsGoToTheNearestPicometre) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const struct {
    double nm;
    std::optional<int32_t> pm;
  } cases[] = {
      {1310.1237, 1310124},  // truncation would give 1310123
      {1310.1235, 1310124},  // a half (the double is a hair below it) goes up
      {1310.12349, 1310123},
      {1299.9996, 1300000},
      {0.251, 251},  // a sweep step; through a float it truncated to 250
      {0.502, 502},
      {1.009, 1009},
      {1300.0 + 0.1 + 0.1, 1300200},  // 1300.1999999999998
      {-1.0005, -1001},               // halves away from zero on both sides
      {0.0004, 0},
      {-2147483.648, INT32_MIN},
      {2147483.647, INT32_MAX},
      {2147483.6475, std::nullopt},  // rounds past the field's last value
      {-2147483.6485, std::nullopt},
      {3.0e6, std::nullopt},
      {kNaN, std::nullopt},
      {kInf, std::nullopt},
      {-kInf, std::nullopt},
  };
  // Seventeen digits tell apart doubles that would print alike by default, such as 1310.1235 and
  // 1310.12349.
  for (const auto& c : cases) EXPECT_EQ(NearestPm(c.nm), c.pm) << std::setprecision(17) << c.nm;
}

TEST(FrameBuilders, FirmwarePageFrames) {
  uint8_t ff[kPageSize];
  std::fill(std::begin(ff), std::end(ff), 0xFF);
  // 0x0203 is 515 words or 1030 bytes: six ahead of the data, then 1024 of page from offset 13,
  // which puts the checksum at 1037.
  const Bytes f = BuildDlfw(3, ff);
  ASSERT_EQ(f.size(), kDlfwFrameSize);
  EXPECT_EQ(ToHex(f.data(), 13), "AA 44 4C 46 57 02 03 00 00 00 00 00 03");
  // The code, length and page number add up to 309 and the page to 1024 * 255 = 261120. The total,
  // 261429, less 3 * 65536 is 64821, or 0xFD35.
  EXPECT_EQ(ToHex(f.data() + 1037, 2), "FD 35");  // the sum passes 65535; low 16 bits kept

  // The elements not listed are zero; the first page byte must directly follow the page number.
  uint8_t header[kPageSize] = {'V', 'I', 'Z', 'U', 'Z', 'U', 0, 0, 0, 3};
  const Bytes h = BuildDlfw(0, header);
  EXPECT_EQ(ToHex(h.data(), 19), "AA 44 4C 46 57 02 03 00 00 00 00 00 00 56 49 5A 55 5A 55");
}

TEST(AnswerHelpers, StatusAndChecksumOfReceivedBytes) {
  const Bytes ok = BuildFrame("GTWL", {0x00, 0x00, 0x00, 0x17, 0xA7, 0x2B});
  EXPECT_EQ(StatusWord(ok.data(), ok.size()), 0);
  EXPECT_TRUE(ChecksumOk(ok.data(), ok.size()));
  EXPECT_EQ(CodeOf(ok.data(), ok.size()), "GTWL");
  Bytes bad = ok;
  bad.back() ^= 1;
  EXPECT_FALSE(ChecksumOk(bad.data(), bad.size()));
  // Too short to hold anything: no reads past the end.
  const uint8_t tiny[2] = {0xAA, 0x47};
  // The same 0 as for a good answer, so a zero status alone does not show that an answer arrived
  // whole.
  EXPECT_EQ(StatusWord(tiny, 2), 0);
  EXPECT_EQ(ComputedChecksum(tiny, 2), 0);
  EXPECT_EQ(CodeOf(tiny, 2), "");
}

}  // namespace
}  // namespace deze
