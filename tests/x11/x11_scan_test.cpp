// The power-scan window on an X server with real key events (XTEST): opened from the main
// window's menu by keyboard, Tab through its fields in order, Enter starts a scan; Enter
// presses the focused button, the focus goes back to Start Scan after a run, and Escape
// asks before it ends a run.
#include <QApplication>
#include <QLineEdit>
#include <QLineSeries>
#include <QMenu>
#include <QPushButton>

#include "gui_support.h"
#include "ui/scan_window.h"
#include "x11_keys.h"

namespace deze::test {
namespace {

using ui::ScanField;

class ScanRealKeysTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    ASSERT_TRUE(keys.Ok()) << "needs an X server with XTEST: run under xvfb-run";
  }
  void TearDown() override {
    if (window && window->PowerScanWindow()) window->PowerScanWindow()->StopAndJoin();
    WindowTest::TearDown();
  }

  // Sends marker keys until one reaches w's window: Qt may call a window active before the
  // X server has moved the input focus to it.
  bool KeysReach(QWidget* w) {
    const auto deadline = std::chrono::steady_clock::now() + 5000ms;
    while (std::chrono::steady_clock::now() < deadline) {
      const int before = marker.count;
      keys.Key(XK_Control_R);
      if (WaitUntil([&] { return marker.count > before; }, 300ms) &&
          marker.lastWindow == w->windowHandle())
        return true;
    }
    return false;
  }
  // Every key sent so far has been handled.
  bool Drain() {
    const int before = marker.count;
    keys.Key(XK_Control_R);
    return WaitUntil([&] { return marker.count > before; });
  }

  // The main window with the laser on and the scan window open, set for a run of several
  // seconds, with the keys reaching it.
  ui::ScanWindow* OpenLongScan() {
    StartSimulator();
    OpenWindow();
    ConfigureAndLaserOn();
    window->OnPowerScan();
    ui::ScanWindow* scan = window->PowerScanWindow();
    if (!scan || !QTest::qWaitForWindowActive(scan) || !KeysReach(scan)) return nullptr;
    scan->Field(ScanField::Start)->setText("1300");
    scan->Field(ScanField::Stop)->setText("1340");
    scan->Field(ScanField::Step)->setText("0.5");
    scan->Field(ScanField::Settle)->setText("50");
    return scan;
  }
  static bool Drawn(ui::ScanWindow* scan, int points) {
    return !scan->Traces().empty() && scan->Traces().back()->count() >= points;
  }

  XKeys keys;
  KeySeen marker{Qt::Key_Control};
};

TEST_F(ScanRealKeysTest, MenuOpensItTabWalksTheFieldsEnterStarts) {
  StartSimulator();
  OpenWindow();
  ConfigureAndLaserOn();
  ASSERT_TRUE(KeysReach(window.get()));
  keys.Key(XK_Menu);
  ASSERT_TRUE(WaitUntil([&] { return window->SystemMenu()->isVisible(); }));
  keys.Key(XK_p);  // the item's mnemonic
  ASSERT_TRUE(WaitUntil(
      [&] { return window->PowerScanWindow() && window->PowerScanWindow()->isActiveWindow(); }));
  ui::ScanWindow* scan = window->PowerScanWindow();
  ASSERT_TRUE(KeysReach(scan));
  // A short scan, typed over the fields pre-filled from the sweep fields.
  scan->Field(ScanField::Start)->setText("1300");
  scan->Field(ScanField::Stop)->setText("1303");
  scan->Field(ScanField::Step)->setText("1");
  scan->Field(ScanField::Settle)->setText("0");

  scan->Field(ScanField::Start)->setFocus();
  const ScanField order[] = {ScanField::Stop, ScanField::Step, ScanField::Settle,
                             ScanField::Averages};
  for (ScanField f : order) {
    keys.Key(XK_Tab);
    ASSERT_TRUE(Drain());
    EXPECT_EQ(QApplication::focusWidget(), scan->Field(f))
        << "focus on " << QApplication::focusWidget()->accessibleName().toStdString();
  }
  keys.Key(XK_Return);
  ASSERT_TRUE(WaitUntil([&] { return scan->RunsEnded() == 1; }, 10000ms));
  EXPECT_EQ(scan->LastRunPoints().size(), 4u);
  EXPECT_TRUE(scan->StatusText().startsWith("Done")) << scan->StatusText().toStdString();
  // The key went to the scan window alone: the main window is still open.
  EXPECT_TRUE(window->isVisible());
}

