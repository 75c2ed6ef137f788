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
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return;
    termios t{};
    if (tcgetattr(fd_, &t) == 0) {
      cfmakeraw(&t);
      tcsetattr(fd_, TCSANOW, &t);
    }
  }
  ~LineClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  bool IsOpen() const { return fd_ >= 0; }

  bool Send(const Bytes& b) {
    std::size_t done = 0;
    const auto deadline = Within(std::chrono::seconds(2));
    while (done < b.size()) {
      const ssize_t n = ::write(fd_, b.data() + done, b.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EAGAIN && Clock::now() < deadline) {
        pollfd p{fd_, POLLOUT, 0};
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
    const std::size_t k = std::min(n, buf_.size());
    Bytes out(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(k));
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(k));
    return out;
  }

  // The next whole frame, assuming the stream is at a sync byte; empty at the deadline.
  std::optional<Bytes> ReadFrame(Clock::time_point deadline) {
    if (!Fill(kHeaderSize, deadline)) return std::nullopt;
    const std::size_t size =
        kHeaderSize + 2u * LengthField(buf_.data(), buf_.size()) + kChecksumSize;
    if (!Fill(size, deadline)) return std::nullopt;
    return Read(size, deadline);
  }

  // True once the other end has closed the pty.
  bool WaitForHangUp(Clock::time_point deadline) {
    while (true) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, MsLeft(deadline)) > 0 && (p.revents & POLLHUP)) return true;
      if (Clock::now() >= deadline) return false;
      uint8_t drop[256];
      (void)!::read(fd_, drop, sizeof drop);
    }
  }

 private:
  static int MsLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<long long>(0, left + 1));
  }

  bool Fill(std::size_t n, Clock::time_point deadline) {
    while (buf_.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, MsLeft(deadline));
      if (ready > 0 && (p.revents & POLLIN)) {
        uint8_t chunk[4096];
        const ssize_t got = ::read(fd_, chunk, sizeof chunk);
        if (got > 0) {
          buf_.insert(buf_.end(), chunk, chunk + got);
          continue;
        }
      }
      if ((ready > 0 && (p.revents & POLLHUP)) || Clock::now() >= deadline) return false;
    }
    return true;
  }

  int fd_ = -1;
  Bytes buf_;
};

}  // namespace deze::sim::test
