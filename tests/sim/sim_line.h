// The program's end of the line in simulator tests: the pty slave opened with plain POSIX
// calls in raw mode, with reads that wait up to a deadline.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "wire/frame.h"

namespace deze::sim::test {

using Clock = std::chrono::steady_clock;

inline Clock::time_point Within(std::chrono::milliseconds ms) { return Clock::now() + ms; }

class LineClient {
 public:
  explicit LineClient(const std::string& path) {
    m_fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m_fd < 0) return;
    termios t{};
    if (tcgetattr(m_fd, &t) == 0) {
      cfmakeraw(&t);
      tcsetattr(m_fd, TCSANOW, &t);
    }
  }
  ~LineClient() {
    if (m_fd >= 0) ::close(m_fd);
  }
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  bool IsOpen() const { return m_fd >= 0; }

  bool Send(const Bytes& b) {
    std::size_t done = 0;
    const auto deadline = Within(std::chrono::seconds(2));
    while (done < b.size()) {
      const ssize_t n = ::write(m_fd, b.data() + done, b.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EAGAIN && Clock::now() < deadline) {
        pollfd p{m_fd, POLLOUT, 0};
        ::poll(&p, 1, 10);
      } else {
        return false;
      }
    }
    return true;
  }

  // The next n bytes, or fewer if the deadline passes or the line hangs up first.
  Bytes Read(std::size_t n, Clock::time_point deadline) {
    Fill(n, deadline);
    const std::size_t k = std::min(n, m_buf.size());
    Bytes out(m_buf.begin(), m_buf.begin() + static_cast<std::ptrdiff_t>(k));
    m_buf.erase(m_buf.begin(), m_buf.begin() + static_cast<std::ptrdiff_t>(k));
    return out;
  }

  // The next whole frame, assuming the stream is at a sync byte; empty at the deadline.
  std::optional<Bytes> ReadFrame(Clock::time_point deadline) {
    if (!Fill(kHeaderSize, deadline)) return std::nullopt;
    const std::size_t size =
        kHeaderSize + 2u * LengthField(m_buf.data(), m_buf.size()) + kChecksumSize;
    if (!Fill(size, deadline)) return std::nullopt;
    return Read(size, deadline);
  }

  // True once the other end has closed the pty.
  bool WaitForHangUp(Clock::time_point deadline) {
    while (true) {
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, MsLeft(deadline)) > 0 && (p.revents & POLLHUP)) return true;
      if (Clock::now() >= deadline) return false;
      uint8_t drop[256];
      (void)!::read(m_fd, drop, sizeof drop);
    }
  }

 private:
  static int MsLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<long long>(0, left + 1));
  }

  bool Fill(std::size_t n, Clock::time_point deadline) {
    while (m_buf.size() < n) {
      pollfd p{m_fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, MsLeft(deadline));
      if (ready > 0 && (p.revents & POLLIN)) {
        uint8_t chunk[4096];
        const ssize_t got = ::read(m_fd, chunk, sizeof chunk);
        if (got > 0) {
          m_buf.insert(m_buf.end(), chunk, chunk + got);
          continue;
        }
      }
      if ((ready > 0 && (p.revents & POLLHUP)) || Clock::now() >= deadline) return false;
    }
    return true;
  }

  int m_fd = -1;
  Bytes m_buf;
};

}  // namespace deze::sim::test
