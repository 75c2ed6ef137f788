/*
 * Asks the operator questions from whichever thread needs an answer. On the user-interface thread
 * a request goes straight to the modal box or file dialog; from another thread RunOnUiThread
 * queues it there and blocks the caller until it has run or CancelPending gives up on it. The
 * mutex guards the completion flags, m_cancelled and m_generation, and the condition variable
 * wakes the waiters. Cancelling is final: nothing clears m_cancelled, so later calls from other
 * threads get the default answer at once.
 */
#include "ui/qt_prompter.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QThread>
#include <memory>

namespace deze::ui {

namespace {

QMessageBox::Icon ToQt(BoxIcon i) {
  switch (i) {
    case BoxIcon::Error:
      return QMessageBox::Critical;
    case BoxIcon::Information:
      return QMessageBox::Information;
    case BoxIcon::Exclamation:
      return QMessageBox::Warning;
    case BoxIcon::Question:
      return QMessageBox::Question;
  }
  return QMessageBox::NoIcon;
}

// The answer when no box could be shown. It is No for a Yes/No question although the real box
// preselects Yes, so a shutdown does not count as consent.
BoxResult DefaultAnswer(const BoxRequest& box) {
  return box.buttons == BoxButtons::YesNo ? BoxResult::No : BoxResult::Ok;
}

// "FW Bin File (*.Bin)|*.Bin;|All Files (*.*)|*.*||" -> "FW Bin File (*.Bin);;All Files (*.*)"
QString QtFilter(const std::string& filter) {
  // The example splits into six parts, the last two empty. The loop takes the names at 0 and 2 and
  // skips the empty one at 4; the pattern parts are dropped because Qt reads the patterns from the
  // parentheses in each name.
  const QStringList parts = QString::fromStdString(filter).split('|');
  QStringList names;
  for (int i = 0; i + 1 < parts.size(); i += 2)
    if (!parts[i].isEmpty()) names << parts[i];
  return names.join(QStringLiteral(";;"));
}

}  // namespace

QtPrompter::QtPrompter() = default;
QtPrompter::~QtPrompter() { CancelPending(); }

bool QtPrompter::OnUiThread() const {
  return QCoreApplication::instance() &&
         QThread::currentThread() == QCoreApplication::instance()->thread();
}

BoxResult QtPrompter::ShowBox(const BoxRequest& box) { return ShowBoxCaption(box, kBoxCaption); }

BoxResult QtPrompter::ShowBoxCaption(const BoxRequest& box, const std::string& caption) {
  const ShownBox shown{caption, box};
  if (OnUiThread()) return ShowOnUiThread(shown);
  // The answer lives in shared state: a call that runs after its caller was released by
  // CancelPending() must not write into the caller's stack.
  auto answer = std::make_shared<BoxResult>(DefaultAnswer(box));
  if (!RunOnUiThread([this, answer, shown] { *answer = ShowOnUiThread(shown); }))
    return DefaultAnswer(box);
  return *answer;
}

// The previous owner is kept in a QPointer, so if that window is destroyed while the box is open,
// null is restored instead of a dangling pointer.
BoxResult QtPrompter::ShowBoxOver(QWidget* owner, const BoxRequest& box) {
  const QPointer<QWidget> was = m_owner;
  m_owner = owner;
  const BoxResult r = ShowBox(box);
  m_owner = was;
  return r;
}

std::optional<std::string> QtPrompter::ChooseOpenFile(const FileRequest& req) {
  if (OnUiThread()) return ChooseOnUiThread(req);
  auto answer = std::make_shared<std::optional<std::string>>();
  if (!RunOnUiThread([this, answer, req] { *answer = ChooseOnUiThread(req); })) return std::nullopt;
  return *answer;
}

BoxResult QtPrompter::ShowOnUiThread(const ShownBox& box) {
  if (m_answerer) return m_answerer(box);
  QMessageBox mb(m_owner.data());
  mb.setWindowTitle(QString::fromStdString(box.caption));
  mb.setTextFormat(Qt::PlainText);
  mb.setText(QString::fromStdString(box.request.text));
  if (!box.request.detail.empty())
    mb.setInformativeText(QString::fromStdString(box.request.detail));
  mb.setIcon(ToQt(box.request.icon));
  if (box.request.buttons == BoxButtons::YesNo) {
    mb.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    mb.setDefaultButton(QMessageBox::Yes);
    // A result other than Yes, such as dismissing the box, counts as No.
    return mb.exec() == QMessageBox::Yes ? BoxResult::Yes : BoxResult::No;
  }
  mb.setStandardButtons(QMessageBox::Ok);
  mb.exec();
  return BoxResult::Ok;
}

std::optional<std::string> QtPrompter::ChooseOnUiThread(const FileRequest& req) {
  if (m_fileAnswerer) return m_fileAnswerer(req);
  const QString file = QFileDialog::getOpenFileName(
      m_owner.data(), QString::fromStdString(req.title), QString(), QtFilter(req.filter));
  if (file.isEmpty()) return std::nullopt;
  return file.toStdString();
}

bool QtPrompter::RunOnUiThread(std::function<void()> fn) {
  auto done = std::make_shared<bool>(false);
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(m_mu);
    if (m_cancelled) return false;
    generation = m_generation;
  }
  // The queued call runs on the thread this object lives in, so the prompter has to live on the
  // user-interface thread.
  QMetaObject::invokeMethod(
      this,
      [this, done, generation, fn = std::move(fn)] {
        {
          std::lock_guard<std::mutex> lock(m_mu);
          // A cancel that came between queueing and delivery ends here, so no box opens for a
          // caller that has already left.
          if (m_cancelled || generation != m_generation) return;
        }
        // Runs without the lock: a modal box spins the event loop, and CancelPending must be able
        // to take m_mu while it is open.
        fn();
        std::lock_guard<std::mutex> lock(m_mu);
        *done = true;
        m_cv.notify_all();
      },
      Qt::QueuedConnection);
  std::unique_lock<std::mutex> lock(m_mu);
  m_cv.wait(lock, [&] { return *done || m_cancelled || generation != m_generation; });
  // An answer completed before the waiter woke still counts, even if a cancel followed it.
  return *done;
}

void QtPrompter::CancelPending() {
  std::lock_guard<std::mutex> lock(m_mu);
  m_cancelled = true;
  ++m_generation;
  m_cv.notify_all();
}

}  // namespace deze::ui
