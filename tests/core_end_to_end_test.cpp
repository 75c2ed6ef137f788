// Requests built by our builders go through the driver over a real pty to the simulator;
// its answers come back through reassembly to the notification and the decoder.
#include <gtest/gtest.h>

#include <cstring>

#include "ops/sweep.h"
#include "protocol/answer_decoder.h"
#include "request_cases.h"
#include "sim_fixture.h"

namespace deze {
namespace {

using namespace std::chrono_literals;

// Keeps the codes the session passes to m_wake, so a test can check them after its exchanges. The
// callback and the test body both take mu around wakeCodes, since answers may still come in while
// the test reads.
class EndToEnd : public test::SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    session.m_wake = [this](int code) {
      std::lock_guard<std::mutex> lock(mu);
      wakeCodes.push_back(code);
    };
  }
  // Derived members are destroyed before the base's, so mu and wakeCodes would go while the
  // inherited session could still call the m_wake lambda, which uses them through this.
  void TearDown() override { session.m_serial.Close(); }  // before wakeCodes goes
  // Waits for the answer and decodes it. EXPECT is used because ASSERT cannot leave a function
  // that returns a value, so after an unexpected outcome the decoder still runs on whatever
  // Request left in answer.
  DecodedAnswer Ask(const Bytes& request, SendOutcome expect = SendOutcome::Answered) {
    Bytes answer;
    EXPECT_EQ(session.Request(request, true, &answer), expect) << ToHex(request);
    return DecodeAnswer(answer);
  }

  std::mutex mu;
  std::vector<int> wakeCodes;
};

TEST_F(EndToEnd, EveryRequestGetsItsDecodedAnswer) {
  EXPECT_EQ(Ask(BuildLson()).kind, AnswerKind::LaserOn);
  for (const auto& c : test::PlainRequestCases()) EXPECT_EQ(Ask(c.request).kind, c.kind) << ToHex(c.request);
  EXPECT_DOUBLE_EQ(Ask(BuildGtwl()).wavelengthNm, 1300.0);

  // LSPW does not wait: its answer arrives afterwards.
  EXPECT_EQ(session.Request(BuildLspw(), false), SendOutcome::Sent);
  // Nothing has waited for this answer yet, so the test does. ASSERT keeps a missing answer from
  // letting LastFrame return an earlier exchange's frame.
  ASSERT_TRUE(session.m_serial.WaitAnswerReceived(std::chrono::steady_clock::now() + 2s));
  const auto rx = session.m_serial.LastFrame();
  EXPECT_EQ(DecodeAnswer(rx.bytes).kind, AnswerKind::Power);

  SweepFields f;
  f.mode = 1;
  EXPECT_EQ(Ask(BuildSweepRequest(f)).kind, AnswerKind::SweepStarted);
  EXPECT_EQ(Ask(BuildSwsp()).kind, AnswerKind::SweepStopped);
  EXPECT_EQ(Ask(BuildLsof()).kind, AnswerKind::LaserOff);
  // Ask still expects Answered here: a refusal by the unit is a delivered answer, and the error
  // shows in its status.
  EXPECT_EQ(Ask(BuildFrame("ZZZZ", {})).status, 1);  // unknown command
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_FALSE(wakeCodes.empty());
  for (int c : wakeCodes) EXPECT_EQ(c, NotifyCodeAnswer);
}

TEST_F(EndToEnd, OutOfRangeWavelengthAndBadSweepGiveStatusTwo) {
  Ask(BuildLson());
  EXPECT_EQ(Ask(BuildGowl(3.0e6)).statusText, "DEZE WL is OUT-OF-RANGE. Please set correct WL !!");
  SweepFields f;
  f.mode = 1;
  f.startNm = 1340.0f;
  f.stopNm = 1260.0f;
  EXPECT_EQ(Ask(BuildSweepRequest(f)).status, 2);
}

