// The serial port driver: opens the device from LinkSettings, writes requests, and runs
// one receive thread that reassembles answer frames and hands each one over.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "link/device.h"
#include "link/frame_reassembler.h"
#include "link/link_settings.h"
#include "protocol/frame.h"

namespace deze {

constexpr int NotifyCodeAnswer = 102;
constexpr int RxModeFramed = 101;
constexpr int kWriteTimeoutMs = 10000;

class SerialPort {
 public:
  SerialPort();
  explicit SerialPort(std::function<std::unique_ptr<Device>()> makeDevice);
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Opens and configures the device named by m_settings, starts the receive thread and
  // raises DTR. False when already open, when the device cannot be opened or configured,
  // and at once, without touching the device, after a failed open until Close().
  bool Open();
  // Stops the receive thread, restores the line settings, drops DTR, releases the device.
  // Always true.
  bool Close();
  // Writes one block, one caller at a time; false when not open or the write failed.
  bool Write(const uint8_t* bytes, std::size_t count);

  // Open and the device still there. A vanished device makes this false.
  bool IsOpen() const { return m_isOpen.load() && !m_lost.load(); }

  void SetRxMode(int mode);
  int RxMode() const { return m_rxMode.load(); }

  // The answer-received flag: set for each frame and for each given-up frame.
  void ClearAnswerReceived();
  bool AnswerReceived() const { return m_answerReceived.load(); }
  // Sleeps until the flag is set or the deadline passes; returns the flag.
  bool WaitAnswerReceived(std::chrono::steady_clock::time_point deadline);

  struct RxFrame {
    Bytes bytes;       // the last complete answer frame
    uint64_t seq = 0;  // how many frames have been taken since construction
    std::chrono::steady_clock::time_point at{};  // when its last byte was taken
  };
  // A copy of the last frame, never torn.
  RxFrame LastFrame() const;
  uint64_t FrameSeq() const;

  const OsError& LastError() const { return m_lastError; }
  std::string DeviceName() const;  // the COM name or the path that Open uses
  std::string DevicePath() const;  // where that name leads on this OS

  // Receive-thread wake-ups since the last open (idle cost measurement).
  uint64_t RxWakeups() const { return m_rxWakeups.load(); }

  // Optional tap on every frame both ways (tx = true for requests), for traces.
  std::function<void(bool tx, const uint8_t* p, std::size_t n)> m_tap;

  // Optional: called on the receive thread when the device vanishes. Must not block.
  std::function<void()> m_onLost;

  std::atomic<int> m_notifyCode{0};
  std::function<void(int)> m_notify;  // called on the receive thread; must not block
  LinkSettings m_settings;

 private:
  void ReceiveThread();
  void SetAnswerReceived();
  void FailLost(const OsError& e);

  enum class Handle { None, Failed, Held };

  std::function<std::unique_ptr<Device>()> m_makeDevice;
  std::unique_ptr<Device> m_dev;
  Handle m_handle = Handle::None;
  bool m_seekAfterLoss = false;
  std::atomic<int> m_rxMode{0};
  std::atomic<bool> m_isOpen{false};
  std::atomic<bool> m_lost{false};
  std::atomic<bool> m_answerReceived{false};
  std::atomic<uint64_t> m_rxWakeups{0};
  std::thread m_rxThread;

  std::mutex m_writeMutex;  // one writer at a time
  mutable std::mutex m_frameMutex;
  Bytes m_rxFrame;
  uint64_t m_frameSeq = 0;
  std::chrono::steady_clock::time_point m_frameAt{};

  std::mutex m_answerMutex;
  std::condition_variable m_answerCv;

  OsError m_lastError;
};

}  // namespace deze
