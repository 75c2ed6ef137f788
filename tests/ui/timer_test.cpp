// The 1000 ms timer's duties, driven tick by tick.
#include <QCheckBox>
#include <QProgressBar>

#include "gui_support.h"

namespace deze::test {
namespace {

using namespace deze::res;

TEST(ProgressBarSteps, StepWrapsToTheMinimum) {
  struct Case {
    int min, max, start, steps, want;
  };
  const Case cases[] = {
      {0, 1000, 0, 1000, 1000},  // one tick: a full pass to the end
      {0, 1000, 1000, 1000, 999}, {0, 1000, 500, 1000, 499},
      {0, 100, 0, 101, 0},        {0, 100, 100, 1, 0},
  };
  for (const Case& c : cases) {
    QProgressBar bar;
    bar.setRange(c.min, c.max);
    bar.setValue(c.start);
    ui::StepBar(&bar, c.steps);
    EXPECT_EQ(bar.value(), c.want) << c.start << " + " << c.steps;
  }
  QProgressBar bar;
  bar.setRange(0, 100);
  ui::SetBarPos(&bar, 150);
  EXPECT_EQ(bar.value(), 100) << "beyond the range shows full";
  ui::SetBarPos(&bar, -5);
  EXPECT_EQ(bar.value(), 0);
}

// Only the window's own timer id counts.
TEST_F(WindowTest, TickWithAnotherIdDoesNothing) {
  OpenWindow();
  window->m_sweepProgressBar->setValue(40);
  window->OnTimerTick(ui::kTimerId + 1);
  EXPECT_EQ(window->m_sweepProgressBar->value(), 40);
}

// No sweep: both bars to 0, the Start Sweep caption back, the status field " " (the label
// itself is not written).
TEST_F(WindowTest, TickWithoutSweepResetsTheSweepDisplay) {
  OpenWindow();
  window->m_sweepActivityBar->setValue(300);
  window->m_sweepProgressBar->setValue(40);
  window->SetCaption(IDC_START_SWEEP, "Sweep ON");
  window->SetCaption(IDC_SWEEP_STATUS, "DEZE is Sweepping ......");
  window->OnTimerTick(ui::kTimerId);
  EXPECT_EQ(window->m_sweepActivityBar->value(), 0);
  EXPECT_EQ(window->m_sweepProgressBar->value(), 0);
  EXPECT_EQ(window->Caption(IDC_START_SWEEP), "Start Sweep");
  EXPECT_EQ(window->m_sweepStatusText, " ");
  EXPECT_EQ(window->Caption(IDC_SWEEP_STATUS), "DEZE is Sweepping ......");
}

// During a sweep each tick runs the activity bar once through its range.
TEST_F(WindowTest, TickDuringSweepAnimatesTheActivityBar) {
  OpenWindow();
  window->m_sweeping = 1;
  window->m_sweepProgressBar->setValue(40);
  window->OnTimerTick(ui::kTimerId);
  EXPECT_EQ(window->m_sweepActivityBar->value(), 1000);
  window->OnTimerTick(ui::kTimerId);
  EXPECT_EQ(window->m_sweepActivityBar->value(), 999);
  EXPECT_EQ(window->m_sweepProgressBar->value(), 40);
}

// While a transaction box is open the tick does nothing at all.
TEST_F(WindowTest, TickWhileATransactionBoxIsOpenDoesNothing) {
  OpenWindow();
  window->m_sweepProgressBar->setValue(40);
  window->m_laserOn = 1;
  window->m_autoPower = 1;
  OpenBoxes::Scope box(app->m_mainLink.Boxes());
  window->OnTimerTick(ui::kTimerId);
  EXPECT_EQ(window->m_sweepProgressBar->value(), 40);
  EXPECT_EQ(window->m_powerTickCount, 0);
}

// Auto Update with the laser on and no sweep: the power request goes out on the third tick,
// then every third; a wavelength change starts the count again.
TEST_F(WindowTest, AutomaticPowerReadingOnEveryThirdTick) {
  StartSimulator();
  OpenWindow();
  ConfigureAndLaserOn();
  Click(IDC_AUTO_POWER);
  ASSERT_EQ(window->m_autoPower, 1);
  auto powerRequests = [&] {
    int n = 0;
    for (const std::string& c : RequestCodes()) n += c == "LSPW";
    return n;
  };

  window->OnTimerTick(ui::kTimerId);
  window->OnTimerTick(ui::kTimerId);
  EXPECT_EQ(window->m_powerTickCount, 2);
  window->OnTimerTick(ui::kTimerId);
  EXPECT_EQ(window->m_powerTickCount, 0);
  ASSERT_TRUE(simulator.WaitForCode("LSPW", In(2000ms)));
  EXPECT_EQ(powerRequests(), 1);
  // The answer comes through the dispatcher.
  EXPECT_TRUE(WaitUntil([&] { return window->m_powerDbm > 5.0f && window->m_powerDbm < 7.0f; }));

  // WL Up resets the count.
  window->OnTimerTick(ui::kTimerId);
  window->OnTimerTick(ui::kTimerId);
  Click(IDC_WL_UP);
  EXPECT_EQ(window->m_powerTickCount, 0);

  // Unchecking keeps the count; checking again can send at the next tick.
  window->OnTimerTick(ui::kTimerId);
  window->OnTimerTick(ui::kTimerId);
  Click(IDC_AUTO_POWER);
  window->OnTimerTick(ui::kTimerId);
  EXPECT_EQ(window->m_powerTickCount, 2);
  Click(IDC_AUTO_POWER);
  window->OnTimerTick(ui::kTimerId);
  EXPECT_EQ(window->m_powerTickCount, 0);
  ASSERT_TRUE(simulator.WaitForCode("LSPW", In(2000ms), 2));

  // No reading while a sweep runs.
  window->m_sweeping = 1;
  for (int i = 0; i < 4; ++i) window->OnTimerTick(ui::kTimerId);
  EXPECT_EQ(window->m_powerTickCount, 0);
  window->m_sweeping = 0;
  EXPECT_EQ(powerRequests(), 2);
}

}  // namespace
}  // namespace deze::test
