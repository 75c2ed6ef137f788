// The `deze` Python module: one Unit per port over the same plumbing as dezectl (UnitLink:
// the shared transaction, the frame queue, failures in dezectl's taxonomy), raised as
// Python exceptions. Every wait on the unit runs without the GIL; the long ones (a
// followed sweep, a download) wake up every few tens of milliseconds to let Python's
// signal handlers run, and stop the unit the way dezectl does when one raises.
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <type_traits>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif
#endif

#include "client/describe.h"
#include "client/request_checks.h"
#include "client/scan_link.h"
#include "client/stop_token.h"
#include "client/unit_link.h"
#include "link/port_names.h"
#include "ops/firmware_download.h"
#include "ops/scan.h"
#include "ops/scan_limits.h"

namespace py = pybind11;

namespace deze::python {

namespace {

using client::ExchangeResult;
using client::Failure;
using client::FailureKind;
using client::UnitLink;
using Clock = std::chrono::steady_clock;

// How often a long wait comes back to run Python's signal handlers (Ctrl-C).
constexpr auto kSignalSlice = std::chrono::milliseconds(50);

// The interpreter is shutting down: it ends any other thread that asks for the GIL.
bool InterpreterFinalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

// The main thread's id: Python runs signal handlers there only, and shuts down there.
unsigned long g_mainThread = 0;
bool OnMainThread() { return PyThread_get_thread_ident() == g_mainThread; }

#ifndef _WIN32
// Ctrl-C during a request awaited on the main thread. Python's own SIGINT handler only
// notes the signal for the main thread, which is waiting in the session. While such a
// request runs, SIGINT goes through RelayInterrupt: Python's handler as before, then a
// byte on a pipe that wakes the relay thread, which cancels the waiting transaction
// (again every few milliseconds until the request ends: a cancel during the write must
// not be lost). No thread is handed the request itself: the fast path stays as fast.
struct sigaction g_pythonInt;  // Python's handler, called first
int g_relayPipe[2] = {-1, -1};

void RelayInterrupt(int sig, siginfo_t* info, void* context) {
  const int saved = errno;
  if (g_pythonInt.sa_flags & SA_SIGINFO) {
    g_pythonInt.sa_sigaction(sig, info, context);
  } else if (g_pythonInt.sa_handler != SIG_DFL && g_pythonInt.sa_handler != SIG_IGN) {
    g_pythonInt.sa_handler(sig);
  }
  const char byte = 1;
  if (::write(g_relayPipe[1], &byte, 1) < 0) {
  }  // a full pipe already holds a wake-up
  errno = saved;
}

class InterruptRelay {
 public:
  static InterruptRelay& Get() {
    static InterruptRelay* relay = new InterruptRelay;  // its thread lives as long as the process
    return *relay;
  }
  bool Ready() const { return m_ready; }

  // While it lives, SIGINT cancels the session's waiting transaction. Main thread only.
  class Scope {
   public:
    Scope(InterruptRelay& relay, DeviceSession& session) : m_relay(relay) {
      struct sigaction current {};
      if (!relay.m_ready || ::sigaction(SIGINT, nullptr, &current) != 0) return;
      const bool python = (current.sa_flags & SA_SIGINFO)
                              ? current.sa_sigaction != RelayInterrupt
                              : current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
      if (!python) return;  // Ctrl-C ignored, or the process's default end: nothing to relay
      {
        std::lock_guard<std::mutex> lock(relay.m_mu);
        relay.m_session = &session;
        ++relay.m_generation;
      }
      g_pythonInt = current;
      struct sigaction ours = current;
      ours.sa_sigaction = RelayInterrupt;
      ours.sa_flags = (current.sa_flags & SA_ONSTACK) | SA_SIGINFO;
      m_installed = ::sigaction(SIGINT, &ours, nullptr) == 0;
    }
    ~Scope() {
      if (m_installed) ::sigaction(SIGINT, &g_pythonInt, nullptr);
      std::lock_guard<std::mutex> lock(m_relay.m_mu);
      m_relay.m_session = nullptr;
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    InterruptRelay& m_relay;
    bool m_installed = false;
  };

 private:
  InterruptRelay() {
    if (::pipe(g_relayPipe) != 0) return;
    for (int fd : g_relayPipe) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    for (int fd : g_relayPipe) ::fcntl(fd, F_SETFL, O_NONBLOCK);
    // Blocks no signal of its own: SIGINT stays deliverable to any thread, as before.
    std::thread([this] { Run(); }).detach();
    m_ready = true;
  }

  void Run() {
    uint64_t cancelling = 0;  // the generation whose request Ctrl-C ends, 0: none
    for (;;) {
      pollfd p{g_relayPipe[0], POLLIN, 0};
      const int n = ::poll(&p, 1, cancelling ? kRepeat : -1);
      if (n > 0) {
        char buf[64];
        while (::read(g_relayPipe[0], buf, sizeof buf) > 0) {
        }
      }
      std::lock_guard<std::mutex> lock(m_mu);
      if (n > 0 && m_session) cancelling = m_generation;
      if (cancelling && m_session && m_generation == cancelling) {
        m_session->CancelWait();
      } else {
        cancelling = 0;
      }
    }
  }

