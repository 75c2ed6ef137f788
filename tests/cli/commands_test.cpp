// dezectl end to end: each command's text and JSON output, and each exit code from the
// simulated unit's faults, running the real program against the simulator on a pty.
#include <sys/file.h>

#include <algorithm>
#include <functional>
#include <regex>

#include "cli_fixture.h"

namespace deze::test {
namespace {

// Each test prepares the simulated unit, runs dezectl as a child process and then compares three
// things: what the child printed, its exit code, and the requests the unit recorded. The larger
// tests are tables whose rows share one loop, and because the unit lives through the whole test,
// the loops put back whatever state an earlier row may have changed. Requests only accumulate, so
// a row counts them before its run and looks at the difference. CliUnitText does the same with a
// unit whose identity holds awkward bytes, to check how those bytes are shown.
class CliCommands : public CliTest {
 protected:
  // Replaces the base SetUp instead of calling it, because the noise must be set to zero before
  // the simulator starts. The laser is switched on here since the expected texts speak of a lit
  // laser at 1310 nm.
  void SetUp() override {
    sim::SimOptions o;
    o.unit.powerNoiseMdbm = 0;  // power reads exactly 6.000 dBm
    o.unit.fixedPower = true;
    StartSim(o);
    LaserOn();
  }
};

// One row of the output table. Each row is run twice, as text and with --json, and both runs must
// send the same single request.
struct OutputCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> text;  // stdout lines in text mode
  // Checks the fields specific to the command. With nullptr only the command name and the port are
  // checked in the JSON.
  std::function<void(const Json&)> json;
  const char* request;  // the frame the unit got, as hex
};

// Compares stdout exactly in text mode, and field by field in JSON mode, where numbers are
// compared as doubles so that their formatting does not matter.
TEST_F(CliCommands, EachCommandPrintsItsAnswerAsTextAndAsJson) {
  // The request column spells out the whole frame: AA, four letters, a count of 16-bit words, the
  // words, and the sum of all bytes after AA. For "wl set 1320.5" the value is 1320500 pm =
  // 0x00142634, sent as two words, and 47+4F+57+4C+00+02+00+14+26+34 gives 01 A9.
  const OutputCase cases[] = {
      {"info",
       {"info"},
       {"DEZE PN: DEZE-77-C13-FA", "DEZE SN: SIM-000001", "Manufacture Date: 2024-03-18",
        "DEZE FW Version: V2.05", "DEZE PCB Version: R3B", "DEZE PCB Temp: 35.2 C", "Laser is ON",
        "Laser WL=[1260.000, 1360.000]nm"},
       [](const Json& j) {
         // JSON splits the answer into plain values: the range that text mode prints as one
         // bracketed pair becomes two numbers, and the units move into the field names.
         EXPECT_EQ(j["partNumber"], "DEZE-77-C13-FA");
         EXPECT_EQ(j["serialNumber"], "SIM-000001");
         EXPECT_EQ(j["manufactureDate"], "2024-03-18");
         EXPECT_EQ(j["firmwareVersion"], "V2.05");
         EXPECT_EQ(j["pcbVersion"], "R3B");
         EXPECT_DOUBLE_EQ(j["pcbTemperatureC"].get<double>(), 35.2);
         EXPECT_EQ(j["laserOn"], true);
         EXPECT_DOUBLE_EQ(j["rangeFromNm"].get<double>(), 1260.0);
         EXPECT_DOUBLE_EQ(j["rangeToNm"].get<double>(), 1360.0);
       },
       "AA 53 4E 46 56 00 01 00 00 01 3E"},
      {"state",
       {"state"},
       {"Laser is ON", "Laser WL = 1310.000 (nm)", "Laser Power = 6.000 (dBm)"},
       [](const Json& j) {
         EXPECT_EQ(j["laserOn"], true);
         EXPECT_DOUBLE_EQ(j["wavelengthNm"].get<double>(), 1310.0);
         EXPECT_DOUBLE_EQ(j["powerDbm"].get<double>(), 6.0);
       },
       "AA 53 54 41 54 00 01 00 00 01 3D"},
      {"wl get",
       {"wl", "get"},
       {"1310.000 nm"},
       [](const Json& j) { EXPECT_DOUBLE_EQ(j["wavelengthNm"].get<double>(), 1310.0); },
       "AA 47 54 57 4C 00 00 01 3E"},
      {"wl set",
       {"wl", "set", "1320.5"},
       {"1320.500 nm"},
       [](const Json& j) { EXPECT_DOUBLE_EQ(j["wavelengthNm"].get<double>(), 1320.5); },
       "AA 47 4F 57 4C 00 02 00 14 26 34 01 A9"},
      {"wl up",
       {"wl", "up", "250"},
       {"1310.250 nm"},
       [](const Json& j) { EXPECT_DOUBLE_EQ(j["wavelengthNm"].get<double>(), 1310.25); },
       "AA 55 50 57 4C 00 01 00 FA 02 43"},
      {"wl down",
       {"wl", "down", "250"},
       {"1309.750 nm"},
       [](const Json& j) { EXPECT_DOUBLE_EQ(j["wavelengthNm"].get<double>(), 1309.75); },
       "AA 44 4E 57 4C 00 01 00 FA 02 30"},
      {"power",
       {"power"},
       {"6.000 dBm"},
       [](const Json& j) { EXPECT_DOUBLE_EQ(j["powerDbm"].get<double>(), 6.0); },
       "AA 4C 53 50 57 00 01 00 00 01 47"},
      {"laser on",
       {"laser", "on"},
       {"laser on: wavelength 1310.000 nm, range 1260.000 to 1360.000 nm"},
       [](const Json& j) {
         EXPECT_DOUBLE_EQ(j["wavelengthNm"].get<double>(), 1310.0);
         EXPECT_DOUBLE_EQ(j["rangeFromNm"].get<double>(), 1260.0);
         EXPECT_DOUBLE_EQ(j["rangeToNm"].get<double>(), 1360.0);
       },
       "AA 4C 53 4F 4E 00 00 01 3C"},
      {"laser off", {"laser", "off"}, {"laser off"}, nullptr, "AA 4C 53 4F 46 00 00 01 34"},
      {"ref scan",
       {"ref", "scan"},
       {"power reference scan done"},
       nullptr,
       "AA 53 52 45 46 00 00 01 30"},
      {"sweep stop", {"sweep", "stop"}, {"sweep stopped"}, nullptr, "AA 53 57 53 50 00 00 01 4D"},
      {"raw",
       {"raw", "GTWL"},
       {"> AA 47 54 57 4C 00 00 01 3E  (read wavelength)",
        "< AA 47 54 57 4C 00 03 00 00 00 13 FD 30 02 81  (wavelength 1310.000 nm)"},
       [](const Json& j) {
         // The answer carries three words: status 0000, then 0013 FD30, which is 1310000 pm or
         // 1310.000 nm. Both frames stay in hex beside the decoded form.
         EXPECT_EQ(j["request"], "AA 47 54 57 4C 00 00 01 3E");
         EXPECT_EQ(j["answer"], "AA 47 54 57 4C 00 03 00 00 00 13 FD 30 02 81");
         EXPECT_EQ(j["decoded"]["kind"], "wavelength");
         EXPECT_EQ(j["decoded"]["status"], 0);
         EXPECT_DOUBLE_EQ(j["decoded"]["wavelengthNm"].get<double>(), 1310.0);
       },
       "AA 47 54 57 4C 00 00 01 3E"},
      {"raw with payload",
       {"raw", "gowl", "0014", "2634"},
       {"> AA 47 4F 57 4C 00 02 00 14 26 34 01 A9  (set wavelength 1320.500 nm)",
        "< AA 47 4F 57 4C 00 03 00 00 00 14 26 34 01 AA  (wavelength 1320.500 nm)"},
       nullptr,
       "AA 47 4F 57 4C 00 02 00 14 26 34 01 A9"},
  };
  for (const OutputCase& c : cases) {
    // Text runs first, then JSON, against the same running unit.
    for (const bool json : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (json ? " (json)" : " (text)"));
      // Puts the unit back before each run, since rows such as "wl up" and "laser off" change it.
      // Without this the JSON run of "wl up 250" would start from 1310.250 nm and miss the
      // expected 1310.25.
      LaserOn();
      // The simulator keeps every request since it started, so only the growth of the list belongs
      // to this run.
      const std::size_t before = simulator.Requests().size();
      std::vector<std::string> args = c.args;
      // --json is a global option and goes in front of the command word.
      if (json) args.insert(args.begin(), "--json");
      const CliResult r = RunCli(args);
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(r.err, "");
      // Exactly one new request must have arrived. This also makes sure that the last request,
      // compared next, came from this run and not from an earlier one.
      ASSERT_EQ(simulator.Requests().size(), before + 1);
      EXPECT_EQ(LastRequestHex(), c.request);
      if (json) {
        const auto objects = JsonLines(r.out);
        // Stops here when the count is wrong, because the checks below index the first object.
        ASSERT_EQ(objects.size(), 1u) << r.out;
        // The JSON names the command without its values.
        const std::string command = std::string(c.name).rfind("raw", 0) == 0 ? "raw" : c.name;
        // Both raw rows report "raw", while the names of the other rows are already the command
        // words: "wl set" is expected as is, without 1320.5.
        EXPECT_EQ(objects[0]["command"], command);
        EXPECT_EQ(objects[0]["port"], "COM4");
        // Calling an empty std::function throws, so rows with nullptr must be skipped.
        if (c.json) c.json(objects[0]);
      } else {
        std::string expected;
        // Each line ends in a newline and the comparison covers all of stdout, so a missing or
        // extra line fails the row.
        for (const std::string& line : c.text) expected += line + "\n";
        EXPECT_EQ(r.out, expected);
      }
    }
  }
}

