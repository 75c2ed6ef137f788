// Telnet with the COM-PORT-OPTION (RFC 2217) as pure code: bytes from the server go in,
// the program's data and the replies owed to the server come out. No sockets and no
// clocks, so the network device stays small and this part can be tested and fuzzed alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "link/link_settings.h"

namespace deze {

namespace telnet {
constexpr uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251, kSb = 250,
                  kSe = 240;
constexpr uint8_t kBinary = 0, kSga = 3, kComPort = 44;
// SET-PARITY values and SET-STOPSIZE values.
constexpr uint8_t kParityNone = 1, kParityOdd = 2, kParityEven = 3, kParityMark = 4,
                  kParitySpace = 5;
constexpr uint8_t kStopOne = 1, kStopTwo = 2, kStopOneAndHalf = 3;
// COM-PORT-OPTION subcommands from the client; the server's answers add 100.
constexpr uint8_t kSignature = 0, kSetBaud = 1, kSetDataSize = 2, kSetParity = 3, kSetStopSize = 4,
                  kSetControl = 5, kNotifyLineState = 6, kNotifyModemState = 7, kFlowSuspend = 8,
                  kFlowResume = 9, kSetLineMask = 10, kSetModemMask = 11, kPurge = 12;
constexpr uint8_t kServerOffset = 100;
// SET-CONTROL values.
constexpr uint8_t kFlowNone = 1, kFlowXonXoff = 2, kFlowHardware = 3, kDtrOn = 8, kDtrOff = 9;
constexpr uint8_t kPurgeBoth = 3;
}  // namespace telnet

// The line settings as the COM-PORT-OPTION carries them.
struct ComPortSettings {
  uint32_t baud = 0;
  uint8_t dataSize = 0;
  uint8_t parity = 0;    // 1 none, 2 odd, 3 even, 4 mark, 5 space
  uint8_t stopSize = 0;  // 1 one, 2 two, 3 one and a half
  uint8_t flow = 0;      // SET-CONTROL 1 none, 2 XON/XOFF, 3 hardware
  bool operator==(const ComPortSettings&) const = default;
};
ComPortSettings ToComPort(const LinkSettings& s);

class TelnetCodec {
 public:
  // Per option and per direction, the RFC 1143 states (without the queue: we never change
  // our mind while a negotiation is in flight).
  enum class Q : uint8_t { No, Yes, WantNo, WantYes };
  enum class ComPort { Pending, Ready, Refused };

  // The offers that open a session: BINARY both ways, SGA both ways, COM-PORT-OPTION.
  void Start(std::vector<uint8_t>* reply);

  // Takes bytes from the server. Data for the program is appended to *data (with IAC
  // undoubled, CR NUL left alone); replies owed to the server are appended to *reply.
  void Receive(const uint8_t* p, std::size_t n, std::vector<uint8_t>* data,
               std::vector<uint8_t>* reply);

  // Program data with every IAC doubled, appended to *out.
  static void Escape(const uint8_t* p, std::size_t n, std::vector<uint8_t>* out);

  // COM-PORT-OPTION commands, appended to *out. SetLine sends only what differs from the
  // last request (everything the first time); nothing while the option is not ready.
  void SetLine(const ComPortSettings& s, std::vector<uint8_t>* out);
  void SetDtr(bool on, std::vector<uint8_t>* out);
  // Asks for the baud rate in force (SET-BAUDRATE 0); its answer counts as a line ack.
  void QueryBaud(std::vector<uint8_t>* out);
  // Asks the server to purge both directions; data that comes before its acknowledgement
  // is dropped, until it comes or EndPurgeWait() gives up on it.
  void Purge(std::vector<uint8_t>* out);
  void EndPurgeWait() { m_purging = false; }

  ComPort ComPortState() const { return m_comPort; }
  Q Us(uint8_t option) const { return m_us[option]; }
  Q Him(uint8_t option) const { return m_him[option]; }
  // The line-setting acknowledgements still awaited (baud, size, parity, stop size).
  bool LineAcksPending() const;
  bool Purging() const { return m_purging; }
  // The settings in force as the server acknowledged them (a differing value is kept).
  const ComPortSettings& Acked() const { return m_acked; }
  // Telnet commands and subnegotiations that were not understood and were ignored.
  uint64_t Unknown() const { return m_unknown; }

 private:
  enum class St : uint8_t { Data, Iac, Verb, Sb, SbIac };

  void OnVerb(uint8_t verb, uint8_t option, std::vector<uint8_t>* reply);
  void OnSubnegotiation();
  // Adds a byte to the subnegotiation, or marks it too long to be ours.
  void KeepSubnegotiationByte(uint8_t b);
  void Ask(uint8_t verb, uint8_t option, std::vector<uint8_t>* out);
  void Sub(uint8_t cmd, const uint8_t* value, std::size_t n, std::vector<uint8_t>* out);
  static bool WantUs(uint8_t option);
  static bool WantHim(uint8_t option);

  std::array<Q, 256> m_us{};
  std::array<Q, 256> m_him{};
  ComPort m_comPort = ComPort::Pending;
  St m_st = St::Data;
  uint8_t m_verb = 0;
  std::vector<uint8_t> m_sb;
  bool m_sbOverflow = false;
  std::optional<ComPortSettings> m_sent;
  ComPortSettings m_acked;
  std::array<int, 5> m_pendingLine{};  // awaited acks of subcommands 1..4 (index 1..4)
  bool m_purging = false;
  uint64_t m_unknown = 0;
};

// ser2net refuses a connection with plain text before closing it: "Port already in use",
// "Port's device already in use", "Device open failure: ...". This holds back the first bytes of a
// connection while they could still be such a text, so that a refusal never reaches the
// reassembler, and names the refusal when the connection ends.
class RefusalWatch {
 public:
  enum class Kind { None, InUse, CannotOpen };
  // Takes decoded data; appends what is surely not a refusal to *out.
  void Take(const uint8_t* p, std::size_t n, std::vector<uint8_t>* out);
  // The refusal seen, if the held text is one.
  Kind Refusal() const;
  // The server's own words, for the message.
  std::string Text() const;

 private:
  bool m_decided = false;
  std::vector<uint8_t> m_held;
};

}  // namespace deze