  static constexpr int kRepeat = 10;  // ms between cancels until the request has ended
  bool m_ready = false;
  std::mutex m_mu;
  DeviceSession* m_session = nullptr;
  uint64_t m_generation = 0;
};
#endif

// A daemon thread that comes back while the interpreter shuts down would be ended by the
// interpreter inside our frames (a forced unwind, which aborts the process if it crosses a
// destructor). It sleeps instead until the process is gone; nothing of it is needed.
[[noreturn]] void ParkForGood() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

// Set when the interpreter's exit hooks run. Only daemon threads are left then (the others
// were joined before), and one that asks for the GIL from now on waits for it behind the
// exit and is ended by the interpreter inside our frames: it parks instead.
std::atomic<bool> g_exiting{false};

void TakeGilBack(PyThreadState* state) {
  if ((g_exiting.load() || InterpreterFinalizing()) && !OnMainThread()) ParkForGood();
  // Not from a destructor: should the interpreter end this thread here after all (it began
  // to shut down since the test above), the unwind passes through ordinary frames.
  PyEval_RestoreThread(state);
}

// Runs f without the GIL and takes it back afterwards (see TakeGilBack). Used instead of
// py::gil_scoped_release, whose destructor takes the GIL back.
template <class F>
auto WithoutGil(F&& f) -> decltype(f()) {
  PyThreadState* state = PyEval_SaveThread();
  // f's own exception takes the GIL back before it goes on; TakeGilBack stays outside the
  // try, so that an interpreter's end of this thread is never caught here.
  auto run = [&]() -> decltype(f()) {
    try {
      return f();
    } catch (...) {
      TakeGilBack(state);
      throw;
    }
  };
  if constexpr (std::is_void_v<decltype(f())>) {
    run();
    TakeGilBack(state);
  } else {
    auto r = run();
    TakeGilBack(state);
    return r;
  }
}

// The exception classes and the record types, made once at import.
struct ModuleTypes {
  py::object dezeError, linkError, timeout, unitStatusError, checksumError, firmwareFileError;
  py::object info, state, port, progress, rawAnswer, scanPoint;
};
ModuleTypes& Types() {
  static ModuleTypes* types = new ModuleTypes;  // never destroyed: outlives the interpreter's teardown
  return *types;
}

// Text that came from the unit (or a file), for a str: bytes that are not UTF-8 become
// U+FFFD instead of failing the whole call.
py::str Text(const std::string& s) {
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(o);
}

// The short word a LinkError carries as `reason`.
const char* LinkReason(const Failure& f) {
  switch (f.link) {
    case LinkError::NotFound: return "missing";
    case LinkError::InUse: return "in use";
    case LinkError::PermissionDenied: return "not permitted";
    case LinkError::Gone: return "vanished";
    case LinkError::Closed: return "closed";
    case LinkError::BadSettings: return "bad settings";
    case LinkError::None: return "busy";
    default: return "io";
  }
}

// Raises the exception for a failure; `port` empty when it is not about a port.
[[noreturn]] void Raise(const Failure& f, const std::string& port) {
  const ModuleTypes& t = Types();
  py::object cls;
  switch (f.kind) {
    case FailureKind::Link: cls = t.linkError; break;
    case FailureKind::NoAnswer: cls = t.timeout; break;
    case FailureKind::UnitError: cls = t.unitStatusError; break;
    case FailureKind::Framing: cls = t.checksumError; break;
    case FailureKind::BadFirmware: cls = t.firmwareFileError; break;
    case FailureKind::Usage: throw py::value_error(f.reason);
    case FailureKind::Interrupted: cls = py::reinterpret_borrow<py::object>(PyExc_KeyboardInterrupt); break;
    case FailureKind::None: cls = t.dezeError; break;
  }
  py::object e = cls(Text(port.empty() ? f.reason : port + ": " + f.reason));
  if (f.kind != FailureKind::Interrupted) {
    e.attr("port") = port.empty() ? py::none() : py::object(py::str(port));
    if (f.kind == FailureKind::Link) e.attr("reason") = LinkReason(f);
    if (f.kind == FailureKind::UnitError) {
      e.attr("status") = f.status;
      e.attr("message") = Text(f.statusText);
    }
  }
  PyErr_SetObject(cls.ptr(), e.ptr());
  throw py::error_already_set();
}

[[noreturn]] void RaiseRefusal(const client::Refusal& r) { throw py::value_error(r.Say("")); }

// The picometres of a set_wavelength request (the nearest whole one, so that 1300 + 0.1 +
// 0.1, 1300.1999999999998 as a double, is 1300.200 nm), or a refusal when they do not fit.
int32_t WavelengthPm(double nm) {
  int32_t pm = 0;
  if (const auto refused = client::WavelengthPm(nm, &pm)) RaiseRefusal(*refused);
  return pm;
}

double Round1(double v) { return std::round(v * 10.0) / 10.0; }

py::object ProgressRecord(int done, int total, Clock::duration elapsed) {
  const int percent = SweepPercent(static_cast<uint16_t>(done), static_cast<uint16_t>(total));
  return Types().progress(done, total, percent < 0 ? py::none() : py::object(py::int_(percent)),
                          client::Round3(std::chrono::duration<double>(elapsed).count()));
}

// The PyErr_CheckSignals of a long wait: true when a handler raised (the error is set).
bool SignalRaised() { return PyErr_CheckSignals() != 0; }

}  // namespace

// One unit on one port.
class Unit {
 public:
  Unit(const std::string& port, int baud, double timeoutS) : m_port(port) {
    if (baud <= 0) throw py::value_error("baud must be a positive line speed");
    if (!(timeoutS > 0.0) || !std::isfinite(timeoutS))
      throw py::value_error("timeout must be a number of seconds above 0");
    client::PortSpec spec;
    std::string error;
    if (!client::ParsePort(port, baud, &spec, &error)) throw py::value_error(error);
    m_baud = baud;
    m_link = std::make_unique<UnitLink>(spec, m_stop, nullptr);
    m_link->SetAnswerWait(std::chrono::milliseconds(std::llround(timeoutS * 1000.0)));
    // The port opens now, so that a missing or busy port is reported where it is named.
    TxResult opened;
    WithoutGil([&] {
      if (!m_link->Session().OpenLink(&opened.error)) opened.outcome = SendOutcome::OpenFailed;
    });
    if (opened.outcome == SendOutcome::OpenFailed) Raise(m_link->OutcomeFailure(opened), m_port);
  }

  const std::string& Port() const { return m_port; }
  int Baud() const { return m_baud; }
  double TimeoutS() const { return static_cast<double>(m_link->AnswerWait().count()) / 1000.0; }
  bool Closed() const { return m_closed.load(); }

  void Close() {
    if (m_closed.exchange(true)) return;
    WithoutGil([&] {
      m_stop.Request();  // ends a sweep follower's wait at once
      m_link->Close();
    });
  }

  // Sends a request and returns its good answer, or raises.
  DecodedAnswer Ask(const Bytes& request) {
    const ExchangeResult r = Exchange(request);
    if (r.failure) Raise(*r.failure, m_port);
    return r.answer;
  }

  // The exchange without raising: the GIL is released for the wait. On the main thread,
  // Ctrl-C cancels the wait (InterruptRelay) and its KeyboardInterrupt is raised here once
  // the request has ended. The port stays open.
  ExchangeResult Exchange(const Bytes& request) {
    RequireOpen();
    auto exchange = [this, &request] {
      ExchangeResult r = m_link->Exchange(request, false);
      if (m_closed.load()) m_link->Close();  // closed while this request (re)opened it
      return r;
    };
#ifndef _WIN32
    if (OnMainThread()) {
      ExchangeResult r;
      {
        InterruptRelay::Scope relayed(InterruptRelay::Get(), m_link->Session());
        r = WithoutGil(exchange);
      }
      if (SignalRaised()) throw py::error_already_set();
      return r;
    }
#endif
    return WithoutGil(exchange);
  }

  void RequireOpen() const {
    if (m_closed.load())
      Raise(Failure{FailureKind::Link, "the port is closed", LinkError::Closed}, m_port);
  }

  py::object Info() {
    const DecodedAnswer a = Ask(BuildSnfv());
    const auto& id = a.identity;
    return Types().info(Text(id.partNumber), Text(id.serialNumber), Text(id.manufactureDate),
                        Text(id.firmwareVersion), Text(id.pcbVersion), Round1(id.temperatureC),
                        a.laserOn, client::Round3(a.rangeFromNm), client::Round3(a.rangeToNm));
  }

