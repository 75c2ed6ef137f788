// The Telnet / COM-PORT-OPTION codec on its own: negotiation per option and direction,
// IAC doubling both ways, acknowledgements, the purge, and the server's refusals.
#include <gtest/gtest.h>

#include "link/telnet_codec.h"

namespace deze {
namespace {

using namespace telnet;
using B = std::vector<uint8_t>;

// A codec and what it gave back, fed by the test as the server.
struct Peer {
  TelnetCodec codec;
  B data, reply;
  void Feed(const B& bytes) { codec.Receive(bytes.data(), bytes.size(), &data, &reply); }
  B Take() { return std::exchange(reply, {}); }
};

// A codec after the server took up everything it offered.
Peer Ready() {
  Peer p;
  B offers;
  p.codec.Start(&offers);
  p.Feed({kIac, kDo, kBinary, kIac, kDo, kSga, kIac, kDo, kComPort, kIac, kWill, kBinary, kIac,
          kWill, kSga});
  EXPECT_TRUE(p.Take().empty());  // answers to our own offers need no reply
  EXPECT_EQ(p.codec.ComPortState(), TelnetCodec::ComPort::Ready);
  return p;
}

B Sub(uint8_t cmd, const B& value) {
  B out = {kIac, kSb, kComPort, cmd};
  for (uint8_t v : value) out.push_back(v);  // (a range insert trips GCC 12's bounds check)
  out.push_back(kIac);
  out.push_back(kSe);
  return out;
}

TEST(TelnetCodec, OffersBinarySgaAndComPortAndAnswersTheRestOnce) {
  Peer p;
  B offers;
  p.codec.Start(&offers);
  EXPECT_EQ(offers, (B{kIac, kWill, kBinary, kIac, kWill, kSga, kIac, kWill, kComPort, kIac, kDo,
                       kBinary, kIac, kDo, kSga}));
  // ser2net's greeting: WILL SGA, DO SGA, WILL ECHO, DONT ECHO, DO BINARY, WILL BINARY,
  // DO COM-PORT-OPTION. Only ECHO needs an answer: we refuse it.
  p.Feed({kIac, kWill, kSga, kIac,    kDo,  kSga,  kIac,    kWill, 1,   kIac,    kDont,
          1,    kIac,  kDo,  kBinary, kIac, kWill, kBinary, kIac,  kDo, kComPort});
  EXPECT_EQ(p.Take(), (B{kIac, kDont, 1}));
  EXPECT_EQ(p.codec.ComPortState(), TelnetCodec::ComPort::Ready);
  EXPECT_EQ(p.codec.Us(kBinary), TelnetCodec::Q::Yes);
  EXPECT_EQ(p.codec.Him(kBinary), TelnetCodec::Q::Yes);
  // The same requests again are for states already in force: no answer at all. A request
  // refused before is refused again (one answer per request), and the peer's agreement
  // to our refusal gets none.
  p.Feed({kIac, kWill, kSga, kIac, kDo, kComPort, kIac, kWont, 1});
  EXPECT_TRUE(p.Take().empty());
  p.Feed({kIac, kWill, 1});
  EXPECT_EQ(p.Take(), (B{kIac, kDont, 1}));
}

TEST(TelnetCodec, NegotiationTable) {
  struct Case {
    const char* what;
    B server;
    B reply;
    TelnetCodec::Q us, him;  // for option 0 (BINARY) after the exchange
  };
  using Q = TelnetCodec::Q;
  const Case cases[] = {
      // Fresh codec (nothing offered yet): unsolicited requests.
      {"DO BINARY agreed", {kIac, kDo, kBinary}, {kIac, kWill, kBinary}, Q::Yes, Q::No},
      {"WILL BINARY agreed", {kIac, kWill, kBinary}, {kIac, kDo, kBinary}, Q::No, Q::Yes},
      {"DONT in state no: silence", {kIac, kDont, kBinary}, {}, Q::No, Q::No},
      {"WONT in state no: silence", {kIac, kWont, kBinary}, {}, Q::No, Q::No},
      {"enabled then disabled: one confirmation",
       {kIac, kDo, kBinary, kIac, kDont, kBinary, kIac, kDont, kBinary},
       {kIac, kWill, kBinary, kIac, kWont, kBinary},
       Q::No,
       Q::No},
  };
  for (const Case& c : cases) {
    Peer p;
    p.Feed(c.server);
    EXPECT_EQ(p.Take(), c.reply) << c.what;
    EXPECT_EQ(p.codec.Us(kBinary), c.us) << c.what;
    EXPECT_EQ(p.codec.Him(kBinary), c.him) << c.what;
  }
  // Options we do not want, either way, are refused; an always-agreeing peer that then
  // agrees to the refusal gets no further answer, so the exchange ends there.
  for (uint8_t opt : {uint8_t{1}, uint8_t{24}, uint8_t{31}, uint8_t{200}}) {
    Peer p;
    p.Feed({kIac, kDo, opt, kIac, kWill, opt, kIac, kDont, opt, kIac, kWont, opt});
    EXPECT_EQ(p.Take(), (B{kIac, kWont, opt, kIac, kDont, opt})) << int(opt);
    EXPECT_EQ(p.codec.Us(opt), TelnetCodec::Q::No);
    EXPECT_EQ(p.codec.Him(opt), TelnetCodec::Q::No);
  }
}

TEST(TelnetCodec, RefusedComPortLeavesPlainTelnet) {
  Peer p;
  B offers;
  p.codec.Start(&offers);
  p.Feed({kIac, kDont, kComPort});
  EXPECT_EQ(p.codec.ComPortState(), TelnetCodec::ComPort::Refused);
  EXPECT_TRUE(p.Take().empty());
  B out;
  p.codec.SetLine(ToComPort(LinkSettings{}), &out);
  p.codec.SetDtr(true, &out);
  p.codec.Purge(&out);
  EXPECT_TRUE(out.empty());  // nothing to a server that has no COM port
  EXPECT_FALSE(p.codec.Purging());
  p.Feed({'A', kIac, kIac, 'B'});
  EXPECT_EQ(p.data, (B{'A', kIac, 'B'}));
}

TEST(TelnetCodec, IacDoubledBothWaysAndCrNulUntouched) {
  Peer p = Ready();
  const B page = {0xFF, 0xFF, 0x0D, 0x00, 0x0D, 0x0A, 0xFF};
  B wire;
  TelnetCodec::Escape(page.data(), page.size(), &wire);
  EXPECT_EQ(wire, (B{0xFF, 0xFF, 0xFF, 0xFF, 0x0D, 0x00, 0x0D, 0x0A, 0xFF, 0xFF}));
  // Back through the receive side, split at every point: the page comes out whole.
  for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
    Peer q = Ready();
    q.Feed(B(wire.begin(), wire.begin() + static_cast<long>(cut)));
    q.Feed(B(wire.begin() + static_cast<long>(cut), wire.end()));
    EXPECT_EQ(q.data, page) << "cut at " << cut;
  }
}

// What SetLine sends for these settings.
B SetLine(Peer& p, const LinkSettings& s) {
  B out;
  p.codec.SetLine(ToComPort(s), &out);
  return out;
}

TEST(TelnetCodec, LineSettingsSentOnceAndOnChange) {
  Peer p = Ready();
  LinkSettings s;
  s.baudRate = 115200;
  const B out = SetLine(p, s);
  B expect = Sub(kSetBaud, {0x00, 0x01, 0xC2, 0x00});
  for (const B& part : {Sub(kSetDataSize, {8}), Sub(kSetParity, {1}), Sub(kSetStopSize, {1}),
                        Sub(kSetControl, {kFlowNone})})
    expect.insert(expect.end(), part.begin(), part.end());
  EXPECT_EQ(out, expect);
  EXPECT_TRUE(p.codec.LineAcksPending());
  EXPECT_TRUE(SetLine(p, s).empty());  // nothing changed

  s.baudRate = 57600;
  s.parity = Parity::Even;
  const B baud = Sub(kSetBaud, {0x00, 0x00, 0xE1, 0x00});
  B changed = baud;
  const B parity = Sub(kSetParity, {3});
  changed.insert(changed.end(), parity.begin(), parity.end());
  EXPECT_EQ(SetLine(p, s), changed);
}

TEST(TelnetCodec, AcknowledgementsSettleAndADifferentValueIsKept) {
  Peer p = Ready();
  LinkSettings s;
  s.baudRate = 115200;
  SetLine(p, s);
  // The server settles on 57600 (with 0xFF in no byte) and acknowledges the rest as asked.
  p.Feed(Sub(kServerOffset + kSetBaud, {0x00, 0x00, 0xE1, 0x00}));
  p.Feed(Sub(kServerOffset + kSetDataSize, {8}));
  p.Feed(Sub(kServerOffset + kSetParity, {1}));
  EXPECT_TRUE(p.codec.LineAcksPending());
  p.Feed(Sub(kServerOffset + kSetStopSize, {2}));
  EXPECT_FALSE(p.codec.LineAcksPending());
  EXPECT_EQ(p.codec.Acked().baud, 57600u);
  EXPECT_EQ(p.codec.Acked().stopSize, 2);
  EXPECT_EQ(p.codec.Acked().dataSize, 8);
  // A value holding 255 arrives doubled inside the subnegotiation.
  p.Feed({kIac, kSb, kComPort, kServerOffset + kSetBaud, 0x00, 0x01, kIac, kIac, 0x00, kIac, kSe});
  EXPECT_EQ(p.codec.Acked().baud, 0x0001FF00u);
  // Asking for what is already asked sends nothing, though the server chose otherwise.
  EXPECT_TRUE(SetLine(p, s).empty());
  EXPECT_TRUE(p.data.empty());
  EXPECT_TRUE(p.Take().empty());
}

TEST(TelnetCodec, DataBeforeThePurgeAcknowledgementIsDropped) {
  Peer p = Ready();
  B out;
  p.codec.Purge(&out);
  EXPECT_EQ(out, Sub(kPurge, {kPurgeBoth}));
  p.Feed({0xAA, 'O', 'L', 'D', kIac, kIac});
  EXPECT_TRUE(p.data.empty());
  B ack = Sub(kServerOffset + kPurge, {kPurgeBoth});
  ack.insert(ack.end(), {0xAA, 'N', 'E', 'W'});
  p.Feed(ack);
  EXPECT_FALSE(p.codec.Purging());
  EXPECT_EQ(p.data, (B{0xAA, 'N', 'E', 'W'}));
}

TEST(TelnetCodec, UnknownCommandsAndSubnegotiationsAreSkipped) {
  Peer p = Ready();
  B in = {'a', kIac, 200, 'b', kIac, 241 /*NOP*/, 'c', kIac, 246 /*AYT*/, 'd'};
  const B sbOther = {kIac, kSb, 24, 1, kIac, kSe};            // terminal type
  const B sbUnknownCmd = Sub(kServerOffset + 77, {1, 2, 3});  // no such subcommand
  const B notify = Sub(kServerOffset + 7, {0x30});            // modem state: quiet
  B huge = {kIac, kSb, kComPort, kServerOffset + kSetBaud};   // far too long
  huge.insert(huge.end(), 1000, 'x');
  huge.insert(huge.end(), {kIac, kSe});
  for (const B* b : {&sbOther, &sbUnknownCmd, &notify, static_cast<const B*>(&huge)})
    in.insert(in.end(), b->begin(), b->end());
  in.insert(in.end(), {'e', kIac, kSb, kComPort, 1, kIac, 'f' /*SB cut short*/, 'g'});
  p.Feed(in);
  EXPECT_EQ(p.data, (B{'a', 'b', 'c', 'd', 'e', 'g'}));
  EXPECT_TRUE(p.Take().empty());
  // 200, AYT, terminal type, subcommand 77, the long one, the cut one and the byte that cut it.
  EXPECT_EQ(p.codec.Unknown(), 7u);
  EXPECT_EQ(p.codec.Acked().baud, 0u);  // the overlong "acknowledgement" changed nothing
}

TEST(TelnetCodec, AnOverlongAcknowledgementIsIgnoredWhateverFillsIt) {
  // A baud rate acknowledgement of 9600 whose tail runs past any sensible length: taken,
  // the first four bytes would set the baud rate.
  struct Case {
    const char* what;
    B filler;
  };
  const Case cases[] = {
      {"plain bytes", B(200, 'x')},
      {"doubled IACs",
       [] {
         B b;
         for (int i = 0; i < 100; ++i) b.insert(b.end(), {kIac, kIac});
         return b;
       }()},
      {"both mixed",
       [] {
         B b;
         for (int i = 0; i < 60; ++i) b.insert(b.end(), {'x', kIac, kIac});
         return b;
       }()},
  };
  for (const Case& c : cases) {
    Peer p = Ready();
    B in = {kIac, kSb, kComPort, kServerOffset + kSetBaud, 0x00, 0x00, 0x25, 0x80};
    in.insert(in.end(), c.filler.begin(), c.filler.end());
    in.insert(in.end(), {kIac, kSe, 'z'});
    p.Feed(in);
    EXPECT_EQ(p.codec.Acked().baud, 0u) << c.what;
    EXPECT_EQ(p.codec.Unknown(), 1u) << c.what;
    EXPECT_EQ(p.data, B{'z'}) << c.what;
  }
}

TEST(RefusalWatch, ServerRefusalsAreHeldAndNamed) {
  struct Case {
    std::string text;
    RefusalWatch::Kind kind;
    bool passes;  // reaches the program
  };
  const Case cases[] = {
      {"Port already in use\r\n", RefusalWatch::Kind::InUse, false},
      {"Port's device already in use\r\n", RefusalWatch::Kind::InUse, false},
      {"Device open failure: No such file or directory\r\n", RefusalWatch::Kind::CannotOpen, false},
      {"Port", RefusalWatch::Kind::None, false},  // could still become one: held
      {"Pork", RefusalWatch::Kind::None, true},
      {"\xAA\x47TWL", RefusalWatch::Kind::None, true},
  };
  for (const Case& c : cases) {
    // Byte by byte, as a slow connection would hand them over.
    RefusalWatch w;
    std::vector<uint8_t> out;
    for (char ch : c.text) {
      const auto b = static_cast<uint8_t>(ch);
      w.Take(&b, 1, &out);
    }
    EXPECT_EQ(w.Refusal(), c.kind) << c.text;
    EXPECT_EQ(out.size(), c.passes ? c.text.size() : 0u) << c.text;
  }
  RefusalWatch w;
  const std::string t = "Device open failure: Permission denied\r\n";
  std::vector<uint8_t> out;
  w.Take(reinterpret_cast<const uint8_t*>(t.data()), t.size(), &out);
  EXPECT_EQ(w.Text(), "Device open failure: Permission denied");
}

}  // namespace
}  // namespace deze
