// The unit behind one device, without Tango, against the simulator on a pty: the monitor,
// a scan and clients' calls share the one link, and the changes reach the sink without a
// lock of the driver held. Run under ThreadSanitizer too.
#include "unit_driver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "pty_peer.h"
#include "simulator.h"

namespace deze::tango {
namespace {

using namespace std::chrono_literals;

// Polls until cond() holds, at most `limit`.
template <class F>
bool WaitUntil(F cond, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class UnitDriverTest : public ::testing::Test {
 protected:
  void StartSim() {
    sim::SimOptions o;
    o.link = "COM4";
    o.baud = 921600;
    o.unit.fixedPower = true;
    std::string err;
    ASSERT_TRUE(simulator.Start(o, &err)) << err;
  }
  void SetUp() override { StartSim(); }

  // The sink asks the driver for its state: were it called with the driver's lock held,
  // this would never return.
  std::unique_ptr<UnitDriver> MakeDriver(std::chrono::milliseconds period) {
    auto d = std::make_unique<UnitDriver>("COM4", 921600, period, [this](const Change& c) {
      UnitDriver* self = m_driver.load();
      if (self) (void)self->State();
      std::lock_guard<std::mutex> lock(m_mu);
      m_changes.push_back(c);
    });
    m_driver = d.get();
    return d;
  }

  std::vector<DeviceState> States() {
    std::lock_guard<std::mutex> lock(m_mu);
    std::vector<DeviceState> out;
    for (const Change& c : m_changes)
      if (c.what == Change::What::State) out.push_back(c.state);
    return out;
  }
  bool SawScanEnd() {
    std::lock_guard<std::mutex> lock(m_mu);
    for (const Change& c : m_changes)
      if (c.what == Change::What::Scan) return true;
    return false;
  }

  test::TempConfigHome home;
  sim::Simulator simulator;
  std::atomic<UnitDriver*> m_driver{nullptr};
  std::mutex m_mu;
  std::vector<Change> m_changes;
};

TEST_F(UnitDriverTest, MonitorScanAndClientCallsShareTheLink) {
  auto driver = MakeDriver(2ms);  // a monitor as busy as it gets
  driver->Start();
  ASSERT_TRUE(WaitUntil([&] { return driver->State() == DeviceState::Off; }));
  ASSERT_FALSE(driver->SetOutput(true));
  ASSERT_FALSE(driver->Scan({1300.0, 1310.0, 0.5}));
  EXPECT_EQ(driver->State(), DeviceState::Moving);
  // A client's calls between the scan's exchanges: reads only (a tune would move the scan).
  std::thread client([&] {
    for (int i = 0; i < 20; ++i) {
      double dbm = 0.0, nm = 0.0;
      EXPECT_FALSE(driver->ReadPower(&dbm));
      EXPECT_FALSE(driver->ReadWavelength(&nm));
    }
  });
  client.join();
  ASSERT_TRUE(WaitUntil([&] { return SawScanEnd(); }));
  const ScanData scan = driver->LastScan();
  ASSERT_EQ(scan.wavelengthsNm.size(), 21u);
  EXPECT_DOUBLE_EQ(scan.wavelengthsNm.front(), 1300.0);
  EXPECT_DOUBLE_EQ(scan.wavelengthsNm.back(), 1310.0);
  EXPECT_EQ(scan.powersDbm.size(), 21u);
  EXPECT_EQ(driver->State(), DeviceState::On);
  // INIT, OFF, ON, MOVING, ON in this order, each told once (the scan's end comes just
  // before its state).
  ASSERT_TRUE(WaitUntil([&] { return States().size() >= 5; }));
  EXPECT_EQ(States(),
            (std::vector<DeviceState>{DeviceState::Init, DeviceState::Off, DeviceState::On,
                                      DeviceState::Moving, DeviceState::On}));
}

TEST_F(UnitDriverTest, StopEndsAScanAtOnceAndKeepsItsPoints) {
  auto driver = MakeDriver(0ms);
  driver->Start();
  ASSERT_TRUE(WaitUntil([&] { return driver->State() == DeviceState::Off; }));
  ASSERT_FALSE(driver->SetOutput(true));
  // 400 points with a settle time each: far longer than the test waits.
  ASSERT_FALSE(driver->Scan({1300.0, 1340.0, 0.1, 50.0, 1.0}));
  ASSERT_TRUE(WaitUntil([&] { return driver->StatusText().find("Scanning: 2") == 0; }));
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_FALSE(driver->Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(driver->State(), DeviceState::On);
  const std::size_t kept = driver->LastScan().wavelengthsNm.size();
  EXPECT_GE(kept, 2u);
  EXPECT_LT(kept, 400u);
  EXPECT_NE(driver->StatusText().find("stopped after"), std::string::npos) << driver->StatusText();
}

TEST_F(UnitDriverTest, TheUnitGoneIsAFaultNamingThePortAndItsReturnEndsIt) {
  auto driver = MakeDriver(0ms);
  driver->Start();
  ASSERT_TRUE(WaitUntil([&] { return driver->State() == DeviceState::Off; }));
  simulator.Stop();
  double nm = 0.0;
  const auto p = driver->ReadWavelength(&nm);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->reason == Reason::LinkError || p->reason == Reason::NoAnswer) << p->text;
  EXPECT_EQ(driver->State(), DeviceState::Fault);
  EXPECT_NE(driver->StatusText().find("COM4"), std::string::npos) << driver->StatusText();
  StartSim();
  EXPECT_FALSE(driver->ReadWavelength(&nm));
  EXPECT_DOUBLE_EQ(nm, 1310.0);
  EXPECT_EQ(driver->State(), DeviceState::Off);
}

TEST(UnitDriverPort, ANameThatIsNoPortIsAFaultWithTheReason) {
  UnitDriver driver("COM0", 115200, 0ms, nullptr);
  driver.Start();
  EXPECT_EQ(driver.State(), DeviceState::Fault);
  EXPECT_NE(driver.StatusText().find("COM0"), std::string::npos) << driver.StatusText();
  double nm = 0.0;
  const auto p = driver.ReadWavelength(&nm);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->reason, Reason::LinkError);
}

}  // namespace
}  // namespace deze::tango
