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
  ++m_linkGeneration;
  // Whoever waited on this port gets no answer from it now: told before the device is
  // released, which can take a while (a network device drains its socket). Under the link
  // lock, so a transaction that opens the port again afterwards is not the one ended.
  EndWait(SendOutcome::TimedOut,
          {LinkError::Closed, 0, m_serial.DeviceName() + ": the port was closed"});
  m_serial.Close();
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

void DeviceSession::CancelWait() { CancelRunning(nullptr); }

void DeviceSession::CancelWaitOf(std::thread::id owner) { CancelRunning(&owner); }

void DeviceSession::CancelRunning(const std::thread::id* owner) {
  {
    std::lock_guard<std::mutex> lock(m_waitMutex);
    if (m_waiter.id == 0 || !m_waiter.waits || m_waiter.done) return;
    if (owner && m_waiter.owner != *owner) return;
    m_waiter.done = true;
    m_waiter.result.outcome = SendOutcome::TimedOut;
    m_waiter.result.error = {};
  }
  m_waitCv.notify_all();
}

void DeviceSession::EndWaitLocked(SendOutcome o, const OsError& error, RxFrame* answer) {
  if (m_waiter.id == 0 || !m_waiter.expecting || m_waiter.done) return;
  m_waiter.done = true;
  m_waiter.result.outcome = o;
  m_waiter.result.error = error;
  if (answer) m_waiter.result.answer = std::move(*answer);
}

void DeviceSession::EndWait(SendOutcome o, const OsError& error) {
  {
    std::lock_guard<std::mutex> lock(m_waitMutex);
    EndWaitLocked(o, error, nullptr);
  }
  m_waitCv.notify_all();
}

void DeviceSession::OnRxEvent(RxEvent&& e) {
  switch (e.kind) {
    case RxEvent::Kind::Frame: {
      ++m_framesReceived;
      if (m_beforeMatchHook) m_beforeMatchHook(e.frame);
      const std::string code = CodeOf(e.frame.bytes.data(), e.frame.bytes.size());
      {
        // Matched and ended in one step: the transaction that matches is the one ended.
        std::lock_guard<std::mutex> lock(m_waitMutex);
        if (m_waiter.expecting && !m_waiter.done && code == m_waiter.code) {
          RxFrame copy = e.frame;
          EndWaitLocked(SendOutcome::Answered, {}, &copy);
        }
      }
      m_waitCv.notify_all();
      if (m_frameSink) m_frameSink(e.frame);
      break;
    }
    case RxEvent::Kind::GaveUp: {
      const std::string code = CodeOf(e.frame.bytes.data(), e.frame.bytes.size());
      {
        std::lock_guard<std::mutex> lock(m_waitMutex);
        if (m_waiter.expecting && !m_waiter.done && code == m_waiter.code)
          EndWaitLocked(SendOutcome::GaveUp, {}, nullptr);
      }
      m_waitCv.notify_all();
      break;
    }
    case RxEvent::Kind::Lost:
      EndWait(SendOutcome::TimedOut, e.error);
      if (m_lostHook) m_lostHook(e.error);
      break;
  }
}

TxResult DeviceSession::SendRequest(const Bytes& frame, bool wait,
                                    std::chrono::milliseconds timeout) {
  return SendRequestOn(nullptr, frame, wait, timeout);
}

TxResult DeviceSession::SendRequestOn(const uint64_t* generation, const Bytes& frame, bool wait,
                                      std::chrono::milliseconds timeout) {
  std::lock_guard<std::mutex> tx(m_txMutex);
  TxResult r;
  r.code = CodeOf(frame.data(), frame.size());
  uint64_t id = 0;
  {
    // Running from here on, so that a cancel during the open or the write reaches it.
    std::lock_guard<std::mutex> wl(m_waitMutex);
    id = ++m_lastTxId;
    m_waiter = Waiter{};
    m_waiter.id = id;
    m_waiter.waits = wait;
    m_waiter.owner = std::this_thread::get_id();
    m_waiter.code = r.code;
  }
  // Ends the transaction before it waits: off the board, with this outcome.
  const auto finish = [&](SendOutcome o, const OsError& error) {
    {
      std::lock_guard<std::mutex> wl(m_waitMutex);
      if (m_waiter.id == id) m_waiter = Waiter{};
    }
    r.outcome = o;
    r.error = error;
    return r;
  };
  {
    std::lock_guard<std::mutex> lock(m_linkMutex);
    if (generation && *generation != m_linkGeneration.load()) {
      return finish(SendOutcome::WriteFailed,
                    {LinkError::Closed, 0, m_serial.DeviceName() + ": the port was closed"});
    }
    if (!m_serial.IsOpen()) {
      m_serial.m_settings = m_link;
      if (!m_serial.Open()) return finish(SendOutcome::OpenFailed, m_serial.LastError());
    }
    if (wait) {
      // In place before the write: the answer may come before Write returns. A request
      // cancelled while the port was opening is not written at all.
      std::unique_lock<std::mutex> wl(m_waitMutex);
      if (m_waiter.done) {
        wl.unlock();
        return finish(SendOutcome::TimedOut, {});
      }
      m_waiter.expecting = true;
    }
    if (!m_serial.Write(frame.data(), frame.size()))
      return finish(SendOutcome::WriteFailed, m_serial.LastError());
  }
  if (!wait) return finish(SendOutcome::Sent, {});
  std::unique_lock<std::mutex> wl(m_waitMutex);
  m_waitCv.wait_until(wl, std::chrono::steady_clock::now() + timeout,
                      [&] { return m_waiter.id != id || m_waiter.done; });
  if (m_waiter.id == id && m_waiter.done) {
    r.outcome = m_waiter.result.outcome;
    r.error = m_waiter.result.error;
    r.answer = std::move(m_waiter.result.answer);
  } else {
    r.outcome = SendOutcome::TimedOut;
  }
  // Off the board in the same locked step that read it: a frame matched after this finds
  // nothing running, or the next transaction, which only its own code ends.
  if (m_waiter.id == id) m_waiter = Waiter{};
  return r;
}

TxResult DeviceSession::Request(const Bytes& frame, bool wait,
                                std::chrono::milliseconds timeout) {
  return CountedRequest(nullptr, frame, wait, timeout);
}

TxResult DeviceSession::RequestOn(uint64_t generation, const Bytes& frame, bool wait,
                                  std::chrono::milliseconds timeout) {
  return CountedRequest(&generation, frame, wait, timeout);
}

TxResult DeviceSession::CountedRequest(const uint64_t* generation, const Bytes& frame, bool wait,
                                       std::chrono::milliseconds timeout) {
  ++m_started;
  {
    std::lock_guard<std::mutex> lock(m_linkMutex);
    m_serial.m_notifyCode = NotifyCodeAnswer;
    m_serial.SetRxMode(RxModeFramed);
  }
  TxResult r;
  r.code = CodeOf(frame.data(), frame.size());
  if (!m_msgBoxOpen.load()) r = SendRequestOn(generation, frame, wait, timeout);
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
