// The command line's POSIX calls: signals through signalfd, and reading
// the terminal while a stop can come.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <thread>

#include "os.h"

namespace deze::cli {

namespace os {

std::optional<char> ReadTerminalChar(int inFd, StopToken& stop) {
  for (;;) {
    pollfd fds[2] = {{inFd, POLLIN, 0}, {stop.Fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents || stop.Requested()) return std::nullopt;
    char c;
    if (::read(inFd, &c, 1) <= 0) return std::nullopt;
    return c;
  }
}

}  // namespace os

struct SignalWatcher::Impl {
  int signalFd = -1;
  int quit[2] = {-1, -1};
  std::thread thread;
};

SignalWatcher::SignalWatcher(StopToken& token) : m_impl(std::make_unique<Impl>()) {
  // A closed output pipe becomes an error on write rather than the end of the process
  // with the port left configured.
  signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  m_impl->signalFd = signalfd(-1, &set, SFD_CLOEXEC);
  if (m_impl->signalFd < 0 || ::pipe2(m_impl->quit, O_CLOEXEC) != 0) {
    // Without the watcher, Ctrl-C keeps its default effect.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return;
  }
  m_impl->thread = std::thread([this, &token] {
    pollfd fds[2] = {{m_impl->signalFd, POLLIN, 0}, {m_impl->quit[0], POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      if (fds[0].revents & POLLIN) {
        signalfd_siginfo info;
        if (::read(m_impl->signalFd, &info, sizeof info) == sizeof info) token.Request();
      }
    }
  });
}

SignalWatcher::~SignalWatcher() {
  if (m_impl->thread.joinable()) {
    const char c = 1;
    [[maybe_unused]] ssize_t w = ::write(m_impl->quit[1], &c, 1);
    m_impl->thread.join();
  }
  if (m_impl->signalFd >= 0) ::close(m_impl->signalFd);
  for (int fd : m_impl->quit)
    if (fd >= 0) ::close(fd);
}

}  // namespace deze::cli
