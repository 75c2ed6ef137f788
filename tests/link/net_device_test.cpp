// Network ports without ser2net: URL parsing and COM mappings to URLs, bad addresses, and
// the scripted Telnet server for acknowledgements with other values, unknown commands, a
// negotiation storm, slow servers, a connection dropped mid-answer, servers that never
// pause, and name lookups that fail.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fake_telnet_server.h"
#include "link/net_device.h"
#include "link/port_names.h"
#include "net_namespace.h"
#include "session/device_session.h"
#include "pty_peer.h"
#include "ser2net_server.h"

namespace deze {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::FakeScript;

TEST(NetUrl, ParsesGoodUrlsAndNamesWhatIsWrongWithBadOnes) {
  struct Case {
    const char* url;
    bool ok;
    NetAddress::Kind kind;
    const char* host;
    int port;
    const char* error;  // a piece of the message
  };
  using K = NetAddress::Kind;
  const Case cases[] = {
      {"tcp://lab-server.local:4001", true, K::Tcp, "lab-server.local", 4001, ""},
      {"socket://10.0.0.7:4001", true, K::Tcp, "10.0.0.7", 4001, ""},
      {"rfc2217://host:2217/", true, K::Rfc2217, "host", 2217, ""},
      {"RFC2217://[::1]:65535", true, K::Rfc2217, "::1", 65535, ""},
      {"rfc2217://host:1", true, K::Rfc2217, "host", 1, ""},
      {"rfc2217://host:0", false, K::Tcp, "", 0, "outside 1 to 65535"},
      {"rfc2217://host:65536", false, K::Tcp, "", 0, "outside 1 to 65535"},
      {"tcp://host:99999999999", false, K::Tcp, "", 0, "the port must be a number"},
      {"tcp://host", false, K::Tcp, "", 0, "no port"},
      {"tcp://:4001", false, K::Tcp, "", 0, "no host"},
      {"tcp://host:40x1", false, K::Tcp, "", 0, "the port must be a number"},
      {"tcp://host:-1", false, K::Tcp, "", 0, "the port must be a number"},
      {"tcp://ho$(reboot)st:4001", false, K::Tcp, "", 0, "the host may hold only"},
      {"tcp://user@host:4001", false, K::Tcp, "", 0, "the host may hold only"},
      {"tcp://host:4001/path", false, K::Tcp, "", 0, "the port must be a number"},
      {"tcp://[::1:4001", false, K::Tcp, "", 0, "unclosed"},
      {"tcp://[fe80::1:2]:4001", true, K::Tcp, "fe80::1:2", 4001, ""},
      {"tcp://[::ffff:10.0.0.7]:4001", true, K::Tcp, "::ffff:10.0.0.7", 4001, ""},
      {"tcp://[1:2:3:4:5:6:7:8]:4001", true, K::Tcp, "1:2:3:4:5:6:7:8", 4001, ""},
      {"tcp://[1.2.3.4]:4001", false, K::Tcp, "", 0, "bad IPv6 address"},
      {"tcp://[...]:4001", false, K::Tcp, "", 0, "bad IPv6 address"},
      {"tcp://[:]:4001", false, K::Tcp, "", 0, "bad IPv6 address"},
      {"tcp://[1::2::3]:4001", false, K::Tcp, "", 0, "bad IPv6 address"},
      {"tcp://[:::1]:4001", false, K::Tcp, "", 0, "bad IPv6 address"},
      {"tcp://[1:2:3:4:5:6:7:8:9]:4001", false, K::Tcp, "", 0, "bad IPv6 address"},
      {"tcp://[12345::1]:4001", false, K::Tcp, "", 0, "bad IPv6 address"},
      {"tcp://[::1.2.3]:4001", false, K::Tcp, "", 0, "bad IPv6 address"},
      {"tcp://[::1.2.3.4:5]:4001", false, K::Tcp, "", 0, "bad IPv6 address"},
      {"http://host:80", false, K::Tcp, "", 0, "unknown URL scheme 'http'"},
  };
  for (const Case& c : cases) {
    NetAddress a;
    std::string error;
    EXPECT_TRUE(IsNetUrl(c.url)) << c.url;
    ASSERT_EQ(ParseNetUrl(c.url, &a, &error), c.ok) << c.url << ": " << error;
    if (c.ok) {
      EXPECT_EQ(a.kind, c.kind) << c.url;
      EXPECT_EQ(a.host, c.host) << c.url;
      EXPECT_EQ(a.port, c.port) << c.url;
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << c.url << ": " << error;
      EXPECT_EQ(error.find('\n'), std::string::npos);
    }
  }
  for (const char* notUrl : {"/dev/ttyUSB0", "COM4", "ttyS0", "://x", "a b://c"})
    EXPECT_FALSE(IsNetUrl(notUrl)) << notUrl;
}

TEST(NetUrl, ComNamesMapToUrlsThroughSmallFiles) {
  test::TempConfigHome home;
  PortRoots roots;
  roots.mappings = home.dir() + "/deze/ports";
  std::ofstream(home.PortLink(5)) << "  rfc2217://lab:2217  \n";
  std::ofstream(home.PortLink(6)) << "tcp://lab:4001\nignored second line\n";
  std::filesystem::create_symlink("/dev/null", home.PortLink(7));
  EXPECT_EQ(ResolveDevicePath("COM5", roots), "rfc2217://lab:2217");
  EXPECT_EQ(ResolveDevicePath("com6", roots), "tcp://lab:4001");
  EXPECT_EQ(ResolveDevicePath("COM7", roots), home.PortLink(7));  // a link is still a device
  const auto list = ListComMappings(roots);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].target, "rfc2217://lab:2217");
  EXPECT_TRUE(list[0].url);
  EXPECT_TRUE(list[0].present);
  EXPECT_EQ(list[1].target, "tcp://lab:4001");
  EXPECT_FALSE(list[2].url);
  EXPECT_EQ(list[2].target, "/dev/null");
}

