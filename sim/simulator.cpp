#include "simulator.h"

#include <poll.h>
#include <sys/eventfd.h>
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
  if (lock_.owns_lock()) lock_.unlock();
  sim_->Wake();  // the model may have changed what falls due next
}

bool Simulator::Start(const SimOptions& options, std::string* error) {
  std::unique_lock<std::mutex> lock(mu_);
  const auto fail = [&](std::string text) {
    if (error) *error = std::move(text);
    pty_.Close();
    log_.Close();
    if (const int fd = wakeFd_.exchange(-1); fd >= 0) ::close(fd);
    return false;
  };
  if (running_) {
    // Leave the running instance alone.
    if (error) *error = "already running";
    return false;
  }
  if (options.baud <= 0) return fail("baud rate must be positive");

  const TimePoint now = Clock::now();
  options_ = options;
  byteTime_ = std::chrono::nanoseconds(int64_t{kBitsPerByte} * 1'000'000'000 / options.baud);
  model_ = UnitModel(options.unit);
  model_.SetExpectedImage(options.expectedFirmware);
  faults_.Clear();
  requests_.clear();
  reader_.Reset();
  arriving_.clear();
  out_.clear();
  headStarted_ = writeBlocked_ = false;
  flood_.reset();
  backAt_.reset();
  hangUpRequested_.reset();
  rxFreeAt_ = txFreeAt_ = now;

  std::string why;
  if (!options.logPath.empty() && !log_.Open(options.logPath, now, &why))
    return fail("log: " + why);
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) return fail(std::string("eventfd: ") + std::strerror(errno));
  if (!pty_.Open(&why)) return fail(why);
  linkPath_ = options.link.empty() ? std::string() : ResolveLinkPath(options.link);
  if (!options.link.empty() && linkPath_.empty())
    return fail("no place for the link " + options.link +
                ": a COM name maps under $XDG_CONFIG_HOME or $HOME, and neither is set");
  if (!linkPath_.empty() && !PointLink(linkPath_, pty_.SlavePath(), &why)) return fail(why);

  log_.Event("started: slave " + pty_.SlavePath() +
             (linkPath_.empty() ? "" : ", link " + linkPath_) + ", " +
             std::to_string(options.baud) + " baud");
  for (const Fault& f : options.faults) ArmLocked(f, now);
  generation_ = 1;
  running_ = true;
  stopping_ = false;
  thread_ = std::thread(&Simulator::Run, this);
  return true;
}

void Simulator::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!running_) return;
    stopping_ = true;
  }
  Wake();
  thread_.join();
  std::lock_guard<std::mutex> lock(mu_);
  if (!linkPath_.empty() && Up()) RemoveLinkTo(linkPath_, pty_.SlavePath());
  pty_.Close();
  ::close(wakeFd_.exchange(-1));
  running_ = false;
  log_.Event("stopped");
  log_.Close();
  changed_.notify_all();
}

std::string Simulator::SlavePath() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pty_.SlavePath();
}

std::string Simulator::LinkPath() const {
  std::lock_guard<std::mutex> lock(mu_);
  return linkPath_;
}

unsigned Simulator::Generation() const {
  std::lock_guard<std::mutex> lock(mu_);
  return generation_;
}

bool Simulator::WaitForGeneration(unsigned generation, TimePoint deadline) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_until(lock, deadline, [&] { return generation_ >= generation && Up(); });
}

void Simulator::Inject(const Fault& fault) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ArmLocked(fault, Clock::now());
  }
  Wake();
}

bool Simulator::Inject(std::string_view text, std::string* error) {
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

void Simulator::ArmLocked(const Fault& fault, TimePoint now) {
  if (fault.code.empty() && fault.kind == FaultKind::Flood) {
    StartFlood(fault, now);
  } else if (fault.code.empty() && fault.kind == FaultKind::HangUp) {
    hangUpRequested_ = fault.delay;
  } else {
    faults_.Arm(fault);
    log_.Event("armed: " + Describe(fault));
  }
}

void Simulator::ClearFaults() {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.Clear();
  flood_.reset();
  log_.Event("faults cleared");
}

void Simulator::SendFrame(const Bytes& frame) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!Up()) return;
    Enqueue({Piece{frame, Duration{0}}}, Clock::now(), "sent on request");
  }
  Wake();
}

std::vector<Fault> Simulator::ArmedFaults() const {
  std::lock_guard<std::mutex> lock(mu_);
  return faults_.Armed();
}

std::vector<Bytes> Simulator::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

bool Simulator::WaitForRequests(std::size_t count, TimePoint deadline) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_until(lock, deadline, [&] { return requests_.size() >= count; });
}

bool Simulator::WaitForSent(std::string_view code, TimePoint deadline) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_until(lock, deadline, [&] {
    for (const std::string& c : sentHeaders_)
      if (c == code) return true;
    return false;
  });
}

