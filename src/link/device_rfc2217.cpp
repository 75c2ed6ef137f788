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

class Rfc2217Device final : public NetDevice {
 protected:
  bool OnConnected(OsError* err) override {
    m_codec = TelnetCodec();
    std::vector<uint8_t> out;
    m_codec.Start(&out);
    if (!SendRaw(out, kSendMs, err)) return false;
    // DO COM-PORT-OPTION makes the port ready; a refusal (or silence) leaves plain Telnet.
    m_remark.clear();
    if (!PumpUntil([this] { return m_codec.ComPortState() != TelnetCodec::ComPort::Pending; },
                   kNegotiateMs, err))
      return false;
    if (m_codec.ComPortState() != TelnetCodec::ComPort::Ready) {
      m_remark = std::string("the server ") +
                 (m_codec.ComPortState() == TelnetCodec::ComPort::Refused
                      ? "refused the COM-PORT-OPTION"
                      : "did not take up the COM-PORT-OPTION") +
                 ": plain Telnet, the line settings are the server's own";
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
    const ComPortSettings asked = ToComPort(s);
    if (m_codec.Acked().baud != asked.baud)
      m_remark = "the server set " + std::to_string(m_codec.Acked().baud) + " baud, not " +
                 std::to_string(asked.baud);
    return true;
  }

  std::string Remark() const override { return m_remark; }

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
  TelnetCodec m_codec;
  std::string m_remark;
};

}  // namespace

std::unique_ptr<Device> MakeRfc2217Device() { return std::make_unique<Rfc2217Device>(); }

}  // namespace deze
