#include "link/serial_port.h"

#include <algorithm>

#ifdef __linux__
#include <pthread.h>
#endif

#include "link/port_names.h"

namespace deze {

namespace {
constexpr std::size_t kReadChunk = 4096;
// What the open drains at most of what waited before it (a unit or server that sends
// without pause has always more), and what the receive thread reads between two looks
// at whether the port is closing and two passes over the reassembler.
constexpr std::size_t kMaxOpenDrainBytes = 64 * 1024;
constexpr auto kMaxOpenDrain = std::chrono::milliseconds(200);
constexpr std::size_t kMaxReadPerWake = 64 * 1024;
}  // namespace

// The device is chosen at each open by where the port's name leads, so a COM name mapped
// to a URL gets a network device.
SerialPort::SerialPort() : m_makeDevice([this] { return MakeDeviceFor(DevicePath()); }) {}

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
      SetLastError(err);
      m_handle = Handle::Failed;
    }
  }
  // A failed open is latched: no further attempt until Close().
  if (m_handle == Handle::Failed) return false;

  OsError err;
  if (!m_dev->Configure(m_settings, &err)) {
    SetLastError(err);
    return false;  // the handle stays held; the next Open configures it again
  }
  // Whatever waited before the port was opened is not an answer. Done here, before the
  // receive thread exists, so nothing that arrives after Open returns is lost.
  m_dev->Purge();
  {
    uint8_t sink[256];
    OsError ignored;
    const auto until = std::chrono::steady_clock::now() + kMaxOpenDrain;
    std::size_t drained = 0;
    long got = 0;
    while (drained < kMaxOpenDrainBytes && std::chrono::steady_clock::now() < until &&
           (got = m_dev->ReadAvailable(sink, sizeof sink, &ignored)) > 0)
      drained += static_cast<std::size_t>(got);
  }
  if (OnReceiveThread()) {
    // From a callback of the receive thread: that thread cannot be replaced while it runs.
    SetLastError({LinkError::Io, 0, DeviceName() + ": cannot open from its own receive thread"});
    return false;
  }
  if (m_rxThread.joinable()) m_rxThread.join();  // a receive thread that ended on a loss
  // Cleared before the receive thread starts: a loss it reports at once must stay the last
  // error (a network server that refuses the connection just after accepting it).
  SetLastError({});
  {
    std::lock_guard<std::mutex> lock(m_errorMutex);
    m_remark = m_dev->Remark();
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
  m_seekAfterLoss = false;
  return true;
}

bool SerialPort::OnReceiveThread() const {
  return m_rxThread.joinable() && m_rxThread.get_id() == std::this_thread::get_id();
}

bool SerialPort::Close() {
  m_seekAfterLoss = false;
  if (m_isOpen.exchange(false) && m_dev) m_dev->Wake();
  // Called from a callback of the receive thread, the thread cannot wait for itself: it
  // ends when the callback returns, without touching the device again, and the next Open
  // or Close from another thread joins it.
  if (m_rxThread.joinable() && !OnReceiveThread()) m_rxThread.join();
  if (m_handle != Handle::None) {
    if (m_dev) m_dev->RestoreAndClose();
    m_dev.reset();
  }
  m_handle = Handle::None;
  m_lost = false;
  return true;
}

bool SerialPort::Write(const uint8_t* bytes, std::size_t count) {
  if (!IsOpen() || !m_dev) {
    if (m_isOpen.load() && m_lost.load()) return false;  // the loss is the last error
    SetLastError({LinkError::Io, 0, DeviceName() + ": the port is not open"});
    return false;
  }
  OsError err;
  if (!m_dev->WriteAll(bytes, count, kWriteTimeoutMs, &err)) {
    SetLastError(err);
    return false;
  }
  if (m_txTap) m_txTap(bytes, count);
  return true;
}

OsError SerialPort::LastError() const {
  std::lock_guard<std::mutex> lock(m_errorMutex);
  return m_lastError;
}

std::string SerialPort::Remark() const {
  std::lock_guard<std::mutex> lock(m_errorMutex);
  return m_remark;
}

void SerialPort::SetLastError(const OsError& e) {
  std::lock_guard<std::mutex> lock(m_errorMutex);
  m_lastError = e;
}

void SerialPort::Emit(RxEvent&& e) {
  if (m_sink) m_sink(std::move(e));
}

void SerialPort::SetRxMode(int mode) {
  if (m_rxMode.exchange(mode) != mode && m_isOpen.load() && m_dev) m_dev->Wake();
}

void SerialPort::FailLost(const OsError& e) {
  SetLastError(e);
  m_lost = true;
  // A waiting transaction need not sit out its whole time-out: no answer can come now.
  RxEvent ev;
  ev.kind = RxEvent::Kind::Lost;
  ev.error = e;
  Emit(std::move(ev));
}

void SerialPort::ReceiveThread() {
#ifdef __linux__
  pthread_setname_np(pthread_self(), "deze-rx");  // for ps, gdb and the tests' thread count
#endif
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
      for (std::size_t taken = 0;
           taken < kMaxReadPerWake && m_isOpen.load() &&
           (got = m_dev->ReadAvailable(chunk.data(), chunk.size(), &err)) > 0;
           taken += static_cast<std::size_t>(got)) {
        reasm.Push(chunk.data(), static_cast<std::size_t>(got));
        readAny = true;
        // A short read took all there was: the frame is handed on without first waiting
        // for a read that comes back empty (more bytes wake the next Wait). After a hang-up
        // the reads go on to the error that reports it.
        if (r == Device::WaitResult::Readable && static_cast<std::size_t>(got) < chunk.size())
          break;
      }
      if (got < 0 || (r == Device::WaitResult::Hangup && !readAny)) {
        if (err.kind == LinkError::None) err = MakeOsError(0, "device hung up");
        // A network server's refusal (no OS code) keeps its kind: "in use", "cannot open".
        if (err.code != 0 || (err.kind != LinkError::InUse && err.kind != LinkError::NotFound))
          err.kind = LinkError::Gone;
        FailLost(err);
      }
    } else if (r == Device::WaitResult::Error) {
      FailLost(MakeOsError(0, "device wait failed"));
    }

    for (;;) {
      const auto ev = reasm.Next(Clock::now(), m_rxMode.load() == RxModeFramed, &frame);
      if (ev == FrameReassembler::Event::None) break;
      if (ev == FrameReassembler::Event::GaveUp || ev == FrameReassembler::Event::Frame) {
        RxEvent e;
        e.kind =
            ev == FrameReassembler::Event::Frame ? RxEvent::Kind::Frame : RxEvent::Kind::GaveUp;
        e.frame.bytes = std::move(frame);
        frame = Bytes();
        if (e.kind == RxEvent::Kind::Frame) e.frame.seq = ++m_frameSeq;
        e.frame.at = Clock::now();
        e.frame.notifyCode = m_notifyCode.load();
        Emit(std::move(e));
        if (!m_isOpen.load()) return;  // closed from the callback: the device is gone
      }
    }
    if (m_lost.load()) break;  // nothing more will come from this device
  }
}

}  // namespace deze
