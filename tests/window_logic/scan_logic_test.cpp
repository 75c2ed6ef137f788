// The power-scan window's rules without Qt: reading the fields, the progress texts, the
// nearest point under the cross-hair, and keeping the scan's answers away from the main
// window in whichever order the scan thread and the receive thread get there.
#include "window_logic/scan_logic.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ops/scan_csv.h"
#include "wire/frame.h"

namespace deze::ui {
namespace {

// ---------------------------------------------------------------------------------------
// Fields

ScanFieldsText GoodFields() { return {"1260", "1340", "5", "0", "1", "1"}; }

TEST(ScanFields, GoodFieldsBecomeSettings) {
  ScanFieldsText t{" 1340.5 ", "1260", "0.25", "20", "4", "0.5"};
  const ParsedScanFields s = ParseScanFields(t, false);
  ASSERT_EQ(s.bad, ScanField::None) << s.error;
  EXPECT_DOUBLE_EQ(s.scan.startNm, 1340.5);
  EXPECT_DOUBLE_EQ(s.scan.stopNm, 1260.0);  // a reverse scan is allowed
  EXPECT_DOUBLE_EQ(s.scan.stepNm, 0.25);
  EXPECT_EQ(s.scan.settleMs, 20);
  EXPECT_EQ(s.scan.averages, 4);

  const ParsedScanFields m = ParseScanFields(t, true);
  ASSERT_EQ(m.bad, ScanField::None) << m.error;
  EXPECT_DOUBLE_EQ(m.monitor.intervalS, 0.5);
  EXPECT_DOUBLE_EQ(m.monitor.durationS, 0.0);  // until stopped
}

// Each refused value names its field; a monitor does not read the scan's fields and a scan
// does not read the interval. Numbers beyond the limits every front-end applies are refused
// here as well, with the limit named.
TEST(ScanFields, RefusedValuesNameTheirField) {
  struct Case {
    const char* what;
    std::string ScanFieldsText::*member;
    const char* text;
    bool monitor;
    ScanField bad;
    const char* says = "";
  };
  const Case cases[] = {
      {"empty start", &ScanFieldsText::startNm, "", false, ScanField::Start},
      {"trailing junk", &ScanFieldsText::stopNm, "1340nm", false, ScanField::Stop},
      {"infinite stop", &ScanFieldsText::stopNm, "inf", false, ScanField::Stop},
      {"not a number", &ScanFieldsText::startNm, "nan", false, ScanField::Start},
      {"zero step", &ScanFieldsText::stepNm, "0", false, ScanField::Step},
      {"negative step", &ScanFieldsText::stepNm, "-5", false, ScanField::Step},
      {"negative settle", &ScanFieldsText::settleMs, "-1", false, ScanField::Settle},
      {"fractional settle", &ScanFieldsText::settleMs, "2.5", false, ScanField::Settle},
      {"no reads", &ScanFieldsText::averages, "0", false, ScanField::Averages},
      {"zero interval", &ScanFieldsText::intervalS, "0", true, ScanField::Interval},
      {"word interval", &ScanFieldsText::intervalS, "often", true, ScanField::Interval},
      {"bad interval, scan", &ScanFieldsText::intervalS, "often", false, ScanField::None},
      {"bad step, monitor", &ScanFieldsText::stepNm, "0", true, ScanField::None},
      {"step below 1 pm", &ScanFieldsText::stepNm, "0.0008", false, ScanField::Step,
       "the step is below the unit's 1 pm"},
      {"a million points and more", &ScanFieldsText::startNm, "-5e6", false, ScanField::Step,
       "The scan would have 1,000,269 points, more than 1,000,000 points"},
      {"interval beyond a day", &ScanFieldsText::intervalS, "1e10", true, ScanField::Interval,
       "86,400 s (1 day)"},
      {"interval below 1 ms", &ScanFieldsText::intervalS, "1e-300", true, ScanField::Interval,
       "1 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScanFieldsText t = GoodFields();
    t.*c.member = c.text;
    const ParsedScanFields p = ParseScanFields(t, c.monitor);
    EXPECT_EQ(p.bad, c.bad);
    EXPECT_EQ(p.error.empty(), c.bad == ScanField::None) << p.error;
    EXPECT_NE(p.error.find(c.says), std::string::npos) << p.error;
  }
}

TEST(ScanFields, PrefilledFromTheSweepFields) {
  const ScanFieldsText t = PrefillScanFields(1500.25f, 1510.0f, -0.5f, 200);
  EXPECT_EQ(t.startNm, "1500.25");
  EXPECT_EQ(t.stopNm, "1510");
  EXPECT_EQ(t.stepNm, "0.5");  // a magnitude: the direction comes from start and stop
  EXPECT_EQ(t.settleMs, "200");
  EXPECT_EQ(t.averages, "1");
  EXPECT_EQ(ParseScanFields(t, false).bad, ScanField::None);
  EXPECT_EQ(PrefillScanFields(1500, 1510, 1, -3).settleMs, "0");
}

// ---------------------------------------------------------------------------------------
// Progress and read-out

TEST(ScanProgressText, TimeLeftAndPerMille) {
  struct Case {
    double seconds;
    const char* text;
  };
  const Case cases[] = {
      {-1.0, ""},          {0.0, "0 s left"},         {0.2, "1 s left"},
      {59.0, "59 s left"}, {65.0, "1 min 05 s left"}, {3725.0, "1 h 02 min left"}};
  for (const Case& c : cases) EXPECT_EQ(TimeLeftText(c.seconds), c.text) << c.seconds;

  EXPECT_EQ(ProgressPerMille({0, 0, 1.0, -1.0}), -1);  // an open-ended monitor
  EXPECT_EQ(ProgressPerMille({0, 101, 0.0, -1.0}), 0);
  EXPECT_EQ(ProgressPerMille({50, 101, 0.0, -1.0}), 495);
  EXPECT_EQ(ProgressPerMille({101, 101, 0.0, -1.0}), 1000);
}

// The status line once a run has ended: the count in the singular or plural, and a run
// stopped for a main-window action names it.
TEST(ScanProgressText, StatusLines) {
  struct Case {
    ScanEnd end;
    int64_t points;
    ScanStopCause cause;
    const char* text;
  };
  const Case cases[] = {
      {ScanEnd::Completed, 1, ScanStopCause::None, "Done: 1 point."},
      {ScanEnd::Stopped, 1, ScanStopCause::None, "Stopped: 1 point kept."},
      {ScanEnd::Stopped, 0, ScanStopCause::None, "Stopped: 0 points kept."},
      {ScanEnd::Stopped, 17, ScanStopCause::SweepStarted,
       "Stopped because a sweep was started: 17 points kept."},
      {ScanEnd::Stopped, 2, ScanStopCause::LaserSwitchedOff,
       "Stopped because the laser was switched off: 2 points kept."},
      {ScanEnd::Stopped, 2, ScanStopCause::PortChanged,
       "Stopped because the port was changed: 2 points kept."},
      // A run that ended on its own before the stop came says how it ended.
      {ScanEnd::Completed, 5, ScanStopCause::SweepStarted, "Done: 5 points."},
  };
  for (const Case& c : cases) EXPECT_EQ(ScanStatusLine(c.end, c.points, -1, "", c.cause), c.text);
}

TEST(ScanProgressText, MonitorCountsPointsAndTime) {
  EXPECT_EQ(MonitorStatusLine(1, 0.0), "Monitoring: 1 point in 0 s.");
  EXPECT_EQ(MonitorStatusLine(125, 124.7), "Monitoring: 125 points in 2 min 04 s.");
  EXPECT_EQ(MonitorStatusLine(86400, 86399.0), "Monitoring: 86400 points in 23 h 59 min.");
}

// Axis ticks fall on round numbers: 1, 2 or 5 times a power of ten, not more than asked
// for, and labels with the decimals the interval needs.
TEST(ScanAxis, TicksOnRoundNumbers) {
  struct Case {
    double span;
    double interval;
    int decimals;
  };
  const Case cases[] = {
      {125.0, 20.0, 0},  // a monitor's 100 s shown with its quarter ahead
      {100.0, 20.0, 0}, {80.0, 10.0, 0},    {10.75, 2.0, 0}, {1.0, 0.2, 1},
      {0.05, 0.01, 2},  {3600.0, 500.0, 0}, {7.0, 1.0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.span);
    const double i = NiceTickInterval(c.span, 8);
    EXPECT_NEAR(i, c.interval, c.interval * 1e-9);
    EXPECT_LE(c.span / i, 8.0 + 1e-9);
    EXPECT_EQ(TickDecimals(i), c.decimals);
  }
  EXPECT_EQ(NiceTickInterval(0.0, 8), 1.0);  // an empty span still gets ticks
}

// Runs' colours are told apart: no two of the first twenty (more traces than a plot shows
// usefully) come close.
TEST(ScanTraceColour, NeighbouringRunsNeverShareAColour) {
  constexpr int kRuns = 20;
  for (int i = 0; i < kRuns; ++i) {
    const TraceRgb a = TraceColour(i);
    for (const int v : {a.r, a.g, a.b}) ASSERT_TRUE(v >= 0 && v <= 255) << i;
    for (int j = 0; j < i; ++j) {
      const TraceRgb b = TraceColour(j);
      const int d = std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b);
      EXPECT_GE(d, 30) << i << " and " << j;
    }
  }
}

// The scan window opens beside the main window: right when it fits, else left, else on the
// roomier side, always on the screen.
TEST(ScanPlacement, BesideTheMainWindow) {
  const ScreenRect screen{0, 0, 1920, 1080};
  struct Case {
    const char* what;
    ScreenRect main;
    int w, h;
    ScreenPos at;
  };
  const Case cases[] = {
      {"right", {100, 50, 600, 400}, 900, 600, {708, 50}},
      {"left", {1000, 50, 600, 400}, 900, 600, {92, 50}},
      {"neither: the roomier right, kept on screen", {600, 50, 600, 400}, 900, 600, {1020, 50}},
      {"lower edge", {100, 700, 600, 300}, 900, 600, {708, 480}},
      {"wider than the screen", {100, 50, 600, 400}, 2500, 600, {0, 50}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ScreenPos p = PlaceBeside(c.main, c.w, c.h, screen);
    EXPECT_EQ(p.x, c.at.x);
    EXPECT_EQ(p.y, c.at.y);
  }
}

// Nearness is measured on screen: a point far in nanometres can be the nearest when the
// axis shows many nanometres per pixel.
TEST(ScanReadout, NearestPointOnScreen) {
  const std::vector<PlotPoint> pts = {{1300.0, -10.0}, {1310.0, -3.0}, {1320.0, -3.1}};
  // 1 nm and 0.01 dB a pixel: the power difference dominates.
  EXPECT_EQ(NearestPoint(pts, 1302.0, -3.0, 1.0, 0.01), 1);
  // 0.01 nm and 1 dB a pixel: the wavelength difference dominates.
  EXPECT_EQ(NearestPoint(pts, 1302.0, -3.0, 0.01, 1.0), 0);
  EXPECT_EQ(NearestPoint(pts, 1319.0, -3.0, 1.0, 1.0), 2);
  EXPECT_EQ(NearestPoint({}, 1300.0, 0.0, 1.0, 1.0), -1);
  EXPECT_EQ(NearestPoint(pts, 1300.0, 0.0, 0.0, 1.0), -1);  // no plot area yet

  EXPECT_EQ(ReadoutText({1310.0, -3.214}, false), "1310.000 nm  -3.21 dBm");
  EXPECT_EQ(ReadoutText({12.04, -3.0}, true), "12.0 s  -3.00 dBm");
  EXPECT_EQ(ReadoutText({1310.5, -19.874}, false, true), "1310.500 nm  -19.87 dB");
}

// A long run draws means of groups of points: every point while the run is short, never
// more than the limit after, each drawn point the mean of its own consecutive group, the
// last one following the newest point.
TEST(ScanDrawnTrace, LongRunsDrawGroupedMeans) {
  constexpr std::size_t kMax = 8;
  DrawnTrace t(kMax);
  std::vector<PlotPoint> all;
  std::size_t redraws = 0;
  for (int i = 0; i < 100; ++i) {
    const PlotPoint p{1300.0 + i, (i % 3) * 1.0};
    all.push_back(p);
    const DrawnTrace::Change c = t.Add(p);
    redraws += c == DrawnTrace::Change::Redrawn;
    if (all.size() <= kMax) {
      ASSERT_EQ(c, DrawnTrace::Change::Appended) << i;
      ASSERT_EQ(t.Drawn().size(), all.size());
      EXPECT_DOUBLE_EQ(t.Drawn().back().x, p.x);
    }
    ASSERT_LE(t.Drawn().size(), kMax) << i;
    // Each drawn point is the mean of its group of measured points.
    const std::size_t g = t.Group();
    for (std::size_t d = 0; d < t.Drawn().size(); ++d) {
      const std::size_t from = d * g, to = std::min(all.size(), from + g);
      double sx = 0, sy = 0;
      for (std::size_t k = from; k < to; ++k) sx += all[k].x, sy += all[k].y;
      ASSERT_DOUBLE_EQ(t.Drawn()[d].x, sx / double(to - from)) << i << " " << d;
      ASSERT_DOUBLE_EQ(t.Drawn()[d].y, sy / double(to - from)) << i << " " << d;
    }
    ASSERT_EQ((t.Drawn().size() - 1) * g < all.size() && all.size() <= t.Drawn().size() * g, true)
        << i;
  }
  EXPECT_EQ(t.Measured(), 100u);
  EXPECT_EQ(t.Group(), 16u);  // 8 drawn points of up to 16
  EXPECT_EQ(redraws, 4u);     // at 9, 17, 33 and 65 points
}

// Every point of a run reaches the CSV, past those kept in memory too, in order; a new run
// starts empty.
TEST(ScanRunPoints, EveryPointReachesTheCsvPastTheOnesInMemory) {
  RunPoints run;
  const auto point = [](int64_t i) {
    ScanPoint p;
    p.index = i;
    p.setNm = p.readNm = 1310.0;
    p.powerDbm = -3.0 - static_cast<double>(i % 7);
    p.seconds = static_cast<double>(i);
    return p;
  };
  constexpr int64_t kPoints = static_cast<int64_t>(kRunPointsInMemory) + 2345;
  for (int64_t i = 0; i < kPoints; ++i) run.Add(point(i));
  EXPECT_EQ(run.Count(), kPoints);
  EXPECT_EQ(run.InMemory().size(), kRunPointsInMemory);
  const std::string csv = run.CsvText();
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = csv.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(csv.substr(at, end - at));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kPoints) + 1);
  EXPECT_EQ(lines.front(), ScanCsvHeader());
  EXPECT_EQ(lines[1], ScanCsvLine(point(0)));
  EXPECT_EQ(lines.back(), ScanCsvLine(point(kPoints - 1)));
  // Reading it back leaves the run open for more points.
  run.Add(point(kPoints));
  EXPECT_EQ(run.CsvText().size(), csv.size() + ScanCsvLine(point(kPoints)).size() + 1);

