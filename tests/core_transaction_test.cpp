// SendRequest and its boxes, over a real pty with the test playing the unit.
#include <gtest/gtest.h>

#include <thread>

#include "protocol/device_session.h"
#include "pty_peer.h"
#include "recording_prompter.h"

namespace deze {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each test gets a fresh pty peer linked under the temporary home as port 4, which is the port the
// session opens when a test leaves its settings alone. The session talks to that peer, reports
// trouble through the recording prompter and signals answers through the wake hook.
class TransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer.LinkAs(home.PortLink(4));
    // The hook runs on the session's receive thread while the test body polls, hence the atomics.
    // The code is stored before the count goes up, so a test that sees the new count also sees its
    // code.
    session.m_wake = [this](int code) {
      lastWakeCode = code;
      ++wakes;
    };
  }

  std::atomic<int> wakes{0};
  std::atomic<int> lastWakeCode{0};
  test::TempConfigHome home;
  test::PtyPeer peer;
  test::RecordingPrompter prompter;
  DeviceSession session{prompter};  // last: its receive thread ends before the counters go
};

TEST_F(TransactionTest, AnswerEndsTheWaitAtOnceAndWakesTheFrontEnd) {
  const Bytes answer = BuildFrame("GTWL", {0, 0, 0x00, 0x17, 0xA6, 0xB0});
  std::thread unit([&] {
    // Answers only a request that matches byte for byte; anything else leaves Request waiting
    // until it times out, and the outcome check fails.
    if (peer.ReadFrame() == BuildGtwl()) peer.Send(answer);
  });
  const auto t0 = Clock::now();
  Bytes got;
  EXPECT_EQ(session.Request(BuildGtwl(), true, &got), SendOutcome::Answered);
  // Far below the wait of about 2.3 s for a silent unit, so it was the answer that ended the wait.
  EXPECT_LT(Clock::now() - t0, 500ms);
  unit.join();
  EXPECT_EQ(got, answer);
  EXPECT_TRUE(prompter.Boxes().empty());
  EXPECT_EQ(session.m_serial.m_notifyCode.load(), NotifyCodeAnswer);
  EXPECT_EQ(session.m_serial.RxMode(), RxModeFramed);
  // The wait ends when the frame is in; the wake-up follows from the receive thread.
  const auto deadline = Clock::now() + 2s;
  while (wakes.load() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(wakes.load(), 1);
  EXPECT_EQ(lastWakeCode.load(), NotifyCodeAnswer);
  EXPECT_TRUE(session.TakeAnswerPending());
  // Taking the pending mark clears it, so one answer is handed to the front end once.
  EXPECT_FALSE(session.TakeAnswerPending());
}

// No unit thread is needed here: nobody answers, and the frame waits in the pty until the test
// reads it after Request has returned.
TEST_F(TransactionTest, NoWaitReturnsAsSoonAsWritten) {
  EXPECT_EQ(session.Request(BuildLspw(), false), SendOutcome::Sent);
  EXPECT_EQ(peer.ReadFrame(), BuildLspw());
}

TEST_F(TransactionTest, SilentUnitGivesTimeoutBoxAfterAboutTwoPointThreeSeconds) {
  // Starts at -1 so that a callback that never ran can't be mistaken for a flag read as 0.
  std::atomic<int> boxOpenFlag{-1};
  // The flag has to be sampled while the box is up, because it is back at 0 by the time Request
  // returns.
  prompter.WhileOpen([&](const BoxRequest&) { boxOpenFlag = session.m_msgBoxOpen.load(); });
  const auto t0 = Clock::now();
  EXPECT_EQ(session.Request(BuildSref(), true), SendOutcome::TimedOut);
  const auto waited = Clock::now() - t0;
  EXPECT_GE(waited, 2250ms);
  EXPECT_LT(waited, 2800ms);
  ASSERT_EQ(prompter.Boxes().size(), 1u);
  const BoxRequest box = prompter.Boxes()[0].box;
  EXPECT_EQ(box.text, "Failed to Get response from COM port [ PORT Timeout].");
  EXPECT_EQ(box.icon, BoxIcon::Information);
  EXPECT_EQ(boxOpenFlag.load(), 1);
  EXPECT_EQ(session.m_msgBoxOpen.load(), 0);
  // A late answer is still delivered to the front-end.
  peer.Send(BuildFrame("SREF", {0, 0}));
  ASSERT_TRUE(session.m_serial.WaitAnswerReceived(Clock::now() + 2s));
  EXPECT_EQ(CodeOf(session.m_serial.LastFrame().bytes.data(), 9), "SREF");
}

TEST_F(TransactionTest, MissingPortShowsBoxAThenBAndSendsNothing) {
  session.m_link.portIndex = 7;  // COM8: no link; /dev/ttyS7 is not ours
  session.m_link.path = home.dir() + "/nothing-here";
  EXPECT_EQ(session.Request(BuildGtwl(), true), SendOutcome::OpenFailed);
  const auto boxes = prompter.Boxes();
  // ASSERT rather than EXPECT, since the lines below index into the list.
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].box.text,
            "COM Port Initialization Error.\nCan't communicate to DURA through COM Port !");
  EXPECT_EQ(boxes[0].box.icon, BoxIcon::Error);
  EXPECT_NE(boxes[0].box.detail.find("No such file"), std::string::npos);
  EXPECT_EQ(boxes[1].box.text, "COM Port Initialization Error.\nCan't communicate with Unit !\n");
  EXPECT_EQ(boxes[1].box.icon, BoxIcon::Error);
  EXPECT_FALSE(session.m_serial.IsOpen());
}

