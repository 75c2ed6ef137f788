// dezectl fw flash end to end: the simulator checks every page it was sent against the
// image; faults and Ctrl-C end the download without the install request.
#include <regex>

#include "cli_fixture.h"

namespace deze::test {
namespace {

// Runs whole firmware downloads against a simulator that knows the image it should receive, then
// asks it which pages arrived and whether the install request came. Each test builds an image,
// starts the unit with it, and only then arms faults and runs dezectl. The unit's report and
// request list cover everything since that start, so tests with several runs depend on the order
// of their cases or count from an offset.
class CliFirmware : public CliTest {
 protected:
  // SetUp runs after the constructor, so the flag has to be cleared here to take effect.
  CliFirmware() { m_startInSetUp = false; }  // each test starts the unit with its image

  // Must be called before a test uses the simulator in any other way. The laser is switched on so
  // that the download has a lit laser to turn off.
  void Start(const Bytes& expected) {
    sim::SimOptions o;
    o.expectedFirmware = expected;
    StartSim(o);
    LaserOn();
  }
  // Returns the state at the time of the call, so it is read after the child has ended.
  sim::FirmwareReport Report() { return simulator.Model()->Firmware(); }
};

TEST_F(CliFirmware, SmallImageIsInstalledAndVerifiedByTheUnit) {
  const Bytes image = MakeFirmware(3);
  Start(image);
  const std::string file = TempFile("fw3.bin", image);
  const CliResult r = RunCli({"fw", "flash", file, "--yes"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto report = Report();
  EXPECT_TRUE(report.installed) << report.mismatch;
  // Pages are numbered from 0, and each must arrive once and in order; a page sent twice would
  // show up here.
  EXPECT_EQ(report.arrivals, (std::vector<uint16_t>{0, 1, 2}));
  EXPECT_EQ(report.installRequests, 1);
  // The laser goes off first, as the window does it.
  EXPECT_EQ(Codes(), (std::vector<std::string>{"LSOF", "DLFW", "DLFW", "DLFW", "INFW"}));
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(firmware 100%  3/3  \d+\.\d pages/s  0:00 left\n)"))) << r.out;
  // The summary must be the last thing on stdout, after the final progress line.
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(firmware installed: 3 pages in \d+\.\d s\n$)"))) << r.out;
}

TEST_F(CliFirmware, JsonReportsEachPageAndTheEnd) {
  const Bytes image = MakeFirmware(3);
  Start(image);
  const CliResult r = RunCli({"--json", "fw", "flash", TempFile("fw3.bin", image), "--yes"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto objects = JsonLines(r.out);
  // One object for each of the three pages and one for the end.
  ASSERT_EQ(objects.size(), 4u) << r.out;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(objects[i]["event"], "progress");
    // Progress counts finished pages, so page 0 on the wire is reported as 1 and the last object
    // reads 3 of 3.
    EXPECT_EQ(objects[i]["page"], i + 1);
    EXPECT_EQ(objects[i]["pages"], 3);
    EXPECT_GT(objects[i]["pagesPerSecond"].get<double>(), 0.0);
  }
  EXPECT_EQ(objects[3]["event"], "done");
  EXPECT_TRUE(Report().installed);
}

TEST_F(CliFirmware, UnitErrorIsRetriedWithinTheBudget) {
  const Bytes image = MakeFirmware(3);
  Start(image);
  ASSERT_TRUE(simulator.Inject("status:DLFW:2"));  // the first page only
  const CliResult r = RunCli({"fw", "flash", TempFile("fw3.bin", image), "--yes"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The retry is announced on stderr although the run succeeds, so stderr need not be empty here.
  EXPECT_NE(r.err.find("sending it again"), std::string::npos) << r.err;
  EXPECT_TRUE(Report().installed);
}

TEST_F(CliFirmware, UnitErrorBeyondTheBudgetEndsWithoutInstall) {
  const Bytes image = MakeFirmware(3);
  Start(image);
  ASSERT_TRUE(simulator.Inject("status:DLFW:2:always"));
  // With one retry the page is sent at most twice. The fault hits every attempt, so the budget
  // runs out.
  const CliResult r = RunCli({"fw", "flash", TempFile("fw3.bin", image), "--yes", "--retries", "1"});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("dezectl: COM4: the unit answered DLFW with status 2; download ended without install"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Report().installRequests, 0);
}

// The unit refuses or spoils its answer to the install request: INFW went out once, and
// the exit code says why the installation is not confirmed.
TEST_F(CliFirmware, UnconfirmedInstallEndsWithItsExitCode) {
  struct Case {
    const char* fault;
    int exitCode;
    const char* says;
  };
  const Case cases[] = {
      {"status:INFW:9:always", 1, "the unit answered INFW with status 9"},
      {"badsum:INFW:always", 5, "the answer to INFW has a bad checksum"},
      {"short:INFW:always", 5, "the answer to INFW is too short"},
  };
  const Bytes image = MakeFirmware(2);
  // The unit is started once for all cases, so its requests pile up from one case to the next.
  Start(image);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    // Faults marked "always" stay armed until cleared and would otherwise spoil the next case as
    // well.
    simulator.ClearFaults();
    ASSERT_TRUE(simulator.Inject(c.fault));
    const auto before = Codes().size();
    const CliResult r = RunCli({"fw", "flash", TempFile("fw2.bin", image), "--yes", "--retries", "0"});
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("firmware installed"), std::string::npos) << r.out;
    const auto codes = Codes();
    // Counts only the codes added by this run; the INFW of earlier cases lies before the offset.
    EXPECT_EQ(std::count(codes.begin() + static_cast<std::ptrdiff_t>(before), codes.end(), "INFW"), 1);
  }
}

TEST_F(CliFirmware, LostPageAnswerEndsWithNoAnswer) {
  const Bytes image = MakeFirmware(3);
  Start(image);
  ASSERT_TRUE(simulator.Inject("timeout:DLFW:always"));
  const CliResult r = RunCli({"fw", "flash", TempFile("fw3.bin", image), "--yes"});
  EXPECT_EQ(r.exitCode, 4) << r.err;
  // A single line means no resend was announced: unlike an error status, a missing answer ends the
  // download at once.
  ASSERT_EQ(r.ErrLines().size(), 1u) << r.err;
  EXPECT_NE(r.err.find("no answer to page 0 in time; download ended without install"), std::string::npos)
      << r.err;
  EXPECT_EQ(Report().installRequests, 0);
}

TEST_F(CliFirmware, RefusedFilesSendNothing) {
  Start({});
  Bytes bad = MakeFirmware(3);
  // The count is stored high byte first in bytes 8 and 9. For 3 pages the high byte is already 0,
  // so clearing byte 9 makes the whole count 0.
  bad[9] = 0;  // page count 0
  const CliResult r = RunCli({"fw", "flash", TempFile("bad.bin", bad), "--yes"});
  EXPECT_EQ(r.exitCode, 6) << r.err;
  ASSERT_EQ(r.ErrLines().size(), 1u) << r.err;
  EXPECT_NE(r.err.find("invalid firmware image: the header's page count is 0"), std::string::npos) << r.err;

  // Without a terminal to ask on, a flash needs --yes.
  const CliResult unconfirmed = RunCli({"fw", "flash", TempFile("ok.bin", MakeFirmware(3))});
  // RunCli gives the child /dev/null as stdin, so it cannot ask and must treat the missing option
  // as a usage error.
  EXPECT_EQ(unconfirmed.exitCode, 2) << unconfirmed.err;
  EXPECT_NE(unconfirmed.err.find("--yes"), std::string::npos) << unconfirmed.err;
  EXPECT_TRUE(simulator.Requests().empty());
}

TEST_F(CliFirmware, OnATerminalTheOperatorConfirms) {
  const Bytes image = MakeFirmware(2);
  Start(image);
  const std::string file = TempFile("fw2.bin", image);
  struct Case {
    const char* answer;
    int exitCode;
    bool installed;
  };
  // The refusal has to come first: both cases share one unit, and after an accepted flash its
  // request list would no longer be empty.
  for (const Case& c : {Case{"n\n", 2, false}, Case{"y\n", 0, true}}) {
    SCOPED_TRACE(c.answer);
    CliProcess p({"fw", "flash", file}, {.stdinTty = true});
    // The answer is typed only once the question has appeared. It is looked for on stderr, which
    // leaves stdout to the results.
    ASSERT_TRUE(p.WaitForError("pages) on the unit at COM4? Do not interrupt the unit during the upgrade. [y/N]", 5s));
    EXPECT_TRUE(simulator.Requests().empty()) << "sent before the answer";
    p.Type(c.answer);
    const CliResult r = p.Wait();
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_EQ(Report().installed, c.installed);
  }
}

TEST_F(CliFirmware, CtrlCEndsTheDownloadWithoutInstall) {
  const Bytes image = MakeFirmware(40);  // at least 4 s at one page per 100 ms
  Start(image);
  CliProcess p({"fw", "flash", TempFile("fw40.bin", image), "--yes"});
  // Waits until pages are arriving, so that the signal lands in the middle of the download and not
  // before it has begun.
  ASSERT_TRUE(simulator.WaitForCode("DLFW", sim::Clock::now() + 5s, 3).has_value());
  const auto signalled = std::chrono::steady_clock::now();
  p.Signal(SIGINT);
  const CliResult r = p.Wait();
  // Far less than the rest of the image would take, so the child must have stopped early instead
  // of finishing first.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 1s);
  // Wait also reports 128 plus the signal number for a child killed by a signal, so 130 alone does
  // not show an orderly end; the message checked next does.
  EXPECT_EQ(r.exitCode, 130) << r.err;
  EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(interrupted: download stopped after \d+ of 40 pages; install not sent)")))
      << r.err;
  const auto report = Report();
  EXPECT_EQ(report.installRequests, 0);
  EXPECT_LT(report.arrivals.size(), 40u);
  const auto codes = Codes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), "INFW"), 0);
  // The port was let go.
  EXPECT_EQ(RunCli({"state"}).exitCode, 0);
}

}  // namespace
}  // namespace deze::test
