// Network ports beside a direct one, in one run against one simulator: GTWL request latency
// on the pty itself, over tcp:// through ser2net and over rfc2217:// through ser2net; then a
// full firmware download over rfc2217:// beside its physical limit.
//   deze_bench_network [REQUESTS=300] [BAUD=115200] [PAGES=192]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <vector>

#include "bench_support.h"
#include "ops/firmware_download.h"
#include "pty_peer.h"
#include "ser2net_server.h"
#include "simulator.h"

namespace {

using namespace deze;
using Clock = std::chrono::steady_clock;

struct Latency {
  double median = 0, p95 = 0, mean = 0;  // ms
  int failed = 0;
};

// Times requests over one port. The session is local, so it is gone before the next path is
// measured over the same pty. A request that fails still adds its time to the figures and is
// counted in failed besides.
Latency Measure(const std::string& port, int baud, int requests) {
  DeviceSession session;
  LinkSettings l;
  l.path = port;
  l.baudRate = baud;
  session.SetLink(l);
  Latency out;
  // The answers are ignored here, so a failure during warm-up does not show in the failed count.
  for (int i = 0; i < 10; ++i) session.Request(BuildGtwl(), true);  // open, warm up
  std::vector<double> ms;
  for (int i = 0; i < requests; ++i) {
    const auto t0 = Clock::now();
    const TxResult r = session.Request(BuildGtwl(), true);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    out.failed += r.outcome != SendOutcome::Answered;
  }
  std::sort(ms.begin(), ms.end());
  // Indexes into the sorted times: 300 requests give ms[150] as the median, the upper of the two
  // middle values, and ms[285] as p95. At least one request is needed for these to exist.
  out.median = ms[ms.size() / 2];
  out.p95 = ms[ms.size() * 95 / 100];
  out.mean = std::accumulate(ms.begin(), ms.end(), 0.0) / static_cast<double>(ms.size());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 300;
  const int baud = argc > 2 ? std::atoi(argv[2]) : 115200;
  const int pages = argc > 3 ? std::atoi(argv[3]) : kMaxPages;
  if (!test::Ser2net::Installed()) {
    std::fprintf(stderr, "ser2net is not installed (scripts/install-deps.sh)\n");
    return 1;
  }
  test::TempConfigHome home;
  sim::Simulator simulator;
  if (!bench::StartSimulator(simulator, baud)) return 1;
  test::Ser2net server;
  // ser2net serves the same pty that the direct path opens, so the three rows differ only in the
  // way to it.
  if (!server.Start(simulator.SlavePath())) {
    std::fprintf(stderr, "ser2net did not start\n");
    return 1;
  }

  std::printf("GTWL latency at %d baud, %d requests each (ms):\n", baud, requests);
  std::printf("  %-10s %8s %8s %8s %9s %6s\n", "path", "median", "p95", "mean", "vs direct",
              "failed");
  // The direct path has to stay first: its median is the base that the "vs direct" column
  // subtracts.
  const struct {
    const char* name;
    std::string port;
  } paths[] = {{"direct", simulator.SlavePath()},
               {"tcp://", server.TcpUrl()},
               {"rfc2217://", server.Rfc2217Url()}};
  double direct = 0;
  bool ok = true;
  for (const auto& p : paths) {
    const Latency l = Measure(p.port, baud, requests);
    // Zero stands for not yet measured, so the first row sets the base and prints +0.000 against
    // itself.
    if (direct == 0) direct = l.median;
    std::printf("  %-10s %8.3f %8.3f %8.3f %+9.3f %6d\n", p.name, l.median, l.p95, l.mean,
                l.median - direct, l.failed);
    // A failed request does not stop the run; the remaining paths and the download still go ahead,
    // and only the exit code reports it.
    ok = ok && l.failed == 0;
  }

  // The firmware download over rfc2217://.
  DeviceSession session;
  LinkSettings link;
  link.path = server.Rfc2217Url();
  link.baudRate = baud;
  session.SetLink(link);
  // Every data byte 0xFF: each one goes doubled over the network.
  const FirmwareImage checked = bench::ExpectedImage(simulator, pages, 0xFF);
  FirmwareDownload fw{session};
  // The clock covers Start through Join, so opening the port and the network connection count
  // towards the total.
  const auto t0 = Clock::now();
  fw.Start(checked, QuestionPolicy::AnswerYes(0), nullptr, nullptr);
  fw.Join();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  // The limit counts bytes on the serial line, so the doubling on the network is not in it and
  // shows up in the ratio. For 192 pages at 115200 baud: 202388 bytes take 17.57 s, 192 gaps of
  // 0.1 s add 19.2 s, 36.77 s in all.
  const bench::FirmwareLimit limit = bench::FirmwareLimitFor(pages, baud);
  // Success is read from the simulated unit's own state, not from what the download reports about
  // itself.
  const bool installed = simulator.Model()->Firmware().installed;
  std::printf("firmware over rfc2217:// pages=%d (0xFF-filled) baud=%d installed=%s\n", pages, baud,
              installed ? "yes" : "NO");
  std::printf("  total %.2f s; limit %.2f s (wire %.2f s + spacing %.2f s); ratio %.3f\n", seconds,
              limit.Total(), limit.wire, limit.spacing, seconds / limit.Total());
  return ok && installed ? 0 : 1;
}
