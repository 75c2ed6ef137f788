#include "link/serial_port.h"

#include <algorithm>

namespace deze {

namespace {
constexpr std::size_t kReadChunk = 4096;
}

SerialPort::SerialPort() : SerialPort(MakeDevice) {}

SerialPort::SerialPort(std::function<std::unique_ptr<Device>()> makeDevice)
    : m_makeDevice(std::move(makeDevice)) {}

SerialPort::~SerialPort() { Close(); }

std::string SerialPort::DeviceName() const {
  if (!m_settings.path.empty()) return m_settings.path;
  return ComDeviceName(m_settings.portIndex);
}

std::string SerialPort::DevicePath() const {
  if (!m_settings.path.empty()) return m_settings.path;
  return ResolveDevicePath(DeviceName());
}

bool SerialPort::Open() {
  if (m_isOpen.load()) {
    if (!m_lost.load()) return false;
    Close();  // the device vanished under us: start afresh
    m_seekAfterLoss = true;
  }
  // A device that vanished is looked for again at every open until it is back; a port
  // that never opened keeps the failed-open latch below.
  if (m_handle == Handle::Failed && m_seekAfterLoss) {
    m_dev.reset();
    m_handle = Handle::None;
  }
  if (m_handle == Handle::None) {
    m_dev = m_makeDevice();
    OsError err;
    if (m_dev->Open(DevicePath(), &err)) {
      m_handle = Handle::Held;
    } else {
      m_lastError = err;
      m_handle = Handle::Failed;
    }
  }
  // A failed open is latched: no further attempt until Close().
  if (m_handle == Handle::Failed) return false;

  OsError err;
  if (!m_dev->Configure(m_settings, &err)) {
    m_lastError = err;
    return false;  // the handle stays held; the next Open configures it again
  }
  // Whatever waited before the port was opened is not an answer. Done here, before the
  // receive thread exists, so nothing that arrives after Open returns is lost.
  m_dev->Purge();
  {
    uint8_t sink[256];
    OsError ignored;
    while (m_dev->ReadAvailable(sink, sizeof sink, &ignored) > 0) {
    }
  }
  m_lost = false;
  m_rxWakeups = 0;
  m_isOpen = true;
  try {
    m_rxThread = std::thread(&SerialPort::ReceiveThread, this);
  } catch (const std::system_error&) {
    m_isOpen = false;
    Close();
    return false;
  }
  m_dev->SetDtr(true);
  m_lastError = {};
  m_seekAfterLoss = false;
  return true;
}

bool SerialPort::Close() {
  m_seekAfterLoss = false;
  if (m_isOpen.exchange(false)) {
    if (m_dev) m_dev->Wake();
    if (m_rxThread.joinable()) m_rxThread.join();
  }
  if (m_handle != Handle::None) {
    std::lock_guard<std::mutex> lock(m_writeMutex);
    if (m_dev) m_dev->RestoreAndClose();
    m_dev.reset();
  }
  m_handle = Handle::None;
  m_lost = false;
  return true;
}

bool SerialPort::Write(const uint8_t* bytes, std::size_t count) {
  std::lock_guard<std::mutex> lock(m_writeMutex);
  if (!IsOpen() || !m_dev) return false;
  OsError err;
  if (!m_dev->WriteAll(bytes, count, kWriteTimeoutMs, &err)) {
    m_lastError = err;
    return false;
  }
  if (m_tap) m_tap(true, bytes, count);
  return true;
}

void SerialPort::SetRxMode(int mode) {
  if (m_rxMode.exchange(mode) != mode && m_isOpen.load() && m_dev) m_dev->Wake();
}

void SerialPort::ClearAnswerReceived() { m_answerReceived = false; }

void SerialPort::SetAnswerReceived() {
  {
    std::lock_guard<std::mutex> lock(m_answerMutex);
    m_answerReceived = true;
  }
  m_answerCv.notify_all();
}

bool SerialPort::WaitAnswerReceived(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(m_answerMutex);
  m_answerCv.wait_until(lock, deadline,
                        [this] { return m_answerReceived.load() || m_lost.load(); });
  return m_answerReceived.load();
}

SerialPort::RxFrame SerialPort::LastFrame() const {
  std::lock_guard<std::mutex> lock(m_frameMutex);
  return RxFrame{m_rxFrame, m_frameSeq, m_frameAt};
}

uint64_t SerialPort::FrameSeq() const {
  std::lock_guard<std::mutex> lock(m_frameMutex);
  return m_frameSeq;
}

void SerialPort::FailLost(const OsError& e) {
  m_lastError = e;
  {
    std::lock_guard<std::mutex> lock(m_answerMutex);
    m_lost = true;
  }
  // A waiting transaction need not sit out its whole time-out: no answer can come now.
  m_answerCv.notify_all();
  if (m_onLost) m_onLost();
}

void SerialPort::ReceiveThread() {
  using Clock = std::chrono::steady_clock;
  FrameReassembler reasm;
  std::vector<uint8_t> chunk(kReadChunk);
  Bytes frame;

  while (m_isOpen.load()) {
    int timeoutMs = -1;
    if (auto deadline = reasm.Deadline()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      timeoutMs = static_cast<int>(std::max<long long>(0, left));
    }
    const Device::WaitResult r = m_dev->Wait(timeoutMs);
    ++m_rxWakeups;
    if (!m_isOpen.load()) break;
    if (r == Device::WaitResult::Readable || r == Device::WaitResult::Hangup) {
      OsError err;
      long got = 0;
      bool readAny = false;
      while ((got = m_dev->ReadAvailable(chunk.data(), chunk.size(), &err)) > 0) {
        reasm.Push(chunk.data(), static_cast<std::size_t>(got));
        readAny = true;
      }
      if (got < 0 || (r == Device::WaitResult::Hangup && !readAny)) {
        if (err.kind == LinkError::None) err = MakeOsError(0, "device hung up");
        err.kind = LinkError::Gone;
        FailLost(err);
      }
    } else if (r == Device::WaitResult::Error) {
      FailLost(MakeOsError(0, "device wait failed"));
    }

    for (;;) {
      const auto ev = reasm.Next(Clock::now(), m_rxMode.load() == RxModeFramed, &frame);
      if (ev == FrameReassembler::Event::None) break;
      if (ev == FrameReassembler::Event::GaveUp) {
        SetAnswerReceived();
      } else if (ev == FrameReassembler::Event::Frame) {
        if (m_tap) m_tap(false, frame.data(), frame.size());
        {
          std::lock_guard<std::mutex> lock(m_frameMutex);
          m_rxFrame = frame;
          ++m_frameSeq;
          m_frameAt = Clock::now();
        }
        SetAnswerReceived();
        if (m_notify) m_notify(m_notifyCode.load());
      }
    }
    if (m_lost.load()) break;  // nothing more will come from this device
  }
}

}  // namespace deze
