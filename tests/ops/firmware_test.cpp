// Firmware images and the download worker against the simulator on a pty.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <poll.h>
#include <unistd.h>
#include <thread>

#include "ops/firmware_download.h"
#include "ops/request_boxes.h"
#include "wire/answer_decoder.h"
#include "firmware_images.h"
#include "hang_watch.h"
#include "sim_fixture.h"

namespace deze {
namespace {

using namespace std::chrono_literals;

using test::MakeImage;

// A download question that stays open until the test answers it, on whichever thread asked.
class HeldQuestion {
 public:
  QuestionPolicy Policy() {
    return QuestionPolicy::Ask([this] { return Hold(); });
  }
  // Runs on the asking thread once the question is open, as a window's nested event loop
  // would run answer handlers while the box is up.
  void WhileOpen(std::function<void()> f) { m_whileOpen = std::move(f); }
  bool WaitAsked(int n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> lock(m_mu);
    return m_cv.wait_for(lock, timeout, [&] { return m_asked >= n; });
  }
  // Answers the open question and every later one.
  void Answer(bool yes) {
    {
      std::lock_guard<std::mutex> lock(m_mu);
      m_answer = yes;
      m_answered = true;
    }
    m_cv.notify_all();
  }
  int Asked() {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_asked;
  }
  // For the next download; no question may be open.
  void Reset() {
    std::lock_guard<std::mutex> lock(m_mu);
    m_asked = 0;
    m_answered = false;
  }

 private:
  bool Hold() {
    {
      std::lock_guard<std::mutex> lock(m_mu);
      ++m_asked;
    }
    m_cv.notify_all();
    if (m_whileOpen) m_whileOpen();
    std::unique_lock<std::mutex> lock(m_mu);
    // Bounded, so that a test that fails early cannot keep the worker for good.
    m_cv.wait_for(lock, 10s, [&] { return m_answered; });
    return m_answered && m_answer;
  }

  std::mutex m_mu;
  std::condition_variable m_cv;
  int m_asked = 0;
  bool m_answered = false;
  bool m_answer = false;
  std::function<void()> m_whileOpen;
};

// Polls a value with a deadline; for state that has no notification of its own.
template <typename F>
bool Eventually(F cond, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return cond();
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class FirmwareTest : public test::SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    char tmpl[] = "/tmp/deze-fw-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  void TearDown() override {
    held.Answer(false);
    fw.RequestStop();
    fw.Join();
    std::filesystem::remove_all(dir);
  }

  std::string WriteFile(const Bytes& b, const char* name = "image.Bin") {
    const std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                                 static_cast<std::streamsize>(b.size()));
    return path;
  }

  // The download question goes to the recording prompter (Yes unless queued otherwise).
  QuestionPolicy AskPrompter() {
    return QuestionPolicy::Ask([this] {
      return prompter.ShowBox({kBoxFwDownloadQuestion, "", BoxIcon::Exclamation,
                               BoxButtons::YesNo}) == BoxResult::Yes;
    });
  }
  bool Start(const Bytes& bytes, QuestionPolicy policy) {
    simulator.Model()->SetExpectedImage(bytes);
    FirmwareImage image;
    EXPECT_EQ(CheckImage(bytes.data(), bytes.size(), &image), ImageVerdict::Ok);
    return fw.Start(image, std::move(policy), [this](const FirmwareDownload::Progress& p) {
      progress.push_back(p.pagesConfirmed * 100 + p.pageCount);
    }, nullptr);
  }
  // Runs a whole download of the image.
  FirmwareDownload::Result Download(const Bytes& bytes) {
    EXPECT_TRUE(Start(bytes, AskPrompter()));
    fw.Join();
    return fw.LastResult().value_or(FirmwareDownload::Result{});
  }

  std::vector<uint16_t> Arrivals() { return simulator.Model()->Firmware().arrivals; }
  int Installs() { return simulator.Model()->Firmware().installRequests; }
  int Count(const std::string& text) {
    int n = 0;
    for (const auto& t : prompter.Texts()) n += t == text;
    return n;
  }
  int Sent(const std::string& code) {
    int n = 0;
    for (const auto& c : Codes()) n += c == code;
    return n;
  }

