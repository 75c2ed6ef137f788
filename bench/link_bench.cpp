// Request-to-answer latency through driver and transaction against the simulator on a
// pty, beside the wire time of request plus answer; and the idle cost of an open port.
#include <benchmark/benchmark.h>

#include <thread>

#include "session/device_session.h"
#include "pty_peer.h"
#include "simulator.h"

namespace {

using namespace deze;
using namespace std::chrono_literals;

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

void BM_RequestLatency(benchmark::State& state) {
  const int baud = static_cast<int>(state.range(0));
  const bool page = state.range(1) != 0;
  Rig rig(baud);
  uint8_t data[kPageSize] = {};
  const Bytes request = page ? BuildDlfw(0, data) : BuildGtwl();
  rig.session.Request(BuildLson(), true);
  std::size_t answerBytes = 0;
  for (auto _ : state) {
    const TxResult r = rig.session.Request(request, true);
    if (r.outcome != SendOutcome::Answered) {
      state.SkipWithError("no answer");
      break;
    }
    answerBytes = r.answer.bytes.size();
  }
  const double wire = WireMs(request.size() + answerBytes, baud);
  state.counters["request_bytes"] = static_cast<double>(request.size());
  state.counters["wire_ms"] = wire;
  state.SetLabel(std::to_string(baud) + " baud");
}
BENCHMARK(BM_RequestLatency)
    ->ArgsProduct({{115200, 9600}, {0, 1}})
    ->ArgNames({"baud", "page"})
    ->Unit(benchmark::kMillisecond)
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
