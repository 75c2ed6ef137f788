// The scan window's exchange over a session against the simulator, without Qt, beside the
// main window's link: each window gets its own answers, Stop ends a wait at once, and a box
// of the main window holds back the main window's requests, not the scan's.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <vector>

#include "sim_fixture.h"
#include "window_logic/main_window_link.h"
#include "window_logic/scan_logic.h"

namespace deze::ui {
namespace {

using namespace std::chrono_literals;

class ScanExchangeTest : public test::SimFixture {
 protected:
  ScanExchangeTest() {
    // As the application wires it: the sink's frames go to the main window's link, whose
    // hand-over the "window" here empties at once.
    session.SetFrameSink([this](const RxFrame& f) { mainLink.OnUnclaimedFrame(f); });
    mainLink.m_wake = [this](int) {
      mainLink.TakeAnswerPending();
      if (const auto f = mainLink.TakeFrame()) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_mainWindow.push_back(CodeOf(f->bytes.data(), f->bytes.size()));
      }
      m_cv.notify_all();
    };
  }
  // The port (and its receive thread, which calls the sink) goes before the link and the
  // list the sink uses, as the application closes it before its members go.
  ~ScanExchangeTest() override { session.Close(); }
  std::vector<std::string> MainWindowFrames() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_mainWindow;
  }
  // Waits until the main window has been handed n frames.
  bool MainWindowGot(std::size_t n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, 3s, [&] { return m_mainWindow.size() >= n; });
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

  MainWindowLink mainLink{session};
  ScanCancel cancel;
  SessionScanExchange exchange{session, cancel};
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<std::string> m_mainWindow;
};

TEST_F(ScanExchangeTest, ScanAnswersSkipTheMainWindowItsOwnDoNot) {
  const ScanReply r = exchange(BuildGtwl());
  ASSERT_EQ(r.kind, ScanReply::Kind::Answered) << r.reason;
  EXPECT_EQ(r.answer.kind, AnswerKind::Wavelength);
  // The main window's own requests right after: a waiting one's answer and a no-wait one's
  // (which comes through the sink) reach it; the scan's answer came before both and never
  // does.
  const auto state = mainLink.Request(BuildStat(), true);
  ASSERT_TRUE(state.has_value());
  ASSERT_EQ(state->outcome, SendOutcome::Answered);
  ASSERT_TRUE(mainLink.Request(BuildLspw(), false).has_value());
  ASSERT_TRUE(MainWindowGot(2));
  EXPECT_EQ(MainWindowFrames(), (std::vector<std::string>{"STAT", "LSPW"}));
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

// A box of the main window drops the main window's requests and leaves the scan's alone.
TEST_F(ScanExchangeTest, AMainWindowBoxHoldsBackOnlyTheMainWindow) {
  {
    OpenBoxes::Scope box(mainLink.Boxes());
    EXPECT_FALSE(mainLink.Request(BuildStat(), true).has_value());
    const ScanReply r = exchange(BuildGtwl());
    EXPECT_EQ(r.kind, ScanReply::Kind::Answered) << r.reason;
    EXPECT_FALSE(mainLink.Request(BuildLspw(), false).has_value());
  }
  EXPECT_EQ(Codes(), std::vector<std::string>{"GTWL"});
  EXPECT_EQ(mainLink.Dropped(), 2u);
  // Closed again: the main window's requests go out.
  const auto state = mainLink.Request(BuildStat(), true);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->outcome, SendOutcome::Answered);
  EXPECT_EQ(Codes(), (std::vector<std::string>{"GTWL", "STAT"}));
}

// The scan's answer that comes after its request was stopped is late, and the scan's: the
// main window is not handed it. The main window's own late answer is handed over.
TEST_F(ScanExchangeTest, LateAnswersGoToTheWindowThatAsked) {
  ASSERT_TRUE(simulator.Inject("late:GTWL:1500"));
  auto reply = std::async(std::launch::async, [&] { return exchange(BuildGtwl()); });
  ASSERT_TRUE(Received(1));
  exchange.Stop();
  ASSERT_EQ(reply.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(reply.get().kind, ScanReply::Kind::Stopped);
  const auto late = wire.WaitCode("GTWL", 3s);
  ASSERT_TRUE(late.has_value()) << "the late answer never came";

  ASSERT_TRUE(simulator.Inject("late:SNFV:2600"));
  const auto info = mainLink.Request(BuildSnfv(), true);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->outcome, SendOutcome::TimedOut);
  ASSERT_TRUE(MainWindowGot(1));
  EXPECT_EQ(MainWindowFrames(), std::vector<std::string>{"SNFV"});
}

}  // namespace
}  // namespace deze::ui
