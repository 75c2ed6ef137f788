// rfc2217://HOST:PORT: Telnet with the COM-PORT-OPTION. The line settings go to the server
// at open and when they change, the server purges both directions at open, and IAC bytes
// are doubled both ways. Servers often leave acknowledgements out, so every wait for one
// is bounded and then the device goes on.
#include "link/net_device.h"

namespace deze {

namespace {

// How long to wait for the server to take up the COM-PORT-OPTION, and for the
// acknowledgements of the line settings and of the purge.
constexpr int kNegotiateMs = 1000;
constexpr int kAckMs = 500;
constexpr int kSendMs = 1000;

const char* ParityName(uint8_t code) {
  switch (code) {
    case telnet::kParityNone:
      return "none";
    case telnet::kParityOdd:
      return "odd";
    case telnet::kParityEven:
      return "even";
    case telnet::kParityMark:
      return "mark";
    case telnet::kParitySpace:
      return "space";
    default:
      return "unknown";
  }
}

const char* StopSizeName(uint8_t code) {
  switch (code) {
    case telnet::kStopOne:
      return "1";
    case telnet::kStopTwo:
      return "2";
    case telnet::kStopOneAndHalf:
      return "1.5";
    default:
      return "?";
  }
}

// "the server set 9600 baud, not 115200; 7 data bits, not 8", or empty when the server
// took every setting as asked.
std::string LineDifferences(const ComPortSettings& asked, const ComPortSettings& acked) {
  std::string parts;
  auto add = [&](const std::string& part) { parts += (parts.empty() ? "" : "; ") + part; };
  if (acked.baud != asked.baud)
    add(std::to_string(acked.baud) + " baud, not " + std::to_string(asked.baud));
  if (acked.dataSize != asked.dataSize)
    add(std::to_string(acked.dataSize) + " data bits, not " + std::to_string(asked.dataSize));
  if (acked.parity != asked.parity)
    add(std::string("parity ") + ParityName(acked.parity) + ", not " + ParityName(asked.parity));
  if (acked.stopSize != asked.stopSize)
    add(std::string(StopSizeName(acked.stopSize)) + " stop bits, not " +
        StopSizeName(asked.stopSize));
  return parts.empty() ? parts : "the server set " + parts;
}

class Rfc2217Device final : public NetDevice {
 protected:
  bool OnConnected(OsError* err) override {
    m_codec = TelnetCodec();
    std::vector<uint8_t> out;
    m_codec.Start(&out);
    if (!SendRaw(out, kSendMs, err)) return false;
    // DO COM-PORT-OPTION makes the port ready; a refusal (or silence) leaves plain Telnet.
    m_openRemark.clear();
    m_lineRemark.clear();
    if (!PumpUntil([this] { return m_codec.ComPortState() != TelnetCodec::ComPort::Pending; },
                   kNegotiateMs, err))
      return false;
    // Without BINARY, a server may change CR NUL, CR LF and IAC bytes on the way.
    using Q = TelnetCodec::Q;
    if (m_codec.Us(telnet::kBinary) == Q::No || m_codec.Him(telnet::kBinary) == Q::No)
      m_openRemark =
          "the server refused binary transmission: bytes of the unit's frames may be changed "
          "on the way";
    if (m_codec.ComPortState() != TelnetCodec::ComPort::Ready) {
      AddRemark(&m_openRemark, std::string("the server ") +
                                   (m_codec.ComPortState() == TelnetCodec::ComPort::Refused
                                        ? "refused the COM-PORT-OPTION"
                                        : "did not take up the COM-PORT-OPTION") +
                                   ": plain Telnet, the line settings are the server's own");
      return true;
    }
    // ser2net negotiates before it opens its serial device, and refuses (in plain text)
    // only after. The answer to a question about the baud rate shows the device is ours.
    out.clear();
    m_codec.QueryBaud(&out);
    if (out.empty()) return true;
    return SendRaw(out, kSendMs, err) &&
           PumpUntil([this] { return !m_codec.LineAcksPending(); }, kAckMs, err);
  }

  bool Configure(const LinkSettings& s, OsError* err) override {
    std::vector<uint8_t> out;
    m_codec.SetLine(ToComPort(s), &out);
    if (out.empty()) return true;
    if (!SendRaw(out, kSendMs, err)) return false;
    if (!PumpUntil([this] { return !m_codec.LineAcksPending(); }, kAckMs, err)) return false;
    // The server's choice stands; say so when it is not what was asked.
    m_lineRemark = LineDifferences(ToComPort(s), m_codec.Acked());
    return true;
  }

  std::string Remark() const override {
    std::string r = m_openRemark;
    AddRemark(&r, m_lineRemark);
    return r;
  }

  bool SetDtr(bool on) override {
    // Not awaited: ser2net on a pseudo-terminal never acknowledges it.
    std::vector<uint8_t> out;
    {
      std::lock_guard<std::mutex> lock(InputMutex());  // the receive thread may be decoding
      m_codec.SetDtr(on, &out);
    }
    OsError ignored;
    return out.empty() || SendRaw(out, kSendMs, &ignored);
  }

  void Purge() override {
    DropPending();
    std::vector<uint8_t> out;
    m_codec.Purge(&out);
    OsError ignored;
    if (!out.empty() && SendRaw(out, kSendMs, &ignored))
      PumpUntil([this] { return !m_codec.Purging(); }, kAckMs, &ignored);
    m_codec.EndPurgeWait();
  }

  void OnClosing() override { SetDtr(false); }

  void Decode(const uint8_t* p, std::size_t n, std::vector<uint8_t>* data,
              std::vector<uint8_t>* reply) override {
    m_codec.Receive(p, n, data, reply);
  }

  void Encode(const uint8_t* p, std::size_t n, std::vector<uint8_t>* out) override {
    TelnetCodec::Escape(p, n, out);
  }

 private:
  static void AddRemark(std::string* to, const std::string& more) {
    if (more.empty()) return;
    if (!to->empty()) *to += "; ";
    *to += more;
  }

  TelnetCodec m_codec;
  std::string m_openRemark;  // about the negotiation
  std::string m_lineRemark;  // about the line settings last configured
};

}  // namespace

std::unique_ptr<Device> MakeRfc2217Device() { return std::make_unique<Rfc2217Device>(); }

}  // namespace deze
