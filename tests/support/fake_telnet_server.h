// A small scripted Telnet / RFC 2217 server on a loopback port, for what ser2net will not
// do on demand: acknowledge another value than asked, send commands nobody knows, agree
// to everything (a negotiation storm), take its time, drop the line mid-answer, flood the
// line with sweep reports, or change options without end and never read. One thread
// serves the connections one after another; every wait is a poll with a deadline.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "link/telnet_codec.h"
#include "wire/frame.h"

namespace deze::test {

struct FakeScript {
  bool telnet = true;              // false: a raw TCP server (data only)
  bool agreeToEverything = false;  // answers every verb with its agreeing one, even repeats
  bool stormAtStart = false;       // offers WILL and DO for every option at connect
  bool refuseComPort = false;      // DONT COM-PORT-OPTION
  bool refuseBinary = false;       // WONT and DONT BINARY
  uint32_t baudAck = 0;            // SET-BAUDRATE acknowledged with this; 0: the value asked
  uint8_t dataSizeAck = 0, parityAck = 0, stopSizeAck = 0;  // likewise for the other three
  // Sends sweep reports as fast as the client takes them, from the connection on, and
  // puts each answer between two of them.
  bool floodReports = false;
  // Turns BINARY on and off without end from the connection on and never reads.
  bool stormForever = false;
  std::chrono::milliseconds negotiationDelay{0};  // before the first reply
  std::chrono::milliseconds answerDelay{0};       // before each answer
  std::vector<uint8_t> noise;                     // raw bytes put in the middle of every answer
  // How many answers each connection gives before it closes mid-answer (-1: never).
  int dropAfterAnswers = -1;
  std::size_t requestSize = 0;  // bytes of data that make one request
  Bytes answer;                 // the answer to every request
};

class FakeTelnetServer {
 public:
  explicit FakeTelnetServer(FakeScript script) : m_script(std::move(script)) {
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    listen(m_listen, 4);
    if (pipe(m_stop) != 0) m_stop[0] = m_stop[1] = -1;
    m_thread = std::thread([this] { Run(); });
  }
  ~FakeTelnetServer() {
    [[maybe_unused]] ssize_t w = write(m_stop[1], "x", 1);
    m_thread.join();
    for (int fd : {m_listen, m_stop[0], m_stop[1]}) close(fd);
  }

  std::string Url(const char* scheme = "rfc2217") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(m_port);
  }
  int Connections() const { return m_connections.load(); }
  // Every byte the client sent, over all connections, and the COM-PORT subcommands.
  std::vector<uint8_t> Received() const {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_received;
  }
  // True once what the client sent satisfies `done`; false at the deadline.
  bool WaitReceived(const std::function<bool(const std::vector<uint8_t>&)>& done,
                    std::chrono::milliseconds within) const {
    std::unique_lock<std::mutex> lock(m_mu);
    return m_arrived.wait_for(lock, within, [&] { return done(m_received); });
  }
  // True once a client has connected; false at the deadline.
  bool WaitConnected(std::chrono::milliseconds within) const {
    std::unique_lock<std::mutex> lock(m_mu);
    return m_arrived.wait_for(lock, within, [&] { return m_connections.load() > 0; });
  }
  std::vector<std::vector<uint8_t>> Subcommands() const {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_subs;
  }

 private:
  using Clock = std::chrono::steady_clock;

