// Every frame a session hands to its frame sink, kept for a test to wait on and look at.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "session/device_session.h"

namespace deze::test {

class ReceivedFrames {
 public:
  // Installs itself as the session's sink. Call before the port opens.
  void Attach(DeviceSession& s) {
    s.SetFrameSink([this](const RxFrame& f) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        frames_.push_back(f);
      }
      cv_.notify_all();
    });
  }

  std::size_t Count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return frames_.size();
  }
  // Waits until at least n frames have come.
  bool WaitCount(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return frames_.size() >= n; });
  }
  // The first frame with this code at position `from` or later.
  std::optional<RxFrame> WaitCode(const std::string& code, std::chrono::milliseconds timeout,
                                  std::size_t from = 0) {
    std::unique_lock<std::mutex> lock(mu_);
    std::optional<RxFrame> found;
    cv_.wait_for(lock, timeout, [&] {
      for (std::size_t i = from; i < frames_.size(); ++i) {
        if (CodeOf(frames_[i].bytes.data(), frames_[i].bytes.size()) == code) {
          found = frames_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<RxFrame> All() const {
    std::lock_guard<std::mutex> lock(mu_);
    return frames_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RxFrame> frames_;
};

}  // namespace deze::test
