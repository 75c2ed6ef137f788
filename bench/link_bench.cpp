// Request-to-answer latency through driver and transaction against the simulator on a
// pty, beside the wire time of request plus answer; where one exchange's time goes, hand-over
// by hand-over; the same exchange over a bare pty with no pacing, as the kernel's floor; and
// the idle cost of an open port.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "pty_peer.h"
#include "pty_server.h"
#include "session/device_session.h"
#include "simulator.h"

namespace {

using namespace deze;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A line that barely paces: its wire time is a few microseconds per exchange, so what the
// round trip shows beyond it is the program's and the pty's own.
constexpr int kFastBaud = 8'000'000;
constexpr std::size_t kGtwlRequestBytes = 9;
constexpr std::size_t kGtwlAnswerBytes = 13;

struct Rig {
  explicit Rig(int baud) {
    sim::SimOptions o;
    o.link = "COM4";
    o.baud = baud;
    simulator.Start(o);
    LinkSettings link = session.Link();
    link.baudRate = baud;
    session.SetLink(link);
  }
  test::TempConfigHome home;
  sim::Simulator simulator;
  DeviceSession session;
};

double WireMs(std::size_t bytes, int baud) { return bytes * 10.0 * 1000.0 / baud; }

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The median: on a machine shared with builds the mean follows the few exchanges that
// waited for a core.
double Median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

void BM_RequestLatency(benchmark::State& state) {
  const int baud = static_cast<int>(state.range(0));
  const bool page = state.range(1) != 0;
  Rig rig(baud);
  uint8_t data[kPageSize] = {};
  const Bytes request = page ? BuildDlfw(0, data) : BuildGtwl();
  rig.session.Request(BuildLson(), true);
  std::size_t answerBytes = 0;
  std::vector<double> roundTripsMs;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const TxResult r = rig.session.Request(request, true);
    roundTripsMs.push_back(Us(Clock::now() - t0) / 1000.0);
    if (r.outcome != SendOutcome::Answered) {
      state.SkipWithError("no answer");
      break;
    }
    answerBytes = r.answer.bytes.size();
  }
  const double wire = WireMs(request.size() + answerBytes, baud);
  const double median = Median(roundTripsMs);
  state.counters["request_bytes"] = static_cast<double>(request.size());
  state.counters["wire_ms"] = wire;
  state.counters["median_ms"] = median;
  state.counters["over_wire_ms"] = median - wire;
  state.SetLabel(std::to_string(baud) + " baud");
}
BENCHMARK(BM_RequestLatency)
    ->ArgsProduct({{115200, 9600, kFastBaud}, {0, 1}})
    ->ArgNames({"baud", "page"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

// One GTWL exchange cut at each hand-over, medians in microseconds:
//   to_sim        the caller's write until the simulator has read the request (the
//                 transaction's own start, the pty, the simulator's wake-up)
//   req_wire      the request's wire time, as the simulator counts it
//   sim_ready     how late the simulator took the request up after its last byte arrived
//   ans_start     how late the answer's first byte began after that
//   ans_wire      the answer's wire time
//   sim_wake      how late the simulator woke to write the answer's last byte after that
//                 byte had left the line (its timed wake-up)
//   sim_write     from that wake-up until the byte was written (its work and the write)
//   to_rx         that write until the receive thread held the frame (the pty, its wake-up)
//   to_caller     until the waiting request returned with it (the hand-over between threads)
// The medians of the parts need not add up to the median of the whole.
void BM_ExchangeHandOvers(benchmark::State& state) {
  const int baud = static_cast<int>(state.range(0));
  Rig rig(baud);
  const Bytes request = BuildGtwl();
  rig.session.Request(BuildLson(), true);
  struct Part {
    const char* name;
    std::vector<double> us;
  };
  std::vector<Part> parts = {{"to_sim", {}},    {"req_wire", {}}, {"sim_ready", {}},
                             {"ans_start", {}}, {"ans_wire", {}}, {"sim_wake", {}},
                             {"sim_write", {}}, {"to_rx", {}},    {"to_caller", {}}};
  std::vector<double> overWire;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const TxResult r = rig.session.Request(request, true);
    const auto t1 = Clock::now();
    if (r.outcome != SendOutcome::Answered) {
      state.SkipWithError("no answer");
      break;
    }
    const sim::Simulator::ExchangeMoments m = rig.simulator.LastExchange();
    const Clock::time_point marks[] = {
        t0,           m.requestRead, m.requestReady,  m.requestHandled, m.answerStart,
        m.answerDone, m.answerWoke,  m.answerWritten, r.answer.at,      t1};
    for (std::size_t i = 0; i < parts.size(); ++i) {
      // The answer's start counts from the request's arrival, not from when it was handled.
      const Clock::time_point from = i == 3 ? m.requestReady : marks[i];
      parts[i].us.push_back(Us(marks[i + 1] - from));
    }
    const double wireUs = 1000.0 * WireMs(request.size() + r.answer.bytes.size(), baud);
    overWire.push_back(Us(t1 - t0) - wireUs);
  }
  for (const Part& p : parts) state.counters[p.name] = Median(p.us);
  state.counters["over_wire"] = Median(overWire);
  state.SetLabel(std::to_string(baud) + " baud, us");
}
BENCHMARK(BM_ExchangeHandOvers)
    ->Arg(115200)
    ->Arg(kFastBaud)
    ->ArgName("baud")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

// The same exchange with no program in it: 9 bytes one way and 13 back over a pty pair,
// the master raw as the simulator opens it, the slave set as our link sets it, each end
// read as soon as poll() says so. threads = 2: the unit's thread and the caller, who reads
// the answer itself. threads = 3: the caller waits on a condition variable while a receive
// thread reads and hands the answer over, as our link does.
class BarePty {
 public:
  BarePty() {
    std::string error;
    if (!m_server.Open(&error)) return;
    m_slave = ::open(m_server.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios t{};
    if (m_slave < 0 || tcgetattr(m_slave, &t) != 0) return;
    // As PosixDevice::Configure leaves a port at 115200 8N1 without flow control.
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8;
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    m_ok = tcsetattr(m_slave, TCSANOW, &t) == 0;
  }
  ~BarePty() {
    if (m_slave >= 0) ::close(m_slave);
  }
  bool Ok() const { return m_ok; }
  int Master() const { return m_server.MasterFd(); }
  int Slave() const { return m_slave; }

  // Reads until n bytes have come; false on a hang-up, an error, `stop` or a second of
  // silence.
  static bool ReadExactly(int fd, std::size_t n, const std::atomic<bool>& stop) {
    uint8_t buf[64];
    std::size_t got = 0;
    while (got < n && !stop.load()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0 || (p.revents & (POLLHUP | POLLERR))) return false;
      const ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - got));
      if (r < 0 && errno != EAGAIN && errno != EINTR) return false;
      if (r > 0) got += static_cast<std::size_t>(r);
    }
    return got == n;
  }
  static bool WriteAll(int fd, std::size_t n) {
    const uint8_t buf[64] = {};
    return ::write(fd, buf, n) == static_cast<ssize_t>(n);  // a pty takes this many at once
  }

 private:
  sim::PtyServer m_server;
  int m_slave = -1;
  bool m_ok = false;
};