// A session on a URL, and what the first request to it did.
struct Attempt {
  TxResult result;
  Clock::duration took{};
};
Attempt Ask(DeviceSession& s, const Bytes& request = BuildGtwl()) {
  const auto t0 = Clock::now();
  Attempt a;
  a.result = s.Request(request, true);
  a.took = Clock::now() - t0;
  return a;
}
LinkSettings At(const std::string& url) {
  LinkSettings l;
  l.path = url;
  return l;
}

TEST(NetBadInput, EachFailsTheOpenAtOnceWithOneClearMessage) {
  struct Case {
    std::string url;
    LinkError kind;
    const char* says;
  };
  const int closedPort = test::FreeLoopbackPort();  // nobody listens there
  const Case cases[] = {
      {"tcp://127.0.0.1:" + std::to_string(closedPort), LinkError::NotFound, "Connection refused"},
      {"rfc2217://127.0.0.1:" + std::to_string(closedPort), LinkError::NotFound,
       "Connection refused"},
      {"rfc2217://127.0.0.1:70000", LinkError::NotFound, "outside 1 to 65535"},
      {"tcp://127.0.0.1", LinkError::NotFound, "malformed URL"},
  };
  for (const Case& c : cases) {
    DeviceSession s;
    s.SetLink(At(c.url));
    const Attempt a = Ask(s);
    EXPECT_EQ(a.result.outcome, SendOutcome::OpenFailed) << c.url;
    EXPECT_EQ(a.result.error.kind, c.kind) << c.url;
    EXPECT_NE(a.result.error.text.find(c.says), std::string::npos) << a.result.error.text;
    EXPECT_EQ(a.result.error.text.find('\n'), std::string::npos) << a.result.error.text;
    EXPECT_LT(a.took, 5s) << c.url;
  }
}

// Runs in a network namespace of its own, where 127.0.0.1 is the only name server.
TEST(NetNameLookup, FailsWithinTheConnectLimitWhetherTheResolverRefusesOrKeepsSilent) {
  if (!test::InNetNamespace()) return test::RunInNetNamespace();
  struct Case {
    const char* what;
    bool silent;  // a name server that takes the query and never answers
    const char* says;
  };
  const Case cases[] = {
      {"refused", false, "host 'no-such-host.invalid' not found ("},
      {"silent", true, "host 'no-such-host.invalid' not found within 3 s"},
  };
  for (const Case& c : cases) {
    const int resolver = c.silent ? test::SilentResolver() : -1;
    if (c.silent) {
      ASSERT_GE(resolver, 0) << "cannot listen on 127.0.0.1:53";
    }
    for (const char* url :
         {"rfc2217://no-such-host.invalid:2217", "tcp://no-such-host.invalid:1"}) {
      DeviceSession s;
      s.SetLink(At(url));
      const Attempt a = Ask(s);
      EXPECT_EQ(a.result.outcome, SendOutcome::OpenFailed) << c.what;
      EXPECT_EQ(a.result.error.kind, LinkError::NotFound) << c.what;
      EXPECT_NE(a.result.error.text.find(c.says), std::string::npos) << a.result.error.text;
      EXPECT_LT(a.took, std::chrono::milliseconds(kConnectTimeoutMs) + 500ms) << c.what;
    }
    if (resolver >= 0) close(resolver);
  }
}

