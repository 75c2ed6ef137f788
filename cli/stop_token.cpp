/*
 * Spreads one stop request to whoever is waiting, and turns SIGINT and SIGTERM into such a
 * request. Request() sets the flag, writes a byte to a pipe for those who poll, wakes WaitUntil()
 * and runs the OnStop() callbacks; calls after the first do nothing. SignalWatcher blocks both
 * signals and reads them from a signalfd on its own thread, so callbacks run there as ordinary
 * code, not in a signal handler. The token must outlive the watcher.
 */
#include "stop_token.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <thread>

namespace deze::cli {

StopToken::StopToken() {
  if (::pipe2(m_pipe, O_CLOEXEC | O_NONBLOCK) != 0) m_pipe[0] = m_pipe[1] = -1;
}

StopToken::~StopToken() {
  for (int fd : m_pipe)
    if (fd >= 0) ::close(fd);
}

void StopToken::Request() {
  {
    // Set under the mutex WaitUntil() holds while it tests the flag; otherwise the notify could
    // fall between its test and its sleep and be lost.
    std::lock_guard<std::mutex> lock(m_mu);
    if (m_requested.exchange(true)) return;
  }
  if (m_pipe[1] >= 0) {
    const char c = 1;
    [[maybe_unused]] ssize_t w = ::write(m_pipe[1], &c, 1);
  }
  m_cv.notify_all();
  std::lock_guard<std::mutex> lock(m_callbackMu);
  for (auto& [id, f] : m_onStop) f();
}

StopToken::Subscription StopToken::OnStop(std::function<void()> f) {
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(m_callbackMu);
    id = m_nextId++;
    m_onStop.emplace(id, f);
  }
  // Covers a stop that came before the subscription. If Request() is running at the same time, f
  // can be called from both places, so it has to bear a second call.
  if (m_requested.load()) f();
  return Subscription(this, id);
}

StopToken::Subscription::~Subscription() {
  if (!m_token) return;
  std::lock_guard<std::mutex> lock(m_token->m_callbackMu);
  m_token->m_onStop.erase(m_id);
}

bool StopToken::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(m_mu);
  return m_cv.wait_until(lock, deadline, [this] { return m_requested.load(); });
}

struct SignalWatcher::Impl {
  int signalFd = -1;
  int quit[2] = {-1, -1};
  std::thread thread;
};

SignalWatcher::SignalWatcher(StopToken& token) : m_impl(std::make_unique<Impl>()) {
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
