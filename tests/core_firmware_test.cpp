// Firmware images and the download worker against the simulator on a pty.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "ops/firmware_download.h"
#include "protocol/answer_decoder.h"
#include "firmware_images.h"
#include "sim_fixture.h"

namespace deze {
namespace {

using namespace std::chrono_literals;

using test::MakeImage;

// Runs the download worker against the simulator, with image files in a temporary directory for
// each test. What the unit received is read from the simulator's model, what the user was shown
// from the prompter.
class FirmwareTest : public test::SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    fw.m_workerAsksOnError = true;
    char tmpl[] = "/tmp/deze-fw-XXXXXX";
    // mkdtemp rewrites the X's in place, hence the writable array, and dir keeps a copy of the
    // name after tmpl is gone.
    dir = mkdtemp(tmpl);
  }
  void TearDown() override {
    // A test may end with pages still going out, so the worker is stopped and joined before the
    // directory and the members it uses go away.
    fw.RequestStop();
    fw.Join();
    std::filesystem::remove_all(dir);
  }

  std::string WriteFile(const Bytes& b, const char* name = "image.Bin") {
    const std::string path = dir + "/" + name;
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before its path is handed out.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                                 static_cast<std::streamsize>(b.size()));
    return path;
  }

  // Runs the whole command with the image, answering the confirmation with Yes.
  FirmwareDownload::Result Download(const Bytes& image) {
    // The expected image and the prompter's answers must be in place first, because the command
    // needs them as it runs. Join then makes LastResult final.
    simulator.Model()->SetExpectedImage(image);
    prompter.QueueAnswer(BoxResult::Yes);  // "Are you sure ...?"
    prompter.QueueFile(WriteFile(image));
    fw.OnDownloadFirmware([&] { session.Request(BuildLsof(), true); });
    fw.Join();
    return fw.LastResult();
  }

  // Page indexes the unit accepted, in order. A page refused with an error status is missing here,
  // while one whose answer was spoiled on the way back is present and appears again when resent.
  std::vector<uint16_t> Arrivals() { return simulator.Model()->Firmware().arrivals; }
  int Installs() { return simulator.Model()->Firmware().installRequests; }
  int Count(const std::string& text) {
    int n = 0;
    for (const auto& t : prompter.Texts()) n += t == text;
    return n;
  }

  FirmwareDownload fw{session};
  std::string dir;
};

TEST_F(FirmwareTest, SmallImageGoesOutPageByPageThenInstalls) {
  std::vector<int> progress;
  // Packs both numbers into one, so page 2 of 3 reads as 203.
  fw.m_onProgress = [&](int done, int total) { progress.push_back(done * 100 + total); };
  EXPECT_EQ(Download(MakeImage(3)), FirmwareDownload::Result::Completed);
  EXPECT_EQ(Arrivals(), (std::vector<uint16_t>{0, 1, 2}));
  EXPECT_TRUE(simulator.Model()->Firmware().installed) << simulator.Model()->Firmware().mismatch;
  EXPECT_EQ(Installs(), 1);
  EXPECT_EQ(progress, (std::vector<int>{103, 203, 303}));
  const auto codes = Codes();
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ(codes.front(), "LSOF");  // the laser goes off first
  EXPECT_EQ(codes.back(), "INFW");
  EXPECT_EQ(Count(kFwDoneText), 1);
  EXPECT_EQ(prompter.LastFileRequest().filter, kFwFileFilter);
}

TEST_F(FirmwareTest, FullImageVerifiedByTheUnit) {
  EXPECT_EQ(Download(MakeImage(kMaxPages)), FirmwareDownload::Result::Completed);
  const auto report = simulator.Model()->Firmware();
  EXPECT_TRUE(report.installed) << report.mismatch;
  EXPECT_EQ(report.arrivals.size(), static_cast<std::size_t>(kMaxPages));
  EXPECT_TRUE(report.errors.empty());
}

TEST_F(FirmwareTest, RefusedFilesSendNoPage) {
  struct Case {
    const char* what;
    std::optional<Bytes> bytes;  // nothing: a path that cannot be read
    const char* box;
  };
  const Case cases[] = {
      {"bad header", Bytes(2048, 0x41), kFwInvalidText},
      {"page count 0", MakeImage(2, 0), kFwInvalidText},
      {"page count 193", MakeImage(2, 193), kFwInvalidText},
      {"short file", MakeImage(4, 4, 3000), kFwInvalidText},
      {"unreadable", std::nullopt, kFwOpenFailedText},
  };
  for (const auto& c : cases) {
    prompter.Clear();
    prompter.QueueAnswer(BoxResult::Yes);
    prompter.QueueFile(c.bytes ? WriteFile(*c.bytes) : dir + "/does-not-exist.Bin");
    fw.OnDownloadFirmware([&] { session.Request(BuildLsof(), true); });
    // Checked without a Join: a refused file must not start the worker at all.
    EXPECT_FALSE(fw.Running()) << c.what;
    EXPECT_EQ(Count(c.box), 1) << c.what;
  }
  // The codes of all five rounds are here. LSOF may appear because the laser-off callback does not
  // depend on the file being good; a DLFW would mean that a page got out.
  for (const auto& code : Codes()) EXPECT_EQ(code, "LSOF");
}