class FakeServerTest : public ::testing::Test {
 protected:
  static FakeScript Answering() {
    FakeScript s;
    s.requestSize = BuildGtwl().size();
    s.answer = BuildFrame("GTWL", {0x00, 0x00, 0x00, 0x13, 0xD6, 0x20});
    return s;
  }
};

TEST_F(FakeServerTest, AnswersWithUnknownCommandsInsideComeThroughWhole) {
  FakeScript script = Answering();
  using namespace telnet;
  script.noise = {kIac, 200,      kIac, 241, kIac, kSb, 24,   1,     2,  kIac, kSe, kIac,
                  kSb,  kComPort, 177,  9,   kIac, kSe, kIac, kWill, 99, kIac, 246};
  // Answers holding 0xFF must come back undoubled.
  script.answer = BuildFrame("GTWL", {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF});
  test::FakeTelnetServer server(script);
  DeviceSession s;
  s.SetLink(At(server.Url()));
  for (int i = 0; i < 3; ++i) {
    const Attempt a = Ask(s);
    ASSERT_EQ(a.result.outcome, SendOutcome::Answered) << a.result.error.text;
    EXPECT_EQ(a.result.answer.bytes, script.answer);
  }
  // WILL 99 came with each answer and was refused each time, once.
  auto refusals = [](const std::vector<uint8_t>& got) {
    int n = 0;
    for (std::size_t i = 0; i + 2 < got.size(); ++i)
      n += got[i] == kIac && got[i + 1] == kDont && got[i + 2] == 99;
    return n;
  };
  EXPECT_TRUE(server.WaitReceived([&](const auto& got) { return refusals(got) >= 3; }, 2s));
  EXPECT_EQ(refusals(server.Received()), 3);
}

TEST_F(FakeServerTest, AnAcknowledgedBaudRateOtherThanAskedIsKeptNotAskedAgain) {
  FakeScript script = Answering();
  script.baudAck = 9600;
  test::FakeTelnetServer server(script);
  DeviceSession s;
  LinkSettings l = At(server.Url());
  l.baudRate = 115200;
  s.SetLink(l);
  const Attempt a = Ask(s);
  ASSERT_EQ(a.result.outcome, SendOutcome::Answered) << a.result.error.text;
  EXPECT_EQ(Ask(s).result.outcome, SendOutcome::Answered);
  int baudRequests = 0;
  std::vector<uint8_t> purge, control;
  for (const auto& sb : server.Subcommands()) {
    // SET-BAUDRATE 0 only asks what is in force (the open's check that the port is ours).
    if (sb.size() == 6 && sb[1] == telnet::kSetBaud &&
        sb != std::vector<uint8_t>{44, 1, 0, 0, 0, 0}) {
      ++baudRequests;
      EXPECT_EQ(sb,
                (std::vector<uint8_t>{telnet::kComPort, telnet::kSetBaud, 0x00, 0x01, 0xC2, 0x00}));
    }
    if (sb.size() >= 3 && sb[1] == telnet::kPurge) purge = sb;
    if (sb.size() >= 3 && sb[1] == telnet::kSetControl) control.push_back(sb[2]);
  }
  EXPECT_EQ(baudRequests, 1);
  EXPECT_EQ(purge, (std::vector<uint8_t>{telnet::kComPort, telnet::kPurge, telnet::kPurgeBoth}));
  // Flow control "none", then DTR on; none of them acknowledged by this server.
  EXPECT_EQ(control, (std::vector<uint8_t>{telnet::kFlowNone, telnet::kDtrOn}));
}

TEST_F(FakeServerTest, AnAlwaysAgreeingPeerDoesNotStartAStorm) {
  FakeScript script = Answering();
  script.agreeToEverything = true;
  script.stormAtStart = true;
  test::FakeTelnetServer server(script);
  DeviceSession s;
  s.SetLink(At(server.Url()));
  const Attempt a = Ask(s);
  ASSERT_EQ(a.result.outcome, SendOutcome::Answered) << a.result.error.text;
  EXPECT_LT(a.took, 2s);
  // 256 options offered both ways: one answer each at most, plus our own offers, settings
  // and the request. A loop would send without end.
  const std::size_t sent = server.Received().size();
  EXPECT_LT(sent, 2u * 256u * 3u + 200u);
  EXPECT_EQ(Ask(s).result.outcome, SendOutcome::Answered);
  EXPECT_LT(server.Received().size(), sent + 40);  // nothing but the request itself
}

