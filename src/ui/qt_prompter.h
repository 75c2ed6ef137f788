// The window's Prompter: modal message boxes and the file dialog, always on the
// user-interface thread. A caller on another thread has its question queued to that thread
// and waits for the answer; CancelPending() releases such waiters at shutdown so that
// closing the window never deadlocks. Tests install an answerer instead of real boxes.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "ops/prompter.h"

namespace deze::ui {

// One box as shown: the caption and what was asked.
struct ShownBox {
  std::string caption;
  BoxRequest request;
};

class QtPrompter : public QObject, public Prompter {
  Q_OBJECT
 public:
  using Answerer = std::function<BoxResult(const ShownBox&)>;
  using FileAnswerer = std::function<std::optional<std::string>(const FileRequest&)>;

  QtPrompter();
  ~QtPrompter() override;

  // Boxes with the caption "DEZE Demo".
  BoxResult ShowBox(const BoxRequest& box) override;
  // Boxes with another caption (the data-exchange validation boxes).
  BoxResult ShowBoxCaption(const BoxRequest& box, const std::string& caption);
  std::optional<std::string> ChooseOpenFile(const FileRequest& req) override;
  // A box of another window (the scan window's), over that window; user-interface thread.
  BoxResult ShowBoxOver(QWidget* owner, const BoxRequest& box);

  // The window that owns the boxes.
  void SetOwner(QWidget* owner) { m_owner = owner; }

  // Instead of real boxes: called on the user-interface thread with each box; its result is
  // the answer. It may run the event loop ("while the box is open").
  void SetAnswerer(Answerer a) { m_answerer = std::move(a); }
  void SetFileAnswerer(FileAnswerer a) { m_fileAnswerer = std::move(a); }

  // Shutdown: callers waiting on another thread get the box's default answer (OK, No) and
  // so do later callers from other threads.
  void CancelPending();

 private:
  BoxResult ShowOnUiThread(const ShownBox& box);
  std::optional<std::string> ChooseOnUiThread(const FileRequest& req);
  bool OnUiThread() const;
  // Runs fn on the user-interface thread and waits for it; false when cancelled.
  bool RunOnUiThread(std::function<void()> fn);

  QPointer<QWidget> m_owner;
  Answerer m_answerer;
  FileAnswerer m_fileAnswerer;

  std::mutex m_mu;
  std::condition_variable m_cv;
  bool m_cancelled = false;
  uint64_t m_generation = 0;  // bumps on cancel, so late completions are ignored
};

}  // namespace deze::ui
