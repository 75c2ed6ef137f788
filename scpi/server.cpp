#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace deze::scpi {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPollSliceMs = 1000;  // idle waits wake this often to look at the stop token
constexpr std::size_t kReadChunk = 4096;

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Writes all of `text`, waiting at most kWriteTimeout for the peer to take it.
bool WriteAll(int fd, const std::string& text) {
  const auto deadline = Clock::now() + kWriteTimeout;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
  }
  return true;
}

// The peer closed, or at least ended its input. Asked only while a command waits for a
// sweep's end: a client that closes then (a VISA session at its time-out) must not keep its
// place until TCP finds out. A peer that half-closes cannot be told apart from one that
// closed, so a shell pipe's *OPC? at its end of input ends the same way.
bool PeerLeft(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

// Keep-alive finds a peer that vanished without a word (a crashed host, a pulled cable) in
// about a minute, while a session that is merely quiet costs a probe now and then.
constexpr int kKeepIdleS = 30;
constexpr int kKeepIntervalS = 10;
constexpr int kKeepProbes = 3;

void KeepAlive(int fd) {
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleS, sizeof kKeepIdleS);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalS, sizeof kKeepIntervalS);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepProbes, sizeof kKeepProbes);
}

std::string Numeric(const sockaddr* sa, int* port) {
  char host[INET6_ADDRSTRLEN] = "";
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    *port = ntohs(in6->sin6_port);
    return std::string("[") + host + "]";
  }
  const auto* in4 = reinterpret_cast<const sockaddr_in*>(sa);
  ::inet_ntop(AF_INET, &in4->sin_addr, host, sizeof host);
  *port = ntohs(in4->sin_port);
  return host;
}

bool IsLoopback(const sockaddr* sa) {
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return in6->sin6_addr.s6_addr[12] == 127;
    return false;
  }
  const auto* in4 = reinterpret_cast<const sockaddr_in*>(sa);
  return (ntohl(in4->sin_addr.s_addr) >> 24) == 127;
}

std::string PeerAddress(const sockaddr_storage& from) {
  int port = 0;
  const std::string host = Numeric(reinterpret_cast<const sockaddr*>(&from), &port);
  return host + ":" + std::to_string(port);
}

// Seconds as the log gives them: "3600 s", "0.25 s".
std::string Seconds(std::chrono::milliseconds d) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", static_cast<double>(d.count()) / 1000.0);
  return text;
}

}  // namespace

bool SplitHostPort(const std::string& hostPort, std::string* host, int* port) {
  std::string h, p;
  if (!hostPort.empty() && hostPort.front() == '[') {
    const auto close = hostPort.find(']');
    if (close == std::string::npos || close + 1 >= hostPort.size() || hostPort[close + 1] != ':')
      return false;
    h = hostPort.substr(1, close - 1);
    p = hostPort.substr(close + 2);
  } else {
    const auto colon = hostPort.rfind(':');
    if (colon == std::string::npos) return false;
    h = hostPort.substr(0, colon);
    p = hostPort.substr(colon + 1);
    if (h.find(':') != std::string::npos) return false;  // IPv6 needs brackets
  }
  if (h.empty() || p.empty() || p.size() > 5) return false;
  for (char ch : p)
    if (ch < '0' || ch > '9') return false;
  const int n = std::stoi(p);
  if (n > 65535) return false;
  *host = h;
  *port = n;
  return true;
}

Server::Server(Instrument& instrument, client::StopToken& stop)
    : m_instrument(instrument), m_stop(stop) {}

Server::~Server() {
  Reap(true);
  if (m_listenFd >= 0) ::close(m_listenFd);
}

bool Server::Listen(const std::string& hostPort, std::string* error) {
  std::string host;
  int port = 0;
  if (!SplitHostPort(hostPort, &host, &port)) {
    *error = "--listen needs HOST:PORT (a port of 0 to 65535), e.g. 127.0.0.1:5025 or [::1]:5025";
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    *error = "cannot resolve " + host + ": " + ::gai_strerror(rc);
    return false;
  }
  std::string lastError = "no address";
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastError = std::strerror(errno);
      continue;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      lastError = std::strerror(errno);
      ::close(fd);
      continue;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    int realPort = 0;
    const std::string boundHost = Numeric(reinterpret_cast<sockaddr*>(&bound), &realPort);
    m_address = boundHost + ":" + std::to_string(realPort);
    m_loopback = IsLoopback(reinterpret_cast<sockaddr*>(&bound));
    SetNonBlocking(fd);
    m_listenFd = fd;
    break;
  }
  ::freeaddrinfo(found);
  if (m_listenFd < 0) {
    *error = "cannot listen on " + hostPort + ": " + lastError;
    return false;
  }
  return true;
}

void Server::Reap(bool all) {
  for (auto it = m_peers.begin(); it != m_peers.end();) {
    Peer& p = **it;
    if (!all && !p.done.load()) {
      ++it;
      continue;
    }
    if (all && !p.done.load()) ::shutdown(p.fd, SHUT_RDWR);  // wakes a blocked read or write
    p.thread.join();
    ::close(p.fd);
    it = m_peers.erase(it);
  }
}

