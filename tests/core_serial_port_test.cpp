// The driver on a real pseudo-terminal: the test plays the unit on the master side.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "link/serial_port.h"
#include "pty_peer.h"

namespace deze {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls pred on the test thread every millisecond. The condition is looked at before the clock, so
// one that comes true during the last sleep still counts.
template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds timeout = 3000ms) {
  const auto deadline = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class SerialPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer.LinkAs(home.PortLink(4));
    // Indexes count from zero, so 3 is COM4 and finds the link made above.
    port.m_settings.portIndex = 3;
    port.m_notifyCode = NotifyCodeAnswer;
    port.m_notify = [this](int code) {
      // The code is stored before the counter rises, so a test that has seen the count also sees
      // its code. Both are atomic because the callback runs on the port's receive thread.
      lastCode = code;
      ++notifications;
    };
  }

  std::atomic<int> notifications{0};
  std::atomic<int> lastCode{0};
  test::TempConfigHome home;
  test::PtyPeer peer;
  SerialPort port;  // last: its receive thread ends before the counters go
};

TEST_F(SerialPortTest, RequestOutAnswerBackThroughReassembly) {
  ASSERT_TRUE(port.Open()) << port.LastError().text;
  port.SetRxMode(RxModeFramed);
  const Bytes req = BuildGtwl();
  ASSERT_TRUE(port.Write(req.data(), req.size()));
  EXPECT_EQ(peer.ReadFrame(), req);

  const Bytes answer = BuildFrame("GTWL", {0, 0, 0x00, 0x17, 0xA6, 0xB0});
  peer.Send(answer);
  ASSERT_TRUE(port.WaitAnswerReceived(Clock::now() + 2s));
  // The answer flag and the notification are separate signals, so seeing the first does not prove
  // that the second has happened yet.
  ASSERT_TRUE(WaitFor([&] { return notifications.load() == 1; }));
  EXPECT_EQ(lastCode.load(), NotifyCodeAnswer);
  const auto rx = port.LastFrame();
  EXPECT_EQ(rx.bytes, answer);
  EXPECT_EQ(rx.seq, 1u);
}

TEST_F(SerialPortTest, ComNamesMapToLinksThenToTtyS) {
  struct Case {
    int32_t index;
    const char* name;
  } cases[] = {{3, "\\\\.\\COM4"}, {9, "\\\\.\\COM10"}, {0, "\\\\.\\COM1"}, {-1, "COM4"}};
  for (const auto& c : cases) EXPECT_EQ(ComDeviceName(c.index), c.name);
  EXPECT_EQ(ResolveDevicePath("\\\\.\\COM4"), home.PortLink(4));
  EXPECT_EQ(ResolveDevicePath("COM4"), home.PortLink(4));
  // No link is made for COM10, so the name falls back to the serial device one lower in number,
  // ttyS9.
  EXPECT_EQ(ResolveDevicePath("\\\\.\\COM10"), "/dev/ttyS9");
  EXPECT_EQ(ResolveDevicePath("/dev/ttyUSB0"), "/dev/ttyUSB0");

  port.m_settings.portIndex = -1;  // the plain name COM4
  ASSERT_TRUE(port.Open()) << port.LastError().text;
}

TEST_F(SerialPortTest, SecondHolderGetsInUse) {
  ASSERT_TRUE(port.Open());
  SerialPort other;
  other.m_settings.portIndex = 3;
  EXPECT_FALSE(other.Open());
  EXPECT_EQ(other.LastError().kind, LinkError::InUse);
  EXPECT_NE(other.LastError().text.find("in use"), std::string::npos);
}

TEST_F(SerialPortTest, OpenWhileOpenFailsAndLeavesPortAsItWas) {
  ASSERT_TRUE(port.Open());
  // Unlike an open that fails on a closed port, this one does not latch: the port stays usable
  // without a Close.
  EXPECT_FALSE(port.Open());
  EXPECT_TRUE(port.IsOpen());
  const Bytes req = BuildSref();
  EXPECT_TRUE(port.Write(req.data(), req.size()));
}

TEST_F(SerialPortTest, FailedOpenIsLatchedUntilClose) {
  port.m_settings.portIndex = 6;  // COM7: no link, /dev/ttyS6 absent or not ours
  std::filesystem::remove(home.PortLink(7));
  peer.LinkAs(home.PortLink(7) + ".later");
  const std::string missing = home.PortLink(7);
  port.m_settings.path = missing;
  ASSERT_FALSE(port.Open());
  EXPECT_EQ(port.LastError().kind, LinkError::NotFound);
  EXPECT_NE(port.LastError().text.find(missing), std::string::npos);
  peer.LinkAs(missing);   // the device appears
  EXPECT_FALSE(port.Open());  // but the failed state holds
  port.Close();
  EXPECT_TRUE(port.Open()) << port.LastError().text;
}

