// DEZE.ini: the scanf-like partial reads, the formats, malformed files, and what a save may
// change on disk.
#include "settings/settings_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "temp_files.h"

namespace deze::test {
namespace {

constexpr const char* kDefaultFile =
    "3, 0, 1, 0, 10, 200\r\n1500.000, 1260.000, 1340.000, 5.000\r\n";

TEST(SettingsFileText, DefaultsFormatExactly) {
  EXPECT_EQ(FormatSettings(SettingsValues{}), kDefaultFile);
  SettingsValues v;
  v.portIndex = -1;
  v.sweepSpeedIndex = -1;
  v.targetWlNm = 1550.1256;
  v.sweepStartNm = -5.0f;
  v.sweepStepNm = 0.0005f;
  EXPECT_EQ(FormatSettings(v), "-1, 0, 1, -1, 10, 200\r\n1550.126, -5.000, 1340.000, 0.001\r\n");
}

// Each line stops at its first mismatch; fields after it keep their values; line 2 starts
// where line 1 stopped.
TEST(SettingsFileText, PartialReads) {
  struct Case {
    const char* name;
    const char* text;
    SettingsValues want;
  };
  auto with = [](auto f) {
    SettingsValues v;
    f(v);
    return v;
  };
  const Case cases[] = {
      {"empty", "", SettingsValues{}},
      {"full, LF line ends", "5, 1, 3, 2, 25, 50\n1550.125, 1270.5, 1330.25, 0.5\n",
       with([](SettingsValues& v) {
         v.portIndex = 5;
         v.mode = 1;
         v.sweepCycles = 3;
         v.sweepSpeedIndex = 2;
         v.wlStepPm = 25;
         v.dwellMs = 50;
         v.targetWlNm = 1550.125;
         v.sweepStartNm = 1270.5f;
         v.sweepStopNm = 1330.25f;
         v.sweepStepNm = 0.5f;
       })},
      {"five numbers keep the dwell, line 2 still read",
       "2, 0, 4, 1, 30\r\n1400.000, 1300.000, 1310.000, 1.000\r\n", with([](SettingsValues& v) {
         v.portIndex = 2;
         v.sweepCycles = 4;
         v.sweepSpeedIndex = 1;
         v.wlStepPm = 30;
         v.targetWlNm = 1400.0;
         v.sweepStartNm = 1300.0f;
         v.sweepStopNm = 1310.0f;
         v.sweepStepNm = 1.0f;
       })},
      {"letter first: nothing from either line",
       "x3, 0, 1, 0, 10, 200\r\n1400.000, 1300.000, 1310.000, 1.000\r\n", SettingsValues{}},
      {"letter mid-line 1: line 2 starts at it too",
       "7, 2, z, 0, 10, 200\r\n1400.000, 1300.000, 1310.000, 1.000\r\n",
       with([](SettingsValues& v) {
         v.portIndex = 7;
         v.mode = 2;
       })},
      {"separators with any white space", "1 ,2, 3\n", with([](SettingsValues& v) {
         v.portIndex = 1;  // the blank before the comma is a mismatch
       })},
      {"tabs and several blanks after commas", "1,\t2,   3,\n 4, 5, 6 1e3,2.5e1 , 7",
       with([](SettingsValues& v) {
         v.portIndex = 1;
         v.mode = 2;
         v.sweepCycles = 3;
         v.sweepSpeedIndex = 4;
         v.wlStepPm = 5;
         v.dwellMs = 6;
         v.targetWlNm = 1000.0;
         v.sweepStartNm = 25.0f;
       })},
      {"more decimals are read in full", "3, 0, 1, 0, 10, 200\r\n1550.1256789, 1260, 1340, 5\r\n",
       with([](SettingsValues& v) { v.targetWlNm = 1550.1256789; })},
      {"out-of-range values are taken as they are", "-1, 3, -2, 12, 70000, -1\r\n",
       with([](SettingsValues& v) {
         v.portIndex = -1;
         v.mode = 3;
         v.sweepCycles = -2;
         v.sweepSpeedIndex = 12;
         v.wlStepPm = 70000;
         v.dwellMs = -1;
       })},
      {"huge integers clamp", "99999999999, -99999999999\r\n", with([](SettingsValues& v) {
         v.portIndex = 2147483647;
         v.mode = -2147483647 - 1;
       })},
      {"seventh number: line 2 fails at the comma",
       "3, 0, 1, 0, 10, 200, 9\r\n1400, 1300, 1310, 1\r\n", SettingsValues{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsValues v;
    ParseSettings(c.text, &v);
    EXPECT_EQ(v.portIndex, c.want.portIndex);
    EXPECT_EQ(v.mode, c.want.mode);
    EXPECT_EQ(v.sweepCycles, c.want.sweepCycles);
    EXPECT_EQ(v.sweepSpeedIndex, c.want.sweepSpeedIndex);
    EXPECT_EQ(v.wlStepPm, c.want.wlStepPm);
    EXPECT_EQ(v.dwellMs, c.want.dwellMs);
    EXPECT_EQ(v.targetWlNm, c.want.targetWlNm);
    EXPECT_EQ(v.sweepStartNm, c.want.sweepStartNm);
    EXPECT_EQ(v.sweepStopNm, c.want.sweepStopNm);
    EXPECT_EQ(v.sweepStepNm, c.want.sweepStepNm);
  }
}

// What we write, we read back (and so does a scanf-based reader: plain "%d" / "%.3f").
TEST(SettingsFileText, RoundTrip) {
  SettingsValues v;
  v.portIndex = 11;
  v.mode = 2;
  v.sweepCycles = 65535;
  v.sweepSpeedIndex = 9;
  v.wlStepPm = -10;
  v.dwellMs = 1;
  v.targetWlNm = 1299.999;
  v.sweepStartNm = 1260.001f;
  v.sweepStopNm = 1359.5f;
  v.sweepStepNm = 0.125f;
  SettingsValues back;
  ParseSettings(FormatSettings(v), &back);
  EXPECT_EQ(back.portIndex, 11);
  EXPECT_EQ(back.sweepCycles, 65535);
  EXPECT_EQ(back.wlStepPm, -10);
  EXPECT_EQ(back.targetWlNm, 1299.999);
  EXPECT_EQ(back.sweepStartNm, 1260.001f);
  EXPECT_EQ(back.sweepStepNm, 0.125f);
}

// The scan window's meter address is a third line, written only when one is set, so that a
// file without it stays the two lines it always was; a third line that is not a sane
// address leaves the field empty and everything else as read.
TEST(SettingsFileText, MeterAddressLine) {
  SettingsValues v;
  v.meterAddress = "tcp://127.0.0.1:5025";
  const std::string text = FormatSettings(v);
  EXPECT_EQ(text, std::string(kDefaultFile) + "meter: tcp://127.0.0.1:5025\r\n");
  SettingsValues back;
  ParseSettings(text, &back);
  EXPECT_EQ(back.meterAddress, "tcp://127.0.0.1:5025");
  EXPECT_EQ(back.sweepStepNm, 5.0f);

  const std::string lines = "3, 0, 1, 0, 10, 200\r\n1500.000, 1260.000, 1340.000, 5.000";
  struct Case {
    const char* what;
    std::string text;
    const char* want;
  };
  const Case cases[] = {
      {"LF line ends", "3, 0, 1, 0, 10, 200\n1500, 1260, 1340, 5\nmeter: /dev/usbtmc0\n",
       "/dev/usbtmc0"},
      {"no line end after it", lines + "\r\nmeter: tcp://h:1", "tcp://h:1"},
      {"two lines only", lines + "\r\n", ""},
      {"another third line", lines + "\r\nport: 5\r\n", ""},
      {"a control byte", lines + "\r\nmeter: tcp://h:1\x1b[2J\r\n", ""},
      {"a byte above ASCII", lines + "\r\nmeter: tcp://h\xc3\xa9:1\r\n", ""},
      {"too long", lines + "\r\nmeter: " + std::string(kMaxSavedMeterAddress + 1, 'a'), ""},
      {"just long enough", lines + "\r\nmeter: " + std::string(kMaxSavedMeterAddress, 'a'),
       nullptr},
      {"line 2 cut short", "3, 0, 1, 0, 10, 200\r\n1500.000, 1260.000\r\nmeter: tcp://h:1\r\n", ""},
  };
  for (const Case& c : cases) {
    SettingsValues got;
    ParseSettings(c.text, &got);
    const std::string want = c.want ? c.want : std::string(kMaxSavedMeterAddress, 'a');
    EXPECT_EQ(got.meterAddress, want) << c.what;
  }
}

// The meter's query and unit follow the meter line, each written only when it is not the
// default, so that a file of an older version, and one saved with the defaults, stay byte for
// byte what they were; a value that is not a good one is never written, and never read.
TEST(SettingsFileText, MeterQueryAndUnitWritten) {
  const std::string meterLine = "meter: tcp://127.0.0.1:5025\r\n";
  struct Case {
    const char* what;
    const char* address;
    std::string query;
    const char* unit;
    std::string after;  // what the file has after line 2
  };
  const Case cases[] = {
      {"both set", "tcp://127.0.0.1:5025", "MEAS:POW?", "W",
       meterLine + "meter-query: MEAS:POW?\r\nmeter-unit: W\r\n"},
      {"the query only", "tcp://127.0.0.1:5025", "FETC?", "dBm",
       meterLine + "meter-query: FETC?\r\n"},
      {"the unit only, any case", "tcp://127.0.0.1:5025", "READ:POW?", "w",
       meterLine + "meter-unit: W\r\n"},
      {"the defaults: as before", "tcp://127.0.0.1:5025", "READ:POW?", "dBm", meterLine},
      {"the default unit in another case", "tcp://127.0.0.1:5025", "READ:POW?", "DBM", meterLine},
      {"no address: no meter lines at all", "", "MEAS:POW?", "W", ""},
      {"a line end in the query", "tcp://127.0.0.1:5025", "READ?\r\nport: 9", "dBm", meterLine},
      {"an empty query", "tcp://127.0.0.1:5025", "", "dBm", meterLine},
      {"a query too long", "tcp://127.0.0.1:5025", std::string(kMaxMeterQuery + 1, 'Q'), "dBm",
       meterLine},
      {"an unknown unit", "tcp://127.0.0.1:5025", "READ:POW?", "mW", meterLine},
  };
  for (const Case& c : cases) {
    SettingsValues v;
    v.meterAddress = c.address;
    v.meterQuery = c.query;
    v.meterUnit = c.unit;
    const std::string text = FormatSettings(v);
    EXPECT_EQ(text, kDefaultFile + c.after) << c.what;
    // What was written comes back; what was not is the default.
    SettingsValues back;
    ParseSettings(text, &back);
    const bool queryWritten = c.after.find("meter-query: ") != std::string::npos;
    const bool unitWritten = c.after.find("meter-unit: ") != std::string::npos;
    EXPECT_EQ(back.meterQuery, queryWritten ? c.query : kDefaultSavedMeterQuery) << c.what;
    EXPECT_EQ(back.meterUnit, unitWritten ? "W" : kDefaultSavedMeterUnit) << c.what;
  }
}

TEST(SettingsFileText, MeterQueryAndUnitRead) {
  const std::string head =
      "3, 0, 1, 0, 10, 200\r\n1500.000, 1260.000, 1340.000, 5.000\r\nmeter: tcp://h:1\r\n";
  const std::string longest(kMaxMeterQuery, 'Q');
  struct Case {
    const char* what;
    std::string text;
    std::string query;  // what the fields become
    const char* unit;
  };
  const Case cases[] = {
      {"both", head + "meter-query: MEAS:POW?\r\nmeter-unit: W\r\n", "MEAS:POW?", "W"},
      {"the other order, LF ends, no last end", head + "meter-unit: w\nmeter-query: FETC?", "FETC?",
       "W"},
      {"the unit as dBm", head + "meter-unit: DBM\r\n", "READ:POW?", "dBm"},
      {"a query as long as it may be", head + "meter-query: " + longest + "\r\n", longest, "dBm"},
      {"a query with spaces inside", head + "meter-query: SENS:POW:UNIT W;READ?\r\n",
       "SENS:POW:UNIT W;READ?", "dBm"},
      // Hostile or malformed values: the field keeps its default.
      {"a query too long", head + "meter-query: " + longest + "Q\r\n", "READ:POW?", "dBm"},
      {"an empty query", head + "meter-query: \r\nmeter-unit: W\r\n", "READ:POW?", "W"},
      {"a control byte", head + "meter-query: READ?\x1b[2J\r\nmeter-unit: W\r\n", "READ:POW?", "W"},
      {"a zero byte", head + std::string("meter-query: READ?\0x\r\n", 22), "READ:POW?", "dBm"},
      {"a byte above ASCII", head + "meter-query: READ\xc3\xa9?\r\n", "READ:POW?", "dBm"},
      {"a space at its end", head + "meter-query: READ? \r\n", "READ:POW?", "dBm"},
      {"an unknown unit", head + "meter-unit: mW\r\nmeter-query: FETC?\r\n", "FETC?", "dBm"},
      {"a unit with more after it", head + "meter-unit: W W\r\n", "READ:POW?", "dBm"},
      // Only right after the meter line, each once.
      {"another line between", head + "port: 5\r\nmeter-query: FETC?\r\n", "READ:POW?", "dBm"},
      {"a blank line between", head + "\r\nmeter-unit: W\r\n", "READ:POW?", "dBm"},
      {"the query twice", head + "meter-query: FETC?\r\nmeter-query: READ?\r\nmeter-unit: W\r\n",
       "FETC?", "dBm"},
      {"without a meter line",
       "3, 0, 1, 0, 10, 200\r\n1500.000, 1260.000, 1340.000, 5.000\r\nmeter-query: FETC?\r\n",
       "READ:POW?", "dBm"},
      {"after a refused meter line",
       "3, 0, 1, 0, 10, 200\r\n1500, 1260, 1340, 5\r\nmeter: a\x1b\r\nmeter-unit: W\r\n",
       "READ:POW?", "dBm"},
  };
  for (const Case& c : cases) {
    SettingsValues got;
    ParseSettings(c.text, &got);
    EXPECT_EQ(got.meterQuery, c.query) << c.what;
    EXPECT_EQ(got.meterUnit, c.unit) << c.what;
    EXPECT_EQ(got.sweepStepNm, 5.0f) << c.what;
  }
}

// Files that were never written by this program: whatever matches is taken, nothing else,
// and none of them can crash the start-up or make it read without end.
TEST(SettingsFileLoad, MalformedFilesNeverCrash) {
  TempWorkDir dir;
  struct Case {
    const char* what;
    std::string bytes;
    int32_t portIndex;  // what line 1's first field becomes
  };
  std::string noise;
  for (int i = 0; i < 4096; ++i) noise.push_back(static_cast<char>((i * 7919) & 0xFF));
  std::string huge;
  while (huge.size() < (8u << 20)) huge += "1, ";
  const Case cases[] = {
      {"binary noise", noise, 3},
      {"zero bytes", std::string(64, '\0'), 3},
      {"huge: 8 MB of '1, '", huge, 1},
      {"digits then a zero byte", std::string("7, 1\0, 2\r\n", 9), 7},
      {"only a line end", "\r\n", 3},
  };
  for (const auto& c : cases) {
    const std::string path = dir.File("DEZE.ini");
    WriteAll(path, c.bytes);
    SettingsValues v;
    EXPECT_TRUE(LoadSettingsFile(path, &v)) << c.what;
    EXPECT_EQ(v.portIndex, c.portIndex) << c.what;
  }
  // A directory where the file should be: treated like a missing file.
  std::filesystem::remove(dir.File("DEZE.ini"));
  std::filesystem::create_directory(dir.File("DEZE.ini"));
  SettingsValues v;
  v.portIndex = 5;
  LoadSettingsFile(dir.File("DEZE.ini"), &v);
  EXPECT_EQ(v.portIndex, 5);
}

// The save replaces the file by renaming a finished temporary over it; a save that cannot
// finish leaves the old file and no temporary behind.
TEST(SettingsFileSave, ReplacesWholeFilesOnly) {
  TempWorkDir dir;
  const std::string path = dir.File("DEZE.ini");
  WriteAll(path, "old contents\r\n");
  SettingsValues v;
  ASSERT_TRUE(SaveSettingsFile(path, v));
  EXPECT_EQ(ReadAll(path), kDefaultFile);

  // A target that is a directory cannot be replaced.
  const std::string blocked = dir.File("blocked.ini");
  std::filesystem::create_directories(blocked + "/inside");
  EXPECT_FALSE(SaveSettingsFile(blocked, v));
  EXPECT_TRUE(std::filesystem::is_directory(blocked));
  // A directory that does not exist: nothing written at all.
  EXPECT_FALSE(SaveSettingsFile(dir.File("missing/DEZE.ini"), v));

  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.dir()))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"DEZE.ini", "blocked.ini"}));
}

