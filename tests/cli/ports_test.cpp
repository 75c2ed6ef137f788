// The port listing over a fake /dev and /sys tree, and `dezectl ports` over a mapping
// folder that holds what should not be there.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "cli_process.h"
#include "link/port_names.h"
#include "pty_peer.h"

namespace deze::cli {
namespace {

namespace fs = std::filesystem;

// Builds a throwaway tree of plain files and links, then points PortRoots at it, so both listing
// functions read this tree and not the machine's own devices. Nothing in it is a real device node,
// so the results rest on names, links and the sys entries alone.
TEST(CliPorts, ListsMappingsAndRealSerialPortsWithTheirStableNames) {
  test::TempConfigHome home;
  const fs::path root = home.dir();
  const fs::path dev = root / "dev", sys = root / "sys", maps = root / "deze" / "ports";
  fs::create_directories(dev / "serial" / "by-id");
  // Creates the parent folders first, so callers can write a file at any depth without preparing
  // the path; without a text the file is empty.
  auto touch = [](const fs::path& p, const std::string& text = "") {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  };
  // Devices: a USB adapter, a real UART, a placeholder UART, and a non-serial tty.
  for (const char* name : {"ttyUSB0", "ttyS0", "ttyS1", "tty1", "ttyACM3"}) touch(dev / name);
  fs::create_directories(sys / "ttyUSB0" / "device");
  fs::create_directories(root / "drivers" / "ftdi_sio");
  // The driver is reached through a link, as in sysfs. The name expected below, ftdi_sio, is the
  // last component of the link's target.
  fs::create_directory_symlink(root / "drivers" / "ftdi_sio", sys / "ttyUSB0" / "device" / "driver");
  fs::create_directories(sys / "ttyS0" / "device");
  touch(sys / "ttyS0" / "type", "4\n");
  fs::create_directories(sys / "ttyS1" / "device");
  // Both ttyS entries have a device folder; the value in the type file is the only thing that sets
  // this one apart from ttyS0.
  touch(sys / "ttyS1" / "type", "0\n");
  fs::create_directories(sys / "tty1" / "device");  // not a serial name
  // ttyACM3 has no device behind it in sys: left out.
  fs::create_symlink("../../ttyUSB0", dev / "serial" / "by-id" / "usb-FTDI_FT232R_A10K-if00-port0");

  fs::create_directories(maps);
  // The links are made in the order 4, 12, 2, so the sorted result checked below cannot come from
  // the order of creation.
  fs::create_symlink(dev / "ttyUSB0", maps / "COM4");
  fs::create_symlink(dev / "ttyUSB9", maps / "COM12");  // dangling
  fs::create_symlink(dev / "ttyS0", maps / "COM2");
  touch(maps / "notes.txt");

  PortRoots roots;
  roots.mappings = maps.string();
  roots.dev = dev.string();
  roots.sysTty = sys.string();

  const auto mappings = ListComMappings(roots);
  // An assertion that ends the test, because the lines below index up to mappings[2]. Four entries
  // lie in the folder; notes.txt is not a COM name and does not count.
  ASSERT_EQ(mappings.size(), 3u);
  // The order is by number: 2, 4, 12. Sorting the names as text would put COM12 first.
  EXPECT_EQ(mappings[0].com, "COM2");
  EXPECT_EQ(mappings[1].com, "COM4");
  EXPECT_EQ(mappings[1].target, (dev / "ttyUSB0").string());
  EXPECT_TRUE(mappings[1].present);
  EXPECT_EQ(mappings[2].com, "COM12");
  // Nothing was created at ttyUSB9, yet the mapping is still listed, with present telling the two
  // situations apart.
  EXPECT_FALSE(mappings[2].present);

  const auto ports = ListSystemPorts(roots);
  // Five device names go in and two come out: ttyS1 drops out by its type, tty1 by its name and
  // ttyACM3 for want of a sys entry.
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0].path, (dev / "ttyS0").string());
  EXPECT_TRUE(ports[0].byId.empty());
  EXPECT_EQ(ports[1].path, (dev / "ttyUSB0").string());
  EXPECT_EQ(ports[1].driver, "ftdi_sio");
  ASSERT_EQ(ports[1].byId.size(), 1u);
  // byId holds the path of the stable link itself, not the device it leads to. The link is
  // relative: ../../ttyUSB0 seen from dev/serial/by-id is dev/ttyUSB0, which is how it is matched
  // to this port.
  EXPECT_EQ(ports[1].byId[0], (dev / "serial" / "by-id" / "usb-FTDI_FT232R_A10K-if00-port0").string());
}

