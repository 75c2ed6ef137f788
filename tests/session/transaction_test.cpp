// The request transaction over a real pty with the test playing the unit: how each
// request ends, as a value, and the boxes a front-end makes of that value.
#include <gtest/gtest.h>

#include <thread>

#include "ops/request_boxes.h"
#include "pty_peer.h"
#include "received_frames.h"
#include "recording_prompter.h"
#include "session/device_session.h"

namespace deze {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class TransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer.LinkAs(home.PortLink(4));
    frames.Attach(session);
  }
  // Sends a frame nobody asks for and waits until the sink has it: every frame the unit
  // sent before it has been handed on (or kept from the sink) by then. The sink's frames
  // from position `seen` on.
  std::vector<RxFrame> SinkUpToMarker(std::size_t seen) {
    peer.Send(kMarker);
    std::vector<RxFrame> out;
    if (!frames.WaitCode("INCC", 2s, seen)) return out;
    const auto all = frames.All();
    out.assign(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    return out;
  }
  const Bytes kMarker = BuildFrame("INCC", {0, 0, 0, 1});

  test::TempConfigHome home;
  test::PtyPeer peer;
  test::ReceivedFrames frames;
  DeviceSession session;  // last: its receive thread ends before the frames go
};

const Bytes kGtwlAnswer = BuildFrame("GTWL", {0, 0, 0x00, 0x17, 0xA6, 0xB0});

TEST_F(TransactionTest, AnswerEndsTheWaitAtOnceAndGoesToItsAskerOnly) {
  std::thread unit([&] {
    if (peer.ReadFrame() == BuildGtwl()) peer.Send(kGtwlAnswer);
  });
  const TxResult r = session.Request(BuildGtwl(), true);
  unit.join();
  EXPECT_EQ(r.outcome, SendOutcome::Answered);
  EXPECT_EQ(r.code, "GTWL");
  EXPECT_EQ(r.answer.bytes, kGtwlAnswer);
  EXPECT_EQ(r.answer.seq, 1u);
  EXPECT_EQ(r.error.kind, LinkError::None);
  // The sink never sees it: the next thing it gets is the report sent after it.
  const auto sink = SinkUpToMarker(0);
  ASSERT_EQ(sink.size(), 1u);
  EXPECT_EQ(sink[0].bytes, kMarker);
  EXPECT_EQ(sink[0].seq, 2u);
}

TEST_F(TransactionTest, ReportsInBetweenDoNotEndTheWaitAndGoToTheSink) {
  // Unrequested sweep reports and a stray answer come between the request and its answer.
  const Bytes report = BuildFrame("SWDN", {0, 0, 0, 1, 0, 1, 0, 5, 0, 10});
  const Bytes stray = BuildFrame("SREF", {0, 0});
  std::thread unit([&] {
    if (peer.ReadFrame() != BuildGtwl()) return;
    peer.Send(report);
    peer.Send(stray);
    peer.Send(report);
    peer.Send(kGtwlAnswer);
  });
  const TxResult r = session.Request(BuildGtwl(), true);
  unit.join();
  EXPECT_EQ(r.outcome, SendOutcome::Answered);
  EXPECT_EQ(r.answer.bytes, kGtwlAnswer);
  EXPECT_EQ(r.answer.seq, 4u);
  // The sink gets every frame but the answer, in order; none of them is a late answer.
  ASSERT_TRUE(frames.WaitCount(3, 2s));
  const auto all = SinkUpToMarker(0);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].bytes, report);
  EXPECT_EQ(all[1].bytes, stray);
  EXPECT_EQ(all[2].bytes, report);
  EXPECT_EQ(all[3].bytes, kMarker);
  for (const RxFrame& f : all) {
    EXPECT_FALSE(f.late);
    EXPECT_EQ(f.origin, kNoOrigin);
  }
}

