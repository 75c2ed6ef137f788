// DEZE.ini and the window: the load at start-up and the save on CLOSE (never on Esc or the
// close box).
#include <QCheckBox>
#include <QRadioButton>

#include "gui_support.h"
#include "settings/settings_file.h"

namespace deze::test {
namespace {

using namespace deze::res;

TEST_F(WindowTest, NoFileStartsWithDefaultsAndCancelWritesNothing) {
  OpenWindow();
  EXPECT_EQ(window->m_comPortNumber, 4);
  Edit(IDC_TARGET_WL)->setText("1555");
  QTest::keyClick(window.get(), Qt::Key_Escape);
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(window->result(), QDialog::Rejected);
  EXPECT_FALSE(std::filesystem::exists(work.File("DEZE.ini")));
}

TEST_F(WindowTest, FileValuesReachTheControls) {
  WriteAll(work.File("DEZE.ini"),
           "-1, 2, 5, 12, 25, 300\r\n1550.125, 1270.000, 1330.000, 2.500\r\n");
  OpenWindow();
  EXPECT_EQ(window->m_comPortNumber, 0);
  EXPECT_EQ(app->Link().portIndex, -1);
  EXPECT_EQ(window->m_mode, 2);
  EXPECT_TRUE(qobject_cast<QRadioButton*>(W(IDC_MODE_STEPPED))->isChecked());
  EXPECT_EQ(EditText(IDC_SWEEP_CYCLES), "5");
  EXPECT_EQ(window->m_speedCombo->CurSel(), -1) << "row 12 is outside the list";
  EXPECT_EQ(EditText(IDC_WL_STEP_PM), "25");
  EXPECT_EQ(EditText(IDC_DWELL), "300");
  EXPECT_EQ(EditText(IDC_TARGET_WL), "1550.125");
  EXPECT_EQ(EditText(IDC_SWEEP_START), "1270");
  EXPECT_EQ(EditText(IDC_SWEEP_STEP), "2.5");
}

// Mode 3 checks no radio and reads back as -1.
TEST_F(WindowTest, UnknownModeInTheFileLeavesNoRadio) {
  WriteAll(work.File("DEZE.ini"), "3, 3, 1, 0, 10, 200\r\n");
  OpenWindow();
  EXPECT_EQ(window->m_mode, -1);
  for (int id : {IDC_MODE_MANUAL, IDC_MODE_CONTINUOUS, IDC_MODE_STEPPED})
    EXPECT_FALSE(qobject_cast<QRadioButton*>(W(id))->isChecked());
}

// CLOSE writes the fields as shown, three decimals, CR LF; no row selected is -1.
TEST_F(WindowTest, CloseSavesTheSettings) {
  WriteAll(work.File("DEZE.ini"), "3, 0, 1, 0, 10, 200\r\n1550.1256789, 1260, 1340, 5\r\n");
  OpenWindow();
  EXPECT_EQ(window->m_targetWlNm, 1550.1256789);
  Edit(IDC_WL_STEP_PM)->setText("15");
  Edit(IDC_SWEEP_CYCLES)->setText("4");
  window->m_speedCombo->SetCurSel(-1);
  Click(IDC_CLOSE);
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(window->result(), QDialog::Accepted);
  EXPECT_FALSE(window->TimerRunning());
  EXPECT_EQ(ReadAll(work.File("DEZE.ini")),
            "3, 0, 4, -1, 15, 200\r\n1550.126, 1260.000, 1340.000, 5.000\r\n");

  // ... and the next start shows the list without a selection.
  window.reset();
  OpenWindow();
  EXPECT_EQ(window->m_speedCombo->CurSel(), -1);
  EXPECT_EQ(EditText(IDC_WL_STEP_PM), "15");
}

// Enter in an edit is the OK command too; the close box is the cancel command.
TEST_F(WindowTest, EnterSavesAndTheCloseBoxDoesNot) {
  OpenWindow();
  Edit(IDC_DWELL)->setEnabled(true);
  Edit(IDC_DWELL)->setFocus();
  Edit(IDC_DWELL)->setText("321");
  QTest::keyClick(Edit(IDC_DWELL), Qt::Key_Return);
  EXPECT_EQ(window->result(), QDialog::Accepted);
  EXPECT_EQ(ReadAll(work.File("DEZE.ini")),
            "3, 0, 1, 0, 10, 321\r\n1500.000, 1260.000, 1340.000, 5.000\r\n");

  window.reset();
  OpenWindow();
  Edit(IDC_DWELL)->setText("999");
  window->close();
  EXPECT_EQ(window->result(), QDialog::Rejected);
  EXPECT_FALSE(window->TimerRunning());
  EXPECT_EQ(ReadAll(work.File("DEZE.ini")),
            "3, 0, 1, 0, 10, 321\r\n1500.000, 1260.000, 1340.000, 5.000\r\n");
}

// A refused entry keeps the window open with its timer running and writes nothing.
TEST_F(WindowTest, CloseWithABadEntryStaysOpen) {
  OpenWindow(/*keepTimer=*/true);
  Edit(IDC_SWEEP_CYCLES)->setText("many");
  Click(IDC_CLOSE);
  ASSERT_EQ(BoxTexts(), (std::vector<std::string>{"Enter an integer."}));
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(window->TimerRunning());
  EXPECT_FALSE(std::filesystem::exists(work.File("DEZE.ini")));
  // Mended, it closes.
  Edit(IDC_SWEEP_CYCLES)->setText("2");
  Click(IDC_CLOSE);
  EXPECT_EQ(window->result(), QDialog::Accepted);
  EXPECT_TRUE(std::filesystem::exists(work.File("DEZE.ini")));
}

}  // namespace
}  // namespace deze::test