  HeldQuestion held;  // outlives the worker, which TearDown joins
  FirmwareDownload fw{session};
  std::string dir;
  std::vector<int> progress;  // written on the worker, read after Join
};

using Outcome = FirmwareDownload::Outcome;

TEST_F(FirmwareTest, SmallImageGoesOutPageByPageThenInstalls) {
  const FirmwareDownload::Result r = Download(MakeImage(3));
  EXPECT_EQ(r.outcome, Outcome::Completed);
  EXPECT_EQ(r.pagesConfirmed, 3);
  EXPECT_TRUE(r.installSent);
  EXPECT_EQ(Arrivals(), (std::vector<uint16_t>{0, 1, 2}));
  EXPECT_TRUE(simulator.Model()->Firmware().installed) << simulator.Model()->Firmware().mismatch;
  EXPECT_EQ(Installs(), 1);
  EXPECT_EQ(progress, (std::vector<int>{103, 203, 303}));
  EXPECT_EQ(Codes().back(), "INFW");
  EXPECT_TRUE(prompter.Texts().empty());  // nothing to ask, and no box of the worker's own
  EXPECT_FALSE(fw.Active());
  EXPECT_FALSE(fw.Running());
}

TEST_F(FirmwareTest, FullImageVerifiedByTheUnit) {
  EXPECT_EQ(Download(MakeImage(kMaxPages)).outcome, Outcome::Completed);
  const auto report = simulator.Model()->Firmware();
  EXPECT_TRUE(report.installed) << report.mismatch;
  EXPECT_EQ(report.arrivals.size(), static_cast<std::size_t>(kMaxPages));
  EXPECT_TRUE(report.errors.empty());
}

TEST_F(FirmwareTest, RefusedFilesLoadNothing) {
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
    prompter.QueueFile(c.bytes ? WriteFile(*c.bytes) : dir + "/does-not-exist.Bin");
    EXPECT_FALSE(LoadFirmwareImage(prompter).has_value()) << c.what;
    EXPECT_EQ(Count(c.box), 1) << c.what;
  }
  prompter.QueueFile(std::nullopt);  // cancelled: no box
  prompter.Clear();
  EXPECT_FALSE(LoadFirmwareImage(prompter).has_value());
  EXPECT_TRUE(prompter.Texts().empty());
  prompter.QueueFile(WriteFile(MakeImage(3)));
  const auto image = LoadFirmwareImage(prompter);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->pageCount, 3);
  EXPECT_EQ(prompter.LastFileRequest().filter, kFwFileFilter);
}

TEST_F(FirmwareTest, ErrorStatusAnsweredYesSendsTheSamePageAgain) {
  simulator.Inject("status:DLFW:1:x1");
  EXPECT_EQ(Download(MakeImage(3)).outcome, Outcome::Completed);
  EXPECT_EQ(Count(kBoxFwDownloadQuestion), 1);
  // The page refused with an error went out again, with its own index.
  EXPECT_EQ(Arrivals(), (std::vector<uint16_t>{0, 1, 2}));
  std::vector<uint16_t> sent;
  for (const Bytes& r : simulator.Requests())
    if (CodeOf(r.data(), r.size()) == "DLFW") sent.push_back(GetU16(r.data() + 11));
  EXPECT_EQ(sent, (std::vector<uint16_t>{0, 0, 1, 2}));
  EXPECT_TRUE(simulator.Model()->Firmware().installed);
}

TEST_F(FirmwareTest, ErrorStatusAnsweredNoEndsWithoutInstall) {
  simulator.Inject("status:DLFW:1:x1");
  prompter.QueueAnswer(BoxResult::No);  // the download question
  const FirmwareDownload::Result r = Download(MakeImage(3));
  EXPECT_EQ(r.outcome, Outcome::Declined);
  ASSERT_TRUE(r.answer.has_value());
  EXPECT_EQ(r.answer->status, 1);
  EXPECT_FALSE(r.installSent);
  EXPECT_EQ(Installs(), 0);
  EXPECT_FALSE(fw.Active());
}