  py::object State() {
    const DecodedAnswer a = Ask(BuildStat());
    return Types().state(a.laserOn, client::Round3(a.wavelengthNm), client::Round3(a.powerDbm));
  }

  double Wavelength() { return client::Round3(Ask(BuildGtwl()).wavelengthNm); }

  double SetWavelength(double nm) {
    return client::Round3(Ask(BuildGowlPm(WavelengthPm(nm))).wavelengthNm);
  }

  double Step(bool up, long long pm) {
    if (const auto refused = client::StepRefusal(pm)) RaiseRefusal(*refused);
    const auto step = static_cast<int32_t>(pm);
    return client::Round3(Ask(up ? BuildUpwl(step) : BuildDnwl(step)).wavelengthNm);
  }

  double Power() { return client::Round3(Ask(BuildLspw()).powerDbm); }

  void LaserOn() { Ask(BuildLson()); }
  void LaserOff() { Ask(BuildLsof()); }
  bool OutputEnabled() { return Ask(BuildStat()).laserOn; }
  void SetOutputEnabled(bool on) { on ? LaserOn() : LaserOff(); }
  void ReferenceScan() { Ask(BuildSref()); }
  void StopSweep() { Ask(BuildSwsp()); }

  py::object Raw(const std::string& codeArg, const py::bytes& payloadArg) {
    std::string code;
    for (char ch : codeArg) code.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(ch))));
    const std::string payloadText = payloadArg;
    if (const auto refused = client::RawRefusal(code, payloadText.size())) RaiseRefusal(*refused);
    const ExchangeResult r = Exchange(BuildFrame(code, Bytes(payloadText.begin(), payloadText.end())));
    // Any answer is returned as it came, error statuses and bad checksums included: that
    // is what raw is for. Only no answer at all raises.
    if (r.frame.empty() && r.failure) Raise(*r.failure, m_port);
    return Types().rawAnswer(
        py::bytes(reinterpret_cast<const char*>(r.frame.data()), r.frame.size()),
        Text(client::DescribeAnswer(r.answer)));
  }

  // Starts a sweep; the Sweep follows its reports from the frame after the request.
  std::pair<uint64_t, Clock::time_point> StartSweep(const SweepSetup& f) {
    RequireOpen();
    const uint64_t next = m_link->Frames().End();
    Ask(BuildSwst(f));
    return {next, Clock::now()};
  }

  // Ctrl-C: the unit is stopped as dezectl stops it (stopUnit runs without the GIL).
  void StopUnit(const std::function<void()>& stopUnit) { WithoutGil(stopUnit); }
  void StopAndClose(const std::function<void()>& stopUnit) {
    StopUnit(stopUnit);
    Close();
  }
  // A signal handler raised (Ctrl-C) during a long wait: the unit is stopped and the
  // exception goes on. The port stays open, so that a script's clean-up can still use it,
  // unless `close` (a download cut short leaves the unit mid-image).
  [[noreturn]] void Interrupted(const std::function<void()>& stopUnit, bool close) {
    py::error_already_set pending;  // takes the exception out while we talk to the unit
    if (close) {
      StopAndClose(stopUnit);
    } else {
      StopUnit(stopUnit);
    }
    throw pending;
  }

  int Flash(const std::filesystem::path& path, const std::function<void(py::object)>& onProgress, int retries);
  py::list Scan(const ScanSettings& s, const py::object& onPoint);

  UnitLink& Link() { return *m_link; }
  client::StopToken& StopToken() { return m_stop; }

  // Seconds each of n GTWL transactions takes in C++ alone, from the request to its
  // decoded answer: the yardstick for wavelength()'s round trip from Python.
  std::vector<double> TransactionTimes(int n) {
    RequireOpen();
    std::vector<double> times;
    WithoutGil([&] {
      for (int i = 0; i < n; ++i) {
        const auto t0 = Clock::now();
        const ExchangeResult r = m_link->Exchange(BuildGtwl(), false);
        const auto t1 = Clock::now();
        if (r.failure) break;
        times.push_back(std::chrono::duration<double>(t1 - t0).count());
      }
    });
    return times;
  }

 private:
  std::string m_port;
  int m_baud = 0;
  client::StopToken m_stop;
  std::unique_ptr<UnitLink> m_link;
  std::atomic<bool> m_closed{false};
};

// A sweep the unit is running, followed through its reports.
class Sweep {
 public:
  Sweep(py::object unitObject, Unit& unit, const SweepSetup& f)
      : m_unitObject(std::move(unitObject)), m_unit(unit), m_mode(f.mode),
        m_silence(client::SweepReportSilence(f)) {
    std::tie(m_next, m_t0) = unit.StartSweep(f);
    m_lastReport = m_t0;
  }

  bool Ended() const { return m_ended; }
  bool Stopped() const { return m_stopped; }
  int Reports() const { return m_reports; }

  // The next progress report; None at the end; with a deadline, also None when it passes
  // first (the sweep runs on).
  py::object Next(std::optional<Clock::time_point> until) {
    while (!m_ended) {
      const Clock::time_point silentAt = m_lastReport + m_silence;
      Clock::time_point slice = std::min(silentAt, Clock::now() + kSignalSlice);
      if (until) slice = std::min(slice, *until);
      const std::optional<Bytes> frame =
          WithoutGil([&] { return m_unit.Link().Frames().WaitFor(&m_next, "SWDN", slice); });
      if (SignalRaised()) {
        m_ended = m_stopped = true;
        m_unit.Interrupted([this] { SendStop(); }, false);
      }
      m_unit.RequireOpen();
      const Clock::time_point now = Clock::now();
      if (!frame) {
        if (m_unit.Link().Lost()) Raise(m_unit.Link().LostFailure(), m_unit.Port());
        if (until && now >= *until) return py::none();
        if (now < silentAt) continue;
        const std::string what = m_corrupt ? m_corrupt->reason
                                           : "no sweep report for " + Seconds(m_silence);
        GiveUp({m_corrupt ? m_corrupt->kind : FailureKind::NoAnswer, what});
      }
      const DecodedAnswer a = DecodeAnswer(*frame);
      m_lastReport = now;
      if (a.kind == AnswerKind::StatusError) GiveUp(*UnitLink::AnswerFailure(a));
      if (a.kind != AnswerKind::SweepReport) {
        // A damaged report is skipped, as the window skips it; it is the error only if
        // nothing good follows.
        m_corrupt = UnitLink::AnswerFailure(a).value_or(Failure{FailureKind::Framing, "a sweep report was unreadable"});
        continue;
      }
      m_corrupt.reset();
      ++m_reports;
      // The report that ends the sweep is yielded too: progress reaches its end.
      if (SweepReportEnds(m_mode, a.steppedActivity, a.continuousActivity)) m_ended = true;
      return ProgressRecord(a.done, a.total, now - m_t0);
    }
    return py::none();
  }

  py::object IterNext() {
    py::object p = Next(std::nullopt);
    if (p.is_none()) throw py::stop_iteration();
    return p;
  }