// One row of the failure table: an optional fault, the command line, and the exit code and error
// line it must lead to.
struct ExitCase {
  const char* name;
  const char* fault;  // armed before the run; nullptr: none
  std::vector<std::string> args;
  int exitCode;
  const char* errPrefix;  // the single stderr line starts so
  // An empty string is found in any line, so rows that use "" check only the prefix and the exit
  // code.
  const char* errText;    // and holds this
};

// Every failure must leave stdout empty and put exactly one line on stderr, which starts with the
// port for link and unit errors and with "usage" for mistakes on the command line.
TEST_F(CliCommands, FaultsAndMistakesEndWithTheirExitCodeAndOneErrorLine) {
  // Rows are grouped by exit code: 1 when the unit reports an error, 2 when dezectl refuses the
  // arguments, 3 when the port fails, 4 when no answer comes and 5 when the answer is damaged.
  // Some values sit just past a limit: 1300.0004 nm is 1300000.4 pm, which must count as equal to
  // a start of 1300000 pm, and a step of 6 nm exceeds the 5 nm from 1270 to 1275. The downward
  // sweep from 1300 to 1270 expects code 1, the unit's own refusal.
  const ExitCase cases[] = {
      {"status 3",
       "status:GTWL:3",
       {"wl", "get"},
       1,
       "dezectl: COM4: ",
       "the unit answered GTWL with status 3: Requested data is NOT available !"},
      {"status 3 on power",
       "status:LSPW:3",
       {"power"},
       1,
       "dezectl: COM4: ",
       "DEZE Power is NOT available !"},
      {"status 9",
       "status:SNFV:9",
       {"info"},
       1,
       "dezectl: COM4: ",
       "status 9: DEZE received data CHECKSUM error"},
      {"out of range",
       nullptr,
       {"wl", "set", "1500"},
       1,
       "dezectl: COM4: ",
       "DEZE WL is OUT-OF-RANGE. Please set correct WL !!"},
      {"sweep refused",
       nullptr,
       {"sweep", "step", "1300", "1270", "--step", "1", "--dwell", "10"},
       1,
       "dezectl: COM4: ",
       "DEZE Sweep Configuration is OUT-OF-RANGE"},
      {"step beyond 16 bits", nullptr, {"wl", "up", "70000"}, 2, "dezectl: usage: ", "0 to 65535"},
      {"negative step", nullptr, {"wl", "down", "--", "-5"}, 2, "dezectl: usage: ", "0 to 65535"},
      {"wavelength beyond 32 bits", nullptr, {"wl", "set", "3e9"}, 2, "dezectl: usage: ", "32-bit"},
      {"not a number", nullptr, {"wl", "set", "abc"}, 2, "dezectl: usage: ", "NM"},
      {"speed not in the table",
       nullptr,
       {"sweep", "cont", "1270", "1300", "--speed", "110"},
       2,
       "dezectl: usage: ",
       "400, 300, 200, 160, 150, 120, 100, 80, 60, 50"},
      {"dwell beyond 16 bits",
       nullptr,
       {"sweep", "step", "1270", "1300", "--step", "1", "--dwell", "70000"},
       2,
       "dezectl: usage: ",
       "--dwell"},
      {"cycles beyond 16 bits",
       nullptr,
       {"sweep", "cont", "1270", "1300", "--speed", "100", "--cycles", "70000"},
       2,
       "dezectl: usage: ",
       "--cycles"},
      // What the frame carries but the unit would not run.
      {"no cycles",
       nullptr,
       {"sweep", "cont", "1270", "1300", "--speed", "100", "--cycles", "0"},
       2,
       "dezectl: usage: ",
       "--cycles must be 1 to 65535"},
      {"no dwell",
       nullptr,
       {"sweep", "step", "1270", "1300", "--step", "1", "--dwell", "0"},
       2,
       "dezectl: usage: ",
       "--dwell must be 1 to 65535 ms"},
      {"start equal to stop",
       nullptr,
       {"sweep", "cont", "1300", "1300.0004", "--speed", "100"},
       2,
       "dezectl: usage: ",
       "sweep start and stop must differ"},
      {"step beyond the span",
       nullptr,
       {"sweep", "step", "1270", "1275", "--step", "6", "--dwell", "10"},
       2,
       "dezectl: usage: ",
       "--step must not exceed the sweep's span, 5.000 nm"},
      {"raw code", nullptr, {"raw", "GTW"}, 2, "dezectl: usage: ", "four letters"},
      {"raw odd payload",
       nullptr,
       {"raw", "GOWL", "00", "17", "A6"},
       2,
       "dezectl: usage: ",
       "16-bit words"},
      {"raw not hex", nullptr, {"raw", "GOWL", "zz00"}, 2, "dezectl: usage: ", "not hexadecimal"},
      {"zero interval",
       nullptr,
       {"power", "--watch", "1", "--interval", "0"},
       2,
       "dezectl: usage: ",
       "--interval"},
      {"watch interval beyond a day",
       nullptr,
       {"power", "--watch", "0", "--interval", "1e10"},
       2,
       "dezectl: usage: ",
       "The interval"},
      {"watch interval below a millisecond",
       nullptr,
       {"power", "--watch", "1", "--interval", "1e-300"},
       2,
       "dezectl: usage: ",
       "The interval"},
      {"csv and json", nullptr, {"--json", "power", "--csv"}, 2, "dezectl: usage: ", "--csv"},
      {"unknown command", nullptr, {"frobnicate"}, 2, "dezectl: usage: ", ""},
      {"command missing", nullptr, {"wl"}, 2, "dezectl: usage: ", ""},
      {"bad baud", nullptr, {"--baud", "0", "info"}, 2, "dezectl: usage: ", "--baud"},
      {"COM0", nullptr, {"--port", "COM0", "info"}, 2, "dezectl: usage: ", "start at 1"},
      {"missing port",
       nullptr,
       {"--port", "/nonexistent/ttyDEZE", "info"},
       3,
       "dezectl: /nonexistent/ttyDEZE: ",
       "cannot open the port: /nonexistent/ttyDEZE: No such file"},
      {"port vanished",
       "hangup:GTWL:200",
       {"wl", "get"},
       3,
       "dezectl: COM4: ",
       "the port vanished"},
      {"no answer",
       "timeout:GTWL",
       {"wl", "get"},
       4,
       "dezectl: COM4: ",
       "no answer to GTWL within 2.3 s"},
      {"bad sync byte", "badsync:STAT", {"state"}, 4, "dezectl: COM4: ", "no answer to STAT"},
      {"bad checksum",
       "badsum:GTWL",
       {"wl", "get"},
       5,
       "dezectl: COM4: ",
       "the answer to GTWL has a bad checksum"},
      {"cut short",
       "truncate:GTWL",
       {"wl", "get"},
       5,
       "dezectl: COM4: ",
       "the answer to GTWL was cut short"},
      {"status only",
       "short:STAT",
       {"state"},
       5,
       "dezectl: COM4: ",
       "the answer to STAT is too short"},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops whatever the previous row armed, so that a fault its run did not use up cannot hit
    // this one.
    simulator.ClearFaults();
    // After a hang-up, the line comes back on a new pty.
    ASSERT_TRUE(simulator.WaitForGeneration(simulator.Generation(), sim::Clock::now() + 5s));
    // Sets the laser and wavelength again for each row, after the line is known to be back.
    LaserOn();
    if (c.fault) {
      // A fault text the simulator does not accept ends the test here; otherwise the row would run
      // against a healthy unit and fail for a misleading reason.
      ASSERT_TRUE(simulator.Inject(c.fault));
    }
    // Taken after the fault is armed and just before the run, as the baseline for the usage-error
    // check at the end of the loop.
    const std::size_t before = simulator.Requests().size();
    const CliResult r = RunCli(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    const auto lines = r.ErrLines();
    // Both catches extra messages and guards the use of the first line below.
    ASSERT_EQ(lines.size(), 1u) << r.err;
    // Searching backwards from position 0 can match only at the very start, so the result is 0 for
    // a line with this prefix and npos otherwise.
    EXPECT_EQ(lines[0].rfind(c.errPrefix, 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(c.errText), std::string::npos) << lines[0];
    // Failures keep stdout empty, so a script that reads it never takes an error for a value.
    EXPECT_EQ(r.out, "");
    // Arguments must be judged before anything goes to the unit, so a usage error leaves the
    // request count where it was. Other codes are left out because most of those rows need a
    // request to provoke the fault.
    if (c.exitCode == 2) {
      EXPECT_EQ(simulator.Requests().size(), before) << "a refused command sent a request";
    }
  }
}

// The test process plays the other program: it opens the device behind COM4 and locks it while
// dezectl tries to use it.
TEST_F(CliCommands, PortHeldByAnotherProgramIsALinkError) {
  const std::string link = home.PortLink(4);
  // O_NOCTTY keeps the pty from becoming the controlling terminal of the test runner.
  const int fd = open(link.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  // LOCK_NB makes a lock that is already taken fail at once instead of blocking the test.
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  const CliResult r = RunCli({"info"});
  // The lock lasts as long as this descriptor is open, so it must not be closed before the child
  // has ended.
  close(fd);
  EXPECT_EQ(r.exitCode, 3);
  ASSERT_EQ(r.ErrLines().size(), 1u) << r.err;
  EXPECT_NE(r.err.find("in use by another program"), std::string::npos) << r.err;
}

// The answer comes after 3 s, past the 2.3 s that the "no answer" row above reports for GTWL by
// default, so the run succeeds only if --timeout 6 is really applied.
TEST_F(CliCommands, LongerTimeoutTakesALateAnswer) {
  ASSERT_TRUE(simulator.Inject("late:GTWL:3000"));
  const CliResult r = RunCli({"--timeout", "6", "wl", "get"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "1310.000 nm\n");
  // Shows that the answer was in fact late. The time runs from the start of the child to its end,
  // and the bound leaves 100 ms of slack below the 3000 ms delay.
  EXPECT_GE(r.took, 2900ms);
}

TEST_F(CliCommands, SweepStopFindsItsAnswerAmongSweepReports) {
  // Reports keep coming while the answer is held back, so the first frame after the
  // request is always a report.
  ASSERT_TRUE(simulator.Inject("flood:400:5"));
  // The 300 ms delay gives the reports time to arrive ahead of the real answer.
  ASSERT_TRUE(simulator.Inject("late:SWSP:300"));
  const CliResult r = RunCli({"sweep", "stop"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "sweep stopped\n");

  // The delay is armed again for the second run, so that raw has to pick the answer out in the
  // same way as the sweep command.
  ASSERT_TRUE(simulator.Inject("late:SWSP:300"));
  const CliResult raw = RunCli({"--json", "raw", "SWSP"});
  EXPECT_EQ(raw.exitCode, 0) << raw.err;
  const auto objects = JsonLines(raw.out);
  ASSERT_EQ(objects.size(), 1u);
  // If raw took the first frame it received, the decoded code would be that of a report and not
  // SWSP.
  EXPECT_EQ(objects[0]["decoded"]["code"], "SWSP");
  EXPECT_EQ(objects[0]["decoded"]["kind"], "sweep-stopped");
}

// Writes the trace to a file in the test's private directory and reads it back once the child has
// ended, when the closing line must be there too.
TEST_F(CliCommands, TraceHoldsEveryFrameInHexAndWords) {
  const std::string trace = home.dir() + "/trace.txt";
  const CliResult r = RunCli({"--trace", trace, "wl", "get"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::ifstream in(trace);
  std::stringstream text;
  text << in.rdbuf();
  const std::string t = text.str();
  // A time of day with six decimals, at least one space, then a signed number of seconds with six
  // decimals, as in "12:34:56.000123 +0.001500 ".
  const std::regex stamp(R"(\d\d:\d\d:\d\d\.\d{6} +\+\d+\.\d{6} )");
  EXPECT_TRUE(std::regex_search(t, stamp)) << t;
  // The request and its answer each take one line: direction, code, the frame in hex, and after
  // the bar the same wording that raw prints in brackets.
  EXPECT_NE(t.find("> GTWL AA 47 54 57 4C 00 00 01 3E | read wavelength"), std::string::npos) << t;
  EXPECT_NE(t.find("< GTWL AA 47 54 57 4C 00 03 00 00 00 13 FD 30 02 81 | wavelength 1310.000 nm"),
            std::string::npos)
      << t;
  // The note about closing must be written even for a run with a single request.
  EXPECT_NE(t.find("# port closed"), std::string::npos) << t;
  // The header names the device the COM name leads to (the simulator's link), not the
  // system's own device for that number.
  const std::string header = t.substr(0, t.find('\n'));
  EXPECT_NE(header.find("port COM4 (" + home.PortLink(4) + ")"), std::string::npos) << header;
}

// A unit whose identity record holds terminal escapes, line breaks and bytes that are not
// UTF-8: every way dezectl shows it prints only printable ASCII, and JSON keeps the bytes.
class CliUnitText : public CliTest {
 protected:
  // The base SetUp has to come first, since it starts the simulator that takes the new identity.
  // It does not switch the laser on, which is why the expected text below says OFF.
  void SetUp() override {
    CliTest::SetUp();
    sim::UnitIdentity id;
    id.partNumber = "\x1b]0;owned\x07PN";   // retitles the terminal
    id.serialNumber = "\x1b[2J\xff\xfeSN";  // clears the screen; two stray bytes
    id.manufactureDate = "2024\r\n03";      // a line break inside a field
    // The digit 2 is written as \x32 because a hex escape takes in every hex digit that follows,
    // so "\x9b2" would be read as one oversized escape.
    id.firmwareVersion = "V\xc2\x9b\x32J";  // U+009B: a one-character CSI
    id.pcbVersion = "R\xe9v";               // Latin-1, not UTF-8
    simulator.Model()->SetIdentity(id);
  }

  // True when the text holds nothing but newlines and the characters 0x20 to 0x7E. A carriage
  // return, tab, escape or DEL makes it false.
  static bool PrintableAsciiLines(const std::string& s) {
    // Bytes from 0x80 up fail whether char is signed or not: as negative numbers they are below
    // 0x20, as positive ones they are not below 0x7F.
    return std::all_of(s.begin(), s.end(),
                       [](char ch) { return ch == '\n' || (ch >= 0x20 && ch < 0x7F); });
  }
};

struct UnitTextCase {
  const char* name;
  std::vector<std::string> args;
  std::function<void(const CliResult&)> check;
};

// Runs each way of showing the identity against the same unit. The general check for printable
// output comes before the exact one, and covers stderr as well as stdout.
TEST_F(CliUnitText, IdentityTextIsEscapedInTextAndKeptInJson) {
  // Returns the single object of the output, or null when there is not exactly one. Looking up a
  // field in that null throws, which fails the test.
  const auto json = [](const CliResult& r) {
    const auto objects = JsonLines(r.out);
    return objects.size() == 1 ? objects[0] : Json();
  };
  const UnitTextCase cases[] = {
      {"info",
       {"info"},
       [](const CliResult& r) {
         // Each byte outside printable ASCII becomes \x and two lowercase hex digits, one escape
         // per byte even inside a UTF-8 sequence: C2 9B 32 4A is printed as \xc2\x9b2J. The line
         // break in the date is escaped too, so a field cannot start a line of its own.
         EXPECT_EQ(r.out,
                   "DEZE PN: \\x1b]0;owned\\x07PN\n"
                   "DEZE SN: \\x1b[2J\\xff\\xfeSN\n"
                   "Manufacture Date: 2024\\x0d\\x0a03\n"
                   "DEZE FW Version: V\\xc2\\x9b2J\n"
                   "DEZE PCB Version: R\\xe9v\n"
                   "DEZE PCB Temp: 35.2 C\n"
                   "Laser is OFF\n"
                   "Laser WL=[1260.000, 1360.000]nm\n");
       }},
      {"--json info",
       {"--json", "info"},
       [&](const CliResult& r) {
         const Json j = json(r);
         // Control characters are valid in a JSON string once escaped, so parsing gives the same
         // bytes back.
         EXPECT_EQ(j["partNumber"], "\x1b]0;owned\x07PN");
         EXPECT_EQ(j["partNumberHex"], "1B 5D 30 3B 6F 77 6E 65 64 07 50 4E");
         // FF and FE cannot occur in UTF-8, so each turns into U+FFFD, the bytes EF BF BD. The Hex
         // field beside it keeps the original bytes, which the replacement loses.
         EXPECT_EQ(j["serialNumber"], "\x1b[2J\xEF\xBF\xBD\xEF\xBF\xBDSN");
         EXPECT_EQ(j["serialNumberHex"], "1B 5B 32 4A FF FE 53 4E");
         EXPECT_EQ(j["manufactureDate"], "2024\r\n03");
         EXPECT_EQ(j["manufactureDateHex"], "32 30 32 34 0D 0A 30 33");
         // C2 9B is valid UTF-8 for U+009B, so it comes through unchanged. As stdout must still be
         // printable ASCII, it has to be written there as an escape.
         EXPECT_EQ(j["firmwareVersion"], "V\xc2\x9b\x32J");
         EXPECT_EQ(j["firmwareVersionHex"], "56 C2 9B 32 4A");
         EXPECT_EQ(j["pcbVersion"], "R\xEF\xBF\xBDv");
         EXPECT_EQ(j["pcbVersionHex"], "52 E9 76");
         EXPECT_DOUBLE_EQ(j["rangeToNm"].get<double>(), 1360.0);
       }},
      {"raw",
       {"raw", "SNFV", "0000"},
       [](const CliResult& r) {
         EXPECT_NE(
             r.out.find(
                 "(identity \\x1b]0;owned\\x07PN \\x1b[2J\\xff\\xfeSN, firmware V\\xc2\\x9b2J)"),
             std::string::npos)
             << r.out;
         // Raw also lists the identity line by line, indented by two spaces, with the same
         // escaping.
         EXPECT_NE(r.out.find("\n  Manufacture Date: 2024\\x0d\\x0a03\n"), std::string::npos)
             << r.out;
       }},
      {"--json raw",
       {"--json", "raw", "SNFV", "0000"},
       [&](const CliResult& r) {
         const Json d = json(r)["decoded"];
         EXPECT_EQ(d["serialNumber"], "\x1b[2J\xEF\xBF\xBD\xEF\xBF\xBDSN");
         EXPECT_EQ(d["serialNumberHex"], "1B 5B 32 4A FF FE 53 4E");
         ASSERT_TRUE(d["lines"].is_array());
         // Counted from zero, the fifth line of the info text. These ready-made lines go through
         // the same UTF-8 replacement as the separate fields.
         EXPECT_EQ(d["lines"][4], "DEZE PCB Version: R\xEF\xBF\xBDv");
       }},
      {"trace",
       {"--trace", "-", "info"},
       [](const CliResult& r) {
         // With "-" the trace goes to stderr, so it needs the escaping as much as stdout does.
         EXPECT_NE(
             r.err.find(
                 "| identity \\x1b]0;owned\\x07PN \\x1b[2J\\xff\\xfeSN, firmware V\\xc2\\x9b2J"),
             std::string::npos)
             << r.err;
       }},
  };
  for (const UnitTextCase& c : cases) {
    SCOPED_TRACE(c.name);
    const CliResult r = RunCli(c.args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(PrintableAsciiLines(r.out)) << r.out;
    EXPECT_TRUE(PrintableAsciiLines(r.err)) << r.err;
    c.check(r);
  }
}

// Looks for the words and lines anywhere in the help text, so their order and the text around them
// may change.
TEST_F(CliCommands, HelpListsCommandsAndExitCodes) {
  const CliResult r = RunCli({"--help"});
  EXPECT_EQ(r.exitCode, 0);
  for (const char* word : {"ports", "info", "state", "wl", "power", "laser", "sweep", "ref", "fw",
                           "raw", "--port", "--baud", "--timeout", "--json", "--trace"})
    EXPECT_NE(r.out.find(word), std::string::npos) << word;
  // These strings include the column spacing, so a change of layout in the exit code table fails
  // here. 130 is 128 plus 2, the number of SIGINT.
  for (const char* line :
       {"0    success", "1    the unit answered with an error status", "2    usage error",
        "3    link error", "4    no answer in time", "5    checksum or framing error",
        "6    bad firmware file", "130  interrupted"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line;
}

TEST_F(CliCommands, PortsShowsTheComLinkToTheUnit) {
  const CliResult r = RunCli({"--json", "ports"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto objects = JsonLines(r.out);
  ASSERT_EQ(objects.size(), 1u);
  const Json& mappings = objects[0]["mappings"];
  // The child sees only the private configuration directory, so the simulator's link is the one
  // mapping it can list, whatever the host has set up.
  ASSERT_EQ(mappings.size(), 1u) << r.out;
  EXPECT_EQ(mappings[0]["com"], "COM4");
  // The target is the pty device itself, not the path of the link that leads to it.
  EXPECT_EQ(mappings[0]["target"], simulator.SlavePath());
  EXPECT_EQ(mappings[0]["present"], true);
  // The content of this list depends on the machine, so only its type is checked.
  EXPECT_TRUE(objects[0]["ports"].is_array());

  const CliResult text = RunCli({"ports"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_NE(text.out.find("  COM4 -> " + simulator.SlavePath()), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Serial ports:"), std::string::npos) << text.out;
}

// Checks the files alone: every row is run as text and as JSON, and the unit must not have been
// sent anything at the end.
TEST_F(CliCommands, FirmwareCheckJudgesFilesWithoutTouchingTheUnit) {
  Bytes bad = MakeFirmware(2);
  // Only the case of the first letter changes, so the magic must be compared exactly.
  bad[0] = 'v';
  Bytes shortImage = MakeFirmware(3);
  // The header still announces 3 pages while 2048 bytes remain, so the length has to be compared
  // with the header's count.
  shortImage.resize(2 * kPageSize);
  struct Case {
    const char* name;
    std::string path;
    int exitCode;
    const char* text;
  };
  const Case cases[] = {
      {"valid", TempFile("ok.bin", MakeFirmware(3)), 0,
       "valid firmware image, 3 pages (3072 bytes)"},
      {"bad header", TempFile("bad.bin", bad), 6,
       "invalid firmware image: the file does not begin with a VIZUZU"},
      {"short", TempFile("short.bin", shortImage), 6,
       "invalid firmware image: the file is shorter"},
      {"missing", home.dir() + "/none.bin", 6, "cannot read the firmware file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CliResult r = RunCli({"fw", "check", c.path});
    EXPECT_EQ(r.exitCode, c.exitCode);
    // The verdict on a good file is a result and goes to stdout; a bad file is an error and goes
    // to stderr.
    EXPECT_NE((c.exitCode == 0 ? r.out : r.err).find(c.text), std::string::npos) << r.out << r.err;
    if (c.exitCode != 0) {
      ASSERT_EQ(r.ErrLines().size(), 1u);
      // The error line names the file where other commands name the port.
      EXPECT_EQ(r.err.rfind("dezectl: " + c.path + ": ", 0), 0u) << r.err;
    }
    const CliResult j = RunCli({"--json", "fw", "check", c.path});
    const auto objects = JsonLines(j.out);
    ASSERT_EQ(objects.size(), 1u);
    // A rejected file still gives one JSON object on stdout, with valid set to false, even when it
    // cannot be read at all.
    EXPECT_EQ(objects[0]["valid"], c.exitCode == 0);
    if (c.exitCode == 0) {
      EXPECT_EQ(objects[0]["pages"], 3);
    }
  }
  EXPECT_TRUE(simulator.Requests().empty());
}

}  // namespace
}  // namespace deze::test