TEST_F(FirmwareTest, UnconfirmedPagesAreSentAgain) {
  // Each fault spoils one answer to page 1; the page must be sent again, not counted.
  const char* faults[] = {"badsum:DLFW", "truncate:DLFW", "wrongpage:DLFW", "short:DLFW"};
  for (const char* f : faults) {
    simulator.ClearFaults();
    std::size_t dlfwBefore = 0;
    for (const auto& c : Codes()) dlfwBefore += c == "DLFW";
    // Spoil the answer to the second page only.
    std::thread arm([&] {
      if (simulator.WaitForCode("DLFW", test::In(5s), dlfwBefore + 1))
        simulator.Inject(std::string(f) + ":x1");
    });
    const FirmwareDownload::Result r = Download(MakeImage(3));
    arm.join();
    EXPECT_EQ(r.outcome, Outcome::Completed) << f;
    EXPECT_GE(Arrivals().size(), 4u) << f << ": a spoiled answer was counted as delivered";
    EXPECT_TRUE(simulator.Model()->Firmware().installed) << f;
  }
}

TEST_F(FirmwareTest, PersistentlyUnconfirmedPageAsksThenGivesUpWithoutInstall) {
  simulator.Inject("badsum:DLFW:always");
  prompter.QueueAnswer(BoxResult::No);
  const FirmwareDownload::Result r = Download(MakeImage(2));
  EXPECT_EQ(r.outcome, Outcome::Declined);
  EXPECT_EQ(r.pagesConfirmed, 0);
  ASSERT_TRUE(r.answer.has_value());
  EXPECT_EQ(r.answer->kind, AnswerKind::ChecksumError);
  EXPECT_EQ(Arrivals(), (std::vector<uint16_t>(kFwMaxAttempts, 0)));
  EXPECT_EQ(Installs(), 0);
  EXPECT_EQ(Count(kBoxFwDownloadQuestion), 1);
}

TEST_F(FirmwareTest, LostPageAnswerEndsWithTheTimeoutAndNoInstall) {
  simulator.Inject("timeout:DLFW");
  const FirmwareDownload::Result r = Download(MakeImage(3));
  EXPECT_EQ(r.outcome, Outcome::LinkFailed);
  EXPECT_EQ(r.cause.outcome, SendOutcome::TimedOut);
  EXPECT_EQ(r.cause.code, "DLFW");
  EXPECT_FALSE(r.installSent);
  EXPECT_EQ(Installs(), 0);
}

TEST_F(FirmwareTest, InstallGoesOutOnceAndAnUnconfirmedOneIsNotDone) {
  // The unit's answer to INFW missing, spoiled, cut short, or a refusal nobody retries.
  struct Case {
    const char* fault;
    Outcome outcome;
    SendOutcome tx;
    std::optional<AnswerKind> answer;
  };
  const Case cases[] = {
      {"timeout:INFW", Outcome::InstallUnconfirmed, SendOutcome::TimedOut, std::nullopt},
      {"badsum:INFW", Outcome::InstallUnconfirmed, SendOutcome::Answered, AnswerKind::ChecksumError},
      {"short:INFW", Outcome::InstallUnconfirmed, SendOutcome::Answered, AnswerKind::Truncated},
      {"status:INFW:9", Outcome::Declined, SendOutcome::Answered, AnswerKind::StatusError},
      {"truncate:INFW:8", Outcome::InstallUnconfirmed, SendOutcome::GaveUp, std::nullopt},
  };
  for (const auto& c : cases) {
    simulator.ClearFaults();
    session.Close();  // what a spoiled answer left on the line goes with the port
    std::size_t infwBefore = 0;
    for (const auto& code : Codes()) infwBefore += code == "INFW";
    simulator.Inject(std::string(c.fault) + ":always");
    prompter.QueueAnswer(BoxResult::No);  // asked only for the error status
    const FirmwareDownload::Result r = Download(MakeImage(2));
    EXPECT_EQ(r.outcome, c.outcome) << c.fault;
    EXPECT_EQ(r.cause.outcome, c.tx) << c.fault;
    EXPECT_TRUE(r.installSent) << c.fault;
    std::size_t infw = 0;
    for (const auto& code : Codes()) infw += code == "INFW";
    EXPECT_EQ(infw - infwBefore, 1u) << c.fault << ": INFW must go out exactly once";
    EXPECT_EQ(r.answer.has_value(), c.answer.has_value()) << c.fault;
    if (r.answer && c.answer) {
      EXPECT_EQ(r.answer->kind, *c.answer) << c.fault;
    }
  }
}

