// dezectl following the unit over time: sweeps to their end report, the power watch, and
// Ctrl-C (SIGINT) in the middle of both, against the simulator on a pty.
#include <regex>

#include "cli_fixture.h"

namespace deze::test {
namespace {

// Runs sweeps and power watches to their end or to a signal, then checks what dezectl printed, its
// exit code, and what the simulator was sent or is left doing. Runs that end by themselves mostly
// go through RunCli. Tests that need a terminal or a signal start a CliProcess, wait for given
// output while it runs, and collect the result with Wait. SetUp switches the laser on after the
// base SetUp, before the test body runs.
class CliFollow : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    LaserOn();
  }

  bool Sweeping() { return simulator.Model()->Sweeping(); }

  // Counts in everything Codes() returns, so an exact count holds only for a code that nothing
  // earlier in the test has sent.
  std::size_t CountOf(const std::string& code) const {
    const auto codes = Codes();
    return static_cast<std::size_t>(std::count(codes.begin(), codes.end(), code));
  }
};

TEST_F(CliFollow, ContinuousSweepIsFollowedToItsEndInPlainLines) {
  // 30 nm at 100 nm/s: 0.3 s a cycle, two cycles.
  const CliResult r = RunCli({"sweep", "cont", "1270", "1300", "--speed", "100", "--cycles", "2", "--wait"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Five bytes in hex are 10 digits and 4 spaces, 14 characters: AA and the four letters of the
  // code.
  EXPECT_EQ(LastRequestHex().substr(0, 14), "AA 53 57 53 54");  // SWST, nothing after it
  EXPECT_FALSE(Sweeping());

  std::istringstream in(r.out);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_GE(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines.front(), "continuous sweep started: 1270.000 to 1300.000 nm, 100 nm/s, 2 cycles");
  EXPECT_TRUE(std::regex_match(lines.back(), std::regex(R"(sweep done: \d+ reports in \d+\.\d s)"))) << lines.back();
  // Progress lines: percent rising, counts, time left.
  const std::regex progress(R"(sweep (\d+)%  (\d+)/(\d+)  \d+:\d\d left)");
  // Starts below zero so that a first line of 0% still counts as rising.
  int lastPercent = -1;
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, progress)) << lines[i];
    const int percent = std::stoi(m[1]);
    // Strictly greater: two lines with the same whole percent fail the test.
    EXPECT_GT(percent, lastPercent);
    // Integer division drops the fraction, so 2 of 31 is 200 / 31 = 6%.
    EXPECT_EQ(percent, std::stoi(m[2]) * 100 / std::stoi(m[3]));
    lastPercent = percent;
  }
}

