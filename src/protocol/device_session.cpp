/*
 * Carries one request at a time over the serial link and reports how it ended. Request counts the
 * call, selects framed reception and, unless a box is open, goes through SendRequestOutcome to
 * Transact, which opens the port if needed, writes and waits under m_txMutex. Transact only
 * describes a box; SendRequestOutcome shows it once the lock is released. The receive thread comes
 * in separately through NotifyAnswer.
 */
#include "protocol/device_session.h"

namespace deze {

DeviceSession::DeviceSession(Prompter& prompter) : m_prompter(prompter) {
  m_serial.m_notify = [this](int code) { NotifyAnswer(code); };
}

DeviceSession::DeviceSession(Prompter& prompter,
                             std::function<std::unique_ptr<Device>()> makeDevice)
    : m_serial(std::move(makeDevice)), m_prompter(prompter) {
  m_serial.m_notify = [this](int code) { NotifyAnswer(code); };
}

DeviceSession::~DeviceSession() {
  // The receive thread calls back into this object: stop it first.
  m_serial.Close();
}

void DeviceSession::NotifyAnswer(int code) {
  // The flag goes up before the wake-up is queued. While a wake-up is already on its way
  // another one would find the flag taken and do nothing, so it is not queued.
  if (m_answerPending.exchange(1) == 0 && m_wake) m_wake(code);
}

BoxResult DeviceSession::ShowTransactionBox(const BoxRequest& box) {
  // Until ShowBox returns, Request drops what it is given, so repeated requests cannot pile up
  // boxes behind this one.
  m_msgBoxOpen = 1;
  const BoxResult r = m_prompter.ShowBox(box);
  m_msgBoxOpen = 0;
  return r;
}

bool DeviceSession::OpenLink() {
  m_serial.m_settings = m_link;
  if (m_serial.IsOpen()) return true;
  if (m_serial.Open()) return true;
  ShowTransactionBox({kBoxOpenFailed, m_serial.LastError().text, BoxIcon::Error, BoxButtons::Ok});
  return false;
}

SendOutcome DeviceSession::Transact(const uint8_t* frame, std::size_t count, bool wait,
                                    Bytes* answer, uint64_t* answerSeq, BoxRequest* box) {
  std::lock_guard<std::mutex> lock(m_txMutex);
  // Cleared before the write: a flag left by an earlier answer would end the wait at once, and
  // clearing after the write could lose a quick reply.
  m_serial.ClearAnswerReceived();
  if (!m_serial.IsOpen()) {
    m_serial.m_settings = m_link;
    if (!m_serial.Open()) {
      *box = {kBoxOpenFailed, m_serial.LastError().text, BoxIcon::Error, BoxButtons::Ok};
      return SendOutcome::OpenFailed;
    }
  }
  // Read before the write to tell a new frame from the one already held. If the wait ends with
  // this number unchanged, no whole answer came and the outcome is GaveUp.
  const uint64_t seqBefore = m_serial.FrameSeq();
  if (!m_serial.Write(frame, count)) {
    *box = {kBoxSendFailed, m_serial.LastError().text, BoxIcon::Information, BoxButtons::Ok};
    return SendOutcome::WriteFailed;
  }
  if (!wait) return SendOutcome::Sent;
  const bool got =
      m_serial.WaitAnswerReceived(std::chrono::steady_clock::now() + kAnswerTimeout);
  if (!got) {
    std::string detail;
    // Only a port that closed during the wait adds its error; a plain timeout leaves the detail
    // empty.
    if (!m_serial.IsOpen()) detail = m_serial.LastError().text;
    *box = {kBoxTimeout, detail, BoxIcon::Information, BoxButtons::Ok};
    return SendOutcome::TimedOut;
  }
  SerialPort::RxFrame rx = m_serial.LastFrame();
  if (rx.seq == seqBefore) return SendOutcome::GaveUp;
  if (answer) *answer = std::move(rx.bytes);
  if (answerSeq) *answerSeq = rx.seq;
  return SendOutcome::Answered;
}

bool DeviceSession::SendRequest(const uint8_t* frame, std::size_t count, bool wait,
                                Bytes* answer) {
  return Succeeded(SendRequestOutcome(frame, count, wait, answer));
}

SendOutcome DeviceSession::SendRequestOutcome(const uint8_t* frame, std::size_t count, bool wait,
                                              Bytes* answer, uint64_t* answerSeq) {
  // Old bytes must not pass for a reply. *answerSeq is not reset: it changes only on Answered.
  if (answer) answer->clear();
  BoxRequest box;
  const SendOutcome o = Transact(frame, count, wait, answer, answerSeq, &box);
  // Boxes are shown after the link is released, so a box raised for one thread never
  // holds up another thread's transaction.
  switch (o) {
    case SendOutcome::OpenFailed:
      ShowTransactionBox(box);
      ShowTransactionBox({kBoxCantCommunicate, "", BoxIcon::Error, BoxButtons::Ok});
      break;
    case SendOutcome::WriteFailed:
    case SendOutcome::TimedOut:
      ShowTransactionBox(box);
      break;
    default:
      break;
  }
  return o;
}

SendOutcome DeviceSession::Request(const Bytes& frame, bool wait, Bytes* answer,
                                   uint64_t* answerSeq) {
  // Counted before the work and again by outcome after it, so started minus Ended() is the number
  // still running.
  ++m_started;
  m_serial.m_notifyCode = NotifyCodeAnswer;
  m_serial.SetRxMode(RxModeFramed);
  SendOutcome o = SendOutcome::Dropped;
  if (!m_msgBoxOpen.load()) o = SendRequestOutcome(frame.data(), frame.size(), wait, answer, answerSeq);
  ++m_ended[static_cast<int>(o)];
  return o;
}

DeviceSession::Counts DeviceSession::RequestCounts() const {
  Counts c;
  c.started = m_started.load();
  // Seven matches the values of SendOutcome. The counters are read one by one, so totals taken
  // while requests run need not add up.
  for (int i = 0; i < 7; ++i) c.byOutcome[i] = m_ended[i].load();
  return c;
}

}  // namespace deze
