// Signals through signalfd, read on a thread of their own.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <thread>

#include "client/signal_watcher.h"

namespace deze::client {

struct SignalWatcher::Impl {
  // -1 marks a descriptor that was not opened, which the destructor skips.
  int signalFd = -1;
  int quit[2] = {-1, -1};
  sigset_t previousMask;
  std::thread thread;
};

SignalWatcher::SignalWatcher(StopToken& token) : m_impl(std::make_unique<Impl>()) {
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, &m_impl->previousMask);
  // signalfd reads only signals left pending, so they are blocked first; otherwise SIGINT would
  // still end the process.
  m_impl->signalFd = signalfd(-1, &set, SFD_CLOEXEC);
  if (m_impl->signalFd < 0 || ::pipe2(m_impl->quit, O_CLOEXEC) != 0) {
    // Without the watcher, Ctrl-C keeps its default effect.
    pthread_sigmask(SIG_SETMASK, &m_impl->previousMask, nullptr);
    return;
  }
  Impl* impl = m_impl.get();
  m_impl->thread = std::thread([impl, &token] {
    pollfd fds[2] = {{impl->signalFd, POLLIN, 0}, {impl->quit[0], POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) continue;  // EINTR
      // Looked at before the signal, so the destructor's byte ends the thread even with a signal
      // waiting.
      if (fds[1].revents) return;
      if (fds[0].revents & POLLIN) {
        signalfd_siginfo info;
        // The read takes the signal off the descriptor; without it poll would return at once for
        // ever.
        if (::read(impl->signalFd, &info, sizeof info) == sizeof info) token.Request();
      }
    }
  });
}

SignalWatcher::~SignalWatcher() {
  if (m_impl->thread.joinable()) {
    const char c = 1;
    [[maybe_unused]] ssize_t w = ::write(m_impl->quit[1], &c, 1);
    m_impl->thread.join();
    // The mask belongs to the calling thread, so destroy the watcher on the thread that created
    // it.
    pthread_sigmask(SIG_SETMASK, &m_impl->previousMask, nullptr);
  }
  if (m_impl->signalFd >= 0) ::close(m_impl->signalFd);
  for (int fd : m_impl->quit)
    if (fd >= 0) ::close(fd);
}

bool SignalWatcher::Watching() const { return m_impl->thread.joinable(); }

}  // namespace deze::client
