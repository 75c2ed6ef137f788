// The Win32 device on its own and under the driver: names, errors, exclusive use, and a
// receive thread that sleeps while the line is quiet and wakes at once to close.
#include <gtest/gtest.h>

#include <future>

#include "link/device.h"
#include "link/port_names.h"
#include "link/serial_port.h"
#include "session/device_session.h"
#include "sim_on_com_port.h"

namespace deze {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(WinOsError, CodesMapToKindsWithTheSystemText) {
  struct Case {
    int code;
    LinkError kind;
  };
  const Case cases[] = {
      {ERROR_FILE_NOT_FOUND, LinkError::NotFound},  {ERROR_PATH_NOT_FOUND, LinkError::NotFound},
      {ERROR_ACCESS_DENIED, LinkError::InUse},      {ERROR_SHARING_VIOLATION, LinkError::InUse},
      {ERROR_INVALID_PARAMETER, LinkError::BadSettings},
      {ERROR_BAD_COMMAND, LinkError::Gone},         {ERROR_DEVICE_REMOVED, LinkError::Gone},
      {ERROR_OPERATION_ABORTED, LinkError::Gone},   {ERROR_GEN_FAILURE, LinkError::Gone},
      {ERROR_SEM_TIMEOUT, LinkError::TimedOut},     {ERROR_TIMEOUT, LinkError::TimedOut},
      {ERROR_HANDLE_DISK_FULL, LinkError::Io},      {0, LinkError::Io},
  };
  for (const auto& c : cases) {
    const OsError e = MakeOsError(c.code, "COM7");
    EXPECT_EQ(e.kind, c.kind) << c.code;
    EXPECT_EQ(e.code, c.code);
    if (c.code == 0) {
      EXPECT_EQ(e.text, "COM7");
      continue;
    }
    // "COM7: <the system's sentence>", on one line, without its full stop.
    ASSERT_GT(e.text.size(), 6u) << c.code;
    EXPECT_EQ(e.text.rfind("COM7: ", 0), 0u) << e.text;
    EXPECT_EQ(e.text.find_first_of("\r\n"), std::string::npos) << e.text;
    EXPECT_NE(e.text.back(), '.') << e.text;
  }
  EXPECT_NE(MakeOsError(ERROR_ACCESS_DENIED, "COM7").text.find("in use by another program"),
            std::string::npos);
}

TEST(WinDevicePath, ComNamesAreLeftToWindows) {
  for (const char* name : {"\\\\.\\COM4", "COM4", "COM12", "\\\\.\\COM255", "C:\\dev\\port"})
    EXPECT_EQ(ResolveDevicePath(name), name);
}

class WinDevice : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sim.Available()) << "run through tests/win/run-wine-tests.sh"; }

  LinkSettings Link() const {
    LinkSettings s;
    s.portIndex = test::SimPortIndex();
    return s;
  }

  test::SimControl sim;
};

TEST_F(WinDevice, EverySpellingOfThePortOpensIt) {
  const std::string com = test::SimComName();
  std::string lower = com;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (const std::string& name : {com, "\\\\.\\" + com, lower}) {
    auto dev = MakeDevice();
    OsError err;
    EXPECT_TRUE(dev->Open(name, &err)) << name << ": " << err.text;
    EXPECT_TRUE(dev->Configure(Link(), &err)) << name << ": " << err.text;
    EXPECT_TRUE(dev->SetDtr(true)) << name;
    dev->RestoreAndClose();
    EXPECT_FALSE(dev->IsOpen()) << name;
  }
}

TEST_F(WinDevice, MissingPortIsNotFoundWithItsName) {
  for (const char* name : {"COM231", "\\\\.\\COM232"}) {
    auto dev = MakeDevice();
    OsError err;
    EXPECT_FALSE(dev->Open(name, &err)) << name;
    EXPECT_EQ(err.kind, LinkError::NotFound) << name << ": " << err.text;
    EXPECT_NE(err.text.find(name), std::string::npos) << err.text;
  }
}

TEST_F(WinDevice, SecondHolderOfThePortIsRefused) {
  if (test::RunningUnderWine()) GTEST_SKIP() << "Wine does not enforce exclusive use of a COM port";
  auto first = MakeDevice();
  auto second = MakeDevice();
  OsError err;
  ASSERT_TRUE(first->Open(test::SimComName(), &err)) << err.text;
  EXPECT_FALSE(second->Open(test::SimComName(), &err));
  EXPECT_EQ(err.kind, LinkError::InUse) << err.text;
}

TEST_F(WinDevice, ReceiveThreadSleepsOnAQuietLineAndClosesAtOnce) {
  DeviceSession session;
  session.SetLink(Link());
  ASSERT_EQ(session.Request(BuildGtwl(), true).outcome, SendOutcome::Answered);
  // Nothing can be waited for here: the point is that nothing happens for a while.
  const uint64_t before = session.RxWakeups();
  std::this_thread::sleep_for(500ms);
  EXPECT_LE(session.RxWakeups() - before, 2u);

  const auto t0 = Clock::now();
  session.Close();
  EXPECT_LT(Clock::now() - t0, 500ms);
  EXPECT_FALSE(session.State().open);
  // And the port is free again for the next holder.
  EXPECT_EQ(session.Request(BuildGtwl(), true).outcome, SendOutcome::Answered);
}

TEST_F(WinDevice, BytesQueuedBeforeReceptionIsAskedForWaitForIt) {
  // The answer comes while the port is open but not yet receiving (mode 0): it stays
  // queued until framed reception is asked for, which wakes the receive thread.
  std::promise<RxEvent> first;
  std::atomic<bool> taken{false};
  SerialPort port;  // after what its receive thread writes to
  port.m_sink = [&](RxEvent&& e) {
    if (!taken.exchange(true)) first.set_value(std::move(e));
  };
  std::future<RxEvent> event = first.get_future();
  port.m_settings = Link();
  ASSERT_TRUE(port.Open()) << port.LastError().text;
  const Bytes stat = BuildStat();
  ASSERT_TRUE(port.Write(stat.data(), stat.size()));
  const auto deadline = Clock::now() + 2s;
  while (port.RxWakeups() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_GT(port.RxWakeups(), 0u);
  // Not taken while reception is off.
  EXPECT_EQ(event.wait_for(200ms), std::future_status::timeout);
  port.SetRxMode(RxModeFramed);
  ASSERT_EQ(event.wait_for(2s), std::future_status::ready);
  const RxEvent e = event.get();
  EXPECT_EQ(e.kind, RxEvent::Kind::Frame);
  EXPECT_EQ(CodeOf(e.frame.bytes.data(), e.frame.bytes.size()), "STAT");
  EXPECT_EQ(e.frame.seq, 1u);
}

}  // namespace
}  // namespace deze