TEST_F(CliFollow, SteppedSweepGivesOneJsonObjectPerReport) {
  // Five points 0.5 nm apart, 40 ms each.
  const CliResult r =
      RunCli({"--json", "sweep", "step", "1270", "1272", "--step", "0.5", "--dwell", "40", "--wait"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto objects = JsonLines(r.out);
  // The fifth report ends the sweep and shows as "done", not as progress, so 100% is never
  // expected below.
  ASSERT_EQ(objects.size(), 6u) << r.out;  // started, four progress reports, done
  EXPECT_EQ(objects.front()["event"], "started");
  EXPECT_EQ(objects.front()["mode"], "stepped");
  EXPECT_DOUBLE_EQ(objects.front()["stepNm"].get<double>(), 0.5);
  EXPECT_EQ(objects.front()["dwellMs"], 40);
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(objects[i]["event"], "progress");
    EXPECT_EQ(objects[i]["done"], i);
    EXPECT_EQ(objects[i]["total"], 5);
    EXPECT_EQ(objects[i]["percent"], i * 20);
    EXPECT_TRUE(objects[i].contains("remainingS"));
  }
  EXPECT_EQ(objects.back()["event"], "done");
  EXPECT_EQ(objects.back()["reports"], 5);
}

TEST_F(CliFollow, ProgressBarOnATerminal) {
  // With stdout on a terminal the sweep is drawn as a bar: \r returns to the start of the line and
  // ESC [K clears the rest, so a shorter text leaves nothing behind.
  CliProcess p({"sweep", "step", "1270", "1272", "--step", "0.5", "--dwell", "40", "--wait"},
               {.stdoutTty = true});
  const CliResult r = p.Wait();
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The bar is rewritten in place and shows the time left.
  EXPECT_NE(r.out.find("\r\x1b[Ksweep [######"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" left"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("sweep done: 5 reports"), std::string::npos) << r.out;
}

TEST_F(CliFollow, SweepWithoutReportsEndsWithNoAnswerAndIsStopped) {
  ASSERT_TRUE(simulator.Inject("timeout:SWDN:always"));
  // 31 points of 100 ms take about 3 s, so the sweep is still running when the 0.5 s wait gives
  // up.
  const CliResult r = RunCli(
      {"--timeout", "0.5", "sweep", "step", "1270", "1300", "--step", "1", "--dwell", "100", "--wait"});
  EXPECT_EQ(r.exitCode, 4) << r.err;
  ASSERT_EQ(r.ErrLines().size(), 1u) << r.err;
  EXPECT_NE(r.err.find("dezectl: COM4: no sweep report for 0.5 s; sweep stopped"), std::string::npos) << r.err;
  EXPECT_EQ(Codes().back(), "SWSP");
}

TEST_F(CliFollow, CtrlCDuringAFollowedSweepStopsItAndClosesThePort) {
  // 31 points of 200 ms: six seconds unless stopped.
  CliProcess p({"sweep", "step", "1270", "1300", "--step", "1", "--dwell", "200", "--wait"});
  // 6% is the second of 31 reports, about 0.4 s in: the sweep is being followed and most of it is
  // still ahead when the signal comes.
  ASSERT_TRUE(p.WaitForOutput("sweep 6%", 5s));
  const auto signalled = std::chrono::steady_clock::now();
  p.Signal(SIGINT);
  const CliResult r = p.Wait();
  const auto afterSignal = std::chrono::steady_clock::now() - signalled;
  // 130 is the shell's convention for an end by SIGINT: 128 + 2.
  EXPECT_EQ(r.exitCode, 130) << r.err;
  EXPECT_LT(afterSignal, 1s);
  EXPECT_NE(r.err.find("interrupted: sweep stopped"), std::string::npos) << r.err;
  EXPECT_EQ(Codes().back(), "SWSP");
  EXPECT_FALSE(Sweeping());
  // The port was let go: the next run opens it.
  EXPECT_EQ(RunCli({"wl", "get"}).exitCode, 0);
}

TEST_F(CliFollow, PowerWatchWritesCsvRows) {
  const CliResult r = RunCli({"power", "--watch", "0.3", "--interval", "0.1", "--csv"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::istringstream in(r.out);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // The header and 0.3 / 0.1 = 3 readings; a reading at both ends of the watch would make one row
  // more.
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[0], "time,elapsed_s,power_dbm");
  const std::regex row(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3},(\d+\.\d{3}),(-?\d+\.\d{3}))");
  double lastElapsed = -1;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, row)) << lines[i];
    EXPECT_GT(std::stod(m[1]), lastElapsed);
    lastElapsed = std::stod(m[1]);
    EXPECT_NEAR(std::stod(m[2]), 6.0, 0.016);
  }
  // One power query per row.
  EXPECT_EQ(CountOf("LSPW"), 3u);
}

TEST_F(CliFollow, PowerWatchInJsonAndStoppedByCtrlC) {
  CliProcess p({"--json", "power", "--watch", "0", "--interval", "0.1"});
  // This text appears once the second object has begun; the count below also needs that object to
  // be complete.
  ASSERT_TRUE(p.WaitForOutput("}\n{", 5s));  // two readings in
  p.Signal(SIGINT);
  const CliResult r = p.Wait(3s);
  EXPECT_EQ(r.exitCode, 130) << r.err;
  const auto objects = JsonLines(r.out);
  ASSERT_GE(objects.size(), 2u);
  for (const Json& j : objects) {
    EXPECT_EQ(j["command"], "power");
    EXPECT_NEAR(j["powerDbm"].get<double>(), 6.0, 0.016);
    EXPECT_TRUE(j.contains("time"));
  }
  EXPECT_LT(objects[0]["elapsedS"].get<double>(), objects[1]["elapsedS"].get<double>());
}

}  // namespace
}  // namespace deze::test