// What a save may change: only the bytes of the file the name leads to. The replace by
// rename is used where it keeps everything else, and the file is rewritten in place where
// it would not. The tests run as root, who may write anything: the permission bits decide.
TEST(SettingsFileSave, ChangesNothingButTheBytes) {
  struct Case {
    const char* what;
    mode_t fileMode;
    mode_t dirMode;
    bool viaLink;     // DEZE.ini is a symbolic link to the file
    bool secondName;  // the file has a hard link beside it
    bool otherOwner;  // the file belongs to another user and group
    bool saved;       // the new text is in the file
    bool sameInode;   // written in place rather than replaced
  };
  const Case cases[] = {
      {"writable file, writable directory", 0644, 0755, false, false, false, true, false},
      {"mode kept", 0600, 0755, false, false, false, true, false},
      {"owner kept", 0640, 0755, false, false, true, true, false},
      {"write-protected file", 0444, 0755, false, false, false, false, true},
      {"write-protected file, read-only directory", 0444, 0555, false, false, false, false, true},
      {"writable file, read-only directory", 0644, 0555, false, false, false, true, true},
      {"through a symbolic link", 0644, 0755, true, false, false, true, false},
      {"write-protected through a link", 0444, 0755, true, false, false, false, true},
      {"a second hard link", 0644, 0755, false, true, false, true, true},
  };
  constexpr uid_t kOtherUser = 4321;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempWorkDir work;
    const std::string dir = work.File("data");
    std::filesystem::create_directory(dir);
    const std::string file = dir + "/" + (c.viaLink ? "real.ini" : "DEZE.ini");
    WriteAll(file, "old\r\n");
    ASSERT_EQ(::chmod(file.c_str(), c.fileMode), 0);
    if (c.otherOwner) {
      ASSERT_EQ(::chown(file.c_str(), kOtherUser, kOtherUser), 0);
    }
    if (c.secondName) std::filesystem::create_hard_link(file, dir + "/copy.ini");
    const std::string name = dir + "/DEZE.ini";
    if (c.viaLink) std::filesystem::create_symlink("real.ini", name);
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    ASSERT_EQ(::chmod(dir.c_str(), c.dirMode), 0);

    EXPECT_EQ(SaveSettingsFile(name, SettingsValues{}), c.saved);

    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    EXPECT_EQ(ReadAll(file), c.saved ? kDefaultFile : "old\r\n");
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(after.st_ino == before.st_ino, c.sameInode);
    if (c.viaLink) {
      EXPECT_TRUE(std::filesystem::is_symlink(name));
    }
    if (c.secondName) {
      EXPECT_EQ(ReadAll(dir + "/copy.ini"), kDefaultFile);
    }
    // No temporary left behind.
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++entries;
    EXPECT_EQ(entries, 1 + c.viaLink + c.secondName);
  }
}

// A new file needs a directory it may write into.
TEST(SettingsFileSave, NewFileOnlyInAWritableDirectory) {
  TempWorkDir work;
  const std::string dir = work.File("data");
  std::filesystem::create_directory(dir);
  ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
  EXPECT_FALSE(SaveSettingsFile(dir + "/DEZE.ini", SettingsValues{}));
  EXPECT_FALSE(std::filesystem::exists(dir + "/DEZE.ini"));
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  EXPECT_TRUE(SaveSettingsFile(dir + "/DEZE.ini", SettingsValues{}));
  EXPECT_EQ(ReadAll(dir + "/DEZE.ini"), kDefaultFile);
}

}  // namespace
}  // namespace deze::test