TEST_F(FirmwareTest, ConfirmationRefusedOrDialogCancelledSendsNothingFurther) {
  prompter.QueueAnswer(BoxResult::No);
  fw.OnDownloadFirmware([&] { session.Request(BuildLsof(), true); });
  // The confirmation comes before the laser-off callback, so after a No not even LSOF is sent.
  // After a Yes it is, although the file dialog is then cancelled.
  EXPECT_TRUE(simulator.Requests().empty());
  prompter.QueueAnswer(BoxResult::Yes);
  prompter.QueueFile(std::nullopt);  // cancelled
  fw.OnDownloadFirmware([&] { session.Request(BuildLsof(), true); });
  EXPECT_EQ(Codes(), (std::vector<std::string>{"LSOF"}));
  EXPECT_FALSE(fw.Running());
}

TEST_F(FirmwareTest, ErrorStatusAnsweredYesSendsTheSamePageAgain) {
  simulator.Inject("status:DLFW:1:x1");
  prompter.WhileOpen([&](const BoxRequest& b) {
    if (b.text == kBoxFwDownloadQuestion) {
      EXPECT_EQ(fw.m_fwErrorPending.load(), 1);
    }
  });
  // Download queues a Yes for the confirmation only. The download question gets what the prompter
  // gives with nothing queued, and the resent page shows that this counts as Yes.
  EXPECT_EQ(Download(MakeImage(3)), FirmwareDownload::Result::Completed);
  EXPECT_EQ(Count(kBoxFwDownloadQuestion), 1);
  // The page refused with an error went out again, with its own index.
  EXPECT_EQ(Arrivals(), (std::vector<uint16_t>{0, 1, 2}));
  std::vector<uint16_t> sent;
  // The page index is the 16-bit value at byte 11 of the request. Page 0 was sent twice but
  // accepted once, hence 0, 0, 1, 2 here against 0, 1, 2 above.
  for (const Bytes& r : simulator.Requests())
    if (CodeOf(r.data(), r.size()) == "DLFW") sent.push_back(GetU16(r.data() + 11));
  EXPECT_EQ(sent, (std::vector<uint16_t>{0, 0, 1, 2}));
  EXPECT_TRUE(simulator.Model()->Firmware().installed);
}

TEST_F(FirmwareTest, ErrorStatusAnsweredNoEndsWithoutInstall) {
  simulator.Inject("status:DLFW:1:x1");
  simulator.Model()->SetExpectedImage(MakeImage(3));
  prompter.QueueAnswer(BoxResult::Yes);
  prompter.QueueFile(WriteFile(MakeImage(3)));
  prompter.QueueAnswer(BoxResult::No);  // the download question
  fw.OnDownloadFirmware({});
  fw.Join();
  EXPECT_EQ(fw.LastResult(), FirmwareDownload::Result::Stopped);
  EXPECT_EQ(Installs(), 0);
  EXPECT_EQ(Count(kFwDoneText), 0);
  EXPECT_EQ(fw.m_fwDownloadActive.load(), 0);
  EXPECT_EQ(fw.m_fwStop.load(), 1);
}

TEST_F(FirmwareTest, UnconfirmedPagesAreSentAgain) {
  // Each fault spoils one answer to page 1; the page must be sent again, not counted.
  const char* faults[] = {"badsum:DLFW", "truncate:DLFW", "wrongpage:DLFW", "short:DLFW"};
  for (const char* f : faults) {
    simulator.ClearFaults();
    std::size_t dlfwBefore = 0;
    // Codes add up over the four rounds, so the thread below must wait for one DLFW more than were
    // there before this round, not for the first ever.
    for (const auto& c : Codes()) dlfwBefore += c == "DLFW";
    simulator.Model()->SetExpectedImage(MakeImage(3));
    prompter.QueueAnswer(BoxResult::Yes);
    prompter.QueueFile(WriteFile(MakeImage(3)));
    // Spoil the answer to the second page only.
    std::thread arm([&] {
      if (simulator.WaitForCode("DLFW", test::In(5s), dlfwBefore + 1))
        simulator.Inject(std::string(f) + ":x1");
    });
    fw.OnDownloadFirmware({});
    arm.join();
    fw.Join();
    EXPECT_EQ(fw.LastResult(), FirmwareDownload::Result::Completed) << f;
    const auto arrivals = Arrivals();
    // Three pages plus at least one repeat make four.
    EXPECT_GE(arrivals.size(), 4u) << f << ": a spoiled answer was counted as delivered";
    EXPECT_TRUE(simulator.Model()->Firmware().installed) << f;
  }
}

