// Fault soak: the real window, offscreen, against the simulator with random faults and
// random operator actions. At the end it checks: no hang (every probe of the window's event
// loop answered within the longest documented block plus 1 s), every request ended with
// its answer or one of its documented errors, the link works again once the faults stop,
// and resident memory and open descriptors stayed flat.
//   deze_soak [--seconds N] [--seed S]
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "app/zudu_demo_app.h"
#include "proc_stats.h"
#include "ops/firmware_image.h"
#include "res/resource.h"
#include "simulator.h"
#include "ui/main_window.h"

namespace {
using deze::bench::OpenFds;
using deze::bench::RssKb;

using namespace deze;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The window's thread may rightly block for the transaction's time-out twice in a row (its
// own request waiting behind the firmware worker's); a probe beyond that plus 1 s is a hang.
constexpr auto kHangLimit = 2 * kAnswerTimeout + 1000ms;
// Counted from the end of one probe to the posting of the next, so at most one probe is
// outstanding and a slow window is not flooded with them.
constexpr auto kProbeInterval = 250ms;



// Posts a probe to the window's thread every interval and records how long each waited.
class Watchdog {
 public:
  void Start() {
    m_thread = std::thread([this] { Run(); });
  }
  // The flag is set under the mutex because Run tests it under the same one; the notify then cuts
  // short whichever wait Run is in.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(m_mu);
      m_stop = true;
    }
    m_cv.notify_all();
    if (m_thread.joinable()) m_thread.join();
  }
  Clock::duration Max() const { return Clock::duration(m_max.load()); }
  uint64_t Probes() const { return m_probes.load(); }
  uint64_t Late1s() const { return m_late1s.load(); }
  uint64_t Hangs() const { return m_hangs.load(); }

 private:
  void Run() {
    // Held for the whole loop except inside the waits. The probe itself takes no lock and touches
    // only atomics, so measuring never makes the window's thread wait for this one.
    std::unique_lock<std::mutex> lock(m_mu);
    while (!m_stop) {
      const auto posted = Clock::now();
      // Shared with the posted call, because a stop can end this loop before the window's thread
      // has run it, and the flag must still exist then. The call also uses this object, which must
      // outlive the last event processing.
      auto done = std::make_shared<std::atomic<bool>>(false);
      QMetaObject::invokeMethod(
          qApp, [this, posted, done] {
            Record(Clock::now() - posted);
            *done = true;
          },
          Qt::QueuedConnection);
      // Wait for the answer, noting a hang the moment the limit passes.
      bool counted = false;
      // The probe does not notify the condition variable, so its flag is polled every 20 ms. That
      // delays only the next probe: the recorded duration is taken by the probe itself when it
      // runs.
      while (!m_stop && !*done) {
        m_cv.wait_for(lock, 20ms);
        // Counted here rather than in Record, so a window that never answers still counts. The
        // flag limits it to one hang per probe, however long the block lasts.
        if (!counted && Clock::now() - posted > kHangLimit) {
          ++m_hangs;
          counted = true;
        }
      }
      m_cv.wait_for(lock, kProbeInterval, [this] { return m_stop; });
    }
  }
  void Record(Clock::duration d) {
    ++m_probes;
    if (d > 1s) ++m_late1s;
    // Atomic maximum: a failed exchange reloads prev, so the loop ends once d is stored or a value
    // at least as large is there. With 40 stored, 25 leaves it alone and 60 replaces it.
    auto prev = m_max.load();
    while (d.count() > prev && !m_max.compare_exchange_weak(prev, d.count())) {
    }
  }

  std::thread m_thread;
  std::mutex m_mu;
  std::condition_variable m_cv;
  bool m_stop = false;
  std::atomic<Clock::rep> m_max{0};
  std::atomic<uint64_t> m_probes{0}, m_late1s{0}, m_hangs{0};
};

// Accepts the next modal dialog (the COM port dialog) as soon as it shows.
void AcceptNextModal(QWidget* window) {
  // A modal dialog runs its own event loop and holds its caller there, so this timer must be
  // started before the dialog is opened; it then fires inside that loop.
  auto* timer = new QTimer(qApp);
  const auto deadline = Clock::now() + 10s;
  QObject::connect(timer, &QTimer::timeout, [timer, window, deadline] {
    auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    // The deadline ends the polling when no dialog comes up, so the timer does not stay behind and
    // accept an unrelated one much later.
    if ((d && d != window && d->isVisible()) || Clock::now() > deadline) {
      timer->stop();
      timer->deleteLater();
      if (d && d != window) d->accept();
    }
  });
  timer->start(5);
}

