// The requests and the line faults of the native end-to-end tests, through the Win32
// device: the transaction and the driver open the simulator as a COM port.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "ops/firmware_download.h"
#include "ops/sweep.h"
#include "protocol/answer_decoder.h"
#include "protocol/device_session.h"
#include "recording_prompter.h"
#include "sim_on_com_port.h"
#include "request_cases.h"

namespace deze {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class WinEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim.Available()) << "run through tests/win/run-wine-tests.sh";
    session.m_link.portIndex = test::SimPortIndex();
    session.m_wake = [this](int code) {
      std::lock_guard<std::mutex> lock(mu);
      wakeCodes.push_back(code);
    };
  }
  void TearDown() override {
    session.m_serial.Close();  // before wakeCodes goes
    sim.Inject("clear");
  }

  DecodedAnswer Ask(const Bytes& request, SendOutcome expect = SendOutcome::Answered) {
    Bytes answer;
    EXPECT_EQ(session.Request(request, true, &answer), expect) << ToHex(request);
    return DecodeAnswer(answer);
  }

  test::SimControl sim;
  test::RecordingPrompter prompter;
  DeviceSession session{prompter};
  std::mutex mu;
  std::vector<int> wakeCodes;
};

TEST_F(WinEndToEnd, EveryRequestGetsItsDecodedAnswer) {
  EXPECT_EQ(Ask(BuildLson()).kind, AnswerKind::LaserOn);
  for (const auto& c : test::PlainRequestCases()) EXPECT_EQ(Ask(c.request).kind, c.kind) << ToHex(c.request);
  EXPECT_DOUBLE_EQ(Ask(BuildGtwl()).wavelengthNm, 1300.0);

  // LSPW does not wait: its answer arrives afterwards.
  session.m_serial.ClearAnswerReceived();
  EXPECT_EQ(session.Request(BuildLspw(), false), SendOutcome::Sent);
  ASSERT_TRUE(session.m_serial.WaitAnswerReceived(Clock::now() + 2s));
  EXPECT_EQ(DecodeAnswer(session.m_serial.LastFrame().bytes).kind, AnswerKind::Power);

  SweepFields f;
  f.mode = 1;
  EXPECT_EQ(Ask(BuildSweepRequest(f)).kind, AnswerKind::SweepStarted);
  EXPECT_EQ(Ask(BuildSwsp()).kind, AnswerKind::SweepStopped);
  EXPECT_EQ(Ask(BuildLsof()).kind, AnswerKind::LaserOff);
  EXPECT_EQ(Ask(BuildFrame("ZZZZ", {})).status, 1);  // unknown command
  EXPECT_GT(Ask(BuildGowl(3.0e6)).status, 0);        // out of range
  EXPECT_TRUE(prompter.Texts().empty());
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_FALSE(wakeCodes.empty());
  for (int c : wakeCodes) EXPECT_EQ(c, NotifyCodeAnswer);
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
    prompter.Clear();
    ASSERT_TRUE(sim.Inject(c.fault)) << c.fault;
    Bytes answer;
    EXPECT_EQ(session.Request(BuildGtwl(), true, &answer), c.outcome) << c.fault;
    if (c.outcome == SendOutcome::Answered) {
      EXPECT_EQ(DecodeAnswer(answer).kind, c.kind) << c.fault;
    }
    if (c.outcome == SendOutcome::TimedOut) {
      EXPECT_EQ(prompter.Texts(), std::vector<std::string>{kBoxTimeout}) << c.fault;
    }
    // Leftovers of a spoiled frame must not spoil the link for good.
    bool clean = false;
    for (int i = 0; i < 3 && !clean; ++i) {
      clean = session.Request(BuildGtwl(), true, &answer) == SendOutcome::Answered &&
              DecodeAnswer(answer).kind == AnswerKind::Wavelength;
    }
    EXPECT_TRUE(clean) << c.fault;
  }
}

TEST_F(WinEndToEnd, DuplicateAnswerIsDeliveredTwice) {
  ASSERT_TRUE(sim.Inject("duplicate:GTWL"));
  const uint64_t before = session.m_serial.FrameSeq();
  EXPECT_EQ(session.Request(BuildGtwl(), true), SendOutcome::Answered);
  const auto deadline = Clock::now() + 2s;
  while (session.m_serial.FrameSeq() < before + 2 && Clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(session.m_serial.FrameSeq(), before + 2);
}

TEST_F(WinEndToEnd, LateAnswerAfterTimeoutIsStillDelivered) {
  ASSERT_TRUE(sim.Inject("late:SREF:2600"));
  EXPECT_EQ(session.Request(BuildSref(), true), SendOutcome::TimedOut);
  ASSERT_TRUE(session.m_serial.WaitAnswerReceived(Clock::now() + 2s));
  EXPECT_EQ(DecodeAnswer(session.m_serial.LastFrame().bytes).kind, AnswerKind::PowerRefDone);
}

TEST_F(WinEndToEnd, UnitHangsUpAndComesBack) {
  EXPECT_EQ(session.Request(BuildGtwl(), true), SendOutcome::Answered);
  ASSERT_TRUE(sim.Inject("hangup:300"));
  // The vanished line is noticed by the receive thread, not by the next request.
  auto deadline = Clock::now() + 2s;
  while (session.m_serial.IsOpen() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(session.m_serial.IsOpen());
  EXPECT_EQ(session.m_serial.LastError().kind, LinkError::Gone);
  // The port is looked for again at every request until the unit is back.
  deadline = Clock::now() + 5s;
  SendOutcome o = SendOutcome::OpenFailed;
  while (o != SendOutcome::Answered && Clock::now() < deadline) o = session.Request(BuildGtwl(), true);
  EXPECT_EQ(o, SendOutcome::Answered);
}

TEST_F(WinEndToEnd, FirmwareImageGoesOutPageByPageThenInstalls) {
  Bytes img(3 * kPageSize);
  for (std::size_t i = 0; i < img.size(); ++i) img[i] = static_cast<uint8_t>((i * 7 + i / 1024) & 0xFF);
  std::memcpy(img.data(), kFwMagic, 6);
  img[8] = 0;
  img[9] = 3;
  const auto path = std::filesystem::temp_directory_path() / "deze-win-fw-test.Bin";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(img.data()), static_cast<std::streamsize>(img.size()));

  FirmwareDownload fw{session};
  fw.m_workerAsksOnError = true;
  std::vector<int> progress;
  fw.m_onProgress = [&](int done, int total) { progress.push_back(done * 100 + total); };
  prompter.QueueAnswer(BoxResult::Yes);  // "Are you sure ...?"
  prompter.QueueFile(path.string());
  fw.OnDownloadFirmware([&] { session.Request(BuildLsof(), true); });
  fw.Join();
  std::filesystem::remove(path);
  EXPECT_EQ(fw.LastResult(), FirmwareDownload::Result::Completed);
  EXPECT_EQ(progress, (std::vector<int>{103, 203, 303}));
}

}  // namespace
}  // namespace deze
