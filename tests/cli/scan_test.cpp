// dezectl scan and monitor against the simulator: points streamed as they are measured in
// each format, refusals and failures with their exit codes, Ctrl-C keeping what was printed.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <csignal>
#include <regex>

#include "cli_fixture.h"

namespace deze::test {
namespace {

// A final line break adds no empty element: "a\nb\n" gives two lines and empty output gives none.
// The line counts in the tests rely on this.
std::vector<std::string> Lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Starts the simulator with its own options, so that two power readings differ only by wavelength
// and can be compared. The laser is switched on here because scan and monitor refuse to run
// without it.
class CliScan : public CliTest {
 protected:
  CliScan() { m_startInSetUp = false; }
  void SetUp() override {
    sim::SimOptions o;
    o.unit.powerNoiseMdbm = 0;
    o.unit.driftMdbm = 0;  // the gain profile alone
    StartSim(o);
    LaserOn();
  }
};

TEST_F(CliScan, CsvHasAHeaderWithUnitsAndOneRowPerPointOfTheCurve) {
  const CliResult r =
      RunCli({"scan", "--start", "1360", "--stop", "1260", "--step", "30", "--csv"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto lines = Lines(r.out);
  // The header and five points. Going down from 1360 by 30 gives 1330, 1300 and 1270; the next
  // step would reach 1240, past the stop, so the last point is the stop itself, 1260.
  ASSERT_EQ(lines.size(), 6u) << r.out;
  EXPECT_EQ(lines[0], "index,set_nm,read_nm,power_dbm,time_s");
  // Wavelengths, power and time all carry exactly three decimals, and only the power may be
  // negative. The groups are read by number below.
  const std::regex row(R"((\d+),(\d+\.\d{3}),(\d+\.\d{3}),(-?\d+\.\d{3}),(\d+\.\d{3}))");
  const double set[] = {1360.0, 1330.0, 1300.0, 1270.0, 1260.0};  // reverse, short last step
  std::vector<double> power;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, row)) << lines[i];
    EXPECT_EQ(std::stoi(m[1]), static_cast<int>(i - 1));
    // Exact comparison holds because the set points are whole nanometres, which a double
    // represents exactly.
    EXPECT_EQ(std::stod(m[2]), set[i - 1]);
    EXPECT_EQ(std::stod(m[3]), set[i - 1]);
    power.push_back(std::stod(m[4]));
  }
  // The simulated gain profile: the ends a few dB below the middle.
  EXPECT_LT(power.front(), power[2] - 2.0);
  // power[2] is the point at 1300 nm, the nearest of the five to the middle of the range; the last
  // point is at 1260 nm.
  EXPECT_LT(power.back(), power[2] - 2.0);
  // One tune, one read-back and two power reads per point.
  const auto codes = Codes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), "GOWL"), 5);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), "GTWL"), 5);
  const CliResult averaged =
      RunCli({"scan", "--start", "1300", "--stop", "1301", "--step", "1", "--average", "2"});
  ASSERT_EQ(averaged.exitCode, 0) << averaged.err;
  const auto after = Codes();
  // The request log still holds the first scan: 5 power reads from it, then 2 points with 2
  // averages each, 9 in all.
  EXPECT_EQ(std::count(after.begin(), after.end(), "LSPW"), 5 + 2 * 2);
}

