/*
 * Keeps incoming frames under steadily rising indexes, so that several readers, each holding its
 * own index, can search them without taking frames from one another. Push appends and wakes the
 * waiters, and WaitFor searches on from the caller's index at each wake. One mutex guards both the
 * deque and the index of its front.
 */
#include "client/frame_queue.h"

namespace deze::client {

FrameQueue::FrameQueue(StopToken& stop)
    : m_stop(stop), m_onStop(stop.OnStop([this] {
        { std::lock_guard<std::mutex> lock(m_mu); }
        // Passing through the mutex first lets a waiter that has just found no stop begin its
        // wait, so this notify cannot slip past it.
        m_cv.notify_all();
      })) {}

void FrameQueue::Push(const uint8_t* p, std::size_t n) {
  {
    std::lock_guard<std::mutex> lock(m_mu);
    m_frames.emplace_back(p, p + n);
    if (m_frames.size() > kKeep) {
      m_frames.pop_front();
      ++m_first;
    }
  }
  m_cv.notify_all();
}

uint64_t FrameQueue::End() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_first + m_frames.size();
}

std::optional<Bytes> FrameQueue::FindLocked(uint64_t* from, std::string_view code) {
  // With m_first at 10, a reader at 4 goes on at 10.
  if (*from < m_first) *from = m_first;
  while (*from < m_first + m_frames.size()) {
    const Bytes& f = m_frames[static_cast<std::size_t>(*from - m_first)];
    ++*from;
    if (code.empty() || CodeOf(f.data(), f.size()) == code) return f;
  }
  return std::nullopt;
}

std::optional<Bytes> FrameQueue::WaitFor(uint64_t* from, std::string_view code,
                                         std::chrono::steady_clock::time_point deadline,
                                         bool interruptible) {
  std::unique_lock<std::mutex> lock(m_mu);
  std::optional<Bytes> found;
  m_cv.wait_until(lock, deadline, [&] {
    found = FindLocked(from, code);
    return found.has_value() || (interruptible && m_stop.Requested());
  });
  if (!found) found = FindLocked(from, code);
  return found;
}

}  // namespace deze::client
