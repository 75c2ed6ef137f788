/*
 * Parses the byte stream from a Telnet serial server and builds the bytes to send back, appending
 * everything to the caller's vectors. Receive runs a state machine kept between calls and passes
 * option verbs to OnVerb and finished subnegotiations to OnSubnegotiation. OnVerb decides when the
 * COM-PORT-OPTION is ready, and until then SetLine, SetDtr, QueryBaud and Purge append nothing.
 * Those requests raise counters or flags that the server's answers clear again. RefusalWatch works
 * separately on decoded data, holding back the start of a connection while it may still be a
 * refusal text.
 */
#include "link/telnet_codec.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace deze {

using namespace telnet;

namespace {

constexpr std::size_t kMaxSubnegotiation = 64;  // ours are at most 6 bytes; more is junk
// One-byte commands that carry nothing for us: skipped without counting as unknown.
constexpr uint8_t kNop = 241, kDm = 242, kGa = 249;

// RFC 2217's codes for our line codes.
uint8_t ParityCode(Parity parity) {
  switch (parity) {
    case Parity::Odd:
      return kParityOdd;
    case Parity::Even:
      return kParityEven;
    case Parity::Mark:
      return kParityMark;
    case Parity::Space:
      return kParitySpace;
    default:
      return kParityNone;
  }
}

uint8_t StopSizeCode(StopBits stop) {
  switch (stop) {
    case StopBits::One:
      return kStopOne;
    case StopBits::OneAndHalf:
      return kStopOneAndHalf;
    default:
      return kStopTwo;
  }
}

uint8_t FlowCode(FlowControl flow) {
  switch (flow) {
    case FlowControl::XonXoff:
      return kFlowXonXoff;
    case FlowControl::RtsCts:
    case FlowControl::Both:
      return kFlowHardware;
    default:
      return kFlowNone;  // DTR/DSR handshake is not offered by servers: none
  }
}

}  // namespace

ComPortSettings ToComPort(const LinkSettings& s) {
  ComPortSettings c;
  // A negative rate becomes 0; a bare cast would turn -1 into 4294967295.
  c.baud = static_cast<uint32_t>(std::max<int32_t>(s.baudRate, 0));
  c.dataSize = s.dataBits;
  c.parity = ParityCode(s.parity);
  c.stopSize = StopSizeCode(s.stopBits);
  c.flow = FlowCode(s.flowControl);
  return c;
}

bool TelnetCodec::WantUs(uint8_t option) {
  return option == kBinary || option == kSga || option == kComPort;
}

// COM-PORT-OPTION is missing here on purpose: we offer it with WILL and the server agrees with DO,
// so a server's own WILL 44 is answered with DONT.
bool TelnetCodec::WantHim(uint8_t option) { return option == kBinary || option == kSga; }

void TelnetCodec::Ask(uint8_t verb, uint8_t option, std::vector<uint8_t>* out) {
  out->insert(out->end(), {kIac, verb, option});
}

// Only options still in state No are offered, so one the server has already settled or that is in
// flight is not sent twice.
void TelnetCodec::Start(std::vector<uint8_t>* reply) {
  for (uint8_t opt : {kBinary, kSga, kComPort}) {
    if (m_us[opt] == Q::No) {
      m_us[opt] = Q::WantYes;
      Ask(kWill, opt, reply);
    }
  }
  for (uint8_t opt : {kBinary, kSga}) {
    if (m_him[opt] == Q::No) {
      m_him[opt] = Q::WantYes;
      Ask(kDo, opt, reply);
    }
  }
}

