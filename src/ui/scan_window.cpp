#include "ui/scan_window.h"

#include <QAction>
#include <QButtonGroup>
#include <QChart>
#include <QChartView>
#include <QComboBox>
#include <QDateTime>
#include <QFile>
#include <QFileDialog>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLegendMarker>
#include <QLineEdit>
#include <QLineSeries>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSvgGenerator>
#include <QVBoxLayout>
#include <QValueAxis>
#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>

#include "settings/settings_file.h"
#include "ui/qt_prompter.h"
#include "ui/window_host.h"

namespace deze::ui {

namespace {

constexpr const char* kAxisWavelength = "Wavelength (nm)";
constexpr const char* kAxisTime = "Time (s)";
constexpr const char* kAxisPower = "Power (dBm)";
constexpr int kProgressMax = 1000;
constexpr double kPowerMarginDb = 0.5;
constexpr double kMinPowerSpanDb = 2.0;
constexpr int kMaxXTicks = 8;
// Points queued for the window before the run waits for it to draw them: a window that
// falls behind slows the run down instead of filling memory.
constexpr std::size_t kQueuedPointsMax = 4096;

QString Text(const std::string& s) { return QString::fromStdString(s); }

// The settings file leaves out the query a meter run uses by default.
static_assert(std::string_view(kDefaultSavedMeterQuery) == client::kDefaultMeterQuery);

}  // namespace

// The chart's view: rubber-band zoom, and the cross-hair at the point nearest the mouse.
class ScanChartView : public QChartView {
 public:
  ScanChartView(QChart* chart, ScanWindow* owner) : QChartView(chart), m_owner(owner) {
    setRubberBand(QChartView::RectangleRubberBand);
    setMouseTracking(true);
    setRenderHint(QPainter::Antialiasing);
  }
  // The marked point in scene coordinates; none when empty.
  void Mark(std::optional<QPointF> scenePos) {
    m_mark = scenePos;
    viewport()->update();
  }

 protected:
  void mouseMoveEvent(QMouseEvent* e) override {
    m_owner->ShowNearest(e->position());
    QChartView::mouseMoveEvent(e);
  }
  void drawForeground(QPainter* p, const QRectF& rect) override {
    QChartView::drawForeground(p, rect);
    if (!m_mark) return;
    const QRectF area = chart()->mapToScene(chart()->plotArea()).boundingRect();
    p->save();
    p->setPen(QPen(QColor(90, 90, 90), 0, Qt::DashLine));
    p->drawLine(QPointF(m_mark->x(), area.top()), QPointF(m_mark->x(), area.bottom()));
    p->drawLine(QPointF(area.left(), m_mark->y()), QPointF(area.right(), m_mark->y()));
    p->restore();
  }