TEST_F(EndToEnd, LineFaultsEndAsTheDriverPromises) {
  struct Case {
    const char* fault;
    SendOutcome outcome;
    AnswerKind kind;  // of the answer, when one came
  };
  // A fault inside a frame that can still be passed on leaves the exchange Answered and shows in
  // the decoded kind. A frame that begins but does not complete in time gives GaveUp, and one
  // without a valid start runs to TimedOut. The split delays lie on either side of the driver's
  // limit of about 1.15 s for an incomplete frame: 300 ms completes, 1500 ms does not.
  const Case cases[] = {
      {"badsum:GTWL", SendOutcome::Answered, AnswerKind::ChecksumError},
      {"short:GTWL", SendOutcome::Answered, AnswerKind::Truncated},
      {"status:GTWL:9", SendOutcome::Answered, AnswerKind::StatusError},
      {"split:GTWL:300", SendOutcome::Answered, AnswerKind::Wavelength},
      {"split:GTWL:1500", SendOutcome::GaveUp, AnswerKind::Unknown},
      {"truncate:GTWL", SendOutcome::GaveUp, AnswerKind::Unknown},
      {"badsync:GTWL", SendOutcome::TimedOut, AnswerKind::Unknown},
      {"timeout:GTWL", SendOutcome::TimedOut, AnswerKind::Unknown},
  };
  for (const auto& c : cases) {
    prompter.Clear();
    simulator.Inject(c.fault);
    Bytes answer;
    EXPECT_EQ(session.Request(BuildGtwl(), true, &answer), c.outcome) << c.fault;
    if (c.outcome == SendOutcome::Answered) {
      EXPECT_EQ(DecodeAnswer(answer).kind, c.kind) << c.fault;
    }
    if (c.outcome == SendOutcome::TimedOut) {
      EXPECT_EQ(prompter.Texts().size(), 1u) << c.fault;
    }
    // Leftovers of a spoiled frame must not spoil the next exchange for good: within a
    // few requests the link answers cleanly again.
    bool clean = false;
    for (int i = 0; i < 3 && !clean; ++i) {
      // Answered alone would not prove a clean link, since a frame with a bad checksum counts as
      // Answered too.
      clean = session.Request(BuildGtwl(), true, &answer) == SendOutcome::Answered &&
              DecodeAnswer(answer).kind == AnswerKind::Wavelength;
    }
    EXPECT_TRUE(clean) << c.fault;
  }
}

TEST_F(EndToEnd, DuplicateAnswerIsDeliveredTwice) {
  simulator.Inject("duplicate:GTWL");
  EXPECT_EQ(session.Request(BuildGtwl(), true), SendOutcome::Answered);
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  // Request returns at the first copy and the second belongs to no request, so the test polls the
  // frame counter. Nothing was received earlier in this test, so two copies give 2.
  while (session.m_serial.FrameSeq() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(session.m_serial.FrameSeq(), 2u);
}

TEST_F(EndToEnd, LateAnswerAfterTimeoutIsStillDelivered) {
  // The answer comes after the request's own time limit but within the further 2 s. Reception goes
  // on after a timeout, so the frame still becomes LastFrame.
  simulator.Inject("late:SREF:2600");
  EXPECT_EQ(session.Request(BuildSref(), true), SendOutcome::TimedOut);
  ASSERT_TRUE(session.m_serial.WaitAnswerReceived(std::chrono::steady_clock::now() + 2s));
  EXPECT_EQ(DecodeAnswer(session.m_serial.LastFrame().bytes).kind, AnswerKind::PowerRefDone);
}

TEST_F(EndToEnd, UnitHangsUpAndComesBack) {
  EXPECT_EQ(session.Request(BuildGtwl(), true), SendOutcome::Answered);
  const unsigned gen = simulator.Generation();
  simulator.HangUp(300ms);
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (session.m_serial.IsOpen() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(session.m_serial.IsOpen());
  ASSERT_TRUE(simulator.WaitForGeneration(gen + 1, test::In(3s)));
  // The test calls no Open: the session has to bring the port back on its own.
  EXPECT_EQ(session.Request(BuildGtwl(), true), SendOutcome::Answered);
}

}  // namespace
}  // namespace deze

#include "ops/firmware_download.h"

