// The scan window's exchange over a session against the simulator, without Qt: its answers
// stay away from the frame sink's other receivers, Stop ends a wait at once, and a request
// dropped while a box is open is tried again.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <vector>

#include "sim_fixture.h"
#include "window_logic/scan_logic.h"

namespace deze::ui {
namespace {

using namespace std::chrono_literals;

class ScanExchangeTest : public test::SimFixture {
 protected:
  ScanExchangeTest() {
    // The application's frame sink: what the filter does not claim goes to the main window.
    session.SetFrameSink([this](const RxFrame& f) {
      if (filter.Owns(f)) return;
      std::lock_guard<std::mutex> lock(m_mutex);
      m_mainWindow.push_back(CodeOf(f.bytes.data(), f.bytes.size()));
    });
  }
  // The port (and its receive thread, which calls the sink) goes before the filter and the
  // list the sink uses, as the application closes it before its members go.
  ~ScanExchangeTest() override { session.Close(); }
  std::vector<std::string> MainWindowFrames() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_mainWindow;
  }
  // Waits until the simulator has received n requests.
  bool Received(std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (simulator.Requests().size() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  ScanAnswerFilter filter;
  ScanCancel cancel;
  SessionScanExchange exchange{session, filter, cancel};
  std::mutex m_mutex;
  std::vector<std::string> m_mainWindow;
};

TEST_F(ScanExchangeTest, ScanAnswersSkipTheMainWindowItsOwnDoNot) {
  const ScanReply r = exchange(BuildGtwl());
  ASSERT_EQ(r.kind, ScanReply::Kind::Answered) << r.reason;
  EXPECT_EQ(r.answer.kind, AnswerKind::Wavelength);
  // The main window's own request right after: its answer reaches it.
  ASSERT_EQ(session.Request(BuildLspw(), true).outcome, SendOutcome::Answered);
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (MainWindowFrames().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(MainWindowFrames(), std::vector<std::string>{"LSPW"});
}

TEST_F(ScanExchangeTest, StopEndsTheWaitAtOnce) {
  ASSERT_TRUE(simulator.Inject("noanswer:GTWL"));
  auto reply = std::async(std::launch::async, [&] { return exchange(BuildGtwl()); });
  ASSERT_TRUE(Received(1));
  const auto t0 = std::chrono::steady_clock::now();
  exchange.Stop();
  ASSERT_EQ(reply.wait_for(1s), std::future_status::ready) << "Stop did not end the wait";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  EXPECT_EQ(reply.get().kind, ScanReply::Kind::Stopped);
  // Stopped for good: the next request is not sent.
  EXPECT_EQ(exchange(BuildGtwl()).kind, ScanReply::Kind::Stopped);
  EXPECT_EQ(simulator.Requests().size(), 1u);
}

TEST_F(ScanExchangeTest, RequestDroppedWhileABoxIsOpenIsTriedAgain) {
  session.m_msgBoxOpen = 1;
  auto reply = std::async(std::launch::async, [&] { return exchange(BuildGtwl()); });
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (session.RequestCounts().byOutcome[static_cast<int>(SendOutcome::Dropped)] == 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(2ms);
  ASSERT_GT(session.RequestCounts().byOutcome[static_cast<int>(SendOutcome::Dropped)], 0u);
  session.m_msgBoxOpen = 0;  // the box is closed
  ASSERT_EQ(reply.wait_for(3s), std::future_status::ready);
  const ScanReply r = reply.get();
  EXPECT_EQ(r.kind, ScanReply::Kind::Answered) << r.reason;
  EXPECT_EQ(simulator.Requests().size(), 1u);
}

}  // namespace
}  // namespace deze::ui
