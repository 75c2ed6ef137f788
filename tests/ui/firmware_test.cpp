// Download FW from the window: the worker, the dispatcher's list lines and question, and
// closing the window in the middle, against the simulated unit.
#include <cstring>
#include <thread>

#include "gui_support.h"
#include "hang_watch.h"
#include "ops/firmware_download.h"
#include "ops/request_boxes.h"
#include "wire/answer_decoder.h"

namespace deze::test {
namespace {

using namespace deze::res;

Bytes Image(int pages) {
  Bytes img(static_cast<std::size_t>(pages) * kPageSize);
  for (std::size_t i = 0; i < img.size(); ++i) img[i] = static_cast<uint8_t>(i * 13 + i / 1024);
  std::memcpy(img.data(), kFwMagic, 6);
  img[8] = static_cast<uint8_t>(pages >> 8);
  img[9] = static_cast<uint8_t>(pages & 0xFF);
  return img;
}

class FirmwareWindowTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    StartSimulator();
    OpenWindow();
    ConfigureAndLaserOn();
  }

  // Picks this image in the file dialog.
  void Choose(const Bytes& image) {
    const std::string path = work.File("unit.Bin");
    WriteAll(path, std::string(image.begin(), image.end()));
    simulator.Model()->SetExpectedImage(image);
    app->Prompter().SetFileAnswerer([path](const FileRequest&) { return std::optional<std::string>(path); });
  }
  int Count(const std::string& code) const {
    int n = 0;
    for (const std::string& c : RequestCodes()) n += c == code;
    return n;
  }
  int BoxCount(const std::string& text) const {
    int n = 0;
    for (const std::string& t : BoxTexts()) n += t == text;
    return n;
  }
  bool Done() {
    return WaitUntil([&] { return !app->m_fw.Running(); }, 20000ms);
  }
};

TEST_F(FirmwareWindowTest, DownloadShowsEachPageThenInstallsAndSaysSo) {
  Choose(Image(3));
  Click(IDC_DOWNLOAD_FW);
  ASSERT_TRUE(Done());
  EXPECT_TRUE(simulator.Model()->Firmware().installed) << simulator.Model()->Firmware().mismatch;
  ASSERT_TRUE(WaitUntil([&] { return window->m_infoList->count() >= 4; }));
  const std::vector<std::string> lines = ListLines();
  const std::vector<std::string> tail(lines.end() - 4, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"DL FW Page No.[1] of 3", "DL FW Page No.[2] of 3",
                                            "DL FW Page No.[3] of 3", "FW is Installed sucessfully !"}));
  EXPECT_EQ(BoxCount(kFwConfirmText), 1);
  ASSERT_TRUE(WaitUntil([&] { return BoxCount(kFwDoneText) == 1; }));
  // The laser went off first, and the window knows it.
  EXPECT_EQ(window->m_laserOn, 0);
  EXPECT_EQ(Count("DLFW"), 3);
  EXPECT_EQ(Count("INFW"), 1);
}

// A page that falls due while one of the main window's transaction boxes is open is not
// sent: the download ends there, without installing and without a box of its own.
TEST_F(FirmwareWindowTest, PageDueWhileATransactionBoxIsOpenEndsTheDownloadSilently) {
  Choose(Image(20));
  Click(IDC_DOWNLOAD_FW);
  ASSERT_TRUE(WaitUntil([&] { return Count("DLFW") >= 1; }));
  const std::size_t boxesBefore = boxes.size();
  {
    OpenBoxes::Scope box(app->m_mainLink.Boxes());
    ASSERT_TRUE(Done());
  }
  app->m_fw.Join();
  // The end's report was queued to the window before the worker ended: let it run.
  bool reported = false;
  QMetaObject::invokeMethod(
      window.get(), [&] { reported = true; }, Qt::QueuedConnection);
  ASSERT_TRUE(WaitUntil([&] { return reported; }));
  const auto r = app->m_fw.LastResult();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->outcome, FirmwareDownload::Outcome::LinkFailed);
  EXPECT_TRUE(r->heldBack);
  EXPECT_LT(Count("DLFW"), 20);
  EXPECT_EQ(Count("INFW"), 0);
  EXPECT_EQ(boxes.size(), boxesBefore) << BoxTexts().back();
}