  bool Wait(std::optional<double> timeoutS) {
    std::optional<Clock::time_point> until;
    if (timeoutS) {
      if (!(*timeoutS >= 0.0)) throw py::value_error("timeout must be 0 or more seconds, or None");
      until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*timeoutS));
    }
    while (!m_ended) {
      if (Next(until).is_none() && !m_ended) return false;
    }
    return true;
  }

  void Stop() {
    if (m_ended) return;
    m_ended = m_stopped = true;
    m_unit.StopSweep();
  }

  // Leaving a `with` block: a sweep still running is stopped. After Ctrl-C the stop is
  // sent as when Ctrl-C comes during a wait on the unit (its answer awaited but not
  // judged); the port stays open.
  void Exit(const py::object& excType) {
    if (m_ended || m_unit.Closed()) return;
    if (!excType.is_none() && PyErr_GivenExceptionMatches(excType.ptr(), PyExc_KeyboardInterrupt)) {
      m_ended = m_stopped = true;
      m_unit.StopUnit([this] { SendStop(); });
      return;
    }
    Stop();
  }

 private:
  // SWSP, its answer awaited but not judged: for Ctrl-C, without the GIL.
  void SendStop() { m_unit.Link().Exchange(BuildSwsp(), false); }

  static std::string Seconds(std::chrono::milliseconds ms) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(ms.count()) / 1000.0);
    return buf;
  }

  // The sweep went wrong: the unit is told to stop, and the failure is raised.
  [[noreturn]] void GiveUp(Failure f) {
    m_ended = true;
    const ExchangeResult stopped = m_unit.Exchange(BuildSwsp());
    m_stopped = !stopped.failure;
    f.reason += stopped.failure ? "; stopping the sweep failed too" : "; sweep stopped";
    Raise(f, m_unit.Port());
  }

  py::object m_unitObject;  // keeps the Unit alive while the sweep is followed
  Unit& m_unit;
  SweepMode m_mode;
  std::chrono::milliseconds m_silence;
  uint64_t m_next = 0;
  Clock::time_point m_t0, m_lastReport;
  std::optional<Failure> m_corrupt;  // why the last report was skipped
  int m_reports = 0;
  bool m_ended = false;
  bool m_stopped = false;
};

namespace {

FirmwareImage ReadImageOrRaise(const std::string& path) {
  FirmwareImage image;
  std::string why;
  const ImageVerdict v = WithoutGil([&] { return ReadImageFile(path, &image, &why); });
  if (v != ImageVerdict::Ok) {
    const ModuleTypes& t = Types();
    py::object e = t.firmwareFileError(path + ": " + client::ImageProblem(v, why));
    e.attr("path") = path;
    e.attr("reason") = VerdictReason(v);
    e.attr("port") = py::none();
    PyErr_SetObject(t.firmwareFileError.ptr(), e.ptr());
    throw py::error_already_set();
  }
  return image;
}

}  // namespace

int Unit::Flash(const std::filesystem::path& path, const std::function<void(py::object)>& onProgress,
                int retries) {
  if (retries < 0) throw py::value_error("retries must be 0 or more");
  // Nothing goes to the unit before the file has passed; the laser goes off first, as
  // the window does before a download.
  FirmwareImage image = ReadImageOrRaise(path.string());
  const int pages = image.pageCount;
  Ask(BuildLsof());

  std::mutex mu;
  std::condition_variable cv;
  int confirmed = 0;
  bool finished = false;
  FirmwareDownload fw(m_link->Session());
  const auto t0 = Clock::now();
  const bool started = fw.Start(
      std::move(image), QuestionPolicy::AnswerYes(retries),
      [&](const FirmwareDownload::Progress& p) {
        {
          std::lock_guard<std::mutex> lock(mu);
          confirmed = p.pagesConfirmed;
        }
        cv.notify_all();
      },
      [&](const FirmwareDownload::Result&) {
        {
          std::lock_guard<std::mutex> lock(mu);
          finished = true;
        }
        cv.notify_all();
      });
  if (!started) Raise(Failure{FailureKind::Link, "cannot start the download worker"}, m_port);

  // Stops the worker without the install request and waits for it: for Ctrl-C and for an
  // exception from the progress callback.
  auto stopWorker = [&fw] {
    fw.RequestStop();
    fw.Join();
  };
  int shown = 0;
  for (bool done = false; !done;) {
    const int now = WithoutGil([&] {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait_for(lock, kSignalSlice, [&] { return confirmed != shown || finished; });
      done = finished && confirmed == shown;
      return confirmed;
    });
    if (SignalRaised()) Interrupted(stopWorker, true);
    if (now != shown && onProgress) {
      shown = now;
      try {
        onProgress(ProgressRecord(now, pages, Clock::now() - t0));
      } catch (py::error_already_set& e) {
        // Ctrl-C that landed in the callback is Ctrl-C all the same.
        if (e.matches(PyExc_KeyboardInterrupt)) {
          StopAndClose(stopWorker);
        } else {
          WithoutGil(stopWorker);
        }
        throw;
      }
    }
    shown = now;
  }
  WithoutGil([&] { fw.Join(); });
  const FirmwareDownload::Result result = *fw.LastResult();
  if (result.outcome == FirmwareDownload::Outcome::Completed) return pages;
  if (result.outcome == FirmwareDownload::Outcome::Stopped)
    Raise(Failure{FailureKind::None, "download stopped after " + std::to_string(result.pagesConfirmed) + " of " +
                         std::to_string(pages) + " pages; install not sent"},
          m_port);
  Raise(m_link->DownloadFailure(result), m_port);
}

// A scan or a monitor run on a worker thread, so that the Python thread can look for
// Ctrl-C between points and call back with the GIL held. The worker hands its points over
// through a bounded queue: while the Python side does not take them, the run waits.
class ScanRun;

// Every run whose worker may still be going. At the interpreter's exit (atexit, before the
// program's own teardown) they are all ended, so that no worker is left talking to the unit
// while the process takes its statics down under it.
struct LiveRuns {
  std::mutex mu;  // held while a run is ended from the exit hook: its destructor waits
  std::set<ScanRun*> runs;
};
LiveRuns& Live() {
  static LiveRuns* live = new LiveRuns;  // never destroyed, like the types
  return *live;
}

class ScanRun {
 public:
  using Body = std::function<ScanEnd(client::ScanLink&, const ScanPointSink&, std::string*)>;

  ScanRun(Unit& unit, Body body) : m_unit(unit), m_link(unit.Link(), unit.StopToken()) {
    unit.RequireOpen();
    {
      std::lock_guard<std::mutex> lock(Live().mu);
      Live().runs.insert(this);
    }
    m_thread = std::thread([this, body = std::move(body)] {
      std::string message;
      const ScanEnd end = body(m_link, [this](const ScanPoint& p, const ScanProgress&) { Push(p); },
                               &message);
      {
        std::lock_guard<std::mutex> lock(m_mu);
        m_end = end;
        m_message = std::move(message);
      }
      m_cv.notify_all();
    });
  }
  ~ScanRun() {
    {
      std::lock_guard<std::mutex> lock(Live().mu);
      Live().runs.erase(this);
    }
    CancelAndJoin();
  }
  ScanRun(const ScanRun&) = delete;
  ScanRun& operator=(const ScanRun&) = delete;