  run.Clear();
  EXPECT_TRUE(run.Empty());
  EXPECT_EQ(run.CsvText(), ScanCsvHeader() + "\n");
}

// ---------------------------------------------------------------------------------------
// The power meter as the detector

TEST(ScanMeter, AddressField) {
  struct Case {
    const char* text;
    bool ok;
    MeterAddress::Kind kind;
    const char* addressOrError;  // the address taken, or a part of the refusal
  };
  const Case cases[] = {
      {"tcp://127.0.0.1:5025", true, MeterAddress::Kind::Tcp, "tcp://127.0.0.1:5025"},
      {"  tcp://127.0.0.1:5025\t", true, MeterAddress::Kind::Tcp, "tcp://127.0.0.1:5025"},
      {"/dev/usbtmc0", true, MeterAddress::Kind::Device, "/dev/usbtmc0"},
      {"", false, {}, "Enter the power meter's address"},
      {"   ", false, {}, "Enter the power meter's address"},
      {"usbtmc0", false, {}, "Power meter address: usbtmc0: "},
      {"udp://127.0.0.1:5025", false, {}, "Power meter address: "},
  };
  for (const Case& c : cases) {
    const MeterField f = ParseMeterField(c.text);
    ASSERT_EQ(f.address.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(f.address->text, c.addressOrError) << c.text;
      EXPECT_EQ(f.address->kind, c.kind) << c.text;
      EXPECT_TRUE(f.error.empty()) << c.text;
    } else {
      EXPECT_NE(f.error.find(c.addressOrError), std::string::npos) << c.text << ": " << f.error;
    }
  }
}

// The query: one line of printable ASCII within its limit; the refusal says what to fix.
TEST(ScanMeter, QueryField) {
  struct Case {
    std::string text;
    const char* queryOrError;  // the query taken, or a part of the refusal
    bool ok;
  };
  const std::string longest(kMaxMeterQuery, 'Q');
  const Case cases[] = {
      {"READ:POW?", "READ:POW?", true},
      {" \tMEAS:POW?  ", "MEAS:POW?", true},
      {"SENS:POW:UNIT W;:READ?", "SENS:POW:UNIT W;:READ?", true},
      {longest, longest.c_str(), true},
      {"", "Enter the power meter's query", false},
      {" \t ", "Enter the power meter's query", false},
      {longest + "Q", "Power meter query: at most 64 characters", false},
      {"READ?\r\n*RST", "Power meter query: printable ASCII", false},
      {"READ?\x1b[2J", "Power meter query: printable ASCII", false},
      {"READ\tPOW?", "Power meter query: printable ASCII", false},
      {std::string("READ?\0", 6), "Power meter query: printable ASCII", false},
      {"READ:POW\xc2\xb5?", "Power meter query: printable ASCII", false},
  };
  for (const Case& c : cases) {
    const ParsedMeterQuery f = ParseMeterQueryField(c.text);
    ASSERT_EQ(f.query.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*f.query, c.queryOrError);
      EXPECT_TRUE(f.error.empty()) << c.text;
      // What the field takes, the settings file keeps.
      EXPECT_TRUE(MeterQueryOk(*f.query)) << c.text;
    } else {
      EXPECT_EQ(f.error.rfind(c.queryOrError, 0), 0u) << c.text << ": " << f.error;
    }
  }
}

