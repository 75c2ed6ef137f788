// The simulator end to end: requests written to a real pty slave, answers and faults read
// back from it, as the program's serial driver would see them.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim_line.h"
#include "simulator.h"
#include "wire/frame.h"

namespace deze::sim {
namespace {

using test::LineClient;
using test::Within;
using namespace std::chrono_literals;

// Drives the simulator through a real pty: a LineClient opens the slave path, writes request
// frames and checks the bytes, their timing and the model's state afterwards. The SimOverPty
// fixture owns both ends; Begin starts the simulator and then opens the client, and Ask sends one
// request and takes the next frame on the line. Faults are armed with Inject before the request
// they should hit. Since answers keep their order, many tests end with a harmless request whose
// clean answer proves that nothing extra was left on the line. The remaining tests cover the
// symbolic link to the pty and the frame log.
constexpr auto kSoon = 2s;  // only reached when something is wrong

// The frame must hold at least a header and a checksum, otherwise the two iterators cross. In
// answers the payload starts with the two-byte status word, so data fields begin at payload offset
// 2.
Bytes PayloadOf(const Bytes& frame) {
  return Bytes(frame.begin() + kHeaderSize, frame.end() - kChecksumSize);
}
uint16_t StatusOf(const Bytes& frame) { return StatusWord(frame.data(), frame.size()); }
std::string Code(const Bytes& frame) { return CodeOf(frame.data(), frame.size()); }

// A private XDG_CONFIG_HOME for COM links, put back afterwards.
class TempConfigHome {
 public:
  TempConfigHome() {
    // mkdtemp writes the chosen name over the X's, so the pattern must be a writable array and not
    // a string literal.
    char pattern[] = "/tmp/deze-sim-test-XXXXXX";
    m_dir = ::mkdtemp(pattern);
    // The old value is copied before setenv, which may invalidate the pointer from getenv. The
    // optional keeps "was not set" apart from "was set but empty", so the destructor can restore
    // either.
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) m_old = old;
    ::setenv("XDG_CONFIG_HOME", m_dir.c_str(), 1);
  }
  ~TempConfigHome() {
    if (m_old) {
      ::setenv("XDG_CONFIG_HOME", m_old->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }
  const std::string& Dir() const { return m_dir; }

 private:
  std::string m_dir;
  std::optional<std::string> m_old;
};

// Returns the text stored in the link itself, without checking that its target exists, and an
// empty string if there is no link to read.
std::string LinkTarget(const std::string& link) {
  std::error_code ec;
  return std::filesystem::read_symlink(link, ec).string();
}

class SimOverPty : public ::testing::Test {
 protected:
  // Steady settings without power noise, so answers can be compared exactly. Tests that need
  // something else start from a copy of these options.
  static SimOptions Quiet() {
    SimOptions o;
    o.unit.powerNoiseMdbm = 0;
    o.unit.fixedPower = true;
    o.unit.powerReferenceScan = Ms(20);
    return o;
  }

  // A failed ASSERT returns from Begin only, not from the test that called it. Begin may be called
  // again once the client is reset and the simulator stopped.
  void Begin(const SimOptions& options = Quiet()) {
    std::string error;
    ASSERT_TRUE(m_sim.Start(options, &error)) << error;
    m_line = std::make_unique<LineClient>(m_sim.SlavePath());
    ASSERT_TRUE(m_line->IsOpen());
  }

  // Takes whichever frame comes next, so a stray frame shows up as the wrong code in the caller's
  // check. Without an answer the test is marked failed and an empty frame is returned.
  Bytes Ask(const Bytes& request) {
    EXPECT_TRUE(m_line->Send(request));
    const std::optional<Bytes> answer = m_line->ReadFrame(Within(kSoon));
    EXPECT_TRUE(answer.has_value()) << "no answer to " << Code(request);
    return answer.value_or(Bytes{});
  }

  Simulator m_sim;
  std::unique_ptr<LineClient> m_line;  // closed before the simulator stops
};

TEST_F(SimOverPty, AnswersRequestsAndRecordsThem) {
  SimOptions o = Quiet();
  o.unit.identity.partNumber = "PN-TEST";
  Begin(o);

  // The requests are kept in a list so that the simulator's record can be compared with them byte
  // for byte and in order.
  const std::vector<Bytes> sent = {BuildSnfv(), BuildLson(), BuildGowlPm(1300500), BuildStat()};
  const Bytes identity = Ask(sent[0]);
  ASSERT_EQ(PayloadOf(identity).size(), kIdentityPayloadSize);
  // The part number follows the status word and is read up to its terminating zero byte.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(identity.data() + kHeaderSize + 2)),
            "PN-TEST");

  EXPECT_EQ(StatusOf(Ask(sent[1])), kStatusOk);
  const Bytes tuned = Ask(sent[2]);
  EXPECT_EQ(Code(tuned), "GOWL");
  EXPECT_EQ(GetU32(tuned.data() + kHeaderSize + 2), 1300500u);
  const Bytes state = Ask(sent[3]);
  EXPECT_EQ(state[kHeaderSize + 3], 1) << "laser on";

  // Equality of the whole list also shows that nothing but these four requests was recorded.
  EXPECT_EQ(m_sim.Requests(), sent);
  EXPECT_EQ(m_sim.Model()->WavelengthPm(), 1300500);
}

TEST_F(SimOverPty, SecondStartIsRefusedAndLeavesTheRunningLineAlone) {
  Begin();
  std::string error;
  EXPECT_FALSE(m_sim.Start(Quiet(), &error));
  EXPECT_EQ(error, "already running");
  // An answer on the client opened before the refused Start shows that the first pty is still
  // being served.
  EXPECT_EQ(StatusOf(Ask(BuildLson())), kStatusOk);
}

TEST_F(SimOverPty, RequestWithBadChecksumGetsStatusNine) {
  Begin();
  Bytes bad = BuildGowlPm(1300000);
  // Flipping one bit in the last checksum byte leaves code and length intact, so the unit can
  // still name the request it refuses. The unchanged wavelength below shows that it did not act on
  // it.
  bad[bad.size() - 1] ^= 0x10;
  const Bytes answer = Ask(bad);
  EXPECT_EQ(Code(answer), "GOWL");
  EXPECT_EQ(StatusOf(answer), kStatusChecksum);
  EXPECT_EQ(m_sim.Model()->WavelengthPm(), Quiet().unit.initialWavelengthPm);
}

TEST_F(SimOverPty, NoAnswerFaultSwallowsOneRequestOnly) {
  Begin();
  ASSERT_TRUE(m_sim.Inject("timeout:GTWL"));
  ASSERT_TRUE(m_line->Send(BuildGtwl()));
  ASSERT_TRUE(m_sim.WaitForCode("GTWL", Within(kSoon)).has_value()) << "the request did arrive";
  // Answers keep their order, so the next frame on the line tells whether GTWL was answered.
  EXPECT_EQ(Code(Ask(BuildStat())), "STAT");
  EXPECT_EQ(Code(Ask(BuildGtwl())), "GTWL") << "the fault is spent";
  EXPECT_TRUE(m_sim.ArmedFaults().empty());
}

TEST_F(SimOverPty, StatusFaultHoldsUntilCleared) {
  Begin();
  // With "always" the fault is not used up by the first answer, which the two rounds below check.
  // The faulty answer carries the status word alone, hence two payload bytes.
  ASSERT_TRUE(m_sim.Inject("status:LSPW:3:always"));
  Ask(BuildLson());
  for (int i = 0; i < 2; ++i) {
    const Bytes a = Ask(BuildLspw());
    EXPECT_EQ(StatusOf(a), 3);
    EXPECT_EQ(PayloadOf(a).size(), 2u);
  }
  ASSERT_TRUE(m_sim.Inject("clear"));
  EXPECT_EQ(StatusOf(Ask(BuildLspw())), kStatusOk);
}

TEST_F(SimOverPty, TruncatedAnswerIsFollowedOnlyByTheNextAnswer) {
  Begin();
  const Bytes whole = Ask(BuildGtwl());
  ASSERT_TRUE(m_sim.Inject("truncate:GTWL:5"));
  ASSERT_TRUE(m_line->Send(BuildGtwl()));
  // Both requests are sent before reading, because a frame read after the first would wait for
  // bytes that the truncation withholds. The stream is read by count instead: 5 cut bytes, then
  // one whole STAT answer.
  ASSERT_TRUE(m_line->Send(BuildStat()));
  const Bytes stream =
      m_line->Read(5 + kHeaderSize + kStatePayloadSize + kChecksumSize, Within(kSoon));
  ASSERT_EQ(stream.size(), 5 + kHeaderSize + kStatePayloadSize + kChecksumSize);
  EXPECT_EQ(Bytes(stream.begin(), stream.begin() + 5), Bytes(whole.begin(), whole.begin() + 5));
  const Bytes rest(stream.begin() + 5, stream.end());
  EXPECT_EQ(Code(rest), "STAT");
  EXPECT_TRUE(ChecksumOk(rest.data(), rest.size()));
}

// The check gets the bytes read under the fault and the normal answer to the same request. It is a
// plain function pointer, so the lambdas in the table may not capture anything.
struct WireCase {
  const char* fault;
  std::size_t bytesOnWire;
  bool (*check)(const Bytes& wire, const Bytes& answer);
};

TEST_F(SimOverPty, ShapedAnswersReachTheWireAsShaped) {
  // A normal GTWL answer has 15 bytes: 7 of header, 6 of payload and 2 of checksum. The short one
  // has 7 + 2 + 2 = 11, with a length field of 1 because lengths count 16-bit words; unlike a
  // truncated answer it is a complete frame with a correct checksum.
  const WireCase cases[] = {
      {"garbage:GTWL:4", 4 + 15,
       [](const Bytes& w, const Bytes& a) {
         return Bytes(w.begin() + 4, w.end()) == a && w[0] != kSync;
       }},
      {"duplicate:GTWL", 2 * 15,
       [](const Bytes& w, const Bytes& a) {
         return Bytes(w.begin(), w.begin() + 15) == a && Bytes(w.begin() + 15, w.end()) == a;
       }},
      {"badsync:GTWL", 15,
       [](const Bytes& w, const Bytes& a) {
         return w[0] != kSync && Bytes(w.begin() + 1, w.end()) == Bytes(a.begin() + 1, a.end());
       }},
      {"short:GTWL", 11,
       [](const Bytes& w, const Bytes&) {
         return LengthField(w.data(), w.size()) == 1 && ChecksumOk(w.data(), w.size());
       }},
  };
  Begin();
  const Bytes answer = Ask(BuildGtwl());
  // The byte counts in the table rest on this size, so the test stops here if it changes.
  ASSERT_EQ(answer.size(), 15u);
  for (const WireCase& c : cases) {
    ASSERT_TRUE(m_sim.Inject(c.fault)) << c.fault;
    ASSERT_TRUE(m_line->Send(BuildGtwl()));
    const Bytes wire = m_line->Read(c.bytesOnWire, Within(kSoon));
    ASSERT_EQ(wire.size(), c.bytesOnWire) << c.fault;
    EXPECT_TRUE(c.check(wire, answer)) << c.fault << ": " << ToHex(wire);
  }
  // A byte too many from the last case would come ahead of this answer and make the comparison
  // fail.
  EXPECT_EQ(Ask(BuildGtwl()), answer) << "nothing left over";
}

TEST_F(SimOverPty, SplitAnswerPausesAfterTheHeader) {
  Begin();
  ASSERT_TRUE(m_sim.Inject("split:SNFV:150"));
  ASSERT_TRUE(m_line->Send(BuildSnfv()));
  ASSERT_EQ(m_line->Read(kHeaderSize, Within(kSoon)).size(), kHeaderSize);
  const auto headerAt = Clock::now();
  const Bytes rest = m_line->Read(kIdentityPayloadSize + kChecksumSize, Within(kSoon));
  EXPECT_EQ(rest.size(), kIdentityPayloadSize + kChecksumSize);
  // The clock starts only when the test has read the header, a little after the pause began, so 10
  // ms of the 150 are allowed for that.
  EXPECT_GE(Clock::now() - headerAt, 140ms);
}

TEST_F(SimOverPty, LateAnswerWaitsItsDelay) {
  Begin();
  ASSERT_TRUE(m_sim.Inject("late:GTWL:200ms"));
  const auto sentAt = Clock::now();
  EXPECT_EQ(Code(Ask(BuildGtwl())), "GTWL");
  // Here the clock starts before the request is written, so the full delay must have passed and no
  // allowance is needed.
  EXPECT_GE(Clock::now() - sentAt, 200ms);
}

TEST_F(SimOverPty, OutputIsPacedAtTheBaudRate) {
  SimOptions o = Quiet();
  o.baud = 9600;
  Begin(o);
  // 11 request bytes in, 93 answer bytes out, 10 bits each: 108 ms on the wire.
  const auto wire = std::chrono::microseconds((11 + 93) * 10 * 1'000'000 / 9600);
  const auto sentAt = Clock::now();
  ASSERT_TRUE(m_line->Send(BuildSnfv()));
  // The first byte is read alone to time the start of the answer. The 11 request bytes take 11 *
  // 10 / 9600 s, about 11.5 ms, and the answer may not begin earlier.
  ASSERT_EQ(m_line->Read(1, Within(kSoon)).size(), 1u);
  const auto firstAt = Clock::now();
  ASSERT_EQ(m_line->Read(92, Within(kSoon)).size(), 92u);
  const auto elapsed = Clock::now() - sentAt;
  EXPECT_GE(elapsed, wire * 9 / 10);  // paced, never faster than the line
  EXPECT_GE(firstAt - sentAt, std::chrono::microseconds(11 * 10 * 1'000'000 / 9600))
      << "the request's own wire time comes before the answer";
}

// However late the event thread wakes, no answer starts before its request has arrived at
// the line's pace, nor is its last byte written before the line has carried it: at a slow,
// a usual and a barely pacing rate.
TEST_F(SimOverPty, AnswerNeverLeavesBeforeTheLineHasCarriedIt) {
  for (const int baud : {9600, 115200, 8'000'000}) {
    SCOPED_TRACE(baud);
    SimOptions o = Quiet();
    o.baud = baud;
    Begin(o);
    const auto wire = [baud](std::size_t bytes) {
      // The time for one byte is rounded down before multiplying, so the bound is not above the
      // true wire time. int64_t is needed because the product with 1'000'000'000 does not fit in
      // 32 bits.
      return std::chrono::nanoseconds(int64_t{kBitsPerByte} * 1'000'000'000 / baud) *
             static_cast<int64_t>(bytes);
    };
    const Bytes request = BuildGtwl();
    for (int i = 0; i < 10; ++i) {
      const auto sentAt = Clock::now();
      const Bytes answer = Ask(request);
      ASSERT_EQ(Code(answer), "GTWL");
      // Read before the next request goes out, so that the moments belong to this exchange.
      const Simulator::ExchangeMoments m = m_sim.LastExchange();
      // sentAt was taken before the write, so the request's full wire time must lie between the
      // two moments.
      EXPECT_GE(m.requestReady - sentAt, wire(request.size()));
      EXPECT_GE(m.answerStart, m.requestReady);
      EXPECT_GE(m.answerWritten - m.answerStart, wire(answer.size()));
    }
    // The client is closed before the simulator stops, and the next baud rate then begins with a
    // new pty.
    m_line.reset();
    m_sim.Stop();
  }
}

TEST_F(SimOverPty, SweepEndsWithAReportWhoseActivitiesAreZero) {
  Begin();
  Ask(BuildLson());
  SweepSetup s;
  s.mode = SweepMode::Stepped;
  s.startPm = 1300000;
  s.stopPm = 1300500;
  // The points are 1300000, 1300250 and 1300500 pm, both ends included, and each brings one
  // report.
  s.stepPm = 250;  // 3 points
  s.cycles = 1;
  s.dwellMs = 20;
  ASSERT_EQ(StatusOf(Ask(BuildSwst(s))), kStatusOk);
  std::vector<Bytes> reports;
  while (reports.size() < 3) {
    const std::optional<Bytes> r = m_line->ReadFrame(Within(kSoon));
    ASSERT_TRUE(r) << "after " << reports.size() << " reports";
    ASSERT_EQ(Code(*r), "SWDN");
    reports.push_back(PayloadOf(*r));
  }
  // Payload bytes 2 and 3 are the activities, followed by two 16-bit numbers, the current point
  // and the total. The activity in byte 2 stays 1 until the last report, where both are 0 and the
  // numbers read 3 of 3.
  EXPECT_EQ(reports[0][2], 1);
  EXPECT_EQ(reports[1][2], 1);
  EXPECT_EQ(reports[2][2], 0);
  EXPECT_EQ(reports[2][3], 0);
  EXPECT_EQ(GetU16(reports[2].data() + 4), 3);
  EXPECT_EQ(GetU16(reports[2].data() + 6), 3);
  EXPECT_FALSE(m_sim.Model()->Sweeping());
  EXPECT_EQ(Code(Ask(BuildGtwl())), "GTWL") << "no report after the last";
}

TEST_F(SimOverPty, FloodSendsItsCountAtItsRateThenStops) {
  Begin();
  const auto start = Clock::now();
  // 200 reports a second for 250 ms make 50 reports, 5 ms apart, numbered from 1.
  ASSERT_TRUE(m_sim.Inject("flood:200:250ms"));
  for (int n = 1; n <= 50; ++n) {
    const std::optional<Bytes> r = m_line->ReadFrame(Within(kSoon));
    ASSERT_TRUE(r) << "report " << n;
    ASSERT_EQ(Code(*r), "SWDN");
    EXPECT_EQ(GetU16(r->data() + kHeaderSize + 4), n);
    EXPECT_EQ(GetU16(r->data() + kHeaderSize + 6), 50);
  }
  // The 49 gaps between 50 reports already take 245 ms, so 240 ms holds even if the first report
  // leaves at once.
  EXPECT_GE(Clock::now() - start, 240ms);
  EXPECT_EQ(Code(Ask(BuildGtwl())), "GTWL") << "the flood is over";
}

TEST_F(SimOverPty, FirmwareDownloadIsCollectedAndJudged) {
  Bytes image(3 * kPageSize);
  // The i >> 10 term changes every 1024 bytes, so the image is not just one 256-byte pattern
  // repeated.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i ^ (i >> 10));
  std::memcpy(image.data(), "VIZUZU", 6);
  image[8] = 0;
  image[9] = 3;
  SimOptions o = Quiet();
  // The image must be complete before this copy, because the unit judges the download against it.
  // Later changes to image do not reach the unit.
  o.expectedFirmware = image;
  Begin(o);

  // The fault hits one answer only: page 0 is acknowledged as page 1 with a good status, while the
  // unit still stores it as page 0, as the arrivals below show.
  ASSERT_TRUE(m_sim.Inject("wrongpage:x1"));
  for (uint16_t page = 0; page < 3; ++page) {
    const Bytes a = Ask(BuildDlfw(page, image.data() + page * kPageSize));
    EXPECT_EQ(StatusOf(a), kStatusOk);
    EXPECT_EQ(GetU16(a.data() + kHeaderSize + 4), page == 0 ? 1 : page) << "page " << page;
  }
  EXPECT_EQ(StatusOf(Ask(BuildInfw())), kStatusOk);
  {
    // The handle is released at the end of the block, before the next Ask needs the simulator
    // again.
    LockedModel unit = m_sim.Model();
    EXPECT_TRUE(unit->Firmware().installed) << unit->Firmware().mismatch;
    EXPECT_EQ(unit->Firmware().arrivals, (std::vector<uint16_t>{0, 1, 2}));
  }

  // One flipped bit in page 1 is enough: the pages are sent again, but INFW is refused and the
  // mismatch text names that page.
  image[kPageSize + 5] ^= 1;  // the unit expects the original
  for (uint16_t page = 0; page < 3; ++page) Ask(BuildDlfw(page, image.data() + page * kPageSize));
  EXPECT_EQ(StatusOf(Ask(BuildInfw())), kStatusChecksum);
  EXPECT_NE(m_sim.Model()->Firmware().mismatch.find("page 1 differs"), std::string::npos);
}

TEST_F(SimOverPty, HangUpClosesTheLineAndComesBackOnANewPty) {
  // The private directory has to be in place before Begin, since the COM link's path is worked out
  // from XDG_CONFIG_HOME.
  TempConfigHome home;
  SimOptions o = Quiet();
  o.link = "COM9";
  Begin(o);
  const std::string link = home.Dir() + "/deze/ports/COM9";
  ASSERT_EQ(m_sim.LinkPath(), link);
  EXPECT_EQ(LinkTarget(link), m_sim.SlavePath());

  m_sim.HangUp(100ms);
  EXPECT_TRUE(m_line->WaitForHangUp(Within(kSoon)));
  // The first pty counts as generation 1, so 2 means that the replacement is up.
  ASSERT_TRUE(m_sim.WaitForGeneration(2, Within(kSoon)));
  EXPECT_EQ(LinkTarget(link), m_sim.SlavePath()) << "the link follows the new pty";

  // The old client is tied to the closed pty and cannot be used again; the new one opens through
  // the link, as a program knowing only COM9 would.
  m_line = std::make_unique<LineClient>(link);
  ASSERT_TRUE(m_line->IsOpen());
  EXPECT_EQ(Code(Ask(BuildGtwl())), "GTWL");
}

TEST_F(SimOverPty, HangUpFaultTakesTheLineInsteadOfAnswering) {
  Begin();
  ASSERT_TRUE(m_sim.Inject("hangup:INFW:50"));
  // Sent without Ask, because the line goes away instead of answering.
  ASSERT_TRUE(m_line->Send(BuildInfw()));
  EXPECT_TRUE(m_line->WaitForHangUp(Within(kSoon)));
  ASSERT_TRUE(m_sim.WaitForGeneration(2, Within(kSoon)));
  // SlavePath must be read after the wait for generation 2, so that it names the new pty.
  m_line = std::make_unique<LineClient>(m_sim.SlavePath());
  EXPECT_EQ(Code(Ask(BuildStat())), "STAT");
  EXPECT_EQ(m_sim.Model()->Firmware().installRequests, 0) << "the unit never acted on INFW";
}

TEST(SimulatorLink, ComNameLeadsIntoTheConfigDirectoryAndGoesAwayOnStop) {
  TempConfigHome home;
  Simulator sim;
  SimOptions o;
  // The name is given in lower case, but the link is made as COM3.
  o.link = "com3";
  std::string error;
  ASSERT_TRUE(sim.Start(o, &error)) << error;
  const std::string link = home.Dir() + "/deze/ports/COM3";
  EXPECT_EQ(sim.LinkPath(), link);
  EXPECT_EQ(LinkTarget(link), sim.SlavePath());
  sim.Stop();
  // symlink_status looks at the link itself. Following it would report a leftover link as missing
  // once its pty is gone.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
}

TEST(SimulatorLink, RefusesToReplaceSomethingThatIsNotALink) {
  TempConfigHome home;
  const std::string path = home.Dir() + "/not-a-link";
  // The temporary stream is closed at the end of this statement, so the file is on disk before
  // Start sees it.
  std::ofstream(path) << "keep me";
  Simulator sim;
  SimOptions o;
  o.link = path;
  std::string error;
  EXPECT_FALSE(sim.Start(o, &error));
  EXPECT_NE(error.find("not a symbolic link"), std::string::npos) << error;
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
  EXPECT_TRUE(sim.SlavePath().empty()) << "nothing left open";
}

TEST(SimulatorLog, RecordsBothDirectionsInHex) {
  TempConfigHome home;
  const std::string logPath = home.Dir() + "/frames.log";
  {
    Simulator sim;
    SimOptions o;
    o.logPath = logPath;
    std::string error;
    ASSERT_TRUE(sim.Start(o, &error)) << error;
    LineClient line(sim.SlavePath());
    ASSERT_TRUE(line.Send(BuildGtwl()));
    ASSERT_TRUE(line.ReadFrame(Within(kSoon)).has_value());
  }
  // The block above has destroyed the simulator by now, so the log is read only after its writer
  // has gone.
  std::ifstream in(logPath);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // After the AA sync byte come the letters GTWL, a length of 0 and the checksum, which is the sum
  // of the bytes after the sync: 47 + 54 + 57 + 4C = 13E in hex. The TX line has length 3, for
  // three 16-bit words, the first being the status 0.
  EXPECT_NE(text.find(" RX AA 47 54 57 4C 00 00 01 3E"), std::string::npos) << text;
  EXPECT_NE(text.find(" TX AA 47 54 57 4C 00 03 00 00"), std::string::npos) << text;
}

}  // namespace
}  // namespace deze::sim