std::optional<Bytes> Simulator::WaitForCode(std::string_view code, TimePoint deadline,
                                            std::size_t nth) const {
  std::unique_lock<std::mutex> lock(mu_);
  std::optional<Bytes> found;
  changed_.wait_until(lock, deadline, [&] {
    std::size_t seen = 0;
    for (const Bytes& r : requests_) {
      if (CodeOf(r.data(), r.size()) == code && ++seen == nth) {
        found = r;
        return true;
      }
    }
    return false;
  });
  return found;
}

LockedModel Simulator::Model() {
  return LockedModel(std::unique_lock<std::mutex>(mu_), &model_, this);
}

void Simulator::HangUp(Ms comeBackAfter) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    hangUpRequested_ = comeBackAfter;
  }
  Wake();
}

void Simulator::Wake() {
  const uint64_t one = 1;
  if (const int fd = wakeFd_.load(); fd >= 0) (void)!::write(fd, &one, sizeof one);
}

void Simulator::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    const TimePoint now = Clock::now();
    Step(now);

    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {pty_.MasterFd(), POLLIN, 0}};
    if (writeBlocked_) fds[1].events |= POLLOUT;
    const nfds_t count = Up() ? 2 : 1;
    timespec timeout{};
    timespec* timeoutPtr = nullptr;
    if (const auto wakeAt = NextWake(now)) {
      const auto wait = std::max<Duration>(*wakeAt - now, Duration(0));
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait);
      timeout.tv_sec = static_cast<time_t>(secs.count());
      timeout.tv_nsec = static_cast<long>(std::chrono::nanoseconds(wait - secs).count());
      timeoutPtr = &timeout;
    }
    lock.unlock();
    const int ready = ::ppoll(fds, count, timeoutPtr, nullptr);
    lock.lock();
    if (ready > 0 && (fds[0].revents & POLLIN)) {
      uint64_t drained = 0;
      (void)!::read(wakeFd_, &drained, sizeof drained);
    }
    if (count > 1 && (fds[1].revents & POLLOUT)) writeBlocked_ = false;
  }
}

void Simulator::Step(TimePoint now) {
  if (hangUpRequested_) {
    DoHangUp(now, *hangUpRequested_);
    hangUpRequested_.reset();
  }
  if (backAt_ && *backAt_ <= now) ComeBack(now);
  if (Up()) ReadInput(now);
  while (!arriving_.empty() && arriving_.front().ready <= now) {
    const RequestReader::Request request = std::move(arriving_.front());
    arriving_.pop_front();
    HandleRequest(request);
  }
  for (const Bytes& report : model_.TakeDueReports(now)) EmitReport(report, now, "sweep report");
  EmitFloodReports(now);
  if (Up()) WriteDue(now);
}

std::optional<TimePoint> Simulator::NextWake(TimePoint now) const {
  std::optional<TimePoint> at;
  const auto consider = [&at](TimePoint t) {
    if (!at || t < *at) at = t;
  };
  if (backAt_) consider(*backAt_);
  if (!arriving_.empty()) consider(arriving_.front().ready);
  if (const auto due = model_.NextReportDue()) consider(*due);
  if (flood_) consider(flood_->next);
  if (Up() && !out_.empty() && !writeBlocked_) {
    const Outgoing& head = out_.front();
    if (!headStarted_) {
      consider(std::max(head.notBefore, txFreeAt_ + head.pauseBefore));
    } else {
      const TimePoint nextByteDone = headStart_ + byteTime_ * static_cast<int64_t>(headSent_ + 1);
      consider(std::max(nextByteDone, now + kMinWriteSpacing));
    }
  }
  return at;
}

void Simulator::ReadInput(TimePoint now) {
  uint8_t buf[4096];
  while (true) {
    const ssize_t n = ::read(pty_.MasterFd(), buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && errno != EAGAIN && errno != EINTR)
        log_.Event(std::string("read: ") + std::strerror(errno));
      break;
    }
    // Bytes cannot have arrived faster than the line carries them.
    for (ssize_t i = 0; i < n; ++i) {
      rxFreeAt_ = std::max(rxFreeAt_, now) + byteTime_;
      reader_.Push(buf[i], rxFreeAt_);
    }
  }
  while (auto request = reader_.Take()) arriving_.push_back(std::move(*request));
}

void Simulator::HandleRequest(const RequestReader::Request& request) {
  const Bytes& frame = request.frame;
  requests_.push_back(frame);
  changed_.notify_all();
  const std::string code = CodeOf(frame.data(), frame.size());
  const std::vector<Fault> hits = faults_.Take(code, false);
  log_.Frame("RX", frame, Notes(hits));

  for (const Fault& f : hits) {
    if (f.kind == FaultKind::HangUp) {
      DoHangUp(request.ready, f.delay);
      return;
    }
  }
  for (const Fault& f : hits) {
    if (f.kind == FaultKind::Flood) StartFlood(f, request.ready);
  }
  if (HasKind(hits, FaultKind::NoAnswer)) return;

  Reply reply;
  const auto status = std::find_if(hits.begin(), hits.end(),
                                   [](const Fault& f) { return f.kind == FaultKind::Status; });
  if (status != hits.end()) {
    Bytes p;
    PutU16(p, status->status);
    reply.frame = BuildFrame(code, p);
  } else {
    reply = model_.Handle(frame, request.ready);
  }
  Duration delay = reply.delay;
  for (const Fault& f : hits) {
    if (f.kind == FaultKind::Late) delay += f.delay;
  }
  Enqueue(ShapeAnswer(reply.frame, hits), request.ready + delay, Notes(hits));
}

