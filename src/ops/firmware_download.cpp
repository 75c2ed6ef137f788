#include "ops/firmware_download.h"

#include "protocol/answer_decoder.h"

namespace deze {

namespace {
// How long the worker waits for the window to handle its page's answer before it goes on
// by its own reading of that answer.
constexpr auto kHandledTimeout = std::chrono::seconds(5);
}  // namespace

FirmwareDownload::FirmwareDownload(DeviceSession& session) : m_session(session) {}

FirmwareDownload::~FirmwareDownload() {
  RequestStop();
  Join();
}

void FirmwareDownload::Notify() {
  { std::lock_guard<std::mutex> lock(m_mu); }
  m_cv.notify_all();
}

void FirmwareDownload::OnDownloadFirmware(const std::function<void()>& laserOff) {
  Prompter& p = m_session.prompter();
  // The image must not change under a running worker.
  if (m_fwDownloadActive.load() || m_fwThreadRunning.load()) {
    p.ShowBox({kFwBusyText, "", BoxIcon::Information, BoxButtons::Ok});
    return;
  }
  if (p.ShowBox({kFwConfirmText, "", BoxIcon::Question, BoxButtons::YesNo}) != BoxResult::Yes)
    return;
  if (laserOff) laserOff();
  if (!LoadFirmwareImage()) return;
  m_fwDownloadActive = 1;
  StartFirmwareDownload();
}

ImageVerdict FirmwareDownload::LoadImageFrom(const std::string& path, std::string* osReason) {
  if (m_fwThreadRunning.load()) return ImageVerdict::CannotOpen;
  FirmwareImage image;
  const ImageVerdict v = ReadImageFile(path, &image, osReason);
  if (v == ImageVerdict::Ok) {
    m_fwImage = std::move(image);
    m_fwPageCount = m_fwImage.pageCount;
  }
  return v;
}

bool FirmwareDownload::LoadFirmwareImage() {
  Prompter& p = m_session.prompter();
  const auto path = p.ChooseOpenFile({"", kFwFileFilter, kFwDefaultExtension});
  if (!path) return false;
  std::string reason;
  const ImageVerdict v = LoadImageFrom(*path, &reason);
  if (v == ImageVerdict::Ok) return true;
  if (v == ImageVerdict::CannotOpen) {
    p.ShowBox({kFwOpenFailedText, reason, BoxIcon::Error, BoxButtons::Ok});
  } else {
    p.ShowBox({kFwInvalidText, VerdictReason(v), BoxIcon::Error, BoxButtons::Ok});
  }
  return false;
}

bool FirmwareDownload::StartFirmwareDownload() {
  m_fwStop = 0;
  m_fwErrorPending = 0;
  if (m_fwThreadRunning.load()) return true;
  if (m_worker.joinable()) m_worker.join();  // the previous worker has ended
  m_fwThreadRunning = 1;
  try {
    m_worker = std::thread(&FirmwareDownload::FirmwareDownloadThread, this);
  } catch (const std::system_error&) {
    m_fwThreadRunning = 0;
    m_fwStop = 1;
    m_fwDownloadActive = 0;
    m_session.prompter().ShowBox({kFwStartFailedText, "", BoxIcon::Error, BoxButtons::Ok});
    return false;
  }
  return true;
}

void FirmwareDownload::RequestStop() {
  m_fwStop = 1;
  m_fwErrorPending = 0;
  m_fwDownloadActive = 0;
  Notify();
}

void FirmwareDownload::Join() {
  if (m_worker.joinable() && m_worker.get_id() != std::this_thread::get_id()) m_worker.join();
}

void FirmwareDownload::AnswerHandled(uint64_t seq) {
  {
    std::lock_guard<std::mutex> lock(m_mu);
    if (seq > m_handledSeq) m_handledSeq = seq;
  }
  m_cv.notify_all();
}

void FirmwareDownload::BeginQuestion(uint64_t seq) {
  {
    std::lock_guard<std::mutex> lock(m_mu);
    m_fwErrorPending = 1;
    if (seq > m_handledSeq) m_handledSeq = seq;
  }
  m_cv.notify_all();
}

void FirmwareDownload::Decide(bool retry) {
  {
    std::lock_guard<std::mutex> lock(m_mu);
    if (retry) {
      m_fwRetryPage = 1;
    } else {
      m_fwStop = 1;
      m_fwDownloadActive = 0;
    }
    // The decision is in place before the worker can see the question closed.
    m_fwErrorPending = 0;
  }
  m_cv.notify_all();
}

bool FirmwareDownload::AskQuestion() {
  {
    std::lock_guard<std::mutex> lock(m_mu);
    m_fwErrorPending = 1;
  }
  const BoxResult r = m_session.prompter().ShowBox(
      {kBoxFwDownloadQuestion, "", BoxIcon::Exclamation, BoxButtons::YesNo});
  Decide(r == BoxResult::Yes);
  return r == BoxResult::Yes;
}

void FirmwareDownload::PauseUntil(std::chrono::steady_clock::time_point t) {
  std::unique_lock<std::mutex> lock(m_mu);
  m_cv.wait_until(lock, t, [this] { return m_fwStop.load() != 0; });
}

void FirmwareDownload::WaitHandled(uint64_t seq) {
  std::unique_lock<std::mutex> lock(m_mu);
  m_cv.wait_for(lock, kHandledTimeout,
                [&] { return m_handledSeq >= seq || m_fwStop.load() != 0; });
}

void FirmwareDownload::WaitDecision() {
  std::unique_lock<std::mutex> lock(m_mu);
  m_cv.wait(lock, [this] { return m_fwErrorPending.load() == 0 || m_fwStop.load() != 0; });
}

FirmwareDownload::Step FirmwareDownload::Exchange(
    const Bytes& frame, const std::function<bool(const Bytes&)>& confirms, int* attempts) {
  m_fwRetryPage = 0;
  PauseUntil(m_lastExchangeEnd + kFwExchangeSpacing);
  if (m_fwStop.load()) return Step::Stop;

  Bytes answer;
  uint64_t seq = 0;
  const SendOutcome o = m_session.Request(frame, true, &answer, &seq);
  m_lastExchangeEnd = std::chrono::steady_clock::now();
  if (o != SendOutcome::Answered && o != SendOutcome::GaveUp) return Step::LinkFailed;

  uint16_t status = 0;
  bool confirmed = false;
  if (o == SendOutcome::Answered) {
    status = StatusWord(answer.data(), answer.size());
    confirmed = confirms(answer);
    if (m_workerAsksOnError) {
      if (status != 0) AskQuestion();
    } else {
      WaitHandled(seq);
    }
  }
  WaitDecision();
  if (m_fwStop.load()) return Step::Stop;
  if (m_fwRetryPage.load()) {  // the operator asked for it again
    *attempts = 0;
    return Step::Again;
  }
  if (confirmed) {
    *attempts = 0;
    return Step::Confirmed;
  }
  // A bad checksum, an answer given up as incomplete, a wrong page echoed, or an error
  // status nobody decided on: not delivered.
  if (++*attempts < kFwMaxAttempts) return Step::Again;
  *attempts = 0;
  return AskQuestion() ? Step::Again : Step::GaveUp;
}

FirmwareDownload::Result FirmwareDownload::RunFirmwareDownload() {
  const int pages = m_fwPageCount.load();
  m_lastExchangeEnd = std::chrono::steady_clock::now() - kFwExchangeSpacing;
  int attempts = 0;
  for (int p = 0; p < pages;) {
    const Bytes frame = BuildDlfw(static_cast<uint16_t>(p), m_fwImage.Page(p));
    const Step s = Exchange(
        frame,
        [p](const Bytes& a) {
          const DecodedAnswer d = DecodeAnswer(a);
          return d.kind == AnswerKind::FwPage && d.pageIndex == p;
        },
        &attempts);
    if (s == Step::LinkFailed) return Result::LinkFailed;
    if (s == Step::Stop) return Result::Stopped;
    if (s == Step::GaveUp) return Result::Unconfirmed;
    if (s == Step::Confirmed) {
      ++p;
      if (m_onProgress) m_onProgress(p, pages);
    }
  }
  for (;;) {
    const Step s = Exchange(
        BuildInfw(),
        [](const Bytes& a) { return DecodeAnswer(a).kind == AnswerKind::FwInstalled; }, &attempts);
    if (s == Step::LinkFailed) return Result::LinkFailed;
    if (s == Step::Stop) return Result::Stopped;
    if (s == Step::GaveUp) return Result::Unconfirmed;
    if (s == Step::Confirmed) break;
  }
  m_session.prompter().ShowBox({kFwDoneText, "", BoxIcon::Information, BoxButtons::Ok});
  return Result::Completed;
}

void FirmwareDownload::FirmwareDownloadThread() {
  Result r = Result::Stopped;
  if (m_fwDownloadActive.load() == 1) r = RunFirmwareDownload();
  m_result = r;
  m_fwStop = 1;
  m_fwDownloadActive = 0;
  m_fwThreadRunning = 0;
  Notify();
}

}  // namespace deze