// WILL and WONT speak of the server's side (m_him), DO and DONT of ours (m_us). A reply goes out
// only when the server starts the change; an answer to our own offer just settles the state. So
// after Start has sent WILL 44, a DO 44 moves WantYes to Yes silently and makes the port Ready,
// while DONT 44 makes it Refused.
void TelnetCodec::OnVerb(uint8_t verb, uint8_t option, std::vector<uint8_t>* reply) {
  const bool aboutHim = verb == kWill || verb == kWont;
  const bool enable = verb == kWill || verb == kDo;
  Q& q = aboutHim ? m_him[option] : m_us[option];
  const bool want = aboutHim ? WantHim(option) : WantUs(option);
  const uint8_t agree = aboutHim ? kDo : kWill;
  const uint8_t refuse = aboutHim ? kDont : kWont;
  const Q before = q;
  if (enable) {
    switch (q) {
      case Q::No:
        q = want ? Q::Yes : Q::No;
        Ask(want ? agree : refuse, option, reply);
        break;
      case Q::Yes:
        break;  // already so: no answer, or two peers would loop
      case Q::WantNo:
        q = Q::No;
        break;  // our "no" answered by "yes": settle on no
      case Q::WantYes:
        q = Q::Yes;
        break;
    }
  } else {
    switch (q) {
      case Q::No:
        break;
      case Q::Yes:
        q = Q::No;
        Ask(refuse, option, reply);
        break;
      case Q::WantNo:
      case Q::WantYes:
        q = Q::No;
        break;
    }
  }
  if (!aboutHim && option == kComPort && q != before) {
    if (q == Q::Yes) m_comPort = ComPort::Ready;
    if (q == Q::No) m_comPort = ComPort::Refused;
  }
}

// m_sb holds the bytes between IAC SB and IAC SE, already undoubled. For example 44, 101, 0, 0,
// 37, 128 gives cmd 1 with four value bytes, so the acknowledged baud rate is 37 * 256 + 128 =
// 9600.
void TelnetCodec::OnSubnegotiation() {
  if (m_sb.size() < 2 || m_sb[0] != kComPort || m_sb[1] < kServerOffset) {
    ++m_unknown;
    return;
  }
  const uint8_t cmd = static_cast<uint8_t>(m_sb[1] - kServerOffset);
  const uint8_t* v = m_sb.data() + 2;
  const std::size_t n = m_sb.size() - 2;
  // Stops at zero, so an answer nobody asked for cannot cancel a later request. The array has five
  // slots: call it only with subcommands 1 to 4.
  auto settle = [this](uint8_t c) {
    if (m_pendingLine[c] > 0) --m_pendingLine[c];
  };
  switch (cmd) {
    case kSetBaud:
      // Too short to hold a rate: counted as unknown, and the acknowledgement stays pending.
      if (n < 4) break;
      if (const uint32_t b =
              (uint32_t{v[0]} << 24) | (uint32_t{v[1]} << 16) | (uint32_t{v[2]} << 8) | v[3];
          b != 0)
        m_acked.baud = b;
      settle(cmd);
      return;
    case kSetDataSize:
    case kSetParity:
    case kSetStopSize:
      if (n < 1) break;
      // A zero value names no setting, so the field keeps its value, but the answer still counts
      // as an acknowledgement.
      if (v[0] != 0) {
        uint8_t& field = cmd == kSetDataSize ? m_acked.dataSize
                         : cmd == kSetParity ? m_acked.parity
                                             : m_acked.stopSize;
        field = v[0];
      }
      settle(cmd);
      return;
    case kSetControl:
      // Only flow-control answers change a setting; DTR, RTS and BREAK answers (often
      // missing or odd) change nothing we keep.
      if (n >= 1 && v[0] >= kFlowNone && v[0] <= kFlowHardware) m_acked.flow = v[0];
      return;
    case kPurge:
      m_purging = false;
      return;
    case kSignature:
    case kNotifyLineState:
    case kNotifyModemState:
    case kFlowSuspend:
    case kFlowResume:
    case kSetLineMask:
    case kSetModemMask:
      return;
    default:
      break;
  }
  ++m_unknown;
}

