// A Prompter that records every box and answers from a script, for tests.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ops/prompter.h"

namespace deze::test {

// Tests queue answers and files, the code under test calls ShowBox and ChooseOpenFile, and the
// test then reads back what was asked. Neither call waits for a script entry: an empty queue gives
// a default at once, so entries must be queued before the call that needs them. One mutex guards
// the script and the record, so both sides may run on different threads.
class RecordingPrompter : public Prompter {
 public:
  struct Seen {
    BoxRequest box;
    std::thread::id thread;
  };

  BoxResult ShowBox(const BoxRequest& box) override {
    std::function<void(const BoxRequest&)> whileOpen;
    // Stands when no answer is queued: with one queued, the first YesNo box gets that one and the
    // second gets Yes. A queued answer is not checked against the box's buttons.
    BoxResult answer = box.buttons == BoxButtons::YesNo ? BoxResult::Yes : BoxResult::Ok;
    {
      std::lock_guard<std::mutex> lock(m_mu);
      m_seen.push_back({box, std::this_thread::get_id()});
      if (!m_answers.empty()) {
        answer = m_answers.front();
        m_answers.pop_front();
      }
      // Copied here to run after the lock is released: the mutex is not recursive, so a callback
      // calling Boxes() or QueueAnswer() under it would deadlock.
      whileOpen = m_whileOpen;
    }
    m_cv.notify_all();
    // This box's answer is already taken, so one queued by the callback goes to a later box.
    if (whileOpen) whileOpen(box);
    return answer;
  }

  std::optional<std::string> ChooseOpenFile(const FileRequest& req) override {
    std::lock_guard<std::mutex> lock(m_mu);
    m_lastFileRequest = req;
    // The caller sees the same result as for a queued nullopt.
    if (m_files.empty()) return std::nullopt;
    auto f = m_files.front();
    m_files.pop_front();
    return f;
  }

  void QueueAnswer(BoxResult r) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_answers.push_back(r);
  }
  void QueueFile(std::optional<std::string> f) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_files.push_back(std::move(f));
  }
  // Runs inside ShowBox, as if while the box were open.
  void WhileOpen(std::function<void(const BoxRequest&)> f) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_whileOpen = std::move(f);
  }

  std::vector<Seen> Boxes() const {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_seen;
  }
  std::vector<std::string> Texts() const {
    std::lock_guard<std::mutex> lock(m_mu);
    std::vector<std::string> t;
    for (const auto& s : m_seen) t.push_back(s.box.text);
    return t;
  }
  // Counts boxes since the last Clear, not file requests. It can return true while the nth box's
  // callback is still running.
  bool WaitForBoxes(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mu);
    return m_cv.wait_for(lock, timeout, [&] { return m_seen.size() >= n; });
  }
  // Queued answers, queued files, the callback and the last file request stay.
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mu);
    m_seen.clear();
  }
  FileRequest LastFileRequest() const {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_lastFileRequest;
  }

 private:
  mutable std::mutex m_mu;
  std::condition_variable m_cv;
  std::vector<Seen> m_seen;
  std::deque<BoxResult> m_answers;
  std::deque<std::optional<std::string>> m_files;
  std::function<void(const BoxRequest&)> m_whileOpen;
  FileRequest m_lastFileRequest;
};

}  // namespace deze::test
