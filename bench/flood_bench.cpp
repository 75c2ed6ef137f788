// Progress-report flood: the simulator sends 500 SWDN reports a second for 10 s while the
// window runs a sweep offscreen. Reports: reports sent and dispatched, the longest time from
// a report's arrival to the end of its display, CPU of the window's thread and of the
// process, and resident memory before and after.
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QEventLoop>
#include <QProgressBar>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/zudu_demo_app.h"
#include "proc_stats.h"
#include "res/resource.h"
#include "simulator.h"
#include "ui/main_window.h"

namespace {
using deze::bench::OpenFds;
using deze::bench::RssKb;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// CPU time of the calling thread alone, so the figure belongs to the window only when this is
// called from the thread that runs the event loop, as main does.
double ThreadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}
// User plus system time of all threads in the process; the simulator runs in this process, so its
// work is counted here as well.
double ProcessCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
// Runs the event loop, sleeping while there is nothing to do.
void Pump(std::chrono::milliseconds d) {
  // The timer's quit is delivered by the loop it ends, so a handler still running when the time is
  // up delays the return: d is the least time pumped, not an exact one.
  QEventLoop loop;
  QTimer::singleShot(d, &loop, &QEventLoop::quit);
  loop.exec();
}
}  // namespace

int main(int argc, char** argv) {
  using namespace deze;
  const int rate = argc > 1 ? std::atoi(argv[1]) : 500;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  // The last argument 0 keeps a platform already set in the environment, so the bench can also be
  // run on a real display. It has to be set before QApplication is constructed, which picks the
  // platform.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/deze-flood-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  // Set before the simulator and the app start, so the COM4 link and any settings land in the
  // fresh directory and the user's own configuration is left alone.
  setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  std::filesystem::current_path(dir);

  QApplication qapp(argc, argv);
  sim::Simulator simulator;
  sim::SimOptions o;
  o.link = "COM4";
  if (!simulator.Start(o)) return 1;
  // Declared after the simulator and before the window, so destruction runs window, app,
  // simulator, and neither outlives what it uses.
  CZudu_DemoApp app;
  app.Prompter().SetAnswerer([](const ui::ShownBox&) { return BoxResult::Ok; });
  ui::CZudu_DemoDlg window(app);
  app.m_pMainWnd = &window;
  window.show();

  // Started before OnSetComPort because a modal dialog holds that call until it is closed: the
  // timer fires inside the dialog's own event loop and accepts it. The test against window keeps
  // the main window from being accepted itself.
  QTimer accept;
  QObject::connect(&accept, &QTimer::timeout, [&] {
    if (auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget()); d && d != &window) d->accept();
  });
  accept.start(5);
  window.OnSetComPort();
  accept.stop();
  window.OnLaserOn();
  Pump(200ms);
  window.m_mode = 1;  // continuous sweep, long enough to outlast the flood
  window.WriteControls();
  window.m_sweepCycles = 1000;
  window.WriteControls();
  window.OnStartSweep();
  Pump(200ms);

  // Baselines are taken once the sweep is running, since the counters have been counting since
  // start-up; only the differences belong to the measured stretch.
  const long rssBefore = RssKb();
  const uint64_t dispatchedBefore = window.Stats().dispatched;
  const uint64_t framesBefore = app.FramesReceived();
  const double uiCpu0 = ThreadCpu(), procCpu0 = ProcessCpu();
  // With the defaults this is "flood:500:10", which asks for 5000 reports.
  simulator.Inject("flood:" + std::to_string(rate) + ":" + std::to_string(seconds));
  // The extra half second lets the last reports arrive and be displayed before the counters are
  // read; the CPU differences cover it too.
  Pump(std::chrono::seconds(seconds) + 500ms);
  const double uiCpu = ThreadCpu() - uiCpu0, procCpu = ProcessCpu() - procCpu0;
  const long rssAfter = RssKb();
  const uint64_t frames = app.FramesReceived() - framesBefore;
  const uint64_t dispatched = window.Stats().dispatched - dispatchedBefore;
  const int bar = window.m_sweepProgressBar->value();

  std::printf("flood: %d reports/s for %d s\n", rate, seconds);
  // Coalesced is derived, not counted: 5000 frames received and 600 dispatched would print 4400.
  std::printf("  frames received %llu, dispatched %llu (coalesced %llu)\n",
              static_cast<unsigned long long>(frames), static_cast<unsigned long long>(dispatched),
              static_cast<unsigned long long>(frames - dispatched));
  std::printf("  longest arrival-to-display %.2f ms\n",
              std::chrono::duration<double, std::milli>(window.Stats().longest).count());
  std::printf("  CPU: window thread %.2f s, process (simulator included) %.2f s over %d s\n", uiCpu,
              procCpu, seconds);
  std::printf("  RSS %ld kB -> %ld kB; progress bar %d %%, backlog %s\n", rssBefore, rssAfter, bar,
              app.m_mainLink.m_answerPending.load() ? "pending" : "none");
  window.StopTimer();
  return 0;
}
