// The requests and the line faults of the native end-to-end tests, through the Win32
// device: the transaction and the driver open the simulator as a COM port.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>

#include "firmware_images.h"
#include "ops/firmware_download.h"
#include "ops/sweep.h"
#include "wire/answer_decoder.h"
#include "session/device_session.h"
#include "received_frames.h"
#include "recording_prompter.h"
#include "request_cases.h"
#include "sim_on_com_port.h"

namespace deze {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class WinEndToEnd : public ::testing::Test {
 protected:
  WinEndToEnd() {
    frames.Attach(session);
    wire.AttachTap(session);
  }
  void SetUp() override {
    ASSERT_TRUE(sim.Available()) << "run through tests/win/run-wine-tests.sh";
    LinkSettings link;
    link.portIndex = test::SimPortIndex();
    session.SetLink(link);
  }
  void TearDown() override {
    session.Close();
    sim.Inject("clear");
  }

  DecodedAnswer Ask(const Bytes& request, SendOutcome expect = SendOutcome::Answered) {
    const TxResult r = session.Request(request, true);
    EXPECT_EQ(r.outcome, expect) << ToHex(request);
    return DecodeAnswer(r.answer.bytes);
  }

  test::SimControl sim;
  // Before the session: its receive thread feeds them.
  test::ReceivedFrames frames;  // what no transaction took (the sink)
  test::ReceivedFrames wire;    // every frame received (the receive tap)
  DeviceSession session;
};

TEST_F(WinEndToEnd, EveryRequestGetsItsDecodedAnswer) {
  EXPECT_EQ(Ask(BuildLson()).kind, AnswerKind::LaserOn);
  for (const auto& c : test::PlainRequestCases()) EXPECT_EQ(Ask(c.request).kind, c.kind) << ToHex(c.request);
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
  EXPECT_GT(Ask(BuildGowlPm(kPmOutOfRange)).status, 0);  // out of range
  // Every frame received, answers included, at the receive tap.
  const auto all = wire.All();
  ASSERT_FALSE(all.empty());
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].seq, i + 1);  // numbered in arrival order, none missing
  }
}

TEST_F(WinEndToEnd, LineFaultsEndAsTheDriverPromises) {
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
    ASSERT_TRUE(sim.Inject(c.fault)) << c.fault;
    TxResult r = session.Request(BuildGtwl(), true);
    EXPECT_EQ(r.outcome, c.outcome) << c.fault;
    if (c.outcome == SendOutcome::Answered) {
      EXPECT_EQ(DecodeAnswer(r.answer.bytes).kind, c.kind) << c.fault;
    }
    if (c.outcome == SendOutcome::TimedOut) {
      EXPECT_EQ(r.error.kind, LinkError::None) << c.fault << ": " << r.error.text;  // the link is fine
    }
    // Leftovers of a spoiled frame must not spoil the link for good.
    bool clean = false;
    for (int i = 0; i < 3 && !clean; ++i) {
      r = session.Request(BuildGtwl(), true);
      clean = r.outcome == SendOutcome::Answered &&
              DecodeAnswer(r.answer.bytes).kind == AnswerKind::Wavelength;
    }
    EXPECT_TRUE(clean) << c.fault;
  }
}

TEST_F(WinEndToEnd, DuplicateAnswerGoesToTheAskerThenToTheSink) {
  ASSERT_TRUE(sim.Inject("duplicate:GTWL"));
  const TxResult r = session.Request(BuildGtwl(), true);
  EXPECT_EQ(r.outcome, SendOutcome::Answered);
  // The second copy is nobody's answer: the sink gets it, and only it.
  ASSERT_TRUE(frames.WaitCount(1, 2s));
  ASSERT_EQ(frames.Count(), 1u);
  EXPECT_EQ(frames.All()[0].bytes, r.answer.bytes);
  EXPECT_EQ(frames.All()[0].seq, r.answer.seq + 1);
}

