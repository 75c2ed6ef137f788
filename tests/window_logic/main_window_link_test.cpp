// The main window's link without a unit: which of the session's unclaimed frames are the
// main window's, and the one-frame hand-over to its dispatcher.
#include "window_logic/main_window_link.h"

#include <gtest/gtest.h>

#include <vector>

namespace deze::ui {
namespace {

class MainWindowLinkTest : public ::testing::Test {
 protected:
  MainWindowLinkTest() {
    link.m_wake = [this](int code) { wakes.push_back(code); };
  }
  static RxFrame Frame(uint64_t seq, bool late = false, RequestOrigin origin = kNoOrigin) {
    RxFrame f;
    f.bytes = BuildFrame("LSPW", {0, 0, 0, 0, 0x02, 0x58});
    f.seq = seq;
    f.notifyCode = NotifyCodeAnswer;
    f.late = late;
    f.origin = origin;
    return f;
  }

  DeviceSession session;
  MainWindowLink link{session};
  std::vector<int> wakes;
};

TEST_F(MainWindowLinkTest, OnlyTheWindowsOwnLateAnswersAreHandedOver) {
  struct Case {
    const char* what;
    bool late;
    RequestOrigin origin;
    bool handed;
  };
  const Case cases[] = {
      {"unrequested report or unknown answer", false, kNoOrigin, true},
      {"late answer to the main window", true, kMainWindowOrigin, true},
      {"late answer to the scan window", true, kScanWindowOrigin, false},
      {"late answer to an untagged request", true, kNoOrigin, false},
  };
  uint64_t seq = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    wakes.clear();
    link.OnUnclaimedFrame(Frame(++seq, c.late, c.origin));
    EXPECT_EQ(link.TakeAnswerPending(), c.handed);
    const auto taken = link.TakeFrame();
    ASSERT_EQ(taken.has_value(), c.handed);
    if (taken) {
      EXPECT_EQ(taken->seq, seq);
    }
    EXPECT_EQ(wakes.size(), c.handed ? 1u : 0u);
  }
}

// Several frames before the window takes the first: one wake-up, and the frame received
// last, even when an answer is handed over by its requesting thread after a report the
// receive thread handed over first.
TEST_F(MainWindowLinkTest, FramesWaitingTogetherGiveOneDispatchOfTheLastReceived) {
  link.HandOver(Frame(3));
  link.OnUnclaimedFrame(Frame(5));
  link.HandOver(Frame(4));
  EXPECT_EQ(wakes, std::vector<int>{NotifyCodeAnswer});
  EXPECT_TRUE(link.TakeAnswerPending());
  const auto taken = link.TakeFrame();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->seq, 5u);
  EXPECT_FALSE(link.TakeFrame().has_value());  // handed over once
  // Taken: the next frame wakes the window again.
  link.HandOver(Frame(6));
  EXPECT_EQ(wakes.size(), 2u);
}

}  // namespace
}  // namespace deze::ui
