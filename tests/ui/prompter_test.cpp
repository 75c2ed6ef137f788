// The window's prompter: real message boxes on the user-interface thread, questions from
// other threads queued to it, and release of waiting threads at shutdown.
#include <QMessageBox>
#include <QPushButton>
#include <atomic>
#include <thread>

#include "gui_support.h"

namespace deze::test {
namespace {

// Without an answerer a real box opens, with the exact text, caption and icon.
TEST_F(WindowTest, RealMessageBoxShowsTheTextExactly) {
  OpenWindow();
  app->Prompter().SetAnswerer(nullptr);
  QString text, title, informative;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  OnNextModal([&](QDialog* d) {
    auto* mb = qobject_cast<QMessageBox*>(d);
    ASSERT_NE(mb, nullptr);
    text = mb->text();
    title = mb->windowTitle();
    informative = mb->informativeText();
    icon = mb->icon();
    mb->button(QMessageBox::No)->click();
  });
  const BoxResult r = app->Prompter().ShowBox(
      {"DEZE FW Download Error. Tr-try ?", "the reason", BoxIcon::Exclamation, BoxButtons::YesNo});
  EXPECT_EQ(r, BoxResult::No);
  EXPECT_EQ(text, "DEZE FW Download Error. Tr-try ?");
  EXPECT_EQ(title, "DEZE Demo");
  EXPECT_EQ(informative, "the reason");
  EXPECT_EQ(icon, QMessageBox::Warning);
}

// A box asked for on another thread is shown on the user-interface thread; the asking
// thread waits for the answer.
TEST_F(WindowTest, BoxesFromOtherThreadsAreShownOnTheUiThread) {
  OpenWindow();
  std::thread::id answeredOn;
  app->Prompter().SetAnswerer([&](const ui::ShownBox&) {
    answeredOn = std::this_thread::get_id();
    return BoxResult::Yes;
  });
  std::atomic<int> result{-1};
  std::thread worker([&] {
    result = static_cast<int>(
        app->Prompter().ShowBox({"question", "", BoxIcon::Question, BoxButtons::YesNo}));
  });
  EXPECT_TRUE(WaitUntil([&] { return result.load() != -1; }));
  worker.join();
  EXPECT_EQ(result.load(), static_cast<int>(BoxResult::Yes));
  EXPECT_EQ(answeredOn, std::this_thread::get_id());
}

// At shutdown a thread waiting for a box is released with the default answer, even though
// the user-interface thread never got to show it, and later questions return at once.
TEST_F(WindowTest, CancelReleasesWaitingThreads) {
  OpenWindow();
  int shown = 0;
  app->Prompter().SetAnswerer([&](const ui::ShownBox&) {
    ++shown;
    return BoxResult::Yes;
  });
  std::atomic<int> result{-1};
  std::thread worker([&] {
    result = static_cast<int>(
        app->Prompter().ShowBox({"question", "", BoxIcon::Question, BoxButtons::YesNo}));
  });
  // The user-interface thread does not run its loop: the question stays queued.
  while (result.load() == -1) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    app->Prompter().CancelPending();
  }
  worker.join();
  EXPECT_EQ(result.load(), static_cast<int>(BoxResult::No));
  QTest::qWait(20);  // the queued question is dropped, not shown
  EXPECT_EQ(shown, 0);
  std::thread late([&] {
    result =
        static_cast<int>(app->Prompter().ShowBox({"again", "", BoxIcon::Error, BoxButtons::Ok}));
  });
  late.join();
  EXPECT_EQ(result.load(), static_cast<int>(BoxResult::Ok));
}

// The answer notification dispatches only when the pending flag was set and the code is
// the answer code; it always clears the flag.
TEST_F(WindowTest, AnswerNotifyTakesThePendingFlag) {
  OpenWindow();
  struct Case {
    int pending;
    int code;
    bool dispatches;
  };
  const Case cases[] = {{1, 102, true}, {1, 101, false}, {0, 102, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "pending " << c.pending << " code " << c.code);
    boxes.clear();
    // The dispatcher starts with ReadControls: a refused entry makes its run visible.
    Edit(res::IDC_SWEEP_CYCLES)->setText("x");
    // A frame handed over without its wake-up; the case sets the flag itself.
    ui::MainWindowLink& link = app->m_mainLink;
    const auto wake = link.m_wake;
    link.m_wake = nullptr;
    link.HandOver(RxFrame{BuildFrame("ZZZZ", {0, 0}), 1, {}, NotifyCodeAnswer});
    link.m_wake = wake;
    link.m_answerPending = c.pending;
    window->OnAnswerNotify(c.code);
    EXPECT_EQ(link.m_answerPending.load(), 0);
    EXPECT_EQ(!boxes.empty(), c.dispatches);
    if (!boxes.empty()) {
      EXPECT_EQ(boxes[0].box.request.text, "Enter an integer.");
    }
  }
}

}  // namespace
}  // namespace deze::test