TEST_F(FakeServerTest, ASlowServerIsWaitedForWithinBounds) {
  struct Case {
    const char* what;
    std::chrono::milliseconds negotiation, answer;
    SendOutcome outcome;
  };
  const Case cases[] = {
      // Negotiation far slower than we wait for it: the port opens as plain Telnet and the
      // answer still comes.
      {"slow negotiation", 2500ms, 0ms, SendOutcome::Answered},
      // An answer slower than a unit's but within the time-out of a local port.
      {"slow answer", 0ms, 1200ms, SendOutcome::Answered},
      // An answer that comes after the time-out: timed out, as on a local port.
      {"too slow", 0ms, kAnswerTimeout + 1500ms, SendOutcome::TimedOut},
  };
  for (const Case& c : cases) {
    FakeScript script = Answering();
    script.negotiationDelay = c.negotiation;
    script.answerDelay = c.answer;
    test::FakeTelnetServer server(script);
    DeviceSession s;
    s.SetLink(At(server.Url()));
    const auto t0 = Clock::now();
    OsError err;
    ASSERT_TRUE(s.OpenLink(&err)) << c.what << ": " << err.text;
    EXPECT_LT(Clock::now() - t0, 2s) << c.what;  // bounded however slow the server is
    const Attempt a = Ask(s);
    EXPECT_EQ(a.result.outcome, c.outcome) << c.what << ": " << a.result.error.text;
    EXPECT_LT(a.took, kAnswerTimeout + c.negotiation + 500ms) << c.what;
    s.Close();
  }
}

TEST_F(FakeServerTest, ADroppedConnectionIsAVanishedDeviceAndTheNextRequestReconnects) {
  for (const char* scheme : {"rfc2217", "tcp"}) {
    FakeScript script = Answering();
    script.telnet = std::string(scheme) == "rfc2217";
    script.dropAfterAnswers = 1;  // each connection: one answer, then half of the next
    test::FakeTelnetServer server(script);
    DeviceSession s;
    s.SetLink(At(server.Url(scheme)));
    EXPECT_EQ(Ask(s).result.outcome, SendOutcome::Answered) << scheme;
    const Attempt cut = Ask(s);
    EXPECT_EQ(cut.result.outcome, SendOutcome::TimedOut) << scheme;
    EXPECT_EQ(cut.result.error.kind, LinkError::Gone) << cut.result.error.text;
    EXPECT_NE(cut.result.error.text.find("closed the connection"), std::string::npos)
        << cut.result.error.text;
    EXPECT_LT(cut.took, kAnswerTimeout);  // ended by the loss, not the time-out
    const Attempt again = Ask(s);
    EXPECT_EQ(again.result.outcome, SendOutcome::Answered)
        << scheme << ": " << again.result.error.text;
    EXPECT_EQ(server.Connections(), 2) << scheme;
  }
}

// The longest an rfc2217:// open waits for the server: the COM-PORT-OPTION, the answer to
// the baud rate question, the line settings' acknowledgements and the purge's.
constexpr auto kNegotiationWaits = 2500ms;

TEST_F(FakeServerTest, AServerThatNeverPausesHoldsNeitherTheRequestNorTheClose) {
  struct Case {
    const char* what;
    const char* scheme;
    bool flood;  // else: option changes without end, never reading
  };
  const Case cases[] = {
      {"sweep reports without pause", "rfc2217", true},
      {"sweep reports without pause, raw", "tcp", true},
      {"option changes without end", "rfc2217", false},
  };
  for (const Case& c : cases) {
    FakeScript script = Answering();
    script.telnet = std::string(c.scheme) == "rfc2217";
    script.floodReports = c.flood;
    script.stormForever = !c.flood;
    test::FakeTelnetServer server(script);
    DeviceSession s;
    s.SetLink(At(server.Url(c.scheme)));
    const Attempt a = Ask(s);
    // The flood's answer comes after the megabytes of reports that fill the sockets' buffers
    // ahead of it; whether they are read within the time-out depends on the machine. The
    // server that never reads never answers.
    if (c.flood) {
      EXPECT_TRUE(a.result.outcome == SendOutcome::Answered ||
                  a.result.outcome == SendOutcome::TimedOut)
          << c.what << ": " << static_cast<int>(a.result.outcome) << " " << a.result.error.text;
    } else {
      EXPECT_EQ(a.result.outcome, SendOutcome::TimedOut) << c.what << ": " << a.result.error.text;
    }
    EXPECT_EQ(a.result.error.kind, LinkError::None) << c.what << ": " << a.result.error.text;
    EXPECT_LT(a.took, kNegotiationWaits + kAnswerTimeout + 1s) << c.what;
    const auto t0 = Clock::now();
    s.Close();
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(kCloseWaitMs) + 500ms) << c.what;
  }
}

}  // namespace
}  // namespace deze