  // The next point, waiting at most one slice (call without the GIL). Empty when none
  // came in time or the run has ended (Ended() then).
  std::optional<ScanPoint> Take() {
    std::unique_lock<std::mutex> lock(m_mu);
    m_cv.wait_for(lock, kSignalSlice, [this] { return !m_queue.empty() || m_end; });
    if (m_queue.empty()) return std::nullopt;
    const ScanPoint p = m_queue.front();
    m_queue.pop_front();
    m_cv.notify_all();  // room again for the worker
    return p;
  }
  bool Ended() {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_end.has_value() && m_queue.empty();
  }
  // The points measured but not taken yet: after CancelAndJoin, the last ones of the run.
  std::deque<ScanPoint> TakeRest() {
    std::lock_guard<std::mutex> lock(m_mu);
    return std::exchange(m_queue, {});
  }

  // Ends the run at once: its waits end, an exchange in progress is cancelled (again until
  // the worker is out of it, as a cancel during the write must not be lost). No GIL.
  void CancelAndJoin() {
    if (!m_thread.joinable()) return;
    CancelAndWait();
    m_thread.join();
  }
  // The same without the join: for the exit hook, on another thread than the owner's.
  void CancelAndWait() {
    m_link.Cancel().Cancel();
    {
      std::lock_guard<std::mutex> lock(m_mu);
      m_cancelled = true;
    }
    m_cv.notify_all();
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(m_mu);
        if (m_cv.wait_for(lock, std::chrono::milliseconds(10), [this] { return m_end.has_value(); }))
          break;
      }
      m_unit.Link().Session().CancelWait();
    }
  }

  // How it ended, once Ended(): raises for anything but Completed and Stopped, with the
  // points measured before the failure as the exception's `points`.
  ScanEnd Finish(const py::list& points) {
    if (m_thread.joinable()) m_thread.join();
    const ScanEnd end = *m_end;
    if (end == ScanEnd::Completed || end == ScanEnd::Stopped) return end;
    const Failure f = end == ScanEnd::Refused ? Failure{FailureKind::None, m_message}
                                              : *m_link.FailureOf(end, m_message);
    try {
      Raise(f, m_unit.Port());
    } catch (py::error_already_set& e) {
      e.value().attr("points") = points;
      throw;
    }
  }

  static constexpr std::size_t kQueueLimit = kMonitorKeep;

 private:
  void Push(const ScanPoint& p) {
    std::unique_lock<std::mutex> lock(m_mu);
    m_cv.wait(lock, [this] { return m_queue.size() < kQueueLimit || m_cancelled; });
    m_queue.push_back(p);
    m_cv.notify_all();
  }

  Unit& m_unit;
  client::ScanLink m_link;
  std::mutex m_mu;
  std::condition_variable m_cv;
  std::deque<ScanPoint> m_queue;
  std::optional<ScanEnd> m_end;
  std::string m_message;
  bool m_cancelled = false;
  std::thread m_thread;  // last: started once the rest exists
};

// Ends every run still going (the interpreter is exiting). No GIL.
void EndLiveRuns() {
  std::lock_guard<std::mutex> lock(Live().mu);
  for (ScanRun* run : Live().runs) run->CancelAndWait();
}

py::object PointRecord(const ScanPoint& p) {
  return Types().scanPoint(p.index, client::Round3(p.setNm), client::Round3(p.readNm),
                           client::Round3(p.powerDbm), client::Round3(p.seconds));
}

// Ends the run at once and appends the points it measured that were not handed out yet.
void EndRun(ScanRun& run, py::list& points) {
  WithoutGil([&] { run.CancelAndJoin(); });
  for (const ScanPoint& p : run.TakeRest()) points.append(PointRecord(p));
}

// Ctrl-C landed (the exception is set): the run is cancelled and KeyboardInterrupt goes on,
// carrying every point measured before it. The port stays open.
[[noreturn]] void InterruptRun(ScanRun& run, py::list& points) {
  py::error_already_set pending;
  EndRun(run, points);
  pending.value().attr("points") = points;
  throw pending;
}

// The settings' limits, the same as dezectl's and the window's: ValueError, nothing sent.
void RequireWithinLimits(const std::optional<ScanRefusal>& refused) {
  if (refused) throw py::value_error(ScanRefusalText(*refused));
}

py::list Unit::Scan(const ScanSettings& s, const py::object& onPoint) {
  RequireWithinLimits(CheckScanSettings(s));
  ScanRun run(*this, [s](client::ScanLink& link, const ScanPointSink& sink, std::string* message) {
    const ScanResult r = RunScan(s, link.Exchange(), link.Cancel(), sink);
    *message = r.message;
    return r.end;
  });
  py::list points;
  while (!run.Ended()) {
    const std::optional<ScanPoint> p = WithoutGil([&] { return run.Take(); });
    const py::object record = p ? PointRecord(*p) : py::object();
    if (p) points.append(record);  // kept also when Ctrl-C lands with it
    if (SignalRaised()) InterruptRun(run, points);
    if (!p || onPoint.is_none()) continue;
    try {
      onPoint(record);
#if defined(__GLIBCXX__)
    } catch (abi::__forced_unwind&) {
      // The interpreter is ending this (daemon) thread inside the callback, without the
      // GIL: unwinding would release Python objects without it. Stay here instead, as
      // TakeGilBack does; the process is about to end.
      ParkForGood();
#endif
    } catch (py::error_already_set& e) {
      EndRun(run, points);  // the callback's exception goes on
      // Ctrl-C that landed in the callback is Ctrl-C all the same.
      if (e.matches(PyExc_KeyboardInterrupt)) e.value().attr("points") = points;
      throw;
    }
  }
  run.Finish(points);
  RequireOpen();  // stopped because another thread closed the unit
  return points;
}

// The power monitor as an iterator: one point per interval until the duration is over,
// Ctrl-C, or close().
class Monitor {
 public:
  Monitor(py::object unitObject, Unit& unit, const MonitorSettings& s)
      : m_unitObject(std::move(unitObject)),
        m_run(std::make_unique<ScanRun>(
            unit, [s](client::ScanLink& link, const ScanPointSink& sink, std::string* message) {
              const MonitorResult r = RunMonitor(s, link.Exchange(), link.Cancel(), sink);
              *message = r.message;
              return r.end;
            })) {}
  ~Monitor() {
    if (m_run) WithoutGil([&] { m_run.reset(); });
  }