TEST_F(SerialPortTest, NotPermittedNamesTheDialoutGroup) {
  if (geteuid() == 0) GTEST_SKIP() << "root may open anything";
  const std::string path = home.dir() + "/locked";
  peer.LinkAs(path);
  chmod(peer.slave().c_str(), 0);
  port.m_settings.path = path;
  EXPECT_FALSE(port.Open());
  EXPECT_EQ(port.LastError().kind, LinkError::PermissionDenied);
  EXPECT_NE(port.LastError().text.find("dialout"), std::string::npos);
}

TEST_F(SerialPortTest, NotATerminalIsRefused) {
  const std::string path = home.dir() + "/plain-file";
  { std::ofstream(path) << "x"; }
  // A set path wins over the index, which would have led to the working pty.
  port.m_settings.path = path;
  EXPECT_FALSE(port.Open());
  EXPECT_NE(port.LastError().text.find("not a serial device"), std::string::npos);
}

TEST_F(SerialPortTest, EveryDialogBaudRateApplies) {
  for (int baud : {1200, 2400, 4800, 9600, 14400, 19200, 38400, 115200, 230400, 460800, 921600}) {
    port.m_settings.baudRate = baud;
    EXPECT_TRUE(port.Open()) << baud << ": " << port.LastError().text;
    port.Close();
  }
  port.m_settings.baudRate = 0;
  EXPECT_FALSE(port.Open());
  EXPECT_EQ(port.LastError().kind, LinkError::BadSettings);
}

TEST_F(SerialPortTest, LineSettingsPutBackAtClose) {
  // Line settings belong to the terminal, not to a descriptor, so this second one can watch what
  // the driver sets and restores. O_NOCTTY keeps the pty from becoming the test's controlling
  // terminal.
  int fd = open(peer.slave().c_str(), O_RDWR | O_NOCTTY);
  termios before{};
  tcgetattr(fd, &before);
  // Canonical mode, echo and 9600 baud all differ from what the driver sets, so a missing restore
  // would show.
  before.c_lflag |= ICANON | ECHO;
  cfsetspeed(&before, B9600);
  tcsetattr(fd, TCSANOW, &before);
  // Read back because tcsetattr reports success even when only part of the request was carried
  // out; the comparison needs what the terminal really holds.
  tcgetattr(fd, &before);

  ASSERT_TRUE(port.Open());
  termios during{};
  tcgetattr(fd, &during);
  EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u);
  EXPECT_EQ(cfgetospeed(&during), static_cast<speed_t>(B115200));
  port.Close();

  termios after{};
  tcgetattr(fd, &after);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
  close(fd);
}

TEST_F(SerialPortTest, IncompleteAnswerGivenUpAfterAboutOnePointOneFiveSeconds) {
  ASSERT_TRUE(port.Open());
  port.SetRxMode(RxModeFramed);
  // A whole frame first gives a known LastFrame and a count of one, so the checks at the end can
  // tell that the fragment changed neither.
  const Bytes first = BuildFrame("LSPW", {0, 0, 0, 0, 0x10, 0});
  peer.Send(first);
  ASSERT_TRUE(port.WaitAnswerReceived(Clock::now() + 2s));
  ASSERT_TRUE(WaitFor([&] { return notifications.load() == 1; }));
  // The flag is still set from the first frame; uncleared, the next wait would return at once.
  port.ClearAnswerReceived();

  const Bytes f = BuildFrame("GTWL", {0, 0, 0x00, 0x17, 0xA6, 0xB0});
  const auto t0 = Clock::now();
  peer.Send(Bytes(f.begin(), f.begin() + 9));
  // The flag is raised on giving up too, which releases a waiting caller. The unchanged
  // notification count and LastFrame tell that no answer came.
  ASSERT_TRUE(port.WaitAnswerReceived(Clock::now() + 3s));
  const auto waited = Clock::now() - t0;
  EXPECT_GE(waited, 1100ms);
  EXPECT_LE(waited, 1600ms);
  EXPECT_EQ(notifications.load(), 1);  // nothing passed on
  EXPECT_EQ(port.LastFrame().bytes, first);
}