void BM_BarePtyPingPong(benchmark::State& state) {
  const bool handOver = state.range(0) == 3;
  BarePty pty;
  if (!pty.Ok()) {
    state.SkipWithError("no pty");
    return;
  }
  std::atomic<bool> stop{false};
  std::thread unit([&] {
    while (BarePty::ReadExactly(pty.Master(), kGtwlRequestBytes, stop))
      BarePty::WriteAll(pty.Master(), kGtwlAnswerBytes);
  });
  std::mutex mu;
  std::condition_variable cv;
  uint64_t answers = 0;  // under mu
  std::thread receiver;
  if (handOver) {
    receiver = std::thread([&] {
      while (BarePty::ReadExactly(pty.Slave(), kGtwlAnswerBytes, stop)) {
        {
          std::lock_guard<std::mutex> lock(mu);
          ++answers;
        }
        cv.notify_all();
      }
    });
  }
  std::vector<double> roundTripsUs;
  uint64_t asked = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    bool ok = BarePty::WriteAll(pty.Slave(), kGtwlRequestBytes);
    ++asked;
    if (ok && handOver) {
      std::unique_lock<std::mutex> lock(mu);
      ok = cv.wait_for(lock, 1s, [&] { return answers == asked; });
    } else if (ok) {
      ok = BarePty::ReadExactly(pty.Slave(), kGtwlAnswerBytes, stop);
    }
    roundTripsUs.push_back(Us(Clock::now() - t0));
    if (!ok) {
      state.SkipWithError("no answer");
      break;
    }
  }
  stop = true;
  unit.join();
  if (receiver.joinable()) receiver.join();
  state.counters["median_us"] = Median(roundTripsUs);
  state.SetLabel(handOver ? "caller, receive thread, unit" : "caller, unit");
}
BENCHMARK(BM_BarePtyPingPong)
    ->Arg(2)
    ->Arg(3)
    ->ArgName("threads")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(2.0);

void BM_IdleWakeups(benchmark::State& state) {
  Rig rig(115200);
  rig.session.Request(BuildGtwl(), true);
  double perSecond = 0;
  for (auto _ : state) {
    const uint64_t before = rig.session.RxWakeups();
    std::this_thread::sleep_for(5s);
    perSecond = static_cast<double>(rig.session.RxWakeups() - before) / 5.0;
  }
  state.counters["wakeups_per_s"] = perSecond;
}
BENCHMARK(BM_IdleWakeups)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
