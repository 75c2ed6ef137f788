#include "ops/firmware_download.h"

#include <cstdio>
#include <cstdlib>

namespace deze {

std::optional<FirmwareImage> LoadFirmwareImage(Prompter& prompter) {
  const auto path = prompter.ChooseOpenFile({"", kFwFileFilter, kFwDefaultExtension});
  if (!path) return std::nullopt;
  FirmwareImage image;
  std::string reason;
  const ImageVerdict v = ReadImageFile(*path, &image, &reason);
  if (v == ImageVerdict::Ok) return image;
  if (v == ImageVerdict::CannotOpen) {
    prompter.ShowBox({kFwOpenFailedText, reason, BoxIcon::Error, BoxButtons::Ok});
  } else {
    prompter.ShowBox({kFwInvalidText, VerdictReason(v), BoxIcon::Error, BoxButtons::Ok});
  }
  return std::nullopt;
}

FirmwareDownload::FirmwareDownload(DeviceSession& session)
    : m_session(session), m_exchange([&session](uint64_t generation, const Bytes& frame) {
        return std::optional<TxResult>(session.RequestOn(generation, frame, true));
      }) {}

FirmwareDownload::~FirmwareDownload() {
  RequestStop();
  if (m_worker.joinable() && m_worker.get_id() == std::this_thread::get_id()) {
    if (m_fwThreadRunning.load()) {
      // Destroyed from onProgress: the worker would go on with a dead object.
      std::fputs("FirmwareDownload destroyed by its own worker during the download\n", stderr);
      std::abort();
    }
    // From onFinished: the worker's last step; it uses nothing of this object afterwards.
    m_worker.detach();
    return;
  }
  Join();
}

bool FirmwareDownload::Start(FirmwareImage image, QuestionPolicy policy,
                             std::function<void(const Progress&)> onProgress,
                             std::function<void(const Result&)> onFinished) {
  // The image must not change under a running worker.
  if (m_fwDownloadActive.load() || m_fwThreadRunning.load()) return false;
  if (m_worker.joinable()) m_worker.join();  // the previous worker has ended
  m_fwImage = std::move(image);
  m_linkGeneration = m_session.LinkGeneration();
  m_fwPageCount = m_fwImage.pageCount;
  m_policy = std::move(policy);
  m_onProgress = std::move(onProgress);
  m_onFinished = std::move(onFinished);
  {
    std::lock_guard<std::mutex> lock(m_mu);
    m_yesGiven = 0;
    m_errorsJoined = 0;
    m_declinedByAnswer = false;  // here, not on the worker: a No may come before it runs
    m_result.reset();
  }
  m_fwDownloadActive = 1;
  m_fwStop = 0;
  m_fwThreadRunning = 1;
  try {
    // Under the lock the worker takes first, so that m_worker is set before the worker (or a
    // callback that destroys this object) can look at it.
    std::lock_guard<std::mutex> lock(m_mu);
    m_worker = std::thread(&FirmwareDownload::FirmwareDownloadThread, this);
  } catch (const std::system_error&) {
    m_fwThreadRunning = 0;
    m_fwStop = 1;
    m_fwDownloadActive = 0;
    return false;
  }
  return true;
}

void FirmwareDownload::RequestStop() {
  {
    std::lock_guard<std::mutex> lock(m_mu);
    m_fwStop = 1;
    m_fwDownloadActive = 0;
  }
  m_cv.notify_all();
}

void FirmwareDownload::Join() {
  if (m_worker.joinable() && m_worker.get_id() != std::this_thread::get_id()) m_worker.join();
}

int FirmwareDownload::ErrorsJoinedToQuestion() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_errorsJoined;
}

std::optional<FirmwareDownload::Result> FirmwareDownload::LastResult() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_result;
}

std::optional<bool> FirmwareDownload::Ask(bool joinOpen) {
  std::unique_lock<std::mutex> lock(m_mu);
  if (!m_policy.ask) {
    if (m_yesGiven >= m_policy.yesCount) return false;
    ++m_yesGiven;
    return true;
  }
  if (m_questionOpen) {
    ++m_errorsJoined;
    if (!joinOpen) return std::nullopt;
    // Until the open question is answered or the download is stopped (the window closing
    // releases the question too).
    const uint64_t open = m_questionsDecided;
    m_cv.wait(lock, [&] { return m_questionsDecided != open || m_fwStop.load() != 0; });
    return m_questionsDecided != open && m_lastDecision;
  }
  m_questionOpen = true;
  const std::function<bool()> ask = m_policy.ask;
  lock.unlock();
  const bool yes = ask();
  lock.lock();
  m_questionOpen = false;
  m_lastDecision = yes;
  ++m_questionsDecided;
  lock.unlock();
  m_cv.notify_all();
  return yes;
}

void FirmwareDownload::QuestionFromAnswer() {
  if (!Active()) return;
  const std::optional<bool> yes = Ask(false);
  if (!yes || *yes) return;
  {
    std::lock_guard<std::mutex> lock(m_mu);
    m_declinedByAnswer = true;
  }
  RequestStop();
}

void FirmwareDownload::PauseUntil(std::chrono::steady_clock::time_point t) {
  std::unique_lock<std::mutex> lock(m_mu);
  m_cv.wait_until(lock, t, [this] { return m_fwStop.load() != 0; });
}