TEST(ScanMeter, Enabling) {
  struct Case {
    const char* what;
    ScanWindowState state;
    ScanEnabling want;
  };
  // scanFields, intervalField, modeChoice, detectorChoice, meterAddress, meterOptions,
  // testMeter, takeReference, clearReference, start, stop, exportCsv
  const Case cases[] = {
      {"idle, unit power",
       {false, false, false, false, false, false},
       {true, false, true, true, false, false, false, false, false, true, false, false}},
      {"idle, meter, a reference and a run",
       {false, false, true, false, true, true},
       {true, false, true, true, true, true, true, true, true, true, false, true}},
      {"testing the meter: no run, no second test",
       {false, false, true, true, true, false},
       {true, false, true, true, false, false, false, false, true, false, false, false}},
      {"testing, unit power chosen meanwhile: a scan may start",
       {false, false, false, true, false, false},
       {true, false, true, true, false, false, false, false, false, true, false, false}},
      {"monitor: the unit's power only",
       {false, true, true, false, true, false},
       {false, true, true, false, false, false, false, false, true, true, false, false}},
      {"running with the meter",
       {true, false, true, false, true, true},
       {false, false, false, false, false, false, false, false, false, false, true, false}},
  };
  for (const Case& c : cases) {
    const ScanEnabling e = ScanEnablingOf(c.state);
    const bool got[] = {e.scanFields,     e.intervalField, e.modeChoice, e.detectorChoice,
                        e.meterAddress,   e.meterOptions,  e.testMeter,  e.takeReference,
                        e.clearReference, e.start,         e.stop,       e.exportCsv};
    const bool want[] = {c.want.scanFields,     c.want.intervalField, c.want.modeChoice,
                         c.want.detectorChoice, c.want.meterAddress,  c.want.meterOptions,
                         c.want.testMeter,      c.want.takeReference, c.want.clearReference,
                         c.want.start,          c.want.stop,          c.want.exportCsv};
    for (std::size_t i = 0; i < std::size(got); ++i)
      EXPECT_EQ(got[i], want[i]) << c.what << ", control " << i;
    // The query and unit go with the address, whatever goes on.
    EXPECT_EQ(e.meterOptions, e.meterAddress) << c.what;
  }
}