// A sender that holds a request back (a front-end's box is open): nothing goes out, and the
// download ends there as a link failure that says so, without installing.
TEST_F(FirmwareTest, RequestHeldBackByTheSenderEndsTheDownload) {
  int exchanges = 0;
  fw.SetExchanger([&](uint64_t generation, const Bytes& frame) -> std::optional<TxResult> {
    if (++exchanges == 3) return std::nullopt;  // the third page
    return session.RequestOn(generation, frame, true);
  });
  const FirmwareDownload::Result r = Download(MakeImage(5));
  EXPECT_EQ(r.outcome, Outcome::LinkFailed);
  EXPECT_TRUE(r.heldBack);
  EXPECT_EQ(r.pagesConfirmed, 2);
  EXPECT_EQ(r.cause.code, "DLFW");
  EXPECT_FALSE(r.installSent);
  EXPECT_EQ(Arrivals(), (std::vector<uint16_t>{0, 1}));
  EXPECT_EQ(Installs(), 0);
  EXPECT_TRUE(prompter.Texts().empty());
}

TEST_F(FirmwareTest, StopDuringDownloadEndsBeforeTheNextPage) {
  ASSERT_TRUE(Start(MakeImage(40), AskPrompter()));
  ASSERT_TRUE(simulator.WaitForCode("DLFW", test::In(5s), 3));
  fw.RequestStop();
  fw.Join();
  EXPECT_FALSE(fw.Running());
  EXPECT_EQ(fw.LastResult()->outcome, Outcome::Stopped);
  EXPECT_LT(Arrivals().size(), 10u);
  EXPECT_EQ(Installs(), 0);
}

TEST_F(FirmwareTest, ClosingThePortEndsTheDownloadWithoutInstall) {
  // Page 3's answer comes late; the port is closed (Set COM Port) while it is awaited.
  ASSERT_TRUE(Start(MakeImage(40), AskPrompter()));
  ASSERT_TRUE(simulator.WaitForCode("DLFW", test::In(5s), 2));
  simulator.Inject("late:DLFW:1500:x1");
  ASSERT_TRUE(simulator.WaitForCode("DLFW", test::In(5s), 3));
  const auto t0 = std::chrono::steady_clock::now();
  session.Reopen(session.Link());
  fw.Join();
  const FirmwareDownload::Result r = *fw.LastResult();
  EXPECT_EQ(r.outcome, Outcome::LinkFailed);
  EXPECT_EQ(r.cause.error.kind, LinkError::Closed);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);  // not the page's whole time-out
  EXPECT_FALSE(r.installSent);
  EXPECT_EQ(Installs(), 0);
  // The port is usable at once.
  EXPECT_EQ(session.Request(BuildGtwl(), true).outcome, SendOutcome::Answered);
}

