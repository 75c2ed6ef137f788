// A raw TCP client of the SCPI server on loopback: lines out, lines in, every wait
// bounded by a deadline.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

namespace deze::test {

class ScpiClient {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects to 127.0.0.1:port; receiveBuffer > 0 shrinks the socket's receive buffer.
  explicit ScpiClient(int port, int receiveBuffer = 0) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0)
      ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(m_fd);
      m_fd = -1;
    }
  }
  ~ScpiClient() { Close(); }
  ScpiClient(const ScpiClient&) = delete;
  ScpiClient& operator=(const ScpiClient&) = delete;

  bool Connected() const { return m_fd >= 0; }
  int fd() const { return m_fd; }
  void Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

  // Sends all of `bytes`; false when the server stopped taking them before the deadline.
  bool SendRaw(const std::string& bytes,
               std::chrono::milliseconds within = std::chrono::seconds(5)) {
    const auto deadline = Clock::now() + within;
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n =
          ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{m_fd, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(left));
    }
    return true;
  }
  bool Send(const std::string& line) { return SendRaw(line + "\n"); }

  // The next line without its LF; empty at the deadline or when the server closed.
  std::optional<std::string> ReadLine(std::chrono::milliseconds within = std::chrono::seconds(5)) {
    const auto deadline = Clock::now() + within;
    for (;;) {
      const auto lf = m_buffer.find('\n');
      if (lf != std::string::npos) {
        std::string line = m_buffer.substr(0, lf);
        m_buffer.erase(0, lf + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || m_fd < 0) return std::nullopt;
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
      if (n <= 0) {
        m_closed = true;
        return std::nullopt;
      }
      m_buffer.append(buf, static_cast<std::size_t>(n));
    }
  }

  std::optional<std::string> Query(const std::string& line,
                                   std::chrono::milliseconds within = std::chrono::seconds(5)) {
    if (!Send(line)) return std::nullopt;
    return ReadLine(within);
  }

  // True once the server has closed the connection (after what it sent was read), false
  // at the deadline.
  bool WaitClosed(std::chrono::milliseconds within) {
    const auto deadline = Clock::now() + within;
    while (!m_closed) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
      if (n <= 0) m_closed = true;
    }
    return true;
  }

 private:
  int m_fd = -1;
  std::string m_buffer;
  bool m_closed = false;
};

}  // namespace deze::test
