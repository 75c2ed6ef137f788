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
      : what_(std::move(what)), thread_([this, limit] {
          std::unique_lock<std::mutex> lock(mu_);
          if (cv_.wait_for(lock, limit, [this] { return done_; })) return;
          std::fprintf(stderr, "HangWatch: still blocked after %lld ms: %s\n",
                       static_cast<long long>(limit.count()), what_.c_str());
          std::fflush(stderr);
          std::abort();
        }) {}
  ~HangWatch() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  HangWatch(const HangWatch&) = delete;
  HangWatch& operator=(const HangWatch&) = delete;

 private:
  std::string what_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;  // last: starts once the rest is ready
};

}  // namespace deze::test