TEST_F(TransactionTest, PortInUseNamesTheReason) {
  // Index 3 is port 4, the fixture's own link. This second port object takes it first and holds it
  // until the test ends, so the session's open finds it taken.
  SerialPort holder;
  holder.m_settings.portIndex = 3;
  ASSERT_TRUE(holder.Open());
  EXPECT_EQ(session.Request(BuildGtwl(), true), SendOutcome::OpenFailed);
  ASSERT_EQ(prompter.Boxes().size(), 2u);
  EXPECT_NE(prompter.Boxes()[0].box.detail.find("in use"), std::string::npos);
}

TEST_F(TransactionTest, RequestsAreDroppedWhileATransactionBoxIsOpen) {
  // Set by hand to stand for a box that another transaction still has open.
  session.m_msgBoxOpen = 1;
  EXPECT_EQ(session.Request(BuildGtwl(), true), SendOutcome::Dropped);
  EXPECT_TRUE(peer.ReadFrame(200).empty());
  EXPECT_TRUE(prompter.Boxes().empty());
  // Code and receive mode are set all the same.
  EXPECT_EQ(session.m_serial.m_notifyCode.load(), NotifyCodeAnswer);
  EXPECT_EQ(session.m_serial.RxMode(), RxModeFramed);
}

TEST_F(TransactionTest, IncompleteAnswerEndsTheWaitWithoutAnAnswer) {
  std::thread unit([&] {
    peer.ReadFrame();
    const Bytes f = BuildFrame("GTWL", {0, 0, 0x00, 0x17, 0xA6, 0xB0});
    // The four-letter code and six payload bytes already make ten, so eight bytes can't be a whole
    // frame.
    peer.Send(Bytes(f.begin(), f.begin() + 8));
  });
  Bytes got;
  // Unlike a silent unit, which gives TimedOut and a box, a partial answer ends quietly: no box,
  // no wake-up, and got stays empty.
  EXPECT_EQ(session.Request(BuildGtwl(), true, &got), SendOutcome::GaveUp);
  unit.join();
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(prompter.Boxes().empty());
  EXPECT_EQ(wakes.load(), 0);
}