FirmwareDownload::Step FirmwareDownload::Exchange(
    const Bytes& frame, const std::function<bool(const DecodedAnswer&)>& confirms,
    bool resendUnconfirmed, int* attempts, Result* result) {
  PauseUntil(m_lastExchangeEnd + kFwExchangeSpacing);
  if (m_fwStop.load()) return Step::Stop;

  // Only on the link the download started on: after Close or Set COM Port nothing of it
  // goes out, and the download ends as a link failure.
  std::optional<TxResult> sent = m_exchange(m_linkGeneration, frame);
  m_lastExchangeEnd = std::chrono::steady_clock::now();
  result->answer.reset();
  result->heldBack = !sent;
  if (!sent) {
    result->cause = TxResult{};
    result->cause.code = CodeOf(frame.data(), frame.size());
    return m_fwStop.load() ? Step::Stop : Step::LinkFailed;
  }
  result->cause = std::move(*sent);
  const TxResult& tx = result->cause;
  if (tx.outcome == SendOutcome::Answered) result->answer = DecodeAnswer(tx.answer.bytes);
  if (m_fwStop.load()) return Step::Stop;

  if (tx.outcome != SendOutcome::Answered && tx.outcome != SendOutcome::GaveUp) {
    // Written but never answered: for INFW that is an install nobody confirmed.
    if (!resendUnconfirmed && tx.outcome == SendOutcome::TimedOut) return Step::Unconfirmed;
    return Step::LinkFailed;
  }
  if (result->answer && result->answer->kind == AnswerKind::StatusError) {
    *attempts = 0;
    return AskToSendAgain();
  }
  if (result->answer && confirms(*result->answer)) {
    *attempts = 0;
    return Step::Confirmed;
  }
  // A bad checksum, an answer given up as incomplete or too short, a wrong page echoed.
  if (!resendUnconfirmed) return Step::Unconfirmed;
  if (++*attempts < kFwMaxAttempts) return Step::Again;
  *attempts = 0;
  return AskToSendAgain();
}

FirmwareDownload::Step FirmwareDownload::AskToSendAgain() {
  if (Ask(true).value_or(false)) return Step::Again;
  // A No given to another request's question stops the download and is reported as such.
  return m_fwStop.load() ? Step::Stop : Step::Declined;
}

FirmwareDownload::Result FirmwareDownload::RunFirmwareDownload() {
  Result r;
  r.pageCount = m_fwPageCount.load();
  m_lastExchangeEnd = std::chrono::steady_clock::now() - kFwExchangeSpacing;
  const auto ended = [&](Step s) {
    switch (s) {
      case Step::Stop: {
        std::lock_guard<std::mutex> lock(m_mu);
        r.outcome = m_declinedByAnswer ? Outcome::Declined : Outcome::Stopped;
        return true;
      }
      case Step::Declined:
        r.outcome = Outcome::Declined;
        return true;
      case Step::LinkFailed:
        r.outcome = Outcome::LinkFailed;
        return true;
      case Step::Unconfirmed:
        r.outcome = Outcome::InstallUnconfirmed;
        return true;
      default:
        return false;
    }
  };

  int attempts = 0;
  for (int p = 0; p < r.pageCount;) {
    const Bytes frame = BuildDlfw(static_cast<uint16_t>(p), m_fwImage.Page(p));
    const Step s = Exchange(
        frame,
        [p](const DecodedAnswer& a) { return a.kind == AnswerKind::FwPage && a.pageIndex == p; },
        true, &attempts, &r);
    if (ended(s)) return r;
    if (s == Step::Confirmed) {
      r.pagesConfirmed = ++p;
      if (m_onProgress) m_onProgress({r.pagesConfirmed, r.pageCount});
    }
  }
  for (;;) {
    const Step s = Exchange(
        BuildInfw(), [](const DecodedAnswer& a) { return a.kind == AnswerKind::FwInstalled; },
        false, &attempts, &r);
    const SendOutcome o = r.cause.outcome;
    if (r.cause.code == "INFW" &&
        (o == SendOutcome::Answered || o == SendOutcome::GaveUp || o == SendOutcome::TimedOut))
      r.installSent = true;
    if (ended(s)) return r;
    if (s == Step::Confirmed) break;
  }
  r.outcome = Outcome::Completed;
  return r;
}

void FirmwareDownload::FirmwareDownloadThread() {
  if (m_workerStartHook) m_workerStartHook();
  Result r;
  r.pageCount = m_fwPageCount.load();
  if (m_fwDownloadActive.load() == 1) {
    r = RunFirmwareDownload();
  } else {
    // Ended before the worker ran: by a No to another request's question, or a stop.
    std::lock_guard<std::mutex> lock(m_mu);
    r.outcome = m_declinedByAnswer ? Outcome::Declined : Outcome::Stopped;
  }
  {
    std::lock_guard<std::mutex> lock(m_mu);
    m_result = r;
    m_fwStop = 1;
    m_fwDownloadActive = 0;
  }
  // The callback may destroy this object (see the destructor): nothing of it is used after.
  const std::function<void(const Result&)> finished = m_onFinished;
  m_fwThreadRunning = 0;
  m_cv.notify_all();
  if (finished) finished(r);
}

}  // namespace deze
