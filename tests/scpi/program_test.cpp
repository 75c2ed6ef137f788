// The deze-scpi program itself: its ready line, serving, a clean end on SIGTERM and
// SIGINT, the warning for a non-loopback address, the idle time-out and its note, and
// refused options.
#include <gtest/gtest.h>

#include <csignal>

#include "cli_process.h"
#include "pty_peer.h"
#include "scpi_client.h"
#include "simulator.h"

namespace deze::test {
namespace {

using namespace std::chrono_literals;

// Runs the command-line program against a simulated device on COM4 and checks what its user sees:
// replies, messages, exit codes and closed connections. SetUp starts the simulator before each
// test body. A serving test then starts a CliProcess, learns its port through ListeningPort, in
// most cases talks to it through a ScpiClient, and ends it with a signal before reading the full
// result from Wait.
class DezeScpiProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::SimOptions o;
    o.link = "COM4";
    o.baud = 921600;
    std::string err;
    ASSERT_TRUE(simulator.Start(o, &err)) << err;
  }

  // The port from the "listening on HOST:PORT" line; 0 when it did not come.
  static int ListeningPort(CliProcess& p, const std::string& host) {
    const std::string head = "listening on " + host + ":";
    // Waits for the line end too, since output can arrive in pieces: a port 43127 cut after two
    // digits would parse as 43.
    if (!p.WaitForOutput(head, 10s) || !p.WaitForOutput("\n", 5s)) return 0;
    const std::string& out = p.OutputSoFar();
    // stoi stops at the first character that is not a digit, so the newline and later text do no
    // harm.
    return std::stoi(out.substr(out.find(head) + head.size()));
  }

  // Declared before the simulator, so it is built first and destroyed last.
  TempConfigHome home;
  sim::Simulator simulator;
};

TEST_F(DezeScpiProgramTest, ServesUntilASignalThenClosesThePort) {
  for (int sig : {SIGTERM, SIGINT}) {
    // Port 0 lets the system pick a free port, so the real number must be read from the output.
    CliProcess p({"--port", "COM4", "--listen", "127.0.0.1:0"});
    const int port = ListeningPort(p, "127.0.0.1");
    ASSERT_GT(port, 0) << sig;
    {
      ScpiClient c(port);
      ASSERT_TRUE(c.Connected());
      EXPECT_EQ(c.Query("*IDN?"), "Vizuzu,DEZE-77,SIM-000001,V2.05");
      // Sent while the client is still connected, so the program has to close a live connection as
      // well as its listener.
      p.Signal(sig);
      EXPECT_TRUE(c.WaitClosed(5s)) << "connections close on " << sig;
      const CliResult r = p.Wait(10s);
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(r.err, "") << "no warning on loopback";
    }
    ScpiClient late(port);
    EXPECT_FALSE(late.Connected()) << "the port is closed after " << sig;
  }
}

TEST_F(DezeScpiProgramTest, WarnsWhenNotOnLoopback) {
  // Bound on every interface, but nothing is sent anywhere: the test ends it at once.
  CliProcess p({"--port", "COM4", "--listen", "0.0.0.0:0"});
  ASSERT_GT(ListeningPort(p, "0.0.0.0"), 0);
  p.Signal(SIGTERM);
  const CliResult r = p.Wait(10s);
  EXPECT_EQ(r.exitCode, 0);
  // The match ends at the colon because the port differs from run to run.
  EXPECT_NE(r.err.find("warning: listening on 0.0.0.0:"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("anyone who can reach this port can drive the laser"), std::string::npos);
}

TEST_F(DezeScpiProgramTest, IdleTimeoutClosesASilentClientWithANote) {
  CliProcess p({"--port", "COM4", "--listen", "127.0.0.1:0", "--idle-timeout", "1"});
  const int port = ListeningPort(p, "127.0.0.1");
  ASSERT_GT(port, 0);
  ScpiClient c(port);
  ASSERT_TRUE(c.Connected());
  EXPECT_EQ(c.Query("*STB?"), "0");
  EXPECT_TRUE(c.WaitClosed(10s));
  // The client's port is not known here, so the note is checked in two parts: its start while the
  // program runs, its end in the complete error output.
  EXPECT_TRUE(p.WaitForError("deze-scpi: note: closed 127.0.0.1:", 5s));
  p.Signal(SIGTERM);
  const CliResult r = p.Wait(10s);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.err.find(": nothing received for 1 s\n"), std::string::npos) << r.err;
}

TEST_F(DezeScpiProgramTest, RefusesBadOptions) {
  // Each row spoils one thing in an otherwise complete command line; 70000, for instance, is above
  // the highest TCP port, 65535. The text in says need only occur somewhere in the error output.
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* says;
  } cases[] = {
      {{"--listen", "127.0.0.1:0"}, 2, "--port is required"},
      {{"--port", "COM4", "--listen", "127.0.0.1"}, 2, "--listen needs HOST:PORT"},
      {{"--port", "COM4", "--listen", "127.0.0.1:70000"}, 2, "--listen needs HOST:PORT"},
      {{"--port", "COM0", "--listen", "127.0.0.1:0"}, 2, "COM port numbers start at 1"},
      {{"--port", "COM4", "--listen", "127.0.0.1:0", "--timeout", "-5"}, 2, "--timeout"},
      {{"--port", "COM4", "--listen", "127.0.0.1:0", "--idle-timeout", "0"}, 2, "--idle-timeout"},
      {{"--port", "COM4", "--listen", "127.0.0.1:0", "--idle-timeout", "1h"}, 2, "--idle-timeout"},
  };
  for (const Case& c : cases) {
    CliProcess p(c.args);
    // No signal is sent: the program must end by itself.
    const CliResult r = p.Wait(10s);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

TEST_F(DezeScpiProgramTest, HelpListsTheCommands) {
  CliProcess p({"--help"});
  const CliResult r = p.Wait(10s);
  EXPECT_EQ(r.exitCode, 0);
  for (const char* text :
       {"--port", "--listen", "--timeout", "--idle-timeout", "*IDN?", "SYSTem:ERRor[:NEXT]?",
        "[SOURce]:WAVelength:SWEep", "MEASure:POWer?", "-241", "9.91E37"})
    EXPECT_NE(r.out.find(text), std::string::npos) << text;
}

}  // namespace
}  // namespace deze::test