// m_st, m_verb and m_sb survive between calls, so a command may be split anywhere across reads.
// During a purge only data bytes are dropped; commands are still parsed, or the acknowledgement
// that ends the purge would never be seen. Data after it in the same block is kept.
void TelnetCodec::Receive(const uint8_t* p, std::size_t n, std::vector<uint8_t>* data,
                          std::vector<uint8_t>* reply) {
  for (std::size_t i = 0; i < n; ++i) {
    const uint8_t b = p[i];
    switch (m_st) {
      case St::Data:
        if (b == kIac) {
          m_st = St::Iac;
        } else if (!m_purging) {
          data->push_back(b);
        }
        break;
      case St::SbIac:
        if (b == kIac) {  // a doubled IAC: one data byte of the subnegotiation
          KeepSubnegotiationByte(b);
          m_st = St::Sb;
          break;
        }
        if (b == kSe) {
          if (m_sbOverflow) {
            ++m_unknown;
          } else {
            OnSubnegotiation();
          }
          m_st = St::Data;
          break;
        }
        // Anything else ends the subnegotiation unfinished; the byte is a command.
        ++m_unknown;
        [[fallthrough]];
      case St::Iac:
        // The default for commands without a parameter; the verb and SB branches below override
        // it.
        m_st = St::Data;
        if (b == kIac) {
          if (!m_purging) data->push_back(b);
        } else if (b == kWill || b == kWont || b == kDo || b == kDont) {
          m_verb = b;
          m_st = St::Verb;
        } else if (b == kSb) {
          m_sb.clear();
          m_sbOverflow = false;
          m_st = St::Sb;
        } else if (b != kNop && b != kGa && b != kDm) {
          ++m_unknown;  // a command we have no use for: ignored
        }
        break;
      case St::Verb:
        OnVerb(m_verb, b, reply);
        m_st = St::Data;
        break;
      case St::Sb:
        if (b == kIac) {
          m_st = St::SbIac;
        } else {
          KeepSubnegotiationByte(b);
        }
        break;
    }
  }
}

void TelnetCodec::KeepSubnegotiationByte(uint8_t b) {
  if (m_sb.size() < kMaxSubnegotiation) {
    m_sb.push_back(b);
  } else {
    // The excess is dropped but parsing goes on to IAC SE, where the whole subnegotiation is
    // counted as unknown instead of being acted on cut short.
    m_sbOverflow = true;
  }
}

// 01 FF 02 becomes 01 FF FF 02. The reserve covers the undoubled length only; the vector grows for
// the rest.
void TelnetCodec::Escape(const uint8_t* p, std::size_t n, std::vector<uint8_t>* out) {
  out->reserve(out->size() + n);
  for (std::size_t i = 0; i < n; ++i) {
    out->push_back(p[i]);
    if (p[i] == kIac) out->push_back(kIac);
  }
}

// The value is escaped too: a 255 inside it, as in the baud rate 65280 (00 00 FF 00), would
// otherwise be read as the start of a command.
void TelnetCodec::Sub(uint8_t cmd, const uint8_t* value, std::size_t n, std::vector<uint8_t>* out) {
  out->insert(out->end(), {kIac, kSb, kComPort, cmd});
  Escape(value, n, out);
  out->insert(out->end(), {kIac, kSe});
}

// Compares with the last request, not with what the server acknowledged, so a value the server
// changed is not requested again on each call. Returning early leaves m_sent empty, so the first
// call once the option is ready sends everything.
void TelnetCodec::SetLine(const ComPortSettings& s, std::vector<uint8_t>* out) {
  if (m_comPort != ComPort::Ready) return;
  const bool all = !m_sent.has_value();
  const ComPortSettings old = m_sent.value_or(ComPortSettings{});
  if (all || s.baud != old.baud) {
    // Most significant byte first: 9600 goes out as 00 00 25 80.
    const uint8_t v[4] = {static_cast<uint8_t>(s.baud >> 24), static_cast<uint8_t>(s.baud >> 16),
                          static_cast<uint8_t>(s.baud >> 8), static_cast<uint8_t>(s.baud)};
    Sub(kSetBaud, v, 4, out);
    ++m_pendingLine[kSetBaud];
  }
  const std::pair<uint8_t, uint8_t> bytes[] = {
      {kSetDataSize, all || s.dataSize != old.dataSize ? s.dataSize : uint8_t{0}},
      {kSetParity, all || s.parity != old.parity ? s.parity : uint8_t{0}},
      {kSetStopSize, all || s.stopSize != old.stopSize ? s.stopSize : uint8_t{0}},
  };
  for (const auto& [cmd, value] : bytes) {
    if (value == 0) continue;  // unchanged (0 would ask the server instead)
    Sub(cmd, &value, 1, out);
    ++m_pendingLine[cmd];
  }
  // Not counted in m_pendingLine, as OnSubnegotiation settles nothing for SET-CONTROL; a count
  // here would never fall.
  if (all || s.flow != old.flow) Sub(kSetControl, &s.flow, 1, out);
  m_sent = s;
  m_acked = s;  // until the server says otherwise
}

