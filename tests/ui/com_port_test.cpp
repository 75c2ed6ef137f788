// The COM port dialog's mappings, and Set COM Port against the simulator and a missing port.
#include <QAbstractItemView>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

#include "gui_support.h"

namespace deze::test {
namespace {

using namespace deze::res;

class ComPortDialogTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    dlg = app->m_comPortDlg.get();
  }
  // The dialog as Set COM Port opens it, without its modal loop.
  void Open(const LinkSettings& s) {
    dlg->m_portSettings = s;
    dlg->m_caption = "Set COM Port for DEZE";
    dlg->InitDialog();
  }
  ui::CComPort* dlg = nullptr;
};

TEST_F(ComPortDialogTest, TemplateRowsAndStates) {
  Open(LinkSettings{});
  EXPECT_EQ(dlg->windowTitle(), "Set COM Port for DEZE");
  ASSERT_EQ(dlg->m_portCombo->count(), 24);
  EXPECT_EQ(dlg->m_portCombo->itemText(0), "COM1");
  EXPECT_EQ(dlg->m_portCombo->itemText(23), "COM24");
  QStringList bauds;
  for (int i = 0; i < dlg->m_baudCombo->count(); ++i) bauds << dlg->m_baudCombo->itemText(i);
  EXPECT_EQ(bauds.join(' '), "1200 2400 4800 9600 14400 19200 38400 115200 230400 460800 921600");
  EXPECT_EQ(dlg->m_parityCombo->itemText(1), "EVEN");
  EXPECT_EQ(dlg->m_stopBitsCombo->itemText(1), "1.5");
  EXPECT_EQ(dlg->m_flowCombo->itemText(4), "Both");
  EXPECT_TRUE(dlg->m_portCombo->isEnabled());
  EXPECT_TRUE(dlg->m_baudCombo->isEnabled());
  for (QComboBox* c :
       {static_cast<QComboBox*>(dlg->m_dataBitsCombo), static_cast<QComboBox*>(dlg->m_parityCombo),
        static_cast<QComboBox*>(dlg->m_stopBitsCombo), static_cast<QComboBox*>(dlg->m_flowCombo)})
    EXPECT_FALSE(c->isEnabled());
  EXPECT_TRUE(dlg->findChild<QPushButton*>("1")->isDefault());
  // The application's defaults show as COM4, 115200, 8, NONE, 1, None.
  EXPECT_EQ(dlg->m_portCombo->currentText(), "COM4");
  EXPECT_EQ(dlg->m_baudCombo->currentText(), "115200");
  EXPECT_EQ(dlg->m_dataBitsCombo->currentText(), "8");
  EXPECT_EQ(dlg->m_parityCombo->currentText(), "NONE");
  EXPECT_EQ(dlg->m_stopBitsCombo->currentText(), "1");
  EXPECT_EQ(dlg->m_flowCombo->currentText(), "None");
}

// Settings in, rows shown, settings out: the mapping tables and their fallbacks.
TEST_F(ComPortDialogTest, SettingsToControlsAndBack) {
  struct Case {
    int32_t port;
    int32_t baud;
    int dataBits;
    int stopBits;
    int flow;
    int portRow, baudRow, bitsRow, stopRow, flowRow;  // rows shown
    int32_t portOut, baudOut;
    int bitsOut;
  };
  const Case cases[] = {
      {3, 115200, 8, 0, 0, 3, 7, 3, 0, 0, 3, 115200, 8},
      {0, 1200, 5, 1, 1, 0, 0, 0, 1, 1, 0, 1200, 5},
      {23, 921600, 7, 2, 4, 23, 10, 2, 2, 4, 23, 921600, 7},
      {9, 14400, 6, 0, 0, 9, 4, 1, 0, 0, 9, 14400, 6},
      {3, 57600, 8, 0, 0, 3, 9, 3, 0, 0, 3, 460800, 8},      // not in the list: 460800
      {30, 115200, 4, 0, 0, -1, 7, 3, 0, 0, -1, 115200, 8},  // port outside, bits 4 -> 8
      {-1, 0, 9, 3, 5, -1, 9, 3, -1, -1, -1, 460800, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "port " << c.port << " baud " << c.baud);
    LinkSettings s;
    s.portIndex = c.port;
    s.baudRate = c.baud;
    s.dataBits = static_cast<uint8_t>(c.dataBits);
    s.stopBits = static_cast<StopBits>(c.stopBits);
    s.flowControl = static_cast<FlowControl>(c.flow);
    Open(s);
    EXPECT_EQ(dlg->m_portCombo->CurSel(), c.portRow);
    EXPECT_EQ(dlg->m_baudCombo->CurSel(), c.baudRow);
    EXPECT_EQ(dlg->m_dataBitsCombo->CurSel(), c.bitsRow);
    EXPECT_EQ(dlg->m_stopBitsCombo->CurSel(), c.stopRow);
    EXPECT_EQ(dlg->m_flowCombo->CurSel(), c.flowRow);
    if (c.portRow < 0) {
      EXPECT_EQ(dlg->m_portCombo->currentText(), "");
    }
    dlg->ControlsToSettings();
    EXPECT_EQ(dlg->m_portSettings.portIndex, c.portOut);
    EXPECT_EQ(dlg->m_portSettings.baudRate, c.baudOut);
    EXPECT_EQ(dlg->m_portSettings.dataBits, c.bitsOut);
    EXPECT_EQ(static_cast<uint8_t>(dlg->m_portSettings.stopBits), static_cast<uint8_t>(c.stopRow));
    EXPECT_EQ(static_cast<int>(dlg->m_portSettings.flowControl), c.flowRow);
  }
}

