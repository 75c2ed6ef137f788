// Answer frames written out byte by byte, with their checksums summed here rather than by
// the frame code under test: the decoder must read each one as the unit means it, and the
// simulated unit must send exactly these bytes. A builder, checksum or field offset that
// is wrong on both sides at once cannot pass.
#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <string>

#include "wire/answer_decoder.h"
#if DEZE_HAVE_SIM
#include "unit_model.h"
#endif

namespace deze {
namespace {

// 0xAA, the given bytes (code, length field, payload), then their sum as the checksum.
Bytes Framed(std::initializer_list<std::initializer_list<uint8_t>> parts) {
  // The sync byte goes in first and stays out of the sum. For LSOF with length 1 and status 0 the
  // sum is 0x4C + 0x53 + 0x4F + 0x46 + 0x01 = 0x135, so the frame ends in 01 35.
  Bytes f{0xAA};
  unsigned sum = 0;
  for (const auto& part : parts) {
    for (uint8_t b : part) {
      f.push_back(b);
      sum += b;
    }
  }
  // High byte first; a sum past 65535 would keep only its low 16 bits.
  f.push_back(static_cast<uint8_t>((sum >> 8) & 0xFF));
  f.push_back(static_cast<uint8_t>(sum & 0xFF));
  return f;
}

// One answer frame and what decoding it must give. The switch in the decoder test picks the fields
// to compare by kind, so a value set here for a field that its kind does not list goes unchecked.
struct Row {
  const char* what;
  Bytes frame;
  AnswerKind kind;
  // What the decoder must find (checked where the kind carries it).
  double wavelengthNm = 0;
  float powerDbm = 0;
  double fromNm = 0, toNm = 0;
  uint16_t status = 0;
  uint16_t pageIndex = 0;
  uint8_t channel = 0;
  bool laserOn = false;
  uint16_t done = 0, total = 0;
  uint8_t stepped = 0, continuous = 0;
};

// The identity answer: 84 payload bytes.
Bytes IdentityFrame(bool complete) {
  // The length field counts 16-bit words: 0x002A is 42 words or 84 bytes, made up of the status
  // (2), the texts (20 + 20 + 10 + 8 + 8 = 66) and the 16 bytes of numbers.
  Bytes f{0xAA, 'S', 'N', 'F', 'V', 0x00, 0x2A, 0x00, 0x00};
  // Each text has a fixed width: a shorter one is filled with zeros, a longer one would be cut.
  // The ten-character date fills its field, so no zero ends it and a reader has to stop at the
  // width.
  const auto text = [&](const char* s, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) f.push_back(i < std::char_traits<char>::length(s) ? static_cast<uint8_t>(s[i]) : 0);
  };
  text("DEZE-77-C13-FA", 20);
  text("SIM-000001", 20);
  text("2024-03-18", 10);
  text("V2.05", 8);
  text("R3B", 8);
  // Numbers are big-endian: 0x0160 is 352 tenths of a degree, 0x001339E0 is 1260000 pm and
  // 0x0014C080 is 1360000 pm.
  for (uint8_t b : {0x00, 0x00, 0x00, 0x00, 0x01, 0x60, 0x00, 0x01,  // reserved, 35.2 C, on
                    0x00, 0x13, 0x39, 0xE0, 0x00, 0x14, 0xC0, 0x80})  // 1260, 1360 nm
    f.push_back(b);
  if (!complete) f.resize(f.size() - 2);  // one byte short of the range's end
  // Summed after the cut, so the short frame still has a matching checksum and is refused for its
  // size alone. Its length field goes on saying 42 words.
  unsigned sum = 0;
  for (std::size_t i = 1; i < f.size(); ++i) sum += f[i];
  f.push_back(static_cast<uint8_t>((sum >> 8) & 0xFF));
  f.push_back(static_cast<uint8_t>(sum & 0xFF));
  return f;
}

// The decoder test goes through every row; the simulator test looks rows up by their what text and
// takes the first match, so those texts must stay distinct.
std::vector<Row> Rows() {
  std::vector<Row> rows;
  auto add = [&](Row r) { rows.push_back(std::move(r)); };
  // Each r = {...} below puts the fields it does not name back to their defaults. Expected values
  // must therefore be set after it, and none carries over from the row before.
  Row r;
  // Three words: the status, then 0x0017A72B, which is 1550123 pm.
  r = {"GTWL 1550.123 nm", Framed({{'G', 'T', 'W', 'L', 0x00, 0x03}, {0x00, 0x00, 0x00, 0x17, 0xA7, 0x2B}}),
       AnswerKind::Wavelength};
  // The float nearest to 1550.123, whose neighbours lie about 0.00012 apart. The comparison is
  // exact, so a decoder that worked in double throughout would fail here.
  r.wavelengthNm = 1550.123046875;
  add(r);
  r = {"GOWL 1310 nm", Framed({{'G', 'O', 'W', 'L', 0x00, 0x03}, {0x00, 0x00, 0x00, 0x13, 0xFD, 0x30}}),
       AnswerKind::Wavelength};
  r.wavelengthNm = 1310.0;
  add(r);
  r = {"UPWL", Framed({{'U', 'P', 'W', 'L', 0x00, 0x03}, {0x00, 0x00, 0x00, 0x13, 0xFD, 0x30}}),
       AnswerKind::Wavelength};
  r.wavelengthNm = 1310.0;
  add(r);
  // Power is a signed 32-bit count of thousandths of a dBm: 0xFFFFCFC7 is -12345.
  r = {"LSPW -12.345 dBm", Framed({{'L', 'S', 'P', 'W', 0x00, 0x03}, {0x00, 0x00, 0xFF, 0xFF, 0xCF, 0xC7}}),
       AnswerKind::Power};
  r.powerDbm = -12.345f;
  add(r);
  // After the status come the range's start, its end and the present wavelength, four bytes each:
  // 2 + 3 * 4 = 14 bytes, or 7 words.
  r = {"LSON 1260..1360, at 1310",
       Framed({{'L', 'S', 'O', 'N', 0x00, 0x07},
               {0x00, 0x00, 0x00, 0x13, 0x39, 0xE0, 0x00, 0x14, 0xC0, 0x80, 0x00, 0x13, 0xFD, 0x30}}),
       AnswerKind::LaserOn};
  r.fromNm = 1260.0;
  r.toNm = 1360.0;
  r.wavelengthNm = 1310.0;
  add(r);
  add({"LSOF", Framed({{'L', 'S', 'O', 'F', 0x00, 0x01}, {0x00, 0x00}}), AnswerKind::LaserOff});
  // A 16-bit laser flag follows the status, then wavelength and power; 0xFFFF15A0 is -60000, hence
  // -60 dBm.
  r = {"STAT on, 1310 nm, -60 dBm",
       Framed({{'S', 'T', 'A', 'T', 0x00, 0x06},
               {0x00, 0x00, 0x00, 0x01, 0x00, 0x13, 0xFD, 0x30, 0xFF, 0xFF, 0x15, 0xA0}}),
       AnswerKind::State};
  r.laserOn = true;
  r.wavelengthNm = 1310.0;
  r.powerDbm = -60.0f;
  add(r);
  r = {"SNFV", IdentityFrame(true), AnswerKind::Identity};
  r.laserOn = true;
  r.fromNm = 1260.0;
  r.toNm = 1360.0;
  add(r);
  add({"SREF", Framed({{'S', 'R', 'E', 'F', 0x00, 0x01}, {0x00, 0x00}}), AnswerKind::PowerRefDone});
  add({"SWST", Framed({{'S', 'W', 'S', 'T', 0x00, 0x01}, {0x00, 0x00}}), AnswerKind::SweepStarted});
  add({"SWSP", Framed({{'S', 'W', 'S', 'P', 0x00, 0x01}, {0x00, 0x00}}), AnswerKind::SweepStopped});
  // The two activities take one byte each, stepped first; done and total take 16 bits each.
  r = {"SWDN stepped 5 of 10",
       Framed({{'S', 'W', 'D', 'N', 0x00, 0x04}, {0x00, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x0A}}),
       AnswerKind::SweepReport};
  r.stepped = 1;
  r.continuous = 0;
  r.done = 5;
  r.total = 10;
  add(r);
  r = {"DLFW page 7", Framed({{'D', 'L', 'F', 'W', 0x00, 0x03}, {0x00, 0x00, 0x00, 0x00, 0x00, 0x07}}),
       AnswerKind::FwPage};
  r.pageIndex = 7;
  add(r);
  add({"INFW", Framed({{'I', 'N', 'F', 'W', 0x00, 0x01}, {0x00, 0x00}}), AnswerKind::FwInstalled});
  // These four codes share one payload, the status and a 16-bit channel, and must decode to the
  // same kind.
  for (const char* code : {"GOCH", "GTCH", "INCC", "DECC"}) {
    r = {code, Framed({{static_cast<uint8_t>(code[0]), static_cast<uint8_t>(code[1]),
                        static_cast<uint8_t>(code[2]), static_cast<uint8_t>(code[3]), 0x00, 0x02},
                       {0x00, 0x00, 0x00, 0x05}}),
         AnswerKind::Channel};
    r.channel = 5;
    add(r);
  }
  // A status other than 0 outranks the code: this GOWL answer holds no wavelength, only the status
  // word.
  r = {"GOWL status 2", Framed({{'G', 'O', 'W', 'L', 0x00, 0x01}, {0x00, 0x02}}), AnswerKind::StatusError};
  r.status = 2;
  add(r);
  r = {"INFW status 9", Framed({{'I', 'N', 'F', 'W', 0x00, 0x01}, {0x00, 0x09}}), AnswerKind::StatusError};
  r.status = 9;
  add(r);
  add({"unknown ZZZZ", Framed({{'Z', 'Z', 'Z', 'Z', 0x00, 0x01}, {0x00, 0x00}}), AnswerKind::Unknown});

  // One byte short of what each kind reads: refused, never read past the frame.
  add({"GTWL short", Framed({{'G', 'T', 'W', 'L', 0x00, 0x03}, {0x00, 0x00, 0x00, 0x17, 0xA7}}),
       AnswerKind::Truncated});
  // Framed sums just the bytes present, so the short rows keep a right checksum while their length
  // field still names the full payload.
  add({"LSPW short", Framed({{'L', 'S', 'P', 'W', 0x00, 0x03}, {0x00, 0x00, 0xFF, 0xFF, 0xCF}}),
       AnswerKind::Truncated});
  add({"LSON short",
       Framed({{'L', 'S', 'O', 'N', 0x00, 0x07},
               {0x00, 0x00, 0x00, 0x13, 0x39, 0xE0, 0x00, 0x14, 0xC0, 0x80, 0x00, 0x13, 0xFD}}),
       AnswerKind::Truncated});
  add({"STAT short",
       Framed({{'S', 'T', 'A', 'T', 0x00, 0x06},
               {0x00, 0x00, 0x00, 0x01, 0x00, 0x13, 0xFD, 0x30, 0xFF, 0xFF, 0x15}}),
       AnswerKind::Truncated});
  add({"SNFV short", IdentityFrame(false), AnswerKind::Truncated});
  add({"SWDN short", Framed({{'S', 'W', 'D', 'N', 0x00, 0x04}, {0x00, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00}}),
       AnswerKind::Truncated});
  add({"DLFW short", Framed({{'D', 'L', 'F', 'W', 0x00, 0x03}, {0x00, 0x00, 0x00, 0x00, 0x00}}),
       AnswerKind::Truncated});
  // Neither a missing status nor half of one, as in the next row, may pass for status 0.
  add({"INFW without its status", Framed({{'I', 'N', 'F', 'W', 0x00, 0x00}}), AnswerKind::Truncated});
  add({"SREF one byte of status", Framed({{'S', 'R', 'E', 'F', 0x00, 0x01}, {0x00}}), AnswerKind::Truncated});
  return rows;
}

// EXPECT rather than ASSERT, so that one bad row does not hide the rows after it.
TEST(FixedAnswers, DecoderReadsEachAsTheUnitMeansIt) {
  for (const Row& r : Rows()) {
    SCOPED_TRACE(r.what);
    const DecodedAnswer a = DecodeAnswer(r.frame);
    EXPECT_EQ(a.kind, r.kind);
    switch (r.kind) {
      case AnswerKind::Wavelength:
        EXPECT_EQ(a.wavelengthNm, r.wavelengthNm);
        break;
      case AnswerKind::Power:
        EXPECT_EQ(a.powerDbm, r.powerDbm);
        break;
      case AnswerKind::LaserOn:
        EXPECT_EQ(a.rangeFromNm, r.fromNm);
        EXPECT_EQ(a.rangeToNm, r.toNm);
        EXPECT_EQ(a.wavelengthNm, r.wavelengthNm);
        break;
      case AnswerKind::State:
        EXPECT_EQ(a.laserOn, r.laserOn);
        EXPECT_EQ(a.wavelengthNm, r.wavelengthNm);
        EXPECT_EQ(a.powerDbm, r.powerDbm);
        break;
      case AnswerKind::Identity:
        EXPECT_EQ(a.identity.partNumber, "DEZE-77-C13-FA");
        EXPECT_EQ(a.identity.serialNumber, "SIM-000001");
        EXPECT_EQ(a.identity.manufactureDate, "2024-03-18");
        EXPECT_EQ(a.identity.firmwareVersion, "V2.05");
        EXPECT_EQ(a.identity.pcbVersion, "R3B");
        // Allows a few units in the last place, since 352 tenths can scale to slightly different
        // floats.
        EXPECT_FLOAT_EQ(a.identity.temperatureC, 35.2f);
        EXPECT_EQ(a.laserOn, r.laserOn);
        EXPECT_EQ(a.rangeFromNm, r.fromNm);
        EXPECT_EQ(a.rangeToNm, r.toNm);
        break;
      case AnswerKind::SweepReport:
        EXPECT_EQ(a.steppedActivity, r.stepped);
        EXPECT_EQ(a.continuousActivity, r.continuous);
        EXPECT_EQ(a.done, r.done);
        EXPECT_EQ(a.total, r.total);
        break;
      case AnswerKind::FwPage:
        EXPECT_EQ(a.pageIndex, r.pageIndex);
        break;
      case AnswerKind::Channel:
        EXPECT_EQ(a.channel, r.channel);
        break;
      case AnswerKind::StatusError:
        EXPECT_EQ(a.status, r.status);
        break;
      default:
        break;
    }
    // Any one byte changed in a status-0 answer is caught by its checksum.
    if (r.kind != AnswerKind::StatusError && r.kind != AnswerKind::Truncated) {
      // Starts after the sync byte, which the sum leaves out. Flipping a bit changes either the
      // sum or the stored checksum, never both. A changed code letter must also give
      // ChecksumError, not Unknown, so the checksum has to be judged before the code.
      for (std::size_t i = 1; i < r.frame.size(); ++i) {
        if (i == 7 || i == 8) continue;  // the status word: another answer, not a corrupt one
        Bytes bad = r.frame;
        bad[i] ^= 0x01;
        EXPECT_EQ(DecodeAnswer(bad).kind, AnswerKind::ChecksumError) << "byte " << i;
      }
    }
  }
}

#if DEZE_HAVE_SIM
// The simulated unit's answers to fixed requests are the rows' bytes.
TEST(FixedAnswers, SimulatedUnitSendsTheseBytes) {
  using sim::UnitModel;
  // Returns a copy, because the table lives only as long as the loop. ADD_FAILURE lets the lambda
  // go on to return a value, which a fatal assertion would not allow.
  const auto rowFrame = [](const char* what) {
    for (const Row& r : Rows())
      if (std::string(r.what) == what) return r.frame;
    ADD_FAILURE() << "no row " << what;
    return Bytes{};
  };
  // One unit takes all the requests in order, so its state carries over. The SNFV row has the
  // laser on and so must come after LSON and before LSOF. The LSON row already reports 1310 nm, so
  // a new unit must start there, before GOWL asks for it.
  UnitModel unit;
  const auto now = sim::Clock::now();
  struct Exchange {
    // LSON, for instance, sums to 0x4C + 0x53 + 0x4F + 0x4E = 0x13C, hence its last bytes 01 3C.
    Bytes request;  // written out, with its checksum
    const char* row;
  };
  const Exchange exchanges[] = {
      {{0xAA, 'L', 'S', 'O', 'N', 0x00, 0x00, 0x01, 0x3C}, "LSON 1260..1360, at 1310"},
      {{0xAA, 'G', 'O', 'W', 'L', 0x00, 0x02, 0x00, 0x13, 0xFD, 0x30, 0x02, 0x7B}, "GOWL 1310 nm"},
      {{0xAA, 'S', 'N', 'F', 'V', 0x00, 0x00, 0x01, 0x3D}, "SNFV"},
      {{0xAA, 'G', 'O', 'C', 'H', 0x00, 0x01, 0x00, 0x05, 0x01, 0x27}, "GOCH"},
      {{0xAA, 'L', 'S', 'O', 'F', 0x00, 0x00, 0x01, 0x34}, "LSOF"},
  };
  for (const auto& e : exchanges) {
    SCOPED_TRACE(e.row);
    EXPECT_EQ(unit.Handle(e.request, now).frame, rowFrame(e.row));
  }
}
#endif

}  // namespace
}  // namespace deze
