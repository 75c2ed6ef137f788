// The window on an X server with real key events (XTEST): what the offscreen tests cannot
// see, such as a key that a closing dialog passes on to the main window.
#include "x11_keys.h"

#include <QComboBox>
#include <QLineEdit>
#include <QMenu>

#include "gui_support.h"
#include "ui/about_dialog.h"

namespace deze::test {
namespace {

using namespace deze::res;

class RealKeysTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    ASSERT_TRUE(keys.Ok()) << "needs an X server with XTEST: run under xvfb-run";
  }

  // Sends a marker key and waits for it: every key sent before it has been handled.
  bool Drain() {
    const int before = marker.count;
    keys.Key(XK_Control_R);
    return WaitUntil([&] { return marker.count > before; });
  }

  bool SettingsSaved() const { return std::filesystem::exists(work.File("DEZE.ini")); }

  XKeys keys;
  // Waits until keys from the X server reach this dialog's window. Qt may call a window
  // active before the server has moved the input focus to it; a key sent before then
  // lands elsewhere. Marker keys are sent until one arrives there.
  bool KeysReach(QDialog* d) {
    const auto deadline = std::chrono::steady_clock::now() + 5000ms;
    while (std::chrono::steady_clock::now() < deadline) {
      const int before = marker.count;
      keys.Key(XK_Control_R);
      if (WaitUntil([&] { return marker.count > before; }, 300ms) &&
          marker.lastWindow == d->windowHandle())
        return true;
    }
    return false;
  }

  KeySeen marker{Qt::Key_Control};
};

// Enter in the Set COM Port dialog is the dialog's OK, and nothing else: the main window
// stays open and saves nothing, whether the operator typed into a list or not.
TEST_F(RealKeysTest, EnterInTheComPortDialogActsOnTheDialogOnly) {
  StartSimulator();
  OpenWindow();
  struct Case {
    const char* typedPort;  // typed into the port list's field, or nothing
    int32_t portIndex;
    int32_t baudRate;
  };
  const Case cases[] = {{nullptr, 3, 115200}, {"COM4", -1, 460800}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typedPort ? c.typedPort : "nothing typed");
    OnNextModal([&](QDialog* d) {
      RejectIfStillOpen(d);
      ASSERT_TRUE(QTest::qWaitForWindowActive(d));
      ASSERT_TRUE(KeysReach(d));
      auto* cp = static_cast<ui::CComPort*>(d);
      if (c.typedPort) {
        cp->m_portCombo->lineEdit()->setFocus();
        cp->m_portCombo->lineEdit()->selectAll();
        keys.Type(c.typedPort);
        keys.Key(XK_Tab);
        keys.Type("9600");
      }
      keys.Key(XK_Return);
    });
    Click(IDC_SET_COM_PORT);
    ASSERT_TRUE(Drain());
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(SettingsSaved());
    EXPECT_EQ(window->m_portConfigured, 1);
    EXPECT_EQ(app->Link().portIndex, c.portIndex);
    EXPECT_EQ(app->Link().baudRate, c.baudRate);
  }
}

// Enter is CLOSE's key: it saves and ends the program when CLOSE could, and does nothing
// while a sweep has CLOSE disabled.
TEST_F(RealKeysTest, EnterClosesOnlyWhenCloseIsEnabled) {
  StartSimulator();
  OpenWindow();
  ConfigureAndLaserOn();
  Click(IDC_MODE_CONTINUOUS);
  Edit(IDC_SWEEP_CYCLES)->setText("1000");  // runs far longer than the test
  Click(IDC_START_SWEEP);
  ASSERT_TRUE(WaitUntil([&] { return window->m_sweeping == 1; }));
  ASSERT_FALSE(W(IDC_CLOSE)->isEnabled());
  Edit(IDC_READ_WL_TEXT)->setFocus();
  keys.Key(XK_Return);
  keys.Key(XK_KP_Enter);
  ASSERT_TRUE(Drain());
  EXPECT_TRUE(window->isVisible());
  EXPECT_FALSE(SettingsSaved());

  Click(IDC_STOP_SWEEP);
  ASSERT_TRUE(WaitUntil([&] { return window->m_sweeping == 0; }));
  window->repaint();
  ASSERT_TRUE(W(IDC_CLOSE)->isEnabled());
  Edit(IDC_READ_WL_TEXT)->setFocus();
  keys.Key(XK_Return);
  ASSERT_TRUE(WaitUntil([&] { return !window->isVisible(); }));
  EXPECT_EQ(window->result(), QDialog::Accepted);
  EXPECT_TRUE(SettingsSaved());
}

// The keyboard's ways to the window's menu and the About box: the Menu key and Shift+F10
// open the menu, Esc closes only the menu; F1 opens About, whose Enter closes only About.
TEST_F(RealKeysTest, MenuKeysAndF1) {
  OpenWindow();
  QMenu* menu = window->SystemMenu();
  Button(IDC_SET_COM_PORT)->setFocus();
  struct Case {
    const char* what;
    unsigned long sym;
    std::initializer_list<unsigned long> held;
  };
  for (const Case& c : {Case{"Menu", XK_Menu, {}}, Case{"Shift+F10", XK_F10, {XK_Shift_L}}}) {
    SCOPED_TRACE(c.what);
    keys.Key(c.sym, c.held);
    ASSERT_TRUE(WaitUntil([&] { return menu->isVisible(); }));
    keys.Key(XK_Escape);
    ASSERT_TRUE(WaitUntil([&] { return !menu->isVisible(); }));
    ASSERT_TRUE(Drain());
    EXPECT_TRUE(window->isVisible());
  }

  int aboutBoxes = 0;
  OnNextModal([&](QDialog* d) {
    aboutBoxes += qobject_cast<ui::CAboutDlg*>(d) != nullptr;
    RejectIfStillOpen(d);
    ASSERT_TRUE(QTest::qWaitForWindowActive(d));
    ASSERT_TRUE(KeysReach(d));
    keys.Key(XK_Return);
  });
  keys.Key(XK_F1);
  ASSERT_TRUE(WaitUntil([&] { return aboutBoxes == 1 && !QApplication::activeModalWidget(); }));
  ASSERT_TRUE(Drain());
  EXPECT_TRUE(window->isVisible());
  EXPECT_FALSE(SettingsSaved());
}

}  // namespace
}  // namespace deze::test
