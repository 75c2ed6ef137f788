// dezectl scan with a power meter against the simulator's meter: a notch measured from the
// CSV with and without a reference, refusals before anything is tuned, a meter failing
// mid-scan, a meter answering in W, and dezectl meter.
#include <cmath>
#include <fstream>

#include "cli_fixture.h"
#include "exit_codes.h"
#include "meter_server.h"
#include "ops/scan_csv.h"

namespace deze::test {
namespace {

// Scans through dezectl while sim::MeterServer objects on loopback play the power meter, each with
// a chosen device in the light path and, where asked, a fault. Meter() starts such a server on the
// fixture's simulator and returns the address to give to --meter, so the server object has to
// outlive the runs that use it. The CSV that comes back is parsed into points, and NotchOf reduces
// them to the figures compared with the device's settings. Counting GOWL commands shows how many
// points were tuned, and so where a run ended.
constexpr double kStepNm = 0.01;

// What a notch looks like in a scan's transmission: where its minimum is, how deep it is,
// and its width where half the light it takes at the minimum is taken (linear power).
struct Notch {
  double minimumNm = 0.0;
  double depthDb = 0.0;
  double widthNm = 0.0;
};
// Needs at least one point, and a transmission in each: both are read without a check, so callers
// assert the number of points first. The width runs from the first to the last point at or below
// the half level, so a second dip elsewhere in the scan would widen it.
Notch NotchOf(const std::vector<ScanPoint>& points) {
  Notch n;
  std::size_t lowest = 0;
  for (std::size_t i = 0; i < points.size(); ++i)
    if (points[i].transmission->db < points[lowest].transmission->db) lowest = i;
  n.minimumNm = points[lowest].setNm;
  n.depthDb = -points[lowest].transmission->db;
  // Halfway between full light (1) and the light left at the minimum, in linear power. For a 20 dB
  // notch that is (1 + 0.01) / 2 = 0.505, about -3 dB.
  const double halfLinear = (1.0 + std::pow(10.0, -n.depthDb / 10.0)) / 2.0;
  double first = 0.0, last = 0.0;
  bool any = false;
  for (const ScanPoint& p : points) {
    // The lowest point itself passes this test unless it lies above 0 dB; in that case no point
    // does, and the width stays 0.
    if (std::pow(10.0, p.transmission->db / 10.0) > halfLinear) continue;
    if (!any) first = p.setNm;
    last = p.setNm;
    any = true;
  }
  n.widthNm = any ? last - first : 0.0;
  return n;
}

class CliMeter : public CliTest {
 protected:
  CliMeter() { m_startInSetUp = false; }
  // A reference and the scan measured against it are separate runs, so a level drifting between
  // them would show up as transmission.
  void SetUp() override {
    sim::SimOptions o;
    o.unit.driftMdbm = 0;  // the gain profile and the reading noise stay; no drift in time
    StartSim(o);
    LaserOn();
  }
  // A meter on loopback behind the given device, reading this test's simulator.
  std::string Meter(sim::MeterServer& server, const std::string& dut, const std::string& fault = "",
                    bool watts = false) {
    sim::MeterConfig c;
    std::string error;
    // EXPECT, because gtest's ASSERT macros cannot be used in a function that returns a value. A
    // failure here is recorded and the helper goes on.
    EXPECT_TRUE(sim::ParseDeviceUnderTest(dut, &c.device, &error)) << error;
    if (!fault.empty()) {
      EXPECT_TRUE(sim::ParseMeterFault(fault, &c.fault, &error)) << error;
    }
    c.watts = watts;
    // Port 0 lets the system pick a free port, so several servers can run side by side; the real
    // number is known only after Start.
    EXPECT_TRUE(server.Start("127.0.0.1:0", c, sim::LightOf(simulator), &error)) << error;
    return "tcp://127.0.0.1:" + std::to_string(server.Port());
  }
  // Returns whatever was parsed even when parsing fails, so callers check the size before they
  // index.
  std::vector<ScanPoint> Parsed(const std::string& csv) {
    std::vector<ScanPoint> points;
    std::string error;
    EXPECT_TRUE(ParseScanCsv(csv, &points, &error)) << error;
    return points;
  }
  // 2 nm in steps of 0.01 nm gives 201 points. The step has to stay equal to kStepNm, which the
  // tolerances are built from.
  std::vector<std::string> NotchScan(const std::string& meter) {
    return {"scan",   "--start", "1309.5",  "--stop", "1311.5",
            "--step", "0.01",    "--meter", meter,    "--csv"};
  }
  // Earlier runs in the same test may be included, so callers compare counts taken before and
  // after.
  int Count(const std::string& code) const {
    const auto codes = Codes();
    return static_cast<int>(std::count(codes.begin(), codes.end(), code));
  }
};

TEST_F(CliMeter, ANotchIsMeasuredInPlaceDepthAndWidthWithAndWithoutAReference) {
  // Both servers take their light from the same simulator, so the two scans differ in the device
  // and not in the laser.
  sim::MeterServer notchServer, openServer;
  const std::string notch = Meter(notchServer, "notch:1310.500:0.2:20");
  const std::string open = Meter(openServer, "none");

  const CliResult bare = RunCli(NotchScan(notch), 60s);
  ASSERT_EQ(bare.exitCode, 0) << bare.err;
  // rfind with position 0 looks at the start of the text only, which makes this a "starts with"
  // check.
  EXPECT_EQ(bare.out.rfind("# meter: DEZE,Simulated power meter,PM-SIM-0001,1.0\n"
                           "# meter query: READ:POW?\n# meter unit: dBm\n"
                           "index,set_nm,read_nm,power_dbm,meter_dbm,transmission_db,time_s\n",
                           0),
            0u)
      << bare.out.substr(0, 300);
  const std::vector<ScanPoint> points = Parsed(bare.out);
  ASSERT_EQ(points.size(), 201u);
  const Notch n = NotchOf(points);
  EXPECT_NEAR(n.minimumNm, 1310.5, kStepNm + 1e-9);
  EXPECT_NEAR(n.depthDb, 20.0, 0.5);
  // Both edges fall on scan points, and each may miss the true edge by up to a step, hence two
  // steps.
  EXPECT_NEAR(n.widthNm, 0.2, 2 * kStepNm + 1e-9);

  const CliResult ref = RunCli(NotchScan(open), 60s);
  ASSERT_EQ(ref.exitCode, 0) << ref.err;
  const std::string refPath = home.dir() + "/reference.csv";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the next run reads it.
  std::ofstream(refPath) << ref.out;
  std::vector<std::string> args = NotchScan(notch);
  args.insert(args.end(), {"--reference", refPath});
  const CliResult measured = RunCli(args, 60s);
  ASSERT_EQ(measured.exitCode, 0) << measured.err;
  EXPECT_NE(measured.out.find("# reference: " + refPath + "\n"), std::string::npos);
  const std::vector<ScanPoint> against = Parsed(measured.out);
  ASSERT_EQ(against.size(), 201u);
  const Notch r = NotchOf(against);
  EXPECT_NEAR(r.minimumNm, 1310.5, kStepNm + 1e-9);
  EXPECT_NEAR(r.depthDb, 20.0, 0.5);
  EXPECT_NEAR(r.widthNm, 0.2, 2 * kStepNm + 1e-9);
  // Away from the notch the device passes all the light, whatever the laser's gain there.
  double powerLow = 1e9, powerHigh = -1e9;
  for (const ScanPoint& p : against) {
    powerLow = std::min(powerLow, p.powerDbm);
    powerHigh = std::max(powerHigh, p.powerDbm);
    // Leaves out 0.8 nm on either side, four notch widths, so that the notch's own slopes do not
    // count. About 0.2 nm remains at each end of the scan.
    if (std::fabs(p.setNm - 1310.5) < 0.8) continue;
    EXPECT_NEAR(p.transmission->db, 0.0, 0.1) << "at " << p.setNm << " nm";
  }
  // Without this the check above would prove little: with a flat laser there would be no gain for
  // the transmission to cancel.
  EXPECT_GT(powerHigh - powerLow, 0.1) << "the gain profile is not flat over the scan";
}

TEST_F(CliMeter, AMeterThatCannotBeReadOrAReferenceThatDoesNotFitTunesNothing) {
  sim::MeterServer silentServer, openServer;
  const std::string silent = Meter(silentServer, "none", "silent");
  const std::string open = Meter(openServer, "none");
  // A well-formed reference from a real scan, but taken at 1300 to 1301 nm while the cases below
  // scan 1310 to 1311 nm.
  const std::string otherPoints = home.dir() + "/other.csv";
  {
    const CliResult r = RunCli(
        {"scan", "--start", "1300", "--stop", "1301", "--step", "0.5", "--meter", open, "--csv"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::ofstream(otherPoints) << r.out;
  }
  // Taken after the reference scan, which does tune, so that only the refused runs are counted.
  const int tunesBefore = Count("GOWL");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    const char* err;
  };
  // The err texts are beginnings, not whole messages. The silent meter's stops before the port
  // number, which is not known until the server runs.
  const Case cases[] = {
      {"unreachable",
       {"scan", "--start", "1310", "--stop", "1311", "--step", "0.5", "--meter",
        "tcp://127.0.0.1:1"},
       cli::kExitLink,
       "dezectl: power meter tcp://127.0.0.1:1: cannot open: "},
      {"silent",
       {"scan", "--start", "1310", "--stop", "1311", "--step", "0.5", "--meter", silent},
       cli::kExitNoAnswer,
       "dezectl: power meter tcp://127.0.0.1:"},
      {"reference on other points",
       {"scan", "--start", "1310", "--stop", "1311", "--step", "0.5", "--meter", open,
        "--reference", otherPoints},
       cli::kExitUsage,
       "dezectl: --reference: The reference does not fit this scan: the reference's point 0 "
       "is at 1300.000 nm, this scan's at 1310.000 nm."},
      {"reference without a meter",
       {"scan", "--start", "1310", "--stop", "1311", "--step", "0.5", "--reference", otherPoints},
       cli::kExitUsage,
       "dezectl: usage: --reference needs --meter"},
      {"malformed reference",
       {"scan", "--start", "1310", "--stop", "1311", "--step", "0.5", "--meter", open,
        "--reference", TempFile("bad.csv", Bytes{'x', '\n'})},
       cli::kExitUsage,
       "dezectl: --reference: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CliResult r = RunCli(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "") << "no CSV, no points";
  }
  EXPECT_EQ(Count("GOWL"), tunesBefore) << "nothing was tuned";
}

TEST_F(CliMeter, AMeterFailingMidScanKeepsThePointsAndNamesTheMeterAndTheFault) {
  // *IDN? is the first query, then one reading per point: "@6" is the fifth point's reading.
  // An answer later than the meter's wait is no answer; one late within it is only slow.
  struct Case {
    const char* fault;
    int exitCode;
    const char* err;  // after "dezectl: power meter ADDRESS: "
    std::size_t points;
    // One more than the points when a reading fails: the laser is tuned to the fifth point before
    // the meter is asked, so 5 tunes leave 4 points.
    int tuned;
  };
  const Case cases[] = {
      {"garbage@6", cli::kExitFraming, "unreadable answer to READ:POW?: not a number: ", 4, 5},
      {"silent@6", cli::kExitNoAnswer, "no answer to READ:POW? in 3.0 s", 4, 5},
      {"late:4500@6", cli::kExitNoAnswer, "no answer to READ:POW? in 3.0 s", 4, 5},
      {"late:300@6", cli::kExitOk, "", 11, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    const int tunedBefore = Count("GOWL");
    // A new server for each case, so the query number in the fault counts from this run's *IDN?.
    sim::MeterServer server;
    const std::string meter = Meter(server, "none", c.fault);
    const CliResult r = RunCli(
        {"scan", "--start", "1310", "--stop", "1320", "--step", "1", "--meter", meter, "--csv"});
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    // Parsed for failed runs too: the CSV cut short by the fault must still be readable.
    const std::vector<ScanPoint> points = Parsed(r.out);
    EXPECT_EQ(points.size(), c.points) << r.out;
    for (const ScanPoint& p : points) EXPECT_TRUE(p.meter && !p.meter->noLight) << p.index;
    if (c.exitCode != cli::kExitOk) {
      EXPECT_EQ(r.err.rfind("dezectl: power meter " + meter + ": " + c.err, 0), 0u) << r.err;
    }
    EXPECT_EQ(Count("GOWL") - tunedBefore, c.tuned) << "the run ends at the failing point";
  }
}

TEST_F(CliMeter, AMeterAnsweringInWattsReadsAsTheSameLevelAndNothingAsNoLight) {
  sim::MeterServer dbmServer, wattServer;
  const std::string dbm = Meter(dbmServer, "notch:1310.5:0.2:20");
  const std::string watts = Meter(wattServer, "notch:1310.5:0.2:20", "", true);
  // --meter stands last so that the address can be appended as its value. The five points put the
  // notch's centre on the middle one.
  const std::vector<std::string> scan = {"scan",   "--start", "1310.3", "--stop", "1310.7",
                                         "--step", "0.1",     "--csv",  "--meter"};
  std::vector<std::string> inDbm = scan, inWatts = scan;
  inDbm.push_back(dbm);
  inWatts.insert(inWatts.end(), {watts, "--meter-unit", "W"});
  const CliResult a = RunCli(inDbm), b = RunCli(inWatts);
  ASSERT_EQ(a.exitCode, 0) << a.err;
  ASSERT_EQ(b.exitCode, 0) << b.err;
  const auto pa = Parsed(a.out), pb = Parsed(b.out);
  ASSERT_EQ(pa.size(), 5u);
  ASSERT_EQ(pb.size(), 5u);
  // Both runs are compared in dB, so the W answers must have been converted on the way, at the
  // notch's bottom as well as beside it.
  for (std::size_t i = 0; i < pa.size(); ++i)
    EXPECT_NEAR(pa[i].meter->db, pb[i].meter->db, 0.0015) << "point " << i;
  EXPECT_NE(b.out.find("# meter unit: W\n"), std::string::npos);

  {
    // The braces end the life of m before dezectl runs again, so nothing it holds is kept during
    // that run.
    auto m = simulator.Model();
    m->SetLaserOn(false);
  }
  const CliResult dark = RunCli({"--json", "meter", watts, "--meter-unit", "W"});
  ASSERT_EQ(dark.exitCode, 0) << dark.err;
  const auto j = JsonLines(dark.out);
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["meter"], "DEZE,Simulated power meter,PM-SIM-0001,1.0");
  // Zero watts has no logarithm and JSON has no infinity, so the level is null and noLight carries
  // the meaning.
  EXPECT_TRUE(j[0]["dbm"].is_null()) << "no light is not a number";
  EXPECT_EQ(j[0]["noLight"], true);
  // The unit is given in lower case here and must be accepted just as "W" is.
  const CliResult text = RunCli({"meter", watts, "--meter-unit", "w"});
  EXPECT_EQ(text.out, "meter: DEZE,Simulated power meter,PM-SIM-0001,1.0\nno light\n") << text.err;
  // A name that is not accepted as a meter address counts as wrong usage, not as a failed link.
  const CliResult bad = RunCli({"meter", "usbtmc0"});
  EXPECT_EQ(bad.exitCode, cli::kExitUsage);
}

}  // namespace
}  // namespace deze::test
