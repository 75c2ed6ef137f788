#include "session/device_session.h"

namespace deze {

DeviceSession::DeviceSession() {
  m_serial.m_sink = [this](RxEvent&& e) { OnRxEvent(std::move(e)); };
}

DeviceSession::DeviceSession(std::function<std::unique_ptr<Device>()> makeDevice)
    : m_serial(std::move(makeDevice)) {
  m_serial.m_sink = [this](RxEvent&& e) { OnRxEvent(std::move(e)); };
}

DeviceSession::~DeviceSession() {
  // The receive thread calls back into this object: stop it first.
  std::lock_guard<std::mutex> lock(m_linkMutex);
  m_serial.Close();
}

LinkSettings DeviceSession::Link() const {
  std::lock_guard<std::mutex> lock(m_linkMutex);
  return m_link;
}

void DeviceSession::SetLink(const LinkSettings& s) {
  std::lock_guard<std::mutex> lock(m_linkMutex);
  m_link = s;
}

void DeviceSession::SetFrameSink(std::function<void(const RxFrame&)> sink) {
  m_frameSink = std::move(sink);
}

void DeviceSession::SetLostHook(std::function<void(const OsError&)> hook) {
  m_lostHook = std::move(hook);
}

void DeviceSession::SetTxTap(std::function<void(const uint8_t*, std::size_t)> tap) {
  std::lock_guard<std::mutex> lock(m_linkMutex);
  m_serial.m_txTap = std::move(tap);
}

DeviceSession::LinkState DeviceSession::State() const {
  std::lock_guard<std::mutex> lock(m_linkMutex);
  LinkState st;
  st.open = m_serial.IsOpen();
  st.deviceName = m_serial.DeviceName();
  st.devicePath = m_serial.DevicePath();
  st.lastError = m_serial.LastError();
  st.remark = m_serial.Remark();
  return st;
}

bool DeviceSession::OpenLink(OsError* error) {
  std::lock_guard<std::mutex> lock(m_linkMutex);
  m_serial.m_settings = m_link;
  if (m_serial.IsOpen() || m_serial.Open()) return true;
  if (error) *error = m_serial.LastError();
  return false;
}

void DeviceSession::CloseLocked() {
  m_serial.Close();
  // Whoever waited on this port gets no answer from it now. Under the link lock, so that
  // a transaction that opens the port again afterwards is not ended by mistake.
  EndWait(SendOutcome::TimedOut,
          {LinkError::Closed, 0, m_serial.DeviceName() + ": the port was closed"}, nullptr);
}

void DeviceSession::Close() {
  std::lock_guard<std::mutex> lock(m_linkMutex);
  CloseLocked();
}

bool DeviceSession::Reopen(const LinkSettings& s, OsError* error) {
  std::lock_guard<std::mutex> lock(m_linkMutex);
  CloseLocked();
  m_link = s;
  m_serial.m_settings = m_link;
  if (m_serial.Open()) return true;
  if (error) *error = m_serial.LastError();
  return false;
}

void DeviceSession::CancelWait() { EndWait(SendOutcome::TimedOut, {}, nullptr); }

void DeviceSession::EndWait(SendOutcome o, const OsError& error, RxFrame* answer) {
  {
    std::lock_guard<std::mutex> lock(m_waitMutex);
    if (!m_waiter.active || m_waiter.done) return;
    m_waiter.done = true;
    m_waiter.result.outcome = o;
    m_waiter.result.error = error;
    if (answer) m_waiter.result.answer = std::move(*answer);
  }
  m_waitCv.notify_all();
}

void DeviceSession::OnRxEvent(RxEvent&& e) {
  switch (e.kind) {
    case RxEvent::Kind::Frame: {
      ++m_framesReceived;
      bool ours = false;
      {
        std::lock_guard<std::mutex> lock(m_waitMutex);
        ours = m_waiter.active && !m_waiter.done &&
               CodeOf(e.frame.bytes.data(), e.frame.bytes.size()) == m_waiter.code;
      }
      if (ours) {
        RxFrame copy = e.frame;
        EndWait(SendOutcome::Answered, {}, &copy);
      }
      if (m_frameSink) m_frameSink(e.frame);
      break;
    }
    case RxEvent::Kind::GaveUp: {
      bool ours = false;
      {
        std::lock_guard<std::mutex> lock(m_waitMutex);
        ours = m_waiter.active && !m_waiter.done &&
               CodeOf(e.frame.bytes.data(), e.frame.bytes.size()) == m_waiter.code;
      }
      if (ours) EndWait(SendOutcome::GaveUp, {}, nullptr);
      break;
    }
    case RxEvent::Kind::Lost:
      EndWait(SendOutcome::TimedOut, e.error, nullptr);
      if (m_lostHook) m_lostHook(e.error);
      break;
  }
}

TxResult DeviceSession::SendRequest(const Bytes& frame, bool wait,
                                    std::chrono::milliseconds timeout) {
  std::lock_guard<std::mutex> tx(m_txMutex);
  TxResult r;
  r.code = CodeOf(frame.data(), frame.size());
  {
    std::lock_guard<std::mutex> lock(m_linkMutex);
    if (!m_serial.IsOpen()) {
      m_serial.m_settings = m_link;
      if (!m_serial.Open()) {
        r.outcome = SendOutcome::OpenFailed;
        r.error = m_serial.LastError();
        return r;
      }
    }
    if (wait) {
      // In place before the write: the answer may come before Write returns.
      std::lock_guard<std::mutex> wl(m_waitMutex);
      m_waiter = Waiter{};
      m_waiter.active = true;
      m_waiter.code = r.code;
    }
    if (!m_serial.Write(frame.data(), frame.size())) {
      {
        std::lock_guard<std::mutex> wl(m_waitMutex);
        m_waiter = Waiter{};
      }
      r.outcome = SendOutcome::WriteFailed;
      r.error = m_serial.LastError();
      return r;
    }
  }
  if (!wait) {
    r.outcome = SendOutcome::Sent;
    return r;
  }
  std::unique_lock<std::mutex> wl(m_waitMutex);
  m_waitCv.wait_until(wl, std::chrono::steady_clock::now() + timeout,
                      [this] { return m_waiter.done; });
  if (m_waiter.done) {
    r.outcome = m_waiter.result.outcome;
    r.error = m_waiter.result.error;
    r.answer = std::move(m_waiter.result.answer);
  } else {
    r.outcome = SendOutcome::TimedOut;
  }
  m_waiter = Waiter{};
  return r;
}

TxResult DeviceSession::Request(const Bytes& frame, bool wait,
                                std::chrono::milliseconds timeout) {
  ++m_started;
  {
    std::lock_guard<std::mutex> lock(m_linkMutex);
    m_serial.m_notifyCode = NotifyCodeAnswer;
    m_serial.SetRxMode(RxModeFramed);
  }
  TxResult r;
  r.code = CodeOf(frame.data(), frame.size());
  if (!m_msgBoxOpen.load()) r = SendRequest(frame, wait, timeout);
  ++m_ended[static_cast<int>(r.outcome)];
  return r;
}

DeviceSession::Counts DeviceSession::RequestCounts() const {
  Counts c;
  c.started = m_started.load();
  for (int i = 0; i < kSendOutcomeCount; ++i) c.byOutcome[i] = m_ended[i].load();
  return c;
}

}  // namespace deze
