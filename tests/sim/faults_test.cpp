// Faults written as text, how faults bend an answer, which requests they hit, and how the unit's
// side of the line cuts requests out of the byte stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "faults.h"
#include "wire/frame.h"
#include "request_reader.h"

namespace deze::sim {
namespace {

// One fault text and the Fault it must become. Every field is compared for every row, so a field
// the text doesn't set must hold its resting value: no delay, zero for status, bytes and rate, and
// one remaining hit.
struct ParseCase {
  const char* fault;
  FaultKind kind;
  const char* code;
  int remaining;
  Duration delay;
  uint16_t status;
  std::size_t bytes;
  int rate;
};

// The rows pin how text after the kind is told apart. A four-letter word is the request code, x4
// is a count of hits, and "always" is kUntilCleared. Both code and count may be left out, so
// "status:9:x4" gives status 9, an empty code and 4 hits.
TEST(FaultText, ParsesEveryKindWithItsFields) {
  using std::chrono::seconds;
  // The unit of a bare duration depends on the kind: "late:GOWL:3000" and "hangup:2000" are
  // milliseconds, but the 10 in "flood:500:10" is seconds, after a rate of 500. A suffix settles
  // it, as in "1.5s" or "300ms". "wrongpage" without a code still gets DLFW.
  const ParseCase cases[] = {
      {"timeout:GTWL", FaultKind::NoAnswer, "GTWL", 1, {}, 0, 0, 0},
      {"noanswer", FaultKind::NoAnswer, "", 1, {}, 0, 0, 0},
      {"status:LSPW:3", FaultKind::Status, "LSPW", 1, {}, 3, 0, 0},
      {"status:9:x4", FaultKind::Status, "", 4, {}, 9, 0, 0},
      {"status:2:SWST:always", FaultKind::Status, "SWST", kUntilCleared, {}, 2, 0, 0},
      {"late:GOWL:3000", FaultKind::Late, "GOWL", 1, Ms(3000), 0, 0, 0},
      {"late:1.5s", FaultKind::Late, "", 1, Ms(1500), 0, 0, 0},
      {"badsync:x2", FaultKind::BadSync, "", 2, {}, 0, 0, 0},
      {"badsum:SNFV", FaultKind::BadChecksum, "SNFV", 1, {}, 0, 0, 0},
      {"truncate", FaultKind::Truncate, "", 1, {}, 0, 0, 0},
      {"truncate:GTWL:5", FaultKind::Truncate, "GTWL", 1, {}, 0, 5, 0},
      {"split:SNFV:1500", FaultKind::Split, "SNFV", 1, Ms(1500), 0, 0, 0},
      {"split:200ms:3", FaultKind::Split, "", 1, Ms(200), 0, 3, 0},
      {"garbage:12", FaultKind::Garbage, "", 1, {}, 0, 12, 0},
      {"duplicate:STAT", FaultKind::Duplicate, "STAT", 1, {}, 0, 0, 0},
      {"short:GTWL", FaultKind::ShortAnswer, "GTWL", 1, {}, 0, 0, 0},
      {"wrongpage", FaultKind::WrongPageIndex, "DLFW", 1, {}, 0, 0, 0},
      {"flood:500:10", FaultKind::Flood, "", 1, seconds(10), 0, 0, 500},
      {"flood:200:300ms:SWST", FaultKind::Flood, "SWST", 1, Ms(300), 0, 0, 200},
      {"hangup:2000", FaultKind::HangUp, "", 1, Ms(2000), 0, 0, 0},
      {"hangup:INFW:1s", FaultKind::HangUp, "INFW", 1, seconds(1), 0, 0, 0},
  };
  for (const ParseCase& c : cases) {
    // A fresh Fault for each row, so no field can pass on a value left by the row before.
    Fault f;
    std::string error;
    ASSERT_TRUE(ParseFault(c.fault, &f, &error)) << c.fault << ": " << error;
    EXPECT_EQ(f.kind, c.kind) << c.fault;
    EXPECT_EQ(f.code, c.code) << c.fault;
    EXPECT_EQ(f.remaining, c.remaining) << c.fault;
    EXPECT_EQ(f.delay, c.delay) << c.fault;
    EXPECT_EQ(f.status, c.status) << c.fault;
    EXPECT_EQ(f.bytes, c.bytes) << c.fault;
    EXPECT_EQ(f.ratePerSecond, c.rate) << c.fault;
  }
  Fault f;
  // pageDelta has no column in the table, so it is checked here, with a negative step and with a
  // null error pointer, which the parser has to accept.
  ASSERT_TRUE(ParseFault("wrongpage:-2", &f, nullptr));
  EXPECT_EQ(f.pageDelta, -2);
}

// The texts fail for different reasons: a missing part ("late", "flood:500"), a number the kind
// doesn't take ("timeout:5"), a value out of range (70000 doesn't fit the 16-bit status), a code
// in lower case, or a zero that would leave the fault without effect ("timeout:x0",
// "wrongpage:0"). Each refusal has to fill in the error text.
TEST(FaultText, RejectsWhatItCannotMeanWithAReason) {
  const char* bad[] = {
      "",           "explode",      "timeout:5",   "status",       "status:LSPW",
      "status:x",   "status:70000", "late",        "late:soon",    "late:-5",
      "flood:500",  "flood:0:10",   "truncate:0",  "garbage:many", "split",
      "timeout:x0", "badsum:gtwl",  "hangup:GTWL", "wrongpage:0",  "duplicate:1",
  };
  for (const char* fault : bad) {
    Fault f;
    std::string error;
    EXPECT_FALSE(ParseFault(fault, &f, &error)) << fault;
    EXPECT_FALSE(error.empty()) << fault;
  }
}

// A 6-byte payload, a 16-bit zero and then a 32-bit value, in a 15-byte frame. The sizes expected
// by the ShapeAnswer tests follow from this, so changing the payload changes them too.
Bytes WavelengthAnswer() {
  Bytes p;
  PutU16(p, 0);
  PutU32(p, 1310000);
  return BuildFrame("GTWL", p);
}

Fault Make(FaultKind kind) {
  Fault f;
  f.kind = kind;
  return f;
}

Fault WithBytes(FaultKind kind, std::size_t bytes) {
  Fault f = Make(kind);
  f.bytes = bytes;
  return f;
}

TEST(ShapeAnswer, LeavesAnAnswerAloneWithoutFaults) {
  const Bytes a = WavelengthAnswer();
  const std::vector<Piece> out = ShapeAnswer(a, {});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].bytes, a);
  EXPECT_EQ(out[0].pauseBefore, Duration(0));
}

