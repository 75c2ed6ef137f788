/*
 * Request sets the flag once, then wakes pollers through the pipe, sleepers through the condition
 * variable and subscribers through their callbacks.
 */
#include "client/stop_token.h"

#include "client/stop_pipe.h"

namespace deze::client {

StopToken::StopToken() { detail::OpenStopPipe(m_pipe); }

StopToken::~StopToken() { detail::CloseStopPipe(m_pipe); }

void StopToken::Request() {
  {
    std::lock_guard<std::mutex> lock(m_mu);
    // Set under the mutex WaitUntil uses, so a stop cannot fall between its check and its sleep.
    if (m_requested.exchange(true)) return;
  }
  detail::RaiseStopPipe(m_pipe[1]);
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
  // Catches a stop that came before f was registered; in a close race f can run twice.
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

}  // namespace deze::client