// Enter on Start Scan starts the run and hands the focus to Stop Scan, where Enter stops it;
// then the focus is back on Start Scan. Enter on another focused button presses that one,
// not Start Scan.
TEST_F(ScanRealKeysTest, EnterPressesTheFocusedButton) {
  ui::ScanWindow* scan = OpenLongScan();
  ASSERT_NE(scan, nullptr);
  scan->StartButton()->setFocus();
  keys.Key(XK_Return);
  ASSERT_TRUE(WaitUntil([&] { return Drawn(scan, 2); }));
  ASSERT_TRUE(scan->Running());
  EXPECT_EQ(QApplication::focusWidget(), scan->StopButton());
  keys.Key(XK_Return);
  ASSERT_TRUE(WaitUntil([&] { return scan->RunsEnded() == 1; }, 5000ms));
  EXPECT_TRUE(scan->StatusText().startsWith("Stopped")) << scan->StatusText().toStdString();
  EXPECT_EQ(QApplication::focusWidget(), scan->StartButton());

  QPushButton* clear = nullptr;
  for (QPushButton* b : scan->findChildren<QPushButton*>())
    if (b->text() == "Clear Traces") clear = b;
  ASSERT_NE(clear, nullptr);
  clear->setFocus();
  keys.Key(XK_Return);
  ASSERT_TRUE(Drain());
  EXPECT_TRUE(scan->Traces().empty());
  EXPECT_FALSE(scan->Running());
  EXPECT_EQ(scan->RunsEnded(), 1);
}

// A run that ends by itself, or is refused, gives the focus back to Start Scan as well.
TEST_F(ScanRealKeysTest, FocusReturnsToStartAfterARunAndARefusal) {
  ui::ScanWindow* scan = OpenLongScan();
  ASSERT_NE(scan, nullptr);
  scan->Field(ScanField::Stop)->setText("1301");
  scan->StartButton()->setFocus();
  keys.Key(XK_Return);
  ASSERT_TRUE(WaitUntil([&] { return scan->RunsEnded() == 1; }, 10000ms));
  EXPECT_TRUE(scan->StatusText().startsWith("Done")) << scan->StatusText().toStdString();
  EXPECT_EQ(QApplication::focusWidget(), scan->StartButton());

  Click(res::IDC_LASER_OFF);
  ASSERT_TRUE(WaitUntil([&] { return window->m_laserOn == 0; }));
  scan->activateWindow();
  ASSERT_TRUE(KeysReach(scan));
  keys.Key(XK_Return);
  ASSERT_TRUE(WaitUntil([&] { return scan->RunsEnded() == 2; }, 10000ms));
  EXPECT_TRUE(scan->StatusText().startsWith("Not started")) << scan->StatusText().toStdString();
  EXPECT_EQ(QApplication::focusWidget(), scan->StartButton());
}

// Escape mid-run asks first: No leaves the window and its run, Yes closes it and stops the
// run. Without a run Escape closes the window at once.
TEST_F(ScanRealKeysTest, EscapeMidRunAsksFirst) {
  ui::ScanWindow* scan = OpenLongScan();
  ASSERT_NE(scan, nullptr);
  ASSERT_TRUE(scan->StartRun());
  ASSERT_TRUE(WaitUntil([&] { return Drawn(scan, 2); }));

  yesNoAnswer = BoxResult::No;
  keys.Key(XK_Escape);
  ASSERT_TRUE(Drain());
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes.back().box.request.text, ui::kBoxStopScanAndClose);
  EXPECT_TRUE(scan->isVisible());
  EXPECT_TRUE(scan->Running());

  yesNoAnswer = BoxResult::Yes;
  keys.Key(XK_Escape);
  ASSERT_TRUE(WaitUntil([&] { return !scan->isVisible(); }));
  EXPECT_EQ(boxes.size(), 2u);
  EXPECT_FALSE(scan->Running());
  EXPECT_TRUE(scan->StatusText().startsWith("Stopped")) << scan->StatusText().toStdString();

  window->OnPowerScan();
  ASSERT_TRUE(QTest::qWaitForWindowActive(scan));
  ASSERT_TRUE(KeysReach(scan));
  keys.Key(XK_Escape);
  ASSERT_TRUE(WaitUntil([&] { return !scan->isVisible(); }));
  EXPECT_EQ(boxes.size(), 2u);
}

}  // namespace
}  // namespace deze::test
