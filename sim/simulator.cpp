/*
 * Plays a serial instrument on a pseudo-terminal at the pace of a real line. One event thread
 * alternates between Step and ppoll: it reads bytes, gives them arrival times, hands complete
 * requests to the model or to an armed fault, and queues the answers, which WriteDue sends as the
 * line would carry them. One mutex guards the shared state and is released while the thread waits,
 * which is when callers get in. A caller that changes what falls due next must call Wake, or the
 * thread sleeps on with its old timeout.
 */
#include "simulator.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace deze::sim {

namespace {

// Output bytes are written no earlier than their wire time; batching them over at least
// this long keeps the thread from waking for every byte at high rates.
constexpr Duration kMinWriteSpacing = Ms(1);
// A frame whose start a wake-up missed by at most this much starts when it was due; its
// bytes already due then go out together, which the spacing above allows anyway.
constexpr Duration kMaxStartCatchUp = kMinWriteSpacing;
// The event thread's timed wake-ups, in nanoseconds of slack: the default 50 us would be
// added to nearly every paced frame.
constexpr unsigned long kTimerSlackNs = 1;
// Unrequested reports beyond this many queued frames are dropped (nobody is reading).
constexpr std::size_t kMaxQueuedFrames = 256;
constexpr Duration kReopenRetry = Ms(1000);
constexpr uint8_t kActive = 1;
constexpr uint64_t kMaxReportCount = 0xFFFF;

bool HasKind(const std::vector<Fault>& faults, FaultKind kind) {
  return std::any_of(faults.begin(), faults.end(),
                     [kind](const Fault& f) { return f.kind == kind; });
}

std::string Notes(const std::vector<Fault>& faults) {
  std::string s;
  for (const Fault& f : faults) s += (s.empty() ? "" : "; ") + Describe(f);
  return s;
}

}  // namespace

LockedModel::~LockedModel() {
  // Unlocked before the wake-up, so that the event thread does not wake just to wait for this
  // lock.
  if (m_lock.owns_lock()) m_lock.unlock();
  m_sim->Wake();  // the model may have changed what falls due next
}

bool Simulator::Start(const SimOptions& options, std::string* error) {
  std::unique_lock<std::mutex> lock(m_mu);
  // Undoes whatever was opened so far. The descriptor is swapped for -1 before the close, so a
  // later Wake finds none to write to.
  const auto fail = [&](std::string text) {
    if (error) *error = std::move(text);
    m_pty.Close();
    m_log.Close();
    if (const int fd = m_wakeFd.exchange(-1); fd >= 0) ::close(fd);
    return false;
  };
  if (m_running) {
    // Leave the running instance alone.
    if (error) *error = "already running";
    return false;
  }
  if (options.baud <= 0) return fail("baud rate must be positive");

  const TimePoint now = Clock::now();
  m_options = options;
  // The time one byte takes on the line, rounded down to whole nanoseconds: 10 bits at 115200 baud
  // would be 86805 ns.
  m_byteTime = std::chrono::nanoseconds(int64_t{kBitsPerByte} * 1'000'000'000 / options.baud);
  m_model = UnitModel(options.unit);
  m_model.SetExpectedImage(options.expectedFirmware);
  m_faults.Clear();
  m_requests.clear();
  m_reader.Reset();
  m_arriving.clear();
  m_out.clear();
  m_headStarted = m_writeBlocked = false;
  m_flood.reset();
  m_backAt.reset();
  m_hangUpRequested.reset();
  // Both directions of the line count as idle from now on.
  m_rxFreeAt = m_txFreeAt = now;

  std::string why;
  if (!options.logPath.empty() && !m_log.Open(options.logPath, now, &why))
    return fail("log: " + why);
  m_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (m_wakeFd < 0) return fail(std::string("eventfd: ") + std::strerror(errno));
  if (!m_pty.Open(&why)) return fail(why);
  m_linkPath = options.link.empty() ? std::string() : ResolveLinkPath(options.link);
  if (!options.link.empty() && m_linkPath.empty())
    return fail("no place for the link " + options.link +
                ": a COM name maps under $XDG_CONFIG_HOME or $HOME, and neither is set");
  // Comes after the open, because the link's target is the slave path that the open produced.
  if (!m_linkPath.empty() && !PointLink(m_linkPath, m_pty.SlavePath(), &why)) return fail(why);

  m_log.Event("started: slave " + m_pty.SlavePath() +
              (m_linkPath.empty() ? "" : ", link " + m_linkPath) + ", " +
              std::to_string(options.baud) + " baud");
  // Before the thread starts, so the first request already meets these faults.
  for (const Fault& f : options.faults) ArmLocked(f, now);
  m_generation = 1;
  m_running = true;
  m_stopping = false;
  // The new thread blocks on m_mu until this function returns and releases it.
  m_thread = std::thread(&Simulator::Run, this);
  return true;
}

void Simulator::Stop() {
  {
    std::lock_guard<std::mutex> lock(m_mu);
    if (!m_running) return;
    m_stopping = true;
  }
  // The lock is released by now: the thread needs it to leave ppoll and see m_stopping, so joining
  // with it held would deadlock.
  Wake();
  m_thread.join();
  std::lock_guard<std::mutex> lock(m_mu);
  // While hung up there is no slave path to compare with, and the hang-up has already removed the
  // link.
  if (!m_linkPath.empty() && Up()) RemoveLinkTo(m_linkPath, m_pty.SlavePath());
  m_pty.Close();
  ::close(m_wakeFd.exchange(-1));
  m_running = false;
  m_log.Event("stopped");
  m_log.Close();
  m_changed.notify_all();
}

std::string Simulator::SlavePath() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_pty.SlavePath();
}

