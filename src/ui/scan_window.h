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
#include "client/scan_meter.h"
#include "client/stop_token.h"
#include "ops/scan.h"
#include "window_logic/scan_logic.h"

class QButtonGroup;
class QChart;
class QChartView;
class QComboBox;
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
  // The power meter's address, query and unit kept with the main window's settings: read
  // when the window opens, and told each change of one of them.
  std::function<MeterFieldsText()> meterFields;
  std::function<void(const MeterFieldsText&)> keepMeterFields;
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

  // Asks the meter in the address field who it is, on a thread of its own (bounded by the
  // meter's answer time-out); the status line shows its *IDN? or the failure. False (the
  // status line says why) when the address or the query is refused or a test or run goes on.
  bool TestMeter();
  bool Testing() const { return m_testing; }
  // A scan with the device out of the path, through the meter: once it completes, later
  // meter scans are measured against it. False as StartRun.
  bool TakeReference();
  void ClearReference();
  bool HaveReference() const { return m_reference != nullptr; }
  // Tests ended since the window opened.
  int MeterTestsEnded() const { return m_testsEnded; }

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
  QRadioButton* UnitPowerChoice() const { return m_unitPowerRadio; }
  QRadioButton* MeterChoice() const { return m_meterRadio; }
  QLineEdit* MeterAddressField() const { return m_meterAddress; }
  QLineEdit* MeterQueryField() const { return m_meterQuery; }
  QComboBox* MeterUnitChoice() const { return m_meterUnit; }
  QPushButton* TestMeterButton() const { return m_testMeterButton; }
  QPushButton* TakeReferenceButton() const { return m_takeReferenceButton; }
  QPushButton* ClearReferenceButton() const { return m_clearReferenceButton; }
  QString YAxisTitle() const;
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
    std::string meterIdentity;   // a meter run's, once the meter answered
    std::string csvHead;         // a meter run's notes and header
    std::vector<ScanPoint> all;  // a reference run's every point
  };
  using Run = client::BackgroundRun<Pending, Outcome>;
  struct TestOutcome {
    bool ok = false;
    std::string text;  // the *IDN? or the failure
  };
  using MeterTest = client::BackgroundRun<int, TestOutcome>;
  // The trace a run begins with its first point.
  struct NewTrace {
    bool monitor = false;
    double xFrom = 0.0, xTo = 0.0;
    bool transmission = false;     // a meter run: the device's transmission in dB
    bool reference = false;        // a reference run
    std::string againstReference;  // the reference it is measured against; empty: none
  };
  bool StartRunOf(bool reference);
  // The meter's address and options from its fields; empty when one is refused (the status
  // line says why, the field has the focus).
  struct MeterSetup {
    client::MeterAddress address;
    client::MeterOptions options;
  };
  std::optional<MeterSetup> MeterFromFields();
  MeterFieldsText MeterFieldsNow() const;
  void BeginTraceOf(const NewTrace& t);
  void OnMeterTestEnded(int test);
  void ShowRunningMeter(int run, const std::string& identity);
  void BuildControls();
  void UpdateEnabling();
  void SetStatus(const QString& text);
  // On the user-interface thread, woken by run `run`: draws every point it has queued
  // and, once it has ended (or been joined), shows its end. A call for an earlier run, or
  // after the end was shown, does nothing.
  void TakeQueued(int run);
  void DrawPoints(const std::deque<Pending>& batch);
  void ShowEnd(const Outcome& outcome);
  void AddDrawn(QLineSeries* series, double x, double y);
  void ShowProgress(const ScanProgress& prog);
  void FitAxes();
  void OnExportCsv();
  void OnSavePicture();
  void OnModeChanged();

  WindowHost& m_host;
  ScanWindowLinks m_links;

  QLineEdit* m_fields[7] = {};  // by ScanField
  QRadioButton* m_scanRadio = nullptr;
  QRadioButton* m_monitorRadio = nullptr;
  QRadioButton* m_unitPowerRadio = nullptr;
  QRadioButton* m_meterRadio = nullptr;
  QLineEdit* m_meterAddress = nullptr;
  QLineEdit* m_meterQuery = nullptr;
  QComboBox* m_meterUnit = nullptr;
  QPushButton* m_testMeterButton = nullptr;
  QPushButton* m_takeReferenceButton = nullptr;
  QPushButton* m_clearReferenceButton = nullptr;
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
  // A meter run's meter and its stop (a stop ends its wait for the meter at once).
  std::unique_ptr<client::StopToken> m_meterStop;
  std::unique_ptr<client::ScanMeterLink> m_meterLink;
  // One wake-up on its way at a time: it takes everything queued until it runs.
  std::atomic<bool> m_wakeQueued{false};
  std::unique_ptr<Run> m_job;  // after what its thread uses; kept until the next run
  bool m_running = false;
  bool m_monitorRun = false;       // the trace drawn last is a monitor's
  bool m_transmissionRun = false;  // the trace drawn last is a meter run's
  bool m_referenceRun = false;     // the run going on is a reference run
  int m_runsEnded = 0;
  int m_runsStarted = 0;  // numbers the runs; each wake-up names its run
  int m_tracesBegun = 0;  // names and colours the traces
  std::optional<NewTrace> m_newTrace;
  ScanStopCause m_stopCause = ScanStopCause::None;

  // The reference meter scans are measured against, and its name in the legend.
  std::shared_ptr<const std::vector<ScanPoint>> m_reference;
  std::string m_referenceName;
  std::string m_takenReferenceName;  // the reference run's, kept once it completes

  // The meter test: its own thread and stop, numbered as the runs are.
  std::unique_ptr<client::StopToken> m_testStop;
  std::unique_ptr<MeterTest> m_test;  // after what its thread uses
  bool m_testing = false;
  int m_testsStarted = 0;
  int m_testsEnded = 0;

  RunPoints m_run;     // every point of the run going on or the last one
  DrawnTrace m_drawn;  // what the run's trace draws of it
  double m_yMin = 0.0, m_yMax = 0.0;
  double m_xMin = 0.0, m_xMax = 0.0;
  bool m_haveRange = false;
};

}  // namespace deze::ui