  py::object Next() {
    if (!m_run) throw py::stop_iteration();
    for (;;) {
      if (m_run->Ended()) {
        const std::unique_ptr<ScanRun> run = std::move(m_run);
        run->Finish(Points());  // raises for a failure, with every point before it
        throw py::stop_iteration();
      }
      const std::optional<ScanPoint> p = WithoutGil([&] { return m_run->Take(); });
      if (p) m_measured.push_back(*p);  // kept also when Ctrl-C lands with it
      if (SignalRaised()) {
        py::error_already_set pending;
        Close();
        pending.value().attr("points") = Points();
        throw pending;
      }
      if (p) return PointRecord(*p);
    }
  }

  // Ends the run; the points it measured and had not handed out yet are kept.
  void Close() {
    if (!m_run) return;
    std::unique_ptr<ScanRun> run = std::move(m_run);
    WithoutGil([&] { run->CancelAndJoin(); });
    for (const ScanPoint& p : run->TakeRest()) m_measured.push_back(p);
    WithoutGil([&] { run.reset(); });
  }

  // Leaving a `with` block: Ctrl-C that landed in the block's own code gets the points too.
  void Exit(const py::object& exc) {
    Close();
    if (!exc.is_none() && PyErr_GivenExceptionMatches(exc.ptr(), PyExc_KeyboardInterrupt) &&
        !py::hasattr(exc, "points"))
      exc.attr("points") = Points();
  }

  // Every point measured so far, as the exceptions carry them.
  py::list Points() const {
    py::list points;
    for (const ScanPoint& p : m_measured) points.append(PointRecord(p));
    return points;
  }

 private:
  py::object m_unitObject;  // keeps the Unit alive while the monitor runs
  std::unique_ptr<ScanRun> m_run;
  // Kept compact (not as Python records) for the exceptions: 40 bytes a point.
  std::vector<ScanPoint> m_measured;
};

namespace {

// A sweep of these options, the start, stop and cycles given here. Wavelengths go to the
// nearest picometre (SweepSetupFor), as for set_wavelength.
std::unique_ptr<Sweep> StartSweep(py::object self, deze::client::SweepOptions o, double startNm,
                                  double stopNm, long long cycles) {
  o.startNm = startNm;
  o.stopNm = stopNm;
  o.cycles = cycles;
  SweepSetup f;
  if (const auto refused = client::SweepSetupFor(o, &f)) RaiseRefusal(*refused);
  Unit& unit = self.cast<Unit&>();
  return std::make_unique<Sweep>(std::move(self), unit, f);
}

py::object NewException(py::module_& m, const char* name, py::handle bases, const char* doc) {
  const std::string qualified = std::string("deze.") + name;
  PyObject* cls = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, bases.ptr(), nullptr);
  if (!cls) throw py::error_already_set();
  py::object o = py::reinterpret_steal<py::object>(cls);
  m.attr(name) = o;
  return o;
}

py::object NewRecord(py::module_& m, const char* name, std::vector<const char*> fields, const char* doc) {
  py::object namedtuple = py::module_::import("collections").attr("namedtuple");
  py::list names;
  for (const char* f : fields) names.append(f);
  py::object cls = namedtuple(name, names, py::arg("module") = "deze");
  cls.attr("__doc__") = doc;
  m.attr(name) = cls;
  return cls;
}

}  // namespace

}  // namespace deze::python

