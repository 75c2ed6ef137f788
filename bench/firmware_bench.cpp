// A full 192-page firmware download at 115200 baud against the simulator paced at that
// baud, beside the physical limit: the wire time of every request and answer plus the
// least spacing between exchanges.
#include <chrono>
#include <cstdio>
#include <cstring>

#include "bench_support.h"
#include "ops/firmware_download.h"
#include "pty_peer.h"
#include "simulator.h"

int main(int argc, char** argv) {
  using namespace deze;
  const int baud = argc > 1 ? std::atoi(argv[1]) : 115200;
  const int pages = argc > 2 ? std::atoi(argv[2]) : kMaxPages;
  test::TempConfigHome home;
  sim::Simulator simulator;
  if (!bench::StartSimulator(simulator, baud)) return 1;
  DeviceSession session;
  LinkSettings link = session.Link();
  link.baudRate = baud;
  session.SetLink(link);
  FirmwareDownload fw{session};

  const FirmwareImage checked = bench::ExpectedImage(simulator, pages, 0x5A);

  const auto t0 = std::chrono::steady_clock::now();
  fw.Start(checked, QuestionPolicy::AnswerYes(0), nullptr, nullptr);
  fw.Join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  const bench::FirmwareLimit l = bench::FirmwareLimitFor(pages, baud);
  const double wire = l.wire, spacing = l.spacing, limit = l.Total();
  const bool installed = simulator.Model()->Firmware().installed;
  std::printf("pages=%d baud=%d result=%s installed=%s\n", pages, baud,
              fw.LastResult() && fw.LastResult()->outcome == FirmwareDownload::Outcome::Completed
                  ? "completed"
                  : "FAILED",
              installed ? "yes" : "no");
  std::printf("total %.2f s; limit %.2f s (wire %.2f s + spacing %.2f s); ratio %.3f\n", seconds,
              limit, wire, spacing, seconds / limit);
  return installed ? 0 : 1;
}