TEST_F(FirmwareWindowTest, ErrorAnswerAsksAndNoStopsTheDownload) {
  Choose(Image(4));
  ASSERT_TRUE(simulator.Inject("status:DLFW:1:x1"));
  int questions = 0;
  app->Prompter().SetAnswerer([&](const ui::ShownBox& b) {
    boxes.push_back({b, 0, 0});
    if (b.request.text == kBoxFwDownloadQuestion) {
      ++questions;
      EXPECT_TRUE(app->m_fw.Active());
      return BoxResult::No;
    }
    return b.request.buttons == BoxButtons::YesNo ? BoxResult::Yes : BoxResult::Ok;
  });
  Click(IDC_DOWNLOAD_FW);
  ASSERT_TRUE(Done());
  EXPECT_EQ(questions, 1);
  EXPECT_EQ(Count("DLFW"), 1);
  EXPECT_EQ(Count("INFW"), 0);
  EXPECT_EQ(BoxCount(kFwDoneText), 0);
  EXPECT_FALSE(app->m_fw.Active());
}

TEST_F(FirmwareWindowTest, ErrorAnswerAnsweredYesSendsThePageAgain) {
  Choose(Image(3));
  ASSERT_TRUE(simulator.Inject("status:DLFW:3:x1"));
  Click(IDC_DOWNLOAD_FW);
  ASSERT_TRUE(Done());
  EXPECT_EQ(BoxCount(kBoxFwDownloadQuestion), 1);
  EXPECT_EQ(Count("DLFW"), 4);
  EXPECT_TRUE(simulator.Model()->Firmware().installed);
}

TEST_F(FirmwareWindowTest, BadChecksumOnAPageIsNotCountedAsDelivered) {
  Choose(Image(3));
  ASSERT_TRUE(simulator.Inject("badsum:DLFW:x1"));
  Click(IDC_DOWNLOAD_FW);
  ASSERT_TRUE(Done());
  EXPECT_EQ(BoxCount(kBoxChecksumError), 1);
  EXPECT_EQ(Count("DLFW"), 4);  // page 0 went out twice
  EXPECT_TRUE(simulator.Model()->Firmware().installed);
}

TEST_F(FirmwareWindowTest, ClosingTheWindowMidDownloadStopsTheWorkerFirst) {
  Choose(Image(60));
  Click(IDC_DOWNLOAD_FW);
  // Wait with the event loop running: the worker goes on as the window handles each answer.
  ASSERT_TRUE(WaitUntil([&] { return Count("DLFW") >= 3; }));
  QTest::keyClick(window.get(), Qt::Key_Escape);  // the close box's way: no save
  EXPECT_FALSE(window->isVisible());
  window.reset();  // joins the worker before the window goes
  EXPECT_FALSE(app->m_fw.Running());
  EXPECT_EQ(Count("INFW"), 0);
  EXPECT_LT(Count("DLFW"), 10);
}

TEST_F(FirmwareWindowTest, SecondDownloadWhileOneRunsIsRefused) {
  const Bytes image = Image(40);
  Choose(image);
  Click(IDC_DOWNLOAD_FW);
  ASSERT_TRUE(WaitUntil([&] { return Count("DLFW") >= 1; }));
  window->OnDownloadFirmware();
  EXPECT_EQ(BoxCount(kFwBusyText), 1);
  EXPECT_EQ(BoxCount(kFwConfirmText), 1);
  EXPECT_EQ(app->m_fw.PageCount(), 40);
  app->m_fw.RequestStop();
  EXPECT_TRUE(Done());
}