// Typing into the edit field instead of picking a row leaves no row selected.
TEST_F(ComPortDialogTest, TypingLeavesNoRowSelected) {
  Open(LinkSettings{});
  dlg->show();
  QLineEdit* portEdit = dlg->m_portCombo->lineEdit();
  portEdit->setFocus();
  portEdit->selectAll();
  QTest::keyClicks(portEdit, "COM5");
  EXPECT_EQ(dlg->m_portCombo->CurSel(), -1);
  EXPECT_EQ(portEdit->text(), "COM5");
  QLineEdit* baudEdit = dlg->m_baudCombo->lineEdit();
  baudEdit->setFocus();
  QTest::keyClicks(baudEdit, "0");
  EXPECT_EQ(dlg->m_baudCombo->CurSel(), -1);
  dlg->ControlsToSettings();
  EXPECT_EQ(dlg->m_portSettings.portIndex, -1);
  EXPECT_EQ(dlg->m_portSettings.baudRate, 460800);
  dlg->hide();
}

// How the operator leaves a list's field after typing into it.
enum class Confirm { OkButton, EnterKey, FocusChange };

const std::pair<Confirm, const char*> kConfirms[] = {{Confirm::OkButton, "OK"},
                                                     {Confirm::EnterKey, "Enter"},
                                                     {Confirm::FocusChange, "Tab, then OK"}};

// Typed text that is exactly a row's text still selects no row, however the field is left:
// OK stores port -1 and 460800, the link opens the plain name COM4, and DEZE.ini keeps -1.
TEST_F(WindowTest, TypedRowTextInTheComPortListsSelectsNoRow) {
  StartSimulator();
  for (const auto& [confirm, name] : kConfirms) {
    SCOPED_TRACE(name);
    OpenWindow();
    OnNextModal([confirm = confirm](QDialog* d) {
      auto* cp = static_cast<ui::CComPort*>(d);
      QLineEdit* port = cp->m_portCombo->lineEdit();
      QLineEdit* baud = cp->m_baudCombo->lineEdit();
      // Keys move the focus only in the active window. A loaded machine may show the dialog
      // a moment before it is activated, or hand the activation back to the main window
      // after it: the dialog is asked until it is active with the port field focused.
      EXPECT_TRUE(QTest::qWaitFor([&] {
        if (QApplication::activeWindow() != d) d->activateWindow();
        cp->m_portCombo->setFocus();
        return QApplication::activeWindow() == d && port->hasFocus();
      }));
      port->selectAll();
      QTest::keyClicks(port, "COM5");
      QTest::keyClick(port, Qt::Key_Tab);  // leaving the port field is a focus change
      EXPECT_TRUE(baud->hasFocus());
      baud->selectAll();
      QTest::keyClicks(baud, "9600");
      switch (confirm) {
        case Confirm::OkButton:
          QTest::mouseClick(cp->findChild<QPushButton*>("1"), Qt::LeftButton);
          break;
        case Confirm::EnterKey:
          QTest::keyClick(baud, Qt::Key_Return);
          break;
        case Confirm::FocusChange:
          QTest::keyClick(baud, Qt::Key_Tab);
          EXPECT_EQ(cp->m_portCombo->CurSel(), -1);
          EXPECT_EQ(cp->m_baudCombo->CurSel(), -1);
          EXPECT_EQ(baud->text(), "9600");
          cp->accept();
          break;
      }
    });
    Click(IDC_SET_COM_PORT);
    EXPECT_EQ(app->Link().portIndex, -1);
    EXPECT_EQ(app->Link().baudRate, 460800);
    EXPECT_EQ(window->m_comPortNumber, 0);
    EXPECT_EQ(app->State().deviceName, "COM4");
    EXPECT_TRUE(app->State().open);
    Click(IDC_CLOSE);
    EXPECT_EQ(ReadAll(work.File("DEZE.ini")).substr(0, 4), "-1, ");
    window.reset();
    std::filesystem::remove(work.File("DEZE.ini"));
  }
}

