// The frames a session hands to its frame sink (or to its receive tap), kept for a test to
// wait on and look at.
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
  // Installs itself as the session's sink: the frames no transaction took. Call before the
  // port opens.
  void Attach(DeviceSession& s) {
    s.SetFrameSink([this](const RxFrame& f) { Add(f); });
  }
  // Installs itself as the session's receive tap: every frame, answers included.
  void AttachTap(DeviceSession& s) {
    s.SetRxTap([this](const RxFrame& f) { Add(f); });
  }

  std::size_t Count() const {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_frames.size();
  }
  // Waits until at least n frames have come.
  bool WaitCount(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mu);
    return m_cv.wait_for(lock, timeout, [&] { return m_frames.size() >= n; });
  }
  // The first frame with this code at position `from` or later.
  std::optional<RxFrame> WaitCode(const std::string& code, std::chrono::milliseconds timeout,
                                  std::size_t from = 0) {
    std::unique_lock<std::mutex> lock(m_mu);
    std::optional<RxFrame> found;
    m_cv.wait_for(lock, timeout, [&] {
      for (std::size_t i = from; i < m_frames.size(); ++i) {
        if (CodeOf(m_frames[i].bytes.data(), m_frames[i].bytes.size()) == code) {
          found = m_frames[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<RxFrame> All() const {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_frames;
  }

 private:
  void Add(const RxFrame& f) {
    {
      std::lock_guard<std::mutex> lock(m_mu);
      m_frames.push_back(f);
    }
    m_cv.notify_all();
  }

  mutable std::mutex m_mu;
  std::condition_variable m_cv;
  std::vector<RxFrame> m_frames;
};

}  // namespace deze::test
