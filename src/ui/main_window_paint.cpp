// Painting of the main window: the two black banners and the owner-drawn buttons. Drawing
// a button also applies two enabling rules: the device buttons follow m_portConfigured and
// CLOSE follows m_sweeping.
#include <qdrawutil.h>

#include <QAbstractButton>
#include <QFontMetricsF>
#include <QPainter>
#include <QPushButton>
#include <algorithm>
#include <iterator>

#include "res/resource.h"
#include "ui/main_window.h"
#include "window_logic/banner_text.h"

namespace deze::ui {

using namespace deze::res;

namespace {

const QColor kBannerText(0, 255, 0);
const QColor kFaceLatched(0, 255, 0);
const QColor kFaceNormal(220, 220, 220);
const QColor kTextInUse(1, 1, 1);
const QColor kTextNotInUse(128, 128, 128);

constexpr int kMaxCaptionChars = 259;

constexpr int kDeviceGroup[] = {IDC_LASER_ON,       IDC_LASER_OFF,  IDC_READ_INFO,  IDC_READ_STATE,
                                IDC_SCAN_POWER_REF, IDC_READ_POWER, IDC_DOWNLOAD_FW};
// What the device rule enables or disables, in this order: the buttons and the check box.
constexpr int kDeviceEnabling[] = {IDC_LASER_ON,   IDC_LASER_OFF,      IDC_READ_INFO,
                                   IDC_READ_STATE, IDC_SCAN_POWER_REF, IDC_AUTO_POWER,
                                   IDC_READ_POWER, IDC_DOWNLOAD_FW};
constexpr int kManualGroup[] = {IDC_READ_WL, IDC_SET_WL, IDC_WL_DOWN, IDC_WL_UP};
constexpr int kSweepGroup[] = {IDC_START_SWEEP, IDC_STOP_SWEEP};

template <std::size_t N>
bool In(const int (&ids)[N], int id) {
  return std::find(std::begin(ids), std::end(ids), id) != std::end(ids);
}

// The platform's 3-D colours for the double edges.
QPalette EdgePalette() {
  QPalette pal;
  pal.setColor(QPalette::Light, QColor(255, 255, 255));
  pal.setColor(QPalette::Midlight, QColor(227, 227, 227));
  pal.setColor(QPalette::Button, QColor(227, 227, 227));
  pal.setColor(QPalette::Dark, QColor(160, 160, 160));
  pal.setColor(QPalette::Shadow, QColor(105, 105, 105));
  return pal;
}

void SetDescription(QWidget* w, const std::string& text) {
  const QString t = QString::fromStdString(text);
  if (w->accessibleDescription() != t) w->setAccessibleDescription(t);
}

// Text whose character cell's top-left corner is at (x, y).
void TextAtTopLeft(QPainter& dc, int x, int y, const std::string& text) {
  const QFontMetricsF fm(dc.font());
  dc.drawText(QPointF(x, y + fm.ascent()), QString::fromStdString(text));
}

}  // namespace

void CZudu_DemoDlg::paintEvent(QPaintEvent*) {
  QPainter dc(this);
  PaintWindow(dc);
}

void CZudu_DemoDlg::PaintWindow(QPainter& dc) {
  // The dialog's own background is painted by the toolkit; a minimised window is not
  // painted here at all (the window manager shows the icon).
  DrawReadingBanner(dc);
  DrawRangeBanner(dc);
}

namespace {
void BeginBanner(QPainter& dc, const QRect& r, const QBrush& brush, const QFont& font) {
  dc.resetTransform();
  dc.fillRect(r, brush);
  dc.translate(r.topLeft());
  dc.setPen(kBannerText);
  dc.setFont(font);
}
}  // namespace

void CZudu_DemoDlg::DrawReadingBanner(QPainter& dc) {
  BeginBanner(dc, m_readingBannerRect, m_bannerBrush, m_bannerFont);
  const std::string wl = ReadingBannerWavelength(m_currentWlNm);
  const std::string pw = ReadingBannerPower(m_powerDbm);
  TextAtTopLeft(dc, 2, 5, wl);
  TextAtTopLeft(dc, 2, 30, pw);
  // Screen readers get the painted text from the frame underneath.
  SetDescription(m_readingBannerFrame, wl + "\n" + pw);
}

void CZudu_DemoDlg::DrawRangeBanner(QPainter& dc) {
  BeginBanner(dc, m_rangeBannerRect, m_bannerBrush, m_bannerFont);
  const std::string range = RangeBannerText(m_wlFromNm, m_wlToNm);
  TextAtTopLeft(dc, 2, 5, range);
  SetDescription(m_rangeBannerFrame, range);
}

void CZudu_DemoDlg::DrawButton(int id, const DrawItem& item) {
  QPainter& dc = *item.dc;
  const QRect& r = item.rect;

  // Face: pressed, or latched for the laser and sweep buttons.
  bool green = item.selected;
  if (id == IDC_LASER_ON) green = m_laserOn == 1;
  if (id == IDC_START_SWEEP) green = m_sweeping == 1;
  dc.fillRect(r, green ? kFaceLatched : kFaceNormal);
  qDrawWinPanel(&dc, r, EdgePalette(), green, nullptr);

  // Text colour, and the enabling rules that drawing applies.
  QColor text = item.button->palette().color(QPalette::ButtonText);
  if (id == IDC_SET_COM_PORT) {
    text = kTextInUse;
  } else if (In(kDeviceGroup, id)) {
    const bool configured = m_portConfigured == 1;
    for (int c : kDeviceEnabling) Control(c)->setEnabled(configured);
    text = configured ? kTextInUse : kTextNotInUse;
  } else if (id == IDC_CLOSE) {
    const bool idle = m_sweeping == 0;
    Control(IDC_CLOSE)->setEnabled(idle);
    text = idle ? kTextInUse : kTextNotInUse;
  } else if (In(kManualGroup, id)) {
    text = m_laserOn == 1 && m_mode == 0 ? kTextInUse : kTextNotInUse;
  } else if (In(kSweepGroup, id)) {
    text = m_laserOn == 1 && m_mode != 0 ? kTextInUse : kTextNotInUse;
  }
  dc.setPen(text);
  dc.setFont(item.button->font());
  dc.drawText(r, Qt::AlignCenter | Qt::TextSingleLine, item.button->text().left(kMaxCaptionChars));
}

}  // namespace deze::ui