  // Waits for fd to be readable; false when the test ends the server first.
  bool WaitReadable(int fd, int timeoutMs = -1) {
    pollfd p[2] = {{fd, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
    return poll(p, 2, timeoutMs) > 0 && !(p[1].revents & POLLIN) &&
           (p[0].revents & (POLLIN | POLLHUP));
  }
  void Pause(std::chrono::milliseconds d) {
    pollfd p{m_stop[0], POLLIN, 0};
    if (d.count() > 0) poll(&p, 1, static_cast<int>(d.count()));
  }
  static void Send(int fd, const std::vector<uint8_t>& b) {
    if (!b.empty()) [[maybe_unused]]
      ssize_t w = send(fd, b.data(), b.size(), MSG_NOSIGNAL);
  }

  void Run() {
    while (WaitReadable(m_listen)) {
      const int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      {
        std::lock_guard<std::mutex> lock(m_mu);
        ++m_connections;
      }
      m_arrived.notify_all();
      Serve(fd);
      close(fd);
    }
  }

  void Serve(int fd) {
    using namespace telnet;
    if (m_script.floodReports || m_script.stormForever) return Flood(fd);
    if (m_script.telnet) {
      Pause(m_script.negotiationDelay);
      std::vector<uint8_t> hello;
      if (m_script.stormAtStart) {
        for (int opt = 0; opt < 256; ++opt)
          hello.insert(hello.end(), {kIac, kWill, static_cast<uint8_t>(opt), kIac, kDo,
                                     static_cast<uint8_t>(opt)});
      }
      Send(fd, hello);
    }
    std::vector<uint8_t> data;
    m_pst = PData;
    int answers = 0;
    while (WaitReadable(fd)) {
      uint8_t buf[4096];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      {
        std::lock_guard<std::mutex> lock(m_mu);
        m_received.insert(m_received.end(), buf, buf + n);
      }
      m_arrived.notify_all();
      std::vector<uint8_t> reply;
      ParseClient(buf, static_cast<std::size_t>(n), &data, &reply);
      Send(fd, reply);
      while (m_script.requestSize > 0 && data.size() >= m_script.requestSize) {
        data.erase(data.begin(), data.begin() + static_cast<long>(m_script.requestSize));
        Pause(m_script.answerDelay);
        std::vector<uint8_t> wire;
        if (m_script.telnet)
          TelnetCodec::Escape(m_script.answer.data(), m_script.answer.size(), &wire);
        else
          wire = m_script.answer;
        const std::size_t half = wire.size() / 2;
        Send(fd, std::vector<uint8_t>(wire.begin(), wire.begin() + static_cast<long>(half)));
        if (m_script.dropAfterAnswers >= 0 && answers >= m_script.dropAfterAnswers) return;
        Send(fd, m_script.noise);
        Send(fd, std::vector<uint8_t>(wire.begin() + static_cast<long>(half), wire.end()));
        ++answers;
      }
    }
  }

  // Sends one block after another while the client takes them (and the test has not
  // ended the server); reads and answers requests in between unless storming.
  void Flood(int fd) {
    using namespace telnet;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    m_pst = PData;
    std::vector<uint8_t> block;
    if (m_script.stormForever) {
      for (int i = 0; i < 2048; ++i)
        block.insert(block.end(), {kIac, kWill, kBinary, kIac, kWont, kBinary});
    } else {
      const Bytes report = BuildFrame("SWDN", {0x00, 0x00, 0x00, 0x01});
      Bytes reports;
      while (reports.size() < 16384) reports.insert(reports.end(), report.begin(), report.end());
      if (m_script.telnet)
        TelnetCodec::Escape(reports.data(), reports.size(), &block);
      else
        block = reports;
    }
    std::vector<uint8_t> out, data;
    std::size_t at = 0;
    while (true) {
      if (at == out.size()) {
        out = block;  // answers and replies, when owed, went out before this block
        at = 0;
      }
      pollfd p[2] = {{fd, static_cast<short>(POLLOUT | (m_script.stormForever ? 0 : POLLIN)), 0},
                     {m_stop[0], POLLIN, 0}};
      if (poll(p, 2, -1) <= 0 || (p[1].revents & POLLIN)) return;
      if (p[0].revents & (POLLERR | POLLHUP)) return;
      if (p[0].revents & POLLIN) {
        uint8_t buf[4096];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        {
          std::lock_guard<std::mutex> lock(m_mu);
          m_received.insert(m_received.end(), buf, buf + n);
        }
        m_arrived.notify_all();
        std::vector<uint8_t> owed;
        ParseClient(buf, static_cast<std::size_t>(n), &data, &owed);
        while (m_script.requestSize > 0 && data.size() >= m_script.requestSize) {
          data.erase(data.begin(), data.begin() + static_cast<long>(m_script.requestSize));
          if (m_script.telnet)
            TelnetCodec::Escape(m_script.answer.data(), m_script.answer.size(), &owed);
          else
            owed.insert(owed.end(), m_script.answer.begin(), m_script.answer.end());
        }
        // Between two blocks, never inside a frame or a command.
        out.insert(out.end(), owed.begin(), owed.end());
      }
      if (p[0].revents & POLLOUT) {
        const ssize_t w = send(fd, out.data() + at, out.size() - at, MSG_NOSIGNAL);
        if (w < 0 && errno != EAGAIN && errno != EINTR) return;
        if (w > 0) at += static_cast<std::size_t>(w);
      }
    }
  }

  // The client's bytes: data, verbs and subnegotiations, each answered into *reply.
  void ParseClient(const uint8_t* buf, std::size_t n, std::vector<uint8_t>* data,
                   std::vector<uint8_t>* reply) {
    using namespace telnet;
    for (std::size_t i = 0; i < n; ++i) {
      const uint8_t b = buf[i];
      if (!m_script.telnet) {
        data->push_back(b);
        continue;
      }
      switch (m_pst) {
        case PData:
          if (b == kIac)
            m_pst = PIac;
          else
            data->push_back(b);
          break;
        case PIac:
          m_pst = PData;
          if (b == kIac)
            data->push_back(b);
          else if (b >= kWill && b <= kDont) {
            m_pverb = b;
            m_pst = PVerb;
          } else if (b == kSb) {
            m_psb.clear();
            m_pst = PSb;
          }
          break;
        case PVerb:
          Negotiate(m_pverb, b, reply);
          m_pst = PData;
          break;
        case PSb:
          if (b == kIac)
            m_pst = PSbIac;
          else
            m_psb.push_back(b);
          break;
        case PSbIac:
          if (b == kIac) {
            m_psb.push_back(b);
            m_pst = PSb;
            break;
          }
          m_pst = PData;
          OnSub(m_psb, reply);
          break;
      }
    }
  }

  void Negotiate(uint8_t verb, uint8_t opt, std::vector<uint8_t>* reply) {
    using namespace telnet;
    const bool askUs = verb == kDo || verb == kDont;  // the client asks about our side
    const bool enable = verb == kWill || verb == kDo;
    uint8_t answer;
    if (m_script.agreeToEverything) {
      answer = askUs ? (enable ? kWill : kWont) : (enable ? kDo : kDont);
    } else if (!enable) {
      return;
    } else if (verb == kWill && opt == kComPort) {
      answer = m_script.refuseComPort ? kDont : kDo;
    } else if (opt == kBinary && m_script.refuseBinary) {
      answer = askUs ? kWont : kDont;
    } else {
      const bool known = opt == kBinary || opt == kSga;
      answer = askUs ? (known ? kWill : kWont) : (known ? kDo : kDont);
    }
    reply->insert(reply->end(), {kIac, answer, opt});
  }

  void OnSub(const std::vector<uint8_t>& sb, std::vector<uint8_t>* reply) {
    using namespace telnet;
    {
      std::lock_guard<std::mutex> lock(m_mu);
      m_subs.push_back(sb);
    }
    if (sb.size() < 3 || sb[0] != kComPort) return;
    std::vector<uint8_t> value(sb.begin() + 2, sb.end());
    if (sb[1] == kSetControl) return;  // like ser2net on a pty: no acknowledgement
    if (sb[1] == kSetBaud && m_script.baudAck != 0) {
      const uint32_t b = m_script.baudAck;
      value = {static_cast<uint8_t>(b >> 24), static_cast<uint8_t>(b >> 16),
               static_cast<uint8_t>(b >> 8), static_cast<uint8_t>(b)};
    }
    const uint8_t byteAck = sb[1] == kSetDataSize   ? m_script.dataSizeAck
                            : sb[1] == kSetParity   ? m_script.parityAck
                            : sb[1] == kSetStopSize ? m_script.stopSizeAck
                                                    : uint8_t{0};
    if (byteAck != 0) value = {byteAck};
    reply->insert(reply->end(), {kIac, kSb, kComPort, static_cast<uint8_t>(sb[1] + kServerOffset)});
    TelnetCodec::Escape(value.data(), value.size(), reply);
    reply->insert(reply->end(), {kIac, kSe});
  }

  FakeScript m_script;
  int m_listen = -1;
  int m_stop[2] = {-1, -1};
  int m_port = 0;
  std::atomic<int> m_connections{0};
  mutable std::mutex m_mu;
  mutable std::condition_variable m_arrived;
  std::vector<uint8_t> m_received;
  std::vector<std::vector<uint8_t>> m_subs;
  enum { PData, PIac, PVerb, PSb, PSbIac } m_pst = PData;  // ParseClient's state (server thread)
  uint8_t m_pverb = 0;
  std::vector<uint8_t> m_psb;
  std::thread m_thread;
};

}  // namespace deze::test