TEST(ScanMeter, PlottedValueIsTheTransmissionAndNoLightIsNone) {
  ScanPoint p;
  p.powerDbm = 5.5;
  EXPECT_EQ(PlottedValue(p), 5.5);
  p.meter = OpticalLevel{false, -14.0};
  p.transmission = OpticalLevel{false, -19.5};
  EXPECT_EQ(PlottedValue(p), -19.5);
  p.meter = p.transmission = OpticalLevel{true, 0.0};
  EXPECT_EQ(PlottedValue(p), std::nullopt);
}

TEST(ScanMeter, Texts) {
  EXPECT_EQ(MeterTestLine(true, "ACME,PM1,7,1.0"), "Power meter: ACME,PM1,7,1.0.");
  EXPECT_EQ(MeterTestLine(false, "power meter tcp://h:1: no answer to *IDN? in 3.0 s"),
            "Power meter test failed: power meter tcp://h:1: no answer to *IDN? in 3.0 s.");
  EXPECT_EQ(WithMeterIdentity("Done: 3 points.", "ACME,PM1"),
            "Done: 3 points. Power meter: ACME,PM1.");
  EXPECT_EQ(WithMeterIdentity("Not started: no meter.", ""), "Not started: no meter.");

  EXPECT_EQ(TraceName(3, "10:42:10", false, ""), "3  10:42:10");
  EXPECT_EQ(TraceName(2, "10:41:02", true, ""), "Reference 10:41:02");
  EXPECT_EQ(TraceName(4, "10:43:00", false, ReferenceName("10:41:02")),
            "4  10:43:00 vs Reference 10:41:02");

  EXPECT_EQ(ReferenceEndLine(ScanEnd::Completed, 201, "Done: 201 points.", "Reference 10:41:02"),
            "Reference 10:41:02 taken: 201 points.");
  EXPECT_EQ(ReferenceEndLine(ScanEnd::Stopped, 12, "Stopped: 12 points kept.", "Reference x"),
            "No reference taken. Stopped: 12 points kept.");
}

// A meter run's CSV starts with its notes and the meter's header; a new run goes back to
// the plain one.
TEST(ScanRunPoints, MeterRunsHaveTheirOwnHeader) {
  RunPoints run;
  ScanPoint p;
  p.setNm = p.readNm = 1310.5;
  p.powerDbm = 6.0;
  p.meter = OpticalLevel{false, -14.0};
  p.transmission = OpticalLevel{false, -20.0};
  ScanMeterNotes notes;
  notes.meter = "ACME,PM1";
  notes.query = "READ:POW?";
  notes.unit = "dBm";
  const std::string head = ScanMeterCsvNotes(notes) + ScanMeterCsvHeader() + "\n";
  run.SetHeader(head);
  run.Add(p);
  EXPECT_EQ(run.CsvText(), head + ScanCsvLine(p) + "\n");
  std::vector<ScanPoint> back;
  std::string error;
  ASSERT_TRUE(ParseScanCsv(run.CsvText(), &back, &error)) << error;
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].transmission->db, -20.0);
  run.Clear();
  EXPECT_EQ(run.CsvText(), ScanCsvHeader() + "\n");
}

}  // namespace
}  // namespace deze::ui
