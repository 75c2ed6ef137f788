// Ends the test program with a message when a scope is not left in time: for faults that
// leave a thread blocked for good (a deadlock), where no assertion could ever run and
// nothing can release the stuck thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace deze::test {

class HangWatch {
 public:
  HangWatch(std::chrono::milliseconds limit, std::string what)
      : m_what(std::move(what)), m_thread([this, limit] {
          std::unique_lock<std::mutex> lock(m_mu);
          if (m_cv.wait_for(lock, limit, [this] { return m_done; })) return;
          std::fprintf(stderr, "HangWatch: still blocked after %lld ms: %s\n",
                       static_cast<long long>(limit.count()), m_what.c_str());
          std::fflush(stderr);
          std::abort();
        }) {}
  ~HangWatch() {
    {
      std::lock_guard<std::mutex> lock(m_mu);
      m_done = true;
    }
    m_cv.notify_all();
    m_thread.join();
  }
  HangWatch(const HangWatch&) = delete;
  HangWatch& operator=(const HangWatch&) = delete;

 private:
  std::string m_what;
  std::mutex m_mu;
  std::condition_variable m_cv;
  bool m_done = false;
  std::thread m_thread;  // last: starts once the rest is ready
};

}  // namespace deze::test