std::string Simulator::LinkPath() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_linkPath;
}

unsigned Simulator::Generation() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_generation;
}

bool Simulator::WaitForGeneration(unsigned generation, TimePoint deadline) const {
  std::unique_lock<std::mutex> lock(m_mu);
  // Up() is part of the condition because the generation keeps its value during a hang-up and
  // grows when the new slave is open.
  return m_changed.wait_until(lock, deadline, [&] { return m_generation >= generation && Up(); });
}

void Simulator::Inject(const Fault& fault) {
  {
    std::lock_guard<std::mutex> lock(m_mu);
    ArmLocked(fault, Clock::now());
  }
  Wake();
}

bool Simulator::Inject(std::string_view text, std::string* error) {
  // isspace is undefined for negative values, hence the cast to unsigned char.
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  if (text == "clear") {
    ClearFaults();
    return true;
  }
  Fault f;
  if (!ParseFault(text, &f, error)) return false;
  Inject(f);
  return true;
}

// The caller holds m_mu. A flood or hang-up without a code acts at once; other faults wait in the
// list for a matching frame. The hang-up is just noted here, since closing the terminal is left to
// the event thread, which may be polling it.
void Simulator::ArmLocked(const Fault& fault, TimePoint now) {
  if (fault.code.empty() && fault.kind == FaultKind::Flood) {
    StartFlood(fault, now);
  } else if (fault.code.empty() && fault.kind == FaultKind::HangUp) {
    m_hangUpRequested = fault.delay;
  } else {
    m_faults.Arm(fault);
    m_log.Event("armed: " + Describe(fault));
  }
}

void Simulator::ClearFaults() {
  std::lock_guard<std::mutex> lock(m_mu);
  m_faults.Clear();
  m_flood.reset();
  m_log.Event("faults cleared");
}

void Simulator::SendFrame(const Bytes& frame) {
  {
    std::lock_guard<std::mutex> lock(m_mu);
    // While hung up the frame is dropped, not kept for the return.
    if (!Up()) return;
    Enqueue({Piece{frame, Duration{0}}}, Clock::now(), "sent on request");
  }
  Wake();
}

std::vector<Fault> Simulator::ArmedFaults() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_faults.Armed();
}

std::vector<Bytes> Simulator::Requests() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_requests;
}

