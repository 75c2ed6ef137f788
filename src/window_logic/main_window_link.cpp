#include "window_logic/main_window_link.h"

namespace deze::ui {

MainWindowLink::MainWindowLink(DeviceSession& session) : m_session(session) {}

std::optional<TxResult> MainWindowLink::Request(const Bytes& frame, bool wait) {
  return Send(nullptr, frame, wait);
}

std::optional<TxResult> MainWindowLink::RequestOn(uint64_t generation, const Bytes& frame,
                                                  bool wait) {
  return Send(&generation, frame, wait);
}

std::optional<TxResult> MainWindowLink::Send(const uint64_t* generation, const Bytes& frame,
                                             bool wait) {
  // Set whether the request goes out or not.
  m_session.SetReception(NotifyCodeAnswer, RxModeFramed);
  if (m_msgBoxOpen.Any()) {
    ++m_dropped;
    return std::nullopt;
  }
  TxResult r =
      generation ? m_session.RequestOn(*generation, frame, wait, kAnswerTimeout, kMainWindowOrigin)
                 : m_session.Request(frame, wait, kAnswerTimeout, kMainWindowOrigin);
  if (r.outcome == SendOutcome::Answered) HandOver(r.answer);
  return r;
}

void MainWindowLink::OnUnclaimedFrame(const RxFrame& frame) {
  // A late answer is the window's only when the window asked for it.
  if (frame.late && frame.origin != kMainWindowOrigin) return;
  HandOver(frame);
}

void MainWindowLink::HandOver(const RxFrame& frame) {
  {
    std::lock_guard<std::mutex> lock(m_frameMutex);
    // An answer comes here from its requesting thread, a report from the receive thread:
    // of two frames waiting, the one received last stays.
    if (!m_lastFrame || m_lastFrame->seq <= frame.seq) m_lastFrame = frame;
  }
  // The flag goes up before the wake-up is queued. While a wake-up is already on its way
  // another one would find the flag taken and do nothing, so it is not queued: that one
  // dispatches the frame received last.
  if (m_answerPending.exchange(1) == 0 && m_wake) m_wake(frame.notifyCode);
}

std::optional<RxFrame> MainWindowLink::TakeFrame() {
  std::lock_guard<std::mutex> lock(m_frameMutex);
  std::optional<RxFrame> f = std::move(m_lastFrame);
  m_lastFrame.reset();
  return f;
}

}  // namespace deze::ui