// A user who has never made a mapping has no such folder; that must give an empty list and not an
// exception.
TEST(CliPorts, NoMappingDirectoryIsNoMappings) {
  PortRoots roots;
  roots.mappings = "/nonexistent/deze/ports";
  EXPECT_TRUE(ListComMappings(roots).empty());
}

// One layout of the mapping folder with what both output formats must show for it. The text lines
// are compared whole and in order; the json function gets only the "mappings" array.
struct FolderCase {
  const char* name;
  std::function<void(const fs::path& maps)> make;  // lays out the mapping folder
  std::vector<std::string> text;                   // lines under "COM names (...):"
  std::function<void(const nlohmann::json& mappings)> json;
};

TEST(CliPorts, StrangeEntriesInTheMappingFolderAreListedSafelyAndInTime) {
  using nlohmann::json;
  const std::string big(4 << 20, 'x');  // 4 MiB, far beyond what a mapping needs
  // Declared outside the cases because its slave path must exist while the child process runs, or
  // COM4 would be listed as missing.
  test::PtyPeer pty;
  const FolderCase cases[] = {
      {"a link to a pty is a device mapping",
       [&](const fs::path& maps) { fs::create_symlink(pty.slave(), maps / "COM4"); },
       {"  COM4 -> " + pty.slave()},
       [&](const json& m) {
         // A failed ASSERT in a lambda leaves only the lambda, so it guards the m[0] lookups here
         // but does not end the test.
         ASSERT_EQ(m.size(), 1u);
         EXPECT_EQ(m[0]["target"], pty.slave());
         EXPECT_EQ(m[0]["present"], true);
         EXPECT_FALSE(m[0].contains("note"));
       }},
      {"a huge file without a line break",
       [&](const fs::path& maps) { std::ofstream(maps / "COM5") << big; },
       {"  COM5: skipped (its first line is longer than 4096 bytes)"},
       [](const json& m) {
         // A skipped entry keeps its place in the array: the target is empty, present is false and
         // the reason is in the note.
         ASSERT_EQ(m.size(), 1u);
         EXPECT_EQ(m[0]["target"], "");
         EXPECT_EQ(m[0]["present"], false);
         EXPECT_EQ(m[0]["note"], "skipped: its first line is longer than 4096 bytes");
       }},
      {"a huge file with a short first line",
       [&](const fs::path& maps) { std::ofstream(maps / "COM5") << "tcp://lab:4001\n"
                                                                << big; },
       {"  COM5 -> tcp://lab:4001  (network)"},
       [](const json& m) {
         // The limit applies to the first line, not to the file: 14 bytes precede the line break,
         // so the 4 MiB after it do not matter.
         ASSERT_EQ(m.size(), 1u);
         EXPECT_EQ(m[0]["target"], "tcp://lab:4001");
         EXPECT_EQ(m[0]["url"], true);
       }},
      {"a FIFO",
       [](const fs::path& maps) { ASSERT_EQ(mkfifo((maps / "COM6").c_str(), 0600), 0); },
       {"  COM6: skipped (a FIFO is not a mapping)"},
       [](const json& m) {
         // Opening a FIFO for reading normally blocks until a writer comes, and none does here. A
         // listing that tried would run into the child's deadline.
         ASSERT_EQ(m.size(), 1u);
         EXPECT_EQ(m[0]["present"], false);
         EXPECT_EQ(m[0]["note"], "skipped: a FIFO is not a mapping");
       }},
      {"a folder",
       [](const fs::path& maps) { fs::create_directory(maps / "COM7"); },
       {"  COM7: skipped (a folder is not a mapping)"},
       [](const json& m) {
         ASSERT_EQ(m.size(), 1u);
         EXPECT_EQ(m[0]["note"], "skipped: a folder is not a mapping");
       }},
      {"a file whose target is not UTF-8 and holds escapes",
       [](const fs::path& maps) { std::ofstream(maps / "COM8") << "/dev/tty\xff\x1b[2J\n"; },
       {"  COM8 -> /dev/tty\\xff\\x1b[2J  (missing)"},
       [](const json& m) {
         ASSERT_EQ(m.size(), 1u);
         // The two formats treat the bytes differently. Text shows both as visible \xff and \x1b;
         // JSON must be valid UTF-8, so 0xff becomes U+FFFD (EF BF BD), while the escape character
         // is valid and comes back unchanged after parsing.
         EXPECT_EQ(m[0]["target"], "/dev/tty\xEF\xBF\xBD\x1b[2J");
       }},
      {"a link whose target is not UTF-8 and retitles the terminal",
       [](const fs::path& maps) { fs::create_symlink("/dev/\x1b]0;t\x07\xfe", maps / "COM10"); },
       {"  COM10 -> /dev/\\x1b]0;t\\x07\\xfe  (missing)"},
       [](const json& m) {
         ASSERT_EQ(m.size(), 1u);
         EXPECT_EQ(m[0]["target"], "/dev/\x1b]0;t\x07\xEF\xBF\xBD");
       }},
      {"a name that is not UTF-8 is no COM name",
       [](const fs::path& maps) { std::ofstream(maps / "COM9\xff") << "tcp://lab:4001\n"; },
       {"  none; COMn without a link opens /dev/ttyS<n-1>"},
       [](const json& m) { EXPECT_TRUE(m.empty()) << m; }},
  };
  // Accepts line breaks and 0x20 to 0x7E. A byte of 0x80 or above fails whether char is signed
  // (negative, below 0x20) or unsigned (not below 0x7F).
  const auto printable = [](const std::string& s) {
    return std::all_of(s.begin(), s.end(),
                       [](char ch) { return ch == '\n' || (ch >= 0x20 && ch < 0x7F); });
  };
  for (const FolderCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each case keeps one layout's entries out of the next. The make functions
    // create no parent folders, so deze/ports has to exist once the home is built.
    test::TempConfigHome home;
    const fs::path maps = fs::path(home.dir()) / "deze" / "ports";
    c.make(maps);

    // A child that hangs is killed at the deadline: exit code -1.
    const test::CliResult text = test::RunCli({"ports"}, std::chrono::seconds(10));
    ASSERT_EQ(text.exitCode, 0) << text.err;
    EXPECT_TRUE(printable(text.out)) << text.out;
    // Far below the 4 MiB in the huge files, so output that echoed their content would fail here.
    EXPECT_LT(text.out.size(), 16u * 1024);
    const std::string heading = "COM names (" + maps.string() + "):\n";
    std::string expected = heading;
    for (const std::string& line : c.text) expected += line + "\n";
    EXPECT_EQ(text.out.substr(0, expected.size()), expected);
    // The next heading must begin exactly where the expected lines end, so an extra mapping line
    // in between fails even though the prefix matched.
    EXPECT_EQ(text.out.find("Serial ports:", expected.size()), expected.size()) << text.out;

    const test::CliResult j = test::RunCli({"--json", "ports"}, std::chrono::seconds(10));
    ASSERT_EQ(j.exitCode, 0) << j.err;
    EXPECT_TRUE(printable(j.out)) << j.out;
    EXPECT_LT(j.out.size(), 16u * 1024);
    // With exceptions off, bad JSON gives a discarded value, and the assertion below can then
    // print the output.
    const json parsed = json::parse(j.out, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << j.out;
    c.json(parsed["mappings"]);
  }
}

TEST(CliPorts, OpeningThroughAnUnusableMappingFailsWithOneShortLine) {
  // The open's error names the mapping itself, not the megabytes it holds; a FIFO is not
  // waited on.
  test::TempConfigHome home;
  std::ofstream(home.PortLink(5)) << std::string(4 << 20, 'x');
  ASSERT_EQ(mkfifo(home.PortLink(6).c_str(), 0600), 0);
  for (const char* port : {"COM5", "COM6"}) {
    SCOPED_TRACE(port);
    const test::CliResult r =
        test::RunCli({"--port", port, "--timeout", "1", "info"}, std::chrono::seconds(10));
    EXPECT_EQ(r.exitCode, 3) << r.err;
    ASSERT_EQ(r.ErrLines().size(), 1u) << r.err.substr(0, 300);
    EXPECT_LT(r.err.size(), 512u) << r.err.substr(0, 300);
    // Takes the single digit after "COM", so '5' - '0' gives 5; a two-digit port name would need
    // real parsing.
    EXPECT_NE(r.err.find("cannot open the port: " + home.PortLink(port[3] - '0')),
              std::string::npos)
        << r.err.substr(0, 300);
  }
}

}  // namespace
}  // namespace deze::cli
