// The power-scan window: a wavelength scan or a power monitor run on a thread of its own
// over the main window's session, each run drawn live as its own trace. Non-modal, a child
// window of the main window; closing it stops its run.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QString>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "client/background_run.h"
#include "ops/scan.h"
#include "window_logic/scan_logic.h"

class QButtonGroup;
class QChart;
class QChartView;
class QLabel;
class QLineEdit;
class QLineSeries;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QValueAxis;

namespace deze::ui {

class WindowHost;
class ScanChartView;

// What the scan window asks of the main window, on the user-interface thread.
struct ScanWindowLinks {
  std::function<ScanFieldsText()> prefill;  // the first values of the fields
  std::function<bool()> sweepRunning;       // a sweep runs: a scan must not start
};

class ScanWindow : public QDialog {
  Q_OBJECT
 public:
  ScanWindow(WindowHost& host, ScanWindowLinks links, QWidget* parent = nullptr);
  ~ScanWindow() override;

  // Starts a run of the chosen kind from the fields; false (the status line says why) when
  // a field is refused or a run is going on.
  bool StartRun();
  // Asks the run to stop; it ends soon after (RunEnded).
  void StopRun();
  bool Running() const { return m_running; }
  // Stops the run and waits for its thread, at most the answer time-out of one request.
  void StopAndJoin();
  // The same before a main-window action that changes the unit: the status line names it.
  void StopForAction(ScanStopCause cause);

  // Clears every trace; resets the zoom.
  void ClearTraces();
  void ResetZoom();

  // The last run's points as CSV (header and a line per point, each with a line end), and
  // its writing to a file; false when the file cannot be written.
  std::string CsvText() const;
  bool ExportCsvTo(const QString& path);
  // The chart as PNG (or SVG, by the name's ending).
  bool SavePictureTo(const QString& path);

  // For tests and the accessibility check: the traces and controls.
  QChart* Chart() const { return m_chart; }
  QChartView* ChartView() const;
  const std::vector<QLineSeries*>& Traces() const { return m_traces; }
  // The last run's first kRunPointsInMemory points (the CSV has every one).
  const std::vector<ScanPoint>& LastRunPoints() const { return m_run.InMemory(); }
  QString StatusText() const;
  QString ReadoutText() const;
  QLineEdit* Field(ScanField f) const;
  QRadioButton* MonitorChoice() const { return m_monitorRadio; }
  QPushButton* StartButton() const { return m_startButton; }
  QPushButton* StopButton() const { return m_stopButton; }
  QPushButton* ExportButton() const { return m_exportButton; }
  QProgressBar* Progress() const { return m_progress; }
  // Runs ended since the window opened.
  int RunsEnded() const { return m_runsEnded; }

  // The drawing alone (benchmarks): a new trace for a run of that kind over xFrom to xTo
  // (a scan's wavelengths), then each point as the run's thread hands it over. A run
  // begins its trace with its first point: one that measures nothing leaves the traces
  // and the last run as they were.
  void BeginTrace(bool monitor, double xFrom, double xTo);
  void AddPoint(const ScanPoint& p, const ScanProgress& prog);

  // The cross-hair: the nearest point to a position in the chart view, shown in the
  // read-out.
  void ShowNearest(const QPointF& viewPos);

 protected:
  void done(int r) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  struct Pending {
    ScanPoint point;
    ScanProgress progress;
  };
  // How the run's thread ended.
  struct Outcome {
    ScanEnd end = ScanEnd::Stopped;
    int64_t failedAt = -1;
    std::string message;
  };
  using Run = client::BackgroundRun<Pending, Outcome>;
  // The trace a run begins with its first point.
  struct NewTrace {
    bool monitor = false;
    double xFrom = 0.0, xTo = 0.0;
  };
  void BuildControls();
  void UpdateEnabling();
  void SetStatus(const QString& text);
  // On the user-interface thread, woken by run `run`: draws every point it has queued
  // and, once it has ended (or been joined), shows its end. A call for an earlier run, or
  // after the end was shown, does nothing.
  void TakeQueued(int run);
  void DrawPoints(const std::deque<Pending>& batch);
  void ShowEnd(const Outcome& outcome);
  void FitAxes();
  void OnExportCsv();
  void OnSavePicture();
  void OnModeChanged();

  WindowHost& m_host;
  ScanWindowLinks m_links;

  QLineEdit* m_fields[7] = {};  // by ScanField
  QRadioButton* m_scanRadio = nullptr;
  QRadioButton* m_monitorRadio = nullptr;
  QPushButton* m_startButton = nullptr;
  QPushButton* m_stopButton = nullptr;
  QPushButton* m_exportButton = nullptr;
  QPushButton* m_pictureButton = nullptr;
  QPushButton* m_clearButton = nullptr;
  QPushButton* m_resetZoomButton = nullptr;
  QProgressBar* m_progress = nullptr;
  QLabel* m_status = nullptr;
  QLabel* m_readout = nullptr;
  QChart* m_chart = nullptr;
  ScanChartView* m_view = nullptr;
  QValueAxis* m_xAxis = nullptr;
  QValueAxis* m_yAxis = nullptr;
  std::vector<QLineSeries*> m_traces;

  // The run: cancellation, exchange and the job on its own thread; the job only queues
  // points and its end for this window and posts a wake-up, and touches nothing else of it.
  ScanCancel m_cancel;
  std::unique_ptr<SessionScanExchange> m_exchange;
  // One wake-up on its way at a time: it takes everything queued until it runs.
  std::atomic<bool> m_wakeQueued{false};
  std::unique_ptr<Run> m_job;  // after what its thread uses; kept until the next run
  bool m_running = false;
  bool m_monitorRun = false;  // the trace drawn last is a monitor's
  int m_runsEnded = 0;
  int m_runsStarted = 0;  // numbers the runs; each wake-up names its run
  int m_tracesBegun = 0;  // names and colours the traces
  std::optional<NewTrace> m_newTrace;
  ScanStopCause m_stopCause = ScanStopCause::None;

  RunPoints m_run;     // every point of the run going on or the last one
  DrawnTrace m_drawn;  // what the run's trace draws of it
  double m_yMin = 0.0, m_yMax = 0.0;
  double m_xMin = 0.0, m_xMax = 0.0;
  bool m_haveRange = false;
};

}  // namespace deze::ui
