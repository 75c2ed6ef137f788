// The power-scan window on an X server with real key events (XTEST): opened from the main
// window's menu by keyboard, Tab through its fields in order, Enter starts a scan.
#include <QApplication>
#include <QLineEdit>
#include <QMenu>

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

}  // namespace
}  // namespace deze::test