// The compiled part of the `deze` package (deze/__init__.py imports it).
PYBIND11_MODULE(_deze, m) {
  using namespace deze::python;
  using deze::python::Unit;
  g_mainThread =
      py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
  m.doc() =
      "Control of a DEZE-77 tunable laser over its serial line.\n\n"
      "Open a unit with deze.Unit(\"COM4\") (a COM name from the deze port mappings, or a\n"
      "device path such as /dev/ttyUSB0) and call its methods; each waits for the unit's\n"
      "answer without holding the GIL. Failures raise deze.DezeError subclasses, the same\n"
      "taxonomy as dezectl's exit codes.";

  // Signatures are written into the docstrings, with the records' own names.
  py::options options;
  options.disable_function_signatures();

  ModuleTypes& t = Types();
  t.dezeError = NewException(m, "DezeError", PyExc_Exception,
                             "Base of every error the unit or its link reports.\n\n"
                             "Attribute port: the port it is about (None for files).");
  t.linkError = NewException(m, "LinkError", t.dezeError,
                             "The port is missing, in use, not permitted, vanished or closed.\n\n"
                             "Attributes: port; reason, one of 'missing', 'in use', 'not permitted',\n"
                             "'vanished', 'closed', 'bad settings', 'busy', 'io'. str(error) has the\n"
                             "operating system's own text.");
  t.timeout = NewException(m, "Timeout", py::make_tuple(t.dezeError, py::handle(PyExc_TimeoutError)),
                           "No answer, or no sweep report, in time. Also a TimeoutError.");
  t.unitStatusError = NewException(m, "UnitStatusError", t.dezeError,
                                   "The unit answered with an error status.\n\n"
                                   "Attributes: status (the status word), message (the unit's text for it).");
  t.checksumError = NewException(m, "ChecksumError", t.dezeError,
                                 "An answer with a bad checksum, or cut short.");
  t.firmwareFileError = NewException(m, "FirmwareFileError", t.dezeError,
                                     "A firmware file that cannot be read or is not a valid image.\n\n"
                                     "Attributes: path, reason.");

  t.info = NewRecord(m, "Info",
                     {"part_number", "serial_number", "date", "fw_version", "pcb_version",
                      "temperature_c", "laser_on", "wl_min_nm", "wl_max_nm"},
                     "The unit's identity record (Unit.info()): text fields as the unit holds them,\n"
                     "board temperature in degrees Celsius, laser state, wavelength range in nm.");
  t.state = NewRecord(m, "State", {"laser_on", "wavelength_nm", "power_dbm"},
                      "The unit's state (Unit.state()).");
  t.port = NewRecord(m, "PortInfo", {"name", "target", "present", "driver"},
                     "A port deze.list_ports() found: a COM name and where its mapping leads (a\n"
                     "device path or a network URL; present False when the device is missing), or\n"
                     "a serial device of the system (name and target its path, driver its kernel\n"
                     "driver or '').");
  t.progress = NewRecord(m, "Progress", {"done", "total", "percent", "elapsed_s"},
                         "Progress of a sweep or a download: done of total (sweep points or firmware\n"
                         "pages), percent (None when total is 0), seconds since the start.");
  t.scanPoint = NewRecord(m, "ScanPoint", {"index", "set_nm", "read_nm", "power_dbm", "time_s"},
                          "One point of Unit.scan() or Unit.monitor(): its index, the wavelength asked\n"
                          "for (the monitor: the one read at its start) and the one read back in nm,\n"
                          "the power in dBm (averaged in mW over the reads), seconds since the start.");
  t.rawAnswer = NewRecord(m, "RawAnswer", {"frame", "text"},
                          "Unit.raw()'s result: the answer frame's bytes and what it says in words.");

  py::class_<Unit>(
      m, "Unit",
      "A DEZE-77 unit on a serial port.\n\n"
      "Unit(port=\"COM4\", baud=115200, timeout=2.3) opens the port at once (LinkError\n"
      "if it cannot). port is a COM name, mapped in $XDG_CONFIG_HOME/deze/ports like\n"
      "dezectl's, or a device path. timeout is the wait for each answer in seconds;\n"
      "the unit's own 2.3 s is the least. Use it as a context manager, or call\n"
      "close(); close() may be called more than once.")
      .def(py::init<const std::string&, int, double>(), py::arg("port") = "COM4",
           py::arg("baud") = 115200, py::arg("timeout") = 2.3,
           "Unit(port=\"COM4\", baud=115200, timeout=2.3)\n\nOpens the port.")
      .def_property_readonly("port", &Unit::Port, "The port as given.")
      .def_property_readonly("baud", &Unit::Baud, "The line speed.")
      .def_property_readonly("timeout", &Unit::TimeoutS, "The wait for each answer, seconds.")
      .def_property_readonly("closed", &Unit::Closed, "True once close() was called.")
      .def("close", &Unit::Close,
           "close() -> None\n\nCloses the port; any wait on the unit ends. Safe to call again.")
      .def(
          "__enter__", [](py::object self) { return self; }, "__enter__() -> deze.Unit")
      .def(
          "__exit__",
          [](Unit& u, py::args) {
            u.Close();
            return false;
          },
          "__exit__(*exc_info) -> bool\n\nCloses the port.")
      .def("__repr__",
           [](const Unit& u) {
             return "<deze.Unit port=" + std::string(py::repr(py::str(u.Port()))) +
                    " baud=" + std::to_string(u.Baud()) + (u.Closed() ? " closed>" : ">");
           })
      .def("info", &Unit::Info,
           "info() -> deze.Info\n\nThe unit's identity, board temperature, laser state and "
           "wavelength range.")
      .def("state", &Unit::State,
           "state() -> deze.State\n\nLaser on or off, wavelength (nm) and power (dBm).")
      .def("wavelength", &Unit::Wavelength, "wavelength() -> float\n\nThe wavelength, nm.")
      .def("set_wavelength", &Unit::SetWavelength, py::arg("nm"),
           "set_wavelength(nm) -> float\n\nTunes to nm and returns the wavelength the unit "
           "reports. nm goes to the\n"
           "nearest whole picometre (1300 + 0.1 + 0.1, which is 1300.1999999999998, tunes to\n"
           "1300.200 nm; the window program truncates to the picometre below instead). ValueError "
           "for a value the request\n"
           "cannot carry (32 bits of picometres); the unit refuses one out of its range with\n"
           "UnitStatusError.")
      .def(
          "step_up", [](Unit& u, long long pm) { return u.Step(true, pm); }, py::arg("pm"),
          "step_up(pm) -> float\n\nSteps the wavelength up by pm picometres (0 to 65535); returns "
          "the new wavelength, nm.")
      .def(
          "step_down", [](Unit& u, long long pm) { return u.Step(false, pm); }, py::arg("pm"),
          "step_down(pm) -> float\n\nSteps the wavelength down by pm picometres (0 to 65535); "
          "returns the new wavelength, nm.")
      .def("power", &Unit::Power, "power() -> float\n\nThe optical power, dBm.")
      .def("laser_on", &Unit::LaserOn, "laser_on() -> None\n\nSwitches the laser on.")
      .def("laser_off", &Unit::LaserOff, "laser_off() -> None\n\nSwitches the laser off.")
      .def_property("output_enabled", &Unit::OutputEnabled, &Unit::SetOutputEnabled,
                    "The laser's state as the unit reports it (a request each time it is read);\n"
                    "setting it switches the laser on or off.")
      .def("reference_scan", &Unit::ReferenceScan,
           "reference_scan() -> None\n\nRuns the unit's power reference scan.")
      .def("stop_sweep", &Unit::StopSweep,
           "stop_sweep() -> None\n\nTells the unit to stop a sweep it is running (see also "
           "Sweep.stop).")
      .def(
          "sweep_continuous",
          [](py::object self, double startNm, double stopNm, double speed, long long cycles) {
            deze::client::SweepOptions o;
            o.speed = speed;
            return StartSweep(self, o, startNm, stopNm, cycles);
          },
          py::arg("start_nm"), py::arg("stop_nm"), py::arg("speed_nm_s"), py::arg("cycles") = 1,
          "sweep_continuous(start_nm, stop_nm, speed_nm_s, cycles=1) -> deze.Sweep\n\n"
          "Starts a continuous sweep from start_nm to stop_nm at speed_nm_s (one of 400, 300,\n"
          "200, 160, 150, 120, 100, 80, 60, 50), cycles times (0 to 65535). Wavelengths go\n"
          "to the nearest picometre, as in set_wavelength.")
      .def(
          "sweep_stepped",
          [](py::object self, double startNm, double stopNm, double stepNm, long long dwellMs,
             long long cycles) {
            deze::client::SweepOptions o;
            o.stepped = true;
            o.stepNm = stepNm;
            o.dwellMs = dwellMs;
            return StartSweep(self, o, startNm, stopNm, cycles);
          },
          py::arg("start_nm"), py::arg("stop_nm"), py::arg("step_nm"), py::arg("dwell_ms"),
          py::arg("cycles") = 1,
          "sweep_stepped(start_nm, stop_nm, step_nm, dwell_ms, cycles=1) -> deze.Sweep\n\n"
          "Starts a stepped sweep from start_nm to stop_nm by step_nm, dwelling dwell_ms\n"
          "(0 to 65535) at each point, cycles times. Wavelengths go to the nearest\n"
          "picometre, as in set_wavelength.")
      .def("flash", &Unit::Flash, py::arg("path"), py::arg("on_progress") = py::none(),
           py::arg("retries") = 3,
           "flash(path, on_progress=None, retries=3) -> int\n\nInstalls the firmware image at "
           "path: checks the file (FirmwareFileError), switches\n"
           "the laser off, sends every page, then asks the unit to install it. on_progress is\n"
           "called with a Progress after each confirmed page. A page the unit refuses or does\n"
           "not confirm is sent again, retries times. Returns the page count. Ctrl-C ends the\n"
           "download without the install request and closes the port.")
      .def(
          "scan",
          [](Unit& u, double startNm, double stopNm, double stepNm, int settleMs, int average,
             py::object onPoint) {
            deze::ScanSettings s;
            s.startNm = startNm;
            s.stopNm = stopNm;
            s.stepNm = stepNm;
            s.settleMs = settleMs;
            s.averages = average;
            return u.Scan(s, onPoint);
          },
          py::arg("start_nm"), py::arg("stop_nm"), py::arg("step_nm"), py::arg("settle_ms") = 0,
          py::arg("average") = 1, py::arg("on_point") = py::none(),
          "scan(start_nm, stop_nm, step_nm, settle_ms=0, average=1, on_point=None)\n"
          "    -> list[deze.ScanPoint]\n\n"
          "Power scan: tunes from start_nm to stop_nm (either direction) by step_nm, the last\n"
          "point being stop_nm itself; waits settle_ms after each tune, reads the wavelength\n"
          "back and the power `average` times, averaged in mW. on_point is called with each\n"
          "ScanPoint as it is measured. Settings beyond the limits dezectl and the window\n"
          "apply (more than 1,000,000 points, a step below the unit's 1 pm) raise ValueError\n"
          "before anything is sent. Refused with DezeError while the laser is off or when\n"
          "start or stop lies outside the unit's range; a unit or link failure raises its\n"
          "exception with the points measured before it as `points`. Ctrl-C stops the scan\n"
          "and raises KeyboardInterrupt carrying `points`; the port stays open.")
      .def(
          "monitor",
          [](py::object self, double intervalS, std::optional<double> durationS) {
            deze::MonitorSettings s;
            s.intervalS = intervalS;
            s.durationS = durationS.value_or(0.0);
            // 0 is the core's "until stopped"; Python says that with None.
            if (durationS && !(*durationS > 0.0))
              throw py::value_error("duration_s must be above 0, or None to run until stopped");
            deze::python::RequireWithinLimits(deze::CheckMonitorSettings(s));
            return std::make_unique<deze::python::Monitor>(self, self.cast<deze::python::Unit&>(), s);
          },
          py::arg("interval_s"), py::arg("duration_s") = py::none(),
          "monitor(interval_s, duration_s=None) -> deze.Monitor\n\n"
          "Power monitor: an iterator of ScanPoints, one every interval_s seconds (the\n"
          "wavelength read back and the power), for duration_s seconds or until close(),\n"
          "the end of a `with` block or Ctrl-C (KeyboardInterrupt). interval_s lies between\n"
          "1 ms and one day (ValueError otherwise). After a late answer the next point comes\n"
          "one interval after it. A unit or link failure, and Ctrl-C, raise with every point\n"
          "measured before them as `points`.")
      .def("_transaction_times", &Unit::TransactionTimes, py::arg("n"),
           "_transaction_times(n) -> list[float]\n\n"
           "Seconds each of n wavelength transactions takes in C++ alone (benchmarks).")
      .def("raw", &Unit::Raw, py::arg("code"), py::arg("payload") = py::bytes(),
           "raw(code, payload=b\"\") -> deze.RawAnswer\n\nSends any request: a four-letter code "
           "and a payload of whole 16-bit words. Returns\n"
           "a RawAnswer with the answer as it came, error statuses included; raises only when\n"
           "no answer came.");

  py::class_<Sweep>(
      m, "Sweep",
      "A sweep the unit runs. Iterate it for Progress reports up to and including the\n"
      "report that ends it; or wait(). Ctrl-C while following it stops the sweep and\n"
      "raises KeyboardInterrupt; the port stays open. No report for a few seconds\n"
      "raises Timeout (after stopping the sweep). As a context manager, leaving the\n"
      "block stops a sweep that still runs (after Ctrl-C too, wherever it landed).")
      .def(
          "__iter__", [](py::object self) { return self; }, "__iter__() -> deze.Sweep")
      .def(
          "__enter__", [](py::object self) { return self; }, "__enter__() -> deze.Sweep")
      .def(
          "__exit__",
          [](Sweep& sweep, py::object excType, py::object, py::object) {
            sweep.Exit(excType);
            return false;
          },
          "__exit__(exc_type, exc, tb) -> bool\n\n"
          "Stops the sweep if it still runs.")
      .def("__next__", &Sweep::IterNext,
           "__next__() -> deze.Progress\n\nThe next report; StopIteration at the end.")
      .def("wait", &Sweep::Wait, py::arg("timeout") = py::none(),
           "wait(timeout=None) -> bool\n\nFollows the reports to the end: True then. With a "
           "timeout in seconds, False when it\n"
           "passes first (the sweep runs on).")
      .def("stop", &Sweep::Stop, "stop() -> None\n\nStops the sweep (nothing when it has ended).")
      .def_property_readonly("ended", &Sweep::Ended, "True once the sweep ended or was stopped.")
      .def_property_readonly("stopped", &Sweep::Stopped, "True when it was stopped before its end.")
      .def_property_readonly("reports", &Sweep::Reports, "Reports received so far.");

  // Runs still going when the interpreter exits are ended before it tears down.
  py::module_::import("atexit").attr("register")(
      py::cpp_function([] {
        g_exiting = true;
        WithoutGil([] { EndLiveRuns(); });
      }));

  py::class_<Monitor>(
      m, "Monitor",
      "A power monitor run (Unit.monitor()). Iterate it for ScanPoints; it ends after its\n"
      "duration, or when closed. A unit or link failure raises its exception, and Ctrl-C\n"
      "KeyboardInterrupt, carrying every point measured before it as `points` (the run keeps\n"
      "them for that, 40 bytes a point). As a context manager, leaving the block stops it.")
      .def(
          "__iter__", [](py::object self) { return self; }, "__iter__() -> deze.Monitor")
      .def("__next__", &Monitor::Next, "__next__() -> deze.ScanPoint\n\nThe next point.")
      .def(
          "__enter__", [](py::object self) { return self; }, "__enter__() -> deze.Monitor")
      .def(
          "__exit__",
          [](Monitor& monitor, const py::object&, const py::object& exc, const py::object&) {
            monitor.Exit(exc);
            return false;
          },
          "__exit__(exc_type, exc, tb) -> bool\n\nStops the monitor. A KeyboardInterrupt "
          "that ends the block gets the\n"
          "points measured so far as `points`.")
      .def("close", &Monitor::Close, "close() -> None\n\nStops the monitor; safe to call again.");

  m.def(
      "list_ports",
      [] {
        const deze::PortRoots roots = deze::SystemPortRoots();
        py::list out;
        for (const deze::ComMapping& c : deze::ListComMappings(roots))
          out.append(Types().port(Text(c.com), Text(c.target), c.present, py::str("")));
        for (const deze::SystemPort& p : deze::ListSystemPorts(roots))
          out.append(Types().port(Text(p.path), Text(p.path), true, Text(p.driver)));
        return out;
      },
      "list_ports() -> list[deze.PortInfo]\n\n"
      "The COM names mapped in $XDG_CONFIG_HOME/deze/ports (as dezectl ports lists them),\n"
      "then the system's serial devices.");
  m.attr("__version__") = DEZE_VERSION;

  m.def(
      "check_firmware",
      [](const std::filesystem::path& path) { return ReadImageOrRaise(path.string()).pageCount; }, py::arg("path"),
      "check_firmware(path) -> int\n\nChecks a firmware image file; returns its page count, or raises FirmwareFileError.");
}