TEST_F(CliScan, JsonGivesOneObjectPerPointAndAClosingOne) {
  const CliResult r =
      RunCli({"--json", "scan", "--start", "1300", "--stop", "1301", "--step", "0.5"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto objects = JsonLines(r.out);
  // The points 1300, 1300.5 and 1301, then the closing object.
  ASSERT_EQ(objects.size(), 4u) << r.out;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(objects[i]["command"], "scan");
    EXPECT_EQ(objects[i]["event"], "point");
    EXPECT_EQ(objects[i]["index"], i);
    EXPECT_DOUBLE_EQ(objects[i]["setNm"].get<double>(), 1300.0 + 0.5 * i);
    EXPECT_TRUE(objects[i].contains("powerDbm"));
    EXPECT_TRUE(objects[i].contains("timeS"));
  }
  EXPECT_EQ(objects[3]["event"], "done");
  EXPECT_EQ(objects[3]["end"], "completed");
  // Counts the points only, not the closing object that carries the number.
  EXPECT_EQ(objects[3]["points"], 3);
}

TEST_F(CliScan, RefusalsAndBadValuesGiveTheirExitCodes) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool laserOn;
    int exitCode;
    const char* says;
  };
  // Exit code 2 marks arguments that are wrong whatever the unit's state. Exit code 1 marks a
  // refusal that depends on the unit, such as its laser or its wavelength range. In the case of
  // 10^8 points, 100,000 nm at 0.001 nm is 100,000,000 steps, and the starting point makes one
  // more.
  const Case cases[] = {
      {"laser off",
       {"scan", "--start", "1300", "--stop", "1301", "--step", "1"},
       false,
       1,
       "The laser is off: switch it on before a scan."},
      {"monitor, laser off",
       {"monitor", "--interval", "0.1", "--duration", "1"},
       false,
       1,
       "The laser is off"},
      {"out of range",
       {"scan", "--start", "1300", "--stop", "1400", "--step", "10"},
       true,
       1,
       "leaves the unit's range, 1260.000 nm to 1360.000 nm"},
      {"zero step",
       {"scan", "--start", "1300", "--stop", "1301", "--step", "0"},
       true,
       2,
       "The step must be above 0 nm."},
      {"step below 1 pm",
       {"scan", "--start", "1300", "--stop", "1301", "--step", "1e-10"},
       true,
       2,
       "the step is below the unit's 1 pm"},
      {"10^8 points",
       {"scan", "--start", "0", "--stop", "100000", "--step", "0.001"},
       true,
       2,
       "The scan would have 100,000,001 points, more than 1,000,000 points"},
      {"no averages",
       {"scan", "--start", "1300", "--stop", "1301", "--step", "1", "--average", "0"},
       true,
       2,
       "Averages must be at least 1."},
      {"csv and json",
       {"--json", "scan", "--start", "1300", "--stop", "1301", "--step", "1", "--csv"},
       true,
       2,
       "exclude each other"},
      {"zero interval", {"monitor", "--interval", "0"}, true, 2, "The interval must be above 0 s."},
      {"interval beyond a day",
       {"monitor", "--interval", "1e10"},
       true,
       2,
       "The interval of 1e+10 s is beyond the monitor's longest, 86,400 s (1 day)."},
      {"interval below 1 ms",
       {"monitor", "--interval", "1e-300"},
       true,
       2,
       "below the monitor's shortest, 1 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    simulator.Model()->SetLaserOn(c.laserOn);
    // The log grows over the whole test, so the difference after the run gives this case's
    // requests alone.
    const std::size_t before = simulator.Requests().size();
    const CliResult r = RunCli(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    // A usage error sends nothing; a refusal at most reads the identity.
    EXPECT_LE(simulator.Requests().size() - before, c.exitCode == 2 ? 0u : 1u);
  }
}

// The CSV header comes once the run has started: a start that fails prints no CSV at all.
TEST_F(CliScan, AFailedStartPrintsNoCsvHeader) {
  // portHeld makes the test hold a lock on the port during the run; says is a part of the expected
  // error text, not all of it.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool portHeld;
    bool laserOn;
    int exitCode;
    const char* says;
  };
  const Case cases[] = {
      {"scan, port in use",
       {"scan", "--start", "1300", "--stop", "1301", "--step", "1", "--csv"},
       true,
       true,
       3,
       "in use by another program"},
      {"monitor, port in use",
       {"monitor", "--interval", "0.1", "--duration", "1", "--csv"},
       true,
       true,
       3,
       "in use by another program"},
      {"scan, laser off",
       {"scan", "--start", "1300", "--stop", "1301", "--step", "1", "--csv"},
       false,
       false,
       1,
       "The laser is off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    simulator.Model()->SetLaserOn(c.laserOn);
    // Another program holds the port as dezectl itself would: an exclusive lock.
    const int fd = c.portHeld ? open(home.PortLink(4).c_str(), O_RDWR | O_NOCTTY) : -1;
    if (c.portHeld) {
      ASSERT_GE(fd, 0);
      // LOCK_NB makes a lock that cannot be had fail at once instead of hanging the test. The lock
      // lasts as long as fd stays open, so it covers the run below.
      ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    }
    const CliResult r = RunCli(c.args);
    // Closing releases the lock, so it has to come after the run and before the next case, which
    // may need the port free.
    if (fd >= 0) close(fd);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Once it has started, the header comes before the first point, and stays when the run
  // ends without one (Ctrl-C during the first settle wait).
  simulator.Model()->SetLaserOn(true);
  // A settle time of 60 s means no point can be measured before the signal arrives.
  CliProcess p({"scan", "--start", "1300", "--stop", "1301", "--step", "1", "--settle-ms", "60000",
                "--csv"});
  // The signal must wait for the header: sent earlier, it could reach a scan that has not started
  // and so has printed nothing.
  ASSERT_TRUE(p.WaitForOutput("index,set_nm,read_nm,power_dbm,time_s\n", 10s));
  p.Signal(SIGINT);
  const CliResult stopped = p.Wait();
  // 130 is the shell convention for an interrupt: 128 plus SIGINT's number, 2.
  EXPECT_EQ(stopped.exitCode, 130) << stopped.err;
  EXPECT_EQ(stopped.out, "index,set_nm,read_nm,power_dbm,time_s\n");
}

TEST_F(CliScan, AUnitErrorMidScanKeepsThePointsPrintedAndExitsAsAUnitError) {
  // Half a second of settling per point leaves room to arm the fault between two reads.
  CliProcess p(
      {"scan", "--start", "1300", "--stop", "1310", "--step", "1", "--settle-ms", "500", "--csv"});
  // A line break followed by "1," can only be the row of index 1, as the header begins with
  // "index" and the first row with "0,". Once it shows, the scan is on its way to point 2.
  ASSERT_TRUE(p.WaitForOutput("\n1,", 10s));
  ASSERT_TRUE(simulator.Inject("status:LSPW:3"));  // point 2's power read
  const CliResult r = p.Wait();
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("LSPW"), std::string::npos) << r.err;
  const auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;  // header and points 0 and 1
  // The first 11 characters are the index and the set wavelength with their commas; the measured
  // values after them are left open.
  EXPECT_EQ(lines[2].substr(0, 11), "1,1301.000,");
}

TEST_F(CliScan, CtrlCStopsAtOnceAndKeepsThePrintedPoints) {
  CliProcess p({"scan", "--start", "1300", "--stop", "1350", "--step", "1", "--settle-ms", "300"});
  // Rows in the plain format end in the time and its unit, so this text means that one whole row
  // is out.
  ASSERT_TRUE(p.WaitForOutput(" s\n", 10s));  // the first point
  const auto signalled = std::chrono::steady_clock::now();
  p.Signal(SIGINT);
  const CliResult r = p.Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 1s);  // not the rest of a settle
  EXPECT_EQ(r.exitCode, 130) << r.err;
  EXPECT_NE(r.err.find("interrupted after"), std::string::npos) << r.err;
  const auto lines = Lines(r.out);
  ASSERT_GE(lines.size(), 1u);
  // The full scan from 1300 to 1350 has 51 points, so fewer rows show that it was cut short.
  ASSERT_LT(lines.size(), 51u);
  // The whole line must match, so a row broken off by the interrupt would fail. The index may be
  // padded with spaces on the left.
  const std::regex row(R"( *\d+  \d+\.\d{3} nm  \d+\.\d{3} nm  -?\d+\.\d{3} dBm  \d+\.\d{3} s)");
  for (const std::string& l : lines) EXPECT_TRUE(std::regex_match(l, row)) << l;
}

