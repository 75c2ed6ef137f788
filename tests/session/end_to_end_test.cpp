// Requests built by our builders go through the driver over a real pty to the simulator;
// its answers come back through reassembly to the notification and the decoder.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>

#include "ops/sweep.h"
#include "request_cases.h"
#include "sim_fixture.h"
#include "wire/answer_decoder.h"

namespace deze {
namespace {

using namespace std::chrono_literals;

class EndToEnd : public test::SimFixture {
 protected:
  DecodedAnswer Ask(const Bytes& request, SendOutcome expect = SendOutcome::Answered) {
    const TxResult r = session.Request(request, true);
    EXPECT_EQ(r.outcome, expect) << ToHex(request);
    return DecodeAnswer(r.answer.bytes);
  }
  bool WaitClosed() {
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (session.State().open && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    return !session.State().open;
  }
};

TEST_F(EndToEnd, EveryRequestGetsItsDecodedAnswer) {
  EXPECT_EQ(Ask(BuildLson()).kind, AnswerKind::LaserOn);
  for (const auto& c : test::PlainRequestCases())
    EXPECT_EQ(Ask(c.request).kind, c.kind) << ToHex(c.request);
  EXPECT_DOUBLE_EQ(Ask(BuildGtwl()).wavelengthNm, 1300.0);

  // LSPW does not wait: its answer arrives afterwards, through the frame sink, as late.
  const std::size_t before = frames.Count();
  EXPECT_EQ(session.Request(BuildLspw(), false).outcome, SendOutcome::Sent);
  const auto rx = frames.WaitCode("LSPW", 2s, before);
  ASSERT_TRUE(rx.has_value());
  EXPECT_EQ(DecodeAnswer(rx->bytes).kind, AnswerKind::Power);
  EXPECT_TRUE(rx->late);

  EXPECT_EQ(Ask(BuildSwst(test::ContinuousSweep())).kind, AnswerKind::SweepStarted);
  EXPECT_EQ(Ask(BuildSwsp()).kind, AnswerKind::SweepStopped);
  EXPECT_EQ(Ask(BuildLsof()).kind, AnswerKind::LaserOff);
  EXPECT_EQ(Ask(BuildFrame("ZZZZ", {})).status, 1);  // unknown command
  // Every frame received, answers included, at the receive tap.
  const auto all = wire.All();
  ASSERT_FALSE(all.empty());
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].seq, i + 1);  // numbered in arrival order, none missing
  }
}

TEST_F(EndToEnd, OutOfRangeWavelengthAndBadSweepGiveStatusTwo) {
  Ask(BuildLson());
  EXPECT_EQ(Ask(BuildGowlPm(kPmOutOfRange)).statusText,
            "DEZE WL is OUT-OF-RANGE. Please set correct WL !!");
  SweepSetup s = test::ContinuousSweep();
  std::swap(s.startPm, s.stopPm);
  EXPECT_EQ(Ask(BuildSwst(s)).status, 2);
}

TEST_F(EndToEnd, LineFaultsEndAsTheDriverPromises) {
  struct Case {
    const char* fault;
    SendOutcome outcome;
    AnswerKind kind;  // of the answer, when one came
  };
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
    simulator.Inject(c.fault);
    TxResult r = session.Request(BuildGtwl(), true);
    EXPECT_EQ(r.outcome, c.outcome) << c.fault;
    if (c.outcome == SendOutcome::Answered) {
      EXPECT_EQ(DecodeAnswer(r.answer.bytes).kind, c.kind) << c.fault;
    }
    if (c.outcome == SendOutcome::TimedOut) {
      EXPECT_EQ(r.error.kind, LinkError::None) << c.fault;  // the link itself is fine
    }
    // Leftovers of a spoiled frame must not spoil the next exchange for good: within a
    // few requests the link answers cleanly again.
    bool clean = false;
    for (int i = 0; i < 3 && !clean; ++i) {
      r = session.Request(BuildGtwl(), true);
      clean = r.outcome == SendOutcome::Answered &&
              DecodeAnswer(r.answer.bytes).kind == AnswerKind::Wavelength;
    }
    EXPECT_TRUE(clean) << c.fault;
  }
}