// The unit refuses or never confirms the install: INFW goes out once, and the operator is
// not told that the firmware was installed. Whatever became of the answer (missing,
// corrupt, cut short, given up) one box says so; a refusal asks the download question.
TEST_F(FirmwareWindowTest, UnconfirmedInstallIsSentOnceAndNotReportedAsDone) {
  struct Case {
    const char* fault;
    const char* box;  // the one box that says why
  };
  const Case cases[] = {
      {"badsum:INFW", kFwInstallUnconfirmedText},
      {"short:INFW", kFwInstallUnconfirmedText},
      {"timeout:INFW", kFwInstallUnconfirmedText},
      {"status:INFW:9", kBoxFwDownloadQuestion},
      // Last: the cut answer's bytes stay in the receive buffer and spoil the next answer.
      {"truncate:INFW:8", kFwInstallUnconfirmedText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    boxes.clear();
    simulator.ClearFaults();
    const int infwBefore = Count("INFW");
    Choose(Image(2));
    ASSERT_TRUE(simulator.Inject(std::string(c.fault) + ":always"));
    app->Prompter().SetAnswerer([&](const ui::ShownBox& b) {
      boxes.push_back({b, 0, 0});
      // The download question: No.
      if (b.request.text == kBoxFwDownloadQuestion) return BoxResult::No;
      return b.request.buttons == BoxButtons::YesNo ? BoxResult::Yes : BoxResult::Ok;
    });
    Click(IDC_DOWNLOAD_FW);
    ASSERT_TRUE(Done());
    ASSERT_TRUE(WaitUntil([&] { return BoxCount(c.box) == 1; }));
    ASSERT_TRUE(Settled());
    EXPECT_EQ(Count("INFW") - infwBefore, 1);
    EXPECT_EQ(BoxCount(kFwDoneText), 0);
    // No other box about the same answer.
    EXPECT_EQ(BoxCount(kBoxChecksumError), 0);
    EXPECT_EQ(BoxCount(kBoxTimeout), 0);
    if (c.box == kFwInstallUnconfirmedText) {
      EXPECT_EQ(BoxCount(kBoxFwDownloadQuestion), 0);
      for (const SeenBox& b : boxes) {
        if (b.box.request.text != kFwInstallUnconfirmedText) continue;
        EXPECT_EQ(b.box.caption, "DEZE Demo");
        EXPECT_EQ(b.box.request.icon, BoxIcon::Exclamation);
      }
    } else {
      EXPECT_EQ(BoxCount(kFwInstallUnconfirmedText), 0);
    }
  }
}

// Page 2 is refused (status 9) and its question is open when the late answer to the
// download's own laser-off request comes in with status 3. That error counts towards the
// open question; the window goes on and the question is answered.
TEST_F(FirmwareWindowTest, ErrorAnswerWhileThePagesQuestionIsOpenKeepsTheWindowGoing) {
  test::HangWatch watch(60000ms, "the window froze with the download question open");
  Choose(Image(5));
  // The laser-off request goes unanswered: its answer comes while the question is open.
  ASSERT_TRUE(simulator.Inject("timeout:LSOF:x1"));
  std::thread arm([&] {
    if (simulator.WaitForCode("DLFW", In(15000ms), 2)) simulator.Inject("status:DLFW:9:x1");
  });
  int questions = 0;
  int joined = -1;
  app->Prompter().SetAnswerer([&](const ui::ShownBox& b) {
    boxes.push_back({b, 0, 0});
    if (b.request.text != kBoxFwDownloadQuestion)
      return b.request.buttons == BoxButtons::YesNo ? BoxResult::Yes : BoxResult::Ok;
    ++questions;
    Bytes status;
    PutU16(status, 3);
    simulator.SendFrame(BuildFrame("LSOF", status));
    // While the box is open, the late answer arrives and is handled.
    WaitUntil([&] { return app->m_fw.ErrorsJoinedToQuestion() >= 1; }, 10000ms);
    joined = app->m_fw.ErrorsJoinedToQuestion();
    return BoxResult::Yes;
  });
  Click(IDC_DOWNLOAD_FW);
  arm.join();
  ASSERT_TRUE(Done());
  EXPECT_EQ(joined, 1);
  EXPECT_EQ(questions, 1);
  EXPECT_EQ(BoxCount(kBoxFwDownloadQuestion), 1);
  EXPECT_EQ(Count("DLFW"), 6);  // page 2 again
  EXPECT_EQ(Count("INFW"), 1);
  EXPECT_TRUE(simulator.Model()->Firmware().installed);
  ASSERT_TRUE(WaitUntil([&] { return BoxCount(kFwDoneText) == 1; }));
  // Requests still go out and their answers are shown.
  Click(IDC_LASER_ON);
  ASSERT_TRUE(WaitUntil([&] { return window->m_laserOn == 1; }));
  window->m_currentWlNm = 0.0;
  Click(IDC_READ_WL);
  EXPECT_TRUE(WaitUntil([&] { return window->m_currentWlNm > 0.0; }));
}

// With the laser on and Auto Update checked, the automatic power reading is answered with
// an error during a download: the first one opens the question, the next one comes while
// that question's box is open and must not block the window's thread.
TEST_F(FirmwareWindowTest, PowerReadingErrorsWhileItsQuestionIsOpenKeepTheWindowGoing) {
  test::HangWatch watch(60000ms, "the window froze with the download question open");
  Click(IDC_AUTO_POWER);
  ASSERT_EQ(window->m_autoPower, 1);
  // The laser stays on: the download's laser-off request is refused.
  ASSERT_TRUE(simulator.Inject("status:LSOF:3:x1"));
  Choose(Image(40));
  const auto readPower = [&] {
    for (int i = 0; i < 3; ++i) window->OnTimerTick(ui::kTimerId);
  };
  int questions = 0;
  int joined = -1;
  app->Prompter().SetAnswerer([&](const ui::ShownBox& b) {
    boxes.push_back({b, 0, 0});
    if (b.request.text != kBoxFwDownloadQuestion)
      return b.request.buttons == BoxButtons::YesNo ? BoxResult::Yes : BoxResult::Ok;
    ++questions;
    const int before = Count("LSPW");
    readPower();  // the next reading, while this box is open
    WaitUntil([&] { return Count("LSPW") > before && app->m_fw.ErrorsJoinedToQuestion() >= 1; },
              10000ms);
    joined = app->m_fw.ErrorsJoinedToQuestion();
    return BoxResult::No;
  });
  Click(IDC_DOWNLOAD_FW);
  ASSERT_TRUE(app->m_fw.Running());
  ASSERT_EQ(window->m_laserOn, 1);
  ASSERT_TRUE(simulator.Inject("status:LSPW:3:always"));
  readPower();
  ASSERT_TRUE(Done());
  EXPECT_EQ(joined, 1);
  EXPECT_EQ(questions, 1);
  EXPECT_EQ(app->m_fw.LastResult()->outcome, FirmwareDownload::Outcome::Declined);
  EXPECT_EQ(Count("INFW"), 0);
  EXPECT_EQ(BoxCount(kFwDoneText), 0);
  // The window still sends and shows.
  simulator.ClearFaults();
  window->m_currentWlNm = 0.0;
  Click(IDC_READ_WL);
  EXPECT_TRUE(WaitUntil([&] { return window->m_currentWlNm > 0.0; }));
}

// Set COM Port while page 3's answer is awaited: the page's exchange ends with the link
// error, the download ends without INFW, one receive thread runs, and the link works.
TEST_F(FirmwareWindowTest, SetComPortMidDownloadEndsItCleanly) {
  Choose(Image(40));
  std::thread arm([&] {
    if (simulator.WaitForCode("DLFW", In(10000ms), 2)) simulator.Inject("late:DLFW:1500:x1");
  });
  Click(IDC_DOWNLOAD_FW);
  ASSERT_TRUE(WaitUntil([&] { return Count("DLFW") >= 3; }));
  arm.join();
  SetComPort();  // the dialog's OK
  ASSERT_TRUE(Done());
  ASSERT_TRUE(WaitUntil([&] { return BoxCount(kBoxTimeout) == 1; }));
  EXPECT_EQ(Count("INFW"), 0);
  EXPECT_LT(Count("DLFW"), 5);
  EXPECT_EQ(BoxCount(kFwDoneText), 0);
  EXPECT_EQ(ReceiveThreads(), 1);
  // The download switched the laser off; on again, and Read DEZE WL is answered.
  Click(IDC_LASER_ON);
  ASSERT_TRUE(WaitUntil([&] { return window->m_laserOn == 1; }));
  const int before = Count("GTWL");
  window->m_currentWlNm = 0.0;
  Click(IDC_READ_WL);
  EXPECT_EQ(Count("GTWL"), before + 1);
  EXPECT_TRUE(WaitUntil([&] { return window->m_currentWlNm > 0.0; }));
}

TEST_F(FirmwareWindowTest, VanishedUnitShowsInTheTitleUntilItIsBack) {
  const unsigned gen = simulator.Generation();
  simulator.HangUp(300ms);
  ASSERT_TRUE(WaitUntil([&] { return window->windowTitle().contains("closed"); }));
  EXPECT_TRUE(window->windowTitle().startsWith("Vizuzu DEZE-77 v1.0H"));
  ASSERT_TRUE(simulator.WaitForGeneration(gen + 1, In(3000ms)));
  Click(IDC_READ_STATE);
  EXPECT_EQ(window->windowTitle(), "Vizuzu DEZE-77 v1.0H");
  ASSERT_TRUE(WaitUntil([&] { return window->m_infoList->count() == 3; }));
}

}  // namespace
}  // namespace deze::test