TEST_F(CliScan, MonitorRunsForItsDurationOrUntilCtrlC) {
  // Monitor is given no wavelength, so the value set on the model here is the one its rows must
  // show as both set and read.
  simulator.Model()->SetWavelengthPm(1320000);
  const CliResult r = RunCli({"monitor", "--interval", "0.1", "--duration", "0.3", "--csv"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.out;  // header, points at 0, 0.1, 0.2, 0.3 s
  for (std::size_t i = 1; i < lines.size(); ++i)
    EXPECT_EQ(lines[i].substr(0, 20), std::to_string(i - 1) + ",1320.000,1320.000,") << lines[i];

  // Without a duration this run has no end of its own; the signal is what stops it.
  CliProcess p({"--json", "monitor", "--interval", "0.05"});
  // One object has closed and another has begun, so at least two points were measured. With the
  // closing object that makes the three asserted below.
  ASSERT_TRUE(p.WaitForOutput("}\n{", 5s));
  p.Signal(SIGINT);
  const CliResult stopped = p.Wait(3s);
  EXPECT_EQ(stopped.exitCode, 130) << stopped.err;
  const auto objects = JsonLines(stopped.out);
  ASSERT_GE(objects.size(), 3u);
  EXPECT_EQ(objects.back()["event"], "done");
  EXPECT_EQ(objects.back()["end"], "stopped");
  // Every object but the last is a point, so the reported count must match what was actually
  // printed before the stop.
  EXPECT_EQ(objects.back()["points"].get<std::size_t>(), objects.size() - 1);
}

}  // namespace
}  // namespace deze::test
