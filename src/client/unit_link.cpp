/*
 * Exchanges requests and answers with the unit over a device session, and puts what went wrong
 * into a Failure. Exchange sends one request and waits; if no answer came, OutcomeFailure words
 * the reason, and if one came, it is decoded and AnswerFailure judges it. Frames that no request
 * took go to the queue instead, where sweep reports are picked up. A stop request cancels a wait
 * only while m_interruptible is set, which Exchange does around its request.
 */
#include "client/unit_link.h"

#include <sys/stat.h>

#include <cstdio>

#include "link/port_names.h"
#include "ops/answer_text.h"

namespace deze::client {

namespace {

// The same failure with more said about it.
Failure Extended(Failure f, const std::string& more) {
  f.reason += more;
  return f;
}

std::string Seconds(std::chrono::milliseconds ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(ms.count()) / 1000.0);
  return buf;
}

// A network server that refused the connection just after it was made: the open
// succeeded, the request then failed as the server closed.
bool ServerRefused(const OsError& e) {
  return e.kind == LinkError::InUse || e.kind == LinkError::NotFound;
}

// The port could not be opened (or a network server refused it at once).
Failure NotOpened(const std::string& os, LinkError kind) {
  Failure f{FailureKind::Link, "cannot open the port: " + os, kind};
  f.portMissing = true;
  return f;
}

}  // namespace

// Tries a URL first, then a COM name, then a bare device name, then a path. *out is written only
// on success, so a refused argument leaves the caller's value as it was.
bool ParsePort(const std::string& arg, int baud, PortSpec* out, std::string* error) {
  if (arg.empty()) {
    *error = "--port needs a COM name, a device path or a tcp:// or rfc2217:// URL";
    return false;
  }
  PortSpec p;
  p.name = arg;
  p.link.baudRate = baud;
  if (IsNetUrl(arg)) {
    NetAddress address;
    if (!ParseNetUrl(arg, &address, error)) return false;
    p.link.path = arg;  // handed to the network device as it is; never to a shell
    *out = p;
    return true;
  }
  const int com = ComNumber(arg);
  // A negative result is refused; zero goes on to the device names below.
  if (com < 0) {
    *error = "COM port numbers start at 1";
    return false;
  }
  if (com > 0) {
    // The index counts from 0: COM3 becomes 2.
    p.link.portIndex = com - 1;
  } else if (arg.find('/') == std::string::npos) {
    struct stat st {};
    const std::string dev = "/dev/" + arg;
    // ttyUSB0 becomes /dev/ttyUSB0 if that exists; otherwise the name is used as it stands.
    p.link.path = ::stat(dev.c_str(), &st) == 0 ? dev : arg;
  } else {
    p.link.path = arg;
  }
  *out = p;
  return true;
}

UnitLink::UnitLink(const PortSpec& port, StopToken& stop, Trace* trace)
    : m_port(port), m_stop(stop), m_trace(trace), m_frames(stop), m_onStop(stop.OnStop([this] {
        // Runs on the thread that requests the stop. An exchange that must finish, such as the one
        // that stops a sweep, keeps its wait.
        if (m_interruptible.load()) m_session.CancelWait();
      })) {
  m_session.SetLink(port.link);
  // The frames no request took go on to the queue (sweep reports are followed from there).
  m_session.SetFrameSink(
      [this](const RxFrame& f) { m_frames.Push(f.bytes.data(), f.bytes.size()); });
  if (m_trace) {
    // Every frame, answers included.
    m_session.SetRxTap([this](const RxFrame& f) {
      m_trace->Frame(false, f.bytes.data(), f.bytes.size());
      if (f.late) m_trace->Note("late answer to an earlier request, taken by none");
    });
    m_session.SetTxTap([this](const uint8_t* p, std::size_t n) { m_trace->Frame(true, p, n); });
    m_trace->Note("port " + port.name + " (" + m_session.State().devicePath + "), " +
                  std::to_string(port.link.baudRate) + " baud");
  }
}

UnitLink::~UnitLink() { Close(); }

void UnitLink::Close() {
  // Read before closing, so a second Close, as from the destructor, adds no further note.
  const bool wasOpen = m_session.State().open;
  m_session.Close();
  if (m_trace && wasOpen) m_trace->Note("port closed");
}

void UnitLink::SetAnswerWait(std::chrono::milliseconds w) {
  // A shorter wait is raised to kAnswerTimeout, so callers can only lengthen it.
  m_answerWait = std::max(w, std::chrono::duration_cast<std::chrono::milliseconds>(kAnswerTimeout));
}

bool UnitLink::Lost() const {
  const DeviceSession::LinkState st = m_session.State();
  // A port closed on purpose is not open either; the Gone error tells the two apart.
  return !st.open && st.lastError.kind == LinkError::Gone;
}

Failure UnitLink::LostFailure(const OsError& e) {
  return {FailureKind::Link, "the port vanished: " + e.text, e.kind};
}

Failure UnitLink::LostFailure() const { return LostFailure(m_session.State().lastError); }

