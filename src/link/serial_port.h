// The serial port driver: opens the device from LinkSettings, writes requests, and runs
// one receive thread that reassembles answer frames and hands each one over.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "link/device.h"
#include "link/frame_reassembler.h"
#include "link/link_settings.h"
#include "wire/frame.h"

namespace deze {

constexpr int NotifyCodeAnswer = 102;
constexpr int RxModeFramed = 101;
constexpr int kWriteTimeoutMs = 10000;

// One complete answer frame, as the receive thread hands it on.
struct RxFrame {
  Bytes bytes;                                 // from the sync byte through the checksum
  uint64_t seq = 0;                            // 1 for the first frame since construction
  std::chrono::steady_clock::time_point at{};  // when its last byte was taken
  int notifyCode = 0;                          // m_notifyCode when it came
  // An answer owed to a request that had stopped waiting for it (set by the session).
  bool late = false;
  // For a late answer: the origin tag its request carried (set by the session); 0 otherwise.
  uint32_t origin = 0;
};

// What the receive thread reports, each as a value of its own.
struct RxEvent {
  enum class Kind {
    Frame,   // a whole frame: `frame`
    GaveUp,  // a frame given up as incomplete: `frame` holds its header
    Lost,    // the device vanished: `error`
  };
  Kind kind = Kind::Frame;
  RxFrame frame;
  OsError error;
};

class SerialPort {
 public:
  SerialPort();
  explicit SerialPort(std::function<std::unique_ptr<Device>()> makeDevice);
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Open, Close, Write and m_settings belong to one owner at a time (the session's link
  // lock); only the receive thread runs beside them.

  // Opens and configures the device named by m_settings, starts the receive thread and
  // raises DTR. False when already open, when the device cannot be opened or configured,
  // and at once, without touching the device, after a failed open until Close().
  bool Open();
  // Stops the receive thread, restores the line settings, drops DTR, releases the device.
  // Always true. From a callback of the receive thread (m_sink) it does the same without
  // waiting for that thread, which ends when the callback returns; Open from there fails.
  bool Close();
  // Writes one block; false when not open or the write failed.
  bool Write(const uint8_t* bytes, std::size_t count);

  // Open and the device still there. A vanished device makes this false.
  bool IsOpen() const { return m_isOpen.load() && !m_lost.load(); }

  void SetRxMode(int mode);
  int RxMode() const { return m_rxMode.load(); }

  // The last failure of the device (open, configure, write, or the receive side).
  OsError LastError() const;
  // The device's remark at the last successful open (Device::Remark).
  std::string Remark() const;
  std::string DeviceName() const;  // the COM name or the path that Open uses
  std::string DevicePath() const;  // where that name leads on this OS

  // Receive-thread wake-ups since the last open (idle cost measurement).
  uint64_t RxWakeups() const { return m_rxWakeups.load(); }

  // Where every event of the receive thread goes: set once, before the first Open. Called
  // on the receive thread; must not block.
  std::function<void(RxEvent&&)> m_sink;
  // Optional tap on every request written, for traces; set before the first Open.
  std::function<void(const uint8_t* p, std::size_t n)> m_txTap;

  std::atomic<int> m_notifyCode{0};
  LinkSettings m_settings;

 private:
  void ReceiveThread();
  bool OnReceiveThread() const;
  void Emit(RxEvent&& e);
  void SetLastError(const OsError& e);
  void FailLost(const OsError& e);

  enum class Handle { None, Failed, Held };

  std::function<std::unique_ptr<Device>()> m_makeDevice;
  std::unique_ptr<Device> m_dev;
  Handle m_handle = Handle::None;
  bool m_seekAfterLoss = false;
  std::atomic<int> m_rxMode{0};
  std::atomic<bool> m_isOpen{false};
  std::atomic<bool> m_lost{false};
  std::atomic<uint64_t> m_rxWakeups{0};
  uint64_t m_frameSeq = 0;  // receive thread only
  std::thread m_rxThread;

  mutable std::mutex m_errorMutex;
  OsError m_lastError;
  std::string m_remark;
};

}  // namespace deze
