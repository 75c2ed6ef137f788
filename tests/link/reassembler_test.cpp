/*
 * Feeds byte streams to a FrameReassembler and checks which frames and events come out, for clean
 * input as well as noise, cut, damaged and oversized frames. Bytes go in through Push, and each
 * call of Next reports one event, so a stream holding several frames needs repeated calls. Time
 * reaches the reassembler as an argument of Next, which lets a test pass a deadline without
 * sleeping. Unused bytes stay queued between calls, so the tests that loop over cases build a new
 * reassembler for each one.
 */
#include <gtest/gtest.h>

#include "link/frame_reassembler.h"

namespace deze {
namespace {

using Clock = FrameReassembler::Clock;
using std::chrono::milliseconds;

class ReassemblerTest : public ::testing::Test {
 protected:
  void Push(const Bytes& b) { r.Push(b.data(), b.size()); }
  // With framed false, Next is called as if no reception had been asked for. A delivered frame
  // lands in the member frame.
  FrameReassembler::Event Next(bool framed = true) { return r.Next(now, framed, &frame); }

  FrameReassembler r;
  // Read once and then moved only by hand, so a slow machine cannot run into a deadline by
  // accident.
  Clock::time_point now = Clock::now();
  Bytes frame;
};

TEST_F(ReassemblerTest, WholeFrameTakenAtItsLastByte) {
  const Bytes f = BuildFrame("GTWL", {0, 0, 0, 0x17, 0xA6, 0xB0});
  Push(Bytes(f.begin(), f.end() - 1));
  EXPECT_EQ(Next(), FrameReassembler::Event::None);
  // A deadline exists while a partial frame is pending. It must be gone once the frame is taken,
  // or a later wait would end for a frame already delivered.
  ASSERT_TRUE(r.Deadline().has_value());
  Push(Bytes(f.end() - 1, f.end()));
  EXPECT_EQ(Next(), FrameReassembler::Event::Frame);
  EXPECT_EQ(frame, f);
  EXPECT_FALSE(r.Deadline().has_value());
}

// Seven header bytes (sync, four code letters, two length bytes) and two closing bytes make nine,
// the shortest frame.
TEST_F(ReassemblerTest, EmptyPayloadFrameIsNineBytes) {
  Push(BuildSref());
  ASSERT_EQ(Next(), FrameReassembler::Event::Frame);
  EXPECT_EQ(frame.size(), 9u);
}

TEST_F(ReassemblerTest, BytesBeforeReceptionIsAskedForStayQueued) {
  Push(BuildGtwl());
  // Asking without framed must not consume anything: the same nine bytes still give a frame on the
  // next call.
  EXPECT_EQ(Next(false), FrameReassembler::Event::None);
  EXPECT_EQ(r.Queued(), 9u);
  EXPECT_EQ(Next(true), FrameReassembler::Event::Frame);
}

TEST_F(ReassemblerTest, TwoAnswersBackToBackAreBothDelivered) {
  const Bytes a = BuildFrame("LSPW", {0, 0, 0, 0, 0x10, 0});
  const Bytes b = BuildFrame("GTWL", {0, 0, 0, 0x17, 0xA6, 0xB0});
  Bytes both = a;
  both.insert(both.end(), b.begin(), b.end());
  Push(both);
  ASSERT_EQ(Next(), FrameReassembler::Event::Frame);
  EXPECT_EQ(frame, a);
  ASSERT_EQ(Next(), FrameReassembler::Event::Frame);
  EXPECT_EQ(frame, b);
  EXPECT_EQ(Next(), FrameReassembler::Event::None);
}

TEST_F(ReassemblerTest, BadSyncResynchronisesOnTheNextSyncByte) {
  // Whatever comes before a sync byte is dropped up to it, and the frame that starts there
  // is delivered whole, however many bytes came before and however they were chunked.
  const Bytes answer = BuildFrame("GTWL", {0, 0, 0, 0x17, 0xA6, 0xB0});
  const Bytes report = BuildFrame("SWDN", {0, 0, 0, 1, 0, 1, 0, 5, 0, 10});
  struct Case {
    const char* what;
    Bytes before;
  };
  // The last case is the hardest: its 0xAA is directly followed by the answer's own sync byte, so
  // the first sync met is a false start and the search must go on to the second.
  const Case cases[] = {
      {"one bad byte", {0x55}},
      {"less than a header", {0x11, 0x22, 0x33}},
      {"the tail of a report", Bytes(report.begin() + 3, report.end())},
      {"more than a hundred bytes", Bytes(150, 0x11)},
      {"a whole header's worth of noise", Bytes(kHeaderSize, 0x00)},
      {"a sync byte in the tail of a report (its checksum)", {0x01, 0x00, 0xAA}},
  };
  for (const auto& c : cases) {
    // Chunk 1 makes a header arrive byte by byte, 5 splits it, and 1000 exceeds the longest stream
    // here, so all of it comes in one Push.
    for (std::size_t chunk : {1u, 5u, 1000u}) {
      FrameReassembler rr;
      Bytes stream = c.before;
      stream.insert(stream.end(), answer.begin(), answer.end());
      std::vector<Bytes> got;
      int badSyncs = 0;
      for (std::size_t i = 0; i < stream.size(); i += chunk) {
        rr.Push(stream.data() + i, std::min(chunk, stream.size() - i));
        Bytes out;
        // Drained until None, since one chunk may yield a BadSync and then the frame behind it.
        for (;;) {
          const auto ev = rr.Next(now, true, &out);
          if (ev == FrameReassembler::Event::None) break;
          if (ev == FrameReassembler::Event::Frame) got.push_back(out);
          if (ev == FrameReassembler::Event::BadSync) ++badSyncs;
        }
      }
      ASSERT_EQ(got.size(), 1u) << c.what << ", chunk " << chunk;
      EXPECT_EQ(got[0], answer) << c.what << ", chunk " << chunk;
      // At least one, not exactly one: how many BadSync events a run of noise gives depends on the
      // chunking.
      EXPECT_GE(badSyncs, 1) << c.what << ", chunk " << chunk;
      EXPECT_EQ(rr.Queued(), 0u) << c.what << ", chunk " << chunk;
    }
  }
}

TEST_F(ReassemblerTest, BadSyncWithNoSyncAfterItDropsAllThatIsQueued) {
  Push(Bytes(40, 0x11));
  // One event covers all forty bytes; the next call already finds nothing to report.
  EXPECT_EQ(Next(), FrameReassembler::Event::BadSync);
  EXPECT_EQ(r.Queued(), 0u);
  EXPECT_EQ(Next(), FrameReassembler::Event::None);
}

TEST_F(ReassemblerTest, IncompleteFrameGivenUpAfterDeadlineAndRestStaysQueued) {
  const Bytes f = BuildFrame("GTWL", {0, 0, 0, 0x17, 0xA6, 0xB0});
  Push(Bytes(f.begin(), f.begin() + 10));
  EXPECT_EQ(Next(), FrameReassembler::Event::None);
  // The limit is 1150 ms after the Next that first saw the partial frame: at 1149 it still waits,
  // and one more millisecond ends it.
  now += milliseconds(1149);
  EXPECT_EQ(Next(), FrameReassembler::Event::None);
  now += milliseconds(1);
  EXPECT_EQ(Next(), FrameReassembler::Event::GaveUp);
  // Giving up removes only the seven header bytes: 10 - 7 = 3.
  EXPECT_EQ(r.Queued(), 3u);
  // The leftover is later met as a header without the sync byte.
  Push(Bytes(8, 0x00));
  EXPECT_EQ(Next(), FrameReassembler::Event::BadSync);
}

TEST_F(ReassemblerTest, AnAnswerCutShortDoesNotSpoilTheNextOne) {
  // The unit cut an answer short and went on with the next request's answer. Wherever the
  // cut fell, the next answer comes through whole; the cut one is given up (or dropped as
  // bytes before a frame, when too little of it came to make a header).
  const Bytes cut = BuildFrame("LSOF", {0, 0});
  const Bytes next = BuildFrame("GTWL", {0, 0, 0, 0x13, 0xD6, 0x20});
  // At the longest cut only the last byte is absent, and the next answer's sync byte would fill
  // its place. Taking the frame by length alone would then swallow that sync and lose the next
  // answer.
  for (std::size_t n = 1; n < cut.size(); ++n) {
    FrameReassembler fresh;
    Bytes got;
    std::vector<Bytes> frames;
    int gaveUp = 0;
    auto t = Clock::now();
    Bytes both(cut.begin(), cut.begin() + static_cast<std::ptrdiff_t>(n));
    both.insert(both.end(), next.begin(), next.end());
    fresh.Push(both.data(), both.size());
    // The fixed number of rounds makes a reassembler that gets stuck fail the checks below instead
    // of hanging the test.
    for (int i = 0; i < 20; ++i) {
      const auto e = fresh.Next(t, true, &got);
      if (e == FrameReassembler::Event::Frame) frames.push_back(got);
      if (e == FrameReassembler::Event::GaveUp) {
        ++gaveUp;
        // On GaveUp the output buffer identifies the abandoned frame, so the code read from it
        // must be that of the cut answer, not of the one after it.
        EXPECT_EQ(CodeOf(got.data(), got.size()), "LSOF") << n;
      }
      // Time moves only when nothing more can be had from the queue, and then by the full limit,
      // so a partial frame still waiting expires on the next round.
      if (e == FrameReassembler::Event::None) t += FrameReassembler::kGiveUp;
    }
    ASSERT_EQ(frames.size(), 1u) << "cut after " << n << " bytes";
    EXPECT_EQ(frames[0], next) << "cut after " << n << " bytes";
    EXPECT_LE(gaveUp, 1) << n;
    EXPECT_EQ(fresh.Queued(), 0u) << n;
  }
}

TEST_F(ReassemblerTest, ADamagedAnswerIsStillDeliveredAsAFrame) {
  // A checksum error with no frame starting inside: the answer is the unit's, damaged.
  for (const Bytes& payload : {Bytes{0, 0, 0, 0x13, 0xD6, 0x20}, Bytes{0xAA, 0xAA, 0, 1, 2, 3}}) {
    Bytes bad = BuildFrame("GTWL", payload);
    // Flipping a bit of the last byte spoils the checksum but leaves the length intact. A Frame
    // event therefore says nothing about the checksum being right.
    bad.back() ^= 0x01;
    const Bytes next = BuildSref();
    Bytes both = bad;
    both.insert(both.end(), next.begin(), next.end());
    FrameReassembler fresh;
    fresh.Push(both.data(), both.size());
    Bytes got;
    ASSERT_EQ(fresh.Next(now, true, &got), FrameReassembler::Event::Frame);
    EXPECT_EQ(got, bad);
    ASSERT_EQ(fresh.Next(now, true, &got), FrameReassembler::Event::Frame);
    EXPECT_EQ(got, next);
  }
}

TEST_F(ReassemblerTest, OversizedAnswerIsCutAtTheReceiveLimit) {
  Bytes f = {kSync, 'B', 'I', 'G', '!', 0xFF, 0xFF};  // asks for 131072 bytes
  // Ten bytes more than the limit are supplied, far fewer than the header asks for. The frame must
  // come out at the limit without waiting for the rest, and the ten stay queued.
  f.resize(kHeaderSize + kMaxRest + 10, 0x22);
  Push(f);
  ASSERT_EQ(Next(), FrameReassembler::Event::Frame);
  EXPECT_EQ(frame.size(), kMaxFrame);
  EXPECT_EQ(r.Queued(), 10u);
}

TEST_F(ReassemblerTest, QueueIsBoundedLikeTheDeviceQueue) {
  Bytes flood(FrameReassembler::kQueueCapacity + 1000, 0xAA);
  // Push returns how many bytes it took, here 1000 fewer than offered, so a caller can tell that
  // the queue was full.
  EXPECT_EQ(r.Push(flood.data(), flood.size()), FrameReassembler::kQueueCapacity);
  EXPECT_EQ(r.Queued(), FrameReassembler::kQueueCapacity);
}

TEST_F(ReassemblerTest, ArbitraryChunkingGivesTheSameFrames) {
  Bytes stream;
  std::vector<Bytes> frames = {
      BuildSref(), BuildFrame("STAT", {0, 0, 0, 1, 0, 0x17, 0xA6, 0xB0, 0, 0, 0, 0}), BuildGtwl()};
  for (const auto& f : frames) stream.insert(stream.end(), f.begin(), f.end());
  // The sizes cut at, before and just after the seven-byte header, while 64 holds all three frames
  // at once, which is why Next is called in a loop.
  for (std::size_t chunk : {1u, 2u, 3u, 7u, 8u, 64u}) {
    FrameReassembler rr;
    std::vector<Bytes> got;
    for (std::size_t i = 0; i < stream.size(); i += chunk) {
      rr.Push(stream.data() + i, std::min(chunk, stream.size() - i));
      Bytes out;
      while (rr.Next(now, true, &out) == FrameReassembler::Event::Frame) got.push_back(out);
    }
    EXPECT_EQ(got, frames) << "chunk " << chunk;
  }
}

}  // namespace
}  // namespace deze