bool Simulator::WaitForRequests(std::size_t count, TimePoint deadline) const {
  std::unique_lock<std::mutex> lock(m_mu);
  return m_changed.wait_until(lock, deadline, [&] { return m_requests.size() >= count; });
}

bool Simulator::WaitForSent(std::string_view code, TimePoint deadline) const {
  std::unique_lock<std::mutex> lock(m_mu);
  // Looks through the whole list, so a frame sent before the call counts too.
  return m_changed.wait_until(lock, deadline, [&] {
    for (const std::string& c : m_sentHeaders)
      if (c == code) return true;
    return false;
  });
}

std::optional<Bytes> Simulator::WaitForCode(std::string_view code, TimePoint deadline,
                                            std::size_t nth) const {
  std::unique_lock<std::mutex> lock(m_mu);
  std::optional<Bytes> found;
  m_changed.wait_until(lock, deadline, [&] {
    std::size_t seen = 0;
    for (const Bytes& r : m_requests) {
      // nth counts from 1: with 2, the first match raises seen to 1 and the second one is
      // returned. On a timeout the result stays empty.
      if (CodeOf(r.data(), r.size()) == code && ++seen == nth) {
        found = r;
        return true;
      }
    }
    return false;
  });
  return found;
}

Simulator::ExchangeMoments Simulator::LastExchange() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_moments;
}

LockedModel Simulator::Model() {
  // The returned object owns the lock, and the event thread stands still until it is destroyed, so
  // hold it briefly.
  return LockedModel(std::unique_lock<std::mutex>(m_mu), &m_model, this);
}

void Simulator::HangUp(Ms comeBackAfter) {
  {
    std::lock_guard<std::mutex> lock(m_mu);
    m_hangUpRequested = comeBackAfter;
  }
  Wake();
}

void Simulator::Wake() {
  const uint64_t one = 1;
  // Takes no lock, so it may be called with or without m_mu. Several wake-ups before the thread
  // looks add up in the eventfd and are cleared by one read.
  if (const int fd = m_wakeFd.load(); fd >= 0) (void)!::write(fd, &one, sizeof one);
}

void Simulator::Run() {
  // The slack belongs to the calling thread, so it has to be set here and not in Start.
  prctl(PR_SET_TIMERSLACK, kTimerSlackNs);
  std::unique_lock<std::mutex> lock(m_mu);
  while (!m_stopping) {
    const TimePoint now = Clock::now();
    Step(now);

    // Copied under the lock. While this thread runs, it alone closes the terminal, so the
    // descriptor stays valid during the wait.
    pollfd fds[2] = {{m_wakeFd, POLLIN, 0}, {m_pty.MasterFd(), POLLIN, 0}};
    if (m_writeBlocked) fds[1].events |= POLLOUT;
    const nfds_t count = Up() ? 2 : 1;
    timespec timeout{};
    timespec* timeoutPtr = nullptr;
    if (const auto wakeAt = NextWake(now)) {
      // Something already overdue gives a wait of 0, as ppoll refuses a negative time.
      const auto wait = std::max<Duration>(*wakeAt - now, Duration(0));
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait);
      timeout.tv_sec = static_cast<time_t>(secs.count());
      timeout.tv_nsec = static_cast<long>(std::chrono::nanoseconds(wait - secs).count());
      timeoutPtr = &timeout;
    }
    lock.unlock();
    const int ready = ::ppoll(fds, count, timeoutPtr, nullptr);
    lock.lock();
    m_wokeAt = Clock::now();
    if (ready > 0 && (fds[0].revents & POLLIN)) {
      // Resets the counter to 0; otherwise the next ppoll would return at once.
      uint64_t drained = 0;
      (void)!::read(m_wakeFd, &drained, sizeof drained);
    }
    if (count > 1 && (fds[1].revents & POLLOUT)) m_writeBlocked = false;
  }
}