 private:
  ScanWindow* m_owner;
  std::optional<QPointF> m_mark;
};

ScanWindow::ScanWindow(WindowHost& host, ScanWindowLinks links, QWidget* parent)
    : QDialog(parent), m_host(host), m_links(std::move(links)) {
  // A window of its own beside the main window, never modal.
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
  setModal(false);
  setWindowTitle(QString::fromLatin1(kScanWindowTitle));
  setObjectName(QStringLiteral("scanWindow"));
  BuildControls();
  const ScanFieldsText t = m_links.prefill ? m_links.prefill() : ScanFieldsText{};
  Field(ScanField::Start)->setText(Text(t.startNm));
  Field(ScanField::Stop)->setText(Text(t.stopNm));
  Field(ScanField::Step)->setText(Text(t.stepNm));
  Field(ScanField::Settle)->setText(Text(t.settleMs));
  Field(ScanField::Averages)->setText(Text(t.averages));
  Field(ScanField::Interval)->setText(Text(t.intervalS));
  if (m_links.meterFields) {
    const MeterFieldsText m = m_links.meterFields();
    m_meterAddress->setText(Text(m.address));
    m_meterQuery->setText(Text(m.query));
    // A unit the list does not have leaves dBm.
    const int unit = m_meterUnit->findText(Text(m.unit));
    if (unit >= 0) m_meterUnit->setCurrentIndex(unit);
  }
  // Told after the saved values are in: the main window saves what the operator chose.
  const auto keep = [this] {
    if (m_links.keepMeterFields) m_links.keepMeterFields(MeterFieldsNow());
  };
  connect(m_meterAddress, &QLineEdit::textChanged, this, keep);
  connect(m_meterQuery, &QLineEdit::textChanged, this, keep);
  connect(m_meterUnit, &QComboBox::currentIndexChanged, this, keep);
  OnModeChanged();
  SetStatus(tr("Ready."));
}

ScanWindow::~ScanWindow() {
  StopAndJoin();
  if (m_test) m_test->CancelAndJoin();
}

void ScanWindow::BuildControls() {
  auto* form = new QFormLayout;
  struct FieldRow {
    ScanField field;
    const char* label;
  };
  const FieldRow rows[] = {
      {ScanField::Start, "Start (nm)"},  {ScanField::Stop, "Stop (nm)"},
      {ScanField::Step, "Step (nm)"},    {ScanField::Settle, "Settle (ms)"},
      {ScanField::Averages, "Averages"},
  };
  const auto addField = [this](QFormLayout* layout, ScanField f, const char* label) {
    auto* edit = new QLineEdit(this);
    auto* l = new QLabel(QString::fromLatin1(label), this);
    // Named by its label for screen readers and UI automation alike.
    l->setBuddy(edit);
    edit->setAccessibleName(QString::fromLatin1(label));
    edit->setObjectName(QString::fromLatin1(label));
    layout->addRow(l, edit);
    m_fields[static_cast<int>(f)] = edit;
  };
  for (const FieldRow& r : rows) addField(form, r.field, r.label);

  m_scanRadio = new QRadioButton(tr("Wavelength scan"), this);
  m_monitorRadio = new QRadioButton(tr("Power monitor"), this);
  m_scanRadio->setChecked(true);
  auto* group = new QButtonGroup(this);
  group->addButton(m_scanRadio);
  group->addButton(m_monitorRadio);
  connect(m_scanRadio, &QRadioButton::toggled, this, [this] { OnModeChanged(); });
  auto* modeForm = new QFormLayout;
  modeForm->addRow(m_scanRadio);
  modeForm->addRow(m_monitorRadio);
  addField(modeForm, ScanField::Interval, "Interval (s)");

  // The detector: the unit's own power, or a power meter behind a device.
  m_unitPowerRadio = new QRadioButton(tr("Unit power"), this);
  m_meterRadio = new QRadioButton(tr("Power meter"), this);
  m_unitPowerRadio->setChecked(true);
  auto* detectorGroup = new QButtonGroup(this);
  detectorGroup->addButton(m_unitPowerRadio);
  detectorGroup->addButton(m_meterRadio);
  connect(m_meterRadio, &QRadioButton::toggled, this, [this] { UpdateEnabling(); });
  m_meterAddress = new QLineEdit(this);
  m_meterAddress->setPlaceholderText(QStringLiteral("tcp://HOST:5025"));
  m_meterAddress->setAccessibleName(tr("Power meter address"));
  m_meterAddress->setObjectName(QStringLiteral("Power meter address"));
  m_meterAddress->setMaxLength(static_cast<int>(kMaxSavedMeterAddress));
  // Wide enough for a whole tcp:// address with its port.
  m_meterAddress->setMinimumWidth(
      m_meterAddress->fontMetrics().horizontalAdvance(QStringLiteral("tcp://127.0.0.1:65535")) +
      16);
  m_meterQuery = new QLineEdit(QString::fromLatin1(client::kDefaultMeterQuery), this);
  m_meterQuery->setAccessibleName(tr("Power meter query"));
  m_meterQuery->setObjectName(QStringLiteral("Power meter query"));
  m_meterQuery->setToolTip(tr("The SCPI query that reads the power"));
  m_meterQuery->setMaxLength(static_cast<int>(kMaxMeterQuery));
  m_meterUnit = new QComboBox(this);
  m_meterUnit->addItem(QString::fromLatin1(client::MeterUnitName(client::MeterUnit::Dbm)));
  m_meterUnit->addItem(QString::fromLatin1(client::MeterUnitName(client::MeterUnit::Watt)));
  m_meterUnit->setAccessibleName(tr("Power meter unit"));
  m_meterUnit->setObjectName(QStringLiteral("Power meter unit"));
  m_meterUnit->setToolTip(tr("The unit the meter answers the query in"));
  m_testMeterButton = new QPushButton(tr("Test"), this);
  m_testMeterButton->setToolTip(tr("Ask the power meter who it is"));
  m_takeReferenceButton = new QPushButton(tr("Take Reference"), this);
  m_takeReferenceButton->setToolTip(
      tr("Scan with the device out of the path; later scans are measured against it"));
  m_clearReferenceButton = new QPushButton(tr("Clear Reference"), this);
  connect(m_testMeterButton, &QPushButton::clicked, this, [this] { TestMeter(); });
  connect(m_takeReferenceButton, &QPushButton::clicked, this, [this] { TakeReference(); });
  connect(m_clearReferenceButton, &QPushButton::clicked, this, [this] { ClearReference(); });
  auto* detectorForm = new QFormLayout;
  auto* detectorLabel = new QLabel(tr("Detector"), this);
  detectorForm->addRow(detectorLabel);
  detectorForm->addRow(m_unitPowerRadio);
  detectorForm->addRow(m_meterRadio);
  auto* addressLabel = new QLabel(tr("Address"), this);
  addressLabel->setBuddy(m_meterAddress);
  auto* addressRow = new QHBoxLayout;
  addressRow->addWidget(m_meterAddress, 1);
  addressRow->addWidget(m_testMeterButton);
  detectorForm->addRow(addressLabel, addressRow);
  auto* queryLabel = new QLabel(tr("Query"), this);
  queryLabel->setBuddy(m_meterQuery);
  detectorForm->addRow(queryLabel, m_meterQuery);
  auto* unitLabel = new QLabel(tr("Unit"), this);
  unitLabel->setBuddy(m_meterUnit);
  auto* unitRow = new QHBoxLayout;
  unitRow->addWidget(m_meterUnit);
  unitRow->addStretch(1);
  detectorForm->addRow(unitLabel, unitRow);
  auto* referenceRow = new QHBoxLayout;
  referenceRow->addWidget(m_takeReferenceButton);
  referenceRow->addWidget(m_clearReferenceButton);
  detectorForm->addRow(referenceRow);

  m_startButton = new QPushButton(tr("Start Scan"), this);
  m_stopButton = new QPushButton(tr("Stop Scan"), this);
  m_exportButton = new QPushButton(tr("Export CSV\u2026"), this);
  m_pictureButton = new QPushButton(tr("Save Picture\u2026"), this);
  m_clearButton = new QPushButton(tr("Clear Traces"), this);
  m_resetZoomButton = new QPushButton(tr("Reset Zoom"), this);
  // Enter in any field starts a run; on a button that has the focus, Enter presses that
  // button (each is an auto-default one).
  m_startButton->setDefault(true);
  m_clearButton->setToolTip(tr("Clear every trace (Ctrl+L)"));
  m_resetZoomButton->setToolTip(tr("Show the whole plot again (Ctrl+0); drag to zoom"));
  // The keys work anywhere in the window, whichever control has the focus.
  const auto addKey = [this](const QKeySequence& key, void (ScanWindow::*handler)()) {
    auto* a = new QAction(this);
    a->setShortcut(key);
    addAction(a);
    connect(a, &QAction::triggered, this, [this, handler] { (this->*handler)(); });
  };
  addKey(QKeySequence(Qt::CTRL | Qt::Key_L), &ScanWindow::ClearTraces);
  addKey(QKeySequence(Qt::CTRL | Qt::Key_0), &ScanWindow::ResetZoom);
  connect(m_startButton, &QPushButton::clicked, this, [this] { StartRun(); });
  connect(m_stopButton, &QPushButton::clicked, this, [this] { StopRun(); });
  connect(m_exportButton, &QPushButton::clicked, this, [this] { OnExportCsv(); });
  connect(m_pictureButton, &QPushButton::clicked, this, [this] { OnSavePicture(); });
  connect(m_clearButton, &QPushButton::clicked, this, [this] { ClearTraces(); });
  connect(m_resetZoomButton, &QPushButton::clicked, this, [this] { ResetZoom(); });

  auto* buttons = new QVBoxLayout;
  for (QPushButton* b : {m_startButton, m_stopButton, m_exportButton, m_pictureButton,
                         m_clearButton, m_resetZoomButton})
    buttons->addWidget(b);
  buttons->addStretch(1);

  m_chart = new QChart;
  // A column beside the plot: each trace's name keeps its width however many there are.
  m_chart->legend()->setAlignment(Qt::AlignRight);
  m_xAxis = new QValueAxis(m_chart);
  m_yAxis = new QValueAxis(m_chart);
  m_xAxis->setTitleText(QString::fromLatin1(kAxisWavelength));
  m_yAxis->setTitleText(QString::fromLatin1(kAxisPower));
  m_xAxis->setLabelFormat(QStringLiteral("%.1f"));
  m_yAxis->setLabelFormat(QStringLiteral("%.1f"));
  m_chart->addAxis(m_xAxis, Qt::AlignBottom);
  m_chart->addAxis(m_yAxis, Qt::AlignLeft);
  m_view = new ScanChartView(m_chart, this);
  m_view->setMinimumSize(560, 360);
  m_view->setAccessibleName(tr("Power plot"));

  m_progress = new QProgressBar(this);
  m_progress->setRange(0, kProgressMax);
  m_progress->setValue(0);
  m_progress->setAccessibleName(tr("Progress"));
  m_status = new QLabel(this);
  m_status->setAccessibleName(tr("Status"));
  m_status->setTextInteractionFlags(Qt::TextSelectableByMouse);
  m_readout = new QLabel(this);
  m_readout->setAccessibleName(tr("Nearest point"));

  auto* left = new QVBoxLayout;
  left->addLayout(form);
  left->addLayout(modeForm);
  left->addLayout(detectorForm);
  left->addLayout(buttons);
  auto* right = new QVBoxLayout;
  right->addWidget(m_view, 1);
  right->addWidget(m_readout);
  auto* top = new QHBoxLayout;
  top->addLayout(left);
  top->addLayout(right, 1);
  auto* all = new QVBoxLayout(this);
  all->addLayout(top, 1);
  all->addWidget(m_progress);
  all->addWidget(m_status);

  // Tab order: the fields, the choice, the buttons, the plot.
  QWidget* order[] = {Field(ScanField::Start),
                      Field(ScanField::Stop),
                      Field(ScanField::Step),
                      Field(ScanField::Settle),
                      Field(ScanField::Averages),
                      m_scanRadio,
                      m_monitorRadio,
                      Field(ScanField::Interval),
                      m_unitPowerRadio,
                      m_meterRadio,
                      m_meterAddress,
                      m_testMeterButton,
                      m_meterQuery,
                      m_meterUnit,
                      m_takeReferenceButton,
                      m_clearReferenceButton,
                      m_startButton,
                      m_stopButton,
                      m_exportButton,
                      m_pictureButton,
                      m_clearButton,
                      m_resetZoomButton};
  for (std::size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);
  Field(ScanField::Start)->setFocus();
}

QChartView* ScanWindow::ChartView() const { return m_view; }
QLineEdit* ScanWindow::Field(ScanField f) const { return m_fields[static_cast<int>(f)]; }
QString ScanWindow::StatusText() const { return m_status->text(); }
QString ScanWindow::ReadoutText() const { return m_readout->text(); }

void ScanWindow::SetStatus(const QString& text) { m_status->setText(text); }

void ScanWindow::OnModeChanged() { UpdateEnabling(); }

QString ScanWindow::YAxisTitle() const { return m_yAxis->titleText(); }

void ScanWindow::UpdateEnabling() {
  ScanWindowState state;
  state.running = m_running;
  state.monitor = m_monitorRadio->isChecked();
  state.meter = m_meterRadio->isChecked();
  state.testing = m_testing;
  state.haveReference = m_reference != nullptr;
  state.haveRun = !m_run.Empty();
  const ScanEnabling e = ScanEnablingOf(state);
  for (ScanField f :
       {ScanField::Start, ScanField::Stop, ScanField::Step, ScanField::Settle, ScanField::Averages})
    Field(f)->setEnabled(e.scanFields);
  Field(ScanField::Interval)->setEnabled(e.intervalField);
  m_scanRadio->setEnabled(e.modeChoice);
  m_monitorRadio->setEnabled(e.modeChoice);
  m_unitPowerRadio->setEnabled(e.detectorChoice);
  m_meterRadio->setEnabled(e.detectorChoice);
  m_meterAddress->setEnabled(e.meterAddress);
  m_meterQuery->setEnabled(e.meterOptions);
  m_meterUnit->setEnabled(e.meterOptions);
  m_testMeterButton->setEnabled(e.testMeter);
  m_takeReferenceButton->setEnabled(e.takeReference);
  m_clearReferenceButton->setEnabled(e.clearReference);
  // Stop takes the focus from Start while a run goes on, so that Enter and Space stop it
  // (a button going grey would hand the focus down the tab order).
  m_stopButton->setEnabled(e.stop);
  if (m_running && m_startButton->hasFocus()) m_stopButton->setFocus();
  m_startButton->setEnabled(e.start);
  m_exportButton->setEnabled(e.exportCsv);
}

bool ScanWindow::TestMeter() {
  if (m_running || m_testing) return false;
  const std::optional<MeterSetup> meter = MeterFromFields();
  if (!meter) return false;
  // The last test's thread has returned; its wake-up, if still queued, is ignored by number.
  m_test.reset();
  m_testStop = std::make_unique<client::StopToken>();
  const int test = ++m_testsStarted;
  m_testing = true;
  SetStatus(Text(MeterTestingLine(meter->address.text)));
  UpdateEnabling();
  client::StopToken* stop = m_testStop.get();
  m_test = std::make_unique<MeterTest>(
      1, [stop] { stop->Request(); },
      [this, test] {
        QMetaObject::invokeMethod(
            this, [this, test] { OnMeterTestEnded(test); }, Qt::QueuedConnection);
      });
  m_test->Start([choice = *meter, stop](const MeterTest::Push&) {
    client::PowerMeter pm(choice.address, choice.options, stop);
    const std::optional<client::MeterError> e = pm.Open();
    if (!e) return TestOutcome{true, pm.Identity()};
    return TestOutcome{false, client::MeterFailure(choice.address.text, *e).reason};
  });
  return true;
}

std::optional<ScanWindow::MeterSetup> ScanWindow::MeterFromFields() {
  const MeterField field = ParseMeterField(m_meterAddress->text().toStdString());
  if (!field.address) {
    SetStatus(Text(field.error));
    m_meterAddress->setFocus();
    return std::nullopt;
  }
  const ParsedMeterQuery query = ParseMeterQueryField(m_meterQuery->text().toStdString());
  if (!query.query) {
    SetStatus(Text(query.error));
    m_meterQuery->setFocus();
    m_meterQuery->selectAll();
    return std::nullopt;
  }
  MeterSetup m{*field.address, {}};
  m.options.query = *query.query;
  // The list holds the unit names the client reads, nothing else.
  client::ParseMeterUnit(m_meterUnit->currentText().toStdString(), &m.options.unit);
  return m;
}

MeterFieldsText ScanWindow::MeterFieldsNow() const {
  // A good query is kept without the spaces around it (the file keeps no others).
  const std::string queryText = m_meterQuery->text().toStdString();
  const ParsedMeterQuery query = ParseMeterQueryField(queryText);
  return {m_meterAddress->text().toStdString(), query.query ? *query.query : queryText,
          m_meterUnit->currentText().toStdString()};
}

void ScanWindow::OnMeterTestEnded(int test) {
  if (!m_testing || test != m_testsStarted || !m_test) return;
  const std::optional<TestOutcome> r = m_test->ResultIfEnded();
  if (!r) return;
  m_testing = false;
  ++m_testsEnded;
  SetStatus(Text(MeterTestLine(r->ok, r->text)));
  UpdateEnabling();
}

bool ScanWindow::TakeReference() { return StartRunOf(true); }

void ScanWindow::ClearReference() {
  if (m_running) return;
  m_reference.reset();
  m_referenceName.clear();
  SetStatus(tr("Reference cleared: meter scans are measured against the unit's power."));
  UpdateEnabling();
}

void ScanWindow::ShowRunningMeter(int run, const std::string& identity) {
  if (!m_running || run != m_runsStarted) return;
  SetStatus(Text(
      WithMeterIdentity(m_referenceRun ? "Taking a reference\u2026" : "Scanning\u2026", identity)));
}

bool ScanWindow::StartRun() { return StartRunOf(false); }

bool ScanWindow::StartRunOf(bool reference) {
  if (m_running) return false;
  const bool monitor = !reference && m_monitorRadio->isChecked();
  const bool withMeter = reference || (!monitor && m_meterRadio->isChecked());
  if (withMeter && m_testing) return false;
  ScanFieldsText t;
  t.startNm = Field(ScanField::Start)->text().toStdString();
  t.stopNm = Field(ScanField::Stop)->text().toStdString();
  t.stepNm = Field(ScanField::Step)->text().toStdString();
  t.settleMs = Field(ScanField::Settle)->text().toStdString();
  t.averages = Field(ScanField::Averages)->text().toStdString();
  t.intervalS = Field(ScanField::Interval)->text().toStdString();
  const ParsedScanFields parsed = ParseScanFields(t, monitor);
  if (parsed.bad != ScanField::None) {
    SetStatus(Text(parsed.error));
    Field(parsed.bad)->setFocus();
    Field(parsed.bad)->selectAll();
    return false;
  }
  std::optional<MeterSetup> meter;
  if (withMeter) {
    meter = MeterFromFields();
    if (!meter) return false;
  }

  // The last run's thread has returned already; once it is joined, no wake-up of it can
  // be posted any more, and one still on its way is ignored by its number.
  m_job.reset();
  m_meterLink.reset();
  m_meterStop.reset();
  m_wakeQueued = false;
  // Measured against the reference kept, when the meter is the detector.
  const std::shared_ptr<const std::vector<ScanPoint>> against =
      withMeter && !reference ? m_reference : nullptr;
  const std::string againstName = against ? m_referenceName : std::string();
  // The trace begins with the run's first point.
  m_newTrace = monitor ? NewTrace{true, 0.0, 1.0, false, false, {}}
                       : NewTrace{false,     parsed.scan.startNm, parsed.scan.stopNm,
                                  withMeter, reference,           againstName};
  m_referenceRun = reference;
  m_stopCause = ScanStopCause::None;
  const int run = ++m_runsStarted;

  m_cancel.Reset();
  m_exchange = std::make_unique<SessionScanExchange>(m_host, m_cancel);
  ScanContext ctx;
  const bool sweeping = m_links.sweepRunning && m_links.sweepRunning();
  ctx.sweepRunning = [sweeping] { return sweeping; };
  if (withMeter) {
    m_meterStop = std::make_unique<client::StopToken>();
    m_meterLink =
        std::make_unique<client::ScanMeterLink>(meter->address, meter->options, m_meterStop.get());
    ctx.meter = m_meterLink->Hooks();
    ctx.reference = against.get();
    // The meter has answered by the time the first point begins: the status line names it.
    client::ScanMeterLink* link = m_meterLink.get();
    ctx.started = [this, link, run] {
      const std::string identity = link->Identity();
      QMetaObject::invokeMethod(
          this, [this, run, identity] { ShowRunningMeter(run, identity); }, Qt::QueuedConnection);
    };
  }
  m_running = true;
  m_progress->setRange(0, monitor ? 0 : kProgressMax);
  m_progress->setValue(0);
  m_progress->setFormat(QStringLiteral("%p%"));
  SetStatus(monitor ? tr("Monitoring\u2026")
                    : (reference ? tr("Taking a reference\u2026") : tr("Scanning\u2026")));
  UpdateEnabling();

  SessionScanExchange* exchange = m_exchange.get();
  client::StopToken* meterStop = m_meterStop.get();
  m_job = std::make_unique<Run>(
      kQueuedPointsMax,
      [exchange, meterStop] {
        exchange->Stop();
        if (meterStop) meterStop->Request();
      },
      [this, run] {
        // On the run's thread, after a point or the end.
        if (!m_wakeQueued.exchange(true))
          QMetaObject::invokeMethod(
              this, [this, run] { TakeQueued(run); }, Qt::QueuedConnection);
      });
  client::ScanMeterLink* meterLink = m_meterLink.get();
  m_job->Start([this, monitor, parsed, ctx, exchange, meterLink, against, againstName,
                reference](const Run::Push& push) {
    const ScanExchange ex = [exchange](const Bytes& b) { return (*exchange)(b); };
    // A cancel reaches the run through m_cancel; what push answers adds nothing to it.
    const ScanPointSink sink = [&push](const ScanPoint& p, const ScanProgress& g) {
      push(Pending{p, g});
    };
    if (monitor) {
      const MonitorResult r = RunMonitor(parsed.monitor, ex, m_cancel, sink, ctx);
      return Outcome{r.end, r.failedAt, r.message, {}, {}, {}};
    }
    ScanResult r = RunScan(parsed.scan, ex, m_cancel, sink, ctx);
    Outcome o{r.end, r.failedAt, r.message, {}, {}, {}};
    if (meterLink) {
      o.meterIdentity = meterLink->Identity();
      o.csvHead = ScanMeterCsvNotes(meterLink->Notes(againstName)) + ScanMeterCsvHeader() + "\n";
    }
    if (reference && r.end == ScanEnd::Completed) o.all = std::move(r.points);
    return o;
  });
  return true;
}

void ScanWindow::BeginTrace(bool monitor, double xFrom, double xTo) {
  BeginTraceOf(NewTrace{monitor, xFrom, xTo, false, false, {}});
}

void ScanWindow::BeginTraceOf(const NewTrace& t) {
  const bool monitor = t.monitor;
  const double xFrom = t.xFrom, xTo = t.xTo;
  // Time and wavelength traces do not share an axis, nor power and transmission ones.
  if (!m_traces.empty() && (monitor != m_monitorRun || t.transmission != m_transmissionRun))
    ClearTraces();
  // A trace of its own, named by its number and the time the run started (a reference's
  // name, the reference it is measured against), in a colour of its own.
  const int number = ++m_tracesBegun;
  const std::string time =
      QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss")).toStdString();
  if (t.reference) m_takenReferenceName = ReferenceName(time);
  auto* series = new QLineSeries(m_chart);
  series->setName(Text(TraceName(number, time, t.reference, t.againstReference)));
  const TraceRgb rgb = TraceColour(number - 1);
  QPen pen = series->pen();
  pen.setColor(QColor(rgb.r, rgb.g, rgb.b));
  series->setPen(pen);
  series->setColor(pen.color());
  series->setPointsVisible(!monitor);
  m_chart->addSeries(series);
  series->attachAxis(m_xAxis);
  series->attachAxis(m_yAxis);
  m_traces.push_back(series);
  if (monitor != m_monitorRun || t.transmission != m_transmissionRun || m_traces.size() == 1) {
    m_haveRange = false;
    m_xAxis->setTitleText(QString::fromLatin1(monitor ? kAxisTime : kAxisWavelength));
    m_yAxis->setTitleText(QString::fromLatin1(t.transmission ? kAxisTransmission : kAxisPower));
  }
  m_monitorRun = monitor;
  m_transmissionRun = t.transmission;
  m_run.Clear();
  m_drawn = DrawnTrace{};
  if (!monitor) {
    // The scan's range is known before its first point.
    const double lo = std::min(xFrom, xTo);
    const double hi = std::max(xFrom, xTo);
    m_xMin = m_haveRange ? std::min(m_xMin, lo) : lo;
    m_xMax = m_haveRange ? std::max(m_xMax, hi) : hi;
  }
}

void ScanWindow::StopRun() {
  if (m_exchange) m_exchange->Stop();
  // A wait for the meter's answer ends at once too.
  if (m_running && m_meterStop) m_meterStop->Request();
}

void ScanWindow::StopAndJoin() {
  // Bounded: the cancel ends the run's wait at once; at worst the thread waits for another
  // thread's transaction to end, one answer time-out.
  if (m_job) m_job->CancelAndJoin();
  // Its wake-up may still be queued for this window; that call then finds the run ended.
  TakeQueued(m_runsStarted);
}

void ScanWindow::StopForAction(ScanStopCause cause) {
  if (!m_running) return;
  m_stopCause = cause;
  StopAndJoin();
}

void ScanWindow::TakeQueued(int run) {
  if (!m_running || run != m_runsStarted || !m_job) return;
  m_wakeQueued = false;
  // The end first: once the job has returned, every point it measured is in the queue.
  const std::optional<Outcome> outcome = m_job->ResultIfEnded();
  DrawPoints(m_job->TakeRest());
  if (outcome) ShowEnd(*outcome);
}

void ScanWindow::DrawPoints(const std::deque<Pending>& batch) {
  if (batch.empty()) return;
  if (m_newTrace) {
    BeginTraceOf(*m_newTrace);
    m_newTrace.reset();
  }
  for (const Pending& p : batch) AddPoint(p.point, p.progress);
  if (m_running && m_monitorRun)
    SetStatus(Text(MonitorStatusLine(batch.back().progress.done, batch.back().progress.elapsedS)));
}

void ScanWindow::AddPoint(const ScanPoint& p, const ScanProgress& prog) {
  if (m_traces.empty()) return;
  QLineSeries* series = m_traces.back();
  m_run.Add(p);
  const double x = m_monitorRun ? p.seconds : p.setNm;
  // A point where the meter saw no light has no level to draw.
  const std::optional<double> value = m_monitorRun ? p.powerDbm : PlottedValue(p);
  if (value) AddDrawn(series, x, *value);
  ShowProgress(prog);
}

void ScanWindow::AddDrawn(QLineSeries* series, double x, double y) {
  // Long runs draw groups of points: the cost of a point stays flat (DrawnTrace).
  switch (m_drawn.Add({x, y})) {
    case DrawnTrace::Change::Appended:
      series->append(x, y);
      break;
    case DrawnTrace::Change::LastReplaced: {
      const PlotPoint& last = m_drawn.Drawn().back();
      series->replace(series->count() - 1, QPointF(last.x, last.y));
      break;
    }
    case DrawnTrace::Change::Redrawn: {
      QList<QPointF> pts;
      pts.reserve(static_cast<qsizetype>(m_drawn.Drawn().size()));
      for (const PlotPoint& d : m_drawn.Drawn()) pts.append(QPointF(d.x, d.y));
      series->replace(pts);
      series->setPointsVisible(false);  // grouped points are no measured ones
      break;
    }
  }
  if (m_monitorRun) {
    m_xMin = m_haveRange ? std::min(m_xMin, x) : 0.0;
    m_xMax = m_haveRange ? std::max(m_xMax, x) : std::max(x, 1.0);
  }
  if (!m_haveRange) {
    m_yMin = m_yMax = y;
    m_haveRange = true;
  }
  m_yMin = std::min(m_yMin, y);
  m_yMax = std::max(m_yMax, y);
  // The axes move only when a point falls outside them: each move redraws every trace.
  if (m_xAxis->max() < m_xMax || m_xAxis->min() > m_xMin || m_yAxis->min() > m_yMin ||
      m_yAxis->max() < m_yMax)
    FitAxes();
}

void ScanWindow::ShowProgress(const ScanProgress& prog) {
  const int perMille = ProgressPerMille(prog);
  if (perMille >= 0) m_progress->setValue(perMille);
  const std::string left = TimeLeftText(prog.remainingS);
  m_progress->setFormat(left.empty() ? QStringLiteral("%p%")
                                     : QStringLiteral("%p% \u2014 ") + Text(left));
  if (m_monitorRun) m_progress->setFormat(tr("%1 points").arg(prog.done));
}

void ScanWindow::FitAxes() {
  // An operator's zoom stays as it is until Reset Zoom.
  if (m_chart->isZoomed()) return;
  double xSpan = std::max(m_xMax - m_xMin, 1e-3);
  // The monitor's time axis grows ahead of its points, a quarter at a time.
  if (m_monitorRun) xSpan *= 1.25;
  const double lo = std::floor((m_yMin - kPowerMarginDb) * 2.0) / 2.0;
  double hi = std::ceil((m_yMax + kPowerMarginDb) * 2.0) / 2.0;
  if (hi - lo < kMinPowerSpanDb) hi = lo + kMinPowerSpanDb;
  m_xAxis->setRange(m_xMin, m_xMin + xSpan);
  // Ticks on round numbers from 0 (a time axis would otherwise cut its span in fifths).
  const double interval = NiceTickInterval(xSpan, kMaxXTicks);
  m_xAxis->setTickType(QValueAxis::TicksDynamic);
  m_xAxis->setTickAnchor(0.0);
  m_xAxis->setTickInterval(interval);
  m_xAxis->setLabelFormat(QStringLiteral("%.%1f").arg(TickDecimals(interval)));
  m_yAxis->setRange(lo, hi);
  m_yAxis->applyNiceNumbers();  // ticks on round powers
}

void ScanWindow::ShowEnd(const Outcome& outcome) {
  const bool measured = !m_newTrace;
  m_newTrace.reset();
  m_running = false;
  ++m_runsEnded;
  if (m_progress->maximum() == 0) m_progress->setRange(0, kProgressMax);
  if (outcome.end == ScanEnd::Completed) m_progress->setValue(kProgressMax);
  // No time left on a run that has ended.
  m_progress->setFormat(QStringLiteral("%p%"));
  const int64_t points = measured ? m_run.Count() : 0;
  std::string line =
      ScanStatusLine(outcome.end, points, outcome.failedAt, outcome.message, m_stopCause);
  if (measured && !outcome.csvHead.empty()) m_run.SetHeader(outcome.csvHead);
  if (m_referenceRun) {
    const std::string name = m_takenReferenceName;
    if (outcome.end == ScanEnd::Completed) {
      m_reference = std::make_shared<const std::vector<ScanPoint>>(outcome.all);
      m_referenceName = name;
    }
    line = ReferenceEndLine(outcome.end, points, line, name);
    m_referenceRun = false;
  }
  SetStatus(Text(WithMeterIdentity(line, outcome.meterIdentity)));
  m_stopCause = ScanStopCause::None;
  UpdateEnabling();
  // Ready for the next run: Enter starts it.
  m_startButton->setFocus();
}

void ScanWindow::ClearTraces() {
  // A run going on keeps its own trace, drawn afresh from its next point on.
  std::vector<QLineSeries*> keep;
  for (std::size_t i = 0; i < m_traces.size(); ++i) {
    if (m_running && !m_newTrace && i + 1 == m_traces.size()) {
      m_traces[i]->clear();
      m_drawn = DrawnTrace{};
      keep.push_back(m_traces[i]);
      continue;
    }
    m_chart->removeSeries(m_traces[i]);
    delete m_traces[i];
  }
  m_traces = keep;
  m_haveRange = false;
  m_view->Mark(std::nullopt);
  m_readout->clear();
  ResetZoom();
}

void ScanWindow::ResetZoom() {
  m_chart->zoomReset();
  if (m_haveRange) FitAxes();
}

void ScanWindow::ShowNearest(const QPointF& viewPos) {
  const QPointF chartPos = m_chart->mapFromScene(m_view->mapToScene(viewPos.toPoint()));
  const QRectF area = m_chart->plotArea();
  if (m_traces.empty() || !area.contains(chartPos) || area.width() <= 0 || area.height() <= 0)
    return;
  const QPointF value = m_chart->mapToValue(chartPos);
  const double xPerPx = (m_xAxis->max() - m_xAxis->min()) / area.width();
  const double yPerPx = (m_yAxis->max() - m_yAxis->min()) / area.height();
  std::vector<PlotPoint> pts;
  for (QLineSeries* s : m_traces)
    for (const QPointF& q : s->points()) pts.push_back({q.x(), q.y()});
  const int64_t i = NearestPoint(pts, value.x(), value.y(), xPerPx, yPerPx);
  if (i < 0) return;
  const PlotPoint& p = pts[static_cast<std::size_t>(i)];
  m_readout->setText(Text(ui::ReadoutText(p, m_monitorRun, m_transmissionRun)));
  m_view->Mark(m_chart->mapToScene(m_chart->mapToPosition(QPointF(p.x, p.y))));
}

std::string ScanWindow::CsvText() const { return m_run.CsvText(); }

bool ScanWindow::ExportCsvTo(const QString& path) {
  std::FILE* f = std::fopen(QFile::encodeName(path).constData(), "wb");
  if (!f) return false;
  const bool ok = m_run.WriteCsv(f);
  return std::fclose(f) == 0 && ok;
}

bool ScanWindow::SavePictureTo(const QString& path) {
  if (path.endsWith(QStringLiteral(".svg"), Qt::CaseInsensitive)) {
    QSvgGenerator svg;
    svg.setFileName(path);
    svg.setSize(m_view->size());
    svg.setViewBox(QRect(QPoint(0, 0), m_view->size()));
    svg.setTitle(QString::fromLatin1(kScanWindowTitle));
    QPainter p;
    if (!p.begin(&svg)) return false;
    m_view->render(&p);
    return p.end();
  }
  return m_view->grab().save(path, "PNG");
}

void ScanWindow::OnExportCsv() {
  const QString path = QFileDialog::getSaveFileName(
      this, tr("Export CSV"), QStringLiteral("scan.csv"), tr("CSV files (*.csv)"));
  if (path.isEmpty()) return;
  SetStatus(ExportCsvTo(path) ? tr("Saved %1.").arg(path) : tr("Could not write %1.").arg(path));
}

void ScanWindow::OnSavePicture() {
  const QString path =
      QFileDialog::getSaveFileName(this, tr("Save Picture"), QStringLiteral("scan.png"),
                                   tr("PNG image (*.png);;SVG image (*.svg)"));
  if (path.isEmpty()) return;
  SetStatus(SavePictureTo(path) ? tr("Saved %1.").arg(path) : tr("Could not write %1.").arg(path));
}

void ScanWindow::done(int r) {
  // Closing the window stops its run.
  StopAndJoin();
  QDialog::done(r);
}

void ScanWindow::keyPressEvent(QKeyEvent* e) {
  // Escape closes the window; mid-run a slip of the key would end a long run: ask first.
  if (e->key() == Qt::Key_Escape && e->modifiers() == Qt::NoModifier && m_running) {
    e->accept();
    if (m_host.Prompter().ShowBoxOver(this, {kBoxStopScanAndClose, "", BoxIcon::Question,
                                             BoxButtons::YesNo}) == BoxResult::Yes)
      reject();
    return;
  }
  QDialog::keyPressEvent(e);
}

}  // namespace deze::ui