TEST_F(WinEndToEnd, LateAnswerAfterTimeoutIsStillDelivered) {
  ASSERT_TRUE(sim.Inject("late:SREF:2600"));
  EXPECT_EQ(session.Request(BuildSref(), true).outcome, SendOutcome::TimedOut);
  const auto late = frames.WaitCode("SREF", 2s);
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(DecodeAnswer(late->bytes).kind, AnswerKind::PowerRefDone);
}

TEST_F(WinEndToEnd, CloseEndsAWaitingRequestAtOnce) {
  // The unit never answers; the port is closed as soon as the request has gone out, and
  // the wait ends then rather than at the time-out, with the close as its reason.
  std::promise<void> written;
  std::atomic<bool> once{false};
  session.SetTxTap([&](const uint8_t*, std::size_t) {
    if (!once.exchange(true)) written.set_value();
  });
  ASSERT_TRUE(sim.Inject("timeout:GTWL"));
  auto request = std::async(std::launch::async, [&] { return session.Request(BuildGtwl(), true); });
  ASSERT_EQ(written.get_future().wait_for(2s), std::future_status::ready);
  session.Close();
  // Well inside the time-out, which would end it kAnswerTimeout after the write.
  ASSERT_EQ(request.wait_for(1s), std::future_status::ready);
  const TxResult r = request.get();
  EXPECT_EQ(r.outcome, SendOutcome::TimedOut);
  EXPECT_EQ(r.error.kind, LinkError::Closed) << r.error.text;
  EXPECT_FALSE(session.State().open);
  session.SetTxTap(nullptr);
  EXPECT_EQ(session.Request(BuildGtwl(), true).outcome, SendOutcome::Answered);
}

TEST_F(WinEndToEnd, UnitHangsUpAndComesBack) {
  EXPECT_EQ(session.Request(BuildGtwl(), true).outcome, SendOutcome::Answered);
  ASSERT_TRUE(sim.Inject("hangup:300"));
  // The vanished line is noticed by the receive thread, not by the next request.
  auto deadline = Clock::now() + 2s;
  while (session.State().open && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  const DeviceSession::LinkState st = session.State();
  EXPECT_FALSE(st.open);
  EXPECT_EQ(st.lastError.kind, LinkError::Gone) << st.lastError.text;
  // The port is looked for again at every request until the unit is back.
  deadline = Clock::now() + 5s;
  SendOutcome o = SendOutcome::OpenFailed;
  while (o != SendOutcome::Answered && Clock::now() < deadline) o = session.Request(BuildGtwl(), true).outcome;
  EXPECT_EQ(o, SendOutcome::Answered);
}

TEST_F(WinEndToEnd, FirmwareImageGoesOutPageByPageThenInstalls) {
  // Chosen in the file dialog and read from a Windows path: its CR and LF bytes must come
  // through as they are (a text-mode read would change the page data and the length).
  const Bytes bytes = test::MakeImage(3);
  const auto path = std::filesystem::temp_directory_path() / "deze-win-fw-test.Bin";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  test::RecordingPrompter prompter;
  prompter.QueueFile(path.string());
  std::optional<FirmwareImage> image = LoadFirmwareImage(prompter);
  std::filesystem::remove(path);
  ASSERT_TRUE(image.has_value()) << (prompter.Texts().empty() ? "" : prompter.Texts().back());
  EXPECT_EQ(image->pageCount, 3);

  std::vector<int> progress;  // written on the worker, read after Join
  FirmwareDownload fw{session};
  // No question is expected: one would end the download as declined.
  ASSERT_TRUE(fw.Start(*image, QuestionPolicy::AnswerYes(0),
                       [&](const FirmwareDownload::Progress& p) {
                         progress.push_back(p.pagesConfirmed * 100 + p.pageCount);
                       },
                       nullptr));
  fw.Join();
  const auto r = fw.LastResult();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->outcome, FirmwareDownload::Outcome::Completed) << r->cause.error.text;
  EXPECT_EQ(r->pagesConfirmed, 3);
  EXPECT_TRUE(r->installSent);
  ASSERT_TRUE(r->answer.has_value());
  EXPECT_EQ(r->answer->kind, AnswerKind::FwInstalled);
  EXPECT_EQ(progress, (std::vector<int>{103, 203, 303}));
}

}  // namespace
}  // namespace deze
