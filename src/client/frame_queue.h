// Every answer frame the receive thread delivers, kept in arrival order so that a command
// can find the answer to its own request among unrequested sweep reports, and follow the
// reports one by one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>

#include "wire/frame.h"
#include "client/stop_token.h"

namespace deze::client {

class FrameQueue {
 public:
  // Oldest frames are dropped beyond this many; a reader that falls that far behind
  // skips ahead.
  static constexpr std::size_t kKeep = 8192;

  explicit FrameQueue(StopToken& stop);

  // Receive thread.
  void Push(const uint8_t* p, std::size_t n);
  // Index the next frame will get.
  uint64_t End() const;

  // The first frame at index *from or later whose code is `code` (any code when empty);
  // *from moves past it. Waits until the deadline or, when interruptible, a stop; empty
  // then.
  std::optional<Bytes> WaitFor(uint64_t* from, std::string_view code,
                               std::chrono::steady_clock::time_point deadline,
                               bool interruptible = true);

 private:
  std::optional<Bytes> FindLocked(uint64_t* from, std::string_view code);

  StopToken& m_stop;
  mutable std::mutex m_mu;
  std::condition_variable m_cv;
  std::deque<Bytes> m_frames;
  uint64_t m_first = 0;  // index of m_frames.front()
  StopToken::Subscription m_onStop;  // last: removed before the rest goes away
};

}  // namespace deze::client