TEST_F(FirmwareTest, CloseOrSetComPortEndsTheDownloadInEveryPhase) {
  // The port is closed, or reopened on another unit, while a page's answer is awaited, in
  // the spacing between two pages, or before INFW. The download ends there, and nothing
  // of it goes out afterwards, to either port.
  enum class Phase { PageWait, Spacing, BeforeInstall };
  struct Case {
    const char* what;
    Phase phase;
    bool reopen;  // Set COM Port to the other port; else Close
  };
  const Case cases[] = {
      {"close during a page wait", Phase::PageWait, false},
      {"set port during a page wait", Phase::PageWait, true},
      {"close in the spacing", Phase::Spacing, false},
      {"set port in the spacing", Phase::Spacing, true},
      {"close before INFW", Phase::BeforeInstall, false},
      {"set port before INFW", Phase::BeforeInstall, true},
  };
  constexpr int kPages = 3;
  const Bytes bytes = MakeImage(kPages);
  simulator.Model()->SetExpectedImage(bytes);
  FirmwareImage image;
  ASSERT_EQ(CheckImage(bytes.data(), bytes.size(), &image), ImageVerdict::Ok);
  const LinkSettings unitLink = session.Link();
  for (const Case& c : cases) {
    test::PtyPeer other;
    LinkSettings otherLink = unitLink;
    otherLink.path = other.slave();
    std::size_t requestsBefore = 0;  // at the Close or Reopen
    const auto act = [&] {
      requestsBefore = simulator.Requests().size();
      if (c.reopen) {
        EXPECT_TRUE(session.Reopen(otherLink)) << c.what;
      } else {
        session.Close();
      }
    };
    // The worker's progress report comes after a page is confirmed, before the spacing.
    const int actAfterPage = c.phase == Phase::Spacing ? 1 : kPages;
    if (c.phase == Phase::PageWait) {
      ASSERT_TRUE(simulator.Inject("late:DLFW:1500:x1"));
    }
    const auto codesBefore = Codes();
    const auto pagesBefore =
        static_cast<std::size_t>(std::count(codesBefore.begin(), codesBefore.end(), "DLFW"));
    ASSERT_TRUE(fw.Start(
        image, QuestionPolicy::AnswerYes(0),
        [&](const FirmwareDownload::Progress& p) {
          if (c.phase != Phase::PageWait && p.pagesConfirmed == actAfterPage) act();
        },
        nullptr));
    if (c.phase == Phase::PageWait) {
      ASSERT_TRUE(simulator.WaitForCode("DLFW", test::In(5s), pagesBefore + 1)) << c.what;
      act();
    }
    fw.Join();
    const FirmwareDownload::Result r = *fw.LastResult();
    EXPECT_EQ(r.outcome, Outcome::LinkFailed) << c.what;
    EXPECT_EQ(r.cause.error.kind, LinkError::Closed) << c.what << ": " << r.cause.error.text;
    EXPECT_FALSE(r.installSent) << c.what;

    // The other port got nothing at all.
    pollfd pfd{other.master(), POLLIN, 0};
    poll(&pfd, 1, 50);
    uint8_t got[64];
    EXPECT_LE(read(other.master(), got, sizeof got), 0) << c.what;
    // Nor did the unit after the Close or Reopen: back on its port, a request goes
    // straight after the last one it had.
    ASSERT_TRUE(session.Reopen(unitLink)) << c.what;
    ASSERT_EQ(session.Request(BuildGtwl(), true).outcome, SendOutcome::Answered) << c.what;
    const std::vector<std::string> codes = Codes();
    ASSERT_GT(codes.size(), requestsBefore) << c.what;
    EXPECT_EQ(std::vector<std::string>(codes.begin() + static_cast<std::ptrdiff_t>(requestsBefore),
                                       codes.end()),
              std::vector<std::string>{"GTWL"})
        << c.what;
  }
  EXPECT_EQ(Installs(), 0);
}

TEST_F(FirmwareTest, StartWhileRunningIsRefused) {
  ASSERT_TRUE(Start(MakeImage(30), AskPrompter()));
  EXPECT_FALSE(fw.Start(FirmwareImage{}, AskPrompter(), nullptr, nullptr));
  EXPECT_EQ(fw.PageCount(), 30);
  fw.RequestStop();
}