TEST_F(FirmwareTest, PersistentlyUnconfirmedPageAsksThenGivesUpWithoutInstall) {
  simulator.Inject("badsum:DLFW:always");
  simulator.Model()->SetExpectedImage(MakeImage(2));
  prompter.QueueAnswer(BoxResult::Yes);
  prompter.QueueFile(WriteFile(MakeImage(2)));
  prompter.QueueAnswer(BoxResult::No);
  fw.OnDownloadFirmware({});
  fw.Join();
  EXPECT_EQ(fw.LastResult(), FirmwareDownload::Result::Unconfirmed);
  // The parentheses make kFwMaxAttempts copies of 0: page 0 goes out that many times and page 1
  // not once. The single question comes after the last attempt, as the No ends the download.
  EXPECT_EQ(Arrivals(), (std::vector<uint16_t>(kFwMaxAttempts, 0)));
  EXPECT_EQ(Installs(), 0);
  EXPECT_EQ(Count(kBoxFwDownloadQuestion), 1);
}

TEST_F(FirmwareTest, LostAnswerEndsWithTimeoutBoxAndNoInstall) {
  simulator.Inject("timeout:DLFW");
  EXPECT_EQ(Download(MakeImage(3)), FirmwareDownload::Result::LinkFailed);
  // One box means one timed-out request: unlike a spoiled answer, a lost one is not followed by a
  // resend.
  EXPECT_EQ(Count(kBoxTimeout), 1);
  EXPECT_EQ(Installs(), 0);
  EXPECT_EQ(Count(kFwDoneText), 0);
}

TEST_F(FirmwareTest, UnansweredInstallIsNotReportedAsDone) {
  simulator.Inject("timeout:INFW");
  EXPECT_EQ(Download(MakeImage(2)), FirmwareDownload::Result::LinkFailed);
  EXPECT_EQ(Count(kBoxTimeout), 1);
  EXPECT_EQ(Count(kFwDoneText), 0);
}

TEST_F(FirmwareTest, StopDuringDownloadEndsBeforeTheNextPage) {
  const Bytes image = MakeImage(40);
  simulator.Model()->SetExpectedImage(image);
  prompter.QueueAnswer(BoxResult::Yes);
  prompter.QueueFile(WriteFile(image));
  fw.OnDownloadFirmware({});
  ASSERT_TRUE(simulator.WaitForCode("DLFW", test::In(5s), 3));
  fw.RequestStop();
  fw.Join();
  EXPECT_FALSE(fw.Running());
  EXPECT_EQ(fw.LastResult(), FirmwareDownload::Result::Stopped);
  // The stop is asked for at the third page. The limit of 10 leaves room for pages sent meanwhile,
  // yet is far below 40.
  EXPECT_LT(Arrivals().size(), 10u);
  EXPECT_EQ(Installs(), 0);
}

TEST_F(FirmwareTest, DownloadWhileRunningIsRefusedAndImageKept) {
  const Bytes image = MakeImage(30);
  prompter.QueueAnswer(BoxResult::Yes);
  prompter.QueueFile(WriteFile(image));
  fw.OnDownloadFirmware({});
  // Thirty pages at least 100 ms apart take about 2.9 s, so the worker is still busy when the
  // second command comes.
  ASSERT_TRUE(fw.Running());
  fw.OnDownloadFirmware({});
  EXPECT_EQ(Count(kFwBusyText), 1);
  EXPECT_EQ(fw.m_fwPageCount.load(), 30);
  EXPECT_EQ(fw.m_fwImage.bytes, image);
}

TEST_F(FirmwareTest, PagesAreSpacedAtLeastTheContractTime) {
  const Bytes image = MakeImage(4);
  std::vector<std::chrono::steady_clock::time_point> sends;
  session.m_serial.m_tap = [&](bool tx, const uint8_t* p, std::size_t n) {
    // The tap sees both directions, and tx picks out what is sent. Download has joined the worker
    // before sends is read below.
    if (tx && CodeOf(p, n) == "DLFW") sends.push_back(std::chrono::steady_clock::now());
  };
  EXPECT_EQ(Download(image), FirmwareDownload::Result::Completed);
  ASSERT_EQ(sends.size(), 4u);
  for (std::size_t i = 1; i < sends.size(); ++i) EXPECT_GE(sends[i] - sends[i - 1], 100ms);
}

}  // namespace
}  // namespace deze
