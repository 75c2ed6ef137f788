// The power meter's client: its answers read as levels, no light or garbage; its addresses;
// its failures in the client's kinds; and its line handling over a pty standing in for a
// USB-TMC character device.
#include "client/power_meter.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "pty_peer.h"

namespace deze::test {
namespace {

using client::MeterErrorKind;
using client::MeterUnit;
using client::MeterValue;
using Kind = MeterValue::Kind;

// Each line is read in the unit the meter was set to, and levels come out in dBm either way. Watts
// are converted against 1 mW: 1e-3 W gives 10 * log10(1) = 0 dBm, and 1e-5 W is 0.01 mW, so -20
// dBm.
TEST(MeterAnswer, ReadsLevelsNoLightAndGarbage) {
  struct Case {
    const char* name;
    std::string line;
    MeterUnit unit;
    Kind kind;
    double dbm;
  };
  // No light and garbage are kept apart. Zero or negative watts have no logarithm but are plain
  // readings of a dark input, as is SCPI's minus infinity, while its not-a-number value is no
  // reading at all. 1e400 is garbage because a double ends near 1.8e308. The line with a NUL is
  // built with its length, 5, since a plain literal would end at the NUL and leave a valid -3.
  const Case cases[] = {
      {"dBm plain", "-12.345", MeterUnit::Dbm, Kind::Level, -12.345},
      {"dBm NR3", "+1.000000E+01", MeterUnit::Dbm, Kind::Level, 10.0},
      {"spaces around", "  -3.5\t", MeterUnit::Dbm, Kind::Level, -3.5},
      {"unit after the number", "-3.5 DBM", MeterUnit::Dbm, Kind::Level, -3.5},
      {"1 mW in W", "1.000E-03", MeterUnit::Watt, Kind::Level, 0.0},
      {"10 uW in W", "1e-5 W", MeterUnit::Watt, Kind::Level, -20.0},
      {"0 W is no light", "0.000000E+00", MeterUnit::Watt, Kind::NoLight, 0.0},
      {"negative W is no light", "-2.1E-12", MeterUnit::Watt, Kind::NoLight, 0.0},
      {"SCPI minus infinity in dBm", "-9.9E37", MeterUnit::Dbm, Kind::NoLight, 0.0},
      {"empty", "", MeterUnit::Dbm, Kind::Garbage, 0.0},
      {"blank", "   ", MeterUnit::Dbm, Kind::Garbage, 0.0},
      {"words", "ERROR", MeterUnit::Dbm, Kind::Garbage, 0.0},
      {"nan", "nan", MeterUnit::Dbm, Kind::Garbage, 0.0},
      {"NaN in W", "NaN", MeterUnit::Watt, Kind::Garbage, 0.0},
      {"inf", "inf", MeterUnit::Dbm, Kind::Garbage, 0.0},
      {"SCPI not-a-number", "9.91E37", MeterUnit::Dbm, Kind::Garbage, 0.0},
      {"overflows a double", "1e400", MeterUnit::Dbm, Kind::Garbage, 0.0},
      {"beyond any meter", "-250", MeterUnit::Dbm, Kind::Garbage, 0.0},
      {"huge", std::string(5000, '9'), MeterUnit::Dbm, Kind::Garbage, 0.0},
      {"hex", "0x10", MeterUnit::Dbm, Kind::Garbage, 0.0},
      {"decimal comma", "-3,5", MeterUnit::Dbm, Kind::Garbage, 0.0},
      {"two values", "-3.5,-3.6", MeterUnit::Dbm, Kind::Garbage, 0.0},
      {"other unit's suffix", "-3.5 W", MeterUnit::Dbm, Kind::Garbage, 0.0},
      {"control bytes", "\x1b[2J-3.5", MeterUnit::Dbm, Kind::Garbage, 0.0},
      {"NUL inside", std::string("-3\0.5", 5), MeterUnit::Dbm, Kind::Garbage, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MeterValue v = client::ParseMeterAnswer(c.line, c.unit);
    EXPECT_EQ(v.kind, c.kind);
    // The dBm value is compared for levels only; the 0.0 in the other rows is a filler. The
    // tolerance leaves room for rounding in the logarithm.
    if (c.kind == Kind::Level) {
      EXPECT_NEAR(v.dbm, c.dbm, 1e-9);
    }
    if (c.kind == Kind::Garbage) {
      EXPECT_FALSE(v.problem.empty());
      // The case of 5000 nines is the one that would break this limit if the answer were quoted
      // whole.
      EXPECT_LT(v.problem.size(), 120u) << "a long answer is cut short in messages";
      // The cast matters where char is signed: a byte of 0x80 or above would turn negative and
      // fail the comparison although it is no control byte.
      for (char ch : v.problem) EXPECT_TRUE(static_cast<unsigned char>(ch) >= 0x20) << v.problem;
    }
  }
}

// Every accepted name must change the variable from the value it held before, so a parser that
// returns true without writing would be caught. Milliwatts are refused, because a reading in mW
// taken as W would be 30 dB off.
TEST(MeterAnswer, UnitNamesAreDbmAndW) {
  MeterUnit u = MeterUnit::Dbm;
  EXPECT_TRUE(client::ParseMeterUnit("W", &u));
  EXPECT_EQ(u, MeterUnit::Watt);
  EXPECT_TRUE(client::ParseMeterUnit("DBM", &u));
  EXPECT_EQ(u, MeterUnit::Dbm);
  EXPECT_FALSE(client::ParseMeterUnit("mW", &u));
  EXPECT_FALSE(client::ParseMeterUnit("", &u));
}

TEST(MeterAddress, TcpUrlsAndDevicePaths) {
  struct Case {
    const char* text;
    bool ok;
    client::MeterAddress::Kind kind;
  };
  // A TCP address needs a port, and port 0 is no port to connect to. A device has to be given by
  // its path, so the bare name usbtmc0 is refused. The empty braces stand in for a kind that
  // refused rows never compare.
  const Case cases[] = {
      {"tcp://127.0.0.1:5025", true, client::MeterAddress::Kind::Tcp},
      {"tcp://meter.lab:5025", true, client::MeterAddress::Kind::Tcp},
      {"/dev/usbtmc0", true, client::MeterAddress::Kind::Device},
      {"rfc2217://127.0.0.1:2217", false, {}},
      {"tcp://127.0.0.1:0", false, {}},
      {"tcp://127.0.0.1", false, {}},
      {"usbtmc0", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    client::MeterAddress a;
    std::string error;
    EXPECT_EQ(client::ParseMeterAddress(c.text, &a, &error), c.ok) << error;
    if (c.ok) {
      EXPECT_EQ(a.kind, c.kind);
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
}

TEST(MeterFailure, KindsAndTextNameTheMeter) {
  struct Case {
    MeterErrorKind kind;
    client::FailureKind failure;
  };
  // Unreachable and Gone both become Link, so a front-end that must tell a meter never reached
  // from one lost midway needs the meter's own kind and not the client's.
  const Case cases[] = {
      {MeterErrorKind::BadAddress, client::FailureKind::Usage},
      {MeterErrorKind::Unreachable, client::FailureKind::Link},
      {MeterErrorKind::NoAnswer, client::FailureKind::NoAnswer},
      {MeterErrorKind::Garbage, client::FailureKind::Framing},
      {MeterErrorKind::Gone, client::FailureKind::Link},
      {MeterErrorKind::Interrupted, client::FailureKind::Interrupted},
  };
  for (const Case& c : cases) {
    const client::Failure f = client::MeterFailure("tcp://127.0.0.1:5025", {c.kind, "what"});
    EXPECT_EQ(f.kind, c.failure);
    // The two kinds left out have a text that this test does not fix; for the rest the address is
    // put in front of the detail.
    if (c.kind != MeterErrorKind::BadAddress && c.kind != MeterErrorKind::Interrupted) {
      EXPECT_EQ(f.reason, "power meter tcp://127.0.0.1:5025: what");
    }
  }
}

TEST(MeterLines, JoinsPiecesDropsCarriageReturnsAndBoundsALine) {
  client::MeterLineReader r;
  std::string line;
  // Without a line end nothing is handed out, and the four bytes must be kept for the next feed.
  r.Feed("-12.", 4);
  EXPECT_EQ(r.Next(&line), client::MeterLineReader::Status::NeedMore);
  // One feed completes the first line and brings a second whole one, so Next has to be called
  // until it asks for more; reading once for each feed would leave ACME behind.
  r.Feed("5\r\nACME\n", 8);
  ASSERT_EQ(r.Next(&line), client::MeterLineReader::Status::Line);
  EXPECT_EQ(line, "-12.5");
  ASSERT_EQ(r.Next(&line), client::MeterLineReader::Status::Line);
  EXPECT_EQ(line, "ACME");
  EXPECT_EQ(r.Next(&line), client::MeterLineReader::Status::NeedMore);

  // One byte beyond the limit and no line end: the reader has to give up on length alone, as a
  // meter that never ends its line would otherwise fill memory.
  const std::string endless(client::kMaxMeterLineBytes + 1, '7');
  r.Feed(endless.data(), endless.size());
  EXPECT_EQ(r.Next(&line), client::MeterLineReader::Status::TooLong);
  // If the overlong bytes were kept, this line would come out with sevens in front of it.
  r.Feed("-1\n", 3);
  ASSERT_EQ(r.Next(&line), client::MeterLineReader::Status::Line);
  EXPECT_EQ(line, "-1") << "the reader starts afresh after a line beyond its limit";
}

// A meter behind a pty, as a USB-TMC device would be: it reads one request line and answers
// with the scripted pieces, a pause between them.
class PtyMeter {
 public:
  struct Turn {
    std::string expect;               // the request line, without its end
    std::vector<std::string> pieces;  // written in turn; none: silence
  };
  // The thread starts in the constructor's body, when every member is already built, because Serve
  // uses the pty, the script and the list of heard lines straight away.
  explicit PtyMeter(std::vector<Turn> turns) : m_turns(std::move(turns)) {
    m_thread = std::thread([this] { Serve(); });
  }
  // Destroying a thread that has not been joined ends the program, and the thread uses the
  // members, so it has to finish first. If a scripted request never comes, this waits up to ten
  // seconds for each turn left.
  ~PtyMeter() { Join(); }
  void Join() {
    if (m_thread.joinable()) m_thread.join();
  }
  const std::string& Slave() const { return m_pty.slave(); }
  // Joining first means that the list is complete and no longer written to, which is why it needs
  // no lock. It returns only when the whole script has been served, so call it after the last
  // request.
  std::vector<std::string> Heard() {
    Join();
    return m_heard;
  }
  // Call this after Join, since the serving thread works on the same pty.
  void HangUp() { m_pty.HangUp(); }

 private:
  // Gives up after ten seconds and returns what has come so far, so a client that never asks shows
  // up as a wrong line and not as a hung test.
  std::string ReadLine() {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{m_pty.master(), POLLIN, 0};
      // Waiting in slices of 100 ms lets the loop look at its deadline again. A timeout and a
      // failed poll are treated alike.
      if (poll(&p, 1, 100) <= 0) continue;
      char ch;
      // Reading one byte at a time leaves whatever follows the line end in the pty for the next
      // turn.
      while (read(m_pty.master(), &ch, 1) == 1) {
        if (ch == '\n') return line;
        line += ch;
      }
    }
    return line;
  }
  // Answers go by their place in the script: one line read, one turn played. A turn without pieces
  // only takes the request in and stays silent.
  void Serve() {
    for (const Turn& t : m_turns) {
      m_heard.push_back(ReadLine());
      for (const std::string& piece : t.pieces) {
        m_pty.Send(Bytes(piece.begin(), piece.end()));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a separate read each
      }
    }
  }

  PtyPeer m_pty;
  std::vector<Turn> m_turns;
  std::vector<std::string> m_heard;
  std::thread m_thread;
};

TEST(MeterOverPty, AsksIdentityThenReadsAnswersInPieces) {
  // The breaks fall in awkward places: within a name, within a number, and between the carriage
  // return and the line feed. The script covers both clients below, in the order they ask.
  PtyMeter pty({{"*IDN?", {"ACME,PM-1", "00,SN7\x1b,1.0\r\n"}},
                {"READ:POW?", {"-12.", "345\r", "\n"}},
                {"*IDN?", {"ACME\n"}},
                {"MEAS:POW?", {"1.0E-3\n"}}});
  client::MeterAddress a;
  std::string error;
  ASSERT_TRUE(client::ParseMeterAddress(pty.Slave(), &a, &error)) << error;
  client::PowerMeter meter(a, {}, nullptr);
  ASSERT_FALSE(meter.Open().has_value());
  EXPECT_EQ(meter.Identity(), "ACME,PM-100,SN7\\x1b,1.0") << "control bytes are escaped";
  MeterValue v;
  ASSERT_FALSE(meter.Read(&v).has_value());
  EXPECT_EQ(v.kind, Kind::Level);
  EXPECT_NEAR(v.dbm, -12.345, 1e-9);

  // The second client changes both the query and the unit, so the scripted 1.0E-3 has to be read
  // as watts.
  client::MeterOptions w;
  w.query = "MEAS:POW?";
  w.unit = MeterUnit::Watt;
  client::PowerMeter watts(a, w, nullptr);
  ASSERT_FALSE(watts.Open().has_value());
  ASSERT_FALSE(watts.Read(&v).has_value());
  EXPECT_EQ(v.kind, Kind::Level);
  EXPECT_NEAR(v.dbm, 0.0, 1e-9) << "1 mW";
  // The exact list shows that each client asked for the identity once, on opening, and sent one
  // query for one reading.
  EXPECT_EQ(pty.Heard(), (std::vector<std::string>{"*IDN?", "READ:POW?", "*IDN?", "MEAS:POW?"}));
}

TEST(MeterOverPty, SilenceHangUpAndEndlessLinesAreTypedErrors) {
  client::MeterOptions quick;
  // The short wait keeps the silent case quick and is also the 0.3 s named in its message.
  quick.answerWait = std::chrono::milliseconds(300);
  {
    PtyMeter pty({PtyMeter::Turn{"*IDN?", {}}});
    client::PowerMeter meter({client::MeterAddress::Kind::Device, pty.Slave()}, quick, nullptr);
    const auto e = meter.Open();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->kind, MeterErrorKind::NoAnswer);
    EXPECT_EQ(e->detail, "no answer to *IDN? in 0.3 s");
  }
  {
    // The bytes pass the limit without a line end, so the client must report garbage and not wait
    // on until it could say that no answer came.
    PtyMeter pty({PtyMeter::Turn{"*IDN?", {std::string(client::kMaxMeterLineBytes + 10, '1')}}});
    client::PowerMeter meter({client::MeterAddress::Kind::Device, pty.Slave()}, quick, nullptr);
    const auto e = meter.Open();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->kind, MeterErrorKind::Garbage);
  }
  {
    PtyMeter pty({PtyMeter::Turn{"*IDN?", {"ACME\n"}}});
    client::PowerMeter meter({client::MeterAddress::Kind::Device, pty.Slave()}, {}, nullptr);
    ASSERT_FALSE(meter.Open().has_value());
    // The serving thread must have written its answer and let go of the pty before the line is
    // hung up.
    pty.Join();
    pty.HangUp();
    MeterValue v;
    const auto e = meter.Read(&v);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->kind, MeterErrorKind::Gone);
  }
  {
    client::PowerMeter meter({client::MeterAddress::Kind::Device, "/nonexistent/usbtmc9"}, quick,
                             nullptr);
    const auto e = meter.Open();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->kind, MeterErrorKind::Unreachable);
  }
}

// The script has a single silent turn, so the serving thread ends as soon as the request is in.
// Joining it is therefore the signal that Open has asked and is waiting for its answer.
TEST(MeterOverPty, AStopEndsTheWaitAtOnce) {
  PtyMeter pty({PtyMeter::Turn{"*IDN?", {}}});
  client::StopToken stop;
  client::PowerMeter meter({client::MeterAddress::Kind::Device, pty.Slave()}, {}, &stop);
  std::thread stopper([&] {
    pty.Join();  // the request has arrived
    stop.Request();
  });
  const auto began = std::chrono::steady_clock::now();
  const auto e = meter.Open();
  // This comes before the assertions: a fatal one returns from the test, and leaving with the
  // thread unjoined would end the program.
  stopper.join();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind, MeterErrorKind::Interrupted);
  // Being quicker than the full answer wait shows that the stop ended it and not the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - began, client::kMeterAnswerWait);
}

}  // namespace
}  // namespace deze::test