TEST_F(EndToEnd, AnAnswerCutShortDoesNotCostTheNextRequestItsAnswer) {
  // The unit sends part of an answer and nothing more; the request stops waiting first.
  // The next request's answer, arriving behind the cut bytes, is still its own.
  Ask(BuildLson());
  for (const char* fault :
       {"truncate:LSOF", "truncate:LSOF:5", "truncate:LSOF:6", "truncate:LSOF:9"}) {
    simulator.Inject(fault);
    const TxResult off = session.Request(BuildLsof(), true, 300ms);
    EXPECT_NE(off.outcome, SendOutcome::Answered) << fault;
    const TxResult r = session.Request(BuildGtwl(), true);
    ASSERT_EQ(r.outcome, SendOutcome::Answered) << fault;
    EXPECT_EQ(DecodeAnswer(r.answer.bytes).kind, AnswerKind::Wavelength) << fault;
    Ask(BuildLson());
  }
}

TEST_F(EndToEnd, DuplicateAnswerGoesToTheAskerThenToTheSink) {
  simulator.Inject("duplicate:GTWL");
  const TxResult r = session.Request(BuildGtwl(), true);
  EXPECT_EQ(r.outcome, SendOutcome::Answered);
  // The second copy is nobody's answer: the sink gets it, and only it.
  ASSERT_TRUE(frames.WaitCount(1, 2s));
  ASSERT_EQ(frames.Count(), 1u);
  EXPECT_EQ(frames.All()[0].bytes, r.answer.bytes);
  EXPECT_EQ(frames.All()[0].seq, r.answer.seq + 1);
}

TEST_F(EndToEnd, LateAnswerAfterTimeoutIsStillDelivered) {
  simulator.Inject("late:SREF:2600");
  EXPECT_EQ(session.Request(BuildSref(), true).outcome, SendOutcome::TimedOut);
  const auto late = frames.WaitCode("SREF", 2s);
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(DecodeAnswer(late->bytes).kind, AnswerKind::PowerRefDone);
}

TEST_F(EndToEnd, UnitHangsUpAndComesBack) {
  EXPECT_EQ(session.Request(BuildGtwl(), true).outcome, SendOutcome::Answered);
  const unsigned gen = simulator.Generation();
  simulator.HangUp(300ms);
  EXPECT_TRUE(WaitClosed());
  ASSERT_TRUE(simulator.WaitForGeneration(gen + 1, test::In(3s)));
  EXPECT_EQ(session.Request(BuildGtwl(), true).outcome, SendOutcome::Answered);
}

}  // namespace
}  // namespace deze

#include "ops/firmware_download.h"

