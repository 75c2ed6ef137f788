// Writing a whole block to a non-blocking descriptor (a tty or a socket), waiting in poll()
// for room, for the POSIX devices.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace deze {

// Sleeps in poll() until fd is readable or has hung up, the wake pipe is written to, or
// timeoutMs passes; empties the wake pipe. The poll result (-1 with errno, 0 on time-out)
// and fd's revents.
struct PollResult {
  int result = 0;
  short revents = 0;
};
inline PollResult PollWithWake(int fd, int wakeRead, int timeoutMs) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wakeRead, POLLIN, 0}};
  const int r = poll(fds, 2, timeoutMs);
  if (r > 0 && (fds[1].revents & POLLIN)) {
    char drain[64];
    while (read(wakeRead, drain, sizeof drain) > 0) {
    }
  }
  return {r, fds[0].revents};
}

// 0 when every byte went; else the errno of the failure: ETIMEDOUT when timeoutMs passed,
// EIO when the other end hung up while we waited. Sockets are written without SIGPIPE.
inline int WriteAllNonBlocking(int fd, const uint8_t* p, std::size_t n, int timeoutMs,
                               bool socket) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = socket ? send(fd, p + done, n - done, MSG_DONTWAIT | MSG_NOSIGNAL)
                             : write(fd, p + done, n - done);
    if (w > 0) {
      done += static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return ETIMEDOUT;
    pollfd pf{fd, POLLOUT, 0};
    const int r = poll(&pf, 1, static_cast<int>(left));
    if (r > 0 && (pf.revents & (POLLHUP | POLLERR | POLLNVAL)) && !socket) return EIO;
  }
  return 0;
}

}  // namespace deze
