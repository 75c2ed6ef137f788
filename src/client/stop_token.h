// Cancellation as a value: a front-end raises it (dezectl's signal watcher on Ctrl-C, the
// Python module's interrupt relay), and long waits (sweep following, power watching,
// firmware download, questions on the terminal) wake up and end cleanly.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace deze::client {

class StopToken {
 public:
  // Keeps a stop callback registered for as long as it lives.
  class Subscription {
   public:
    Subscription(StopToken* token, uint64_t id) : m_token(token), m_id(id) {}
    Subscription(Subscription&& o) noexcept : m_token(o.m_token), m_id(o.m_id) { o.m_token = nullptr; }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    Subscription& operator=(Subscription&&) = delete;
    ~Subscription();

   private:
    StopToken* m_token;
    uint64_t m_id;
  };

  StopToken();
  ~StopToken();
  StopToken(const StopToken&) = delete;
  StopToken& operator=(const StopToken&) = delete;

  // Any thread (not from a signal handler: the watcher thread calls it).
  void Request();
  bool Requested() const { return m_requested.load(); }

  // Sleeps until the deadline or a stop; true when stopped.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);
  // Runs f on the requesting thread when a stop is requested (at once if it already was),
  // while the subscription lives. f must not block; it typically notifies a condition
  // variable.
  [[nodiscard]] Subscription OnStop(std::function<void()> f);
  // Readable once stopped, for poll() next to other descriptors (-1 on Windows).
  int Fd() const { return m_pipe[0]; }

 private:
  std::atomic<bool> m_requested{false};
  std::mutex m_mu;
  std::condition_variable m_cv;
  std::mutex m_callbackMu;  // held while callbacks run and while they are removed
  std::map<uint64_t, std::function<void()>> m_onStop;
  uint64_t m_nextId = 1;
  int m_pipe[2] = {-1, -1};
};

}  // namespace deze::client