TEST_F(FirmwareTest, PolicyAnswersYesAGivenNumberOfTimes) {
  simulator.Inject("status:DLFW:1:x2");
  ASSERT_TRUE(Start(MakeImage(2), QuestionPolicy::AnswerYes(2)));
  fw.Join();
  EXPECT_EQ(fw.LastResult()->outcome, Outcome::Completed);
  simulator.Inject("status:DLFW:1:always");
  ASSERT_TRUE(Start(MakeImage(2), QuestionPolicy::AnswerYes(2)));
  fw.Join();
  EXPECT_EQ(fw.LastResult()->outcome, Outcome::Declined);
  EXPECT_TRUE(prompter.Texts().empty());
}

TEST_F(FirmwareTest, PagesAreSpacedAtLeastTheContractTime) {
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> sends;
  session.SetTxTap([&](const uint8_t* p, std::size_t n) {
    std::lock_guard<std::mutex> lock(mu);
    if (CodeOf(p, n) == "DLFW") sends.push_back(std::chrono::steady_clock::now());
  });
  EXPECT_EQ(Download(MakeImage(4)).outcome, Outcome::Completed);
  ASSERT_EQ(sends.size(), 4u);
  for (std::size_t i = 1; i < sends.size(); ++i) EXPECT_GE(sends[i] - sends[i - 1], 100ms);
}

// The answer to a page refused with an error status and another request's error answer: one
// question, asked by the worker and open on another thread, decides for both.
TEST_F(FirmwareTest, ErrorAnswerWhileTheWorkersQuestionIsOpenCountsTowardsIt) {
  struct Case {
    bool yes;
    Outcome outcome;
    int pagesSent;
    int installs;
  };
  const Case cases[] = {{true, Outcome::Completed, 4, 1}, {false, Outcome::Declined, 1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yes ? "Yes" : "No");
    held.Reset();
    simulator.ClearFaults();
    const int pagesBefore = Sent("DLFW");
    const int installsBefore = Sent("INFW");
    simulator.Inject("status:DLFW:9:x1");
    ASSERT_TRUE(Start(MakeImage(3), held.Policy()));
    ASSERT_TRUE(held.WaitAsked(1));
    // The window's thread, handling another request's error answer meanwhile.
    auto other = std::async(std::launch::async, [this] { fw.QuestionFromAnswer(); });
    EXPECT_EQ(other.wait_for(2s), std::future_status::ready)
        << "another request's error answer waits for the open question";
    EXPECT_EQ(fw.ErrorsJoinedToQuestion(), 1);
    held.Answer(c.yes);
    fw.Join();
    other.get();
    EXPECT_EQ(held.Asked(), 1);
    EXPECT_EQ(fw.LastResult()->outcome, c.outcome);
    EXPECT_EQ(Sent("DLFW") - pagesBefore, c.pagesSent);
    EXPECT_EQ(Sent("INFW") - installsBefore, c.installs);
  }
}

// The other way round: the question comes from another request's error answer, and the
// worker's page is refused while it is open. The worker takes that question's answer.
TEST_F(FirmwareTest, PageRefusedWhileAnotherRequestsQuestionIsOpenTakesItsAnswer) {
  struct Case {
    bool yes;
    Outcome outcome;
    int pagesSent;
    int installs;
  };
  const Case cases[] = {{true, Outcome::Completed, 5, 1}, {false, Outcome::Declined, 2, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yes ? "Yes" : "No");
    held.Reset();
    simulator.ClearFaults();
    const int pagesBefore = Sent("DLFW");
    const int installsBefore = Sent("INFW");
    ASSERT_TRUE(Start(MakeImage(4), held.Policy()));
    ASSERT_TRUE(simulator.WaitForCode("DLFW", test::In(5s), pagesBefore + 1));
    std::thread other([this] { fw.QuestionFromAnswer(); });
    ASSERT_TRUE(held.WaitAsked(1));
    simulator.Inject("status:DLFW:9:x1");  // the next page
    EXPECT_TRUE(Eventually([&] { return fw.ErrorsJoinedToQuestion() == 1; }))
        << "the refused page did not wait for the open question";
    held.Answer(c.yes);
    other.join();
    fw.Join();
    EXPECT_EQ(held.Asked(), 1);
    EXPECT_EQ(fw.LastResult()->outcome, c.outcome);
    EXPECT_EQ(Sent("DLFW") - pagesBefore, c.pagesSent);
    EXPECT_EQ(Sent("INFW") - installsBefore, c.installs);
  }
}