void Simulator::Step(TimePoint now) {
  // First, so that a hang-up with a delay of 0 can come back in this same step.
  if (m_hangUpRequested) {
    DoHangUp(now, *m_hangUpRequested);
    m_hangUpRequested.reset();
  }
  if (m_backAt && *m_backAt <= now) ComeBack(now);
  if (Up()) ReadInput(now);
  while (!m_arriving.empty() && m_arriving.front().ready <= now) {
    // Moved out before it is handled, because a hang-up fault clears m_arriving.
    const RequestReader::Request request = std::move(m_arriving.front());
    m_arriving.pop_front();
    HandleRequest(request);
  }
  for (const Bytes& report : m_model.TakeDueReports(now)) EmitReport(report, now, "sweep report");
  EmitFloodReports(now);
  // Asked again, since a request handled above may have hung up. Writing comes last so that
  // answers queued in this step can start in it.
  if (Up()) WriteDue(now);
}

// The earliest moment at which Step has something to do; empty means that only a descriptor can
// end the wait.
std::optional<TimePoint> Simulator::NextWake(TimePoint now) const {
  std::optional<TimePoint> at;
  const auto consider = [&at](TimePoint t) {
    if (!at || t < *at) at = t;
  };
  if (m_backAt) consider(*m_backAt);
  if (!m_arriving.empty()) consider(m_arriving.front().ready);
  if (const auto due = m_model.NextReportDue()) consider(*due);
  if (m_flood) consider(m_flood->next);
  // A blocked write is woken by POLLOUT. Its due time may already be past, and considering it
  // would make the loop spin.
  if (Up() && !m_out.empty() && !m_writeBlocked) {
    const Outgoing& head = m_out.front();
    if (!m_headStarted) {
      consider(std::max(head.notBefore, m_txFreeAt + head.pauseBefore));
    } else {
      const TimePoint nextByteDone =
          m_headStart + m_byteTime * static_cast<int64_t>(m_headSent + 1);
      // Wake-ups at least kMinWriteSpacing apart, except for the frame's end: its last
      // bytes go out when the line has carried them, not up to a spacing later.
      const TimePoint frameDone =
          m_headStart + m_byteTime * static_cast<int64_t>(head.bytes.size());
      // With 87 us a byte, a frame of 20 bytes and 3 sent at 261 us, the next byte is done at 348
      // us and the frame at 1740 us. The spacing gives 1261 us, when 14 bytes are due.
      consider(std::max(nextByteDone, std::min(now + kMinWriteSpacing, frameDone)));
    }
  }
  return at;
}

void Simulator::ReadInput(TimePoint now) {
  uint8_t buf[4096];
  while (true) {
    const ssize_t n = ::read(m_pty.MasterFd(), buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && errno != EAGAIN && errno != EINTR)
        m_log.Event(std::string("read: ") + std::strerror(errno));
      break;
    }
    // Bytes cannot have arrived faster than the line carries them.
    for (ssize_t i = 0; i < n; ++i) {
      // Ten bytes read together on an idle line arrive 1 to 10 byte times from now. A request can
      // thus be ready later than it was read, and waits in m_arriving until then.
      m_rxFreeAt = std::max(m_rxFreeAt, now) + m_byteTime;
      m_reader.Push(buf[i], m_rxFreeAt);
    }
  }
  while (auto request = m_reader.Take()) {
    m_arriving.push_back(std::move(*request));
    m_lastRequestRead = now;
  }
}

