#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "wire/frame.h"

namespace deze {
namespace {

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
      {"GOWL 1550", BuildGowl(1550.0), "AA 47 4F 57 4C 00 02 00 17 A6 B0 02 A8"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToHex(c.frame), c.expected) << c.name;
}

TEST(FrameBuilders, RequestsWithoutPayloadAreNineBytes) {
  for (const Bytes& f : {BuildSref(), BuildSwsp(), BuildLson(), BuildLsof(), BuildGtwl(), BuildInfw()}) {
    ASSERT_EQ(f.size(), 9u);
    EXPECT_EQ(f[5], 0);
    EXPECT_EQ(f[6], 0);
  }
}

TEST(FrameBuilders, ChecksumIgnoresSyncByte) {
  Bytes a = BuildGowl(1550.0);
  Bytes b = a;
  b[0] = 0x55;
  EXPECT_EQ(ComputedChecksum(a.data(), a.size()), ComputedChecksum(b.data(), b.size()));
  EXPECT_TRUE(ChecksumOk(a.data(), a.size()));
}

struct PmCase {
  const char* what;
  Bytes frame;
  std::size_t at;
  const char* bytes;
};

TEST(FrameBuilders, PicometreEncodings) {
  SweepSetup s;
  s.startNm = 1260.001f;
  s.stopNm = 1300.0007f;
  s.stepNm = 0.0005f;
  SweepSetup neg;
  neg.startNm = -5.0f;
  neg.stopNm = 3000000.0f;
  const PmCase cases[] = {
      {"GOWL truncates 1500.0005", BuildGowl(1500.0005), 7, "00 16 E3 60"},
      {"GOWL negative", BuildGowl(-1.0), 7, "FF FF FC 18"},
      {"GOWL beyond 32 bits", BuildGowl(3.0e6), 7, "80 00 00 00"},
      {"GOWL NaN", BuildGowl(std::numeric_limits<double>::quiet_NaN()), 7, "80 00 00 00"},
      {"SWST start single product", BuildSwst(s), 9, "00 13 39 E1"},
      {"SWST stop truncated", BuildSwst(s), 13, "00 13 D6 20"},
      {"SWST step 0.0005 -> 0", BuildSwst(s), 17, "00 00 00 00"},
      {"SWST start -5", BuildSwst(neg), 9, "FF FF EC 78"},
      {"SWST stop 3000000", BuildSwst(neg), 13, "80 00 00 00"},
      {"UPWL 70000", BuildUpwl(70000), 7, "11 70"},
      {"DNWL -10", BuildDnwl(-10), 7, "FF F6"},
  };
  for (const auto& c : cases) {
    const Bytes want = Hex(c.bytes);
    ASSERT_GE(c.frame.size(), c.at + want.size()) << c.what;
    EXPECT_EQ(ToHex(c.frame.data() + c.at, want.size()), c.bytes) << c.what;
    EXPECT_TRUE(ChecksumOk(c.frame.data(), c.frame.size())) << c.what;
  }
}

TEST(FrameBuilders, SweepSetupDefaultsAsSent) {
  SweepSetup s{SweepMode::Continuous, 1260.0f, 1340.0f, 5.0f, 1, 400, 200};
  EXPECT_EQ(ToHex(BuildSwst(s)),
            "AA 53 57 53 54 00 0B 00 01 00 13 39 E0 00 14 72 60 00 00 13 88 00 01 01 90 00 C8 00 "
            "00 05 64");
  s.mode = SweepMode::Stepped;
  const Bytes stepped = BuildSwst(s);
  EXPECT_EQ(stepped[8], 2);
  EXPECT_EQ(ToHex(stepped.data() + 29, 2), "05 65");
  s.cycles = 70000;
  s.dwellMs = -1;
  const Bytes wrapped = BuildSwst(s);
  EXPECT_EQ(ToHex(wrapped.data() + 21, 2), "11 70");
  EXPECT_EQ(ToHex(wrapped.data() + 25, 2), "FF FF");
}

TEST(FrameBuilders, FirmwarePageFrames) {
  uint8_t ff[kPageSize];
  std::fill(std::begin(ff), std::end(ff), 0xFF);
  const Bytes f = BuildDlfw(3, ff);
  ASSERT_EQ(f.size(), kDlfwFrameSize);
  EXPECT_EQ(ToHex(f.data(), 13), "AA 44 4C 46 57 02 03 00 00 00 00 00 03");
  EXPECT_EQ(ToHex(f.data() + 1037, 2), "FD 35");  // the sum passes 65535; low 16 bits kept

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
  EXPECT_EQ(StatusWord(tiny, 2), 0);
  EXPECT_EQ(ComputedChecksum(tiny, 2), 0);
  EXPECT_EQ(CodeOf(tiny, 2), "");
}

}  // namespace
}  // namespace deze