// An error answer handled on the thread that shows the question, while that question is
// open (a box's nested event loop): it returns at once instead of blocking that thread.
TEST_F(FirmwareTest, ErrorAnswerInsideTheOpenQuestionReturnsAtOnce) {
  ASSERT_TRUE(Start(MakeImage(40), held.Policy()));
  std::atomic<bool> inner{false};
  held.WhileOpen([&] {
    fw.QuestionFromAnswer();
    inner = true;
  });
  // A deadlock here cannot be undone: end the program rather than hang.
  test::HangWatch watch(15s, "QuestionFromAnswer inside its own open question");
  std::thread uiThread([this] { fw.QuestionFromAnswer(); });
  ASSERT_TRUE(held.WaitAsked(1));
  EXPECT_TRUE(Eventually([&] { return inner.load(); }));
  EXPECT_EQ(fw.ErrorsJoinedToQuestion(), 1);
  held.Answer(false);
  uiThread.join();
  fw.Join();
  EXPECT_EQ(held.Asked(), 1);
  EXPECT_EQ(fw.LastResult()->outcome, Outcome::Declined);
  EXPECT_EQ(Installs(), 0);
}

// A No to another request's question that comes before the worker has even run still ends
// the download as declined, not as stopped.
TEST_F(FirmwareTest, NoGivenBeforeTheWorkerRunsIsADecline) {
  std::promise<void> declined;
  std::shared_future<void> go = declined.get_future().share();
  fw.SetWorkerStartHook([go] { go.wait_for(10s); });
  ASSERT_TRUE(Start(MakeImage(4), held.Policy()));
  std::thread uiThread([this] { fw.QuestionFromAnswer(); });
  ASSERT_TRUE(held.WaitAsked(1));
  held.Answer(false);
  uiThread.join();
  declined.set_value();
  fw.Join();
  ASSERT_TRUE(fw.LastResult());
  EXPECT_EQ(fw.LastResult()->outcome, Outcome::Declined);
  EXPECT_EQ(Installs(), 0);
}

TEST_F(FirmwareTest, MayBeDestroyedFromItsOwnFinishCallback) {
  const Bytes bytes = MakeImage(2);
  simulator.Model()->SetExpectedImage(bytes);
  FirmwareImage image;
  ASSERT_EQ(CheckImage(bytes.data(), bytes.size(), &image), ImageVerdict::Ok);
  auto* own = new FirmwareDownload(session);
  auto finished = std::make_shared<std::promise<Outcome>>();
  ASSERT_TRUE(own->Start(image, QuestionPolicy::AnswerYes(0), nullptr,
                         [own, finished](const FirmwareDownload::Result& r) {
                           delete own;  // its worker thread is still joinable here
                           finished->set_value(r.outcome);
                         }));
  auto done = finished->get_future();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(done.get(), Outcome::Completed);
}

TEST_F(FirmwareTest, DestroyedFromItsProgressCallbackAbortsWithAMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Bytes bytes = MakeImage(3);
  FirmwareImage image;
  ASSERT_EQ(CheckImage(bytes.data(), bytes.size(), &image), ImageVerdict::Ok);
  EXPECT_DEATH(
      {
        auto* own = new FirmwareDownload(session);
        auto deleted = std::make_shared<std::promise<void>>();
        own->Start(
            image, QuestionPolicy::AnswerYes(0),
            [own, deleted](const FirmwareDownload::Progress&) {
              delete own;
              deleted->set_value();
            },
            nullptr);
        // Reached only when the destructor let the worker go on with a dead object.
        deleted->get_future().wait_for(10s);
      },
      "destroyed by its own worker during the download");
}

}  // namespace
}  // namespace deze