Failure UnitLink::OutcomeFailure(const TxResult& r) const {
  const std::string& os = r.error.text;
  switch (r.outcome) {
    case SendOutcome::OpenFailed:
      return NotOpened(os, r.error.kind);
    case SendOutcome::WriteFailed:
      if (r.error.kind == LinkError::Gone) return LostFailure(r.error);
      if (ServerRefused(r.error)) return NotOpened(os, r.error.kind);
      return {FailureKind::Link, "cannot write to the port: " + os, r.error.kind};
    case SendOutcome::GaveUp:
      return {FailureKind::Framing,
              "the answer to " + r.code + " was cut short (incomplete frame)"};
    case SendOutcome::TimedOut:
      // A wait can also run out because the link failed under it. Those causes are sorted out
      // first, so that "no answer" is left for a unit that stayed silent on a working port.
      if (r.error.kind == LinkError::Gone) return LostFailure(r.error);
      if (ServerRefused(r.error)) return NotOpened(os, r.error.kind);
      if (r.error.kind == LinkError::Closed) return {FailureKind::Link, os, r.error.kind};
      return {FailureKind::NoAnswer, NoAnswerText(r.code) + " within " + Seconds(m_answerWait)};
    default:
      return {FailureKind::None, ""};
  }
}

std::optional<Failure> UnitLink::AnswerFailure(const DecodedAnswer& a) {
  switch (a.kind) {
    case AnswerKind::StatusError: {
      Failure f{FailureKind::UnitError, AnswerProblemText(a)};
      f.status = a.status;
      f.statusText = a.statusText;
      return f;
    }
    case AnswerKind::ChecksumError:
    case AnswerKind::Truncated:
      return Failure{FailureKind::Framing, AnswerProblemText(a)};
    default:
      // Empty means only that the answer is neither an error status nor damaged; whether it is the
      // kind expected is for the caller to check.
      return std::nullopt;
  }
}

std::string ImageProblem(ImageVerdict v, const std::string& osReason) {
  if (v == ImageVerdict::CannotOpen && !osReason.empty())
    return "cannot read the firmware file: " + osReason;
  return "invalid firmware image: " + VerdictReason(v);
}

// Why a download ended without the unit's confirmation, from the exchange that ended it.
Failure UnitLink::DownloadFailure(const FirmwareDownload::Result& r) const {
  const std::string tail = "; download ended without install";
  // Pages count from 0, so the number confirmed is also the index of the page in progress. With 3
  // of 10 confirmed this names page 3; with 10 of 10 only the install request is left.
  const std::string what = r.pagesConfirmed < r.pageCount
                               ? "page " + std::to_string(r.pagesConfirmed)
                               : std::string("the install request");
  // Handled apart because the install request has gone out: the text must not claim that the
  // download ended without install.
  if (r.outcome == FirmwareDownload::Outcome::InstallUnconfirmed) {
    const std::string sent = "; the install request went out but the unit did not confirm it";
    if (r.answer) {
      if (auto f = AnswerFailure(*r.answer)) return Extended(*f, sent);
      return {FailureKind::Framing, "the unit answered INFW with " + r.answer->code + sent};
    }
    return Extended(OutcomeFailure(r.cause), sent);
  }
  if (r.outcome == FirmwareDownload::Outcome::LinkFailed) {
    // Plain silence is worded here, because OutcomeFailure knows the command but not the page.
    if (r.cause.outcome == SendOutcome::TimedOut && r.cause.error.kind == LinkError::None)
      return {FailureKind::NoAnswer, "no answer to " + what + " in time" + tail};
    return Extended(OutcomeFailure(r.cause), tail);
  }
  // Declined: the unit kept reporting an error, or kept not confirming the page.
  if (r.answer) {
    if (auto f = AnswerFailure(*r.answer)) return Extended(*f, tail);
    // An intact confirmation of another page passes AnswerFailure, so the index is compared here.
    if (r.answer->kind == AnswerKind::FwPage && r.answer->pageIndex != r.pagesConfirmed)
      return {FailureKind::Framing, "the unit confirmed page " +
                                        std::to_string(r.answer->pageIndex) + " for page " +
                                        std::to_string(r.pagesConfirmed) + tail};
  }
  if (r.cause.outcome == SendOutcome::GaveUp)
    return {FailureKind::Framing, "the unit's answers to " + what + " were cut short" + tail};
  return {FailureKind::Framing, "the unit did not confirm " + what + tail};
}

ExchangeResult UnitLink::Exchange(const Bytes& request, bool interruptible) {
  const std::string code = CodeOf(request.data(), request.size());
  ExchangeResult r;
  // Nothing is sent after a stop, unless the caller asked for an exchange that goes through
  // regardless.
  if (interruptible && m_stop.Requested()) {
    r.failure = Failure{FailureKind::Interrupted, "interrupted before " + code + " was sent"};
    return r;
  }
  m_interruptible = interruptible;
  const TxResult t = m_session.Request(request, true, m_answerWait);
  m_interruptible = false;
  const std::string remark = m_session.State().remark;
  bool fresh = false;
  {
    std::lock_guard<std::mutex> lock(m_remarkMutex);
    // A remark is handed on once, when it changes. An empty one only resets the memory, so the
    // same text counts as new if it comes back later.
    if (remark != m_remarked) {
      m_remarked = remark;
      fresh = !remark.empty();
    }
  }
  if (fresh && m_remarkSink) m_remarkSink(remark);  // outside the lock: the sink may block
  if (t.outcome != SendOutcome::Answered) {
    // A cancelled wait is taken to come back as TimedOut, so the stop flag tells it from real
    // silence. Other outcomes keep their own reason even after a stop.
    if (interruptible && m_stop.Requested() && t.outcome == SendOutcome::TimedOut) {
      r.failure =
          Failure{FailureKind::Interrupted, "interrupted while waiting for the answer to " + code};
    } else {
      r.failure = OutcomeFailure(t);
    }
    return r;
  }
  r.frame = t.answer.bytes;
  r.answer = DecodeAnswer(r.frame);
  // The frame and the decoded answer stay in the result beside a failure, so the caller can still
  // look at what the unit sent.
  r.failure = AnswerFailure(r.answer);
  return r;
}

}  // namespace deze::client