// The same for the speed list: typed "300 nm/s", then CLOSE saves -1 as the speed row.
TEST_F(WindowTest, TypedRowTextInTheSpeedListSavesNoRow) {
  for (const auto& [confirm, name] : kConfirms) {
    SCOPED_TRACE(name);
    OpenWindow();
    ui::DropDownCombo* speed = window->m_speedCombo;
    speed->setEnabled(true);  // the laser is off: enabled by hand
    speed->setFocus();
    speed->lineEdit()->selectAll();
    QTest::keyClicks(speed->lineEdit(), "300 nm/s");
    switch (confirm) {
      case Confirm::OkButton:
        Click(IDC_CLOSE);
        break;
      case Confirm::EnterKey:
        QTest::keyClick(speed->lineEdit(), Qt::Key_Return);
        break;
      case Confirm::FocusChange:
        Edit(IDC_SWEEP_CYCLES)->setEnabled(true);
        Edit(IDC_SWEEP_CYCLES)->setFocus();
        EXPECT_EQ(speed->CurSel(), -1);
        EXPECT_EQ(speed->currentText(), "300 nm/s");
        Click(IDC_CLOSE);
        break;
    }
    EXPECT_EQ(window->result(), QDialog::Accepted);
    EXPECT_EQ(ReadAll(work.File("DEZE.ini")),
              "3, 0, 1, -1, 10, 200\r\n1500.000, 1260.000, 1340.000, 5.000\r\n");
    window.reset();
    std::filesystem::remove(work.File("DEZE.ini"));
  }
}

// Picking a row after typing is a selection again: the arrow keys, or a row of the open list.
TEST_F(ComPortDialogTest, PickingARowAfterTypingSelectsIt) {
  Open(LinkSettings{});
  dlg->show();
  QLineEdit* port = dlg->m_portCombo->lineEdit();
  dlg->m_portCombo->setFocus();
  port->selectAll();
  QTest::keyClicks(port, "COM5");
  ASSERT_EQ(dlg->m_portCombo->CurSel(), -1);
  QTest::keyClick(dlg->m_portCombo, Qt::Key_Down);
  EXPECT_EQ(dlg->m_portCombo->CurSel(), 0);
  QTest::keyClicks(port, "x");
  ASSERT_EQ(dlg->m_portCombo->CurSel(), -1);
  dlg->m_portCombo->showPopup();
  QAbstractItemView* list = dlg->m_portCombo->view();
  ASSERT_TRUE(WaitUntil([&] { return list->isVisible(); }));
  list->setCurrentIndex(list->model()->index(6, 0));
  QTest::keyClick(list, Qt::Key_Return);
  EXPECT_EQ(dlg->m_portCombo->CurSel(), 6);
  EXPECT_EQ(port->text(), "COM7");
  dlg->hide();
}

// Set COM Port: the dialog opens with the link's settings; Cancel changes nothing.
TEST_F(WindowTest, SetComPortCancelLeavesTheLinkAlone) {
  StartSimulator();
  OpenWindow();
  QString caption;
  OnNextModal([&](QDialog* d) {
    auto* cp = static_cast<ui::CComPort*>(d);
    caption = cp->windowTitle();
    cp->m_portCombo->SetCurSel(6);
    cp->reject();
  });
  Click(IDC_SET_COM_PORT);
  EXPECT_EQ(caption, "Set COM Port for DEZE");
  EXPECT_EQ(app->Link().portIndex, 3);
  EXPECT_EQ(window->m_comPortNumber, 4);
  EXPECT_EQ(window->m_portConfigured, 0);
  EXPECT_FALSE(app->State().open);
  EXPECT_TRUE(boxes.empty());
}

