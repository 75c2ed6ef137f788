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
#include <cstring>

namespace deze::scpi {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPollSliceMs = 1000;  // idle waits wake this often to look at the stop token
constexpr std::size_t kReadChunk = 4096;
constexpr const char* kTooMany = "-310,\"System error; too many connections\"\n";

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

// The connection is gone: reset, or closed both ways. A peer that only stopped sending
// (a shell pipe at its end of input) still gets every answer it asked for.
bool PeerGone(int fd) {
  pollfd p{fd, 0, 0};  // no events asked: error and hang-up only
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL));
}

// A peer that closed its socket while an answer is pending answers the next keep-alive
// probe with a reset: a wait for a sweep's end learns it within seconds, not hours.
void ProbeWhileIdle(int fd) {
  const int on = 1, idleS = 2, intervalS = 2, probes = 3;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleS, sizeof idleS);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalS, sizeof intervalS);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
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

void Server::Run() {
  while (!m_stop.Requested()) {
    pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_stop.Fd(), POLLIN, 0}};
    const int n = ::poll(fds, m_stop.Fd() >= 0 ? 2 : 1, kPollSliceMs);
    Reap(false);
    if (n <= 0 || !(fds[0].revents & POLLIN)) continue;
    const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == ECONNABORTED) ++m_accepted;  // gone before it was taken: off the queue too
      continue;                                 // or out of descriptors for now
    }
    ++m_accepted;
    if (m_active.load() >= kMaxConnections) {
      ::send(fd, kTooMany, std::strlen(kTooMany), MSG_NOSIGNAL | MSG_DONTWAIT);
      // What it already sent is read away first: closing on unread input resets the
      // connection, and the reset can overtake the line.
      char sink[kReadChunk];
      while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
      }
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
      continue;
    }
    auto peer = std::make_unique<Peer>();
    peer->fd = fd;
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
  ProbeWhileIdle(fd);
  Connection c;
  c.gone = [fd] { return PeerGone(fd); };
  std::string buffer;
  bool dropping = false;  // inside a line that was too long: skipped up to its end
  char chunk[kReadChunk];
  while (!m_stop.Requested()) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {m_stop.Fd(), POLLIN, 0}};
    const int n = ::poll(fds, m_stop.Fd() >= 0 ? 2 : 1, kPollSliceMs);
    if (n < 0 && errno != EINTR) return;
    if (n <= 0 || !(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    // The end of the peer's input. A last line without its LF is discarded: a connection cut
    // mid-line must not run the half that arrived ("CYCL 2" of "CYCL 25").
    if (got == 0) return;
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return;
    }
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
      if (answer && !WriteAll(fd, *answer + "\n")) {
        // Reset rather than close: what it left unread is discarded now, not kept in the
        // kernel for a peer that does not read.
        const linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        return;
      }
      if (m_stop.Requested()) return;
    }
    buffer.erase(0, start);
    if (buffer.size() > kMaxLine) {
      if (!dropping) c.status.Push(Error{kTooMuchData, "line longer than 64 KiB"});
      dropping = true;
      buffer.clear();
    }
  }
}

}  // namespace deze::scpi