TEST_F(TransactionTest, VanishedDeviceIsReportedThenReopenedOnceBack) {
  // The first request opens the port, so there is an open device to lose. After the hang-up the
  // port must close without any further request.
  ASSERT_EQ(session.Request(BuildLspw(), false), SendOutcome::Sent);
  peer.HangUp();
  const auto t0 = Clock::now();
  while (session.m_serial.IsOpen() && Clock::now() - t0 < 2s) std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(session.m_serial.IsOpen());
  // The link now leads nowhere: boxes A and B.
  EXPECT_EQ(session.Request(BuildGtwl(), true), SendOutcome::OpenFailed);
  EXPECT_EQ(prompter.Boxes().size(), 2u);
  // Still gone: tried again (a vanished device is looked for at every request).
  EXPECT_EQ(session.Request(BuildGtwl(), true), SendOutcome::OpenFailed);

  // A new pty under the same link name plays the device coming back; the link must exist before
  // the next request, which does the reopening.
  test::PtyPeer back;
  back.LinkAs(home.PortLink(4));
  std::thread unit([&] {
    if (back.ReadFrame() == BuildGtwl()) back.Send(BuildFrame("GTWL", {0, 0, 0, 0x17, 0xA6, 0xB0}));
  });
  EXPECT_EQ(session.Request(BuildGtwl(), true), SendOutcome::Answered);
  unit.join();
}

TEST_F(TransactionTest, TwoThreadsTakeTurnsAndEachGetsItsOwnAnswer) {
  std::thread unit([&] {
    // Twenty rounds match two clients with ten requests each. Echoing the request's code lets a
    // client notice an answer meant for the other one.
    for (int i = 0; i < 20; ++i) {
      const Bytes req = peer.ReadFrame();
      if (req.empty()) return;
      const std::string code = CodeOf(req.data(), req.size());
      peer.Send(BuildFrame(code, {0, 0, 0, 0, 0, static_cast<uint8_t>(i)}));
    }
  });
  std::atomic<int> mismatches{0};
  auto client = [&](const Bytes& req) {
    for (int i = 0; i < 10; ++i) {
      // Fresh for each request, so an earlier answer can't pass for this one.
      Bytes got;
      if (session.Request(req, true, &got) != SendOutcome::Answered ||
          CodeOf(got.data(), got.size()) != CodeOf(req.data(), req.size()))
        ++mismatches;
    }
  };
  std::thread a(client, BuildGtwl());
  std::thread b(client, BuildSref());
  a.join();
  b.join();
  unit.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// A device whose writes fail: a pty cannot be made to refuse a write on demand.
class FailingWriteDevice final : public Device {
 public:
  bool Open(const std::string&, OsError*) override { return true; }
  bool Configure(const LinkSettings&, OsError*) override { return true; }
  bool SetDtr(bool) override { return true; }
  void Purge() override {}
  void RestoreAndClose() override {}
  bool IsOpen() const override { return true; }
  // Ignores the timeout and sleeps until Wake. The flag keeps a Wake that comes before the Wait
  // from being lost, and clearing it makes the next Wait block again.
  WaitResult Wait(int) override {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return woken_; });
    woken_ = false;
    return WaitResult::Woken;
  }
  void Wake() override {
    std::lock_guard<std::mutex> lock(mu_);
    woken_ = true;
    cv_.notify_all();
  }
  long ReadAvailable(uint8_t*, std::size_t, OsError*) override { return 0; }
  // Fills *err without a null check, so the caller must pass one. The EIO text is what the test
  // below looks for in the box's detail.
  bool WriteAll(const uint8_t*, std::size_t, int, OsError* err) override {
    *err = MakeOsError(EIO, "fake: write");
    return false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

TEST(TransactionWriteFailure, FailedWriteIsReportedWithBoxC) {
  test::RecordingPrompter prompter;
  // The second argument is a factory that supplies the fake device, so this test needs neither a
  // pty nor a port link.
  DeviceSession session{prompter, [] { return std::make_unique<FailingWriteDevice>(); }};
  EXPECT_EQ(session.Request(BuildGtwl(), true), SendOutcome::WriteFailed);
  ASSERT_EQ(prompter.Boxes().size(), 1u);
  EXPECT_EQ(prompter.Boxes()[0].box.text, "Failed to send data through COM port");
  EXPECT_EQ(prompter.Boxes()[0].box.icon, BoxIcon::Information);
  EXPECT_NE(prompter.Boxes()[0].box.detail.find("Input/output error"), std::string::npos);
  EXPECT_TRUE(session.m_serial.IsOpen());  // the port stays open
}

}  // namespace
}  // namespace deze
