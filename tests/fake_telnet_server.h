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
  explicit FakeTelnetServer(FakeScript script) : script_(std::move(script)) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(listen_, 4);
    if (pipe(stop_) != 0) stop_[0] = stop_[1] = -1;
    thread_ = std::thread([this] { Run(); });
  }
  ~FakeTelnetServer() {
    [[maybe_unused]] ssize_t w = write(stop_[1], "x", 1);
    thread_.join();
    for (int fd : {listen_, stop_[0], stop_[1]}) close(fd);
  }

  std::string Url(const char* scheme = "rfc2217") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
  }
  int Connections() const { return connections_.load(); }
  // Every byte the client sent, over all connections, and the COM-PORT subcommands.
  std::vector<uint8_t> Received() const {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }
  // True once what the client sent satisfies `done`; false at the deadline.
  bool WaitReceived(const std::function<bool(const std::vector<uint8_t>&)>& done,
                    std::chrono::milliseconds within) const {
    std::unique_lock<std::mutex> lock(mu_);
    return arrived_.wait_for(lock, within, [&] { return done(received_); });
  }
  // True once a client has connected; false at the deadline.
  bool WaitConnected(std::chrono::milliseconds within) const {
    std::unique_lock<std::mutex> lock(mu_);
    return arrived_.wait_for(lock, within, [&] { return connections_.load() > 0; });
  }
  std::vector<std::vector<uint8_t>> Subcommands() const {
    std::lock_guard<std::mutex> lock(mu_);
    return subs_;
  }

 private:
  using Clock = std::chrono::steady_clock;

  // Waits for fd to be readable; false when the test ends the server first.
  bool WaitReadable(int fd, int timeoutMs = -1) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    return poll(p, 2, timeoutMs) > 0 && !(p[1].revents & POLLIN) &&
           (p[0].revents & (POLLIN | POLLHUP));
  }
  void Pause(std::chrono::milliseconds d) {
    pollfd p{stop_[0], POLLIN, 0};
    if (d.count() > 0) poll(&p, 1, static_cast<int>(d.count()));
  }
  static void Send(int fd, const std::vector<uint8_t>& b) {
    if (!b.empty()) [[maybe_unused]]
      ssize_t w = send(fd, b.data(), b.size(), MSG_NOSIGNAL);
  }

  void Run() {
    while (WaitReadable(listen_)) {
      const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++connections_;
      }
      arrived_.notify_all();
      Serve(fd);
      close(fd);
    }
  }

  void Serve(int fd) {
    using namespace telnet;
    if (script_.floodReports || script_.stormForever) return Flood(fd);
    if (script_.telnet) {
      Pause(script_.negotiationDelay);
      std::vector<uint8_t> hello;
      if (script_.stormAtStart) {
        for (int opt = 0; opt < 256; ++opt)
          hello.insert(hello.end(), {kIac, kWill, static_cast<uint8_t>(opt), kIac, kDo,
                                     static_cast<uint8_t>(opt)});
      }
      Send(fd, hello);
    }
    std::vector<uint8_t> data, sb;
    enum { Data, Iac, Verb, Sb, SbIac } st = Data;
    uint8_t verb = 0;
    int answers = 0;
    while (WaitReadable(fd)) {
      uint8_t buf[4096];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      {
        std::lock_guard<std::mutex> lock(mu_);
        received_.insert(received_.end(), buf, buf + n);
      }
      arrived_.notify_all();
      std::vector<uint8_t> reply;
      for (ssize_t i = 0; i < n; ++i) {
        const uint8_t b = buf[i];
        if (!script_.telnet) {
          data.push_back(b);
          continue;
        }
        switch (st) {
          case Data:
            if (b == kIac)
              st = Iac;
            else
              data.push_back(b);
            break;
          case Iac:
            st = Data;
            if (b == kIac)
              data.push_back(b);
            else if (b >= kWill && b <= kDont) {
              verb = b;
              st = Verb;
            } else if (b == kSb) {
              sb.clear();
              st = Sb;
            }
            break;
          case Verb:
            Negotiate(verb, b, &reply);
            st = Data;
            break;
          case Sb:
            if (b == kIac)
              st = SbIac;
            else
              sb.push_back(b);
            break;
          case SbIac:
            if (b == kIac) {
              sb.push_back(b);
              st = Sb;
              break;
            }
            st = Data;
            OnSub(sb, &reply);
            break;
        }
      }
      Send(fd, reply);
      while (script_.requestSize > 0 && data.size() >= script_.requestSize) {
        data.erase(data.begin(), data.begin() + static_cast<long>(script_.requestSize));
        Pause(script_.answerDelay);
        std::vector<uint8_t> wire;
        if (script_.telnet)
          TelnetCodec::Escape(script_.answer.data(), script_.answer.size(), &wire);
        else
          wire = script_.answer;
        const std::size_t half = wire.size() / 2;
        Send(fd, std::vector<uint8_t>(wire.begin(), wire.begin() + static_cast<long>(half)));
        if (script_.dropAfterAnswers >= 0 && answers >= script_.dropAfterAnswers) return;
        Send(fd, script_.noise);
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
    pst_ = PData;
    std::vector<uint8_t> block;
    if (script_.stormForever) {
      for (int i = 0; i < 2048; ++i)
        block.insert(block.end(), {kIac, kWill, kBinary, kIac, kWont, kBinary});
    } else {
      const Bytes report = BuildFrame("SWDN", {0x00, 0x00, 0x00, 0x01});
      Bytes reports;
      while (reports.size() < 16384) reports.insert(reports.end(), report.begin(), report.end());
      if (script_.telnet)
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
      pollfd p[2] = {{fd, static_cast<short>(POLLOUT | (script_.stormForever ? 0 : POLLIN)), 0},
                     {stop_[0], POLLIN, 0}};
      if (poll(p, 2, -1) <= 0 || (p[1].revents & POLLIN)) return;
      if (p[0].revents & (POLLERR | POLLHUP)) return;
      if (p[0].revents & POLLIN) {
        uint8_t buf[4096];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        {
          std::lock_guard<std::mutex> lock(mu_);
          received_.insert(received_.end(), buf, buf + n);
        }
        arrived_.notify_all();
        std::vector<uint8_t> owed;
        ParseClient(buf, static_cast<std::size_t>(n), &data, &owed);
        while (script_.requestSize > 0 && data.size() >= script_.requestSize) {
          data.erase(data.begin(), data.begin() + static_cast<long>(script_.requestSize));
          if (script_.telnet)
            TelnetCodec::Escape(script_.answer.data(), script_.answer.size(), &owed);
          else
            owed.insert(owed.end(), script_.answer.begin(), script_.answer.end());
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
      if (!script_.telnet) {
        data->push_back(b);
        continue;
      }
      switch (pst_) {
        case PData:
          if (b == kIac)
            pst_ = PIac;
          else
            data->push_back(b);
          break;
        case PIac:
          pst_ = PData;
          if (b == kIac)
            data->push_back(b);
          else if (b >= kWill && b <= kDont) {
            pverb_ = b;
            pst_ = PVerb;
          } else if (b == kSb) {
            psb_.clear();
            pst_ = PSb;
          }
          break;
        case PVerb:
          Negotiate(pverb_, b, reply);
          pst_ = PData;
          break;
        case PSb:
          if (b == kIac)
            pst_ = PSbIac;
          else
            psb_.push_back(b);
          break;
        case PSbIac:
          if (b == kIac) {
            psb_.push_back(b);
            pst_ = PSb;
            break;
          }
          pst_ = PData;
          OnSub(psb_, reply);
          break;
      }
    }
  }

  void Negotiate(uint8_t verb, uint8_t opt, std::vector<uint8_t>* reply) {
    using namespace telnet;
    const bool askUs = verb == kDo || verb == kDont;  // the client asks about our side
    const bool enable = verb == kWill || verb == kDo;
    uint8_t answer;
    if (script_.agreeToEverything) {
      answer = askUs ? (enable ? kWill : kWont) : (enable ? kDo : kDont);
    } else if (!enable) {
      return;
    } else if (verb == kWill && opt == kComPort) {
      answer = script_.refuseComPort ? kDont : kDo;
    } else if (opt == kBinary && script_.refuseBinary) {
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
      std::lock_guard<std::mutex> lock(mu_);
      subs_.push_back(sb);
    }
    if (sb.size() < 3 || sb[0] != kComPort) return;
    std::vector<uint8_t> value(sb.begin() + 2, sb.end());
    if (sb[1] == kSetControl) return;  // like ser2net on a pty: no acknowledgement
    if (sb[1] == kSetBaud && script_.baudAck != 0) {
      const uint32_t b = script_.baudAck;
      value = {static_cast<uint8_t>(b >> 24), static_cast<uint8_t>(b >> 16),
               static_cast<uint8_t>(b >> 8), static_cast<uint8_t>(b)};
    }
    const uint8_t byteAck = sb[1] == kSetDataSize   ? script_.dataSizeAck
                            : sb[1] == kSetParity   ? script_.parityAck
                            : sb[1] == kSetStopSize ? script_.stopSizeAck
                                                    : uint8_t{0};
    if (byteAck != 0) value = {byteAck};
    reply->insert(reply->end(), {kIac, kSb, kComPort, static_cast<uint8_t>(sb[1] + kServerOffset)});
    TelnetCodec::Escape(value.data(), value.size(), reply);
    reply->insert(reply->end(), {kIac, kSe});
  }

  FakeScript script_;
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  std::vector<uint8_t> received_;
  std::vector<std::vector<uint8_t>> subs_;
  enum { PData, PIac, PVerb, PSb, PSbIac } pst_ = PData;  // ParseClient's state (server thread)
  uint8_t pverb_ = 0;
  std::vector<uint8_t> psb_;
  std::thread thread_;
};

}  // namespace deze::test