void Server::Log(const std::string& note) const {
  if (m_log) m_log(note);
}

void Server::Refuse(int fd, const std::string& address) {
  // Closed without a word: a VISA client reports the closed connection as an error, while
  // an error line would be read as the answer to its first query.
  ::close(fd);
  std::string holders;
  for (const auto& p : m_peers) {
    if (p->done.load()) continue;
    holders += (holders.empty() ? "" : ", ") + p->address;
  }
  std::string note =
      "refused " + address + ": all " + std::to_string(kMaxConnections) + " connections are taken";
  // A client that retries in a loop gets one line each time, the holders only when they
  // changed.
  note += holders == m_lastHolders ? ", by the same peers as before" : ", by " + holders;
  m_lastHolders = holders;
  Log(note);
}

void Server::Run() {
  while (!m_stop.Requested()) {
    pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_stop.Fd(), POLLIN, 0}};
    const int n = ::poll(fds, m_stop.Fd() >= 0 ? 2 : 1, kPollSliceMs);
    Reap(false);
    if (n <= 0 || !(fds[0].revents & POLLIN)) continue;
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    const int fd = ::accept4(m_listenFd, reinterpret_cast<sockaddr*>(&from), &fromLen,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == ECONNABORTED) ++m_accepted;  // gone before it was taken: off the queue too
      continue;                                 // or out of descriptors for now
    }
    ++m_accepted;
    const std::string address = PeerAddress(from);
    if (m_active.load() >= kMaxConnections) {
      Refuse(fd, address);
      continue;
    }
    auto peer = std::make_unique<Peer>();
    peer->fd = fd;
    peer->address = address;
    Peer* raw = peer.get();
    ++m_active;
    m_peers.push_back(std::move(peer));
    raw->thread = std::thread([this, raw] {
      Serve(*raw);
      --m_active;
      raw->done = true;
    });
  }
  m_instrument.Shutdown();
  Reap(true);
  ::close(m_listenFd);
  m_listenFd = -1;
}

void Server::Serve(Peer& peer) {
  const int fd = peer.fd;
  KeepAlive(fd);
  Connection c;
  bool left = false;  // the peer went while a command of it waited
  c.gone = [fd, &left] { return left = left || PeerLeft(fd); };
  std::string buffer;
  bool dropping = false;  // inside a line that was too long: skipped up to its end
  char chunk[kReadChunk];
  auto lastHeard = Clock::now();  // the last bytes read or the last line run
  while (!m_stop.Requested()) {
    int waitMs = kPollSliceMs;
    if (m_idleTimeout.count() > 0) {
      const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 lastHeard + m_idleTimeout - Clock::now())
                                 .count();
      if (remaining <= 0) {
        Log("closed " + peer.address + ": nothing received for " + Seconds(m_idleTimeout));
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
      if (remaining < waitMs) waitMs = static_cast<int>(remaining);
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {m_stop.Fd(), POLLIN, 0}};
    const int n = ::poll(fds, m_stop.Fd() >= 0 ? 2 : 1, waitMs);
    if (n < 0 && errno != EINTR) return;
    if (n <= 0 || !(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    // The end of the peer's input. A last line without its LF is discarded: a connection cut
    // mid-line must not run the half that arrived ("CYCL 2" of "CYCL 25").
    if (got == 0) {
      ::shutdown(fd, SHUT_RDWR);  // its end now, not when the accepting thread reaps it
      return;
    }
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return;
    }
    m_received += static_cast<uint64_t>(got);
    buffer.append(chunk, static_cast<std::size_t>(got));
    std::size_t start = 0;
    for (;;) {
      const std::size_t lf = buffer.find('\n', start);
      if (lf == std::string::npos) break;
      std::string_view line(buffer.data() + start, lf - start);
      start = lf + 1;
      if (dropping) {
        dropping = false;
        continue;
      }
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.size() > kMaxLine) {
        c.status.Push(Error{kTooMuchData, "line longer than 64 KiB"});
        continue;
      }
      const std::optional<std::string> answer = m_instrument.ExecuteLine(line, c);
      if (left) {
        Log("closed " + peer.address + ": it went while *OPC? or *WAI waited");
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
      if (answer && !WriteAll(fd, *answer + "\n")) {
        // Reset rather than close: what it left unread is discarded now, not kept in the
        // kernel for a peer that does not read.
        const linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        return;
      }
      if (m_stop.Requested()) return;
    }
    lastHeard = Clock::now();
    buffer.erase(0, start);
    // The limit counts the message without its terminator, however the bytes were split:
    // a CR at the end may be the first half of a CR LF still on its way.
    std::size_t pending = buffer.size();
    if (pending > 0 && buffer.back() == '\r') --pending;
    if (pending > kMaxLine) {
      if (!dropping) c.status.Push(Error{kTooMuchData, "line longer than 64 KiB"});
      dropping = true;
      buffer.clear();
    }
  }
}

}  // namespace deze::scpi