TEST_F(SerialPortTest, BytesBeforeTheFirstRequestWaitForReception) {
  ASSERT_TRUE(port.Open());
  const Bytes early = BuildFrame("SWDN", {0, 0, 1, 1, 0, 1, 0, 4});
  peer.Send(early);
  // The frame has been sent already; without a receive mode it is neither reported nor lost, as
  // the next steps show.
  EXPECT_FALSE(port.WaitAnswerReceived(Clock::now() + 200ms));  // receive mode not yet set
  port.SetRxMode(RxModeFramed);
  ASSERT_TRUE(port.WaitAnswerReceived(Clock::now() + 2s));
  EXPECT_EQ(port.LastFrame().bytes, early);
}

TEST_F(SerialPortTest, TwoAnswersInOneBurstNotifyTwice) {
  ASSERT_TRUE(port.Open());
  port.SetRxMode(RxModeFramed);
  Bytes both = BuildFrame("LSPW", {0, 0, 0, 0, 0x10, 0});
  const Bytes second = BuildFrame("GTWL", {0, 0, 0x00, 0x17, 0xA6, 0xB0});
  both.insert(both.end(), second.begin(), second.end());
  peer.Send(both);
  ASSERT_TRUE(WaitFor([&] { return notifications.load() == 2; }));
  // LastFrame holds the newest frame, so the first one now shows only in the notification count
  // and the sequence number.
  EXPECT_EQ(port.LastFrame().bytes, second);
  EXPECT_EQ(port.LastFrame().seq, 2u);
}

TEST_F(SerialPortTest, BadSyncGivesNoAnswer) {
  ASSERT_TRUE(port.Open());
  port.SetRxMode(RxModeFramed);
  Bytes f = BuildGtwl();
  // Spoils the start of the frame. No frame begins, so not even the give-up that an incomplete
  // frame causes sets the flag.
  f[0] = 0x55;
  peer.Send(f);
  EXPECT_FALSE(port.WaitAnswerReceived(Clock::now() + 300ms));
  EXPECT_EQ(notifications.load(), 0);
}

TEST_F(SerialPortTest, IdleOpenPortSleeps) {
  ASSERT_TRUE(port.Open());
  port.SetRxMode(RxModeFramed);
  const uint64_t before = port.RxWakeups();
  std::this_thread::sleep_for(500ms);  // measuring the absence of activity
  // A thread polling on a short timer would wake many times in 500 ms; at most one wakeup shows
  // that it blocks.
  EXPECT_LE(port.RxWakeups() - before, 1u);
}

TEST_F(SerialPortTest, VanishedDeviceStopsTheThreadAndFailsWrites) {
  ASSERT_TRUE(port.Open());
  port.SetRxMode(RxModeFramed);
  peer.HangUp();
  ASSERT_TRUE(WaitFor([&] { return !port.IsOpen(); }));
  EXPECT_EQ(port.LastError().kind, LinkError::Gone);
  const uint64_t wakeups = port.RxWakeups();
  std::this_thread::sleep_for(100ms);  // a spinning thread would count thousands here
  // Equality, not a margin: once IsOpen is false the thread must have stopped waking.
  EXPECT_EQ(port.RxWakeups(), wakeups);
  const Bytes req = BuildGtwl();
  EXPECT_FALSE(port.Write(req.data(), req.size()));

  // Back again: the same name opens the new device.
  test::PtyPeer back;
  back.LinkAs(home.PortLink(4));
  // A lost device is not latched like a failed open: Open works again with no Close in between.
  EXPECT_TRUE(port.Open()) << port.LastError().text;
  EXPECT_TRUE(port.Write(req.data(), req.size()));
  EXPECT_EQ(back.ReadFrame(), req);
}

}  // namespace
}  // namespace deze

namespace deze {
namespace {

TEST(OsErrors, KindsAndTextsOfOpenFailures) {
  struct Case {
    int code;
    LinkError kind;
    const char* mustSay;
  } cases[] = {
      {ENOENT, LinkError::NotFound, "No such file"},
      {EACCES, LinkError::PermissionDenied, "dialout"},
      {EPERM, LinkError::PermissionDenied, "dialout"},
      {EBUSY, LinkError::InUse, "in use by another program"},
      {EIO, LinkError::Gone, "Input/output error"},
      {ENOTTY, LinkError::BadSettings, "/dev/x"},
  };
  for (const auto& c : cases) {
    const OsError e = MakeOsError(c.code, "/dev/x");
    EXPECT_EQ(e.kind, c.kind) << c.code;
    // A distinctive part of each text is enough. The ENOTTY row looks for the path instead of a
    // particular wording.
    EXPECT_NE(e.text.find(c.mustSay), std::string::npos) << e.text;
  }
}

}  // namespace
}  // namespace deze
