// The main window's own rules around the session, for the main window only (the scan window
// and the other front-ends use the session as it is):
//  - while one of its transaction boxes is open, its requests are dropped: nothing is sent
//    and nothing is shown (buttons, the timer's power reading, the firmware worker's pages);
//  - its frames reach its dispatcher through one hand-over slot: a raised pending flag and
//    the frame received last, so that several frames before the window gets round to the
//    first give one dispatch, of the last one.
// The frames handed over are the answers to its own requests and those frames of the
// session's sink that are the window's: unrequested reports, answers nobody asked for, and
// late answers to its own requests. Another front-end's late answers never reach it.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>

#include "ops/request_boxes.h"
#include "session/device_session.h"

namespace deze::ui {

// The tags on requests of the window's front-ends (RequestOrigin).
constexpr RequestOrigin kMainWindowOrigin = 1;
constexpr RequestOrigin kScanWindowOrigin = 2;

class MainWindowLink {
 public:
  explicit MainWindowLink(DeviceSession& session);
  MainWindowLink(const MainWindowLink&) = delete;
  MainWindowLink& operator=(const MainWindowLink&) = delete;

  // The sender's duty: notification code 102 and framed reception, then the request,
  // unless a transaction box is open: then nothing is sent and the result is empty. An
  // answer that comes is handed over to the window. Any thread.
  std::optional<TxResult> Request(const Bytes& frame, bool wait);
  // The same, sent only on the link of `generation` (the firmware download's).
  std::optional<TxResult> RequestOn(uint64_t generation, const Bytes& frame, bool wait);

  // The window's transaction boxes (A to D) open now.
  OpenBoxes& Boxes() { return m_msgBoxOpen; }
  // Requests dropped so far (diagnostics).
  uint64_t Dropped() const { return m_dropped.load(); }

  // The session's frame sink: keeps the window's frames, lets the others go. Receive thread.
  void OnUnclaimedFrame(const RxFrame& frame);
  // Keeps the frame as the last one and raises the pending flag; when it was not raised
  // already, wakes the window (m_wake) with the frame's notification code.
  void HandOver(const RxFrame& frame);
  // Takes and clears the pending flag (the window's handler of the wake-up).
  bool TakeAnswerPending() { return m_answerPending.exchange(0) != 0; }
  // The frame handed over last, once: empty when it has been taken already.
  std::optional<RxFrame> TakeFrame();

  // Queues the window's answer handler on its own thread; must not block. Set before the
  // port opens.
  std::function<void(int)> m_wake;
  std::atomic<int> m_answerPending{0};

 private:
  std::optional<TxResult> Send(const uint64_t* generation, const Bytes& frame, bool wait);

  DeviceSession& m_session;
  OpenBoxes m_msgBoxOpen;
  std::atomic<uint64_t> m_dropped{0};
  std::mutex m_frameMutex;
  std::optional<RxFrame> m_lastFrame;  // under m_frameMutex
};

}  // namespace deze::ui
