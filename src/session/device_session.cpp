#include "session/device_session.h"

#include <algorithm>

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
  // A closed port names the device the new settings lead to (State), not the last one.
  if (!m_serial.IsOpen()) m_serial.m_settings = s;
}

void DeviceSession::SetFrameSink(std::function<void(const RxFrame&)> sink) {
  m_frameSink = std::move(sink);
}

void DeviceSession::SetRxTap(std::function<void(const RxFrame&)> tap) { m_rxTap = std::move(tap); }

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
  {
    // Nothing more comes from this port: what it owed is forgotten.
    std::lock_guard<std::mutex> lock(m_waitMutex);
    m_owed.clear();
  }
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
    if (m_waiter.expecting) OweForLocked(m_waiter, std::chrono::steady_clock::now());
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

void DeviceSession::OweLocked(const Bytes& request, std::chrono::steady_clock::time_point expires,
                              uint64_t txId, RequestOrigin origin, bool repeatable) {
  m_owed.push_back(
      Owed{CodeOf(request.data(), request.size()), request, expires, txId, origin, repeatable});
}

void DeviceSession::ForgetOwed(uint64_t txId) {
  std::lock_guard<std::mutex> lock(m_waitMutex);
  std::erase_if(m_owed, [&](const Owed& o) { return o.txId == txId; });
}

void DeviceSession::OweForLocked(const Waiter& w, std::chrono::steady_clock::time_point now) {
  auto expires = now + kLateAnswerGuard;
  if (w.inheritedExpiry && *w.inheritedExpiry < expires) expires = *w.inheritedExpiry;
  OweLocked(w.request, expires, w.id, w.origin, true);
}

DeviceSession::Payment DeviceSession::PayOwedLocked(const std::string& code,
                                                    std::chrono::steady_clock::time_point now,
                                                    RequestOrigin* origin) {
  std::erase_if(m_owed, [&](const Owed& o) { return o.expires <= now; });
  const auto it =
      std::find_if(m_owed.begin(), m_owed.end(), [&](const Owed& o) { return o.code == code; });
  if (it == m_owed.end()) return Payment::NotOwed;
  const bool waiting = m_waiter.Awaits(code);
  Owed paid = std::move(*it);
  // The unit answers in order: the owed answers before this one are not coming.
  m_owed.erase(m_owed.begin(), it + 1);
  if (waiting && paid.repeatable && m_waiter.request == paid.request) {
    // A repeat of the owed request (a retry): the earlier answer answers it as well. Its
    // own answer is owed in turn, for no longer than the earlier one was: if the earlier
    // was lost, this frame was its own and nothing more comes.
    m_owed.push_front(
        Owed{paid.code, m_waiter.request, paid.expires, m_waiter.id, m_waiter.origin, true});
    return Payment::Repeat;
  }
  *origin = paid.origin;
  // Should the request waiting now, of the same code, time out as well, this frame may
  // have been its own answer and the owed one lost: its debt then ends with this one's,
  // so that one lost answer cannot make every later request time out in turn.
  if (waiting && (!m_waiter.inheritedExpiry || paid.expires < *m_waiter.inheritedExpiry))
    m_waiter.inheritedExpiry = paid.expires;
  return Payment::Late;
}

std::size_t DeviceSession::OwedAnswers() const {
  std::lock_guard<std::mutex> lock(m_waitMutex);
  return m_owed.size();
}