const char* const kFaults[] = {
    "timeout",      "late:800",  "late:2600", "badsync",   "badsum",     "status:1",
    "status:2",     "status:3",  "status:9",  "truncate",  "split:300",  "split:1500",
    "garbage",      "duplicate", "short",     "wrongpage", "flood:500:2", "hangup:700",
};

// One of these 16 is drawn in 70 of 100 actions, about 4 in 100 for each. The firmware download is
// left out here and has its own branch in main, at 2 in 100.
const int kButtons[] = {
    res::IDC_LASER_ON,   res::IDC_LASER_OFF,       res::IDC_READ_WL,    res::IDC_SET_WL,
    res::IDC_WL_UP,      res::IDC_WL_DOWN,         res::IDC_READ_POWER, res::IDC_READ_INFO,
    res::IDC_READ_STATE, res::IDC_SCAN_POWER_REF,  res::IDC_START_SWEEP, res::IDC_STOP_SWEEP,
    res::IDC_MODE_MANUAL, res::IDC_MODE_CONTINUOUS, res::IDC_MODE_STEPPED, res::IDC_AUTO_POWER,
};

}  // namespace

int main(int argc, char** argv) {
  int seconds = 120;
  unsigned seed = static_cast<unsigned>(std::time(nullptr));
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--seed")) seed = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
  }
  // Must precede QApplication, which reads it when it is constructed. The 0 keeps a platform
  // already chosen in the environment, while XDG_CONFIG_HOME below is replaced in any case, so the
  // run starts from its own new directory.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  char tmpl[] = "/tmp/deze-soak-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  std::filesystem::current_path(dir);

  // A small firmware image for the operator's occasional Download FW.
  const std::string imagePath = dir + "/soak.Bin";
  {
    Bytes img(3 * kPageSize, 0x33);
    std::memcpy(img.data(), kFwMagic, 6);
    img[8] = 0;
    img[9] = 3;
    std::ofstream(imagePath, std::ios::binary)
        .write(reinterpret_cast<const char*>(img.data()), static_cast<std::streamsize>(img.size()));
  }

  QApplication qapp(argc, argv);
  sim::Simulator simulator;
  sim::SimOptions o;
  o.link = "COM4";
  std::string err;
  if (!simulator.Start(o, &err)) {
    std::fprintf(stderr, "soak: simulator: %s\n", err.c_str());
    return 1;
  }

  std::mt19937 rng(seed);
  // Gives 0 to n-1. Box answers, actions and faults all draw from the one generator, so a seed
  // repeats the sequence of numbers, but timing decides who gets which.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  std::map<std::string, int> boxes;
  uint64_t faults = 0, actions = 0;

  auto app = std::make_unique<CZudu_DemoApp>();
  app->Prompter().SetAnswerer([&](const ui::ShownBox& b) {
    ++boxes[b.request.text.empty() ? "(empty)" : b.request.text];
    if (b.request.buttons == BoxButtons::YesNo) return pick(4) ? BoxResult::Yes : BoxResult::No;
    return BoxResult::Ok;
  });
  app->Prompter().SetFileAnswerer([&](const FileRequest&) { return std::optional<std::string>(imagePath); });
  auto window = std::make_unique<ui::CZudu_DemoDlg>(*app);
  app->m_pMainWnd = window.get();
  window->show();

  AcceptNextModal(window.get());
  window->OnSetComPort();
  if (!window->m_portConfigured) {
    std::fprintf(stderr, "soak: Set COM Port failed\n");
    return 1;
  }

  Watchdog dog;
  dog.Start();
  const auto t0 = Clock::now();
  const auto end = t0 + std::chrono::seconds(seconds);
  long rssStart = -1;
  int fdStart = -1;

  QTimer actionTimer, faultTimer;
  QObject::connect(&actionTimer, &QTimer::timeout, [&] {
    actionTimer.setInterval(50 + pick(300));
    ++actions;
    // 0 to 69 clicks a button, 70 to 84 edits a field, 85 and 86 click Download FW, 87 reopens the
    // port dialog, and 88 to 99 do nothing.
    const int r = pick(100);
    if (r < 70) {
      auto* b = qobject_cast<QAbstractButton*>(window->Control(kButtons[pick(std::size(kButtons))]));
      if (b && b->isEnabled()) b->click();
    } else if (r < 85) {
      const int edits[] = {res::IDC_TARGET_WL, res::IDC_WL_STEP_PM, res::IDC_SWEEP_START,
                           res::IDC_SWEEP_STOP, res::IDC_SWEEP_STEP, res::IDC_DWELL};
      const char* texts[] = {"1300", "1310.5", "20", "1270", "1300", "2", "50", "abc", "", "1e9"};
      if (auto* e = qobject_cast<QLineEdit*>(window->Control(edits[pick(std::size(edits))])))
        if (e->isEnabled()) e->setText(texts[pick(std::size(texts))]);
    } else if (r < 87) {
      auto* b = qobject_cast<QAbstractButton*>(window->Control(res::IDC_DOWNLOAD_FW));
      if (b && b->isEnabled()) b->click();
    } else if (r < 88) {
      AcceptNextModal(window.get());
      window->OnSetComPort();
    }
  });
  QObject::connect(&faultTimer, &QTimer::timeout, [&] {
    faultTimer.setInterval(1000 + pick(3000));
    // The baseline waits until 10 s have passed, so that what the program allocates while warming
    // up is not taken for growth. A shorter run gets none: both values stay -1 and the checks at
    // the end skip them.
    if (Clock::now() - t0 > 10s && rssStart < 0) {
      rssStart = RssKb();
      fdStart = OpenFds();
    }
    simulator.Inject(kFaults[pick(std::size(kFaults))]);
    ++faults;
  });
  QTimer stopTimer;
  QObject::connect(&stopTimer, &QTimer::timeout, [&] {
    if (Clock::now() >= end) qapp.quit();
  });
  actionTimer.start(100);
  faultTimer.start(1000);
  stopTimer.start(200);
  qapp.exec();
  actionTimer.stop();
  faultTimer.stop();

  // Faults off, the unit back: the link must work again without a restart.
  simulator.ClearFaults();
  simulator.WaitForGeneration(simulator.Generation(), Clock::now() + 5s);
  app->m_fw.RequestStop();  // a download in flight ends after its current exchange
  // Events are processed in slices of up to 50 ms, so the window's thread keeps answering probes
  // while the worker finishes; after 10 s the wait gives up.
  const auto settle = Clock::now() + 10s;
  while (app->m_fw.Running() && Clock::now() < settle) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  const auto before = simulator.Requests().size();
  const SendOutcome recovered = app->Request(BuildGtwl(), true).outcome;
  const bool linkBack = recovered == SendOutcome::Answered && simulator.Requests().size() > before;
  QCoreApplication::processEvents();
  dog.Stop();

  const long rssEnd = RssKb();
  const int fdEnd = OpenFds();
  const DeviceSession::Counts c = app->RequestCounts();
  // Printed beside byOutcome by index, so the order must follow the values of SendOutcome.
  const char* names[kSendOutcomeCount] = {"open failed", "write failed", "sent",
                                          "answered",    "given up",     "timed out"};

  std::printf("soak: %d s, seed %u\n", seconds, seed);
  std::printf("  operator actions %llu, faults injected %llu, requests %llu (ended %llu)\n",
              static_cast<unsigned long long>(actions), static_cast<unsigned long long>(faults),
              static_cast<unsigned long long>(c.started), static_cast<unsigned long long>(c.Ended()));
  std::printf("    %-12s %llu (held back by a box of the main window, never started)\n", "dropped",
              static_cast<unsigned long long>(app->m_mainLink.Dropped()));
  for (int i = 0; i < kSendOutcomeCount; ++i)
    std::printf("    %-12s %llu\n", names[i], static_cast<unsigned long long>(c.byOutcome[i]));
  std::printf("  boxes shown:\n");
  for (const auto& [text, n] : boxes) {
    std::string one = text;
    for (char& ch : one)
      if (ch == '\n') ch = ' ';
    std::printf("    %5d  %s\n", n, one.c_str());
  }
  std::printf("  probes %llu, later than 1 s %llu, longest %.0f ms, hangs (> %lld ms) %llu\n",
              static_cast<unsigned long long>(dog.Probes()), static_cast<unsigned long long>(dog.Late1s()),
              std::chrono::duration<double, std::milli>(dog.Max()).count(),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(kHangLimit).count()),
              static_cast<unsigned long long>(dog.Hangs()));
  std::printf("  RSS %ld kB -> %ld kB, open descriptors %d -> %d\n", rssStart, rssEnd, fdStart, fdEnd);
  std::printf("  link after the faults: %s\n", linkBack ? "answers" : "DEAD");

  bool ok = true;
  if (dog.Hangs() > 0) ok = false;
  if (c.started != c.Ended()) ok = false;
  if (!linkBack) ok = false;
  // Only growth fails, and more than 16 MiB of it: 16384 kB passes, 16385 fails. Descriptors may
  // differ by 2 either way.
  if (rssStart > 0 && rssEnd - rssStart > 16 * 1024) ok = false;
  if (fdStart > 0 && std::abs(fdEnd - fdStart) > 2) ok = false;

  window->StopTimer();
  app->m_fw.RequestStop();
  // The window was built on a reference to the app, so it goes first, once its timer and the
  // firmware worker have been told to stop.
  window.reset();
  app.reset();
  simulator.Stop();
  std::filesystem::current_path("/");
  std::filesystem::remove_all(dir);
  std::printf("soak: %s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