void Simulator::EmitReport(const Bytes& report, TimePoint now, const char* what) {
  if (!Up() || out_.size() >= kMaxQueuedFrames) return;
  const std::vector<Fault> hits = faults_.Take("SWDN", true);
  if (HasKind(hits, FaultKind::NoAnswer)) {
    log_.Frame("--", report, std::string(what) + " dropped: " + Notes(hits));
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
  f.interval = std::chrono::nanoseconds(1'000'000'000 / fault.ratePerSecond);
  f.next = now + f.interval;
  f.until = now + fault.delay;
  f.total = std::max<uint64_t>(1, static_cast<uint64_t>(fault.delay / f.interval));
  flood_ = f;
  log_.Event("flood: " + Describe(fault));
}

void Simulator::EmitFloodReports(TimePoint now) {
  while (flood_ && flood_->next <= now) {
    FloodState& f = *flood_;
    if (f.next > f.until) {
      flood_.reset();
      log_.Event("flood over");
      return;
    }
    ++f.sent;
    Bytes p;
    PutU16(p, kStatusOk);
    p.push_back(kActive);
    p.push_back(kActive);
    PutU16(p, static_cast<uint16_t>(std::min(f.sent, kMaxReportCount)));
    PutU16(p, static_cast<uint16_t>(std::min(f.total, kMaxReportCount)));
    EmitReport(BuildFrame("SWDN", p), f.next, "flood report");
    f.next += f.interval;
  }
}

void Simulator::Enqueue(const std::vector<Piece>& pieces, TimePoint notBefore,
                        const std::string& note) {
  for (const Piece& piece : pieces)
    out_.push_back(Outgoing{piece.bytes, notBefore, piece.pauseBefore, note});
}

void Simulator::WriteDue(TimePoint now) {
  while (!out_.empty() && !writeBlocked_) {
    Outgoing& head = out_.front();
    if (!headStarted_) {
      const TimePoint start = std::max(head.notBefore, txFreeAt_ + head.pauseBefore);
      if (start > now) return;
      // Never earlier than now: a late wake-up must not squeeze bytes together.
      headStart_ = now;
      headStarted_ = true;
      headSent_ = 0;
    }
    const auto onWire = static_cast<std::size_t>((now - headStart_) / byteTime_);
    const std::size_t due = std::min(head.bytes.size(), onWire);
    if (due > headSent_) {
      const ssize_t n = ::write(pty_.MasterFd(), head.bytes.data() + headSent_, due - headSent_);
      if (n < 0) {
        if (errno == EAGAIN) {
          writeBlocked_ = true;
        } else if (errno != EINTR) {
          log_.Event(std::string("write: ") + std::strerror(errno));
          writeBlocked_ = true;
        }
        return;
      }
      headSent_ += static_cast<std::size_t>(n);
    }
    if (headSent_ < head.bytes.size()) return;
    log_.Frame("TX", head.bytes, head.note);
    if (head.bytes.size() >= kHeaderSize && head.bytes[0] == kSync) {
      sentHeaders_.push_back(CodeOf(head.bytes.data(), head.bytes.size()));
      changed_.notify_all();
    }
    txFreeAt_ = headStart_ + byteTime_ * static_cast<int64_t>(head.bytes.size());
    out_.pop_front();
    headStarted_ = false;
  }
}

void Simulator::DoHangUp(TimePoint now, Duration comeBackAfter) {
  log_.Event("hang-up; back in " +
             std::to_string(std::chrono::duration_cast<Ms>(comeBackAfter).count()) + " ms");
  if (Up()) {
    if (!linkPath_.empty()) RemoveLinkTo(linkPath_, pty_.SlavePath());
    pty_.Close();
  }
  reader_.Reset();
  arriving_.clear();
  out_.clear();
  headStarted_ = writeBlocked_ = false;
  backAt_ = now + comeBackAfter;
}

void Simulator::ComeBack(TimePoint now) {
  std::string why;
  if (!pty_.Open(&why)) {
    log_.Event("reopen failed: " + why);
    backAt_ = now + kReopenRetry;
    return;
  }
  if (!linkPath_.empty() && !PointLink(linkPath_, pty_.SlavePath(), &why))
    log_.Event("link: " + why);
  backAt_.reset();
  rxFreeAt_ = txFreeAt_ = now;
  ++generation_;
  log_.Event("back: slave " + pty_.SlavePath());
  changed_.notify_all();
}

}  // namespace deze::sim