TEST(ShapeAnswer, CorruptsOneThingAtATime) {
  const Bytes a = WavelengthAnswer();

  Bytes sum = ShapeAnswer(a, {Make(FaultKind::BadChecksum)})[0].bytes;
  EXPECT_FALSE(ChecksumOk(sum.data(), sum.size()));
  // The sum is off by exactly one. The cast keeps the expectation in 16 bits, so a sum of 0xFFFF
  // would be expected to become 0.
  EXPECT_EQ(ReceivedChecksum(sum.data(), sum.size()),
            static_cast<uint16_t>(ReceivedChecksum(a.data(), a.size()) + 1));
  EXPECT_TRUE(std::equal(a.begin(), a.end() - 2, sum.begin()));

  Bytes sync = ShapeAnswer(a, {Make(FaultKind::BadSync)})[0].bytes;
  EXPECT_NE(sync[0], kSync);
  EXPECT_TRUE(std::equal(a.begin() + 1, a.end(), sync.begin() + 1));

  Bytes shortened = ShapeAnswer(a, {Make(FaultKind::ShortAnswer)})[0].bytes;
  // 11 bytes are the 15 less 4 of payload. The 2 payload bytes left give a length field of 1, and
  // the checksum is made anew, so the frame is valid and only its content is too short.
  EXPECT_EQ(shortened.size(), 11u);
  EXPECT_EQ(LengthField(shortened.data(), shortened.size()), 1);
  EXPECT_TRUE(ChecksumOk(shortened.data(), shortened.size()));
  EXPECT_EQ(CodeOf(shortened.data(), shortened.size()), "GTWL");
}

TEST(ShapeAnswer, CutsSplitsPadsAndRepeats) {
  const Bytes a = WavelengthAnswer();  // 15 bytes

  std::vector<Piece> out = ShapeAnswer(a, {WithBytes(FaultKind::Truncate, 5)});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].bytes, Bytes(a.begin(), a.begin() + 5));
  // With no byte count the cut falls at half, 15 / 2 = 7 bytes. A count past the end is held to
  // 14.
  EXPECT_EQ(ShapeAnswer(a, {Make(FaultKind::Truncate)})[0].bytes.size(), a.size() / 2);
  EXPECT_EQ(ShapeAnswer(a, {WithBytes(FaultKind::Truncate, 99)})[0].bytes.size(), a.size() - 1)
      << "a truncated answer always lacks something";

  // bytes stays 0 here, which puts the cut right after the header. The delay is carried by the
  // second piece, as the pause before it.
  Fault split = Make(FaultKind::Split);
  split.delay = Ms(150);
  out = ShapeAnswer(a, {split});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].bytes, Bytes(a.begin(), a.begin() + kHeaderSize));
  EXPECT_EQ(out[1].bytes, Bytes(a.begin() + kHeaderSize, a.end()));
  EXPECT_EQ(out[1].pauseBefore, Ms(150));

  out = ShapeAnswer(a, {WithBytes(FaultKind::Garbage, 23)});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].bytes.size(), 23u);
  // Padding without a sync byte can't be taken for the start of a frame.
  EXPECT_EQ(std::count(out[0].bytes.begin(), out[0].bytes.end(), kSync), 0);
  EXPECT_EQ(out[1].bytes, a);

  out = ShapeAnswer(a, {Make(FaultKind::Duplicate)});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].bytes, a);
  EXPECT_EQ(out[1].bytes, a);
}