void Simulator::HandleRequest(const RequestReader::Request& request) {
  const Bytes& frame = request.frame;
  m_moments.requestRead = m_lastRequestRead;
  m_moments.requestReady = request.ready;
  m_moments.requestHandled = Clock::now();
  // Recorded before the faults act, so a waiter also sees requests that get no answer.
  m_requests.push_back(frame);
  m_changed.notify_all();
  const std::string code = CodeOf(frame.data(), frame.size());
  const std::vector<Fault> hits = m_faults.Take(code, false);
  m_log.Frame("RX", frame, Notes(hits));

  // A hang-up wins over the other faults and leaves the request unanswered.
  for (const Fault& f : hits) {
    if (f.kind == FaultKind::HangUp) {
      DoHangUp(request.ready, f.delay);
      return;
    }
  }
  // Before the check for no answer, so one request can start a flood and still stay unanswered.
  for (const Fault& f : hits) {
    if (f.kind == FaultKind::Flood) StartFlood(f, request.ready);
  }
  // Returns before the model sees the request, so it has no effect on the unit's state.
  if (HasKind(hits, FaultKind::NoAnswer)) return;

  Reply reply;
  const auto status = std::find_if(hits.begin(), hits.end(),
                                   [](const Fault& f) { return f.kind == FaultKind::Status; });
  // The answer carries just the given status, and the model is not asked, so the command is not
  // carried out.
  if (status != hits.end()) {
    Bytes p;
    PutU16(p, status->status);
    reply.frame = BuildFrame(code, p);
  } else {
    reply = m_model.Handle(frame, request.ready);
  }
  Duration delay = reply.delay;
  // Several late faults add up, on top of the model's own delay.
  for (const Fault& f : hits) {
    if (f.kind == FaultKind::Late) delay += f.delay;
  }
  // Timed from the request's last byte and not from now, so a late wake-up does not lengthen the
  // delay.
  Enqueue(ShapeAnswer(reply.frame, hits), request.ready + delay, Notes(hits));
}

void Simulator::EmitReport(const Bytes& report, TimePoint now, const char* what) {
  // Checked before the faults are taken, so a report dropped here does not reach the fault list.
  if (!Up() || m_out.size() >= kMaxQueuedFrames) return;
  const std::vector<Fault> hits = m_faults.Take("SWDN", true);
  if (HasKind(hits, FaultKind::NoAnswer)) {
    m_log.Frame("--", report, std::string(what) + " dropped: " + Notes(hits));
    return;
  }
  Bytes frame = report;
  const auto status = std::find_if(hits.begin(), hits.end(),
                                   [](const Fault& f) { return f.kind == FaultKind::Status; });
  if (status != hits.end()) {
    Bytes p;
    PutU16(p, status->status);
    frame = BuildFrame("SWDN", p);
  }
  Duration delay{0};
  for (const Fault& f : hits) {
    if (f.kind == FaultKind::Late) delay += f.delay;
  }
  std::string note = what;
  if (!hits.empty()) note += "; " + Notes(hits);
  Enqueue(ShapeAnswer(frame, hits), now + delay, note);
}

