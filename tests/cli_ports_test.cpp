// The port listing over a fake /dev and /sys tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "link/port_names.h"
#include "pty_peer.h"

namespace deze::cli {
namespace {

namespace fs = std::filesystem;

// Lays out a small device tree in a temporary home and hands its three folders to the listing
// functions through PortRoots, so the outcome does not depend on the hardware of the machine.
TEST(CliPorts, ListsMappingsAndRealSerialPortsWithTheirStableNames) {
  test::TempConfigHome home;
  const fs::path root = home.dir();
  const fs::path dev = root / "dev", sys = root / "sys", maps = root / "deze" / "ports";
  fs::create_directories(dev / "serial" / "by-id");
  auto touch = [](const fs::path& p, const std::string& text = "") {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  };
  // Devices: a USB adapter, a real UART, a placeholder UART, and a non-serial tty.
  for (const char* name : {"ttyUSB0", "ttyS0", "ttyS1", "tty1", "ttyACM3"}) touch(dev / name);
  fs::create_directories(sys / "ttyUSB0" / "device");
  fs::create_directories(root / "drivers" / "ftdi_sio");
  fs::create_directory_symlink(root / "drivers" / "ftdi_sio", sys / "ttyUSB0" / "device" / "driver");
  fs::create_directories(sys / "ttyS0" / "device");
  touch(sys / "ttyS0" / "type", "4\n");
  fs::create_directories(sys / "ttyS1" / "device");
  // The same layout as ttyS0 but for this value, which is what keeps ttyS1 out of the port list.
  touch(sys / "ttyS1" / "type", "0\n");
  fs::create_directories(sys / "tty1" / "device");  // not a serial name
  // ttyACM3 has no device behind it in sys: left out.
  fs::create_symlink("../../ttyUSB0", dev / "serial" / "by-id" / "usb-FTDI_FT232R_A10K-if00-port0");

  fs::create_directories(maps);
  fs::create_symlink(dev / "ttyUSB0", maps / "COM4");
  fs::create_symlink(dev / "ttyUSB9", maps / "COM12");  // dangling
  fs::create_symlink(dev / "ttyS0", maps / "COM2");
  // Lies among the links but has no COM name, so it must not raise the count of three.
  touch(maps / "notes.txt");

  PortRoots roots;
  roots.mappings = maps.string();
  roots.dev = dev.string();
  roots.sysTty = sys.string();

  const auto mappings = ListComMappings(roots);
  ASSERT_EQ(mappings.size(), 3u);
  // Sorted by the number in the name, not as text, where COM12 would come before COM2.
  EXPECT_EQ(mappings[0].com, "COM2");
  EXPECT_EQ(mappings[1].com, "COM4");
  EXPECT_EQ(mappings[1].target, (dev / "ttyUSB0").string());
  EXPECT_TRUE(mappings[1].present);
  EXPECT_EQ(mappings[2].com, "COM12");
  // A link to a device that is not there stays in the list and is only marked as not present.
  EXPECT_FALSE(mappings[2].present);

  const auto ports = ListSystemPorts(roots);
  // Must stop the test on a mismatch, since both elements are indexed below.
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0].path, (dev / "ttyS0").string());
  EXPECT_TRUE(ports[0].byId.empty());
  EXPECT_EQ(ports[1].path, (dev / "ttyUSB0").string());
  EXPECT_EQ(ports[1].driver, "ftdi_sio");
  ASSERT_EQ(ports[1].byId.size(), 1u);
  // The link's own path is reported, not the ttyUSB0 path it resolves to.
  EXPECT_EQ(ports[1].byId[0], (dev / "serial" / "by-id" / "usb-FTDI_FT232R_A10K-if00-port0").string());
}

// A folder that does not exist counts as an empty one: the call returns an empty list and does not
// throw.
TEST(CliPorts, NoMappingDirectoryIsNoMappings) {
  PortRoots roots;
  roots.mappings = "/nonexistent/deze/ports";
  EXPECT_TRUE(ListComMappings(roots).empty());
}

}  // namespace
}  // namespace deze::cli