void DeviceSession::OnRxEvent(RxEvent&& e) {
  switch (e.kind) {
    case RxEvent::Kind::Frame: {
      ++m_framesReceived;
      if (m_beforeMatchHook) m_beforeMatchHook(e.frame);
      const std::string code = CodeOf(e.frame.bytes.data(), e.frame.bytes.size());
      bool taken = false;
      {
        // Matched and ended in one step: the transaction that matches is the one ended.
        // An answer still owed to an earlier request is that request's, whatever waits now.
        std::lock_guard<std::mutex> lock(m_waitMutex);
        RequestOrigin origin = kNoOrigin;
        const Payment paid = PayOwedLocked(code, std::chrono::steady_clock::now(), &origin);
        if (paid == Payment::Late) {
          e.frame.late = true;
          e.frame.origin = origin;
        } else if (paid == Payment::Repeat) {
          RxFrame copy = e.frame;
          EndWaitLocked(SendOutcome::Answered, {}, &copy);
          taken = true;
        } else if (m_waiter.Awaits(code)) {
          RxFrame copy = e.frame;
          EndWaitLocked(SendOutcome::Answered, {}, &copy);
          taken = true;
          // Answers come in order: whatever was owed before this request is not coming.
          m_owed.clear();
        }
      }
      m_waitCv.notify_all();
      if (m_rxTap) m_rxTap(e.frame);
      // An answer is its asker's alone; the sink gets what nobody waits for.
      if (!taken && m_frameSink) m_frameSink(e.frame);
      break;
    }
    case RxEvent::Kind::GaveUp: {
      const std::string code = CodeOf(e.frame.bytes.data(), e.frame.bytes.size());
      {
        std::lock_guard<std::mutex> lock(m_waitMutex);
        // A cut-short late answer of an earlier request ends nothing.
        RequestOrigin origin = kNoOrigin;
        const Payment paid = PayOwedLocked(code, std::chrono::steady_clock::now(), &origin);
        if (paid == Payment::Repeat) {
          EndWaitLocked(SendOutcome::GaveUp, {}, nullptr);
        } else if (paid == Payment::NotOwed && m_waiter.Awaits(code)) {
          EndWaitLocked(SendOutcome::GaveUp, {}, nullptr);
          m_owed.clear();
        }
      }
      m_waitCv.notify_all();
      break;
    }
    case RxEvent::Kind::Lost: {
      {
        std::lock_guard<std::mutex> lock(m_waitMutex);
        m_owed.clear();
      }
      EndWait(SendOutcome::TimedOut, e.error);
      if (m_lostHook) m_lostHook(e.error);
      break;
    }
  }
}

TxResult DeviceSession::SendRequest(const Bytes& frame, bool wait,
                                    std::chrono::milliseconds timeout, RequestOrigin origin) {
  return SendRequestOn(nullptr, frame, wait, timeout, origin);
}

TxResult DeviceSession::SendRequestOn(const uint64_t* generation, const Bytes& frame, bool wait,
                                      std::chrono::milliseconds timeout, RequestOrigin origin) {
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
    m_waiter.origin = origin;
    m_waiter.code = r.code;
    m_waiter.request = frame;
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
    } else {
      // Nobody waits for this answer, but it is this request's: owed from before the write
      // (the answer may come before Write returns), so that a later request with the same
      // code does not take it.
      std::lock_guard<std::mutex> wl(m_waitMutex);
      OweLocked(frame, std::chrono::steady_clock::now() + timeout + kLateAnswerGuard, id, origin,
                false);
    }
    if (!m_serial.Write(frame.data(), frame.size())) {
      if (!wait) ForgetOwed(id);
      return finish(SendOutcome::WriteFailed, m_serial.LastError());
    }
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
    // Written and not answered in time: its answer, should it still come, is owed.
    if (m_waiter.id == id) OweForLocked(m_waiter, std::chrono::steady_clock::now());
  }
  // Off the board in the same locked step that read it: a frame matched after this finds
  // nothing running, or the next transaction, which only its own code ends.
  if (m_waiter.id == id) m_waiter = Waiter{};
  return r;
}

TxResult DeviceSession::Request(const Bytes& frame, bool wait, std::chrono::milliseconds timeout,
                                RequestOrigin origin) {
  return CountedRequest(nullptr, frame, wait, timeout, origin);
}

TxResult DeviceSession::RequestOn(uint64_t generation, const Bytes& frame, bool wait,
                                  std::chrono::milliseconds timeout, RequestOrigin origin) {
  return CountedRequest(&generation, frame, wait, timeout, origin);
}

void DeviceSession::SetReception(int notifyCode, int rxMode) {
  std::lock_guard<std::mutex> lock(m_linkMutex);
  m_serial.m_notifyCode = notifyCode;
  m_serial.SetRxMode(rxMode);
}

TxResult DeviceSession::CountedRequest(const uint64_t* generation, const Bytes& frame, bool wait,
                                       std::chrono::milliseconds timeout, RequestOrigin origin) {
  ++m_started;
  {
    std::lock_guard<std::mutex> lock(m_linkMutex);
    m_serial.SetRxMode(RxModeFramed);
  }
  const TxResult r = SendRequestOn(generation, frame, wait, timeout, origin);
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
