// dezectl reaching the simulator through ser2net: --port with tcp:// and rfc2217:// URLs,
// a COM name mapped to a URL, the listing of such mappings, and bad network ports each
// with one line and its exit code.
#include <atomic>
#include <thread>

#include "cli_fixture.h"
#include "fake_telnet_server.h"
#include "net_namespace.h"
#include "session/device_session.h"
#include "ser2net_server.h"
#include "client/stop_token.h"
#include "client/unit_link.h"

namespace deze::test {
namespace {

class CliNetwork : public CliTest {
 protected:
  void SetUp() override {
    if (!Ser2net::Installed()) GTEST_SKIP() << "ser2net is not installed (scripts/install-deps.sh)";
    CliTest::SetUp();
    LaserOn();
    ASSERT_TRUE(server.Start(simulator.SlavePath())) << "ser2net did not start";
  }

  Ser2net server;
};

TEST_F(CliNetwork, WavelengthOverBothUrlKindsAndASweepFollowedToItsEnd) {
  for (const std::string& url : {server.TcpUrl(), server.Rfc2217Url()}) {
    const CliResult r = RunCli({"--port", url, "wl", "get"});
    EXPECT_EQ(r.exitCode, 0) << url << ": " << r.err;
    EXPECT_EQ(r.out, "1310.000 nm\n") << url;
  }
  const CliResult r = RunCli({"--port", server.Rfc2217Url(), "sweep", "cont", "1270", "1300",
                              "--speed", "100", "--cycles", "2", "--wait"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("sweep done: "), std::string::npos) << r.out;
  EXPECT_FALSE(simulator.Model()->Sweeping());
}

TEST_F(CliNetwork, AComNameMappedToAUrlIsListedAndOpensTheServer) {
  std::ofstream(home.PortLink(5)) << server.Rfc2217Url() << "\n";
  const CliResult list = RunCli({"ports"});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  EXPECT_NE(list.out.find("  COM5 -> " + server.Rfc2217Url() + "  (network)\n"), std::string::npos)
      << list.out;
  const CliResult json = RunCli({"--json", "ports"});
  const auto objects = JsonLines(json.out);
  ASSERT_EQ(objects.size(), 1u);
  bool found = false;
  for (const auto& m : objects[0]["mappings"])
    found |= m["com"] == "COM5" && m["target"] == server.Rfc2217Url() && m["url"] == true;
  EXPECT_TRUE(found) << json.out;

  const CliResult r = RunCli({"--port", "COM5", "wl", "get"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "1310.000 nm\n");
}

TEST_F(CliNetwork, BadNetworkPortsFailWithOneLine) {
  // Another client holds the server's port for the "in use" case.
  DeviceSession holder;
  LinkSettings l;
  l.path = server.Rfc2217Url();
  holder.SetLink(l);
  ASSERT_EQ(holder.Request(BuildGtwl(), true).outcome, SendOutcome::Answered);

  const std::string closed = "tcp://127.0.0.1:" + std::to_string(FreeLoopbackPort());
  struct Case {
    std::string port;
    int exitCode;
    std::string says;
  };
  const Case cases[] = {
      {"rfc2217://127.0.0.1", 2, "dezectl: usage: malformed URL 'rfc2217://127.0.0.1': no port"},
      {"tcp://127.0.0.1:0", 2, "is outside 1 to 65535"},
      {"rfc2217://host:99999", 2, "is outside 1 to 65535"},
      {"telnet://host:23", 2, "unknown URL scheme 'telnet'"},
      {"tcp://a;touch /tmp/x:1", 2, "the host may hold only"},
      {closed, 3, "cannot open the port: " + closed + ": Connection refused"},
      {server.Rfc2217Url(), 3, "in use: the server refused (\"Port already in use\")"},
  };
  for (const Case& c : cases) {
    const CliResult r = RunCli({"--port", c.port, "wl", "get"});
    EXPECT_EQ(r.exitCode, c.exitCode) << c.port << ": " << r.err;
    const auto lines = r.ErrLines();
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_NE(lines[0].find(c.says), std::string::npos) << lines[0];
    EXPECT_EQ(r.out, "");
    EXPECT_LT(r.took, 5s) << c.port;
  }
  EXPECT_EQ(holder.Request(BuildGtwl(), true).outcome, SendOutcome::Answered);
}

// Runs in a network namespace of its own, where 127.0.0.1 is the only name server.
TEST(CliNetworkNameLookup, AnUnknownHostFailsWithOneLineWithinTheConnectLimit) {
  if (!InNetNamespace()) return RunInNetNamespace();
  for (bool silent : {false, true}) {
    const int resolver = silent ? SilentResolver() : -1;
    if (silent) {
      ASSERT_GE(resolver, 0) << "cannot listen on 127.0.0.1:53";
    }
    const CliResult r = RunCli({"--port", "rfc2217://no-such-host.invalid:2217", "wl", "get"});
    EXPECT_EQ(r.exitCode, 3) << r.err;
    const auto lines = r.ErrLines();
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_NE(lines[0].find("cannot open the port: rfc2217://no-such-host.invalid:2217: host "
                            "'no-such-host.invalid' not found"),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(r.out, "");
    EXPECT_LT(r.took, 5s) << (silent ? "silent" : "refused");
    if (resolver >= 0) close(resolver);
  }
}

// Servers that send without pause: sweep reports faster than they are decoded, or option
// changes without end while never reading. dezectl ends in bounded time on its own, and
// sooner on Ctrl-C or SIGTERM.
TEST(CliNetworkHostileServer, WavelengthGetEndsInBoundedTimeAndOnASignal) {
  struct Case {
    const char* what;
    bool flood;
    int signal;    // 0: none
    int exitCode;  // -2: any, as long as it ended
  };
  // The flood's answer comes after the megabytes of reports that fill the sockets' buffers
  // ahead of it: found (0) or not in time (4), as the machine's speed decides.
  const Case cases[] = {
      {"flood", true, 0, -2},
      {"storm", false, 0, 4},
      {"flood, SIGINT", true, SIGINT, -2},
      {"storm, SIGINT", false, SIGINT, -2},
      {"storm, SIGTERM", false, SIGTERM, -2},
  };
  for (const Case& c : cases) {
    FakeScript script;
    script.floodReports = c.flood;
    script.stormForever = !c.flood;
    script.requestSize = BuildGtwl().size();
    script.answer = BuildFrame("GTWL", {0x00, 0x00, 0x00, 0x13, 0xD6, 0x20});
    FakeTelnetServer server(script);
    CliProcess p({"--port", server.Url(), "wl", "get"});
    auto sent = std::chrono::steady_clock::now();
    if (c.signal != 0) {
      // Once the connection is made: the open is under way.
      ASSERT_TRUE(server.WaitConnected(5s)) << c.what;
      p.Signal(c.signal);
      sent = std::chrono::steady_clock::now();
    }
    const CliResult r = p.Wait(30s);
    const auto afterSignal = std::chrono::steady_clock::now() - sent;
    RecordProperty(std::string(c.what) + " ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        c.signal ? afterSignal : r.took)
                                        .count()));
    if (c.exitCode >= 0) {
      EXPECT_EQ(r.exitCode, c.exitCode) << c.what << ": " << r.err;
    } else {
      EXPECT_NE(r.exitCode, -1) << c.what << ": did not end";
    }
    if (r.exitCode == 0) {
      EXPECT_EQ(r.out, "1300.000 nm\n") << c.what;
    } else {
      EXPECT_EQ(r.out, "") << c.what;
    }
    // The open's waits for the server, the answer's time-out and the close's wait.
    EXPECT_LT(r.took, 2500ms + kAnswerTimeout + 1500ms) << c.what;
    if (c.signal != 0) {
      EXPECT_LT(afterSignal, 2500ms + kAnswerTimeout + 1500ms) << c.what;
    }
  }
}

TEST(CliNetworkServerChoices, ASettingTheServerDeclinesOrChangesIsNotedOnce) {
  struct Case {
    const char* what;
    bool refuse;
    uint32_t baudAck;
    const char* note;
    uint8_t dataSizeAck = 0, parityAck = 0, stopSizeAck = 0;
    bool refuseBinary = false;
  };
  const Case cases[] = {
      {"no COM-PORT-OPTION", true, 0,
       "dezectl: PORT: note: the server refused the COM-PORT-OPTION: plain Telnet, the line "
       "settings are the server's own"},
      {"another baud rate", false, 9600,
       "dezectl: PORT: note: the server set 9600 baud, not 115200"},
      {"as asked", false, 0, nullptr},
      {"another data size", false, 0, "dezectl: PORT: note: the server set 7 data bits, not 8", 7},
      {"another parity", false, 0, "dezectl: PORT: note: the server set parity even, not none", 0,
       3},
      {"another stop size", false, 0, "dezectl: PORT: note: the server set 2 stop bits, not 1", 0,
       0, 2},
      {"all four", false, 9600,
       "dezectl: PORT: note: the server set 9600 baud, not 115200; 5 data bits, not 8; parity "
       "space, not none; 1.5 stop bits, not 1",
       5, 5, 3},
      {"no BINARY", false, 0,
       "dezectl: PORT: note: the server refused binary transmission: bytes of the unit's "
       "frames may be changed on the way",
       0, 0, 0, true},
  };
  for (const Case& c : cases) {
    FakeScript script;
    script.refuseComPort = c.refuse;
    script.baudAck = c.baudAck;
    script.dataSizeAck = c.dataSizeAck;
    script.parityAck = c.parityAck;
    script.stopSizeAck = c.stopSizeAck;
    script.refuseBinary = c.refuseBinary;
    script.requestSize = BuildGtwl().size();
    script.answer = BuildFrame("GTWL", {0x00, 0x00, 0x00, 0x13, 0xD6, 0x20});
    FakeTelnetServer server(script);
    const CliResult r = RunCli({"--port", server.Url(), "--baud", "115200", "wl", "get"});
    EXPECT_EQ(r.exitCode, 0) << c.what << ": " << r.err;
    EXPECT_EQ(r.out, "1300.000 nm\n") << c.what;
    std::string expected = c.note ? std::string(c.note) + "\n" : "";
    if (c.note) expected.replace(expected.find("PORT"), 4, server.Url());
    EXPECT_EQ(r.err, expected) << c.what;
  }
}

// Python's threads share one link: exchanges that end on two threads at once pass the
// server's remark on once, and (under TSan) without a race on the remark last passed on.
TEST(CliNetworkServerChoices, ARemarkIsPassedOnOnceWhenExchangesEndOnTwoThreads) {
  FakeScript script;
  script.refuseComPort = true;
  script.requestSize = BuildGtwl().size();
  script.answer = BuildFrame("GTWL", {0x00, 0x00, 0x00, 0x13, 0xD6, 0x20});
  FakeTelnetServer server(script);
  client::PortSpec spec;
  std::string error;
  ASSERT_TRUE(client::ParsePort(server.Url(), 115200, &spec, &error)) << error;
  client::StopToken stop;
  client::UnitLink link(spec, stop, nullptr);
  std::atomic<int> remarks{0};
  link.m_remarkSink = [&](const std::string&) { ++remarks; };
  std::atomic<int> answered{0};
  auto work = [&] {
    for (int i = 0; i < 20; ++i)
      if (!link.Exchange(BuildGtwl(), false).failure) ++answered;
  };
  std::thread other(work);
  work();
  other.join();
  EXPECT_EQ(answered.load(), 40);
  EXPECT_EQ(remarks.load(), 1);
}

}  // namespace
}  // namespace deze::test