TEST(ShapeAnswer, WrongPageIndexKeepsTheFrameValid) {
  Bytes p;
  PutU16(p, 0);
  PutU16(p, 0);
  PutU16(p, 41);
  const Bytes page = BuildFrame("DLFW", p);
  Fault f = Make(FaultKind::WrongPageIndex);
  f.pageDelta = 1;
  const Bytes out = ShapeAnswer(page, {f})[0].bytes;
  EXPECT_TRUE(ChecksumOk(out.data(), out.size()));
  // The page index is the third 16-bit field, 4 bytes into the payload: 41 with a delta of 1 gives
  // 42.
  EXPECT_EQ(GetU16(out.data() + kHeaderSize + 4), 42);

  const Bytes other = WavelengthAnswer();
  EXPECT_EQ(ShapeAnswer(other, {f})[0].bytes, other) << "only page answers carry an index";
}

TEST(FaultSet, CountsDownPerMatchingRequest) {
  FaultSet set;
  Fault twice = Make(FaultKind::NoAnswer);
  twice.code = "GTWL";
  twice.remaining = 2;
  Fault always = Make(FaultKind::Late);
  always.remaining = kUntilCleared;
  set.Arm(twice);
  set.Arm(always);

  // STAT doesn't use up a hit of the GTWL fault, so that one still has both of its hits for the
  // requests below.
  EXPECT_EQ(set.Take("STAT", false).size(), 1u) << "only the any-code fault";
  EXPECT_EQ(set.Take("GTWL", false).size(), 2u);
  EXPECT_EQ(set.Take("GTWL", false).size(), 2u);
  EXPECT_EQ(set.Take("GTWL", false).size(), 1u) << "the GTWL fault is spent after two";
  EXPECT_EQ(set.Armed().size(), 1u);
  set.Clear();
  EXPECT_TRUE(set.Take("GTWL", false).empty());
}

// The second argument of Take marks a report nobody asked for. An any-code fault neither hits it
// nor loses a count to it.
TEST(FaultSet, UnrequestedReportsAreHitOnlyByFaultsNamingThem) {
  FaultSet set;
  set.Arm(Make(FaultKind::BadChecksum));
  EXPECT_TRUE(set.Take("SWDN", true).empty());
  Fault onReports = Make(FaultKind::NoAnswer);
  onReports.code = "SWDN";
  set.Arm(onReports);
  const std::vector<Fault> hits = set.Take("SWDN", true);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].kind, FaultKind::NoAnswer);
  EXPECT_EQ(set.Armed().size(), 1u) << "the any-code fault still waits for a request";
}

// ---- Request reassembly ----

const TimePoint kT0 = TimePoint{} + std::chrono::hours(1);

// With the default spacing all bytes arrive at the same instant, so the reader's time-out plays no
// part within one call.
void PushAll(RequestReader& r, const Bytes& bytes, TimePoint first, Duration spacing = Ms(0)) {
  TimePoint t = first;
  for (uint8_t b : bytes) {
    r.Push(b, t);
    t += spacing;
  }
}

TEST(RequestReader, SkipsNoiseAndReadsBackToBackFrames) {
  RequestReader r;
  Bytes stream = {0x00, 0x13, 0xFF};
  const Bytes a = BuildGowlPm(1300000);
  const Bytes b = BuildSref();
  stream.insert(stream.end(), a.begin(), a.end());
  stream.insert(stream.end(), b.begin(), b.end());
  PushAll(r, stream, kT0, Ms(1));

  auto first = r.Take();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->frame, a);
  // Three noise bytes come first at 1 ms each, so the last byte of the frame arrives at 3 + size -
  // 1 ms.
  EXPECT_EQ(first->ready, kT0 + Ms(3 + a.size() - 1)) << "ready at its last byte";
  auto second = r.Take();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->frame, b);
  EXPECT_FALSE(r.Take());
  EXPECT_EQ(r.Discarded(), 3u);
}

// The false header claims a length of 0xFFFF. All bytes share one time, so the reader must give up
// on the length itself; if it waited for that many bytes, the real frame would be swallowed.
TEST(RequestReader, FalseSyncWithAnImpossibleLengthIsSkipped) {
  RequestReader r;
  Bytes stream = {kSync, 'X', 'X', 'X', 'X', 0xFF, 0xFF};
  const Bytes a = BuildGtwl();
  stream.insert(stream.end(), a.begin(), a.end());
  PushAll(r, stream, kT0);
  auto got = r.Take();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->frame, a);
}

TEST(RequestReader, StalePartialFrameIsDropped) {
  RequestReader r;
  const Bytes a = BuildStat();
  PushAll(r, Bytes(a.begin(), a.begin() + 6), kT0);
  // The gap is one millisecond over the limit. Were the 6 old bytes kept, the new frame would be
  // read as their continuation.
  PushAll(r, a, kT0 + RequestReader::kInterByteTimeout + Ms(1));
  auto got = r.Take();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->frame, a);
  EXPECT_FALSE(r.Take());
  EXPECT_EQ(r.Discarded(), 6u);
}

}  // namespace
}  // namespace deze::sim