namespace deze {
namespace {

// The adapter pulled at awkward moments: the documented error, a receive thread that stops
// instead of spinning, and a link that works again once the device is back.
class Unplugged : public EndToEnd {
 protected:
  // Call it after the hang-up with a generation read before it. The order matters: the port must
  // be closed before wakeups are sampled, and the device back before the final request, which
  // needs a working link. A failed ASSERT leaves this helper only, not the calling test.
  void ExpectQuietThenBack(unsigned generationBefore) {
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (session.m_serial.IsOpen() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    ASSERT_FALSE(session.m_serial.IsOpen());
    const uint64_t wakeups = session.m_serial.RxWakeups();
    std::this_thread::sleep_for(100ms);  // a spinning receive thread would count thousands
    EXPECT_LE(session.m_serial.RxWakeups() - wakeups, 1u);
    ASSERT_TRUE(simulator.WaitForGeneration(generationBefore + 1, test::In(3s)));
    EXPECT_EQ(session.Request(BuildGtwl(), true), SendOutcome::Answered);
  }
};

TEST_F(Unplugged, MidFrameEndsTheWaitWithTheTimeoutBoxAtOnce) {
  session.Request(BuildLson(), true);
  const unsigned gen = simulator.Generation();
  simulator.Inject("split:GTWL:2000");
  // Request blocks the test thread until its outcome is known, so a hang-up in mid-frame has to
  // come from a second thread.
  std::thread pull([&] {
    simulator.WaitForCode("GTWL", test::In(2s));
    std::this_thread::sleep_for(50ms);  // the header is on the wire, the rest is not
    simulator.HangUp(300ms);
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(session.Request(BuildGtwl(), true), SendOutcome::TimedOut);
  // This is less than the 1.15 s or so after which an incomplete frame is given up, so the hang-up
  // itself must have ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  pull.join();
  ASSERT_EQ(prompter.Texts().size(), 1u);
  EXPECT_EQ(prompter.Texts()[0], kBoxTimeout);
  EXPECT_NE(prompter.Boxes()[0].box.detail.find("hung up"), std::string::npos);
  ExpectQuietThenBack(gen);
}

TEST_F(Unplugged, MidSweepStopsTheReportsAndTheLinkComesBack) {
  session.Request(BuildLson(), true);
  SweepFields f;
  f.mode = 1;
  f.cycles = 100;
  f.speedSelection = 9;
  ASSERT_EQ(session.Request(BuildSweepRequest(f), true), SendOutcome::Answered);
  // Sweep reports arrive unasked and raise the same counter as answers. Counting from the value
  // after the sweep's own answer, three more frames show that reports are flowing.
  const uint64_t reports = session.m_serial.FrameSeq();
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (session.m_serial.FrameSeq() < reports + 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  const unsigned gen = simulator.Generation();
  simulator.HangUp(300ms);
  ExpectQuietThenBack(gen);
}

TEST_F(Unplugged, MidDownloadEndsWithoutInstall) {
  FirmwareDownload fw{session};
  fw.m_workerAsksOnError = true;
  Bytes image(30 * kPageSize, 0x11);
  // The header has the magic in its first six bytes and the page count in bytes 8 and 9, high byte
  // first: 0 and 30 give 30 pages, which matches the buffer. CheckImage then fills m_fwImage.
  std::memcpy(image.data(), kFwMagic, 6);
  image[8] = 0;
  image[9] = 30;
  ASSERT_TRUE(CheckImage(image.data(), image.size(), &fw.m_fwImage) == ImageVerdict::Ok);
  fw.m_fwPageCount = 30;
  fw.m_fwDownloadActive = 1;
  fw.StartFirmwareDownload();
  ASSERT_TRUE(simulator.WaitForCode("DLFW", test::In(5s), 4));
  const unsigned gen = simulator.Generation();
  simulator.HangUp(500ms);
  fw.Join();
  EXPECT_EQ(fw.LastResult(), FirmwareDownload::Result::LinkFailed);
  EXPECT_EQ(simulator.Model()->Firmware().installRequests, 0);
  EXPECT_FALSE(prompter.Texts().empty());  // the failed request's own box
  ExpectQuietThenBack(gen);
}

}  // namespace
}  // namespace deze
