// A scan with and without a power meter: the time per point against the simulator paced at
// the line's baud, beside the wire time of the point's three exchanges (tune, read-back,
// power) and one meter round trip on loopback to the simulator's meter; and with a meter that
// takes a while over each reading.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_support.h"
#include "client/scan_meter.h"
#include "meter_server.h"
#include "ops/scan.h"
#include "pty_peer.h"

namespace {

using namespace deze;
using Clock = std::chrono::steady_clock;

constexpr int kBitsPerByte = 10;  // start, 8 data, stop
constexpr int kPoints = 101;
constexpr int kSlowMeterMs = 2;

double Since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Seconds per point from the first point's end to the last's, and the wire time per point.
struct PerPoint {
  double seconds = 0.0;
  double wire = 0.0;
  bool ok = false;
};

PerPoint Scan(DeviceSession& session, int baud, const ScanContext& base) {
  ScanSettings s;
  s.startNm = 1300.0;
  s.stopNm = 1310.0;
  s.stepNm = 0.1;
  std::size_t pointBytes = 0;
  const auto exchange = [&](const Bytes& request) {
    const TxResult t = session.Request(request, true);
    if (CodeOf(request.data(), request.size()) != "SNFV")
      pointBytes += request.size() + t.answer.bytes.size();
    return ScanReplyOf(t);
  };
  const auto t0 = Clock::now();
  double firstAt = 0.0, lastAt = 0.0;
  ScanCancel cancel;
  const ScanResult r = RunScan(
      s, exchange, cancel,
      [&](const ScanPoint& p, const ScanProgress&) {
        (p.index == 0 ? firstAt : lastAt) = Since(t0);
      },
      base);
  PerPoint out;
  out.ok = r.end == ScanEnd::Completed && r.points.size() == kPoints;
  out.seconds = (lastAt - firstAt) / (kPoints - 1);
  out.wire = static_cast<double>(pointBytes) * kBitsPerByte / baud / kPoints;
  return out;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int baud = argc > 1 ? std::atoi(argv[1]) : 115200;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  test::TempConfigHome home;
  sim::Simulator simulator;
  if (!bench::StartSimulator(simulator, baud)) return 1;
  simulator.Model()->SetLaserOn(true);
  sim::MeterServer server;
  std::string error;
  if (!server.Start("127.0.0.1:0", sim::MeterConfig{}, sim::LightOf(simulator), &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  client::MeterAddress address;
  client::ParseMeterAddress("tcp://127.0.0.1:" + std::to_string(server.Port()), &address, &error);
  // A meter that takes 2 ms over each reading, as a meter integrating its detector does:
  // its time is spent while the unit's power is read.
  sim::MeterServer slowServer;
  sim::MeterConfig slow;
  slow.fault.kind = sim::MeterFault::Kind::Late;
  slow.fault.delay = std::chrono::milliseconds(kSlowMeterMs);
  slow.fault.fromQuery = 2;  // *IDN? answers at once
  if (!slowServer.Start("127.0.0.1:0", slow, sim::LightOf(simulator), &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  client::MeterAddress slowAddress;
  client::ParseMeterAddress("tcp://127.0.0.1:" + std::to_string(slowServer.Port()), &slowAddress,
                            &error);
  DeviceSession session;
  LinkSettings link = session.Link();
  link.baudRate = baud;
  session.SetLink(link);

  // One meter round trip on loopback, alone.
  std::vector<double> trips;
  {
    client::PowerMeter meter(address, {}, nullptr);
    if (meter.Open()) return 1;
    for (int i = 0; i < 200; ++i) {
      client::MeterValue v;
      const auto t0 = Clock::now();
      if (meter.Read(&v)) return 1;
      trips.push_back(Since(t0));
    }
  }
  std::vector<double> bare, metered, slowMetered, slowSerial, wires;
  int status = 0;
  for (int run = 0; run < runs; ++run) {
    const PerPoint a = Scan(session, baud, {});
    client::ScanMeterLink meter(address, {}, nullptr);
    ScanContext ctx;
    ctx.meter = meter.Hooks();
    const PerPoint b = Scan(session, baud, ctx);
    client::ScanMeterLink slowMeter(slowAddress, {}, nullptr);
    ctx.meter = slowMeter.Hooks();
    const PerPoint c = Scan(session, baud, ctx);
    // The same meter read after the unit's answer, without the query sent ahead.
    client::ScanMeterLink serialMeter(slowAddress, {}, nullptr);
    ctx.meter = serialMeter.Hooks();
    ctx.meter.ask = nullptr;
    const PerPoint d = Scan(session, baud, ctx);
    if (!a.ok || !b.ok || !c.ok || !d.ok) status = 1;
    slowSerial.push_back(d.seconds);
    bare.push_back(a.seconds);
    metered.push_back(b.seconds);
    slowMetered.push_back(c.seconds);
    wires.push_back(a.wire);
    std::printf(
        "run %d: per point %.3f ms without the meter, %.3f ms with it, %.3f ms with a %d ms "
        "meter (%.3f ms reading it after the unit); wire %.3f ms\n",
        run + 1, 1000 * a.seconds, 1000 * b.seconds, 1000 * c.seconds, kSlowMeterMs,
        1000 * d.seconds, 1000 * a.wire);
  }
  const double trip = Median(trips), wire = Median(wires);
  std::printf(
      "scan at %d baud, %d points, median of %d runs: %.3f ms per point without a meter, "
      "%.3f ms with one; the unit's three exchanges on the wire %.3f ms + one meter round "
      "trip on loopback %.3f ms = %.3f ms; with the meter %.3f x that sum (without: %.3f x "
      "the wire time)\n",
      baud, kPoints, runs, 1000 * Median(bare), 1000 * Median(metered), 1000 * wire, 1000 * trip,
      1000 * (wire + trip), Median(metered) / (wire + trip), Median(bare) / wire);
  std::printf(
      "with a meter that takes %d ms to answer: %.3f ms per point, %.3f ms more than without "
      "a meter; read after the unit's answer instead, %.3f ms per point, %.3f ms more\n",
      kSlowMeterMs, 1000 * Median(slowMetered), 1000 * (Median(slowMetered) - Median(bare)),
      1000 * Median(slowSerial), 1000 * (Median(slowSerial) - Median(bare)));
  return status;
}
