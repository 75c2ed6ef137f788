// One text for an answer that is not good, whoever reports it (a scan, a front-end's link),
// and the typed kinds a front-end decides by.
#include <gtest/gtest.h>

#include "client/unit_link.h"
#include "ops/answer_text.h"
#include "ops/scan.h"
#include "pty_peer.h"

namespace deze::test {
namespace {

using client::FailureKind;

// A frame as the unit would send it, its checksum optionally spoiled or its data cut.
Bytes Answer(const std::string& code, Bytes payload, bool badSum = false) {
  Bytes f = BuildFrame(code, payload);
  // Flipping one bit of the last byte makes the checksum wrong whatever its value was, while the
  // code and the data stay as they were.
  if (badSum) f.back() ^= 1;
  return f;
}

// Each frame takes three ways to a text: AnswerProblemText directly, AnswerFailure as a
// front-end's link reports it, and ScanReplyOf as a scan does. The first is the yardstick that the
// other two must match word for word.
TEST(FailureText, ScanAndUnitLinkWordAnAnswerTheSame) {
  struct Case {
    const char* name;
    Bytes frame;
    FailureKind kind;
    ScanReply::Kind scanKind;
    const char* text;
  };
  // The first two payload bytes are the status, high byte first: 00 02 is status 2. The short GTWL
  // answer has status 0 and nothing after it, so it fails for its missing data and not for its
  // status.
  const Case cases[] = {
      {"status", Answer("GOWL", {0x00, 0x02}), FailureKind::UnitError, ScanReply::Kind::UnitError,
       "the unit answered GOWL with status 2"},
      {"bad checksum", Answer("GTWL", {0x00, 0x00, 0x00, 0x13, 0xFF, 0x00}, true),
       FailureKind::Framing, ScanReply::Kind::LinkError, "the answer to GTWL has a bad checksum"},
      {"too short", Answer("GTWL", {0x00, 0x00}), FailureKind::Framing, ScanReply::Kind::LinkError,
       "the answer to GTWL is too short for its data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodedAnswer a = DecodeAnswer(c.frame);
    const std::string text = AnswerProblemText(a);
    // A search that may match only at position 0 is a prefix test, so the text may go on after the
    // expected words.
    EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
    const auto f = client::UnitLink::AnswerFailure(a);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->kind, c.kind);
    EXPECT_EQ(f->reason, text);
    // A scan judges a finished transaction, so one is put together by hand around the same frame.
    TxResult t;
    t.outcome = SendOutcome::Answered;
    t.code = a.code;
    t.answer.bytes = c.frame;
    const ScanReply r = ScanReplyOf(t);
    EXPECT_EQ(r.kind, c.scanKind);
    EXPECT_EQ(r.reason, text);
  }
  // This is the payload of the bad checksum case with its sum left intact, so the checksum alone
  // decides between a problem and none.
  const DecodedAnswer good = DecodeAnswer(Answer("GTWL", {0x00, 0x00, 0x00, 0x13, 0xFF, 0x00}));
  EXPECT_EQ(AnswerProblemText(good), "");
  EXPECT_FALSE(client::UnitLink::AnswerFailure(good).has_value());
}

TEST(FailureText, APortThatCannotBeOpenedIsMarkedMissing) {
  TempConfigHome home;
  client::PortSpec port;
  std::string err;
  // Parsing must accept the path although nothing exists there. The missing port shows only at the
  // exchange below.
  ASSERT_TRUE(client::ParsePort(home.dir() + "/no-such-port", 115200, &port, &err)) << err;
  client::StopToken stop;
  client::UnitLink link(port, stop, nullptr);
  const client::ExchangeResult r = link.Exchange(BuildGtwl());
  ASSERT_TRUE(r.failure.has_value());
  EXPECT_EQ(r.failure->kind, FailureKind::Link);
  // The kind alone says only that the link failed; this flag tells a missing port from other link
  // failures.
  EXPECT_TRUE(r.failure->portMissing) << r.failure->reason;
}

}  // namespace
}  // namespace deze::test
