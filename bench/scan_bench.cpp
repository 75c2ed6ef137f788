// The power scan and monitor: a 101-point scan (settle 0, one power read) against the
// simulator paced at the line's baud, beside the wire time of its exchanges; and a 24-hour
// monitor at 1 s run with a compressed clock, for the memory its trace keeps.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "bench_support.h"
#include "ops/scan.h"
#include "proc_stats.h"
#include "pty_peer.h"
#include "simulator.h"

namespace {

using namespace deze;

constexpr int kBitsPerByte = 10;  // start, 8 data, stop

int ScanFigures(int baud, int runs) {
  test::TempConfigHome home;
  sim::Simulator simulator;
  if (!bench::StartSimulator(simulator, baud)) return 1;
  simulator.Model()->SetLaserOn(true);
  DeviceSession session;
  LinkSettings link = session.Link();
  link.baudRate = baud;
  session.SetLink(link);

  ScanSettings s;
  s.startNm = 1300.0;
  s.stopNm = 1310.0;
  s.stepNm = 0.1;  // 101 points
  int status = 0;
  std::vector<double> ratios;
  for (int run = 0; run < runs; ++run) {
    std::size_t bytes = 0, exchanges = 0, pointBytes = 0;
    struct PerCode {
      double seconds = 0.0, wire = 0.0;
      int n = 0;
    };
    std::map<std::string, PerCode> perCode;
    double firstPointAt = 0.0;
    const auto exchange = [&](const Bytes& request) {
      const auto x0 = std::chrono::steady_clock::now();
      const TxResult t = session.Request(request, true);
      PerCode& c = perCode[CodeOf(request.data(), request.size())];
      c.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - x0).count();
      c.wire += static_cast<double>(request.size() + t.answer.bytes.size()) * kBitsPerByte / baud;
      ++c.n;
      bytes += request.size() + t.answer.bytes.size();
      if (CodeOf(request.data(), request.size()) != "SNFV")
        pointBytes += request.size() + t.answer.bytes.size();
      ++exchanges;
      return ScanReplyOf(t);
    };
    const auto t0 = std::chrono::steady_clock::now();
    auto since = [&] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    ScanCancel cancel;
    double lastAt = 0.0;
    const ScanResult r = RunScan(s, exchange, cancel, [&](const ScanPoint& p, const ScanProgress&) {
      if (p.index == 0) firstPointAt = since();
      lastAt = since();
    });
    const double total = since();
    const double wire = static_cast<double>(bytes) * kBitsPerByte / baud;
    ratios.push_back(total / wire);
    const double pointWire = static_cast<double>(pointBytes) * kBitsPerByte / baud;
    // The points alone: from the identity's answer to the last point (the first point's
    // own exchanges counted by their wire share).
    const double perPoint =
        r.points.empty() ? 0.0 : pointWire / static_cast<double>(r.points.size());
    const double pointsTime = lastAt - (firstPointAt - perPoint);
    std::printf(
        "scan run %d: %zu points (%s), %zu exchanges, %zu bytes; total %.3f s, wire %.3f s, "
        "ratio %.3f; points only %.3f s vs wire %.3f s, ratio %.3f\n",
        run + 1, r.points.size(), ScanEndText(r.end).c_str(), exchanges, bytes, total, wire,
        total / wire, pointsTime, pointWire, pointsTime / pointWire);
    // Where the time goes: each transaction's own time beside its wire time. Their sum
    // against the total shows what the scan adds between transactions.
    double inTransactions = 0.0;
    for (const auto& [code, c] : perCode) inTransactions += c.seconds;
    std::printf("  in transactions %.3f s of %.3f s\n", inTransactions, total);
    for (const auto& [code, c] : perCode) {
      std::printf("  %s x%d: %.3f ms each, wire %.3f ms, over the wire %.3f ms\n", code.c_str(),
                  c.n, 1000.0 * c.seconds / c.n, 1000.0 * c.wire / c.n,
                  1000.0 * (c.seconds - c.wire) / c.n);
    }
    if (r.end != ScanEnd::Completed || r.points.size() != 101) status = 1;
  }
  // On a machine shared with other work single runs wander; the median is the figure.
  if (!ratios.empty()) {
    std::sort(ratios.begin(), ratios.end());
    std::printf("scan at %d baud: median ratio %.3f of %zu runs (least %.3f, most %.3f)\n", baud,
                ratios[ratios.size() / 2], ratios.size(), ratios.front(), ratios.back());
  }
  return status;
}

// A unit that answers at once, with a clock that moves half a second per exchange: a day
// of 1 s points in a few seconds of real time.
int MonitorFigures(double hours) {
  double clock = 0.0;
  const auto exchange = [&](const Bytes& request) {
    ScanReply r;
    r.kind = ScanReply::Kind::Answered;
    const std::string code = CodeOf(request.data(), request.size());
    r.answer.code = code;
    if (code == "SNFV") {
      r.answer.kind = AnswerKind::Identity;
      r.answer.laserOn = true;
      r.answer.rangeFromNm = 1260.0;
      r.answer.rangeToNm = 1360.0;
    } else if (code == "GTWL") {
      r.answer.kind = AnswerKind::Wavelength;
      r.answer.wavelengthNm = 1310.0;
      clock += 0.5;
    } else {
      r.answer.kind = AnswerKind::Power;
      r.answer.powerDbm = static_cast<float>(6.0 + 0.01 * ((static_cast<long>(clock) % 17) - 8));
      clock += 0.5;
    }
    return r;
  };
  ScanContext ctx;
  ctx.now = [&] { return clock; };
  MonitorSettings m;
  m.intervalS = 1.0;
  m.durationS = hours * 3600.0;
  ScanCancel cancel;
  const long rssBefore = bench::RssKb();
  const auto t0 = std::chrono::steady_clock::now();
  int64_t seen = 0;
  const MonitorResult r = RunMonitor(
      m, exchange, cancel, [&](const ScanPoint&, const ScanProgress&) { ++seen; }, ctx);
  const double real = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long rssAfter = bench::RssKb();
  const std::size_t bucketBytes = r.trace.Buckets().capacity() * sizeof(MonitorBucket);
  std::printf(
      "monitor %.0f h at 1 s: %lld points (%s), %zu buckets of %lld to %lld points; "
      "%.2f s real; buckets %.1f KiB (capacity); RSS %ld KiB before, %ld KiB after (+%ld KiB)\n",
      hours, static_cast<long long>(r.trace.Points()), ScanEndText(r.end).c_str(),
      r.trace.Buckets().size(), static_cast<long long>(r.trace.Buckets().back().count),
      static_cast<long long>(r.trace.Buckets().front().count), real, bucketBytes / 1024.0,
      rssBefore, rssAfter, rssAfter - rssBefore);
  return r.end == ScanEnd::Completed && seen == r.trace.Points() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int baud = argc > 1 ? std::atoi(argv[1]) : 115200;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const double hours = argc > 3 ? std::atof(argv[3]) : 24.0;
  const int scan = ScanFigures(baud, runs);
  const int monitor = MonitorFigures(hours);
  return scan | monitor;
}