void TelnetCodec::SetDtr(bool on, std::vector<uint8_t>* out) {
  if (m_comPort != ComPort::Ready) return;
  const uint8_t v = on ? kDtrOn : kDtrOff;
  Sub(kSetControl, &v, 1, out);
}

// m_sent is left alone, so the next SetLine still compares with the last real request.
void TelnetCodec::QueryBaud(std::vector<uint8_t>* out) {
  if (m_comPort != ComPort::Ready) return;
  const uint8_t zero[4] = {0, 0, 0, 0};
  Sub(kSetBaud, zero, 4, out);
  ++m_pendingLine[kSetBaud];
}

void TelnetCodec::Purge(std::vector<uint8_t>* out) {
  if (m_comPort != ComPort::Ready) return;
  const uint8_t v = kPurgeBoth;
  Sub(kPurge, &v, 1, out);
  // Set only when the request was really appended; without one, no acknowledgement would come to
  // end the dropping.
  m_purging = true;
}

bool TelnetCodec::LineAcksPending() const {
  return std::any_of(m_pendingLine.begin(), m_pendingLine.end(), [](int n) { return n > 0; });
}

namespace {
// The first two mean "in use" (another client holds the port, or another of the server's
// ports holds its device), the last "cannot open".
constexpr std::string_view kRefusals[] = {"Port already in use", "Port's device already in use",
                                          "Device open failure"};
constexpr std::size_t kMaxHeld = 512;  // a refusal's line is short; more is not one
}  // namespace

// Compares the common prefix of the held bytes and each refusal. "Po" could still become one and
// is held; "Port 7" differs at the sixth byte from the first text and earlier from the others, so
// all six bytes are released in order. From then on data passes straight through.
void RefusalWatch::Take(const uint8_t* p, std::size_t n, std::vector<uint8_t>* out) {
  if (n == 0) return;
  if (m_decided) {
    out->insert(out->end(), p, p + n);
    return;
  }
  m_held.insert(m_held.end(), p, p + n);
  bool could = false;
  for (std::string_view r : kRefusals) {
    const std::size_t k = std::min(r.size(), m_held.size());
    if (std::memcmp(m_held.data(), r.data(), k) == 0) could = true;
  }
  // A complete refusal stays held as well, so that Refusal and Text can read it; past 512 bytes it
  // is taken for data after all.
  if (could && m_held.size() <= kMaxHeld) return;
  m_decided = true;
  out->insert(out->end(), m_held.begin(), m_held.end());
  m_held.clear();
}

// Needs a whole refusal text at the start: a connection that ends after "Port al" gives None.
RefusalWatch::Kind RefusalWatch::Refusal() const {
  if (m_decided) return Kind::None;
  // The result depends on the order of kRefusals: the last entry means CannotOpen, those before it
  // InUse.
  for (std::size_t i = 0; i < std::size(kRefusals); ++i) {
    const std::string_view r = kRefusals[i];
    if (m_held.size() >= r.size() && std::memcmp(m_held.data(), r.data(), r.size()) == 0)
      return i + 1 < std::size(kRefusals) ? Kind::InUse : Kind::CannotOpen;
  }
  return Kind::None;
}

// First line only, with bytes outside printable ASCII shown as '?'. Empty once the held bytes have
// been released.
std::string RefusalWatch::Text() const {
  std::string s;
  for (uint8_t b : m_held) {
    if (b == '\r' || b == '\n') break;
    s.push_back(b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '?');
  }
  return s;
}

}  // namespace deze