// OK opens the port on the simulator; the next repaint enables the device buttons.
TEST_F(WindowTest, SetComPortOpensTheLinkAndEnablesTheDeviceButtons) {
  StartSimulator();
  OpenWindow();
  OnNextModal([&](QDialog* d) {
    auto* cp = static_cast<ui::CComPort*>(d);
    EXPECT_EQ(cp->m_portCombo->currentText(), "COM4");
    cp->m_baudCombo->SetCurSel(10);
    QTest::mouseClick(cp->findChild<QPushButton*>("1"), Qt::LeftButton);
  });
  Click(IDC_SET_COM_PORT);
  EXPECT_TRUE(boxes.empty()) << (boxes.empty() ? "" : boxes[0].box.request.text);
  EXPECT_EQ(window->m_portConfigured, 1);
  EXPECT_TRUE(app->State().open);
  EXPECT_EQ(app->Link().baudRate, 921600);
  EXPECT_EQ(window->m_comPortNumber, 4);
  for (int id : {IDC_LASER_ON, IDC_LASER_OFF, IDC_READ_INFO, IDC_READ_STATE, IDC_SCAN_POWER_REF,
                 IDC_AUTO_POWER, IDC_READ_POWER, IDC_DOWNLOAD_FW})
    EXPECT_TRUE(W(id)->isEnabled()) << id;

  // A second OK with nothing changed closes and opens the link again.
  SetComPort();
  EXPECT_TRUE(app->State().open);
  EXPECT_TRUE(boxes.empty());
}

// A port that cannot be opened: the transaction's box A, then the window's own box, which
// does not raise the transaction flag; the link stays closed and nothing is configured.
TEST_F(WindowTest, SetComPortOnAMissingPortShowsTwoBoxes) {
  StartSimulator();
  std::filesystem::create_symlink("/nonexistent/deze-port", home.PortLink(7));
  OpenWindow();
  OnNextModal([](QDialog* d) {
    static_cast<ui::CComPort*>(d)->m_portCombo->SetCurSel(6);  // COM7
    d->accept();
  });
  Click(IDC_SET_COM_PORT);
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].box.request.text,
            "COM Port Initialization Error.\nCan't communicate to DURA through COM Port !");
  EXPECT_EQ(boxes[0].box.request.icon, BoxIcon::Error);
  EXPECT_EQ(boxes[0].msgBoxOpen, 1);
  EXPECT_EQ(boxes[1].box.request.text,
            "COM Port Initialization Error.\nCan't communicate with Unit !\n");
  EXPECT_EQ(boxes[1].box.request.icon, BoxIcon::Error);
  EXPECT_EQ(boxes[1].box.caption, "DEZE Demo");
  EXPECT_EQ(boxes[1].msgBoxOpen, 0);
  EXPECT_EQ(window->m_portConfigured, 0);
  EXPECT_FALSE(app->State().open);
  EXPECT_EQ(window->m_comPortNumber, 7);
  window->repaint();
  EXPECT_FALSE(W(IDC_LASER_ON)->isEnabled());

  // The operator can try again with the right port.
  boxes.clear();
  OnNextModal([](QDialog* d) {
    static_cast<ui::CComPort*>(d)->m_portCombo->SetCurSel(3);
    d->accept();
  });
  Click(IDC_SET_COM_PORT);
  EXPECT_TRUE(boxes.empty());
  EXPECT_EQ(window->m_portConfigured, 1);
  EXPECT_TRUE(app->State().open);
}

// A failed Set COM Port after a good one keeps the configured state but closes the link.
TEST_F(WindowTest, FailedSetComPortKeepsTheConfiguredState) {
  StartSimulator();
  std::filesystem::create_symlink("/nonexistent/deze-port", home.PortLink(7));
  OpenWindow();
  SetComPort();
  ASSERT_EQ(window->m_portConfigured, 1);
  OnNextModal([](QDialog* d) {
    static_cast<ui::CComPort*>(d)->m_portCombo->SetCurSel(6);
    d->accept();
  });
  Click(IDC_SET_COM_PORT);
  EXPECT_EQ(boxes.size(), 2u);
  EXPECT_EQ(window->m_portConfigured, 1);
  EXPECT_FALSE(app->State().open);
}

}  // namespace
}  // namespace deze::test