// What the sink gets besides reports: answers no transaction takes. A late answer carries
// the origin tag of the request it answers, so that a front-end knows its own; an answer
// nobody asked for carries none.
TEST_F(TransactionTest, LateAnswersReachTheSinkWithTheirRequestsOrigin) {
  const Bytes sref = BuildFrame("SREF", {0, 0});
  const Bytes lspw = BuildFrame("LSPW", {0, 0, 0x02, 0x58});
  struct Case {
    const char* what;
    Bytes request;
    bool wait;
    RequestOrigin origin;
    Bytes unitSends;  // after the request has ended
    bool late;
  };
  const Case cases[] = {
      {"timed out, tagged", BuildSref(), true, 7, sref, true},
      {"timed out, untagged", BuildSref(), true, kNoOrigin, sref, true},
      {"never waited (no-wait power reading)", BuildLspw(), false, 3, lspw, true},
      {"answer of a code nobody asked for", BuildSref(), false, 5, kGtwlAnswer, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t seen = frames.Count();
    const TxResult r = session.Request(c.request, c.wait, 200ms, c.origin);
    EXPECT_EQ(r.outcome, c.wait ? SendOutcome::TimedOut : SendOutcome::Sent);
    ASSERT_EQ(peer.ReadFrame(), c.request);
    peer.Send(c.unitSends);
    const auto sink = SinkUpToMarker(seen);
    ASSERT_EQ(sink.size(), 2u);
    EXPECT_EQ(sink[0].bytes, c.unitSends);
    EXPECT_EQ(sink[0].late, c.late);
    EXPECT_EQ(sink[0].origin, c.late ? c.origin : kNoOrigin);
    session.Close();  // each case starts with nothing owed
  }
}

TEST_F(TransactionTest, NoWaitReturnsAsSoonAsWritten) {
  EXPECT_EQ(session.Request(BuildLspw(), false).outcome, SendOutcome::Sent);
  EXPECT_EQ(peer.ReadFrame(), BuildLspw());
}

TEST_F(TransactionTest, SilentUnitTimesOutAfterAboutTwoPointThreeSeconds) {
  const auto t0 = Clock::now();
  const TxResult r = session.Request(BuildSref(), true);
  const auto waited = Clock::now() - t0;
  EXPECT_EQ(r.outcome, SendOutcome::TimedOut);
  EXPECT_EQ(r.error.kind, LinkError::None);
  EXPECT_GE(waited, kAnswerTimeout);
  // A late answer is still handed on, as late.
  peer.Send(BuildFrame("SREF", {0, 0}));
  const auto late = frames.WaitCode("SREF", 2s);
  ASSERT_TRUE(late.has_value());
  EXPECT_TRUE(late->late);
}

TEST_F(TransactionTest, CloseEndsAWaitingRequestAtOnceWithItsLinkError) {
  struct Case {
    const char* what;
    std::function<void()> act;
  };
  const Case cases[] = {
      {"Close", [&] { session.Close(); }},
      {"Reopen", [&] { session.Reopen(session.Link()); }},
  };
  for (const auto& c : cases) {
    std::thread other([&] {
      peer.ReadFrame();  // the request is out: its transaction now waits
      c.act();
    });
    const auto t0 = Clock::now();
    const TxResult r = session.Request(BuildGtwl(), true);
    const auto waited = Clock::now() - t0;
    other.join();
    EXPECT_EQ(r.outcome, SendOutcome::TimedOut) << c.what;
    EXPECT_EQ(r.error.kind, LinkError::Closed) << c.what;
    EXPECT_LT(waited, kAnswerTimeout) << c.what;
  }
  // The port works again after both.
  std::thread unit([&] {
    if (peer.ReadFrame() == BuildGtwl()) peer.Send(kGtwlAnswer);
  });
  EXPECT_EQ(session.Request(BuildGtwl(), true).outcome, SendOutcome::Answered);
  unit.join();
}

TEST_F(TransactionTest, MissingPortFailsToOpenAndSendsNothing) {
  LinkSettings link;
  link.portIndex = 7;  // COM8: no link; /dev/ttyS7 is not ours
  link.path = home.dir() + "/nothing-here";
  session.SetLink(link);
  const TxResult r = session.Request(BuildGtwl(), true);
  EXPECT_EQ(r.outcome, SendOutcome::OpenFailed);
  EXPECT_EQ(r.error.kind, LinkError::NotFound);
  EXPECT_NE(r.error.text.find("No such file"), std::string::npos) << r.error.text;
  EXPECT_FALSE(session.State().open);
}

TEST_F(TransactionTest, PortInUseNamesTheReason) {
  DeviceSession holder;
  ASSERT_TRUE(holder.OpenLink());
  const TxResult r = session.Request(BuildGtwl(), true);
  EXPECT_EQ(r.outcome, SendOutcome::OpenFailed);
  EXPECT_EQ(r.error.kind, LinkError::InUse);
  EXPECT_NE(r.error.text.find("in use"), std::string::npos) << r.error.text;
}

TEST_F(TransactionTest, IncompleteAnswerEndsTheWaitWithoutAnAnswer) {
  std::thread unit([&] {
    peer.ReadFrame();
    peer.Send(Bytes(kGtwlAnswer.begin(), kGtwlAnswer.begin() + 8));
  });
  const TxResult r = session.Request(BuildGtwl(), true);
  unit.join();
  EXPECT_EQ(r.outcome, SendOutcome::GaveUp);
  EXPECT_TRUE(r.answer.bytes.empty());
  EXPECT_EQ(frames.Count(), 0u);
}

TEST_F(TransactionTest, VanishedDeviceIsReportedThenReopenedOnceBack) {
  ASSERT_EQ(session.Request(BuildLspw(), false).outcome, SendOutcome::Sent);
  peer.HangUp();
  const auto t0 = Clock::now();
  while (session.State().open && Clock::now() - t0 < 2s) std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(session.State().open);
  // The link now leads nowhere.
  EXPECT_EQ(session.Request(BuildGtwl(), true).outcome, SendOutcome::OpenFailed);
  // Still gone: tried again (a vanished device is looked for at every request).
  EXPECT_EQ(session.Request(BuildGtwl(), true).outcome, SendOutcome::OpenFailed);

  test::PtyPeer back;
  back.LinkAs(home.PortLink(4));
  std::thread unit([&] {
    if (back.ReadFrame() == BuildGtwl()) back.Send(kGtwlAnswer);
  });
  EXPECT_EQ(session.Request(BuildGtwl(), true).outcome, SendOutcome::Answered);
  unit.join();
}

TEST_F(TransactionTest, TwoThreadsTakeTurnsAndEachGetsItsOwnAnswer) {
  std::thread unit([&] {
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
      const TxResult r = session.Request(req, true);
      if (r.outcome != SendOutcome::Answered ||
          CodeOf(r.answer.bytes.data(), r.answer.bytes.size()) != CodeOf(req.data(), req.size()))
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

// A gate one thread holds another at: Pass blocks until Open (bounded), and says whether
// someone is held there.
class Gate {
 public:
  // Called by the held thread.
  void Pass() {
    std::unique_lock<std::mutex> lock(m_mu);
    m_held = true;
    m_cv.notify_all();
    m_cv.wait_for(lock, 5s, [&] { return m_open; });
    m_held = false;
  }
  bool WaitHeld(std::chrono::milliseconds within = 2s) {
    std::unique_lock<std::mutex> lock(m_mu);
    return m_cv.wait_for(lock, within, [&] { return m_held; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(m_mu);
    m_open = true;
    m_cv.notify_all();
  }

 private:
  std::mutex m_mu;
  std::condition_variable m_cv;
  bool m_held = false;
  bool m_open = false;
};

TEST_F(TransactionTest, AnswerMatchedAsItsRequestTimesOutDoesNotEndTheNextRequest) {
  // The receive thread is held with the answer to X in hand until X has timed out and Y
  // is on the wire; X's answer must then not be taken for Y's.
  Gate rx;
  std::atomic<bool> first{true};
  session.SetBeforeMatchHook([&](const RxFrame& f) {
    if (CodeOf(f.bytes.data(), f.bytes.size()) == "GTWL" && first.exchange(false)) rx.Pass();
  });
  const Bytes lsonAnswer = BuildFrame("LSON", {0, 0});
  std::thread unit([&] {
    if (peer.ReadFrame() != BuildGtwl()) return;
    peer.Send(kGtwlAnswer);
    if (!rx.WaitHeld()) return;
    if (peer.ReadFrame() != BuildLson()) return;  // Y is written and waits
    rx.Open();
    peer.Send(lsonAnswer);
  });
  const TxResult x = session.Request(BuildGtwl(), true, 200ms);
  EXPECT_EQ(x.outcome, SendOutcome::TimedOut);
  const TxResult y = session.Request(BuildLson(), true);
  rx.Open();
  unit.join();
  EXPECT_EQ(y.outcome, SendOutcome::Answered);
  EXPECT_EQ(y.answer.bytes, lsonAnswer) << ToHex(y.answer.bytes);
}

// An answer owed to a request that stopped waiting is that request's: when it comes late,
// it goes to the sink marked late, and the next request with the same code gets its own
// answer or none, never the earlier request's (unless it is the very same request).
TEST_F(TransactionTest, LateAnswerIsNeverTakenByALaterRequest) {
  const Bytes ok1320 = BuildFrame("GOWL", {0, 0, 0x00, 0x14, 0x24, 0x40});
  const Bytes ok1340 = BuildFrame("GOWL", {0, 0, 0x00, 0x14, 0x72, 0x60});
  const Bytes refused = BuildFrame("GOWL", {0, 3});
  const Bytes lspw1 = BuildFrame("LSPW", {0, 0, 0x02, 0x58});
  const Bytes lspw2 = BuildFrame("LSPW", {0, 0, 0x02, 0x59});
  const Bytes gtwl = kGtwlAnswer;
  struct Case {
    const char* what;
    Bytes first;
    bool firstWaits;
    bool closeBetween;  // Close after the first request
    Bytes second;
    std::vector<Bytes> unitAfterSecond;  // what the unit sends once the second is written
    SendOutcome outcome;                 // of the second request
    Bytes answer;                        // its answer, when it has one
    std::size_t lateFrames;              // frames marked late at the sink
  };
  const Case cases[] = {
      {"late answer, then a refusal",
       BuildGowlPm(1320000),
       true,
       false,
       BuildGowlPm(1340000),
       {ok1320, refused},
       SendOutcome::Answered,
       refused,
       1},
      {"late answer, then a good answer",
       BuildGowlPm(1320000),
       true,
       false,
       BuildGowlPm(1340000),
       {ok1320, ok1340},
       SendOutcome::Answered,
       ok1340,
       1},
      {"never answered, then a good answer of another code",
       BuildGowlPm(1320000),
       true,
       false,
       BuildGtwl(),
       {gtwl},
       SendOutcome::Answered,
       gtwl,
       0},
      // The unit's one answer may be either request's: it is given to neither.
      {"never answered, then a good answer of the same code",
       BuildGowlPm(1320000),
       true,
       false,
       BuildGowlPm(1340000),
       {ok1340},
       SendOutcome::TimedOut,
       {},
       1},
      {"never answered, then the port closed and opened again",
       BuildGowlPm(1320000),
       true,
       true,
       BuildGowlPm(1340000),
       {ok1340},
       SendOutcome::Answered,
       ok1340,
       0},
      // A repeat of the very request owed takes whichever answer comes first; its own, should
      // it follow, is late.
      {"late answer, then the same request again",
       BuildGowlPm(1320000),
       true,
       false,
       BuildGowlPm(1320000),
       {ok1320, ok1320},
       SendOutcome::Answered,
       ok1320,
       1},
      {"never answered, then the same request again",
       BuildGowlPm(1320000),
       true,
       false,
       BuildGowlPm(1320000),
       {ok1320},
       SendOutcome::Answered,
       ok1320,
       0},
      {"an answer nobody waited for, then a waiting request",
       BuildLspw(),
       false,
       false,
       BuildLspw(),
       {lspw1, lspw2},
       SendOutcome::Answered,
       lspw2,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t seen = frames.Count();
    std::thread unit([&] {
      if (peer.ReadFrame() != c.first) return;
      if (peer.ReadFrame() != c.second) return;
      for (const Bytes& b : c.unitAfterSecond) peer.Send(b);
    });
    const TxResult first = session.Request(c.first, c.firstWaits, 200ms);
    EXPECT_EQ(first.outcome, c.firstWaits ? SendOutcome::TimedOut : SendOutcome::Sent);
    if (c.closeBetween) session.Close();
    const TxResult second = session.Request(c.second, true, 1s);
    unit.join();
    EXPECT_EQ(second.outcome, c.outcome);
    EXPECT_EQ(second.answer.bytes, c.answer) << ToHex(second.answer.bytes);
    // The sink gets the frames nobody took: the late ones, then the marker.
    const auto sink = SinkUpToMarker(seen);
    ASSERT_EQ(sink.size(), c.lateFrames + 1);
    std::size_t late = 0;
    for (const RxFrame& f : sink) late += f.late;
    EXPECT_EQ(late, c.lateFrames);
    session.Close();  // each case starts with nothing owed
  }
}

TEST_F(TransactionTest, AnAnswerOwedIsForgottenAfterItsGuardTime) {
  // The unit never answers the first GOWL. The next GOWL's answer is taken for the owed one,
  // so it times out too; once the first debt's guard time has passed, answers are taken
  // again.
  const Bytes ok = BuildFrame("GOWL", {0, 0, 0x00, 0x14, 0x72, 0x60});
  std::thread unit([&] {
    for (int i = 0; i < 3; ++i) {
      const Bytes req = peer.ReadFrame();
      if (req.empty()) return;
      if (i > 0) peer.Send(ok);
    }
  });
  EXPECT_EQ(session.Request(BuildGowlPm(1320000), true, 200ms).outcome, SendOutcome::TimedOut);
  const auto firstOwed = Clock::now();
  EXPECT_EQ(session.Request(BuildGowlPm(1340000), true, 500ms).outcome, SendOutcome::TimedOut);
  EXPECT_EQ(session.OwedAnswers(), 1u);
  std::this_thread::sleep_until(firstOwed + kLateAnswerGuard + 100ms);
  const TxResult third = session.Request(BuildGowlPm(1340000), true, 2s);
  unit.join();
  EXPECT_EQ(third.outcome, SendOutcome::Answered);
  EXPECT_EQ(third.answer.bytes, ok);
  EXPECT_EQ(session.OwedAnswers(), 0u);
}

TEST_F(TransactionTest, ACancelledRequestsAnswerIsOwed) {
  const Bytes ok1320 = BuildFrame("GOWL", {0, 0, 0x00, 0x14, 0x24, 0x40});
  const Bytes ok1340 = BuildFrame("GOWL", {0, 0, 0x00, 0x14, 0x72, 0x60});
  std::thread unit([&] {
    if (peer.ReadFrame() != BuildGowlPm(1320000)) return;
    session.CancelWait();
    if (peer.ReadFrame() != BuildGowlPm(1340000)) return;
    peer.Send(ok1320);
    peer.Send(ok1340);
  });
  EXPECT_EQ(session.Request(BuildGowlPm(1320000), true).outcome, SendOutcome::TimedOut);
  const TxResult r = session.Request(BuildGowlPm(1340000), true);
  unit.join();
  EXPECT_EQ(r.outcome, SendOutcome::Answered);
  EXPECT_EQ(r.answer.bytes, ok1340) << ToHex(r.answer.bytes);
}

// A device whose open and write can be held at a gate, and that records what is written.
class GatedDevice final : public Device {
 public:
  struct Gates {
    Gate open, write, close;
    bool holdOpen = false, holdWrite = false, holdClose = false;
    std::mutex mu;
    Bytes written;
  };
  explicit GatedDevice(Gates& g) : m_g(g) {}
  bool Open(const std::string&, OsError*) override {
    if (m_g.holdOpen) m_g.open.Pass();
    return true;
  }
  bool Configure(const LinkSettings&, OsError*) override { return true; }
  bool SetDtr(bool) override { return true; }
  void Purge() override {}
  void RestoreAndClose() override {
    if (m_g.holdClose) m_g.close.Pass();
  }
  bool IsOpen() const override { return true; }
  WaitResult Wait(int) override {
    std::unique_lock<std::mutex> lock(m_mu);
    m_cv.wait(lock, [&] { return m_woken; });
    m_woken = false;
    return WaitResult::Woken;
  }
  void Wake() override {
    std::lock_guard<std::mutex> lock(m_mu);
    m_woken = true;
    m_cv.notify_all();
  }
  long ReadAvailable(uint8_t*, std::size_t, OsError*) override { return 0; }
  bool WriteAll(const uint8_t* p, std::size_t n, int, OsError*) override {
    if (m_g.holdWrite) m_g.write.Pass();
    std::lock_guard<std::mutex> lock(m_g.mu);
    m_g.written.insert(m_g.written.end(), p, p + n);
    return true;
  }

 private:
  Gates& m_g;
  std::mutex m_mu;
  std::condition_variable m_cv;
  bool m_woken = false;
};

TEST(TransactionCancel, CancelDuringOpenOrWriteEndsThatRequestAtOnce) {
  struct Case {
    const char* phase;
    bool holdOpen, holdWrite;
    bool written;  // the request still goes out
  };
  const Case cases[] = {
      {"open", true, false, false},
      {"write", false, true, true},
  };
  for (const auto& c : cases) {
    GatedDevice::Gates g;
    g.holdOpen = c.holdOpen;
    g.holdWrite = c.holdWrite;
    DeviceSession session{[&] { return std::make_unique<GatedDevice>(g); }};
    Gate& gate = c.holdOpen ? g.open : g.write;
    std::thread ctrlC([&] {
      if (gate.WaitHeld()) session.CancelWait();
      gate.Open();
    });
    const auto t0 = Clock::now();
    const TxResult r = session.Request(BuildGtwl(), true);
    const auto took = Clock::now() - t0;
    ctrlC.join();
    EXPECT_EQ(r.outcome, SendOutcome::TimedOut) << c.phase;
    EXPECT_EQ(r.error.kind, LinkError::None) << c.phase;
    EXPECT_LT(took, 1s) << c.phase;  // not the whole time-out
    std::lock_guard<std::mutex> lock(g.mu);
    EXPECT_EQ(g.written == BuildGtwl(), c.written) << c.phase << ": " << ToHex(g.written);
  }
}

TEST(TransactionClose, CloseEndsTheWaitBeforeReleasingTheDevice) {
  // Releasing a device can take a while (a network device waits up to a second for its
  // server to let go); the waiting request is told at once, not after that.
  GatedDevice::Gates g;
  g.holdWrite = true;
  g.holdClose = true;
  DeviceSession session{[&] { return std::make_unique<GatedDevice>(g); }};
  std::thread closer([&] {
    if (!g.write.WaitHeld()) return;
    g.write.Open();  // the request is written and waits for its answer
    session.Close();
  });
  const TxResult r = session.Request(BuildGtwl(), true);
  const bool stillReleasing = g.close.WaitHeld();  // the release is under way, not over
  g.close.Open();
  closer.join();
  EXPECT_EQ(r.outcome, SendOutcome::TimedOut);
  EXPECT_EQ(r.error.kind, LinkError::Closed);
  EXPECT_TRUE(stillReleasing);
}

TEST_F(TransactionTest, CancelAfterARequestEndedLeavesTheNextOneAlone) {
  std::thread unit([&] {
    for (int i = 0; i < 2; ++i)
      if (peer.ReadFrame() == BuildGtwl()) peer.Send(kGtwlAnswer);
  });
  EXPECT_EQ(session.Request(BuildGtwl(), true).outcome, SendOutcome::Answered);
  session.CancelWait();  // late: nothing runs now
  const TxResult r = session.Request(BuildGtwl(), true);
  unit.join();
  EXPECT_EQ(r.outcome, SendOutcome::Answered);
  EXPECT_EQ(r.answer.bytes, kGtwlAnswer);
}

TEST_F(TransactionTest, CancelOfOneThreadsRequestLeavesAnotherThreadsAlone) {
  // A waits for its answer; B's request queues behind it. Cancelling B's (a scan's Stop)
  // must not end A's (a firmware page, the main window's read); cancelling A's does.
  TxResult a, b;
  std::thread ta([&] { a = session.Request(BuildGtwl(), true, 5s); });
  ASSERT_EQ(peer.ReadFrame(), BuildGtwl());  // A is written and waits
  std::thread tb([&] { b = session.Request(BuildGtwl(), true, 5s); });
  session.CancelWaitOf(tb.get_id());
  session.CancelWaitOf(std::this_thread::get_id());  // runs nothing
  peer.Send(kGtwlAnswer);
  ta.join();
  EXPECT_EQ(a.outcome, SendOutcome::Answered);
  // B runs now; cancelling its own request ends it at once.
  ASSERT_EQ(peer.ReadFrame(), BuildGtwl());
  const auto t0 = Clock::now();
  session.CancelWaitOf(tb.get_id());
  tb.join();
  EXPECT_EQ(b.outcome, SendOutcome::TimedOut);
  EXPECT_EQ(b.error.kind, LinkError::None);
  EXPECT_LT(Clock::now() - t0, 2s);
}

TEST(TransactionBoxes, EachOutcomeGetsItsBoxes) {
  const OsError gone{LinkError::Gone, 5, "/dev/x: device hung up"};
  struct Case {
    SendOutcome outcome;
    OsError error;
    std::vector<std::string> texts;
    BoxIcon icon;
    std::string detail;  // of the first box
  };
  const Case cases[] = {
      {SendOutcome::OpenFailed,
       {LinkError::NotFound, 2, "COM8: No such file"},
       {"COM Port Initialization Error.\nCan't communicate to DURA through COM Port !",
        "COM Port Initialization Error.\nCan't communicate with Unit !\n"},
       BoxIcon::Error,
       "COM8: No such file"},
      {SendOutcome::WriteFailed,
       gone,
       {"Failed to send data through COM port"},
       BoxIcon::Information,
       gone.text},
      {SendOutcome::TimedOut,
       {},
       {"Failed to Get response from COM port [ PORT Timeout]."},
       BoxIcon::Information,
       ""},
      {SendOutcome::TimedOut,
       gone,
       {"Failed to Get response from COM port [ PORT Timeout]."},
       BoxIcon::Information,
       gone.text},
      {SendOutcome::Sent, {}, {}, BoxIcon::Information, ""},
      {SendOutcome::Answered, {}, {}, BoxIcon::Information, ""},
      {SendOutcome::GaveUp, {}, {}, BoxIcon::Information, ""},
  };
  for (const auto& c : cases) {
    TxResult r;
    r.outcome = c.outcome;
    r.error = c.error;
    const auto boxes = TransactionBoxes(r);
    ASSERT_EQ(boxes.size(), c.texts.size()) << static_cast<int>(c.outcome);
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      EXPECT_EQ(boxes[i].text, c.texts[i]);
      EXPECT_EQ(boxes[i].icon, c.icon);
      EXPECT_EQ(boxes[i].buttons, BoxButtons::Ok);
    }
    if (!boxes.empty()) {
      EXPECT_EQ(boxes[0].detail, c.detail);
    }
  }
}

TEST(TransactionBoxes, OpenBoxesAreCountedWhileUp) {
  OpenBoxes open;
  test::RecordingPrompter prompter;
  std::vector<int> countWhileOpen;
  std::mutex mu;
  prompter.WhileOpen([&](const BoxRequest&) {
    std::lock_guard<std::mutex> lock(mu);
    countWhileOpen.push_back(open.Count());
  });
  TxResult r;
  r.outcome = SendOutcome::OpenFailed;
  {
    // Another box (the worker's, say) is up all the while: closing ours must not clear it.
    OpenBoxes::Scope other(open);
    ShowTransactionBoxes(open, prompter, r);
    EXPECT_EQ(open.Count(), 1);
  }
  EXPECT_EQ(open.Count(), 0);
  EXPECT_EQ(countWhileOpen, (std::vector<int>{2, 2}));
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
  WaitResult Wait(int) override {
    std::unique_lock<std::mutex> lock(m_mu);
    m_cv.wait(lock, [&] { return m_woken; });
    m_woken = false;
    return WaitResult::Woken;
  }
  void Wake() override {
    std::lock_guard<std::mutex> lock(m_mu);
    m_woken = true;
    m_cv.notify_all();
  }
  long ReadAvailable(uint8_t*, std::size_t, OsError*) override { return 0; }
  bool WriteAll(const uint8_t*, std::size_t, int, OsError* err) override {
    *err = MakeOsError(EIO, "fake: write");
    return false;
  }

 private:
  std::mutex m_mu;
  std::condition_variable m_cv;
  bool m_woken = false;
};

TEST(TransactionWriteFailure, FailedWriteReportsTheOsReason) {
  DeviceSession session{[] { return std::make_unique<FailingWriteDevice>(); }};
  const TxResult r = session.Request(BuildGtwl(), true);
  EXPECT_EQ(r.outcome, SendOutcome::WriteFailed);
  EXPECT_NE(r.error.text.find("Input/output error"), std::string::npos) << r.error.text;
  EXPECT_TRUE(session.State().open);  // the port stays open
}

}  // namespace
}  // namespace deze
