// Plot cost of the power-scan window: the time to add one point to a run that has 10,000
// points on the plot already, through the window's own drawing (its chart view, axes and
// grouping of long runs), offscreen. Reports the window's handling of the point alone and
// with the repaint that shows it (median and worst of the runs):
//   deze_bench_plot [POINTS] [RUNS]
#include <stdlib.h>

#include <QApplication>
#include <QChartView>
#include <QLineSeries>
#include <algorithm>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <vector>

#include "app/zudu_demo_app.h"
#include "proc_stats.h"
#include "ui/scan_window.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void Report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%-28s median %.3f ms, worst %.3f ms (%zu runs)\n", what, ms[ms.size() / 2],
              ms.back(), ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int points = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 200;
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication qapp(argc, argv);
  std::setlocale(LC_NUMERIC, "C");
  deze::CZudu_DemoApp app;  // no port is opened: the points are made up here
  deze::ui::ScanWindow window(app, {});
  window.resize(900, 560);
  window.show();
  QApplication::processEvents();

  // A scan over the whole range in 8 pm steps, with a gain profile's shape.
  const double step = 0.008;
  const auto point = [&](int i) {
    deze::ScanPoint p;
    p.index = i;
    p.setNm = p.readNm = 1260.0 + i * step;
    p.powerDbm = 6.0 - 3.0 * std::pow((i % 8000) / 4000.0 - 1.0, 2);
    p.seconds = i * 0.01;
    return p;
  };
  const int total = points + runs;
  window.BeginTrace(false, 1260.0, 1260.0 + (total - 1) * step);
  deze::ScanProgress g;
  g.total = total;
  for (int i = 0; i < points; ++i) {
    g.done = i + 1;
    window.AddPoint(point(i), g);
  }
  QApplication::processEvents();
  QChartView* view = window.ChartView();
  view->viewport()->repaint();

  std::vector<double> addMs, shownMs;
  for (int r = 0; r < runs; ++r) {
    const int i = points + r;
    g.done = i + 1;
    const auto t0 = Clock::now();
    window.AddPoint(point(i), g);
    const auto t1 = Clock::now();
    QApplication::processEvents();  // the scene's update of the trace
    view->viewport()->repaint();    // and its drawing, done before the clock stops
    const auto t2 = Clock::now();
    addMs.push_back(Ms(t1 - t0));
    shownMs.push_back(Ms(t2 - t0));
  }
  std::printf("run of %d points, %lld drawn, view %dx%d\n", total,
              static_cast<long long>(window.Traces().back()->count()), view->width(),
              view->height());
  Report("add point", addMs);
  Report("add point and repaint", shownMs);

  // A day's monitor at 1 s in a window of its own, as the run's thread hands points over.
  window.ClearTraces();
  QApplication::processEvents();
  const long idleKb = deze::bench::RssKb();
  constexpr int kDay = 24 * 3600;
  window.BeginTrace(true, 0.0, 1.0);
  deze::ScanProgress m;
  const auto t0 = Clock::now();
  for (int i = 0; i < kDay; ++i) {
    deze::ScanPoint p;
    p.index = i;
    p.setNm = p.readNm = 1310.0;
    p.powerDbm = 6.0 + 0.1 * std::sin(i / 3600.0);
    p.seconds = i;
    m.done = i + 1;
    window.AddPoint(p, m);
    if (i % 1000 == 0) QApplication::processEvents();
  }
  QApplication::processEvents();
  view->viewport()->repaint();
  const long dayKb = deze::bench::RssKb();
  std::printf(
      "monitor day: %d points (%lld drawn) in %.0f ms, resident %+.1f MiB (%ld -> %ld kB)\n", kDay,
      static_cast<long long>(window.Traces().back()->count()), Ms(Clock::now() - t0),
      (dayKb - idleKb) / 1024.0, idleKb, dayKb);
  return 0;
}
