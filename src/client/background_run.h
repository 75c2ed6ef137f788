// A job on a thread of its own whose results go to the caller: the job hands each item
// over through a bounded queue (while the caller does not take them, the job waits), and
// the caller takes them as they come, cancels the job and joins it. The scan window, the
// Python module and the SCPI server run their long jobs this way. A caller that waits on
// its own event loop rather than in Take learns of new items and of the end through a
// notification.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace deze::client {

template <class Item, class Result>
class BackgroundRun {
 public:
  using Clock = std::chrono::steady_clock;
  // Hands one item to the caller; false once the run is cancelled (the item is still
  // kept: what was measured before the cancel reaches the caller through TakeRest).
  using Push = std::function<bool(Item)>;
  using Job = std::function<Result(const Push&)>;

  // `cancelJob` ends what the job is doing (its waits, an exchange in progress); it may
  // be called again until the job returns, as a cancel that lands between two checks of
  // the job must not be lost. `queueLimit`: items held before the job waits.
  // `notify` (may be empty) is called on the job's thread after each item is queued and
  // once after the result is set, never with the run's lock held: it may take items or
  // read the result itself. It must not wait for the caller's thread (the caller may be
  // joining the job), so a window posts a wake-up to its own thread and returns.
  BackgroundRun(std::size_t queueLimit, std::function<void()> cancelJob,
                std::function<void()> notify = nullptr)
      : m_limit(queueLimit == 0 ? 1 : queueLimit),
        m_cancelJob(std::move(cancelJob)),
        m_notify(std::move(notify)) {}
  ~BackgroundRun() { CancelAndJoin(); }
  BackgroundRun(const BackgroundRun&) = delete;
  BackgroundRun& operator=(const BackgroundRun&) = delete;

  // Starts the job on its thread. Once only.
  void Start(Job job) {
    m_thread = std::thread([this, job = std::move(job)] {
      Result r = job([this](Item item) { return Push1(std::move(item)); });
      {
        std::lock_guard<std::mutex> lock(m_mu);
        m_result = std::move(r);
      }
      m_cv.notify_all();
      if (m_notify) m_notify();
    });
  }

  // The next item, waiting until `until` at most. Empty when none came in time or the
  // job has ended with nothing left (Ended() then).
  std::optional<Item> Take(Clock::time_point until) {
    std::unique_lock<std::mutex> lock(m_mu);
    m_cv.wait_until(lock, until, [this] { return !m_queue.empty() || m_result.has_value(); });
    if (m_queue.empty()) return std::nullopt;
    Item item = std::move(m_queue.front());
    m_queue.pop_front();
    m_cv.notify_all();  // room again for the job
    return item;
  }

  // The job has returned and every item was taken.
  bool Ended() const {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_result.has_value() && m_queue.empty();
  }
  // Waits until the job returns or `until` passes; true when it has returned.
  bool WaitForEnd(Clock::time_point until) {
    std::unique_lock<std::mutex> lock(m_mu);
    return m_cv.wait_until(lock, until, [this] { return m_result.has_value(); });
  }

  // Cancels the job and waits for it to return (not for its items to be taken).
  void CancelAndWait() {
    {
      std::lock_guard<std::mutex> lock(m_mu);
      if (!m_thread.joinable() && !m_result) return;
      m_cancelled = true;
    }
    m_cv.notify_all();
    for (;;) {
      if (m_cancelJob) m_cancelJob();
      std::unique_lock<std::mutex> lock(m_mu);
      if (m_cv.wait_for(lock, kCancelRepeat, [this] { return m_result.has_value(); })) break;
    }
  }
  void CancelAndJoin() {
    if (!m_thread.joinable()) return;
    CancelAndWait();
    m_thread.join();
  }
  // Waits for the job without cancelling it.
  void Join() {
    if (m_thread.joinable()) m_thread.join();
  }

  // The items not taken yet.
  std::deque<Item> TakeRest() {
    std::lock_guard<std::mutex> lock(m_mu);
    std::deque<Item> rest = std::move(m_queue);
    m_queue.clear();
    m_cv.notify_all();
    return rest;
  }
  // The job's result once it returned.
  std::optional<Result> ResultIfEnded() const {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_result;
  }

 private:
  static constexpr std::chrono::milliseconds kCancelRepeat{10};

  bool Push1(Item item) {
    bool open = false;
    {
      std::unique_lock<std::mutex> lock(m_mu);
      m_cv.wait(lock, [this] { return m_queue.size() < m_limit || m_cancelled; });
      m_queue.push_back(std::move(item));
      open = !m_cancelled;
    }
    m_cv.notify_all();
    if (m_notify) m_notify();
    return open;
  }

  const std::size_t m_limit;
  std::function<void()> m_cancelJob;
  std::function<void()> m_notify;
  mutable std::mutex m_mu;
  std::condition_variable m_cv;
  std::deque<Item> m_queue;
  std::optional<Result> m_result;
  bool m_cancelled = false;
  std::thread m_thread;  // last: started once the rest exists
};

}  // namespace deze::client
