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

// Plays the user's part without blocking: ShowBox stores the request with the calling thread's id,
// takes the next queued answer, wakes waiters and returns. A test queues answers and files first,
// then waits with WaitForBoxes and reads the record. One mutex guards all of this state, so boxes
// may come from another thread than the test's.
class RecordingPrompter : public Prompter {
 public:
  struct Seen {
    BoxRequest box;
    std::thread::id thread;
  };

  BoxResult ShowBox(const BoxRequest& box) override {
    std::function<void(const BoxRequest&)> whileOpen;
    // The fallback once the queue is empty. A queued answer replaces it without a check that it
    // fits the box's buttons.
    BoxResult answer = box.buttons == BoxButtons::YesNo ? BoxResult::Yes : BoxResult::Ok;
    {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back({box, std::this_thread::get_id()});
      if (!answers_.empty()) {
        answer = answers_.front();
        answers_.pop_front();
      }
      // Copied under the lock but called after its release: mu_ is not recursive, so a hook
      // calling Boxes or QueueAnswer would otherwise deadlock.
      whileOpen = whileOpen_;
    }
    cv_.notify_all();
    if (whileOpen) whileOpen(box);
    return answer;
  }

  std::optional<std::string> ChooseOpenFile(const FileRequest& req) override {
    std::lock_guard<std::mutex> lock(mu_);
    lastFileRequest_ = req;
    if (files_.empty()) return std::nullopt;
    auto f = files_.front();
    files_.pop_front();
    return f;
  }

  void QueueAnswer(BoxResult r) {
    std::lock_guard<std::mutex> lock(mu_);
    answers_.push_back(r);
  }
  void QueueFile(std::optional<std::string> f) {
    std::lock_guard<std::mutex> lock(mu_);
    files_.push_back(std::move(f));
  }
  // Runs inside ShowBox, as if while the box were open.
  void WhileOpen(std::function<void(const BoxRequest&)> f) {
    std::lock_guard<std::mutex> lock(mu_);
    whileOpen_ = std::move(f);
  }

  std::vector<Seen> Boxes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  std::vector<std::string> Texts() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> t;
    for (const auto& s : seen_) t.push_back(s.box.text);
    return t;
  }
  // n counts boxes since the last Clear: with two recorded, 3 waits for one more. False means the
  // time ran out.
  bool WaitForBoxes(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return seen_.size() >= n; });
  }
  // Queued answers, files and the hook stay in force.
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.clear();
  }
  FileRequest LastFileRequest() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lastFileRequest_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  std::deque<BoxResult> answers_;
  std::deque<std::optional<std::string>> files_;
  std::function<void(const BoxRequest&)> whileOpen_;
  FileRequest lastFileRequest_;
};

}  // namespace deze::test