void Simulator::StartFlood(const Fault& fault, TimePoint now) {
  FloodState f;
  // 200 reports a second give 5 ms between them; over a fault delay of 1 s that makes a total of
  // 200. The first comes one interval from now.
  f.interval = std::chrono::nanoseconds(1'000'000'000 / fault.ratePerSecond);
  f.next = now + f.interval;
  f.until = now + fault.delay;
  f.total = std::max<uint64_t>(1, static_cast<uint64_t>(fault.delay / f.interval));
  m_flood = f;
  m_log.Event("flood: " + Describe(fault));
}

void Simulator::EmitFloodReports(TimePoint now) {
  // A late wake-up makes up the reports missed, with their own due times and not the present one.
  while (m_flood && m_flood->next <= now) {
    FloodState& f = *m_flood;
    if (f.next > f.until) {
      m_flood.reset();
      m_log.Event("flood over");
      return;
    }
    ++f.sent;
    Bytes p;
    PutU16(p, kStatusOk);
    p.push_back(kActive);
    p.push_back(kActive);
    // Held at 65535, since the field has 16 bits and a larger count would wrap to a small one.
    PutU16(p, static_cast<uint16_t>(std::min(f.sent, kMaxReportCount)));
    PutU16(p, static_cast<uint16_t>(std::min(f.total, kMaxReportCount)));
    EmitReport(BuildFrame("SWDN", p), f.next, "flood report");
    f.next += f.interval;
  }
}

void Simulator::Enqueue(const std::vector<Piece>& pieces, TimePoint notBefore,
                        const std::string& note) {
  // The pieces share one earliest time but keep their own pauses, and stay in order because
  // WriteDue works on the front of the queue alone.
  for (const Piece& piece : pieces)
    m_out.push_back(Outgoing{piece.bytes, notBefore, piece.pauseBefore, note});
}

void Simulator::WriteDue(TimePoint now) {
  while (!m_out.empty() && !m_writeBlocked) {
    Outgoing& head = m_out.front();
    if (!m_headStarted) {
      // The later of two limits: when the answer is due, and when the line has finished the frame
      // before it plus the pause asked for.
      const TimePoint start = std::max(head.notBefore, m_txFreeAt + head.pauseBefore);
      if (start > now) return;
      // Never long before now: a wake-up much too late must not squeeze the frame into one
      // burst, nor shorten the pause before it.
      m_headStart = now - start <= kMaxStartCatchUp ? start : now;
      m_headStarted = true;
      m_headSent = 0;
    }
    // Whole bytes the line has carried since the start. The byte still under way is cut off by the
    // division and waits.
    const auto onWire = static_cast<std::size_t>((now - m_headStart) / m_byteTime);
    const std::size_t due = std::min(head.bytes.size(), onWire);
    if (due > m_headSent) {
      const ssize_t n = ::write(m_pty.MasterFd(), head.bytes.data() + m_headSent, due - m_headSent);
      if (n < 0) {
        if (errno == EAGAIN) {
          // The frame keeps its place in m_headSent and goes on from there once ppoll reports
          // room.
          m_writeBlocked = true;
        } else if (errno != EINTR) {
          m_log.Event(std::string("write: ") + std::strerror(errno));
          m_writeBlocked = true;
        }
        return;
      }
      m_headSent += static_cast<std::size_t>(n);
    }
    // Bytes remain, so the frame stays at the front and NextWake sets the time for the next part.
    if (m_headSent < head.bytes.size()) return;
    m_log.Frame("TX", head.bytes, head.note);
    // A piece that does not begin with a whole header, such as the tail of a split frame, is not
    // listed for WaitForSent.
    if (head.bytes.size() >= kHeaderSize && head.bytes[0] == kSync) {
      m_sentHeaders.push_back(CodeOf(head.bytes.data(), head.bytes.size()));
      m_changed.notify_all();
    }
    // Taken from the line's timing and not from the clock, so that small wake-up delays do not add
    // up from frame to frame.
    m_txFreeAt = m_headStart + m_byteTime * static_cast<int64_t>(head.bytes.size());
    m_moments.answerStart = m_headStart;
    m_moments.answerDone = m_txFreeAt;
    m_moments.answerWoke = m_wokeAt;
    m_moments.answerWritten = Clock::now();
    m_out.pop_front();
    m_headStarted = false;
  }
}

void Simulator::DoHangUp(TimePoint now, Duration comeBackAfter) {
  m_log.Event("hang-up; back in " +
              std::to_string(std::chrono::duration_cast<Ms>(comeBackAfter).count()) + " ms");
  if (Up()) {
    // Before the close, which clears the slave path that the link is compared with.
    if (!m_linkPath.empty()) RemoveLinkTo(m_linkPath, m_pty.SlavePath());
    m_pty.Close();
  }
  // Half-read requests and unsent answers are lost with the connection; the model, the armed
  // faults and the list of requests stay.
  m_reader.Reset();
  m_arriving.clear();
  m_out.clear();
  m_headStarted = m_writeBlocked = false;
  m_backAt = now + comeBackAfter;
}

void Simulator::ComeBack(TimePoint now) {
  std::string why;
  if (!m_pty.Open(&why)) {
    m_log.Event("reopen failed: " + why);
    // The return is put off and tried again, so a failed open does not end the simulation.
    m_backAt = now + kReopenRetry;
    return;
  }
  // A link that cannot be set is just logged: the unit is back, and its slave path still works.
  if (!m_linkPath.empty() && !PointLink(m_linkPath, m_pty.SlavePath(), &why))
    m_log.Event("link: " + why);
  m_backAt.reset();
  m_rxFreeAt = m_txFreeAt = now;
  // Tells waiters that this is a new slave; they are notified below, once the terminal is open.
  ++m_generation;
  m_log.Event("back: slave " + m_pty.SlavePath());
  m_changed.notify_all();
}

}  // namespace deze::sim