namespace deze {
namespace {

// The adapter pulled at awkward moments: the documented error, a receive thread that stops
// instead of spinning, and a link that works again once the device is back.
// A slow line, so that sweep reports take a good part of each interval on the wire and a
// port opened during the flood often starts in the middle of one.
class FloodAtOpen : public test::SimFixture {
 protected:
  FloodAtOpen() : test::SimFixture(9600) {}
};

TEST_F(FloodAtOpen, FirstRequestAfterOpeningMidReportIsAnswered) {
  ASSERT_TRUE(simulator.Inject("flood:20:600"));
  constexpr int kRounds = 200;
  int lost = 0;
  for (int i = 0; i < kRounds; ++i) {
    session.Close();
    // The request opens the port while reports keep coming, then waits for its answer:
    // well within a second even behind a report, so a lost one costs no more than that.
    const TxResult r = session.Request(BuildGtwl(), true, 1s);
    if (r.outcome != SendOutcome::Answered ||
        DecodeAnswer(r.answer.bytes).kind != AnswerKind::Wavelength)
      ++lost;
  }
  EXPECT_EQ(lost, 0) << lost << " of " << kRounds << " first answers lost";
}

class Unplugged : public EndToEnd {
 protected:
  void ExpectQuietThenBack(unsigned generationBefore) {
    ASSERT_TRUE(WaitClosed());
    const uint64_t wakeups = session.RxWakeups();
    std::this_thread::sleep_for(100ms);  // a spinning receive thread would count thousands
    EXPECT_LE(session.RxWakeups() - wakeups, 1u);
    ASSERT_TRUE(simulator.WaitForGeneration(generationBefore + 1, test::In(3s)));
    EXPECT_EQ(session.Request(BuildGtwl(), true).outcome, SendOutcome::Answered);
  }
};

TEST_F(Unplugged, MidFrameEndsTheWaitAtOnceWithTheLoss) {
  session.Request(BuildLson(), true);
  const unsigned gen = simulator.Generation();
  simulator.Inject("split:GTWL:2000");
  std::thread pull([&] {
    simulator.WaitForCode("GTWL", test::In(2s));
    // The header goes out first; the rest waits 2 s in the simulator.
    simulator.WaitForSent("GTWL", test::In(2s));
    simulator.HangUp(300ms);
  });
  const auto t0 = std::chrono::steady_clock::now();
  const TxResult r = session.Request(BuildGtwl(), true);
  const auto waited = std::chrono::steady_clock::now() - t0;
  pull.join();
  EXPECT_EQ(r.outcome, SendOutcome::TimedOut);
  EXPECT_EQ(r.error.kind, LinkError::Gone);
  EXPECT_NE(r.error.text.find("hung up"), std::string::npos) << r.error.text;
  EXPECT_LT(waited, kAnswerTimeout);  // ended by the loss, not by the time-out
  ExpectQuietThenBack(gen);
}

TEST_F(Unplugged, MidSweepStopsTheReportsAndTheLinkComesBack) {
  session.Request(BuildLson(), true);
  SweepSetup s = test::ContinuousSweep();
  s.cycles = 100;
  s.speedNmPerS = kSweepSpeedTable[9];
  ASSERT_EQ(session.Request(BuildSwst(s), true).outcome, SendOutcome::Answered);
  frames.WaitCount(frames.Count() + 3, 2s);
  const unsigned gen = simulator.Generation();
  simulator.HangUp(300ms);
  ExpectQuietThenBack(gen);
}

TEST_F(Unplugged, MidDownloadEndsWithoutInstall) {
  FirmwareDownload fw{session};
  Bytes bytes(30 * kPageSize, 0x11);
  std::memcpy(bytes.data(), kFwMagic, 6);
  bytes[8] = 0;
  bytes[9] = 30;
  FirmwareImage image;
  ASSERT_TRUE(CheckImage(bytes.data(), bytes.size(), &image) == ImageVerdict::Ok);
  ASSERT_TRUE(fw.Start(image, QuestionPolicy::AnswerYes(0), nullptr, nullptr));
  ASSERT_TRUE(simulator.WaitForCode("DLFW", test::In(5s), 4));
  const unsigned gen = simulator.Generation();
  simulator.HangUp(500ms);
  fw.Join();
  const auto r = fw.LastResult();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->outcome, FirmwareDownload::Outcome::LinkFailed);
  EXPECT_FALSE(r->installSent);
  EXPECT_EQ(simulator.Model()->Firmware().installRequests, 0);
  // The cause is the loss itself when it came while a page was written or waited for; when
  // it came between two pages, the next page finds no device to open. A lost link either way.
  EXPECT_TRUE(
      r->cause.error.kind == LinkError::Gone ||
      (r->cause.outcome == SendOutcome::OpenFailed && r->cause.error.kind == LinkError::NotFound))
      << int(r->cause.outcome) << " " << r->cause.error.text;
  ExpectQuietThenBack(gen);
}

}  // namespace
}  // namespace deze
